/*
 * Runs the "bootstrap" command against a fake service and a temporary cache, and checks its
 * answer, the requests it sends and what a failed step leaves in the answer. The fixture registers
 * working routes before each test, and run() invokes the command and parses its answer. A test
 * bends the outcome by registering a route again, writing a file, moving the service URLs or
 * setting a state registry on the app handle, all before the run() that should see it. Later runs
 * in one test see what earlier ones stored.
 */
#include "orchestrator.hpp"

#include <gtest/gtest.h>

#include "commands/update.hpp"
#include "lib.hpp"
#include "support/fake_shell.hpp"
#include "support/orders_env.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::FakeAnswer;
using test::read_file;
using test::RecordedRequest;
using test::write_file;

constexpr const char* kAsset = R"({"file":"a.zip","size":1,"sha256":"ab","url":"https://h/a.zip"})";

// The doubled braces are fmt escapes for literal ones. The three platforms share one asset, so the
// manifest has an entry whichever of them the test runs on.
std::string manifest(const std::string& latest) {
  return fmt::format(R"({{"latest":"{}","assets":{{"macos":{},"windows":{},"linux":{}}}}})", latest,
                     kAsset, kAsset, kAsset);
}

// Member order matters: cache_home reads cache.path() while it is constructed, and app takes the
// address of shell, so cache and shell must stay declared before them.
class BootstrapTest : public ::testing::Test {
 protected:
  test::OrdersEnv env;
  test::TempDir cache;
  EnvGuard cache_home{"XDG_CACHE_HOME", cache.path().string()};
  EnvGuard banner_get{"ZEZUV_BANNER_GET_URL", std::nullopt};
  EnvGuard banner_push{"ZEZUV_BANNER_PUSH_URL", std::nullopt};
  test::FakeShell shell;
  AppHandle app{.shell = &shell};

  void SetUp() override {
    env.fake.route("GET", "/downloads/manifest.json",
                   [](const RecordedRequest&) { return FakeAnswer::text(200, manifest("1.5.0")); });
    env.fake.route("POST", "/get/banner.php", [](const RecordedRequest&) {
      return FakeAnswer::json(
          Json{{"id", 7}, {"created_at", "2026-01-02T03:04:05+00:00"}, {"title", "Hello"}});
    });
  }

  // The extra argument shows that the command succeeds when given one it does not know.
  // EXPECT_TRUE does not stop the test, so a failed answer is still parsed and its text printed.
  Json run() {
    const Answer answer = invoke_command(app, "bootstrap", Json{{"ignored", 1}});
    EXPECT_TRUE(answer.ok) << answer.json;
    return parse_json(answer.json).value();
  }

  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }
};

// Alphabetical, as keys() walks a Json object in key order. The whole list is compared, so an
// extra key fails as much as a missing one.
const std::vector<std::string> kKeys = {
    "banner", "had_cache", "network", "option_codes", "telemetry", "update", "zezuv_app_profile"};

TEST_F(BootstrapTest, AnswersEveryKeyFromStepsRunInOrder) {
  const fs::path old_download = cache / "com.varno.velk" / "updates" / "run-1" / "a.zip";
  write_file(old_download, "old");
  const Json answer = run();
  EXPECT_EQ(keys(answer), kKeys);

  // Steps 1 and 2: migrations recorded, old downloads gone.
  EXPECT_TRUE(fs::exists(env.paths.private_dir / "migrations_applied.json"));
  EXPECT_FALSE(fs::exists(old_download));

  const Json& update = answer["update"];
  EXPECT_EQ(update["status"], "current");
  // Members without a value are present as null; the full key list below would fail if they were
  // left out.
  EXPECT_EQ(update["asset"], nullptr);
  EXPECT_EQ(update["manual_download_url"], nullptr);
  EXPECT_EQ(keys(update),
            (std::vector<std::string>{"asset", "current", "downgrade_reason", "latest",
                                      "manual_download_url", "message", "status"}));
  EXPECT_EQ(answer["banner"]["id"], 7);
  EXPECT_EQ(answer["banner"]["dismissed"], false);
  EXPECT_EQ(answer["telemetry"], (Json{{"consent", nullptr}, {"counter", nullptr}}));
  EXPECT_EQ(answer["had_cache"], false);
  EXPECT_EQ(keys(answer["option_codes"]),
            (std::vector<std::string>{"cached_at", "count", "source", "updated"}));
  EXPECT_EQ(answer["option_codes"]["source"], "remote");
  EXPECT_EQ(answer["zezuv_app_profile"]["source"], "remote");
  EXPECT_EQ(answer["network"], Json::object());

  // Manifest, then banner, then both reference-data requests.
  std::vector<std::string> paths;
  for (const auto& r : env.fake.requests()) paths.push_back(r.path);
  // ASSERT rather than EXPECT, because the indexing and the partial sort below need four elements.
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "/downloads/manifest.json");
  EXPECT_EQ(paths[1], "/get/banner.php");
  // The two reference-data requests may arrive in either order. Sorting just the tail keeps the
  // first two positions as proof of the step order.
  std::sort(paths.begin() + 2, paths.end());
  EXPECT_EQ(paths[2], "/get/option_codes.php");
  EXPECT_EQ(paths[3], "/get/zezuv_app_version.php");

  // A second call sends the banner it saved and finds the reference data fresh.
  env.fake.clear_requests();
  const Json again = run();
  EXPECT_EQ(again["banner"]["id"], 7);
  const auto banner_requests = env.fake.requests_to("/get/banner.php");
  ASSERT_EQ(banner_requests.size(), 1u);
  EXPECT_NE(banner_requests[0].body.find("7"), std::string::npos) << banner_requests[0].body;
}

