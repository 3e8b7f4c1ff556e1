/*
 * Runs the telemetry commands by name through `invoke_command` and checks both the JSON answer and
 * what is left in the settings file. One half covers consent: when the user is prompted, how a
 * refusal counts down, and which file holds the choice. The other half covers the usage report,
 * read back from the requests that the fake services in `env` recorded. The settings file is the
 * shared state: a test writes it first, makes its calls, then reads it again. Consent, counter,
 * install id and hash key all live there, so the order of calls within a test matters.
 */
#include "commands/telemetry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lib.hpp"
#include "net.hpp"
#include "support/sign_in_env.hpp"
#include "util/crypto.hpp"
#include "util/install_ids.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_file;
using test::write_file;

// `settings` is initialised from `env`, and members are built in declaration order, so `env` has
// to stay above it.
class TelemetryTest : public ::testing::Test {
 protected:
  test::SignInEnv env;
  // Clears the variable for the test, so a value from the developer's shell cannot redirect the
  // commands away from `settings`. Tests that need an override set their own guard on top.
  EnvGuard override_path{"ZEZUV_TELEMETRY_SETTINGS_PATH", std::nullopt};
  AppHandle app;
  fs::path settings = env.paths.settings_path;

  Answer call(std::string_view name, Json args = Json::object()) {
    return invoke_command(app, name, std::move(args));
  }
  // `.value()` throws when the file is missing or is not JSON, which fails the test instead of
  // comparing against an empty value.
  Json stored() { return parse_json(read_file(settings)).value(); }
  // Keeps just the requests to the usage report path, so traffic to other endpoints does not
  // disturb the counts.
  std::vector<test::RecordedRequest> reports() {
    return env.fake.requests_to(std::string(kUsageReportPath));
  }
};

// Without a usable consent value the answer is to prompt and nothing is written; with consent
// `true` there is no prompt and no write either. Any other stored value counts as a refusal and
// takes one step of the countdown.
TEST_F(TelemetryTest, PromptCountdownFromTheStoredValues) {
  struct Case {
    const char* file;  // nullptr: no file
    bool prompt;
    const char* counter_after;  // JSON text of the stored counter; nullptr: file unchanged
  };
  // The step subtracts one and keeps the result if it lies in 1 to 10; otherwise it prompts and
  // stores 10. So 2 gives 1 silently, 1 gives 0 and prompts, 11 gives 10 silently, and 12 gives 11
  // and prompts. A counter that is missing, a float, a text or too large for a signed 64-bit
  // integer is taken as 10, hence the stored 9. The largest signed value still counts as an
  // integer, so it prompts.
  const Case cases[] = {
      {nullptr, true, nullptr},
      {"[]", true, nullptr},
      {"{}", true, nullptr},
      {R"({"telemetry-consent": true, "telemetry-consent-counter": 3})", false, nullptr},
      {R"({"telemetry-consent": false})", false, "9"},
      {R"({"telemetry-consent": false, "telemetry-consent-counter": 2})", false, "1"},
      {R"({"telemetry-consent": false, "telemetry-consent-counter": 1})", true, "10"},
      {R"({"telemetry-consent": false, "telemetry-consent-counter": 0})", true, "10"},
      {R"({"telemetry-consent": false, "telemetry-consent-counter": -4})", true, "10"},
      {R"({"telemetry-consent": false, "telemetry-consent-counter": 12})", true, "10"},
      {R"({"telemetry-consent": false, "telemetry-consent-counter": 11})", false, "10"},
      {R"({"telemetry-consent": false, "telemetry-consent-counter": 5.0})", false, "9"},
      {R"({"telemetry-consent": false, "telemetry-consent-counter": "5"})", false, "9"},
      {R"({"telemetry-consent": false, "telemetry-consent-counter": 9223372036854775807})", true,
       "10"},
      {R"({"telemetry-consent": false, "telemetry-consent-counter": 9223372036854775808})", false,
       "9"},
      {R"({"telemetry-consent": "true"})", false, "9"},
      {R"({"telemetry-consent": 1, "telemetry-consent-counter": 1})", true, "10"},
  };
  for (const Case& c : cases) {
    // Each case starts without a file; removing one that does not exist is no error.
    fs::remove(settings);
    if (c.file) write_file(settings, c.file);
    const Answer answer = call("telemetry_should_prompt");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, c.prompt ? "true" : "false") << (c.file ? c.file : "no file");
    if (!c.counter_after) {
      if (c.file) {
        // Compared as raw text, so even a rewrite with equal content but other spacing would fail.
        EXPECT_EQ(read_file(settings), c.file);
      } else {
        EXPECT_FALSE(fs::exists(settings));
      }
    } else {
      // Compared as JSON text, so a counter stored as `9.0` or `"9"` would not pass for `9`.
      EXPECT_EQ(compact_json(stored()["telemetry-consent-counter"]), c.counter_after) << c.file;
    }
  }
}

