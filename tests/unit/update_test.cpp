/*
 * Exercises the update path from reading a manifest to starting an installer. The plain tests call
 * the parser, version comparison, unpacker, installer search and process launcher directly. The
 * fixture tests put a fake web service, a private cache folder and a recording shell behind the
 * same commands the application calls. A typical fixture test publishes an archive, bends one
 * manifest field or scripts one HTTP answer, runs update_perform, then checks the answer, the run
 * folders, the launches and the network status. Service addresses, the retry sleeper and the
 * network status outlive a single test, so the fixture sets them up and puts them back around each
 * one.
 */
#include "commands/update.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/shell.hpp"
#include "support/fake_services.hpp"
#include "support/fake_shell.hpp"
#include "support/test_env.hpp"
#include "support/zip_builder.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::ZipEntry;

// --- the manifest reader ---

constexpr std::string_view kAsset =
    R"({"file":"a.zip","size":1,"sha256":"ab","url":"https://h/a.zip"})";

// The three arguments are raw JSON text rather than strings to quote, so a case can put null or a
// malformed record in one platform's place. Doubled braces in the format string come out as single
// ones.
std::string assets(std::string_view macos = kAsset, std::string_view windows = kAsset,
                   std::string_view linux = kAsset) {
  return fmt::format(R"({{"macos":{},"windows":{},"linux":{}}})", macos, windows, linux);
}

// The size goes in unquoted as written, which lets one helper produce a negative number, a
// fraction, a value at the top of the u64 range or, with quotes of its own, a JSON string.
std::string asset_with_size(std::string_view size) {
  return fmt::format(R"({{"file":"a.zip","size":{},"sha256":"ab","url":"u"}})", size);
}

// One body with its expected outcome. A non-empty error is compared as a whole, including the line
// and column, so changing a body also means recounting its column.
struct ManifestCase {
  std::string name;
  std::string body;
  std::string error;  // empty: accepted
};