TEST_F(BootstrapTest, OfflineStillAnswersEveryKey) {
  // Only web_service is changed. The block takes the URL of a server that is then destroyed, which
  // leaves an address with no listener, so requests fail without a real network.
  ServiceUrls urls = env.fake.urls();
  {
    test::FakeServices closed;
    urls.web_service = closed.base_url();
  }  // the port is closed again
  set_service_urls(urls);
  const Json answer = run();
  EXPECT_EQ(keys(answer), kKeys);
  EXPECT_EQ(answer["update"], nullptr);
  EXPECT_EQ(answer["banner"], nullptr);
  EXPECT_EQ(answer["had_cache"], false);
  // With nothing cached, the option codes have just an error to give, while the profile also names
  // the built-in default it fell back to.
  EXPECT_EQ(answer["option_codes"], (Json{{"error", "not reachable"}}));
  EXPECT_TRUE(answer["zezuv_app_profile"].contains("error"));
  EXPECT_EQ(answer["zezuv_app_profile"]["source"], "embedded-default");
  // Failures are grouped by host and then by step label; in the online test the same object is
  // empty.
  const Json& labels = answer["network"][url_host(urls.web_service)];
  for (const char* label :
       {"update_manifest", "banner_fetch", "option_codes_sync", "zezuv_app_profile_sync"}) {
    EXPECT_EQ(labels[label], "not reachable") << label << " in " << answer["network"];
  }
}

// Every page load runs the start-up command; the running application fetches the manifest once
// and every later call answers what that fetch gave, a failure as well (the page then asks).
TEST_F(BootstrapTest, TheManifestIsFetchedOncePerStart) {
  // app keeps a plain pointer to this local registry, so run() may use it only while the registry
  // is in scope.
  StateRegistry states;
  states.manage(std::make_shared<StartUpdateCheck>());
  app.states = &states;
  const std::string path = "/downloads/manifest.json";
  const Json first = run();
  EXPECT_EQ(first["update"]["status"], "current");
  EXPECT_EQ(run()["update"], first["update"]);
  EXPECT_EQ(run()["update"], first["update"]);
  EXPECT_EQ(env.fake.requests_to(path).size(), 1u);

  // A start whose check failed answers null at every page load, without fetching again.
  StateRegistry next_start;
  // A new StartUpdateCheck plays the part of a new start; with the first one, the earlier result
  // would be answered and the 404 route would not be reached.
  next_start.manage(std::make_shared<StartUpdateCheck>());
  app.states = &next_start;
  env.fake.clear_requests();
  env.fake.route("GET", path, [](const RecordedRequest&) { return FakeAnswer::text(404, ""); });
  EXPECT_EQ(run()["update"], nullptr);
  EXPECT_EQ(run()["update"], nullptr);
  EXPECT_EQ(env.fake.requests_to(path).size(), 1u);
}

TEST_F(BootstrapTest, CachedOrdersAndFailuresOfSingleSteps) {
  struct Case {
    const char* snapshot;
    bool had_cache;
  };
  // Only an object holding at least one order counts as a cache. An empty object, an array and
  // broken JSON all give false, and the command itself still succeeds.
  for (const Case& c :
       {Case{nullptr, false}, Case{"{}", false}, Case{"[]", false}, Case{"{not json", false},
        Case{R"({"RN1": {"order": {"referenceNumber": "RN1"}, "details": {}}})", true}}) {
    // Removing the file first keeps one case's snapshot from reaching the next; fs::remove does
    // not throw when the file is absent.
    fs::remove(env.paths.orders_path);
    if (c.snapshot) write_file(env.paths.orders_path, c.snapshot);
    EXPECT_EQ(run()["had_cache"], c.had_cache) << (c.snapshot ? c.snapshot : "no file");
  }
  // A manifest whose version is no semantic version gives null, the other keys stand.
  env.fake.route("GET", "/downloads/manifest.json",
                 [](const RecordedRequest&) { return FakeAnswer::text(200, manifest("soon")); });
  write_file(env.paths.settings_path,
             R"({"telemetry-consent": false, "telemetry-consent-counter": 4})");
  const Json answer = run();
  EXPECT_EQ(answer["update"], nullptr);
  EXPECT_EQ(answer["banner"]["id"], 7);
  EXPECT_EQ(answer["telemetry"], (Json{{"consent", false}, {"counter", 4}}));
}

}  // namespace
}  // namespace velk
