// The option-code report: the codes collected from the orders, its address, and the report a
// refresh sends with the user's consent and within an answer limit of its own.
#include "commands/orders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "settings_store.hpp"
#include "support/orders_calls.hpp"
#include "support/orders_env.hpp"
#include "orders_test_helpers.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::OrdersEnv;
using test::set_consent;

Json parse(const std::string& text) { return *parse_json(text); }

// --- the option-code report ---

TEST(OrdersFetch, ReportFollowsConsentWhereTheConsentCommandsKeepIt) {
  struct Case {
    const char* name;
    Json consent;            // stored in the telemetry settings file; null leaves it out
    Json report_answer;
    bool withdraw_during_refresh;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"no consent", nullptr, parse(R"({"ok": true})"), false,
       parse(R"({"status": "option_codes_report_skipped", "reason": "telemetry_disabled"})")},
      {"text true is no consent", "true", parse(R"({"ok": true})"), false,
       parse(R"({"status": "option_codes_report_skipped", "reason": "telemetry_disabled"})")},
      {"accepted", true, parse(R"({"ok": true})"), false,
       parse(R"({"status": "option_codes_reported", "count": 2})")},
      {"refused", true, parse(R"({"ok": "true"})"), false,
       parse(R"({"status": "option_codes_report_failed", "error": "option code report failed"})")},
      {"withdrawn while the refresh ran", true, parse(R"({"ok": true})"), true,
       parse(R"({"status": "option_codes_report_skipped", "reason": "telemetry_disabled"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrdersEnv env;
    const fs::path telemetry = env.paths.data_dir / "telemetry-settings.json";
    test::EnvGuard override_path("ZEZUV_TELEMETRY_SETTINGS_PATH", telemetry.string());
    set_consent(env.paths.settings_path, true);  // the ordinary file is not the one read
    if (!c.consent.is_null()) set_consent(telemetry, c.consent);
    env.orders.set_orders(parse(R"([{"referenceNumber": "R1", "mktOptions": "mylr, PPSW ,MYLR"}])"));
    env.orders.set_report_answer(c.report_answer);
    env.fake.route("GET", "/tasks", [&](const test::RecordedRequest&) {
      if (c.withdraw_during_refresh) {
        SettingsStore store = load_settings(telemetry);
        (void)settings_set_value(store, "telemetry-consent", false);
      }
      return FakeAnswer::json(parse(R"({"tasks": {}})"));
    });
    auto result = orders_fetch("t", false, std::nullopt, false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("debug").back(), c.expected);
    const auto reports = env.fake.requests_to("/push/option_codes.php");
    const bool sent = c.expected.at("status") != "option_codes_report_skipped";
    EXPECT_EQ(reports.size(), sent ? 1u : 0u);
  }
}

TEST(OrdersFetch, TheOptionCodeReportHasAnAnswerLimitOfItsOwn) {
  // Orders whose details spend the whole refresh budget (the last one is refused for it); the
  // report's answer is still taken up to its own 64 KiB, and the web service is not shown failing.
  const auto report_answer_of = [](std::size_t size) {
    const std::string head = R"({"ok":true,"pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  constexpr std::size_t kDetailsSize = 3u << 20;
  const std::size_t orders = kRefreshByteBudget / kDetailsSize + 1;
  Json list = Json::array();
  for (std::size_t i = 0; i < orders; ++i) {
    list.push_back(Json{{"referenceNumber", fmt::format("R{}", i)}, {"mktOptions", "MYLR"}});
  }
  const Json details{{"tasks", {{"scheduling", {{"card", std::string(kDetailsSize, 'x')}}}}}};
  ASSERT_LE(compact_json(details).size(), kApiAnswerLimit);
  const struct {
    std::string answer;
    Json expected;
  } cases[] = {
      {R"({"ok":true})", parse(R"({"status": "option_codes_reported", "count": 1})")},
      {report_answer_of(kSmallAnswerLimit),
       parse(R"({"status": "option_codes_reported", "count": 1})")},
      {report_answer_of(kSmallAnswerLimit + 1),
       parse(R"({"status": "option_codes_report_failed",
                 "error": "too large: the answer is larger than 64 KiB"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.size());
    OrdersEnv env;
    set_consent(env.paths.settings_path, true);
    env.orders.set_orders(list);
    for (std::size_t i = 0; i < orders; ++i) env.orders.set_tasks(fmt::format("R{}", i), details);
    env.fake.script("POST", "/push/option_codes.php", {FakeAnswer::text(200, c.answer)});
    auto result = orders_fetch("t", false, std::nullopt, false);
    ASSERT_TRUE(result) << result.error();
    const Json& debug = result->at("debug");
    // The budget was spent: the last order's details were refused for it.
    ASSERT_GE(debug.size(), 3u);
    EXPECT_EQ(debug[debug.size() - 2].at("order_id"), fmt::format("R{}", orders - 1));
    EXPECT_EQ(debug.back(), c.expected);
    const Json status = network_status();
    const bool shown_failing =
        status.contains("127.0.0.1") && status["127.0.0.1"].contains("option_codes_report");
    EXPECT_EQ(shown_failing, c.expected.at("status") == "option_codes_report_failed");
  }
}

TEST(OptionCodeReport, CollectOptionCodes) {
  struct Case {
    const char* name;
    Json orders;
    std::vector<std::string> codes;
  };
  const std::string forty(40, 'A');
  const std::vector<Case> cases = {
      {"trimmed and upper-cased", parse(R"([{"mktOptions": " mylr , ppsw,,"}])"), {"MYLR", "PPSW"}},
      {"each once", parse(R"([{"mktOptions": "A1,a1"}, {"mktOptions": "A1,B2"}])"), {"A1", "B2"}},
      {"dropped, not cleaned", parse(R"([{"mktOptions": "AB-1,A B,$X,A_B,ÄB,OK"}])"), {"OK"}},
      {"cut to 32", Json::array({Json{{"mktOptions", forty + "," + forty.substr(0, 32) + "B"}}}),
       {forty.substr(0, 32)}},
      {"own and order's", parse(R"([{"mktOptions": "X1", "order": {"mktOptions": "Y1"}}])"),
       {"X1", "Y1"}},
      {"nothing", parse(R"([{"mktOptions": ""}, {"mktOptions": " , "}, {"x": 1}, 5, {"mktOptions": 7}])"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_option_codes(c.orders.get<std::vector<Json>>()), c.codes);
  }
}

// Codes C00000, C00001, ... from `first` on, joined by commas.
std::string listed_codes(std::size_t count, std::size_t first = 0) {
  std::string text;
  for (std::size_t k = first; k < first + count; ++k) {
    if (!text.empty()) text += ',';
    text += fmt::format("C{:05}", k);
  }
  return text;
}

TEST(OptionCodeReport, TakesTheFirstCodesOfEachOrderUpToTheCap) {
  // The second order lists C00100 onwards: its first codes up to the cap, of which those past
  // the first order's are new.
  const std::vector<Json> orders = {
      Json{{"mktOptions", listed_codes(kMaxOptionCodes + 300)}},
      Json{{"order", {{"mktOptions", listed_codes(kMaxOptionCodes + 300, 100)}}}},
      Json{{"mktOptions", "c00000,C00000," + listed_codes(kMaxOptionCodes, 5000)}},
  };
  const std::vector<std::string> codes = collect_option_codes(orders);
  ASSERT_EQ(codes.size(), kMaxOptionCodes + 100 + kMaxOptionCodes - 1);
  EXPECT_EQ(codes[kMaxOptionCodes - 1], "C00499");
  EXPECT_EQ(codes[kMaxOptionCodes + 99], "C00599");
  // A code given twice counts once towards an order's cap.
  EXPECT_EQ(codes.back(), fmt::format("C{:05}", 5000 + kMaxOptionCodes - 2));
}

TEST(OptionCodeReport, AddressFromTheEnvironment) {
  OrdersEnv env;
  EXPECT_EQ(option_codes_report_url(), env.fake.base_url() + "/push/option_codes.php");
  test::EnvGuard empty("ZEZUV_OPTION_CODES_REPORT_URL", "");
  EXPECT_EQ(option_codes_report_url(), "");
}

}  // namespace
}  // namespace velk