TEST(ManifestReader, AcceptsOrRefusesWithTheReadersText) {
  const std::string a = assets();
  // Columns count from 1 and usually point at the last character read. In "size -1" the text
  // before the assets takes 23 characters, `{"macos":` 9 and the record up to its size 23, so the
  // number starts at column 56 and ends at 57. Where kAsset or the assets text comes first, its
  // length is added at run time. With a fifth array value the column is that of the comma after
  // the fourth: 5 characters, the assets text, then `,null,null,` with its last comma at 16 plus
  // that length.
  const std::vector<ManifestCase> cases = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{\"latest\":\"1.0.0\",\"assets\":" + a + "}",
       "expected value at line 1 column 1"},
      {"plain", R"({"latest":"1.0.0","assets":)" + a + "}", ""},
      {"final line feed", R"({"latest":"1.0.0","assets":)" + a + "}\n", ""},
      {"text after the document", R"({"latest":"1.0.0","assets":)" + a + "} x",
       fmt::format("trailing characters at line 1 column {}", 30 + a.size())},
      {"no linux", R"({"latest":"1","assets":{"macos":)" + std::string(kAsset) + R"(,"windows":)" +
                        std::string(kAsset) + "}}",
       fmt::format("missing field `linux` at line 1 column {}", 44 + 2 * kAsset.size())},
      {"no macos (the first missing is named)", R"({"latest":"1","assets":{}})",
       "missing field `macos` at line 1 column 25"},
      {"no assets", R"({"latest":"1"})", "missing field `assets` at line 1 column 14"},
      {"linux null", R"({"latest":"1","assets":)" + assets(kAsset, kAsset, "null") + "}",
       fmt::format("invalid type: null, expected struct ManifestAsset at line 1 column {}",
                   56 + 2 * kAsset.size())},
      {"message null and downgrade_reason absent",
       R"({"latest":"1","message":null,"assets":)" + a + "}", ""},
      {"message 5", R"({"latest":"1","message":5,"assets":)" + a + "}",
       "invalid type: integer `5`, expected a string at line 1 column 25"},
      {"latest true", R"({"latest":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 14"},
      {"file is an array",
       R"({"latest":"1","assets":{"macos":{"file":["x"]}}})",
       "invalid type: sequence, expected a string at line 1 column 41"},
      {"size -1", R"({"latest":"1","assets":)" + assets(asset_with_size("-1")) + "}",
       "invalid value: integer `-1`, expected u64 at line 1 column 57"},
      {"size 1.5", R"({"latest":"1","assets":)" + assets(asset_with_size("1.5")) + "}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 58"},
      {"size 0 and the largest u64",
       R"({"latest":"1","assets":)" +
           assets(asset_with_size("0"), asset_with_size("18446744073709551615")) + "}",
       ""},
      {"size as a string", R"({"latest":"1","assets":)" + assets(asset_with_size("\"1\"")) + "}",
       "invalid type: string \"1\", expected u64 at line 1 column 58"},
      {"undeclared keys with nested values on every level",
       R"({"x":{"a":[1,{"b":null}]},"latest":"1","assets":{"y":[[]],"macos":{"z":{},"file":"a","size":1,"sha256":"s","url":"u"},"windows":)" +
           std::string(kAsset) + R"(,"linux":)" + std::string(kAsset) + "}}",
       ""},
      {"undeclared key with a broken value", R"({"x":[1,],"latest":"1","assets":)" + a + "}",
       "trailing comma at line 1 column 9"},
      {"latest twice", R"({"latest":"1","latest":"2","assets":)" + a + "}",
       "duplicate field `latest` at line 1 column 22"},
      {"message twice, the first null", R"({"message":null,"message":"m"})",
       "duplicate field `message` at line 1 column 25"},
      {"escaped key", R"({"lat\u0065st":"1","assets":)" + a + "}", ""},
      {"array of two values", R"(["1.0.0",)" + a + "]", ""},
      {"array of one value", R"(["1.0.0"])",
       "invalid length 1, expected struct Manifest with 4 elements at line 1 column 9"},
      {"array with a fifth value", R"(["1",)" + a + R"(,null,null,5])",
       fmt::format("trailing characters at line 1 column {}", 16 + a.size())},
      {"assets as arrays",
       R"({"latest":"1","assets":[["a",1,"s","u"],["b",2,"s","u"],["c",3,"s","u"]]})", ""},
      {"asset array too short", R"({"latest":"1","assets":[["a",1]]})",
       "invalid length 2, expected struct ManifestAsset with 4 elements at line 1 column 31"},
      {"a number as the document", "5",
       "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
      {"error on the second line", "{\"latest\":\"1\",\n\"assets\":[}",
       "expected value at line 2 column 11"},
  };
  // The trace names the case in a failure message, since every case fails on the same few lines.
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_manifest(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    } else {
      // A wrongly accepted body has no error text to compare, so this stops the test instead of
      // going on to read one.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// The records come in different shapes on purpose: macos as an array filled by position, windows
// as an object with its keys reversed, linux with the largest u64. A reader that depended on key
// order, or passed sizes through a double or a signed type, would return different values here.
TEST(ManifestReader, KeepsTheValuesOfEveryRecord) {
  auto m = parse_manifest(
      R"({"latest":"v1.6.0","downgrade_reason":"d","assets":{"macos":["m",1,"s1","u1"],)"
      R"("windows":{"url":"u2","sha256":"s2","size":2,"file":"w"},)"
      R"("linux":{"file":"l","size":18446744073709551615,"sha256":"s3","url":"u3"}}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->latest, "v1.6.0");
  // The key is absent from this body, and absence reads as no value rather than as an error or an
  // empty string.
  EXPECT_EQ(m->message, std::nullopt);
  EXPECT_EQ(m->downgrade_reason, "d");
  EXPECT_EQ(m->assets.macos.url, "u1");
  EXPECT_EQ(m->assets.windows.file, "w");
  EXPECT_EQ(m->assets.windows.size, 2u);
  EXPECT_EQ(m->assets.linux.size, 18446744073709551615ull);
  EXPECT_EQ(m->assets.linux.sha256, "s3");
}

// --- versions ---

TEST(CompareVersions, OrdersVersionsAndTellsWhichSideIsBad) {
  // A single expected column serves both outcomes, because a status and an error are each turned
  // into text before the comparison.
  struct Case {
    std::string current, latest, expected;  // a status, or the error text
  };
  // Any number of leading lower-case v's is dropped, but a capital V or a blank is not. Numeric
  // parts compare as numbers, so 1.10.0 is above 1.9.0 and rc 2 below 11, and a numeric
  // pre-release ranks below a named one. Build parts count too, unlike in plain SemVer precedence:
  // 1.5.0 < 1.5.0+7 < 1.5.0+7.1. In the last case both sides are bad and the current version is
  // the one reported, so it is parsed first.
  const std::vector<Case> cases = {
      {"v1.5.0", "1.5.0", "current"},
      {"v1.5.0", "v1.5.0", "current"},
      {"v1.5.0", "vvv1.5.0", "current"},
      {"1.10.0", "1.9.0", "downgrade"},
      {"1.9.0", "1.10.0", "upgrade"},
      {"1.5.0", "1.5.0-rc.1", "downgrade"},
      {"1.5.0", "1.5.0+7", "upgrade"},
      {"1.5.0+7", "1.5.0+7", "current"},
      {"1.5.0+7", "1.5.0+8", "upgrade"},
      {"1.5.0+7", "1.5.0+7.1", "upgrade"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "upgrade"},
      {"1.0.0-alpha.beta", "1.0.0-beta", "upgrade"},
      {"1.0.0-2", "1.0.0-11", "upgrade"},
      {"1.0.0-rc.1", "1.0.0-1", "downgrade"},
      {"1.0.0-rc.1", "1.0.0", "upgrade"},
      {"v1.5.0", "V1.6.0",
       "invalid manifest: invalid manifest version: unexpected character 'V' while parsing major "
       "version number"},
      {"v1.5.0", " 1.6.0",
       "invalid manifest: invalid manifest version: unexpected character ' ' while parsing major "
       "version number"},
      {"v1.5.0", "1.6",
       "invalid manifest: invalid manifest version: unexpected end of input while parsing patch "
       "version number"},
      {"v1.5.0", "", "invalid manifest: invalid manifest version: empty string, expected a semver version"},
      {"v1.5.0", "vvv", "invalid manifest: invalid manifest version: empty string, expected a semver version"},
      {"v1.5.0", "01.6.0",
       "invalid manifest: invalid manifest version: invalid leading zero in major version number"},
      {"x", "also bad",
       "invalid manifest: invalid current version: unexpected character 'x' while parsing major "
       "version number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.latest);
    auto status = compare_versions(c.current, c.latest);
    // to_string is overloaded for the status and for the error; the status is wrapped in
    // std::string so that both branches of the conditional have one type.
    EXPECT_EQ(status ? std::string(to_string(*status)) : to_string(status.error()), c.expected);
  }
}

// --- against the fake web service ---

// The fake web service as every endpoint, a cache folder of the test's own, a shell that records
// what it is asked to start and when to exit, and a back-off that does not wait.
class UpdateEnv : public ::testing::Test {
 protected:
  // The environment variable has to point at the temporary folder before any test body asks for
  // the cache path. The setters hand back the former values, which are kept for the destructor.
  // The version is stored without a v, while the answers below show it as v1.5.0.
  UpdateEnv() : cache_home_("XDG_CACHE_HOME", cache_.path().string()) {
    previous_urls_ = set_service_urls(fake.urls());
    previous_sleeper_ = set_retry_sleeper([](std::chrono::seconds) {});
    clear_network_status();
    context.version = "1.5.0";
  }
  ~UpdateEnv() override {
    // Stalled replies are let go first, while the fake service is still whole. Members are
    // destroyed after this body, and a reply still held back at that point would be left waiting
    // on a service being torn down.
    fake.release_stalls();
    set_retry_sleeper(previous_sleeper_);
    set_service_urls(previous_urls_);
    clear_network_status();
  }

  // The place under XDG_CACHE_HOME where runs are expected. Nothing creates it in advance, so its
  // absence after a refusal shows that the update stopped before touching the disk.
  fs::path updates() const { return cache_.path() / "com.varno.velk" / "updates"; }
  // Lists whatever lies in the updates folder, files and links included, in no particular order. A
  // folder that does not exist gives an empty list through the error code instead of an exception,
  // so emptiness alone does not tell a cleaned folder from one that was never made.
  std::vector<fs::path> run_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates(), ec)) out.push_back(e.path());
    return out;
  }
  void publish(std::string archive, const std::string& latest = "1.6.0") {
    fake.publish_update(latest, "velk-update.zip", std::move(archive));
  }
  // Reads the published manifest, changes one key of the linux record and puts the whole manifest
  // back. It therefore comes after publish(): the disk test counts on a new publish() replacing an
  // announced size set for the case before.
  void set_linux_asset(const std::string& key, const Json& value) {
    Json manifest = fake.update_manifest();
    manifest["assets"]["linux"][key] = value;
    fake.set_update_manifest(manifest);
  }

  // Declaration order matters here. cache_ has to exist before cache_home_, whose initializer
  // reads its path, and destruction in reverse order restores the environment before the folder
  // goes. shell and context likewise come before app, which holds pointers to them.
  test::TempDir cache_;
  test::EnvGuard cache_home_;
  test::FakeServices fake;
  test::FakeShell shell;
  ApplicationContext context;
  AppHandle app{.shell = &shell, .context = &context, .states = nullptr};

 private:
  ServiceUrls previous_urls_;
  RetrySleeper previous_sleeper_;
};

// An archive that installs, with entries that test what unpacking makes of stored modes.
// readme.txt carries set-uid and execute bits, and passwd carries the mode of a symbolic link with
// the target as its data. The installer sits in a sub-folder and is deflated, so finding it takes
// both a descent and a decompression.
std::string installer_zip() {
  return test::make_zip({{.name = "readme.txt", .data = "hello", .unix_mode = 0104755},
                         {.name = "passwd", .data = "/etc/passwd", .unix_mode = 0120777},
                         {.name = "setup/", .data = ""},
                         {.name = "setup/velk-installer.run",
                          .data = "#!/bin/sh\nexit 0\n",
                          .method = 8}});
}

using UpdateCheck = UpdateEnv;

// The windows record gets a different file name so that an answer built from the wrong platform's
// record cannot match the linux values expected below.
TEST_F(UpdateCheck, AnswersTheRecordInDeclaredOrderWithThePlatformAsset) {
  publish(installer_zip());
  Json manifest = fake.update_manifest();
  manifest["assets"]["windows"]["file"] = "windows.zip";
  fake.set_update_manifest(manifest);
  auto answer = update_check_manifest(app);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const Json linux = manifest["assets"]["linux"];
  // The whole text is compared because member order is part of what is promised here: current
  // comes first, asset sits in the middle, and absent values are written as null instead of being
  // left out.
  EXPECT_EQ(compact_json(*answer),
            fmt::format(R"({{"current":"v1.5.0","latest":"1.6.0","status":"upgrade","asset":{{)"
                        R"("file":"velk-update.zip","size":{},"sha256":"{}","url":"{}"}},)"
                        R"("message":"A new release","downgrade_reason":null,)"
                        R"("manual_download_url":null}})",
                        linux["size"].get<std::uint64_t>(), linux["sha256"].get<std::string>(),
                        linux["url"].get<std::string>()));
  // The untyped form for the start-up check keeps its members in byte order.
  auto result = check_update(app);
  ASSERT_TRUE(result.has_value());
  // Eighteen characters are exactly `{"asset":{"file":"`. In byte order asset comes before
  // current, so this prefix tells the sorted form from the declared one.
  EXPECT_EQ(compact_json(update_check_result_to_json(*result)).substr(0, 18), R"({"asset":{"file":")");
  EXPECT_TRUE(network_status().empty());
}

// The published version has a v in front and the running one does not, yet they compare as equal.
// latest still comes back as it was written, prefix included.
TEST_F(UpdateCheck, CurrentVersionHasNoAssetButKeepsTheMessage) {
  publish(installer_zip(), "v1.5.0");
  auto result = check_update(app);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, UpdateStatus::Current);
  EXPECT_EQ(result->latest, "v1.5.0");
  EXPECT_EQ(result->asset, std::nullopt);
  EXPECT_EQ(result->message, "A new release");
}