// A refusal stores 10. Nine checks bring it down to 1, the tenth would reach 0, so it prompts and
// stores 10 again. With 21 checks the prompts fall on the 10th and 20th, and the last one shows
// that the third round has begun.
TEST_F(TelemetryTest, RefusalPromptsAgainOnEveryTenthCheck) {
  ASSERT_TRUE(call("telemetry_set_consent", {{"consent", false}}).ok);
  std::string answers;
  for (int i = 0; i < 21; ++i)
    answers += call("telemetry_should_prompt").json == "true" ? 'T' : '.';
  EXPECT_EQ(answers, ".........T.........T.");
}

// The status returns the stored values as they are, whatever their kind, and `null` for a missing
// one. Giving consent leaves the counter alone (4 stays 4), while refusing sets it back to 10.
TEST_F(TelemetryTest, SetConsentAndStatus) {
  EXPECT_EQ(call("telemetry_get_status").json, R"({"consent":null,"counter":null})");
  write_file(settings, R"({"telemetry-consent": "yes", "telemetry-consent-counter": [1]})");
  EXPECT_EQ(call("telemetry_get_status").json, R"({"consent":"yes","counter":[1]})");

  write_file(settings, R"({"telemetry-consent": false, "telemetry-consent-counter": 4})");
  EXPECT_EQ(call("telemetry_set_consent", {{"consent", true}}).json, "null");
  EXPECT_EQ(call("telemetry_get_status").json, R"({"consent":true,"counter":4})");
  EXPECT_EQ(call("telemetry_set_consent", {{"consent", false}}).json, "null");
  EXPECT_EQ(call("telemetry_get_status").json, R"({"consent":false,"counter":10})");

  // Bad arguments are refused before anything is read or written.
  const std::string before = read_file(settings);
  // The three arguments are a missing `consent`, a null one, and the text "false", which is not
  // converted to a boolean.
  for (const Json& args :
       {Json::object(), Json{{"consent", nullptr}}, Json{{"consent", "false"}}}) {
    EXPECT_FALSE(call("telemetry_set_consent", args).ok) << args;
  }
  EXPECT_EQ(read_file(settings), before);
}

TEST_F(TelemetryTest, FailedConsentSaveIsTheCommandsError) {
  test::TempDir dir;
  // With a regular file in place of the parent folder, the settings path cannot be created, and
  // the system reports that as "Not a directory".
  write_file(dir / "blocker", "a file where a folder should be");
  EnvGuard path("ZEZUV_TELEMETRY_SETTINGS_PATH", (dir / "blocker" / "settings.json").string());
  const Answer answer = call("telemetry_set_consent", {{"consent", false}});
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("Not a directory"), std::string::npos) << answer.json;
  EXPECT_EQ(call("telemetry_should_prompt").json, "true");  // nothing could be stored
}

