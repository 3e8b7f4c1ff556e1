/*
 * Tests sign-in from the single token request to the login window: exchange, refresh, saving,
 * caching, sign-out, the account fingerprint and the page for an unreachable service. The commands
 * run against a fake service on this machine and a shell without real windows, some called
 * directly and some through invoke_command as a page would. Tests about timing send token requests
 * to a path whose answers wait for a promise, and go on once the fake has recorded the request.
 * The login window tests play the browser: they follow the authorize URL, hand the redirect to
 * on_navigate and wait for the background tasks before they look at events.
 */
#include "commands/auth.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib.hpp"
#include "oauth_plugin.hpp"
#include "runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/sign_in_env.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::FakeAnswer;

// Token requests to "/slow-token" are answered with fresh tokens only once `released` is ready,
// so a test controls when a request in flight completes.
void hold_token_answers(test::FakeServices& fake, std::shared_future<void> released) {
  // The handler keeps its own copy of the shared future. Once released, the future stays ready, so
  // later requests to this path are answered without waiting.
  fake.route("POST", "/slow-token", [released](const test::RecordedRequest&) {
    released.wait();
    return FakeAnswer::json(Json{{"access_token", "fresh"}, {"refresh_token", "next"}});
  });
}

// Gives each test its own fake service, shell and sign-in state, as gtest builds a new fixture
// object per test.
class AuthTest : public ::testing::Test {
 protected:
  test::SignInEnv env;
  test::FakeShell shell;
  StateRegistry states;
  // Holds plain pointers to the shell and the registry, so both are declared before it and outlive
  // it.
  AppHandle app{.shell = &shell, .context = nullptr, .states = &states};

  // The registry must hold the sign-in state before a command that uses it runs; the login window
  // tests also look into it directly.
  void SetUp() override { states.manage(std::make_shared<AuthState>()); }

  // Empties the cache first, so the tokens returned come from the token file and show what the
  // next start of the program would find. Without saved tokens the result is null.
  Json reload() {
    set_cached_tokens(std::nullopt);
    return auth_get_saved_tokens();
  }
};

// Walks through a whole code exchange and then repeats it with the spent code, to show that the
// failure is reported and leaves the saved tokens alone.
TEST_F(AuthTest, ExchangeSendsTheFormAndSavesTheAnswer) {
  // The challenge goes into the authorize URL and the verifier into the exchange; both must come
  // from the same pair.
  const PkcePair pair = generate_pkce_pair();
  // Follow the authorize page by hand: it answers with a redirect to the callback.
  env.fake.route("GET", "/void/callback",
                 [](const test::RecordedRequest&) { return FakeAnswer::json(Json::object()); });
  // A request line cannot carry a plain space, so any space in the URL is written as %20, as a
  // browser would do.
  std::string authorize = build_authorize_url(pair.code_challenge);
  for (auto at = authorize.find(' '); at != std::string::npos; at = authorize.find(' ')) {
    authorize.replace(at, 1, "%20");
  }
  ASSERT_TRUE(get_json(authorize, "test", std::nullopt));
  // The redirect led the client to the callback, so the code is read from the request the fake
  // recorded there.
  const std::string code = env.fake.requests_to("/void/callback").back().params.at("code");

  auto answer = invoke_command(
      app, "auth_exchange_code",
      Json{{"authCode", code}, {"codeVerifier", pair.code_verifier}, {"save", true}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json tokens = Json::parse(answer.json);
  EXPECT_TRUE(tokens["access_token"].is_string());
  // Equal after the cache was emptied: the file holds the very tokens the command answered with.
  EXPECT_EQ(reload(), tokens);
  const auto posts = env.fake.requests_to("/oauth2/v3/token");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "grant_type=authorization_code&client_id=ownerapi&code=" + code +
                               "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                               std::to_string(env.fake.port()) +
                               "%2Fvoid%2Fcallback&code_verifier=" + pair.code_verifier);
  // A successful request leaves no entry in the status, so the object is empty.
  EXPECT_EQ(network_status(), Json::object());

  // The code was spent: a second exchange is refused by the server, and the tokens stay.
  auto again = invoke_command(
      app, "auth_exchange_code",
      Json{{"authCode", code}, {"codeVerifier", pair.code_verifier}, {"save", true}});
  EXPECT_FALSE(again.ok);
  // The error is a JSON string: the status number, a colon and the body of the answer as received.
  EXPECT_EQ(Json::parse(again.json).get<std::string>(),
            R"(400:{"error":"invalid_grant","error_description":"code is invalid or used"})");
  EXPECT_EQ(network_status()["127.0.0.1"]["auth_exchange"],
            R"(400:{"error":"invalid_grant","error_description":"code is invalid or used"})");
  EXPECT_EQ(reload(), tokens);
}

// Answers with status 200 but no usable access token, and a connection dropped midway, must fail
// both the exchange and the refresh without touching the tokens on disk.
TEST_F(AuthTest, OnlyAUsableAnswerReplacesTokens) {
  const Json saved = Json{{"access_token", "old"}, {"refresh_token", "old-rt"}};
  ASSERT_TRUE(save_tokens(env.paths, saved, true));
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string exchange_error;
  };
  const Case cases[] = {
      {"null", FakeAnswer::json(nullptr), "the token answer holds no access token"},
      {"array", FakeAnswer::json(Json::array({1})), "the token answer holds no access token"},
      {"empty access token", FakeAnswer::json(Json{{"access_token", ""}}),
       "the token answer holds no access token"},
      {"numeric access token", FakeAnswer::json(Json{{"access_token", 5}}),
       "the token answer holds no access token"},
      {"not json", FakeAnswer::text(200, "<html>"), "the answer is not JSON"},
      {"dropped after sending", FakeAnswer::dropped(), "not reachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.fake.clear_requests();
    // Three copies although two calls follow: a call that tried again would meet the same answer,
    // and the request count would show it.
    env.fake.script("POST", "/oauth2/v3/token", {c.answer, c.answer, c.answer});
    auto exchanged = auth_exchange_code("code", "verifier", true);
    ASSERT_FALSE(exchanged);
    EXPECT_EQ(exchanged.error(), c.exchange_error);
    auto refreshed = auth_refresh_token("old-rt", true);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().code, "auth_refresh.failed");
    // The refresh wraps the same text that the exchange returns into an error with a code, so one
    // expected text serves both.
    EXPECT_EQ(refreshed.error().detail, c.exchange_error);
    // Neither request was sent twice, and the saved tokens are untouched.
    EXPECT_EQ(env.fake.requests_to("/oauth2/v3/token").size(), 2u);
    // Read from the file again, since a cache that still held the old tokens would hide an
    // overwritten file.
    EXPECT_EQ(reload(), saved);
    env.fake.script("POST", "/oauth2/v3/token", {});
    // Sends plain requests until the endpoint has counted three, one for each answer scripted
    // above, before the next case scripts its own.
    while (env.fake.requests_to("/oauth2/v3/token").size() < 3) {
      (void)post_form(env.fake.base_url() + "/oauth2/v3/token", "drain", std::nullopt, {}, 1);
    }
  }
  // No wait before a repeat was asked for, not even after the dropped connection: the server may
  // have taken that request, and a code or refresh token may be good for one use only.
  EXPECT_TRUE(env.waits.empty());
}