TEST_F(UpdateCheck, FailuresAnswerTheErrorText) {
  fake.script("GET", "/downloads/manifest.json", {FakeAnswer::text(404, "")});
  EXPECT_EQ(update_check_manifest(app).error(),
            "network error: 404 (127.0.0.1/update_manifest)");
  // A single request shows that a 404 is taken as final, unlike the 503 answers further down,
  // which are tried again.
  EXPECT_EQ(fake.requests_to("/downloads/manifest.json").size(), 1u);
  // Failures are filed by host and then by endpoint name, with the bare reason and without the
  // "network error" wording of the returned text.
  EXPECT_EQ(network_status(), Json::parse(R"({"127.0.0.1":{"update_manifest":"404"}})"));

  // An empty answer is read whole (the failure entry goes), then refused by the reader.
  fake.script("GET", "/downloads/manifest.json", {FakeAnswer::text(200, "")});
  EXPECT_EQ(update_check_manifest(app).error(),
            "invalid manifest: EOF while parsing a value at line 1 column 0");
  EXPECT_TRUE(network_status().empty());

  // Both scripted answers are used up by now, so this request gets the published manifest. Its
  // document is well formed, and the refusal comes from the version comparison, not from the
  // reader.
  publish(installer_zip(), "1.6");
  EXPECT_EQ(update_check_manifest(app).error(),
            "invalid manifest: invalid manifest version: unexpected end of input while parsing "
            "patch version number");
}

// --- installation ---

using UpdatePerform = UpdateEnv;

// The one full run through the happy path: manifest, download, digest, unpacking, search, launch,
// exit request. The launch and the exit are only recorded by the fake shell, so the test process
// neither starts the script nor ends.
TEST_F(UpdatePerform, InstallsStartsTheInstallerAndAsksForTheExitHalfASecondLater) {
  publish(installer_zip());
  auto done = update_perform(app, "1.6.0");
  ASSERT_TRUE(done.has_value()) << done.error();

  const auto runs = run_folders();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].filename().string().starts_with("run-"));
  EXPECT_TRUE(fs::is_regular_file(runs[0] / "velk-update.zip"));
  EXPECT_EQ(test::read_file(runs[0] / "extracted" / "readme.txt"), "hello");

  const auto launches = shell.launches();
  ASSERT_EQ(launches.size(), 1u);
  const fs::path installer = runs[0] / "extracted" / "setup" / "velk-installer.run";
  EXPECT_EQ(launches[0].program, installer.string());
  // Exactly 0700, compared without a mask: the installer gets its execute bit from the update
  // code, since its entry names no mode, and group and others get nothing.
  EXPECT_EQ(fs::status(installer).permissions(), fs::perms::owner_all);
  // Regular files only, with no mode of the archive's: a link entry is a file holding its text.
  EXPECT_EQ(fs::status(runs[0] / "extracted" / "readme.txt").permissions() &
                (fs::perms::owner_exec | fs::perms::set_uid),
            fs::perms::none);
  // symlink_status does not follow links, so a real link to /etc/passwd would fail here, whereas
  // fs::status would look through it and report a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(runs[0] / "extracted" / "passwd")));
  EXPECT_EQ(test::read_file(runs[0] / "extracted" / "passwd"), "/etc/passwd");

  const auto exits = shell.exit_requests();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].code, 0);
  EXPECT_GE(exits[0].delay, std::chrono::milliseconds(500));
  // The exit must not be requested before the installer has been started. Otherwise a failed
  // launch could still close the application.
  EXPECT_GE(exits[0].at, launches[0].at);
  EXPECT_TRUE(network_status().empty());
}