// With the override set, consent is written to and read from that file alone, and the ordinary
// settings file is not even created.
TEST_F(TelemetryTest, OverridePathIsTheOnlyFileTouched) {
  test::TempDir dir;
  const fs::path other = dir / "telemetry.json";
  EnvGuard path("ZEZUV_TELEMETRY_SETTINGS_PATH", other.string());
  EXPECT_EQ(telemetry_settings_path(env.paths), other);
  ASSERT_TRUE(call("telemetry_set_consent", {{"consent", false}}).ok);
  EXPECT_EQ(call("telemetry_should_prompt").json, "false");
  // The refusal stored 10 and the one check above took it to 9, so the countdown lives in the
  // override file as well.
  EXPECT_EQ(call("telemetry_get_status").json, R"({"consent":false,"counter":9})");
  EXPECT_FALSE(fs::exists(settings));
  // The consent reader of other modules follows the same file.
  ASSERT_TRUE(call("telemetry_set_consent", {{"consent", true}}).ok);
  EXPECT_TRUE(telemetry_consent_given(env.paths));
  EXPECT_FALSE(fs::exists(settings));
  // The settings page's reader shows that consent too, not the ordinary settings file's.
  write_file(settings, R"({"telemetry-consent": false, "theme": "dark"})");
  EXPECT_EQ(call("settings_get").json, R"({"telemetry-consent":true,"theme":"dark"})");
  fs::remove(other);
  // With the override file gone, consent is unset. The `false` in the ordinary file must not show
  // through, though `theme` still comes from there.
  EXPECT_EQ(call("settings_get").json, R"({"theme":"dark"})");
  {
    // A value that is not valid UTF-8 counts as unset.
    EnvGuard bad("ZEZUV_TELEMETRY_SETTINGS_PATH", std::string("/tmp/\xff.json"));
    EXPECT_EQ(telemetry_settings_path(env.paths), settings);
  }
}

// Four threads run the countdown while four others store ten keys each, 40 in all, into the same
// file. A read, change and write that did not exclude the others would overwrite a key stored in
// between, and that key would be missing at the end.
TEST_F(TelemetryTest, ConcurrentWritersKeepEachOthersKeys) {
  ASSERT_TRUE(call("telemetry_set_consent", {{"consent", false}}).ok);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 10; ++i) (void)call("telemetry_should_prompt");
    });
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        (void)call("settings_set", {{"key", fmt::format("k{}-{}", t, i)}, {"value", i}});
      }
    });
  }
  // The threads use the fixture through `this`, and the file is final only once they have all
  // ended, so the join comes before any check.
  for (auto& thread : threads) thread.join();
  const Json file = stored();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(file.contains(fmt::format("k{}-{}", t, i)));
  }
  EXPECT_EQ(file["telemetry-consent"], false);
  // Checks that ran at once may count as one, but the counter stays a countdown value.
  const Json& counter = file["telemetry-consent-counter"];
  // An assertion, because `get<int>()` on a value of another kind would throw or convert it.
  ASSERT_TRUE(counter.is_number_integer());
  EXPECT_GE(counter.get<int>(), 1);
  EXPECT_LE(counter.get<int>(), 10);
}

// --- the usage report ---

const Json kOrders = Json::array({
    {{"order", {{"referenceNumber", "RN100"}, {"mktOptions", "MYLR,PPSW"}}}, {"details", {}}},
    {{"order", {{"referenceNumber", 123}}}, {"referenceNumber", "RN-top"}},  // no element
    {{"referenceNumber", "RN-top"}},
    {{"order", {{"referenceNumber", ""}}}},
    {{"order", {{"referenceNumber", "RN100"}}}},
    {{"view", {}}},
});

// Only a boolean `true` counts as consent here; no file, `false`, the text "true" and a missing
// key all send nothing. The command still answers with success, and no install id or key is
// written on the way.
TEST_F(TelemetryTest, NoConsentSendsNothingAndWritesNothing) {
  // The cast lets the list deduce `const char*`; a bare `nullptr` has its own type and would not
  // match the literals.
  for (const char* file : {static_cast<const char*>(nullptr), R"({"telemetry-consent": false})",
                           R"({"telemetry-consent": "true"})", R"({"language_ui": "de"})"}) {
    fs::remove(settings);
    if (file) write_file(settings, file);
    const Answer answer = call("telemetry_track_usage", {{"orders", kOrders}});
    EXPECT_EQ(answer.json, "null");
    EXPECT_TRUE(answer.ok);
    if (file) {
      EXPECT_EQ(read_file(settings), file);
    } else {
      EXPECT_FALSE(fs::exists(settings));
    }
  }
  EXPECT_TRUE(reports().empty());
}