// A refresh answer may leave out the refresh token. The one that was sent is then kept, as losing
// it would force a new sign-in; only a text that is not empty replaces it.
TEST_F(AuthTest, RefreshKeepsOrRotatesTheRefreshToken) {
  struct Case {
    const char* name;
    Json answer;
    std::string kept;
  };
  const Case cases[] = {
      {"no refresh token", Json{{"access_token", "a"}}, "sent-rt"},
      {"empty refresh token", Json{{"access_token", "a"}, {"refresh_token", ""}}, "sent-rt"},
      {"numeric refresh token", Json{{"access_token", "a"}, {"refresh_token", 3}}, "sent-rt"},
      {"rotated", Json{{"access_token", "a"}, {"refresh_token", "new-rt"}}, "new-rt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.fake.script("POST", "/oauth2/v3/token", {FakeAnswer::json(c.answer)});
    auto answer = invoke_command(app, "auth_refresh_token",
                                 Json{{"refreshToken", "sent-rt"}, {"save", true}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(Json::parse(answer.json)["refresh_token"], c.kept);
    // The token that was kept must also be in the file, not just in the answer to the page.
    EXPECT_EQ(reload()["refresh_token"], c.kept);
  }
  const auto last = env.fake.requests_to("/oauth2/v3/token").back();
  EXPECT_EQ(last.body, "grant_type=refresh_token&client_id=ownerapi&refresh_token=sent-rt");
}

TEST_F(AuthTest, RefreshWithoutSavingStillFillsTheCache) {
  const std::string rt = env.fake.issue_refresh_token();
  // With false for saving, the tokens go to the cache alone: no file appears, yet the next read
  // returns them.
  auto refreshed = auth_refresh_token(rt, false);
  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(fs::exists(env.paths.tokens_path));
  EXPECT_EQ(auth_get_saved_tokens(), *refreshed);
}

// Sorts refusals of a refresh by the text of the answer, then covers an endpoint that nothing
// listens on.
TEST_F(AuthTest, RefreshFailuresAreClassified) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* code;
    std::string detail;
  };
  // The texts match in any mixture of capitals. Where both appear, login_required wins over
  // invalid_grant. A 502 is reported as "5xx", so the detail names the class of the status and not
  // its number.
  const Case cases[] = {
      {"login required in capitals", FakeAnswer::text(401, "LOGIN_REQUIRED"),
       "auth_refresh.login_required", "401:LOGIN_REQUIRED"},
      {"both texts", FakeAnswer::text(400, "invalid_grant login_required"),
       "auth_refresh.login_required", "400:invalid_grant login_required"},
      {"invalid grant", FakeAnswer::text(400, "Invalid_Grant"),
       "auth_refresh.refresh_token_invalid", "400:Invalid_Grant"},
      {"refresh token is invalid", FakeAnswer::text(400, "The Refresh Token Is Invalid"),
       "auth_refresh.refresh_token_invalid", "400:The Refresh Token Is Invalid"},
      {"server error is not retried", FakeAnswer::text(502, "gateway"), "auth_refresh.failed",
       "5xx:gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.fake.clear_requests();
    env.fake.script("POST", "/oauth2/v3/token", {c.answer});
    auto answer =
        invoke_command(app, "auth_refresh_token", Json{{"refreshToken", "rt"}, {"save", true}});
    EXPECT_FALSE(answer.ok);
    // Compared as text, so the page gets "code" before "detail" and no other member.
    EXPECT_EQ(answer.json, compact_json(OrderedJson{{"code", c.code}, {"detail", c.detail}}));
    EXPECT_EQ(env.fake.requests_to("/oauth2/v3/token").size(), 1u);
  }
  // A token endpoint that cannot be reached: connecting again is safe, so it is retried.
  int closed_port;
  {
    // The probe is given a port and closes it at the end of the block, which leaves an address
    // where a connection is refused.
    test::FakeServices probe;
    closed_port = probe.port();
  }
  EnvGuard url("ZEZUV_AUTH_TOKEN_URL",
               fmt::format("http://127.0.0.1:{}/oauth2/v3/token", closed_port));
  auto unreachable = auth_refresh_token("rt", true);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, "auth_refresh.failed");
  EXPECT_EQ(unreachable.error().detail, "not reachable");
  // The waits of 1 and then 2 seconds come from the unreachable endpoint alone; the refusals in
  // the table added none.
  EXPECT_EQ(env.waits, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(AuthTest, PlainHttpTokenEndpointIsRefused) {
  EnvGuard url("ZEZUV_AUTH_TOKEN_URL", "http://auth.example.com/oauth2/v3/token");
  auto answer = auth_exchange_code("code", "verifier", true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "https required");
}

TEST_F(AuthTest, FailedSaveLeavesTheCacheAsItWas) {
  // After a failed save the page reads the saved tokens again: it must get what the token file
  // holds (or what the cache held before), never tokens that the next start would not have.
  const Json on_disk{{"access_token", "on-disk"}, {"refresh_token", "disk-rt"}};
  // Three different access tokens are in play, "on-disk", "held" and "new", so the final read
  // shows which source it came from.
  const Json held{{"access_token", "held"}, {"refresh_token", "held-rt"}};
  struct Case {
    const char* name;
    bool refresh;  // else the code exchange
    std::optional<Json> cached;
  };
  const Case cases[] = {
      {"refresh, cache holds tokens", true, held},
      {"refresh, empty cache", true, std::nullopt},
      {"exchange, cache holds tokens", false, held},
      {"exchange, empty cache", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved while the usual path is in force; the variable is redirected only inside the block
    // below.
    ASSERT_TRUE(save_tokens(env.paths, on_disk, true));
    set_cached_tokens(c.cached);
    env.fake.script("POST", "/oauth2/v3/token",
                    {FakeAnswer::json(Json{{"access_token", "new"}, {"refresh_token", "new-rt"}})});
    {
      test::TempDir elsewhere;
      test::write_file(elsewhere / "file", "x");
      // The parent of this path is a regular file, so creating tokens.json fails with "Not a
      // directory", even for root, whom file permissions would not stop.
      EnvGuard path("ZEZUV_TOKENS_PATH", (elsewhere / "file" / "tokens.json").string());
      if (c.refresh) {
        auto refreshed = auth_refresh_token("disk-rt", true);
        ASSERT_FALSE(refreshed);
        // The request itself succeeded, so the code tells a failed save apart from a failed
        // refresh.
        EXPECT_EQ(refreshed.error().code, "auth_refresh.save_failed");
        EXPECT_EQ(refreshed.error().detail, "Not a directory");
      } else {
        auto exchanged = auth_exchange_code("code", "verifier", true);
        ASSERT_FALSE(exchanged);
        EXPECT_EQ(exchanged.error(), "Not a directory");
      }
    }
    // The guard has ended and the usual path is back. A filled cache still answers "held", an
    // empty one leads to the file and "on-disk"; "new" appears in neither case.
    EXPECT_EQ(auth_get_saved_tokens(), c.cached.value_or(on_disk));
  }
}

// Two calls with the same refresh token that overlap share one request, while saving and its
// failure remain each caller's own matter.
TEST_F(AuthTest, ConcurrentRefreshesSendTheTokenOnce) {
  struct Case {
    const char* name;
    bool tokens_file_writable;
    bool second_saves;
    bool second_succeeds;
  };
  const Case cases[] = {
      {"both save", true, true, true},
      // The first caller's failed save is not the second's, which asked for no save.
      {"first save fails, second does not save", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir elsewhere;
    test::write_file(elsewhere / "file", "x");
    // Optional because only one case needs it. Declared after the folder, so the variable is
    // restored before the folder is removed.
    std::optional<EnvGuard> unwritable;
    if (!c.tokens_file_writable) {
      unwritable.emplace("ZEZUV_TOKENS_PATH", (elsewhere / "file" / "tokens.json").string());
    }
    env.fake.clear_requests();
    // Emptied so that the "fresh" token found at the end was put there by this case.
    set_cached_tokens(std::nullopt);
    const std::string rt = env.fake.issue_refresh_token();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    hold_token_answers(env.fake, released);
    EnvGuard url("ZEZUV_AUTH_TOKEN_URL", env.fake.base_url() + "/slow-token");
    // The first call has to be in flight before the second starts; the loop below waits until the
    // fake has seen its request.
    auto first = std::async(std::launch::async, [&] { return auth_refresh_token(rt, true); });
    while (env.fake.requests_to("/slow-token").empty()) std::this_thread::yield();
    auto second =
        std::async(std::launch::async, [&] { return auth_refresh_token(rt, c.second_saves); });
    while (refresh_flight_callers(rt) < 2) std::this_thread::yield();
    // Released only after both callers are counted on the flight. Earlier, the first could finish
    // before the second joined, and the second would send a request of its own.
    release.set_value();
    auto a = first.get();
    auto b = second.get();
    // The first caller asked for a save, so it fails exactly in the case where the file cannot be
    // written.
    EXPECT_EQ(a.has_value(), c.tokens_file_writable);
    ASSERT_EQ(b.has_value(), c.second_succeeds) << b.error().code;
    EXPECT_EQ((*b)["access_token"], "fresh");
    EXPECT_EQ(env.fake.requests_to("/slow-token").size(), 1u);
    // The second caller's answer reaches the cache even where the first could not save it.
    EXPECT_EQ(auth_get_saved_tokens()["access_token"], "fresh");
  }
}

// Signs out while a token request waits for its answer. Saving that answer afterwards would sign
// the user in again, so both kinds of request must end with an error instead.
TEST_F(AuthTest, SignOutDropsTokenAnswersStillOnTheirWay) {
  struct Case {
    const char* name;
    std::function<std::string()> request;  // the error text the request ends with, or ""
  };
  const Case cases[] = {
      {"refresh", [] {
         auto refreshed = auth_refresh_token("rt", true);
         return refreshed ? std::string() : refreshed.error().detail;
       }},
      {"exchange", [] {
         auto exchanged = auth_exchange_code("code", "verifier", true);
         return exchanged ? std::string() : exchanged.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the sign-out something to remove, so the null read further down is its doing.
    set_cached_tokens(Json{{"access_token", "before"}});
    env.fake.clear_requests();
    std::promise<void> release;
    hold_token_answers(env.fake, release.get_future().share());
    EnvGuard url("ZEZUV_AUTH_TOKEN_URL", env.fake.base_url() + "/slow-token");
    auto request = std::async(std::launch::async, c.request);
    while (env.fake.requests_to("/slow-token").empty()) std::this_thread::yield();
    // By now the request has reached the fake but has no answer, so the sign-out falls between
    // sending and saving.
    const Answer signed_out = invoke_command(app, "tokens_delete", Json::object());
    ASSERT_TRUE(signed_out.ok) << signed_out.json;
    release.set_value();
    // The text comes from the program and not from the server, whose answer held good tokens.
    EXPECT_EQ(request.get(), "signed out while the token request ran");
    EXPECT_FALSE(fs::exists(env.paths.tokens_path));
    EXPECT_EQ(reload(), nullptr);
    // A request that starts after the sign-out is a new sign-in and is kept.
    EXPECT_EQ(c.request(), "");
    // This request used the same held path, but the future is already ready, so its answer came at
    // once.
    EXPECT_TRUE(fs::exists(env.paths.tokens_path));
    // Removes the file again, as the next case expects none after its own sign-out.
    ASSERT_TRUE(invoke_command(app, "tokens_delete", Json::object()).ok);
  }
}

TEST_F(AuthTest, ARefreshThatThrowsLeavesNoFlightBehind) {
  // Nothing listens on the token URL, so the refresh waits before its next attempt, and the
  // wait throws.
  EnvGuard url("ZEZUV_AUTH_TOKEN_URL", "http://127.0.0.1:1/token");
  // The sleeper that was in use comes back from the call and is put in again below; otherwise the
  // second refresh would throw as well.
  const RetrySleeper previous =
      set_retry_sleeper([](std::chrono::seconds) { throw std::runtime_error("interrupted"); });
  // An expectation rather than an assertion, so a failure here does not skip the line that
  // restores the sleeper.
  EXPECT_THROW((void)auth_refresh_token("rt-throws", false), std::runtime_error);
  set_retry_sleeper(previous);
  // An entry left behind would make a later call with this token join a refresh that no longer
  // runs.
  EXPECT_EQ(refresh_flight_callers("rt-throws"), 0u);
  // The next call with the same token runs a refresh of its own instead of waiting forever.
  auto again = auth_refresh_token("rt-throws", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "auth_refresh.failed");
}

TEST_F(AuthTest, FingerprintKeyLeavesTheEnvironment) {
  const std::string key(64, 'E');
  {
    test::FingerprintKeyGuard guard(key);
    // The key is available to the program while the variable is already gone from its environment.
    EXPECT_EQ(std::getenv("USER_FINGERPRINT_KEY"), nullptr);
    EXPECT_EQ(user_fingerprint_key(), key);
    // Nor does a child process see it.
    EXPECT_NE(std::system("test -z \"${USER_FINGERPRINT_KEY+set}\""), -1);
    // The shell turns ${NAME+set} into "set" even for an empty variable, so exit status 0 means
    // that the variable does not exist in the child at all. The line before rules out that no
    // child could be started.
    EXPECT_EQ(std::system("test -z \"${USER_FINGERPRINT_KEY+set}\""), 0);
  }
  EXPECT_EQ(std::getenv("USER_FINGERPRINT_KEY"), nullptr);
  EXPECT_NE(user_fingerprint_key(), key);
}

// The fingerprint is the HMAC-SHA256 of the token's subject under the key, in lower-case hex. It
// must follow the tokens in the cache at the time of the call.
TEST_F(AuthTest, FingerprintFollowsTheSignedInAccount) {
  const std::string key(64, 'K');
  test::FingerprintKeyGuard guard(key);
  // Wraps a payload into a token of the JWT form, so a case can choose the claims that are read.
  const auto tokens_with = [](const Json& payload) {
    return Json{{"access_token", test::FakeServices::make_jwt(payload)}};
  };
  EXPECT_EQ(compute_user_fingerprint(), "");  // no tokens yet

  set_cached_tokens(tokens_with(Json{{"sub", "user-1"}, {"exp", 1}}));
  const std::string first = compute_user_fingerprint();
  EXPECT_EQ(first, hex_lower(hmac_sha256(key, "user-1").value()));
  set_cached_tokens(tokens_with(Json{{"sub", "user-1"}, {"exp", 2}}));
  // Only the expiry differs, as after a refresh, so the same account keeps its fingerprint.
  EXPECT_EQ(compute_user_fingerprint(), first);
  // Another account signed in without a sign-out in between.
  set_cached_tokens(tokens_with(Json{{"sub", "user-2"}}));
  EXPECT_EQ(compute_user_fingerprint(), hex_lower(hmac_sha256(key, "user-2").value()));

  struct Case {
    const char* name;
    Json tokens;
    bool made;
  };
  // An empty subject is still a text and gets a fingerprint; a subject that is missing or not a
  // text, or a token that is no JWT, gives an empty one.
  const Case cases[] = {
      {"empty subject", tokens_with(Json{{"sub", ""}}), true},
      {"numeric subject", tokens_with(Json{{"sub", 5}}), false},
      {"no subject", tokens_with(Json::object()), false},
      {"no dot", Json{{"access_token", "nodot"}}, false},
      {"not a text", Json{{"access_token", 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_cached_tokens(c.tokens);
    const std::string fp = compute_user_fingerprint();
    // 32 bytes of HMAC make 64 hex digits. The check of the digits also passes for the empty text.
    EXPECT_EQ(fp.size(), c.made ? 64u : 0u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  set_cached_tokens(tokens_with(Json{{"sub", "user-1"}}));
  {
    // A key of nothing but blanks counts as no key, so there is no fingerprint although tokens are
    // present.
    test::FingerprintKeyGuard blank("  \n");
    EXPECT_EQ(compute_user_fingerprint(), "");
  }
  {
    // A key is its bytes as given: blanks around it are part of it.
    const std::string padded = " " + key + "\n";
    test::FingerprintKeyGuard spaced(padded);
    EXPECT_EQ(compute_user_fingerprint(), hex_lower(hmac_sha256(padded, "user-1").value()));
    clear_user_fingerprint();
  }
  // The original key is in force again, so the value from the start of the test returns.
  EXPECT_EQ(compute_user_fingerprint(), first);
  clear_user_fingerprint();
  set_cached_tokens(std::nullopt);
  EXPECT_EQ(compute_user_fingerprint(), "");
}

// --- the login window, through a shell without windows ---

class LoginWindowTest : public AuthTest {
 protected:
  // Runs the command behind the sign-in button and returns the window description the shell was
  // given. The tests call its on_navigate in place of a real browser.
  platform::WindowSpec start() {
    auto answer = invoke_command(app, "auth_start_in_app", Json::object());
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    auto window_spec = shell.window(kLoginWindowLabel);
    EXPECT_TRUE(window_spec);
    return *window_spec;
  }
  // Follows the authorize URL the window would load; returns the callback URL it redirects to.
  std::string sign_in(const platform::WindowSpec& window_spec) {
    (void)get_response(window_spec.url, "test", std::nullopt, 1);
    // The latest request is taken, since a test may have signed in before. Its query carries the
    // code and the state that the service sent back.
    const auto callback = env.fake.requests_to("/void/callback");
    return env.fake.base_url() + "/void/callback?" + callback.back().query;
  }
};

// The plain course of a sign-in: the redirect is caught, its code exchanged in the background, the
// main window told and the login window closed.
TEST_F(LoginWindowTest, CapturedCodeIsExchangedOnceAndReported) {
  // Only the recorded request matters to sign_in, so the callback may answer 404.
  env.fake.route("GET", "/void/callback",
                 [](const test::RecordedRequest&) { return FakeAnswer::text(404, ""); });
  const platform::WindowSpec window_spec = start();
  EXPECT_EQ(window_spec.title, "Zezuv Login");
  EXPECT_EQ(window_spec.width, 900);
  EXPECT_EQ(window_spec.height, 900);
  EXPECT_FALSE(window_spec.bridge);
  EXPECT_NE(window_spec.url.find("scope=openid%20email%20offline_access"), std::string::npos);
  const std::string callback = sign_in(window_spec);

  // Pages of the sign-in service load; the redirect never does.
  EXPECT_TRUE(window_spec.on_navigate(env.fake.base_url() + "/oauth2/v3/authorize?x=1"));
  EXPECT_FALSE(window_spec.on_navigate(env.fake.base_url() + "/void/callback?state=x"));  // no code
  // False keeps the window from loading the address; the code has been taken from it by then.
  EXPECT_FALSE(window_spec.on_navigate(callback));
  // The exchange runs as a background task, so events and requests are complete only after this
  // wait.
  wait_for_tasks();

  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "main");
  EXPECT_EQ(events[0].name, "auth://done");
  EXPECT_TRUE(events[0].payload["access_token"].is_string());
  // The page gets the same tokens as the file, which must have been written as well.
  EXPECT_EQ(reload(), events[0].payload);
  EXPECT_EQ(env.fake.requests_to("/oauth2/v3/token").size(), 1u);
  // Nobody closed the window in this test, so the program did it after the exchange.
  EXPECT_FALSE(shell.has_window(kLoginWindowLabel));
  // Closing after a code arrived sends nothing more.
  EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(LoginWindowTest, EveryCapturedCodeStartsItsOwnExchangeWithTheStoredVerifier) {
  const platform::WindowSpec window_spec = start();
  const std::string callback = sign_in(window_spec);
  {
    AuthState& auth = *states.get<AuthState>();
    // Background tasks use the same state, hence the lock. The block ends before the navigation
    // below, which has to take the state for itself.
    std::lock_guard lock(auth.mutex);
    ASSERT_TRUE(pending_verifier(auth).has_value());
  }
  // The page of the sign-in service stays while the exchange runs: a second sign-in there
  // delivers a second code, exchanged on its own with the same verifier.
  EXPECT_FALSE(window_spec.on_navigate(callback));
  EXPECT_FALSE(window_spec.on_navigate(callback));
  wait_for_tasks();
  const auto exchanges = env.fake.requests_to("/oauth2/v3/token");
  ASSERT_EQ(exchanges.size(), 2u);
  // The verifier has to survive the first exchange, or the second code would be sent without its
  // match.
  EXPECT_EQ(exchanges[0].form().at("code_verifier"), exchanges[1].form().at("code_verifier"));
  EXPECT_EQ(shell.events().size(), 2u);
}

// A browser engine may hand over an address in a form other than the one the service wrote, and a
// plain comparison of texts would then let the redirect load.
TEST_F(LoginWindowTest, TheRedirectIsRecognisedAsTheUrlParserWritesIt) {
  const platform::WindowSpec window_spec = start();
  const std::string callback = sign_in(window_spec);
  ASSERT_TRUE(callback.starts_with("http://"));
  // Scheme letters in capitals and a tab inside the text: the parser's form is the redirect.
  std::string odd = "HTTP" + callback.substr(4);
  // The tab goes right after the slash, giving "/", tab, "void/callback". URL parsers drop tabs,
  // so the address still names the callback.
  odd.insert(odd.find("/void/") + 1, "\t");
  EXPECT_FALSE(window_spec.on_navigate(odd));
  wait_for_tasks();
  EXPECT_EQ(env.fake.requests_to("/oauth2/v3/token").size(), 1u);
  EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(LoginWindowTest, WrongStateIsRefusedAndClosingEndsTheSignIn) {
  const platform::WindowSpec window_spec = start();
  // Set before the authorize page is followed, as the redirect takes its state from here.
  env.fake.set_authorize_state_override("forged");
  const std::string callback = sign_in(window_spec);
  // The address is still the callback, so it does not load, but a code with a foreign state is not
  // exchanged and no event is sent.
  EXPECT_FALSE(window_spec.on_navigate(callback));
  wait_for_tasks();
  EXPECT_TRUE(env.fake.requests_to("/oauth2/v3/token").empty());
  EXPECT_TRUE(shell.events().empty());

  // Returns a copy taken under the lock, so values from different moments can be compared later.
  const auto verifier = [&] {
    AuthState& auth = *states.get<AuthState>();
    std::lock_guard lock(auth.mutex);
    return pending_verifier(auth);
  };
  const auto before = verifier();
  ASSERT_TRUE(before);
  // The user closing the window ends the sign-in: the page stops waiting for it.
  shell.user_closes(kLoginWindowLabel);
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "main");
  EXPECT_EQ(events[0].name, "auth://done");
  // A text instead of a token object is how the page tells a sign-in that ended without tokens.
  EXPECT_EQ(events[0].payload, "login window closed");
  EXPECT_FALSE(shell.has_window(kLoginWindowLabel));
  // The verifier stays until the next sign-in replaces it.
  EXPECT_EQ(verifier(), before);
  (void)start();
  // The new attempt has a verifier of its own, so a code from the closed window would no longer
  // fit.
  EXPECT_NE(verifier(), before);
}

// A second click while the window is open must not replace the stored state and verifier, since
// the page already showing was opened with the first ones.
TEST_F(LoginWindowTest, SecondStartBringsTheOpenWindowForwardAndKeepsItsAttempt) {
  const platform::WindowSpec window_spec = start();
  const std::string callback = sign_in(window_spec);
  // The window may show that the service could not be reached: a new sign-in shows it again.
  auto again = invoke_command(app, "auth_start_in_app", Json::object());
  EXPECT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.json, "null");
  EXPECT_EQ(shell.windows_created, 1);
  // The second call ends in "present", so the user sees the existing window again.
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"create auth-oauth", "present auth-oauth"}));
  EXPECT_EQ(shell.window(kLoginWindowLabel)->url, window_spec.url);
  EXPECT_TRUE(shell.events().empty());
  // The code of the first attempt still matches its verifier.
  EXPECT_FALSE(window_spec.on_navigate(callback));
  wait_for_tasks();
  ASSERT_EQ(shell.events().size(), 1u);
  // An object means tokens; a failed exchange would have put a text here.
  EXPECT_TRUE(shell.events()[0].payload.is_object());
}

// Both login windows use the same label, so the end of an old exchange must not close the window
// that now carries it.
TEST_F(LoginWindowTest, LateExchangeLeavesANewerLoginWindowOpen) {
  const platform::WindowSpec first = start();
  const std::string callback = sign_in(first);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  hold_token_answers(env.fake, released);
  // Set after the sign-in was followed; only the exchange started by the navigation below uses
  // this address.
  EnvGuard url("ZEZUV_AUTH_TOKEN_URL", env.fake.base_url() + "/slow-token");
  EXPECT_FALSE(first.on_navigate(callback));
  while (env.fake.requests_to("/slow-token").empty()) std::this_thread::yield();
  // The user closes the window while the exchange runs and starts a new sign-in.
  shell.user_closes(kLoginWindowLabel);
  (void)start();
  release.set_value();
  wait_for_tasks();
  // One event, from the exchange: closing a window whose code has already arrived does not report
  // an ended sign-in as well.
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].payload["access_token"], "fresh");
  EXPECT_TRUE(shell.has_window(kLoginWindowLabel));
}

TEST_F(LoginWindowTest, FailedExchangeReportsItsErrorText) {
  struct Case {
    const char* name;
    bool request_fails;
    bool save_fails;
    const char* payload;
  };
  const Case cases[] = {
      {"request", true, false, "400:bad code"},
      // The page reloads the saved tokens: tokens that could not be saved are no sign-in.
      {"save", false, true, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell is shared by both cases and keeps its events, so a case counts from what was there
    // before it.
    const std::size_t before = shell.events().size();
    test::TempDir elsewhere;
    test::write_file(elsewhere / "file", "x");
    std::optional<EnvGuard> unwritable;
    if (c.save_fails) {
      unwritable.emplace("ZEZUV_TOKENS_PATH", (elsewhere / "file" / "tokens.json").string());
    }
    const platform::WindowSpec window_spec = start();
    const std::string callback = sign_in(window_spec);
    // The save case scripts nothing, so its exchange succeeds at the fake and fails only when the
    // tokens are written.
    if (c.request_fails) {
      env.fake.script("POST", "/oauth2/v3/token", {FakeAnswer::text(400, "bad code")});
    }
    EXPECT_FALSE(window_spec.on_navigate(callback));
    wait_for_tasks();
    const auto events = shell.events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().payload, c.payload);
    EXPECT_FALSE(shell.has_window(kLoginWindowLabel));
    // Neither failure leaves tokens behind, in the cache or in the file.
    EXPECT_EQ(auth_get_saved_tokens(), nullptr);
  }
}

// The same rule as for a direct request, here through the window: the page gets the reason as text
// and no tokens are kept.
TEST_F(LoginWindowTest, SignOutDuringTheExchangeDropsItsTokens) {
  const platform::WindowSpec window_spec = start();
  const std::string callback = sign_in(window_spec);
  std::promise<void> release;
  hold_token_answers(env.fake, release.get_future().share());
  EnvGuard url("ZEZUV_AUTH_TOKEN_URL", env.fake.base_url() + "/slow-token");
  EXPECT_FALSE(window_spec.on_navigate(callback));
  while (env.fake.requests_to("/slow-token").empty()) std::this_thread::yield();
  ASSERT_TRUE(invoke_command(app, "tokens_delete", Json::object()).ok);
  release.set_value();
  wait_for_tasks();
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "signed out while the token request ran");
  EXPECT_FALSE(fs::exists(env.paths.tokens_path));
  EXPECT_EQ(reload(), nullptr);
}

// A shell whose main thread is busy creating the login window until the test lets it go on.
class SlowWindowShell : public test::FakeShell {
 public:
  std::promise<void> entered;
  // A promise can be set once only and would throw the second time, and two calls may get as far
  // as creating the window.
  std::once_flag entered_once;
  std::shared_future<void> go_on;
  // Reports that creation has begun, waits for the test, then lets the base class record the
  // window.
  Result<platform::WindowOpened> create_window(platform::WindowSpec window_spec) override {
    std::call_once(entered_once, [&] { entered.set_value(); });
    go_on.wait();
    return FakeShell::create_window(std::move(window_spec));
  }
};

// Creating a window waits for the main thread. If the state were locked meanwhile, a navigation
// handled on that thread would wait for the lock and neither could go on.
TEST_F(LoginWindowTest, NoLockIsHeldWhileTheWindowIsBeingCreated) {
  SlowWindowShell slow;
  std::promise<void> go_on;
  slow.go_on = go_on.get_future().share();
  AppHandle slow_app{.shell = &slow, .context = nullptr, .states = &states};
  auto first = std::async(std::launch::async, [&] { return auth_start_in_app(slow_app); });
  // From here the first call is known to be inside create_window.
  slow.entered.get_future().wait();
  // A second click and a navigation of the opening window both get past the state meanwhile.
  auto second = std::async(std::launch::async, [&] { return auth_start_in_app(slow_app); });
  // The state is forged, so the handler has to look up the stored attempt, and thus needs its
  // lock, yet starts no exchange.
  auto navigated = std::async(std::launch::async, [&] {
    return auth_navigation_handler(slow_app, kLoginWindowLabel,
                                   oauth_redirect_uri() + "?code=c&state=forged");
  });
  // A limited wait, so a lock held too long shows as a failed check instead of a test that hangs.
  const bool navigation_done =
      navigated.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released before anything is checked: the futures of std::async wait for their threads when
  // destroyed, and those threads wait for this.
  go_on.set_value();
  EXPECT_TRUE(navigation_done);
  EXPECT_FALSE(navigated.get());
  // Whichever call reaches the shell first opens the window; the other brings it forward.
  const auto first_answer = first.get();
  const auto second_answer = second.get();
  EXPECT_TRUE(first_answer) << first_answer.error();
  EXPECT_TRUE(second_answer) << second_answer.error();
  EXPECT_EQ(slow.windows_created, 1);
  // The window that came keeps the stored attempt: its redirect is the one exchanged.
  const auto opened = slow.window(kLoginWindowLabel);
  ASSERT_TRUE(opened);
  // The state in the address of the window that opened must equal the stored one, or its redirect
  // would be refused.
  const std::string state = query_value(opened->url, "state").value_or("");
  AuthState& auth = *states.get<AuthState>();
  std::lock_guard lock(auth.mutex);
  EXPECT_EQ(auth.attempts.at(std::string(kLoginWindowLabel)).state, state);
}

// Fills the page with given texts, language and address. The values are escaped, so "a & b"
// becomes "a &amp; b", and a value such as "{{retry}}" is not filled in a second time.
TEST(LoginUnreachablePage, SaysItInTheGivenLanguageAndLinksTheSignInPageAgain) {
  struct Case {
    const char* name;
    std::string language;
    TranslationMap texts;
    std::string url;
    std::vector<std::string> parts;  // in this order
  };
  const std::string unreachable(kLoginUnreachableKey);
  const std::string retry(kLoginRetryKey);
  const Case cases[] = {
      {"German", "de",
       {{unreachable, "Der Dienst ist nicht erreichbar."}, {retry, "Erneut versuchen"}},
       "https://sign-in.example/oauth2/v3/authorize?client_id=ownerapi&scope=openid%20email",
       {"<html lang=\"de\">", "<title>Der Dienst ist nicht erreichbar.</title>",
        "<p id=\"message\">Der Dienst ist nicht erreichbar.</p>",
        "<a id=\"retry\" href=\"https://sign-in.example/oauth2/v3/authorize?client_id=ownerapi&amp;"
        "scope=openid%20email\">Erneut versuchen</a>"}},
      {"texts missing: the keys", "en", {}, "http://127.0.0.1:9/a",
       {"<html lang=\"en\">", "<p id=\"message\">" + unreachable + "</p>",
        "<a id=\"retry\" href=\"http://127.0.0.1:9/a\">Try again</a>"}},
      {"markup stays text", "x\"y",
       {{unreachable, "<script>alert(1)</script>"}, {retry, "a & b"}}, "http://h/\"><b>",
       {"<html lang=\"x&quot;y\">", "<p id=\"message\">&lt;script&gt;alert(1)&lt;/script&gt;</p>",
        "<a id=\"retry\" href=\"http://h/&quot;&gt;&lt;b&gt;\">a &amp; b</a>"}},
      {"a text that looks like a field stays text", "en",
       {{unreachable, "{{retry}}"}, {retry, "{{lang}}"}}, "http://h/{{message}}",
       {"<title>{{retry}}</title>", "<p id=\"message\">{{retry}}</p>",
        "<a id=\"retry\" href=\"http://h/{{message}}\">{{lang}}</a>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filled = login_unreachable_page(c.texts, c.language, c.url);
    ASSERT_TRUE(filled) << filled.error();
    const std::string& page = *filled;
    // Each search starts behind the previous match, which checks the order of the parts as well as
    // their presence.
    std::size_t from = 0;
    for (const std::string& part : c.parts) {
      const std::size_t at = page.find(part, from);
      ASSERT_NE(at, std::string::npos) << part << "\n" << page;
      from = at + part.size();
    }
    // The page has no script of its own, and the one given as a text must have been turned into
    // plain characters.
    EXPECT_EQ(page.find("<script"), std::string::npos);
  }
}

TEST_F(LoginWindowTest, ItsPageForAnUnreachableServiceIsInTheInterfaceLanguage) {
  struct Case {
    const char* language;
    const char* message;
    const char* retry;
  };
  const Case cases[] = {
      {"en", "Cannot reach the service. Check the connection and try again.", "Try again"},
      {"de", "Der Dienst ist nicht erreichbar. Prüfe die Verbindung und versuche es erneut.",
       "Erneut versuchen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // Written before the window opens, as its failure page is built in the language set at that
    // time.
    test::write_file(env.paths.settings_path,
                     Json{{"language_ui", c.language}}.dump(2) + "\n");
    const platform::WindowSpec window_spec = start();
    const std::string& page = window_spec.load_failed_html;
    EXPECT_NE(page.find(fmt::format("<p id=\"message\">{}</p>", c.message)), std::string::npos)
        << page;
    // The address holds "&" between its parameters, which the page shows as "&amp;", so the
    // expected text is escaped the same way.
    EXPECT_NE(page.find(fmt::format("<a id=\"retry\" href=\"{}\">{}</a>",
                                    html_escaped(window_spec.url), c.retry)),
              std::string::npos)
        << page;
    // With the window still open, the next case would only bring it forward and find the page in
    // the earlier language.
    shell.user_closes(kLoginWindowLabel);
  }
}

}  // namespace
}  // namespace velk