// The version passed in is the one the user was shown, and the manifest is read again at install
// time. With 1.5.9 offered and 1.6.0 published the two differ and the update is refused. With
// 1.5.0 they agree, but that version is already running. Both refusals come before any folder is
// made or any archive requested.
TEST_F(UpdatePerform, InstallsOnlyTheReleaseThePageOffered) {
  publish(installer_zip());
  EXPECT_EQ(update_perform(app, "1.5.9").error(),
            "update refused: the offered version 1.5.9 is no longer the latest (1.6.0)");
  publish(installer_zip(), "1.5.0");
  EXPECT_EQ(update_perform(app, "1.5.0").error(),
            "update refused: version 1.5.0 is already running");
  EXPECT_FALSE(fs::exists(updates()));
  EXPECT_TRUE(fake.requests_to("/downloads/velk-update.zip").empty());

  // A downgrade the page offered is installed.
  publish(installer_zip(), "1.4.0");
  EXPECT_TRUE(update_perform(app, "1.4.0").has_value());
}

// The manifest may name an address with a blank in its path; it is sent percent-encoded.
TEST_F(UpdatePerform, DownloadAddressWithABlankIsEncoded) {
  // The blank has to survive in two places: the request still reaches the path that contains it,
  // and the file on disk keeps it in its name.
  fake.publish_update("1.6.0", "velk update 1.6.zip", installer_zip());
  ASSERT_TRUE(update_perform(app, "1.6.0").has_value());
  const auto downloads = fake.requests_to("/downloads/velk update 1.6.zip");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(shell.launches().size(), 1u);
  EXPECT_TRUE(network_status().empty());
  ASSERT_EQ(run_folders().size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(run_folders()[0] / "velk update 1.6.zip"));
}

TEST_F(UpdatePerform, EveryRunGetsAFolderOfItsOwn) {
  // An earlier run of the same millisecond left its folder with an installer behind.
  constexpr std::uint64_t kAt = 1'700'000'000'123;
  const fs::path stale = updates() / fmt::format("run-{}", kAt) / "extracted";
  fs::create_directories(stale);
  // This file lies at the top of the old extraction folder, where the search would find it before
  // setup/velk-installer.run. Had the run reused the folder, the stale script would have been
  // launched.
  test::write_file(stale / "a-stale.run", "x");
  publish(installer_zip());
  // The empty braces leave the stream limits at their defaults; the last argument is the clock. As
  // run-1700000000123 is taken, the name gets the suffix -1.
  ASSERT_TRUE(update_perform(app, "1.6.0", {}, [] { return kAt; }).has_value());
  ASSERT_EQ(shell.launches().size(), 1u);
  EXPECT_EQ(shell.launches()[0].program,
            (updates() / fmt::format("run-{}-1", kAt) / "extracted" / "setup" /
             "velk-installer.run")
                .string());
  EXPECT_EQ(test::read_file(stale / "a-stale.run"), "x");
}

TEST_F(UpdatePerform, TheCommandNeedsTheOfferedVersion) {
  publish(installer_zip());
  // Arguments are checked before the command runs, so a call without the version is turned away
  // without a single request. The error arrives as a JSON string, hence the quotes inside the raw
  // literal, while success without a value arrives as null.
  const auto missing = invoke_command(app, "update_perform", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json,
            R"("invalid args `latest` for command `update_perform`: command update_perform missing )"
            R"(required key latest")");
  EXPECT_TRUE(fake.requests().empty());
  const auto done = invoke_command(app, "update_perform", Json{{"latest", "1.6.0"}});
  EXPECT_TRUE(done.ok) << done.json;
  EXPECT_EQ(done.json, "null");
  // An argument the command does not know is ignored rather than refused.
  const auto check = invoke_command(app, "update_check_manifest", Json{{"ignored", 1}});
  EXPECT_TRUE(check.ok);
  EXPECT_TRUE(check.json.starts_with(R"({"current":"v1.5.0","latest":"1.6.0","status":"upgrade",)"));
}

TEST_F(UpdatePerform, ManifestFailureCreatesNothing) {
  fake.script("GET", "/downloads/manifest.json", {FakeAnswer::text(503, "")});
  fake.script("GET", "/downloads/manifest.json", {FakeAnswer::text(503, ""), FakeAnswer::text(503, "")});
  EXPECT_EQ(update_perform(app, "1.6.0").error(),
            "manifest fetch failed: network error: 5xx (127.0.0.1/update_manifest)");
  EXPECT_EQ(fake.requests_to("/downloads/manifest.json").size(), 3u);
  EXPECT_FALSE(fs::exists(updates()));
}

TEST_F(UpdatePerform, ArchiveFailuresAnswerTheirTexts) {
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
  };
  const auto entry = [](std::string name, std::string data = "x") {
    return ZipEntry{.name = std::move(name), .data = std::move(data)};
  };
  // Most archives here fail while being unpacked; the one with Setup.RUN and .run unpacks and then
  // fails in the installer search, since neither name has the extension .run. The name with a NUL
  // needs its length of 10 spelled out, or the string would end after x.run. In "climbs out" a
  // good entry comes first, so part of the archive may already be on disk when the bad name is met
  // and has to be removed again.
  const std::vector<Case> cases = {
      {"not a ZIP", "just some bytes that are no archive",
       "invalid Zip archive: Could not find central directory end"},
      {"climbs out", test::make_zip({entry("ok.txt"), entry("../x.run")}),
       "invalid Zip archive: Invalid file path"},
      {"climbs out through a folder", test::make_zip({entry("a/../../x.run")}),
       "invalid Zip archive: Invalid file path"},
      {"backslashes", test::make_zip({entry("a\\..\\..\\x.run")}),
       "invalid Zip archive: Invalid file path"},
      {"absolute", test::make_zip({entry("/tmp/x.run")}), "invalid Zip archive: Invalid file path"},
      {"drive prefix", test::make_zip({entry("C:/x.run")}), "invalid Zip archive: Invalid file path"},
      {"NUL inside the name", test::make_zip({entry(std::string("x.run\0.txt", 10))}),
       "invalid Zip archive: Invalid file path"},
      {"unsupported method",
       test::make_zip({ZipEntry{.name = "x.run", .data = "x", .method = 12}}),
       "unsupported Zip archive: Compression method not supported"},
      {"encrypted", test::make_zip({ZipEntry{.name = "x.run", .data = "x", .encrypted = true}}),
       "unsupported Zip archive: Password required to decrypt file"},
      {"wrong CRC", test::make_zip({ZipEntry{.name = "x.run", .data = "x", .bad_crc = true}}),
       "invalid Zip archive: Invalid checksum"},
      {"installer extension in capitals", test::make_zip({entry("Setup.RUN"), entry(".run")}),
       "Installer .run not found in archive"},
      {"an entry larger than listed",
       test::make_zip({ZipEntry{.name = "x.run", .data = std::string(1u << 20, 'x'), .method = 8,
                                .listed_size = 1000}}),
       "invalid Zip archive: x.run holds more than the 1000 bytes the archive lists for it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.archive);
    EXPECT_EQ(update_perform(app, "1.6.0").error(), c.error);
    // Nothing lands beside the archive and its unpack folder.
    for (const fs::path& run : run_folders()) {
      for (const auto& e : fs::directory_iterator(run)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "velk-update.zip" || name == "extracted") << name;
      }
    }
    EXPECT_FALSE(fs::exists(updates() / "x.run"));
    EXPECT_FALSE(fs::exists(cache_.path() / "x.run"));
    // A failed update removes its own run folder, so the cases cannot influence one another and
    // repeated failures do not pile up archives.
    EXPECT_TRUE(run_folders().empty());
  }
  // Checked after the loop, so it covers every case: no failure started a program or asked the
  // application to exit.
  EXPECT_TRUE(shell.launches().empty());
  EXPECT_TRUE(shell.exit_requests().empty());
}

