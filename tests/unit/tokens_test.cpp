/*
 * Checks how sign-in tokens are stored, read back, cached and wiped, and how a token's expiry is
 * judged. Saving writes a protected file whose key can lie in a separate key file. Reading asks a
 * process-wide cache first and then the file, so a test that is about the file drops the cache
 * beforehand. The sign-out tests add a fake shell that records the cookie calls, and the cookie
 * and expiry tests at the end work without stored tokens.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands/auth.hpp"
#include "commands/settings_tokens.hpp"
#include "commands/token_protection.hpp"
#include "lib.hpp"
#include "support/fake_shell.hpp"
#include "support/sign_in_env.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_file;
using test::write_file;

unsigned mode_of(const fs::path& path) {
  // Zeroed, so that a path that cannot be read yields mode 0, which matches none of the expected
  // modes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

platform::Cookie cookie(std::string name, std::string domain = "", std::string path = "",
                        bool secure = false) {
  platform::Cookie c;
  c.name = std::move(name);
  c.domain = std::move(domain);
  c.path = std::move(path);
  c.secure = secure;
  return c;
}

const Json kTokens =
    Json{{"refresh_token", "rt-1"}, {"access_token", "at-secret-1"}, {"expires_in", 300}};

class TokensTest : public ::testing::Test {
 protected:
  test::SignInEnv env;
  // Drops the cache first, so the answer has to come from the token file; auth_get_saved_tokens
  // alone may answer from memory.
  Json reload() {
    set_cached_tokens(std::nullopt);
    return auth_get_saved_tokens();
  }
};

TEST_F(TokensTest, SavedFileIsProtectedOwnerOnlyAndReadsBack) {
  ASSERT_TRUE(save_tokens(env.paths, kTokens, true));
  const std::string stored = read_file(env.paths.tokens_path);
  EXPECT_TRUE(stored.starts_with(kProtectedTokensMarker));
  EXPECT_EQ(stored.find("at-secret-1"), std::string::npos);
  EXPECT_EQ(mode_of(env.paths.tokens_path), 0600u);
  EXPECT_EQ(mode_of(env.paths.private_dir), 0700u);
  // The key is kept outside the data folder, owner-only.
  const fs::path key = token_key_file_path();
  EXPECT_TRUE(key.string().starts_with(env.config_home().string()));
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(reload(), kTokens);

  // Without its key a protected file is unreadable, and nothing is cached.
  fs::remove(key);
  set_token_key_store(TokenKeyStore::FileOnly);
  EXPECT_EQ(reload(), nullptr);
  // The cache is not reset before this read: had the failed load been stored as null, the call
  // below would give null and not the plain file's tokens.
  write_file(env.paths.tokens_path, pretty_json(kTokens));
  EXPECT_EQ(auth_get_saved_tokens(), kTokens);
}

TEST_F(TokensTest, KeyFileServesWhenNoSecretServiceAnswers) {
  // No bus listens at this path, so the secret service cannot be reached and the key has to go to
  // the file.
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velk-test-bus");
  set_token_key_store(TokenKeyStore::SecretServiceThenFile);
  ASSERT_TRUE(save_tokens(env.paths, kTokens, true));
  EXPECT_TRUE(fs::exists(token_key_file_path()));
  EXPECT_EQ(reload(), kTokens);
  // The key store choice is a process-wide setting and not part of the fixture, so it is set back
  // for the tests that follow.
  set_token_key_store(TokenKeyStore::FileOnly);
}

TEST_F(TokensTest, PlainFileIsReadAndProtectedAtTheNextSave) {
  write_file(env.paths.tokens_path, pretty_json(kTokens));
  EXPECT_EQ(reload(), kTokens);
  ASSERT_TRUE(save_tokens(env.paths, kTokens, true));
  EXPECT_TRUE(read_file(env.paths.tokens_path).starts_with(kProtectedTokensMarker));
  EXPECT_EQ(reload(), kTokens);
}

TEST_F(TokensTest, UnreadableContentAnswersNull) {
  struct Case {
    const char* name;
    std::string content;
    Json answer;
    // Tells whether the answer stays in the cache. Once the file holds good tokens, a second read
    // without a cache reset gives the old answer if true and the new tokens if false.
    bool cached;
  };
  // The text null and a failed read both answer null, and the second read tells them apart: a
  // valid null is kept, a failure is tried again. A byte-order mark makes even a valid {}
  // unreadable.
  const Case cases[] = {
      {"not json", "{oops", nullptr, false},
      {"not utf-8", "\"\xff\"", nullptr, false},
      {"byte-order mark", "\xEF\xBB\xBF{}", nullptr, false},
      {"marker with garbage", std::string(kProtectedTokensMarker) + "garbage", nullptr, false},
      {"the text null is cached", "null", nullptr, true},
      {"a number is taken as it is", "7", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(env.paths.tokens_path, c.content);
    EXPECT_EQ(reload(), c.answer);
    write_file(env.paths.tokens_path, pretty_json(kTokens));
    EXPECT_EQ(auth_get_saved_tokens(), c.cached ? c.answer : kTokens);
  }
  fs::remove(env.paths.tokens_path);
  EXPECT_EQ(reload(), nullptr);
}

TEST_F(TokensTest, ALoadNeverOverwritesTokensStoredWhileItRead) {
  // A pipe as the token file holds the load inside its read until this test writes.
  test::TempDir elsewhere;
  const fs::path pipe = elsewhere / "tokens.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EnvGuard guard("ZEZUV_TOKENS_PATH", pipe.string());
  set_cached_tokens(std::nullopt);
  auto load = std::async(std::launch::async, [] { return auth_get_saved_tokens(); });
  // A non-blocking open for writing fails while nobody has the pipe open for reading. The loop
  // below therefore ends only once the load has reached the file, and the newer tokens are cached
  // after that point.
  int writer = -1;
  while ((writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) < 0) std::this_thread::yield();
  // A sign-in finishes while the load reads the older file.
  const Json newer = Json{{"access_token", "at-new"}, {"refresh_token", "rt-new"}};
  set_cached_tokens(newer);
  const std::string older = pretty_json(kTokens);
  ASSERT_EQ(::write(writer, older.data(), older.size()), static_cast<ssize_t>(older.size()));
  ::close(writer);
  // The load hands its caller the older tokens it read, but the cache must still hold the newer
  // ones, which the next call returns.
  EXPECT_EQ(load.get(), kTokens);
  EXPECT_EQ(auth_get_saved_tokens(), newer);
}

TEST_F(TokensTest, SaveFalseWritesNothing) {
  ASSERT_TRUE(save_tokens(env.paths, kTokens, false));
  EXPECT_FALSE(fs::exists(env.paths.tokens_path));
}

TEST_F(TokensTest, OverridePathIsUsedForReadingAndWriting) {
  test::TempDir elsewhere;
  // The folders new and sub do not exist yet, so the save has to create them, with mode 0700 for
  // the one that holds the file.
  const fs::path file = elsewhere / "new/sub/tokens.json";
  EnvGuard guard("ZEZUV_TOKENS_PATH", file.string());
  EXPECT_EQ(tokens_file_path(env.paths), file);
  ASSERT_TRUE(save_tokens(env.paths, kTokens, true));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(env.paths.tokens_path));
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(reload(), kTokens);
  {
    // A value that is not valid UTF-8 is passed over and the default path is used.
    EnvGuard not_unicode("ZEZUV_TOKENS_PATH", "\xff.json");
    EXPECT_EQ(tokens_file_path(env.paths), env.paths.tokens_path);
  }
}

// The app handle points at the fixture's own fake shell, so a sign-out works on the cookies held
// there and the test can read the calls back.
class SignOutTest : public TokensTest {
 protected:
  test::FakeShell shell;
  AppHandle app{.shell = &shell, .context = nullptr, .states = nullptr};
};

TEST_F(SignOutTest, DeletesBothFilesThenCookiesCacheAndFingerprint) {
  test::TempDir elsewhere;
  const fs::path override_file = elsewhere / "tokens.json";
  EnvGuard guard("ZEZUV_TOKENS_PATH", override_file.string());
  write_file(env.paths.tokens_path, "{}");
  write_file(override_file, "{}");
  set_cached_tokens(kTokens);
  shell.cookies = {cookie("sid", "auth.example")};
  auto answer = invoke_command(app, "tokens_delete", Json::object());
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_FALSE(fs::exists(env.paths.tokens_path));
  EXPECT_FALSE(fs::exists(override_file));
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"list", "delete sid@auth.example"}));
  // Null here needs both halves: the cache emptied and no file left to load from.
  EXPECT_EQ(auth_get_saved_tokens(), nullptr);

  // Nothing left to delete is no error.
  EXPECT_TRUE(invoke_command(app, "tokens_delete", Json::object()).ok);
}

TEST_F(SignOutTest, NoTokenWriteUnderTheLockLandsBetweenTheSignOutAndTheRemoval) {
  // A writer like the one that carries the token file over after a switch of the private
  // folder: under the token lock, it writes the file again when it is there. Whenever it runs,
  // the sign-out must end with no file. Before the removal took the lock, a writer that looked
  // after the sign-out began and wrote after the file went brought the tokens back.
  for (int round = 0; round < 1000; ++round) {
    write_file(env.paths.tokens_path, "{}");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop) {
        (void)with_token_file_locked([&]() -> Result<void> {
          // The check and the write sit under one lock, with a yield between them that gives the
          // sign-out a chance to run in the gap. If it removed the file there without the lock,
          // the write would bring it back.
          if (!fs::exists(env.paths.tokens_path)) return {};
          std::this_thread::yield();
          return write_file_atomic(env.paths.tokens_path, "{}", FileAccess::OwnerOnly);
        });
        std::this_thread::yield();  // lets the sign-out take the lock too
      }
    });
    const auto deleted = tokens_delete(app);
    stop = true;
    // The writer is joined before the assertions, because a failed ASSERT returns at once and
    // destroying a thread that is still joinable ends the whole program. After the join no late
    // write can follow the check either.
    writer.join();
    ASSERT_TRUE(deleted) << deleted.error();
    ASSERT_FALSE(fs::exists(env.paths.tokens_path)) << "round " << round;
  }
}

TEST_F(SignOutTest, AFileThatCannotBeDeletedStopsEverything) {
  // A folder where the default file should be is never removed, not even an empty one.
  const bool folder_is_empty[] = {false, true};
  for (bool empty : folder_is_empty) {
    SCOPED_TRACE(empty ? "empty folder" : "folder with a file");
    test::TempDir elsewhere;
    const fs::path override_file = elsewhere / "tokens.json";
    EnvGuard guard("ZEZUV_TOKENS_PATH", override_file.string());
    write_file(override_file, "{}");
    if (empty) {
      fs::create_directories(env.paths.tokens_path);
    } else {
      write_file(env.paths.tokens_path / "inside", "x");
    }
    set_cached_tokens(kTokens);
    auto answer = invoke_command(app, "tokens_delete", Json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("Is a directory")");
    EXPECT_TRUE(fs::is_directory(env.paths.tokens_path));
    // The failure must leave the sign-in whole: the override file, the cookies and the cached
    // tokens are still there.
    EXPECT_TRUE(fs::exists(override_file));
    EXPECT_TRUE(shell.calls().empty());
    EXPECT_EQ(auth_get_saved_tokens(), kTokens);
    fs::remove_all(env.paths.tokens_path);
  }
}

TEST(CookieWipe, ReplacesCookiesThatCannotBeDeleted) {
  struct Case {
    const char* name;
    platform::Cookie listed;
    // The domain expected on the first replacement cookie: the listed one without its leading dot,
    // so "." becomes empty.
    const char* scoped_domain;
  };
  const Case cases[] = {
      {"leading dot", cookie("a", ".zezuv.example", "/p", true), "zezuv.example"},
      {"only a dot", cookie("b", "."), ""},
      {"no domain, no path", cookie("c"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeShell shell;
    shell.cookies = {c.listed};
    // Failing deletes force the fallback, which sets two cookies for the listed one: first one
    // with its domain, path and secure flag, then one with none of these.
    shell.delete_fails = true;
    AppHandle app{.shell = &shell, .context = nullptr, .states = nullptr};
    clear_webview_cookies(app);
    ASSERT_EQ(shell.set_cookies.size(), 2u);
    const platform::Cookie& scoped = shell.set_cookies[0];
    const platform::Cookie& bare = shell.set_cookies[1];
    EXPECT_EQ(scoped.name, c.listed.name);
    EXPECT_EQ(scoped.value, "");
    EXPECT_EQ(scoped.domain, c.scoped_domain);
    EXPECT_EQ(scoped.path, c.listed.path);
    EXPECT_EQ(scoped.secure, c.listed.secure);
    ASSERT_TRUE(scoped.expires && bare.expires);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The replacements expired a day ago, 86400 seconds. The test reads the clock itself after the
    // call, hence the margin of 5 seconds.
    EXPECT_NEAR(static_cast<double>(*scoped.expires), static_cast<double>(now - 86400), 5);
    EXPECT_EQ(bare.domain, "");
    EXPECT_EQ(bare.path, "");
    EXPECT_FALSE(bare.secure);
    EXPECT_EQ(shell.calls().size(), 6u);  // list, delete, set, delete, set, delete
  }
  test::FakeShell failing;
  failing.list_error = "no store";
  AppHandle app{.shell = &failing, .context = nullptr, .states = nullptr};
  clear_webview_cookies(app);
  EXPECT_EQ(failing.calls(), std::vector<std::string>{"list"});
}

TEST(TokenValidity, ReadsExpiryFromThePayload) {
  // A fixed clock lets the table test the exact limit: an expiry of 1700000001 is valid at
  // 1700000000, an equal one is not.
  const std::int64_t now = 1'700'000'000;
  const auto token = [](std::string payload) { return "h." + base64url_encode(payload) + ".s"; };
  struct Case {
    std::string token;
    bool valid;
  };
  // The expiry must be a JSON integer: 1700000001.0 lies ahead and still fails, as does the number
  // as text. 9223372036854775808 is one more than a signed 64-bit integer holds. The unpadded
  // payload is 24 characters long, so an added "=" makes 25, one past a multiple of four.
  const Case cases[] = {
      {token(R"({"exp":1700000001})"), true},
      {token(R"({"exp":1700000000})"), false},
      {token(R"({"exp":1699999999})"), false},
      {"h." + base64url_encode(R"({"exp":1700000001})"), true},  // two parts
      {token(R"({"exp":1700000001.0})"), false},
      {token(R"({"exp":1.7e9})"), false},
      {token(R"({"exp":"1700000001"})"), false},
      {token(R"({"exp":9223372036854775808})"), false},
      {token(R"({"exp":-1})"), false},
      {token(R"({"sub":"x"})"), false},
      {token(R"([1700000001])"), false},
      {"no-dots", false},
      {"h." + base64url_encode(R"({"exp":1700000001})") + "=", false},  // remainder of one
      {"h.eyJleHAiOjE3MDAwMDAwMDF9+/.s", false},
      {"h.!!!!.s", false},
      {"h." + base64url_encode("not json") + ".s", false},
  };
  for (const Case& c : cases) EXPECT_EQ(token_valid_at(c.token, now), c.valid) << c.token;

  test::FakeShell shell;
  AppHandle app{.shell = &shell, .context = nullptr, .states = nullptr};
  // The command takes no time argument, so the expiry lies far ahead, in the year 2255.
  auto answer = invoke_command(app, "auth_is_token_valid",
                               Json{{"accessToken", token(R"({"exp":9000000000})")}});
  EXPECT_EQ(answer.json, "true");
}

}  // namespace
}  // namespace velk