TEST_F(TelemetryTest, ReportCarriesExactlyItsKeysAndHashedOrders) {
  write_file(settings, R"({"telemetry-consent": true, "language_ui": "de", "country": "AT"})");
  const Answer answer =
      call("telemetry_track_usage", {{"orders", kOrders}, {"params", {{"details", false}}}});
  EXPECT_EQ(answer.json, "null");
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
  const std::string& body = sent[0].body;
  // Keys in byte order, compact.
  EXPECT_TRUE(body.starts_with(R"({"id":")")) << body;
  const Json report = parse_json(body).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "lang", "orders", "params", "ui_lang",
                                            "user_fingerprint", "version"}));
  const Json file = stored();
  // The install id is created on the first report and stored under `fingerprint`.
  EXPECT_EQ(report["id"], file["fingerprint"]);
  EXPECT_EQ(report["id"].get<std::string>().size(), 32u);
  // Joined from `language_ui` and `country`, while `ui_lang` carries the language alone.
  EXPECT_EQ(report["lang"], "de_AT");
  EXPECT_EQ(report["ui_lang"], "de");
  EXPECT_EQ(report["params"], (Json{{"details", false}}));
  EXPECT_EQ(report["user_fingerprint"], "");  // nobody signed in
  EXPECT_EQ(report["version"], std::string(kPackageVersion));
  // The reference number must leave the machine only as a hash, so its plain text may not occur
  // anywhere in the body.
  EXPECT_EQ(body.find("RN100"), std::string::npos);

  const Json& orders = report["orders"];
  // Six entries give four elements. The entry with the number 123 is dropped without falling back
  // to its outer "RN-top", and the one with only `view` has no reference. The rest keep their
  // order: RN100, RN-top, the empty text, RN100.
  ASSERT_EQ(orders.size(), 4u) << orders;
  EXPECT_NE(body.find(R"({"model":"Model Y - AWD LR","order_id":")"), std::string::npos) << body;
  // This entry has no `mktOptions` to derive a model from.
  EXPECT_EQ(orders[1]["model"], "unknown");
  EXPECT_EQ(orders[0]["order_id"], orders[3]["order_id"]);  // same reference, same id
  // Loaded after the report, so the store holds the key made for it and `install_hash` can
  // reproduce the ids that were sent.
  SettingsStore store = load_settings(settings);
  EXPECT_EQ(orders[1]["order_id"], install_hash(store, "RN-top", 16).value());
  // An empty reference is still a text, so it is hashed like the others.
  EXPECT_EQ(orders[2]["order_id"], install_hash(store, "", 16).value());
  for (const Json& element : orders) {
    EXPECT_EQ(element["order_id"].get<std::string>().size(), 16u);
  }

  // A second report reuses the install id and the key.
  ASSERT_TRUE(call("telemetry_track_usage", {{"orders", kOrders}}).ok);
  const Json second = parse_json(reports().at(1).body).value();
  EXPECT_EQ(second["id"], report["id"]);
  EXPECT_EQ(second["orders"], report["orders"]);
  EXPECT_EQ(second["params"], Json::object());
}