TEST_F(UpdatePerform, DigestIsCheckedBeforeAnythingIsUnpacked) {
  const std::string archive = installer_zip();
  publish(archive);
  // The archive stays intact and only the announced digest is changed, so nothing but the
  // comparison can refuse it.
  set_linux_asset("sha256", hex_lower(sha256("something else")));
  EXPECT_EQ(update_perform(app, "1.6.0").error(), "checksum verification failed: checksum mismatch");
  // The failed try took its folder with it: neither the archive nor anything of it is left.
  EXPECT_TRUE(fs::is_directory(updates()));
  EXPECT_TRUE(run_folders().empty());

  // The digest must be the bare hex form. A digest with an algorithm prefix is reported as a
  // mismatch and not interpreted.
  for (const std::string& written : {std::string(""), "sha256:" + hex_lower(sha256(archive))}) {
    set_linux_asset("sha256", written);
    EXPECT_EQ(update_perform(app, "1.6.0").error(),
              "checksum verification failed: checksum mismatch");
  }
  // Case and surrounding blanks do not matter.
  std::string upper = hex_lower(sha256(archive));
  // The cast to unsigned char is what toupper requires: a negative char value would be undefined
  // behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  set_linux_asset("sha256", " \n" + upper + "\t ");
  EXPECT_TRUE(update_perform(app, "1.6.0").has_value());
}

TEST_F(UpdatePerform, DownloadIsHeldToTheAnnouncedSize) {
  const std::string archive = installer_zip();
  publish(archive);
  // One byte off in each direction. Announced too small, the transfer is cut off once more arrives
  // than was promised. Announced too large, it runs to its end and the total is then found short.
  // Either way the size check answers before the digest, which is correct for this archive.
  set_linux_asset("size", archive.size() - 1);
  EXPECT_EQ(update_perform(app, "1.6.0").error(),
            fmt::format("download failed: network error: more than the announced {} bytes "
                        "(127.0.0.1/update_download)",
                        archive.size() - 1));
  set_linux_asset("size", archive.size() + 1);
  EXPECT_EQ(update_perform(app, "1.6.0").error(),
            fmt::format("download failed: network error: {} bytes received, {} announced "
                        "(127.0.0.1/update_download)",
                        archive.size(), archive.size() + 1));
  // The status entry holds the reason alone; the "download failed" and "network error" prefixes
  // and the host belong to the returned text.
  EXPECT_EQ(network_status()["127.0.0.1"]["update_download"],
            fmt::format("{} bytes received, {} announced", archive.size(), archive.size() + 1));
  EXPECT_TRUE(run_folders().empty());
  // A later good download clears the entry.
  set_linux_asset("size", archive.size());
  EXPECT_TRUE(update_perform(app, "1.6.0").has_value());
  EXPECT_TRUE(network_status().empty());
}

// An archive announced past the cap is refused before anything is fetched or created.
TEST_F(UpdatePerform, AnnouncedSizePastTheCapIsRefusedBeforeAnythingIsFetched) {
  publish(installer_zip());
  // The first value is the smallest one past the cap, 268,435,457 bytes for 256 MiB. The second is
  // the largest a u64 holds, where adding anything to the size before comparing would wrap round
  // to a small number and slip under the cap.
  for (const std::uint64_t size : {kMaxUpdateArchiveBytes + 1, std::uint64_t{UINT64_MAX}}) {
    SCOPED_TRACE(size);
    set_linux_asset("size", size);
    EXPECT_EQ(update_perform(app, "1.6.0").error(),
              fmt::format("update refused: the archive is announced with {} bytes, more than the "
                          "256 MiB an update may download",
                          size));
  }
  EXPECT_TRUE(fake.requests_to("/downloads/velk-update.zip").empty());
  EXPECT_FALSE(fs::exists(updates()));
  EXPECT_TRUE(shell.launches().empty());
}

// The cache folder on a file system of its own of 4 MiB (tmpfs, in a mount namespace of the
// thread that runs the update, so nothing outside sees it): an update that cannot fit is refused
// with a plain text before it fills the disk, and every failed try leaves the disk as it was.
TEST_F(UpdatePerform, AnUpdateThatCannotFitIsRefusedAndLeavesTheDiskAsItWas) {
  const std::string small = installer_zip();
  // 8 MiB of one byte, a few KiB deflated: it downloads, and its unpacking cannot fit.
  const std::string unpacks_large =
      test::make_zip({{.name = "setup.run", .data = std::string(8u << 20, 'x'), .method = 8}});
  // Keeps the second case honest: the archive has to fit on the 4 MiB disk with ease, or the
  // refusal would come from the download step instead of the unpacking.
  ASSERT_LT(unpacks_large.size(), 1u << 20);

  bool mounted = false;
  std::string mount_error;
  std::thread runner([&] {
    // unshare gives a new mount namespace to the calling thread alone, which is why this work has
    // a thread of its own. Making the tree private has to come before the tmpfs mount, or the
    // mount could propagate back to the rest of the system. The chain stops at the first failing
    // call, so errno still belongs to it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("velk-test", cache_.path().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      mount_error = std::strerror(errno);
      return;
    }
    // Set before the assertions below, because a failing ASSERT returns from this lambda only. The
    // test must then be reported as failed and not as skipped.
    mounted = true;
    const auto available = [&] { return fs::space(cache_.path()).available; };
    const std::uint64_t empty = available();
    // Exactly 4,194,304 bytes confirms that the cache path now lies on the small disk, and the
    // figure is the baseline each failed attempt must return to.
    ASSERT_EQ(empty, 4u << 20);
    const std::string updates_dir = updates().string();

    struct Case {
      const char* name;
      std::string archive;
      std::optional<std::uint64_t> announced;  // else the archive's own size
      std::string error;                       // the start of the answer
      std::size_t downloads;                   // requests for the archive
    };
    // 200 MiB is past the free space but below the 256 MiB cap, so the disk check answers and not
    // the cap, and no request is sent. In the second case the text goes on with the space left
    // after the download, which depends on the archive's size; that is why only its beginning is
    // compared.
    const Case cases[] = {
        {"announced past the free space", small, std::uint64_t{200} << 20,
         fmt::format("not enough disk space to download the update: 200.0 MiB needed, 4.0 MiB "
                     "free in {}",
                     updates_dir),
         0},
        {"unpacks past the free space", unpacks_large, std::nullopt,
         "not enough disk space to unpack the update: 8.0 MiB needed, ", 1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      publish(c.archive);
      if (c.announced) set_linux_asset("size", *c.announced);
      // The fake's request list keeps growing over the cases, so the count is taken as a
      // difference: 3 attempts times 0 or 1 downloads.
      const std::size_t before = fake.requests_to("/downloads/velk-update.zip").size();
      // Tried again and again, the same answer, and nothing stays behind.
      for (int attempt = 0; attempt < 3; ++attempt) {
        const auto done = update_perform(app, "1.6.0");
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
        EXPECT_TRUE(run_folders().empty());
        EXPECT_EQ(available(), empty);
      }
      EXPECT_EQ(fake.requests_to("/downloads/velk-update.zip").size() - before, 3 * c.downloads);
    }
    EXPECT_TRUE(shell.launches().empty());

    // What fits is installed on the same disk.
    publish(small);
    EXPECT_TRUE(update_perform(app, "1.6.0").has_value());
    EXPECT_EQ(shell.launches().size(), 1u);
  });
  // The join also makes it sound to read mounted and mount_error here, as both are plain variables
  // written by the other thread.
  runner.join();
  // Mounting needs privileges that a build machine may not grant. The skip is made here because it
  // has to return from the test body itself.
  if (!mounted) GTEST_SKIP() << "no tmpfs in a private mount namespace here: " << mount_error;
}

TEST_F(UpdatePerform, DownloadFailuresAnswerTheirTexts) {
  publish(installer_zip());
  fake.script("GET", "/downloads/velk-update.zip", {FakeAnswer::text(404, "")});
  EXPECT_EQ(update_perform(app, "1.6.0").error(),
            "download failed: network error: 404 (127.0.0.1/update_download)");
  EXPECT_TRUE(run_folders().empty());

  // Only https, or http to this machine, is fetched.
  set_linux_asset("url", "http://example.invalid/velk-update.zip");
  // The host in the text is the one from the manifest, not the fake's: the scheme is checked on
  // the address itself before a request goes out.
  EXPECT_EQ(update_perform(app, "1.6.0").error(),
            "download failed: network error: https required (example.invalid/update_download)");

  // So is every redirect target.
  set_linux_asset("url", fake.download_url("velk-update.zip"));
  FakeAnswer away = FakeAnswer::text(302, "");
  away.headers.emplace_back("Location", "http://example.invalid/velk-update.zip");
  // Three redirects are scripted because a refused one counts as a connection failure and is tried
  // again. With the 404 from the start of the test that makes 4 requests; the refused http address
  // added none.
  fake.script("GET", "/downloads/velk-update.zip", {away, away, away});
  EXPECT_EQ(update_perform(app, "1.6.0").error(),
            "download failed: network error: not reachable (127.0.0.1/update_download)");
  EXPECT_EQ(fake.requests_to("/downloads/velk-update.zip").size(), 4u);

  // The final component of "dl/" is empty, as the ArchiveFileName cases show, so the target path
  // is the run folder itself, and opening that for writing fails.
  set_linux_asset("file", "dl/");
  EXPECT_EQ(update_perform(app, "1.6.0").error(), "download failed: io error: Is a directory");
  EXPECT_TRUE(run_folders().empty());
}