// `orders` of any kind other than an array becomes an empty list. `params` is passed on as it is,
// except that null or a missing value becomes an empty object.
TEST_F(TelemetryTest, ReportOrdersAndParamsOfOddKinds) {
  write_file(settings, R"({"telemetry-consent": true, "fingerprint": "", "language_ui": "en"})");
  struct Case {
    Json args;
    const char* orders;
    const char* params;
  };
  const Case cases[] = {
      {{{"orders", nullptr}}, "[]", "{}"},
      {{{"orders", {{"a", 1}}}, {"params", nullptr}}, "[]", "{}"},
      {{{"orders", 5}, {"params", {1, 2}}}, "[]", "[1,2]"},
      {{{"orders", Json::array()}, {"params", "x"}}, "[]", R"("x")"},
  };
  for (const Case& c : cases) {
    // Drops the previous case's request, so that exactly one report is expected each time.
    env.fake.clear_requests();
    ASSERT_EQ(call("telemetry_track_usage", c.args).json, "null");
    ASSERT_EQ(reports().size(), 1u);
    const Json report = parse_json(reports()[0].body).value();
    EXPECT_EQ(compact_json(report["orders"]), c.orders);
    EXPECT_EQ(compact_json(report["params"]), c.params);
    EXPECT_EQ(report["id"], "");  // a stored empty install id is sent as it is
  }
  // No order had a reference: no key was made.
  EXPECT_FALSE(stored().contains("secret"));
  EXPECT_FALSE(call("telemetry_track_usage", Json::object()).ok);  // `orders` is required
}

// Differs from the empty text above, which is kept: a number cannot serve as an install id, so a
// new one is made and written over it.
TEST_F(TelemetryTest, StoredNonTextFingerprintIsReplaced) {
  write_file(settings, R"({"telemetry-consent": true, "fingerprint": 7})");
  ASSERT_TRUE(call("telemetry_track_usage", {{"orders", nullptr}}).ok);
  const Json report = parse_json(reports().at(0).body).value();
  EXPECT_EQ(report["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(stored()["fingerprint"], report["id"]);
}

// Building and sending are separate steps, and sending reads the stored consent again. A report
// built under consent is therefore held back once consent is withdrawn, and the same report goes
// out when consent returns.
TEST_F(TelemetryTest, ConsentWithdrawnBeforeSendingStopsTheReport) {
  write_file(settings, R"({"telemetry-consent": true, "language_ui": "en"})");
  SettingsStore store = load_settings(settings);
  const auto report = build_usage_report(env.paths, store, kOrders, std::nullopt, "1.5.0");
  ASSERT_TRUE(report);
  ASSERT_TRUE(telemetry_set_consent(false));
  EXPECT_FALSE(send_usage_report(env.paths, *report));
  EXPECT_TRUE(reports().empty());
  ASSERT_TRUE(telemetry_set_consent(true));
  EXPECT_TRUE(send_usage_report(env.paths, *report));
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(TelemetryTest, FailingRandomSourceSendsNothing) {
  write_file(settings, R"({"telemetry-consent": true, "language_ui": "en"})");
  // The source is global to the process, so the previous one is put back before the checks;
  // otherwise later tests would run without random bytes.
  RandomSource previous = set_random_source([](unsigned char*, std::size_t) { return false; });
  // This call needs a hash key for the orders as well as an install id; the next one needs just
  // the install id. Both must give up quietly and leave neither value in the file.
  const Answer with_orders = call("telemetry_track_usage", {{"orders", kOrders}});
  const Answer without = call("telemetry_track_usage", {{"orders", nullptr}});
  set_random_source(previous);
  EXPECT_EQ(with_orders.json, "null");
  EXPECT_EQ(without.json, "null");
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(stored().contains("fingerprint"));
  EXPECT_FALSE(stored().contains("secret"));
}

TEST_F(TelemetryTest, UnreachableEndpointIsRecordedUnderTheTelemetryLabel) {
  write_file(settings, R"({"telemetry-consent": true, "language_ui": "en"})");
  // A copy of the fake addresses in which only `web_service` is changed, so the other services
  // stay reachable.
  ServiceUrls urls = env.fake.urls();
  {
    // Starting a server and closing it again yields a port on which connections are refused.
    test::FakeServices closed;
    urls.web_service = closed.base_url();
  }  // the port is closed again
  set_service_urls(urls);
  EXPECT_EQ(call("telemetry_track_usage", {{"orders", nullptr}}).json, "null");
  // The pauses between tries show that the failed send was repeated, and the command still answers
  // `null` above.
  EXPECT_EQ(env.waits, (std::vector<std::int64_t>{1, 2}));
  const Json status = network_status();
  EXPECT_EQ(status[url_host(urls.web_service)]["telemetry"], "not reachable") << status;
}

}  // namespace
}  // namespace velk