TEST(VerifyAndExtract, HoldsTheArchiveToItsLimits) {
  const test::TempDir dir;
  const std::string archive = test::make_zip({{.name = "a.txt", .data = std::string(600, 'a')},
                                              {.name = "b/", .data = ""},
                                              {.name = "b/c.txt", .data = std::string(600, 'c'),
                                               .method = 8}});
  test::write_file(dir / "a.zip", archive);
  const std::string digest = hex_lower(sha256(archive));
  struct Case {
    ExtractLimits limits;
    std::string error;  // empty: unpacked
  };
  // Both limits are inclusive, and the folder entry b/ counts as an entry though it adds no bytes.
  // The archive has 3 entries and 600 + 600 = 1200 bytes, so 3 and 1200 pass, while lowering
  // either limit by one is refused.
  const std::vector<Case> cases = {
      {{.max_entries = 3, .max_total_bytes = 1200}, ""},
      {{.max_entries = 2, .max_total_bytes = 1200}, "invalid Zip archive: more than 2 entries"},
      {{.max_entries = 3, .max_total_bytes = 1199},
       "invalid Zip archive: the archive unpacks to more than the allowed size"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path out = dir / fmt::format("out-{}", i);
    auto done = verify_and_extract(dir / "a.zip", digest, out, cases[i].limits);
    EXPECT_EQ(done ? std::string() : done.error(), cases[i].error) << i;
  }
  EXPECT_EQ(test::read_file(dir / "out-0" / "b" / "c.txt"), std::string(600, 'c'));
  // A missing archive shows up in the checksum step, because the file is read for its digest
  // before it is opened as an archive.
  EXPECT_EQ(verify_and_extract(dir / "missing.zip", digest, dir / "x").error(),
            "checksum verification failed: io error: No such file or directory");
}

// The free-space check adds up the sizes the archive lists; an entry that holds more stops at
// its listed size, so an archive that understates its sizes never fills the disk.
TEST(VerifyAndExtract, AnEntryStopsAtItsListedSize) {
  const test::TempDir dir;
  struct Case {
    const char* name;
    ZipEntry entry;
    std::string error;
  };
  // The listed size is too small in each case, for a deflated entry, a stored one that is over by
  // a single byte (1001 against 1000), and one listed with 0 bytes, where zero must work as a
  // limit and not as "unknown".
  const std::vector<Case> cases = {
      {"deflated, 8 MiB listed as 1000 bytes",
       {.name = "setup.run", .data = std::string(8u << 20, 'x'), .method = 8, .listed_size = 1000},
       "invalid Zip archive: setup.run holds more than the 1000 bytes the archive lists for it"},
      {"stored, one byte more than listed",
       {.name = "a/b.txt", .data = std::string(1001, 'b'), .listed_size = 1000},
       "invalid Zip archive: a/b.txt holds more than the 1000 bytes the archive lists for it"},
      {"listed empty",
       {.name = "setup.run", .data = "x", .method = 8, .listed_size = 0},
       "invalid Zip archive: setup.run holds more than the 0 bytes the archive lists for it"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The second entry is sound. It is there to show that unpacking ends at the first bad one
    // instead of skipping it.
    const std::string archive =
        test::make_zip({cases[i].entry, {.name = "after.txt", .data = "later"}});
    const fs::path zip = dir / fmt::format("{}.zip", i);
    test::write_file(zip, archive);
    const fs::path out = dir / fmt::format("out-{}", i);
    const auto done = verify_and_extract(zip, hex_lower(sha256(archive)), out);
    EXPECT_EQ(done ? std::string() : done.error(), cases[i].error);
    // Nothing past the listed size reached the disk, and no later entry was unpacked.
    std::error_code ec;
    const auto written = fs::file_size(out / cases[i].entry.name, ec);
    // file_size reports a missing file through ec and returns a huge value, so that case is
    // counted as 0 bytes. Either no file or one cut at the listed size is acceptable.
    EXPECT_LE(ec ? 0 : written, *cases[i].entry.listed_size);
    EXPECT_FALSE(fs::exists(out / "after.txt"));
  }
}

// The second entry replaces the first instead of being refused or appended, and does so although
// one is stored and the other deflated.
TEST(VerifyAndExtract, OfTwoEntriesWithOneNameTheLaterWins) {
  const test::TempDir dir;
  const std::string archive = test::make_zip({{.name = "setup/a.run", .data = "first"},
                                              {.name = "setup/a.run", .data = "second", .method = 8}});
  test::write_file(dir / "a.zip", archive);
  const auto done = verify_and_extract(dir / "a.zip", hex_lower(sha256(archive)), dir / "out");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(dir / "out" / "setup" / "a.run"), "second");
}

TEST(ArchiveFileName, KeepsOnlyTheFinalComponent) {
  // Slash, backslash and a drive prefix are all treated as separators on this platform too, since
  // the name comes from the manifest. A last component that names no file (empty, "." or "..")
  // gives an empty name, so it cannot lead out of the run folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"setup.zip", "setup.zip"},     {"dl/setup.zip", "setup.zip"}, {"C:\\dl\\s.zip", "s.zip"},
      {"C:s.zip", "s.zip"},           {"dl/", ""},                   {"dl\\", ""},
      {"", ""},                       {"..", ""},                    {"a/.", ""},
  };
  for (const auto& [file, name] : cases) EXPECT_EQ(archive_file_name(file), name) << file;
}

TEST_F(UpdatePerform, StalledDownloadEndsAtTheStallLimitNotAtAFixedTotal) {
  const std::string archive = installer_zip();
  FakeAnswer held = FakeAnswer::text(200, archive);
  held.stall_after = 10;
  fake.script("GET", "/downloads/velk-update.zip", {held});
  publish(archive);
  const test::TempDir dir;
  // Calls the download itself, so the error lacks the "download failed" prefix that update_perform
  // puts in front, and the partial file stays for inspection: removing it is the business of the
  // update that owns the run folder.
  auto done = download_to_file(fake.download_url("velk-update.zip"), dir / "a.zip", archive.size(),
                               StreamLimits{.connect = std::chrono::seconds(5),
                                            .stall = std::chrono::milliseconds(200)});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(to_string(done.error()),
            "network error: no data received for 200 ms (127.0.0.1/update_download)");
  // The 10 bytes sent before the stall reached the disk, so it was the wait for more that ended
  // the transfer and not a failure to begin.
  EXPECT_EQ(fs::file_size(dir / "a.zip"), 10u);
  EXPECT_EQ(fake.requests_to("/downloads/velk-update.zip").size(), 1u);  // not retried
}

// A body that keeps dripping never stalls, yet it is no progress: the download ends at the
// rate floor, and the update it belonged to lets the next one start.
TEST_F(UpdatePerform, TricklingDownloadEndsAtTheRateFloorAndFreesTheUpdate) {
  const std::string archive = installer_zip();
  publish(archive);
  FakeAnswer trickle = FakeAnswer::text(200, archive);
  trickle.trickle_every = std::chrono::milliseconds(10);
  fake.script("GET", "/downloads/velk-update.zip", {trickle});
  // The limits are shrunk so the test ends quickly: 1000 bytes/s over 300 ms asks for 300 bytes
  // per window. Data arrives every 10 ms, so the 5 s stall limit cannot be the one that ends it.
  const StreamLimits shrunk{.connect = std::chrono::seconds(5),
                            .stall = std::chrono::seconds(5),
                            .min_rate = 1000,
                            .rate_window = std::chrono::milliseconds(300)};
  const auto slow = update_perform(app, "1.6.0", shrunk);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(),
            "download failed: network error: less than 1000 bytes/s over 300 ms "
            "(127.0.0.1/update_download)");
  EXPECT_EQ(network_status()["127.0.0.1"]["update_download"], "less than 1000 bytes/s over 300 ms");
  EXPECT_TRUE(shell.launches().empty());

  // The script held a single answer, so this download gets the published archive at full speed.
  // That it starts at all shows that the failed update gave up its claim to be the one in
  // progress.
  EXPECT_TRUE(update_perform(app, "1.6.0").has_value());
  EXPECT_EQ(shell.launches().size(), 1u);
  // One request for each update: a transfer that is too slow is not tried again.
  EXPECT_EQ(fake.requests_to("/downloads/velk-update.zip").size(), 2u);
}

TEST_F(UpdatePerform, OneUpdateAtATimeAndItsFolderSurvivesTheCleanUp) {
  const std::string archive = installer_zip();
  publish(archive);
  // The first call's download stops after a few bytes until the stall is released.
  std::mutex m;
  std::condition_variable cv;
  bool downloading = false;
  // The handler runs on the service's side while the test thread waits, hence the mutex around the
  // flag. It reports that the request has arrived and only then returns an answer that stops after
  // 10 bytes.
  fake.route("GET", "/downloads/velk-update.zip", [&](const test::RecordedRequest&) {
    {
      std::lock_guard lock(m);
      downloading = true;
    }
    cv.notify_all();
    FakeAnswer held = FakeAnswer::text(200, archive);
    held.stall_after = 10;
    return held;
  });
  // A leftover from an earlier run, so that the clean-up below has something to remove next to the
  // folder in use.
  test::write_file(updates() / "run-1" / "old.zip", "old");
  // launch::async is needed: a deferred call would not run until first.get(), and the wait below
  // for the download would never end.
  auto first = std::async(std::launch::async, [&] { return update_perform(app, "1.6.0"); });
  {
    std::unique_lock lock(m);
    // From here on the first update is known to be in its download, with its run folder made. The
    // predicate covers a notification sent before the wait began as well as a spurious wake-up.
    cv.wait(lock, [&] { return downloading; });
  }
  // The second call is turned away at once instead of queueing behind the first.
  EXPECT_EQ(update_perform(app, "1.6.0").error(), "an update is already in progress");

  ASSERT_TRUE(clear_updates_dir(app).has_value());
  const auto left = run_folders();
  ASSERT_EQ(left.size(), 1u);
  // The old run is gone and the folder being downloaded into is left, so the clean-up may run
  // while an update is under way.
  EXPECT_NE(left[0].filename(), "run-1");

  // Comes before first.get(), which would otherwise sit out the full stall limit.
  fake.release_stalls();
  auto outcome = first.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("download failed: network error: ")) << outcome.error();
  // Once it has ended another may start.
  fake.route("GET", "/downloads/velk-update.zip", [&](const test::RecordedRequest&) {
    return FakeAnswer::text(200, archive);
  });
  EXPECT_TRUE(update_perform(app, "1.6.0").has_value());
}

TEST_F(UpdatePerform, ClearUpdatesDirRemovesEntriesButNotWhatLinksPointTo) {
  // With nothing to clear the call succeeds and does not create the folder.
  ASSERT_TRUE(clear_updates_dir(app).has_value());
  EXPECT_FALSE(fs::exists(updates()));

  const test::TempDir outside;
  test::write_file(outside / "keep.txt", "mine");
  test::write_file(updates() / "run-1" / "extracted" / "a.run", "x");
  test::write_file(updates() / "stray.txt", "x");
  // A link to a folder with a file in it: following it while deleting would destroy keep.txt,
  // which lies outside the cache.
  fs::create_directory_symlink(outside.path(), updates() / "link");
  ASSERT_TRUE(clear_updates_dir(app).has_value());
  // The folder itself stays; only its entries are removed.
  EXPECT_TRUE(fs::is_directory(updates()));
  EXPECT_TRUE(fs::is_empty(updates()));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "mine");
}

TEST_F(UpdatePerform, ClearUpdatesDirReportsAnUpdatesThatIsNoFolder) {
  // Something that is there but cannot be listed is an error, not a clean folder.
  test::write_file(updates(), "not a folder");
  const auto cleared = clear_updates_dir(app);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(to_string(cleared.error()), "io error: Not a directory");
  EXPECT_EQ(test::read_file(updates()), "not a folder");
}

TEST_F(UpdatePerform, DownloadWithoutAnAnnouncedSizeKeepsWhatArrives) {
  const std::string archive = installer_zip();
  publish(archive);
  const test::TempDir dir;
  // Without a size there is no length check, so the content is compared below. The folder dl does
  // not exist yet; the download creates it.
  ASSERT_TRUE(download_to_file(fake.download_url("velk-update.zip"), dir / "dl" / "a.zip"));
  EXPECT_EQ(test::read_file(dir / "dl" / "a.zip"), archive);
  EXPECT_TRUE(network_status().empty());
}

TEST(FindInstaller, FilesOfAFolderBeforeItsSubFoldersInNameOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string expected;  // relative, or empty for none
  };
  // Within a folder its files are looked at before its sub-folders, so b.run wins although a/x.run
  // sorts first as a path. A leading dot makes .run a name without an extension, as in
  // std::filesystem, and x.run.txt has the extension .txt.
  const std::vector<Case> cases = {
      {"top level wins over a sub-folder", {"a/x.run", "b.run"}, "b.run"},
      {"sub-folders in name order", {"b/x.run", "a/y.run"}, "a/y.run"},
      {"files in name order", {"z.run", "c.run"}, "c.run"},
      {"deep", {"a/b/c/setup.run", "a/readme"}, "a/b/c/setup.run"},
      {"case matters, a leading dot is no extension", {"Setup.RUN", ".run", "x.run.txt"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    for (const std::string& f : c.files) test::write_file(dir / f, "x");
    const auto found = find_installer_exe(dir.path());
    EXPECT_EQ(found ? fs::relative(*found, dir.path()).string() : std::string(), c.expected);
  }
  // A folder that cannot be opened gives no result instead of an exception.
  EXPECT_EQ(find_installer_exe("/nonexistent/velk"), std::nullopt);
}

// The real launcher: the installer runs through /bin/sh in a session of its own, also when it
// may not be executed itself (a cache folder mounted noexec).
TEST(SpawnInstaller, RunsTheScriptInItsOwnSession) {
  const std::pair<const char*, fs::perms> cases[] = {
      {"executable", fs::perms::owner_all},
      {"not executable", fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const auto& [name, perms] : cases) {
    SCOPED_TRACE(name);
    const test::TempDir dir;
    const fs::path fifo = dir / "report";
    // The pipe carries the report back, because the launcher gives the test no handle on the
    // process it starts.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path script = dir / "installer.run";
    // The script splits its own /proc stat line into words: the first is the process id and the
    // sixth the session id. This works because the second field, the program name in parentheses,
    // contains no blank here.
    test::write_file(script, fmt::format("#!/bin/sh\nset -- $(cat /proc/$$/stat)\necho \"$1 $6\" > '{}'\n",
                                         fifo.string()));
    fs::permissions(script, perms);
    // The launch has to return while the script is still running. The script blocks opening the
    // pipe until the reader below opens it, so a launcher that waited for it would hang.
    ASSERT_TRUE(platform::spawn_installer(script.string()).has_value());
    std::ifstream in(fifo);  // blocks until the program writes
    long pid = 0, session = 0;
    in >> pid >> session;
    EXPECT_GT(pid, 0);
    // Equal ids mean that the process leads its session, and the next check that this session is
    // not the test's own. An installer set up this way is not tied to the session of the
    // application that exits after starting it.
    EXPECT_EQ(pid, session);
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
  }
  const test::TempDir dir;
  // A missing script is reported to the caller by the launch itself instead of being lost in the
  // detached process.
  EXPECT_EQ(platform::spawn_installer((dir / "missing.run").string()).error(),
            "No such file or directory");
}

}  // namespace
}  // namespace velk
