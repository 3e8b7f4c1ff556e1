// The order refresh end to end against the fake services: its requests, budgets and deadline,
// the details it keeps, what it records in the history and the snapshot, and its answer.
#include "commands/orders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <limits>
#include <regex>
#include <set>

#include "commands/history.hpp"
#include "lib.hpp"
#include "settings_store.hpp"
#include "support/orders_calls.hpp"
#include "support/orders_env.hpp"
#include "orders_test_helpers.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeOrderServices;
using test::OrdersEnv;
using test::read_file;
using test::write_file;
using test::kRequestId;
using test::set_consent;

Json parse(const std::string& text) { return *parse_json(text); }

std::vector<std::string> statuses(const Json& debug) {
  std::vector<std::string> out;
  for (const Json& record : debug) out.push_back(record.at("status").get<std::string>());
  return out;
}

Json record(const std::string& reference, const Json& order, const Json& details) {
  (void)reference;
  return Json{{"details", details}, {"order", order}};
}

// A stored record without the time its details arrived.
Json without_time(Json stored) {
  if (stored.is_object()) stored.erase(std::string(kDetailsReceivedKey));
  return stored;
}

// --- the refresh end to end ---

TEST(OrdersFetch, EndToEndAgainstTheFakeServices) {
  OrdersEnv env;
  const std::string a = "RN 1/2";
  const std::string b = "RN200";
  Json old_a = FakeOrderServices::sample_order(a, "MYLR,PPSW,ibb1");
  old_a["orderStatus"] = "RESERVED";
  ASSERT_TRUE(save_cached_orders(
      OrdersSnapshot{{a, record(a, old_a, FakeOrderServices::sample_tasks(a))}}));
  set_consent(env.paths.settings_path, true);
  const Json order_a = FakeOrderServices::sample_order(a, "MYLR,PPSW,ibb1");
  const Json order_b = FakeOrderServices::sample_order(b, "MDL3, mylr");
  env.orders.set_orders(Json::array({order_a, 42, order_b}));
  env.orders.set_tasks(a, FakeOrderServices::sample_tasks(a));
  env.orders.set_tasks(b, FakeOrderServices::sample_tasks(b));

  auto result = orders_fetch("token-1", true, std::nullopt, true);
  ASSERT_TRUE(result) << result.error();

  // The requests, in order: the two synchronisations (together), the list, one details
  // request per order in list order, the report.
  const auto requests = env.fake.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ((std::set<std::string>{requests[0].path, requests[1].path}),
            (std::set<std::string>{"/get/option_codes.php", "/get/zezuv_app_version.php"}));
  EXPECT_EQ(requests[2].path, "/api/1/users/orders");
  EXPECT_EQ(requests[3].path, "/tasks");
  EXPECT_EQ(requests[3].query,
            "deviceLanguage=de&deviceCountry=DE&referenceNumber=RN%201%2F2&appVersion=4.54.0-4100");
  EXPECT_EQ(requests[4].query,
            "deviceLanguage=de&deviceCountry=DE&referenceNumber=RN200&appVersion=4.54.0-4100");
  EXPECT_EQ(requests[5].method, "POST");
  EXPECT_EQ(requests[5].path, "/push/option_codes.php");
  EXPECT_EQ(parse(requests[5].body), parse(R"({"codes":["MYLR","PPSW","IBB1","MDL3"]})"));
  EXPECT_EQ(requests[5].headers.count("authorization"), 0u);
  std::set<std::string> ids;
  for (int i : {2, 3, 4}) {
    const auto& h = requests[i].headers;
    EXPECT_EQ(h.at("authorization"), "Bearer token-1");
    EXPECT_EQ(h.at("user-agent"), "Zezuv/4.54.0 (com.zezuvmotors.zezuv; build:4100; Android 14)");
    EXPECT_EQ(h.at("x-zezuv-user-agent"), "ZezuvApp/4.54.0-4100/4100/android/14");
    EXPECT_TRUE(std::regex_match(h.at("x-request-id"), kRequestId));
    ids.insert(h.at("x-request-id"));
  }
  EXPECT_EQ(ids.size(), 3u);  // a fresh id per request
  for (int i : {0, 1}) EXPECT_EQ(requests[i].headers.count("authorization"), 0u);

  // The answer.
  const Json& out = *result;
  EXPECT_EQ(out.at("had_cache"), true);
  EXPECT_EQ(out.at("debug"), parse(R"([
    {"status": "zezuv_app_profile", "app_version": "4.54.0-4100", "source": "remote", "stale": false},
    {"status": "option_codes_reported", "count": 4}])"));
  ASSERT_EQ(out.at("orders").size(), 2u);
  EXPECT_EQ(out.at("orders")[0].at("order"), order_a);
  EXPECT_EQ(out.at("orders")[0].at("view").at("storeName"), "Berlin Delivery Centre");
  EXPECT_EQ(out.at("orders")[0].at("view").at("modelLabel"), "Model Y Long Range Dual Motor AWD");
  const Json diffs = out.at("diffs");
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(diffs[0], parse(R"({"key": "order.orderStatus", "old_value": "RESERVED",
                                "operation": "changed", "value": "BOOKED",
                                "order_reference": "RN 1/2"})"));
  EXPECT_EQ(diffs[1].at("operation"), "added");
  EXPECT_EQ(diffs[1].at("order_reference"), "RN200");

  // The files, byte for byte; each record with the time its details arrived.
  const auto received = [&](Json stored, std::size_t entry) {
    stored[std::string(kDetailsReceivedKey)] = out.at("orders")[entry].at(kDetailsReceivedKey);
    return stored;
  };
  const OrdersSnapshot expected{
      {a, received(record(a, order_a, FakeOrderServices::sample_tasks(a)), 0)},
      {b, received(record(b, order_b, FakeOrderServices::sample_tasks(b)), 1)}};
  EXPECT_EQ(read_file(env.paths.orders_path), pretty_json(Json(expected)));
  EXPECT_EQ(read_file(env.paths.option_codes_cache_path), R"({
  "fetched_at": "2026-12-01T08:00:00+00:00",
  "last_updated": "2026-11-30",
  "option_codes": [
    {
      "code": "IBB1",
      "category": "interiors",
      "label_en": "All Black Premium Interior",
      "label_en_short": null,
      "updated_at": null
    },
    {
      "code": "MYLR",
      "category": "models",
      "label_en": "Model Y Long Range Dual Motor AWD",
      "label_en_short": "Model Y - AWD LR",
      "updated_at": null
    },
    {
      "code": "PPSW",
      "category": "paints",
      "label_en": "Pearl White Multi-Coat Paint",
      "label_en_short": null,
      "updated_at": "2026-10-01"
    }
  ]
}
)");
  EXPECT_EQ(read_file(env.paths.app_profile_cache_path), R"x({
  "fetched_at": "2026-12-01T08:00:00+00:00",
  "profile": {
    "app_version": "4.54.0-4100",
    "user_agent": "Zezuv/4.54.0 (com.zezuvmotors.zezuv; build:4100; Android 14)",
    "x_zezuv_user_agent": "ZezuvApp/4.54.0-4100/4100/android/14"
  }
}
)x");
  // The history got one snapshot per order, dated today.
  const HistoryHandle history = load_history();
  ASSERT_TRUE(history->contains(a) && history->contains(b));
  EXPECT_EQ(history->at(a).size(), 1u);
  EXPECT_EQ(history->at(a)[0].at("timestamp"), today_local_date());
  // The language learned from the orders was stored.
  const SettingsStore settings = load_settings(env.paths.settings_path);
  EXPECT_EQ(settings.values.at("language_api"), "de");
  EXPECT_EQ(settings.values.at("country"), "DE");
}

TEST(OrdersFetch, ThroughTheCommandTable) {
  OrdersEnv env;
  AppHandle app;
  const auto bad = invoke_command(app, "orders_fetch", Json{{"accessToken", "t"}, {"save", true},
                                                            {"maxRetries", -1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(env.fake.requests().empty());
  const auto answer = invoke_command(app, "orders_fetch", Json{{"accessToken", "t"}, {"save", false}});
  ASSERT_TRUE(answer.ok) << answer.json;
  // Members in byte order; no orders, no snapshot, no consent.
  EXPECT_EQ(answer.json,
            R"({"debug":[{"app_version":"4.54.0-4100","source":"remote","stale":false,"status":"zezuv_app_profile"},)"
            R"({"reason":"telemetry_disabled","status":"option_codes_report_skipped"}],"diffs":[],"had_cache":false,"orders":[]})");
  EXPECT_FALSE(fs::exists(env.paths.orders_path));  // save false
  const auto cached = invoke_command(app, "orders_get_cached", Json::object());
  EXPECT_EQ(cached.json, "null");
}

TEST(OrdersFetch, ASecondRefreshWhileOneRunsIsRefused) {
  OrdersEnv env;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  env.fake.route("GET", "/api/1/users/orders", [&](const test::RecordedRequest&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return FakeAnswer::json(parse(R"({"response": []})"));
  });
  std::optional<Result<Json>> first;
  std::thread running([&] { first = orders_fetch("t", true, std::nullopt, true); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  const auto second = orders_fetch("t", true, std::nullopt, true);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  running.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An order refresh is already running.");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(env.fake.requests_to("/api/1/users/orders").size(), 1u);
  // Once it has finished, the next refresh runs.
  EXPECT_TRUE(orders_fetch("t", false, std::nullopt, false));
}

TEST(OrdersFetch, OrderListFailureRejectsWithItsMessage) {
  OrdersEnv env;
  env.fake.script("GET", "/api/1/users/orders", {FakeAnswer::text(401, "token expired")});
  auto result = orders_fetch("t", true, std::nullopt, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "401:token expired");
  EXPECT_FALSE(fs::exists(env.paths.orders_path));
  EXPECT_EQ(network_status()["127.0.0.1"]["orders_fetch"], "401:token expired");

  // Without maxRetries the list gets three attempts.
  env.fake.clear_requests();
  env.fake.script("GET", "/api/1/users/orders",
                  {FakeAnswer::text(503, ""), FakeAnswer::text(503, ""), FakeAnswer::text(503, "")});
  auto busy = orders_fetch("t", true, std::nullopt, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "5xx");
  EXPECT_EQ(env.fake.requests_to("/api/1/users/orders").size(), 3u);
}

TEST(OrdersFetch, AnyMaxRetriesEndsAndTheNextRefreshRuns) {
  OrdersEnv env;
  env.fake.route("GET", "/api/1/users/orders",
                 [](const test::RecordedRequest&) { return FakeAnswer::text(503, ""); });
  auto result = orders_fetch("t", true, std::numeric_limits<std::uint64_t>::max(), true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "5xx");
  EXPECT_EQ(env.fake.requests_to("/api/1/users/orders").size(), std::size_t{kMaxAttempts});
  for (const std::int64_t wait : env.waits) EXPECT_LE(wait, kMaxBackoff.count());
  env.orders.set_orders(Json::array());
  env.fake.route("GET", "/api/1/users/orders", [](const test::RecordedRequest&) {
    return FakeAnswer::json(Json{{"response", Json::array()}});
  });
  EXPECT_TRUE(orders_fetch("t", false, std::nullopt, false));
}

// Slow answers use up the refresh's time: the orders not asked for by then keep what they had.
TEST(OrdersFetch, RefreshEndsAtItsDeadline) {
  OrdersEnv env;
  const Json previous = parse(R"({"tasks": {"scheduling": {"deliveryWindowDisplay": "old"}}})");
  Json orders = Json::array();
  OrdersSnapshot snapshot;
  for (const std::string reference : {"R1", "R2", "R3", "R4", "R5"}) {
    const Json order{{"referenceNumber", reference}};
    orders.push_back(order);
    snapshot[reference] = record(reference, order, previous);
  }
  ASSERT_TRUE(save_cached_orders(snapshot));
  env.orders.set_orders(orders);
  env.fake.route("GET", "/tasks", [&](const test::RecordedRequest&) {
    env.retry_time.advance(std::chrono::seconds(100));  // each answer takes 100 s
    return FakeAnswer::json(parse(R"({"tasks": {}})"));
  });
  auto result = orders_fetch("t", true, std::nullopt, false);
  ASSERT_TRUE(result) << result.error();
  const auto tasks = env.fake.requests_to("/tasks");
  ASSERT_EQ(tasks.size(), 3u);  // at 0 s, 100 s and 200 s; none from 300 s on
  const Json late = parse(R"([
    {"status": "error", "order_id": "R4", "error": "not requested: the refresh ran out of time"},
    {"status": "error", "order_id": "R5", "error": "not requested: the refresh ran out of time"}])");
  const Json& debug = result->at("debug");
  EXPECT_EQ(Json(std::vector<Json>(debug.begin() + 1, debug.begin() + 3)), late);
  EXPECT_EQ(load_cached_orders()->at("R4").at("details"), previous);
  EXPECT_EQ(load_cached_orders()->at("R1").at("details"), parse(R"({"tasks": {}})"));
}

TEST(OrdersFetch, ReportKeepsItsOwnThreeAttempts) {
  OrdersEnv env;
  set_consent(env.paths.settings_path, true);
  env.orders.set_orders(parse(R"([{"referenceNumber": "R1", "mktOptions": "MYLR"}])"));
  env.orders.set_tasks("R1", parse(R"({"tasks": {}})"));
  env.fake.script("POST", "/push/option_codes.php",
                  {FakeAnswer::text(503, ""), FakeAnswer::text(503, "")});
  auto result = orders_fetch("t", false, 0, false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("debug").back(), parse(R"({"status": "option_codes_reported", "count": 1})"));
  EXPECT_EQ(env.fake.requests_to("/push/option_codes.php").size(), 3u);
}

TEST(OrdersFetch, ReferencesAndAttempts) {
  OrdersEnv env;
  // Only a text reference at "/order/referenceNumber" (else top-level) takes part.
  env.orders.set_orders(parse(R"([
    {"order": {"referenceNumber": 5}, "referenceNumber": "X1"},
    {"referenceNumber": ""},
    "text",
    {"order": {"referenceNumber": "N1"}},
    {"referenceNumber": "T1"},
    {"referenceNumber": "T1", "second": true}])"));
  env.fake.script("GET", "/tasks", {FakeAnswer::text(503, ""), FakeAnswer::text(503, "")});
  auto result = orders_fetch("t", true, 0, false);
  ASSERT_TRUE(result) << result.error();
  const auto tasks = env.fake.requests_to("/tasks");
  ASSERT_EQ(tasks.size(), 3u);  // maxRetries 0: one attempt each, no retry of the 503
  EXPECT_EQ(tasks[0].params.at("referenceNumber"), "N1");
  EXPECT_EQ(tasks[1].params.at("referenceNumber"), "T1");
  ASSERT_EQ(result->at("orders").size(), 3u);  // the repeated reference twice in the list...
  // ...each entry with its own element of the list
  EXPECT_FALSE(result->at("orders")[1].at("order").contains("second"));
  EXPECT_EQ(result->at("orders")[2].at("order").at("second"), true);
  const auto snapshot = load_cached_orders();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->size(), 2u);  // ...once, the later, in the snapshot
  EXPECT_EQ(snapshot->at("T1").at("order").at("second"), true);
  EXPECT_TRUE(env.waits.empty());
}

// --- the details request ---

TEST(OrdersFetch, DetailsOutcomesKeepThePreviousDetails) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool has_previous;
    Json debug;         // the record appended, or null
    bool keeps_previous;
  };
  const Json fresh = parse(R"({"tasks": {"scheduling": {"deliveryWindowDisplay": "new"}}})");
  const Json previous = parse(R"({"tasks": {"scheduling": {"deliveryWindowDisplay": "old"}}})");
  const Json null_tasks = parse(R"({"tasks": null, "extra": 1})");
  const std::vector<Case> cases = {
      {"2xx with tasks", FakeAnswer::json(fresh), true, nullptr, false},
      {"2xx with null tasks", FakeAnswer::json(null_tasks), true, nullptr, false},
      {"2xx without tasks", FakeAnswer::json(parse(R"({"error": "busy"})")), true,
       parse(R"({"status": "error", "order_id": "R1", "error": "order details answer has no tasks"})"),
       true},
      {"2xx maintenance page", FakeAnswer::text(200, "<html>maintenance</html>"), true,
       parse(R"({"status": "error", "order_id": "R1", "error": "the answer is not JSON"})"),
       true},
      {"404", FakeAnswer::text(404, "gone"), true,
       parse(R"({"status": "error", "order_id": "R1", "error": "404:gone"})"), true},
      {"422 with colons", FakeAnswer::text(422, "code: bad: ref"), true,
       parse(R"({"status": "422", "order_id": "R1", "body": "code: bad: ref"})"), true},
      {"422 empty", FakeAnswer::text(422, ""), true,
       parse(R"({"status": "422", "order_id": "R1", "body": ""})"), true},
      {"unreachable", FakeAnswer::dropped(), true,
       parse(R"({"status": "error", "order_id": "R1", "error": "not reachable"})"), true},
      {"404 without a previous snapshot", FakeAnswer::text(404, "gone"), false,
       parse(R"({"status": "error", "order_id": "R1", "error": "404:gone"})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrdersEnv env;
    const Json order = parse(R"({"referenceNumber": "R1"})");
    if (c.has_previous) {
      ASSERT_TRUE(save_cached_orders(OrdersSnapshot{{"R1", record("R1", order, previous)}}));
    }
    env.orders.set_orders(Json::array({order}));
    env.fake.script("GET", "/tasks", {c.answer});
    auto result = orders_fetch("t", true, 1, true);
    ASSERT_TRUE(result) << result.error();
    const Json& debug = result->at("debug");
    if (c.debug.is_null()) {
      EXPECT_EQ(debug.size(), 2u);
    } else {
      ASSERT_EQ(debug.size(), 3u);
      EXPECT_EQ(debug[1], c.debug);
    }
    Json expected_details = c.keeps_previous ? previous : Json{{"tasks", Json::object()}};
    if (c.debug.is_null()) expected_details = c.answer.body == compact_json(fresh) ? fresh : null_tasks;
    EXPECT_EQ(result->at("orders")[0].at("details"), expected_details);
    EXPECT_EQ(load_cached_orders()->at("R1").at("details"), expected_details);
    // A kept order records no change of its tasks.
    if (c.keeps_previous) {
      EXPECT_EQ(result->at("diffs"), Json::array());
    }
  }
}

// Arrays nested `depth` levels deep (0: a number).
Json nested(std::size_t depth) {
  Json value = 1;
  for (std::size_t i = 0; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST(OrdersFetch, AnswersTheFilesCannotHoldAreUnusable) {
  const Json shallow_order = parse(R"({"referenceNumber": "R1"})");
  const Json previous = Json{{"details", parse(R"({"tasks": {"scheduling": {}}})")},
                             {"order", shallow_order}};
  // A stored record that is no object makes the fetched one recorded whole as one change's
  // value: the deepest place an answer can reach in either file.
  const Json older = "a record from an older version";
  struct Case {
    const char* name;
    std::size_t details_depth;
    std::size_t order_depth;
    const Json& stored;
    const char* error;  // the diagnostic's text, or null when the answers are taken
  };
  const Case cases[] = {
      {"deepest details taken", kOrderAnswerDepth, 1, older, nullptr},
      {"deepest order taken", 1, kOrderAnswerDepth, older, nullptr},
      {"details one level deeper", kOrderAnswerDepth + 1, 1, previous,
       "order details nested more than 122 levels deep"},
      {"order one level deeper", 1, kOrderAnswerDepth + 1, previous,
       "order nested more than 122 levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrdersEnv env;
    ASSERT_TRUE(save_cached_orders(OrdersSnapshot{{"R1", c.stored}}));
    Json order = shallow_order;
    if (c.order_depth > 1) order["deep"] = nested(c.order_depth - 1);
    const Json details = Json{{"tasks", nested(c.details_depth - 1)}};
    env.orders.set_orders(Json::array({order}));
    env.orders.set_tasks("R1", details);

    for (int round = 0; round < 2; ++round) {
      auto result = orders_fetch("t", true, std::nullopt, true);
      ASSERT_TRUE(result) << result.error();
      // Both files read back whole.
      auto snapshot_file = read_json_file(env.paths.orders_path);
      ASSERT_TRUE(snapshot_file) << snapshot_file.error();
      auto history_file = read_json_file(env.paths.history_path);
      if (!c.error) {
        const Json record = Json{{"details", details}, {"order", order}};
        EXPECT_EQ(without_time(snapshot_file->at("R1")), record);
        EXPECT_TRUE(snapshot_file->at("R1").at(kDetailsReceivedKey).is_number_unsigned());
        ASSERT_TRUE(history_file) << history_file.error();
        ASSERT_EQ(history_file->at("R1").size(), 1u);  // recorded once, in the first round
        EXPECT_EQ(history_file->at("R1")[0].at("changes")[0].at("value"), record);
      } else {
        // Unusable: the stored record stays, nothing is recorded, and the refresh says why.
        EXPECT_EQ(without_time(snapshot_file->at("R1")), previous);
        EXPECT_EQ(result->at("orders")[0].at("details"), previous.at("details"));
        EXPECT_FALSE(fs::exists(env.paths.history_path));
        EXPECT_EQ(result->at("diffs"), Json::array());
        EXPECT_EQ(result->at("debug")[1],
                  (Json{{"status", "error"}, {"order_id", "R1"}, {"error", c.error}}));
      }
    }
  }
}

TEST(OrdersFetch, AnswersPastTheirLimitsKeepThePreviousDetails) {
  // Details answers of about `size` bytes.
  const auto details_of = [](std::size_t size) {
    return Json{{"tasks", {{"scheduling", {{"card", std::string(size, 'x')}}}}}};
  };
  const Json previous = parse(R"({"tasks": {"scheduling": {"deliveryWindowDisplay": "old"}}})");
  const std::string spent = "the refresh has received its 16 MiB";
  // Each row: the sizes of the orders' details, and the diagnostic of each (null: taken).
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<const char*> errors;
  } cases[] = {
      {"one answer past its limit", {kApiAnswerLimit + 1},
       {"too large: the answer is larger than 4 MiB"}},
      {"answers within the budget", {3u << 20, 3u << 20}, {nullptr, nullptr}},
      {"answers past the budget",
       {3800u << 10, 3800u << 10, 3800u << 10, 3800u << 10, 3800u << 10, 1000},
       {nullptr, nullptr, nullptr, nullptr, spent.c_str(), spent.c_str()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrdersEnv env;
    OrdersSnapshot stored;
    Json list = Json::array();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string reference = fmt::format("R{}", i);
      const Json order = Json{{"referenceNumber", reference}};
      list.push_back(order);
      stored.emplace(reference, record(reference, order, previous));
      env.orders.set_tasks(reference, details_of(c.sizes[i]));
    }
    ASSERT_TRUE(save_cached_orders(stored));
    env.orders.set_orders(list);
    auto result = orders_fetch("t", true, std::nullopt, true);
    ASSERT_TRUE(result) << result.error();
    Json expected_debug = Json::array();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string reference = fmt::format("R{}", i);
      const Json& details = result->at("orders")[i].at("details");
      if (c.errors[i]) {
        expected_debug.push_back(
            Json{{"status", "error"}, {"order_id", reference}, {"error", c.errors[i]}});
        EXPECT_EQ(details, previous) << reference;
        EXPECT_EQ(load_cached_orders()->at(reference).at("details"), previous) << reference;
      } else {
        EXPECT_EQ(details, details_of(c.sizes[i])) << reference;
      }
    }
    Json debug = result->at("debug");
    debug.erase(debug.begin());  // the app profile
    debug.erase(debug.end() - 1);  // the report
    EXPECT_EQ(debug, expected_debug);
  }
}

// Details of about 500 KiB within every limit of an answer, whose innermost list lies 120 levels
// deep: written pretty, each of its 250,000 numbers takes a line of 240 spaces.
Json deep_details() {
  Json value = Json(std::vector<int>(250'000, 0));
  for (int i = 0; i < 116; ++i) value = Json::array({std::move(value)});
  return Json{{"tasks", {{"deep", Json::array({std::move(value)})}}}};
}

// What one refresh keeps, the next one can read, compare and record: details whose pretty text
// would not fit are taken as details that did not arrive, a stored value that big (from an
// earlier version) is recorded as its compact text, and the refreshes after either record their
// changes and write their snapshot.
TEST(OrdersFetch, WhatARefreshKeepsTheNextOneCanRecord) {
  const Json order = FakeOrderServices::sample_order("R1", "MYLR");
  const auto ordinary = [](int round) {
    Json details = FakeOrderServices::sample_tasks("R1");
    details["tasks"]["scheduling"]["deliveryWindowDisplay"] = fmt::format("round {}", round);
    return details;
  };
  const std::string too_large = "order details would take more than 12 MiB in the snapshot";
  for (const bool stored_by_earlier_version : {false, true}) {
    SCOPED_TRACE(stored_by_earlier_version ? "deep details stored by an earlier version"
                                           : "a deep details answer");
    OrdersEnv env;
    env.orders.set_orders(Json::array({order}));
    std::size_t recorded = 0;
    if (stored_by_earlier_version) {
      ASSERT_TRUE(save_cached_orders(OrdersSnapshot{{"R1", record("R1", order, deep_details())}}));
    } else {
      env.orders.set_tasks("R1", ordinary(0));
      ASSERT_TRUE(orders_fetch("t", true, std::nullopt, true));
      env.orders.set_tasks("R1", deep_details());
      auto result = orders_fetch("t", true, std::nullopt, true);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->at("debug")[1],
                (Json{{"status", "error"}, {"order_id", "R1"}, {"error", too_large}}));
      EXPECT_EQ(result->at("orders")[0].at("details"), ordinary(0));
      EXPECT_LT(fs::file_size(env.paths.orders_path), 64u << 10);
      recorded = 1;  // the first refresh's "added"
    }
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      env.orders.set_tasks("R1", ordinary(round));
      auto result = orders_fetch("t", true, std::nullopt, true);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(statuses(result->at("debug")),
                (std::vector<std::string>{"zezuv_app_profile", "option_codes_report_skipped"}));
      EXPECT_EQ(load_cached_orders()->at("R1").at("details"), ordinary(round));
      auto history = read_json_file(env.paths.history_path);
      ASSERT_TRUE(history) << history.error();
      ASSERT_EQ(history->at("R1").size(), ++recorded);
      const Json& changes = history->at("R1").back().at("changes");
      EXPECT_EQ(changes.size(), result->at("diffs").size());
      if (stored_by_earlier_version && round == 1) {
        // The deep list removed: its old value kept as its compact text.
        EXPECT_EQ(changes[0].at("key"), "details.tasks.deep");
        EXPECT_EQ(changes[0].at("operation"), "removed");
        EXPECT_EQ(changes[0].at("old_value"), compact_json(deep_details()["tasks"]["deep"]));
      } else {
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].at("key"), "details.tasks.scheduling.deliveryWindowDisplay");
        EXPECT_EQ(changes[0].at("value"), fmt::format("round {}", round));
      }
    }
    EXPECT_LT(fs::file_size(env.paths.history_path), 8u << 20);
  }
}

// Task details of a real answer's size and make-up: about 31 KB in some 1,800 small values.
Json realistic_details(const std::string& reference) {
  Json tasks = FakeOrderServices::sample_tasks(reference);
  Json& t = tasks["tasks"];
  for (int k = 0; compact_json(tasks).size() < 31u << 10; ++k) {
    t["deliveryDetails"]["regData"][fmt::format("field{}", k)] = fmt::format("value {}", k);
    t["finalPayment"]["data"]["deliveryReadiness"]["gates"].push_back(
        Json{{"gate", fmt::format("GATE_{}", k)}, {"isBlocker", k % 3 == 0}, {"actor", "customer"}});
  }
  return tasks;
}

// What a refresh holds is budgeted in bytes apart from what it receives: an account of real
// answers is far inside both, and orders past the hold budget are told so, not that the bytes ran
// out.
TEST(OrdersFetch, TheHoldBudgetTakesRealAccountsAndSaysWhenItRanOut) {
  {
    SCOPED_TRACE("200 orders with real details");
    OrdersEnv env;
    Json list = Json::array();
    for (int i = 0; i < 200; ++i) {
      const std::string reference = fmt::format("RN{:04}", i);
      list.push_back(FakeOrderServices::sample_order(reference, "MYLR"));
      env.orders.set_tasks(reference, realistic_details(reference));
    }
    env.orders.set_orders(list);
    auto result = orders_fetch("t", true, std::nullopt, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(statuses(result->at("debug")),
              (std::vector<std::string>{"zezuv_app_profile", "option_codes_report_skipped"}));
    ASSERT_EQ(result->at("orders").size(), 200u);
    EXPECT_TRUE(result->at("orders")[199].at("details") == realistic_details("RN0199"));
  }
  {
    SCOPED_TRACE("dense answers past the hold budget");
    OrdersEnv env;
    // Each answer holds 500,000 empty objects in 1.5 MB, which take some 48 MiB once parsed: the
    // budget is spent well before the bytes are.
    const Json dense =
        Json{{"tasks", {{"items", Json(std::vector<Json>(500'000, Json::object()))}}}};
    Json list = Json::array();
    for (int i = 0; i < 6; ++i) {
      const std::string reference = fmt::format("R{:02}", i);
      list.push_back(Json{{"referenceNumber", reference}});
      env.orders.set_tasks(reference, dense);
    }
    env.orders.set_orders(list);
    auto result = orders_fetch("t", true, std::nullopt, true);
    ASSERT_TRUE(result) << result.error();
    const Json& debug = result->at("debug");
    const std::string held = fmt::format("the refresh holds its {} MiB", kRefreshHoldBudget >> 20);
    std::size_t first_refused = 0;
    while (first_refused < 6 && result->at("orders")[first_refused].at("details") == dense) {
      ++first_refused;
    }
    ASSERT_GT(first_refused, 0u);
    ASSERT_LT(first_refused, 6u);
    for (std::size_t i = first_refused; i < 6; ++i) {
      const std::string reference = fmt::format("R{:02}", i);
      EXPECT_EQ(debug[i - first_refused + 1],
                (Json{{"status", "error"}, {"order_id", reference}, {"error", held}}));
      EXPECT_EQ(result->at("orders")[i].at("details"), (Json{{"tasks", Json::object()}}));
    }
  }
}

// The changes a refresh records have a reserve of bytes of their own: one order whose changes
// alone would write more than the whole reserve (every member of a large answer changed) is not
// recorded and the refresh says so, but the snapshot moves on (the same answer would be refused
// for ever); an ordinary change after it is recorded.
TEST(OrdersFetch, ChangesOfOneOrderPastTheWholeReserveAreNotRecordedAndTheSnapshotMovesOn) {
  OrdersEnv env;
  const auto details = [](int value, int changed, int rest = 0) {
    Json members = Json::object();
    for (int k = 0; k < 300'000; ++k) members[fmt::format("k{:06}", k)] = k < changed ? value : rest;
    return Json{{"tasks", {{"members", std::move(members)}}}};
  };
  env.orders.set_orders(Json::array({FakeOrderServices::sample_order("RN1", "MYLR")}));
  env.orders.set_tasks("RN1", details(0, 0));
  ASSERT_TRUE(orders_fetch("t", true, std::nullopt, true));
  const std::string snapshot = read_file(env.paths.orders_path);
  const std::string history = read_file(env.paths.history_path);

  env.orders.set_tasks("RN1", details(1, 300'000));
  auto refused = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(refused) << refused->dump();
  const Json& said = refused->at("debug");
  const auto failed = std::find_if(said.begin(), said.end(), [](const Json& record) {
    return record.at("status") == "history_append_failed";
  });
  ASSERT_NE(failed, said.end()) << said;
  EXPECT_EQ(failed->at("kind"), "too_large") << *failed;
  EXPECT_EQ(failed->at("orders"), 1) << *failed;
  EXPECT_EQ(refused->at("diffs"), Json::array());
  // Nothing is recorded, but the snapshot is the fetched one: the next refresh starts from it
  // rather than meet the same refusal for ever.
  EXPECT_EQ(read_file(env.paths.history_path), history);
  EXPECT_NE(read_file(env.paths.orders_path), snapshot);
  EXPECT_EQ(load_cached_orders()->at("RN1").at("details").at("tasks").at("members").at("k299999"),
            1);

  env.orders.set_tasks("RN1", details(2, 2, 1));
  auto recorded = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->at("diffs"),
            parse(R"([{"key":"details.tasks.members.k000000","old_value":1,"operation":"changed",)"
                  R"("order_reference":"RN1","value":2},)"
                  R"({"key":"details.tasks.members.k000001","old_value":1,"operation":"changed",)"
                  R"("order_reference":"RN1","value":2}])"));
  const auto rows = history_rows_for_order("RN1", true, false, true);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 2].key, "details.tasks.members.k000000");
  EXPECT_EQ(rows[rows.size() - 2].value, Json(2));
  EXPECT_EQ(rows[rows.size() - 2].old_value, Json(1));
}

// Changes are weighed by the bytes they write, not counted: small members changed under four
// levels of long names would write their path into the history and the answer again for each
// change, so they are not recorded and the refresh says why, and the snapshot moves on.
TEST(OrdersFetch, ChangesUnderLongNamesAreWeighedByWhatTheyWrite) {
  OrdersEnv env;
  const std::string a(1000, 'a'), b(1000, 'b'), c(1000, 'c'), d(1000, 'd');
  const auto details = [&](int value) {
    Json members = Json::object();
    for (int k = 0; k < 18'000; ++k) members[fmt::format("m{:05}", k)] = value;
    Json tasks = FakeOrderServices::sample_tasks("RN1");
    tasks["tasks"][a][b][c][d] = std::move(members);
    return tasks;
  };
  env.orders.set_orders(Json::array({FakeOrderServices::sample_order("RN1", "MYLR")}));
  env.orders.set_tasks("RN1", details(0));
  ASSERT_TRUE(orders_fetch("t", true, std::nullopt, true));
  const std::string history = read_file(env.paths.history_path);

  env.orders.set_tasks("RN1", details(1));
  auto result = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(statuses(result->at("debug")),
            (std::vector<std::string>{"zezuv_app_profile", "history_append_failed",
                                      "option_codes_report_skipped"}));
  EXPECT_EQ(result->at("debug")[1].at("kind"), "too_large");
  EXPECT_EQ(result->at("diffs"), Json::array());
  EXPECT_EQ(read_file(env.paths.history_path), history);
  EXPECT_EQ(load_cached_orders()->at("RN1").at("details"), details(1));
}

// The snapshot's bound holds for whole records, the order list's entries included: orders whose
// list entries hold deeply nested members (each far larger as pretty text than as it arrived)
// are kept only while the snapshot stays within its bound, and the others are named.
TEST(OrdersFetch, TheSnapshotBoundHoldsForTheOrderListToo) {
  OrdersEnv env;
  Json deep = 1;
  for (int d = 0; d < 100; ++d) deep = Json::array({std::move(deep)});
  Json list = Json::array();
  for (int i = 0; i < 7; ++i) {
    const std::string reference = fmt::format("RN{}", i);
    Json order = FakeOrderServices::sample_order(reference, "MYLR");
    order["deep"] = Json(std::vector<Json>(440, deep));
    list.push_back(std::move(order));
    env.orders.set_tasks(reference, FakeOrderServices::sample_tasks(reference));
  }
  env.orders.set_orders(list);
  auto result = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_LE(fs::file_size(env.paths.orders_path), kSnapshotTextLimit);
  const std::string past = fmt::format("order would take the snapshot past {} MiB",
                                       kSnapshotTextLimit >> 20);
  std::size_t refused = 0;
  for (const Json& said : result->at("debug")) {
    if (said.at("status") == "error" && said.at("error") == past) ++refused;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(result->at("orders").size() + refused, 7u);
  EXPECT_EQ(load_cached_orders()->size(), result->at("orders").size());
}

// Arrays are compared whole, so a real order whose gate list changed writes its old and new list
// (about 150 KB): the changes of 500 such orders pass what one refresh records. It records whole
// orders while they fit, the others keep their previous record in the snapshot and are recorded
// by the next refresh; each change exactly once, and an ordinary change of another order among
// them is recorded at once. The page shows every order as fetched all along.
TEST(OrdersFetch, ChangesPastTheReserveWaitForTheNextRefreshAndAreRecordedOnce) {
  OrdersEnv env;
  constexpr int kOrders = 500;
  const std::string other = "RN9999";  // sorts after the others: its change comes last
  const auto reference = [](int i) { return fmt::format("RN{:04}", i); };
  std::vector<Json> details;
  Json list = Json::array();
  for (int i = 0; i < kOrders; ++i) {
    details.push_back(realistic_details(reference(i)));
    list.push_back(FakeOrderServices::sample_order(reference(i), "MYLR"));
    env.orders.set_tasks(reference(i), details.back());
  }
  list.push_back(FakeOrderServices::sample_order(other, "MYLR"));
  env.orders.set_tasks(other, FakeOrderServices::sample_tasks(other));
  env.orders.set_orders(list);
  auto first = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->at("diffs").size(), kOrders + 1u);  // every order added

  // Every order's gate list and status change; the other order is delivered.
  const Json::json_pointer gates("/tasks/finalPayment/data/deliveryReadiness/gates");
  std::vector<Json> old_gates;
  for (int i = 0; i < kOrders; ++i) {
    old_gates.push_back(details[i][gates]);
    details[i][gates][0]["isBlocker"] = !details[i][gates][0]["isBlocker"].get<bool>();
    env.orders.set_tasks(reference(i), details[i]);
    list[i]["orderStatus"] = "PRODUCTION";
  }
  list[kOrders]["orderStatus"] = "DELIVERED";
  env.orders.set_orders(list);

  // change key -> how often an answer gave it, by order
  std::map<std::string, std::map<std::string, int>> answered;
  std::vector<std::size_t> waiting;
  for (int refresh = 0; refresh < 3; ++refresh) {
    SCOPED_TRACE(fmt::format("refresh {} after the changes", refresh + 1));
    auto result = orders_fetch("t", true, std::nullopt, true);
    ASSERT_TRUE(result) << result.error();
    for (const Json& diff : result->at("diffs")) {
      ++answered[diff.at("order_reference").get<std::string>()][diff.at("key").get<std::string>()];
    }
    std::size_t waits = 0;
    for (const Json& record : result->at("debug")) {
      if (record.at("status") != "history_append_failed") continue;
      EXPECT_EQ(record.at("kind"), "too_many_changes") << record;
      waits = record.at("orders").get<std::size_t>();
    }
    waiting.push_back(waits);
    // The page shows every order as fetched, whether its changes were recorded or wait.
    ASSERT_EQ(result->at("orders").size(), kOrders + 1u);
    for (int i = 0; i < kOrders; ++i) {
      const Json& entry = result->at("orders")[i];
      ASSERT_EQ(entry.at("order").at("orderStatus"), "PRODUCTION") << reference(i);
      ASSERT_TRUE(entry.at("details") == details[i]) << reference(i);
    }
    if (refresh == 0) {
      // The other order's change is among the first recorded, though it comes last.
      EXPECT_EQ(answered[other]["order.orderStatus"], 1);
      // The snapshot keeps the previous record of exactly the orders that wait.
      const auto stored = load_cached_orders();
      std::size_t kept = 0;
      for (int i = 0; i < kOrders; ++i) {
        const bool recorded = answered.contains(reference(i));
        const Json& order = stored->at(reference(i));
        EXPECT_EQ(order.at("order").at("orderStatus"), recorded ? "PRODUCTION" : "BOOKED");
        kept += recorded ? 0 : 1;
      }
      EXPECT_EQ(kept, waits);
    }
  }
  EXPECT_GT(waiting[0], 0u);
  EXPECT_EQ(waiting[1], 0u);
  EXPECT_EQ(waiting[2], 0u);

  // Each change answered once, and recorded once with its old and new value.
  const HistoryHandle history = load_history();
  for (int i = 0; i < kOrders; ++i) {
    SCOPED_TRACE(reference(i));
    EXPECT_EQ(
        answered[reference(i)],
        (std::map<std::string, int>{{"details.tasks.finalPayment.data.deliveryReadiness.gates", 1},
                                    {"order.orderStatus", 1}}));
    const Json& snapshots = history->at(reference(i));
    ASSERT_EQ(snapshots.size(), 2u);  // added, then the changes
    const Json& changes = snapshots[1].at("changes");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].at("key"), "details.tasks.finalPayment.data.deliveryReadiness.gates");
    EXPECT_TRUE(changes[0].at("old_value") == old_gates[i]);
    EXPECT_TRUE(changes[0].at("value") == details[i][gates]);
    EXPECT_EQ(changes[1],
              parse(R"({"key": "order.orderStatus", "old_value": "BOOKED", "operation": "changed",
                        "value": "PRODUCTION"})"));
  }
  EXPECT_EQ(answered[other], (std::map<std::string, int>{{"order.orderStatus", 1}}));
  ASSERT_EQ(history->at(other).size(), 2u);
  EXPECT_EQ(history->at(other)[1].at("changes"),
            parse(R"([{"key": "order.orderStatus", "old_value": "BOOKED", "operation": "changed",
                       "value": "DELIVERED"}])"));
  EXPECT_EQ(load_cached_orders()->at(reference(0)).at("order").at("orderStatus"), "PRODUCTION");
}

// A task gateway that fails for every order is given up after a few orders in a row, so a
// refresh of many orders does not wait through every order's retries; failures that concern one
// order (a 404) do not count, and a success in between starts the count again.
TEST(OrdersFetch, AFailingGatewayIsGivenUpAfterAFewOrdersInARow) {
  constexpr std::size_t kOrders = 34;
  const Json previous = parse(R"({"tasks": {"scheduling": {"deliveryWindowDisplay": "old"}}})");
  const Json fresh = parse(R"({"tasks": {"scheduling": {"deliveryWindowDisplay": "new"}}})");
  const std::string down = "not requested: the task gateway failed for 3 orders in a row";
  struct Case {
    const char* name;
    // The gateway's answer for the order at a position.
    std::function<FakeAnswer(std::size_t)> answer;
    std::size_t requests;           // made to the gateway
    std::int64_t back_off;          // seconds asked for in all
    const char* error;              // the diagnostic of each failed order that was asked
    std::size_t asked;              // orders asked for, from the first
  };
  const auto always = [](FakeAnswer answer) {
    return [answer](std::size_t) { return answer; };
  };
  // The first bytes of fresh details, then the connection ends.
  FakeAnswer cut_off = FakeAnswer::json(fresh);
  cut_off.stall_after = 10;
  const std::vector<Case> cases = {
      // Three attempts each (waits 1 s and 5 s) for three orders, then no more.
      {"500 on every request", always(FakeAnswer::text(500, "")), 9, 18, "5xx", 3},
      {"500 with a body", always(FakeAnswer::text(503, "down")), 9, 18, "5xx:down", 3},
      {"cut connections", always(FakeAnswer::dropped()), 9, 9, "not reachable", 3},
      {"429 on every request", always(FakeAnswer::text(429, "")), 3, 0, "429", 3},
      {"401 on every request", always(FakeAnswer::text(401, "")), 3, 0, "401", 3},
      {"a maintenance page", always(FakeAnswer::text(200, "<html>maintenance</html>")), 3, 0,
       "the answer is not JSON", 3},
      {"answers cut off", always(cut_off), 3, 0,
       "the answer was cut off: Transferred a partial file", 3},
      {"404 for every order", always(FakeAnswer::text(404, "gone")), kOrders, 0, "404:gone",
       kOrders},
      {"every other order fails",
       [&](std::size_t i) {
         return i % 2 == 0 ? FakeAnswer::text(500, "") : FakeAnswer::json(fresh);
       },
       kOrders / 2 * 3 + kOrders / 2, kOrders / 2 * 6, "5xx", kOrders},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrdersEnv env;
    OrdersSnapshot stored;
    Json list = Json::array();
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < kOrders; ++i) {
      const std::string reference = fmt::format("R{:02}", i);
      const Json order{{"referenceNumber", reference}};
      list.push_back(order);
      Json kept = record(reference, order, previous);
      kept[std::string(kDetailsReceivedKey)] = 1000 + i;
      stored.emplace(reference, std::move(kept));
      position[reference] = i;
    }
    ASSERT_TRUE(save_cached_orders(stored));
    env.orders.set_orders(list);
    env.fake.release_stalls();
    env.fake.route("GET", "/tasks", [&](const test::RecordedRequest& r) {
      return c.answer(position.at(r.params.at("referenceNumber")));
    });

    auto result = orders_fetch("t", true, std::nullopt, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(env.fake.requests_to("/tasks").size(), c.requests);
    std::int64_t back_off = 0;
    for (const std::int64_t wait : env.waits) back_off += wait;
    EXPECT_EQ(back_off, c.back_off);
    if (c.asked < kOrders) {
      EXPECT_LE(back_off, 30) << "a refresh with the gateway down";
    }

    // One diagnostic per order whose details were not taken: the failure of those asked, and
    // the reason for those not asked.
    Json expected = Json::array();
    for (std::size_t i = 0; i < kOrders; ++i) {
      const std::string reference = fmt::format("R{:02}", i);
      const FakeAnswer answer = c.answer(i);
      const bool failed = answer.status != 200 || answer.drop || answer.stall_after ||
                          !json_text_parses(answer.body);
      if (i >= c.asked) {
        expected.push_back(Json{{"status", "error"}, {"order_id", reference}, {"error", down}});
      } else if (failed) {
        expected.push_back(Json{{"status", "error"}, {"order_id", reference}, {"error", c.error}});
      }
      // Orders not updated keep their details and the time those arrived.
      const Json& entry = result->at("orders")[i];
      const Json saved = load_cached_orders()->at(reference);
      if (i >= c.asked || failed) {
        EXPECT_EQ(entry.at("details"), previous) << reference;
        EXPECT_EQ(saved.at("details"), previous) << reference;
        EXPECT_EQ(entry.at(kDetailsReceivedKey), 1000 + i) << reference;
        EXPECT_EQ(saved.at(kDetailsReceivedKey), 1000 + i) << reference;
      } else {
        EXPECT_EQ(entry.at("details"), fresh) << reference;
      }
    }
    Json debug = result->at("debug");
    debug.erase(debug.begin());    // the app profile
    debug.erase(debug.end() - 1);  // the report
    EXPECT_EQ(debug, expected);
  }
}

// Each order keeps when its details last arrived: a refresh that takes them stamps the time, one
// that cannot keeps the earlier time, and a file of an earlier version (which has no such
// times) reads with the time it was written. The times are no change of the orders.
TEST(OrdersFetch, EachOrderKeepsWhenItsDetailsLastArrived) {
  const auto now_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const Json previous = parse(R"({"tasks": {"scheduling": {"deliveryWindowDisplay": "old"}}})");
  const Json fresh = parse(R"({"tasks": {"scheduling": {"deliveryWindowDisplay": "new"}}})");
  const Json order_a = parse(R"({"referenceNumber": "A"})");
  const Json order_b = parse(R"({"referenceNumber": "B"})");
  // The two forms an earlier version wrote, with no time in them.
  const struct {
    const char* name;
    Json file;
  } files[] = {
      {"object form", Json{{"A", record("A", order_a, previous)}, {"B", record("B", order_b, previous)}}},
      {"legacy array", Json::array({record("A", order_a, previous), record("B", order_b, previous)})},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    OrdersEnv env;
    write_file(env.paths.orders_path, f.file.dump(2) + "\n");
    // Written on 2025-11-03 17:07:00 UTC.
    const std::uint64_t written_ms = 1762189620000;
    fs::last_write_time(env.paths.orders_path,
                        std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                            std::chrono::milliseconds(written_ms))));
    const Json cached = orders_get_cached();
    ASSERT_EQ(cached.size(), 2u);
    for (const Json& entry : cached) EXPECT_EQ(entry.at(kDetailsReceivedKey), written_ms);

    // A's details arrive, B's are refused.
    env.orders.set_orders(Json::array({order_a, order_b}));
    env.orders.set_tasks("A", fresh);
    const std::uint64_t before = now_ms();
    auto first = orders_fetch("t", true, std::nullopt, true);
    const std::uint64_t after = now_ms();
    ASSERT_TRUE(first) << first.error();
    const Json& a = first->at("orders")[0];
    const Json& b = first->at("orders")[1];
    EXPECT_GE(a.at(kDetailsReceivedKey).get<std::uint64_t>(), before);
    EXPECT_LE(a.at(kDetailsReceivedKey).get<std::uint64_t>(), after);
    EXPECT_EQ(b.at(kDetailsReceivedKey), written_ms);
    EXPECT_EQ(b.at("details"), previous);
    // The file keeps both times, and the cached orders answer them.
    auto saved = read_json_file(env.paths.orders_path);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->at("A").at(kDetailsReceivedKey), a.at(kDetailsReceivedKey));
    EXPECT_EQ(saved->at("B").at(kDetailsReceivedKey), written_ms);
    const Json again = orders_get_cached();
    EXPECT_EQ(again[0].at(kDetailsReceivedKey), a.at(kDetailsReceivedKey));
    EXPECT_EQ(again[1].at(kDetailsReceivedKey), written_ms);
    // Only A's tasks changed; the times are not recorded as changes.
    const Json changes = parse(R"([{"key": "details.tasks.scheduling.deliveryWindowDisplay",
        "old_value": "old", "operation": "changed", "order_reference": "A", "value": "new"}])");
    EXPECT_EQ(first->at("diffs"), changes);

    // The same answers again: A gets a new time, and there is nothing to record.
    env.fake.clear_requests();
    auto second = orders_fetch("t", true, std::nullopt, true);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->at("diffs"), Json::array());
    EXPECT_GE(second->at("orders")[0].at(kDetailsReceivedKey).get<std::uint64_t>(), before);
    EXPECT_EQ(second->at("orders")[1].at(kDetailsReceivedKey), written_ms);
    auto history = read_json_file(env.paths.history_path);
    ASSERT_TRUE(history) << history.error();
    EXPECT_EQ(history->at("A").size(), 1u);
    EXPECT_FALSE(history->contains("B"));
  }
}

// An order whose details never arrived says so, in the answer, the file and the cached orders,
// and tells no time: not the refresh's, not the file's. A record of an earlier version (no time
// either, but details) still reads with the file's time. Whether details are missing is no
// change of the order.
TEST(OrdersFetch, AnOrderWhoseDetailsNeverArrivedSaysSo) {
  const Json tasks = parse(R"({"tasks": {"scheduling": {"deliveryWindowDisplay": "March"}}})");
  const Json order_a = parse(R"({"referenceNumber": "A"})");
  const Json order_b = parse(R"({"referenceNumber": "B"})");
  const Json order_c = parse(R"({"referenceNumber": "C"})");
  OrdersEnv env;
  // C comes from an earlier version: details, no time.
  write_file(env.paths.orders_path, Json{{"C", record("C", order_c, tasks)}}.dump(2) + "\n");
  env.orders.set_orders(Json::array({order_a, order_b, order_c}));
  env.orders.set_tasks("B", tasks);  // A's and C's are refused

  const auto missing = [](const Json& value) {
    return value.contains(kDetailsMissingKey) ? value.at(kDetailsMissingKey) : Json();
  };
  auto text = orders_fetch_text("t", true, std::nullopt, true);
  ASSERT_TRUE(text) << text.error();
  // The answer is written in the order a parsed object keeps its members.
  EXPECT_EQ(compact_json(parse(*text)), *text);
  const Json first = parse(*text);
  const Json& a = first.at("orders")[0];
  EXPECT_EQ(missing(a), true);
  EXPECT_FALSE(a.contains(kDetailsReceivedKey));
  EXPECT_EQ(a.at("details"), parse(R"({"tasks": {}})"));
  EXPECT_EQ(missing(first.at("orders")[1]), Json());
  EXPECT_TRUE(first.at("orders")[1].at(kDetailsReceivedKey).is_number_unsigned());
  // C kept its details and tells the file's time as before.
  EXPECT_EQ(missing(first.at("orders")[2]), Json());
  EXPECT_TRUE(first.at("orders")[2].at(kDetailsReceivedKey).is_number_unsigned());
  auto saved = read_json_file(env.paths.orders_path);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(missing(saved->at("A")), true);
  EXPECT_FALSE(saved->at("A").contains(kDetailsReceivedKey));
  EXPECT_EQ(missing(saved->at("B")), Json());

  // After a restart the file's time does not stand in for details that never came.
  fs::last_write_time(env.paths.orders_path,
                      fs::last_write_time(env.paths.orders_path) - std::chrono::hours(1));
  const Json cached = orders_get_cached();
  ASSERT_EQ(cached.size(), 3u);
  EXPECT_EQ(missing(cached[0]), true);
  EXPECT_FALSE(cached[0].contains(kDetailsReceivedKey));
  EXPECT_EQ(cached[1].at(kDetailsReceivedKey), first.at("orders")[1].at(kDetailsReceivedKey));

  // Refused again: still none, and nothing to record.
  auto second = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(missing(second->at("orders")[0]), true);
  EXPECT_FALSE(second->at("orders")[0].contains(kDetailsReceivedKey));
  EXPECT_EQ(second->at("diffs"), Json::array());

  // They arrive: a time, no mark, and only the tasks are recorded as changes.
  env.orders.set_tasks("A", tasks);
  auto third = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(missing(third->at("orders")[0]), Json());
  EXPECT_TRUE(third->at("orders")[0].at(kDetailsReceivedKey).is_number_unsigned());
  EXPECT_EQ(third->at("diffs"), parse(R"([{"key": "details.tasks.scheduling", "operation": "added",
      "order_reference": "A", "value": {"deliveryWindowDisplay": "March"}}])"));
  saved = read_json_file(env.paths.orders_path);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->at("A").contains(kDetailsMissingKey));
}

// The refresh answers its orders as the cached-orders command answers the snapshot the refresh
// wrote, byte for byte, however each record came to be: taken, kept whole, or without details.
TEST(OrdersFetch, TheRefreshWritesItsEntriesAsTheCachedOrdersCommandDoes) {
  const Json tasks = parse(R"({"tasks": {"scheduling": {"deliveryWindowDisplay": "M\u00e4rz"}}})");
  OrdersEnv env;
  // K was stored with a time that is none; its order now comes nested too deep, so the stored
  // record is kept whole.
  Json stored = record("K", parse(R"({"referenceNumber": "K", "name": "Zo\u00eb"})"), tasks);
  stored[std::string(kDetailsReceivedKey)] = "yesterday";
  write_file(env.paths.orders_path, Json{{"K", stored}}.dump(2) + "\n");
  Json deep = parse(R"({"referenceNumber": "K"})");
  deep["deep"] = nested(kOrderAnswerDepth);
  env.orders.set_orders(Json::array({parse(R"({"referenceNumber": "B", "mktOptions": "MDLY"})"),
                                     deep, parse(R"({"referenceNumber": "M"})")}));
  env.orders.set_tasks("B", tasks);  // M's are refused

  const auto orders_text = [](const std::string& answer) {
    const std::string_view start = R"(,"had_cache":true,"orders":)";
    const std::size_t at = answer.find(start);
    EXPECT_NE(at, std::string::npos) << answer;
    if (at == std::string::npos) return std::string();
    return answer.substr(at + start.size(), answer.size() - at - start.size() - 1);
  };
  auto refreshed = orders_fetch_text("t", true, std::nullopt, false);
  ASSERT_TRUE(refreshed) << refreshed.error();
  const std::string entries = orders_text(*refreshed);
  EXPECT_EQ(entries, *orders_get_cached_text());
  const Json parsed = parse(entries);
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_TRUE(parsed[0].at(kDetailsReceivedKey).is_number_unsigned());
  EXPECT_EQ(parsed[1].at("order").at("name"), "Zo\u00eb");
  EXPECT_FALSE(parsed[1].contains(kDetailsReceivedKey));
  EXPECT_EQ(parsed[2].at(kDetailsMissingKey), true);

  // An empty list keeps the cached orders, written the same way.
  env.orders.set_orders(Json::array());
  auto kept = orders_fetch_text("t", true, std::nullopt, false);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(orders_text(*kept), *orders_get_cached_text());
  EXPECT_EQ(orders_text(*kept), entries);
}

// --- history and snapshot together ---

// One order whose status moves on: RESERVED in the snapshot, BOOKED on the service.
void stage_one_status_change(OrdersEnv& env) {
  const Json old_order = parse(R"({"referenceNumber": "R1", "orderStatus": "RESERVED"})");
  const Json new_order = parse(R"({"referenceNumber": "R1", "orderStatus": "BOOKED"})");
  const Json tasks = parse(R"({"tasks": {}})");
  ASSERT_TRUE(save_cached_orders(OrdersSnapshot{{"R1", record("R1", old_order, tasks)}}));
  env.orders.set_orders(Json::array({new_order}));
  env.orders.set_tasks("R1", tasks);
}

TEST(OrdersFetch, FailedHistoryAppendKeepsThePreviousSnapshot) {
  OrdersEnv env;
  stage_one_status_change(env);
  const std::string before = read_file(env.paths.orders_path);

  fs::create_directories(env.paths.history_path);  // the history cannot be written
  auto first = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(statuses(first->at("debug")),
            (std::vector<std::string>{"zezuv_app_profile", "history_append_failed",
                                      "option_codes_report_skipped"}));
  // Found again by the next refresh: told as a save that failed.
  EXPECT_EQ(first->at("debug")[1].at("kind"), "save_failed");
  EXPECT_EQ(read_file(env.paths.orders_path), before);

  fs::remove_all(env.paths.history_path);
  auto second = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->at("diffs").size(), 1u);  // the same change, found again and recorded now
  EXPECT_EQ(load_history()->at("R1").size(), 1u);
  auto third = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->at("diffs"), Json::array());
  EXPECT_EQ(load_history()->at("R1").size(), 1u);
}

// At its size limit the history never stops recording: the full history is kept in a backup of
// its own and a new history starts with the refresh's changes. While that backup cannot be made,
// nothing is replaced: the append fails and the refresh keeps the previous snapshot, as for any
// failure that passes.
TEST(OrdersFetch, AHistoryAtItsLimitIsKeptInABackupAndANewOneStarts) {
  OrdersEnv env;
  stage_one_status_change(env);
  const std::string old_snapshot = read_file(env.paths.orders_path);
  // A history a little under the limit: the refresh's one change takes it past.
  const auto history_with = [](std::size_t filler) {
    return Json{{"RN1", Json::array({Json{{"changes", Json::array({Json{{"key", "manual.note"},
                                                                         {"value", std::string(filler, 'x')}}})},
                                          {"timestamp", "2024-01-01"}}})}};
  };
  const std::size_t filler = kMaxHistoryFileBytes - 64 - pretty_json(history_with(0)).size();
  ASSERT_TRUE(save_history(history_with(filler), BackupIfGrowing::No));
  const std::string full_history = read_file(env.paths.history_path);
  ASSERT_EQ(full_history.size(), kMaxHistoryFileBytes - 64);
  // An ordinary backup of the full history, as a growing save before it would have taken.
  ASSERT_TRUE(create_history_backup(env.paths, std::nullopt));

  // The backups folder cannot be made: the full history cannot be kept aside.
  const fs::path backups = env.paths.data_dir / "backups";
  fs::rename(backups, env.paths.data_dir / "backups-moved");
  write_file(backups, "not a folder");
  auto blocked = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(statuses(blocked->at("debug")),
            (std::vector<std::string>{"zezuv_app_profile", "history_append_failed",
                                      "option_codes_report_skipped"}));
  EXPECT_NE(blocked->at("debug")[1].at("error").get<std::string>().find("could not be kept aside"),
            std::string::npos)
      << blocked->at("debug")[1];
  EXPECT_EQ(blocked->at("debug")[1].at("kind"), "save_failed");
  EXPECT_EQ(read_file(env.paths.history_path), full_history);
  EXPECT_EQ(read_file(env.paths.orders_path), old_snapshot);
  fs::remove(backups);
  fs::rename(env.paths.data_dir / "backups-moved", backups);

  auto result = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(statuses(result->at("debug")),
            (std::vector<std::string>{"zezuv_app_profile", "history_limit_reached",
                                      "option_codes_report_skipped"}));
  ASSERT_EQ(result->at("diffs").size(), 1u);
  const fs::path kept = result->at("debug")[1].at("backup_path").get<std::string>();
  EXPECT_EQ(kept.parent_path(), backups);
  // The full history and the snapshot it went with are in the backup as they were.
  EXPECT_EQ(read_file(kept / "zezuv_order_history.json"), full_history);
  EXPECT_EQ(read_file(kept / "zezuv_orders.json"), old_snapshot);
  // The new history holds this refresh's change alone, and the snapshot is the new one.
  const HistoryHandle started = load_history();
  ASSERT_EQ(started->size(), 1u);
  ASSERT_EQ(started->at("R1").size(), 1u);
  EXPECT_EQ(started->at("R1")[0].at("timestamp"), today_local_date());
  EXPECT_EQ(started->at("R1")[0].at("changes"),
            parse(R"([{"key": "order.orderStatus", "old_value": "RESERVED", "operation": "changed",
                       "value": "BOOKED"}])"));
  EXPECT_EQ(load_cached_orders()->at("R1").at("order").at("orderStatus"), "BOOKED");

  // The backup is offered like any other, with its tag; a smaller history is no loss now.
  const OrderedJson listed = history_list_backups();
  const auto entry = std::find_if(listed.begin(), listed.end(), [&](const OrderedJson& backup) {
    return backup.at("path") == kept.string();
  });
  ASSERT_NE(entry, listed.end()) << listed.dump();
  EXPECT_EQ(entry->at("tag"), kHistoryFullTag);
  EXPECT_EQ(entry->at("history_size"), full_history.size());
  EXPECT_FALSE(history_backup_status().restore_recommended);

  // The next refresh finds nothing new and records nothing.
  auto next = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->at("diffs"), Json::array());
  EXPECT_EQ(statuses(next->at("debug")),
            (std::vector<std::string>{"zezuv_app_profile", "option_codes_report_skipped"}));
  EXPECT_EQ(load_history()->at("R1").size(), 1u);

  // Restoring the backup brings the full history back, byte for byte.
  ASSERT_TRUE(history_restore_backup(kept.string()));
  EXPECT_EQ(read_file(env.paths.history_path), full_history);
}

// A refresh renames the new history into place, then the new snapshot (at the history's limit, a
// backup of the full history comes first). Killed after any of these renames, the next refresh
// records each change exactly once: after the history's rename it finds the changes it appended
// again, measured from the old snapshot, and appends nothing; a note the user added meanwhile
// changes nothing of that. The files are laid down as each kill would leave them.
TEST(OrdersFetch, AKillAfterAnyRenameOfARefreshRecordsEachChangeOnce) {
  enum class Left { BeforeTheHistory, HistoryRenamed, HistoryRenamedThenANote, BothRenamed };
  const auto changes_in = [](const Json& snapshots) {
    std::size_t found = 0;
    for (const Json& snapshot : snapshots) {
      for (const Json& change : snapshot.at("changes")) {
        if (change.at("key") == "order.orderStatus" && change.at("value") == "BOOKED") ++found;
      }
    }
    return found;
  };
  for (const bool at_limit : {false, true}) {
    for (const Left left : {Left::BeforeTheHistory, Left::HistoryRenamed,
                            Left::HistoryRenamedThenANote, Left::BothRenamed}) {
      SCOPED_TRACE(fmt::format("{}, kill {}", at_limit ? "at the history's limit" : "ordinary",
                               static_cast<int>(left)));
      OrdersEnv env;
      stage_one_status_change(env);  // RESERVED in the snapshot, BOOKED on the service
      if (at_limit) {
        // A history a little under the limit: the refresh's one change takes it past.
        const auto history_with = [](std::size_t filler) {
          return Json{
              {"R0", Json::array({Json{
                         {"changes", Json::array({Json{{"key", "manual.note"},
                                                       {"value", std::string(filler, 'x')}}})},
                         {"timestamp", "2024-01-01"}}})}};
        };
        const std::size_t filler = kMaxHistoryFileBytes - 64 - pretty_json(history_with(0)).size();
        ASSERT_TRUE(save_history(history_with(filler), BackupIfGrowing::No));
      } else {
        ASSERT_TRUE(save_history(parse(R"({"R1": [{"changes": [{"key": "order.vin",
            "operation": "added", "value": "VIN1"}], "timestamp": "2024-01-01"}]})"),
                                 BackupIfGrowing::No));
      }
      const std::string old_history = read_file(env.paths.history_path);
      const std::string old_snapshot = read_file(env.paths.orders_path);
      auto done = orders_fetch("t", true, std::nullopt, true);
      ASSERT_TRUE(done) << done.error();
      ASSERT_EQ(done->at("diffs").size(), 1u);
      ASSERT_EQ(statuses(done->at("debug"))[1] == "history_limit_reached", at_limit);
      ASSERT_EQ(changes_in(load_history()->at("R1")), 1u);

      switch (left) {
        case Left::BeforeTheHistory:
          write_file(env.paths.history_path, old_history);
          write_file(env.paths.orders_path, old_snapshot);
          break;
        case Left::HistoryRenamedThenANote:
          ASSERT_TRUE(history_add_manual_entry("R1", "2025-01-01", "Winter tyres ordered"));
          [[fallthrough]];
        case Left::HistoryRenamed:
          write_file(env.paths.orders_path, old_snapshot);
          break;
        case Left::BothRenamed:
          break;
      }
      auto next = orders_fetch("t", true, std::nullopt, true);
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(changes_in(load_history()->at("R1")), 1u);
      EXPECT_EQ(load_cached_orders()->at("R1").at("order").at("orderStatus"), "BOOKED");
      const auto said = statuses(next->at("debug"));
      EXPECT_EQ(std::count(said.begin(), said.end(), "history_append_failed"), 0);

      auto after = orders_fetch("t", true, std::nullopt, true);
      ASSERT_TRUE(after) << after.error();
      EXPECT_EQ(after->at("diffs"), Json::array());
      EXPECT_EQ(changes_in(load_history()->at("R1")), 1u);
    }
  }
}

// The same changes found again are recorded again when they happened again: a status that went
// back and forth is recorded at each turn.
TEST(OrdersFetch, AChangeThatHappensAgainIsRecordedAgain) {
  OrdersEnv env;
  stage_one_status_change(env);
  for (const char* status : {"BOOKED", "RESERVED", "BOOKED"}) {
    env.orders.set_orders(Json::array({Json{{"referenceNumber", "R1"}, {"orderStatus", status}}}));
    auto result = orders_fetch("t", true, std::nullopt, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("diffs").size(), 1u) << status;
  }
  const HistoryHandle history = load_history();
  const Json& snapshots = history->at("R1");
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_EQ(snapshots[2].at("changes")[0].at("value"), "BOOKED");
  EXPECT_EQ(snapshots[1].at("changes")[0].at("value"), "RESERVED");
}

TEST(OrdersFetch, ARefreshOvertakenByARestoreRecordsNothingAndTheNextStartsFromTheRestored) {
  OrdersEnv env;
  stage_one_status_change(env);  // RESERVED in the snapshot, BOOKED on the service
  write_file(env.paths.history_path, R"({"R1": []})");
  // A backup whose snapshot already has the order booked: its history never saw that change.
  const Json booked = parse(R"({"referenceNumber": "R1", "orderStatus": "BOOKED"})");
  const Json tasks = parse(R"({"tasks": {}})");
  const fs::path backup = backups_dir(env.paths) / "private-20250301-100000";
  write_file(backup / "zezuv_order_history.json", R"({"R1": []})");
  write_file(backup / "zezuv_orders.json",
             pretty_json(Json(OrdersSnapshot{{"R1", record("R1", booked, tasks)}})));
  // The restore runs while the refresh, its snapshot read, waits for the order's details.
  bool restored = false;
  env.fake.route("GET", "/tasks", [&](const test::RecordedRequest&) {
    if (!restored) {
      restored = true;
      EXPECT_TRUE(history_restore_backup(backup.string()));
    }
    return test::FakeAnswer::json(tasks);
  });

  auto first = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(restored);
  const auto said = statuses(first->at("debug"));
  EXPECT_NE(std::find(said.begin(), said.end(), "private_folder_switched"), said.end());
  EXPECT_EQ(load_history()->at("R1"), Json::array());
  EXPECT_EQ(*parse_json(read_file(env.paths.orders_path)),
            *parse_json(read_file(backup / "zezuv_orders.json")));

  auto second = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->at("diffs"), Json::array());
  EXPECT_EQ(load_history()->at("R1"), Json::array());
}

TEST(OrdersFetch, TheBackupOfARefreshHoldsNoTemporaryFile) {
  OrdersEnv env;
  stage_one_status_change(env);
  const std::string old_snapshot = read_file(env.paths.orders_path);
  write_file(env.paths.history_path, R"({"R1": []})");  // the refresh's append makes it grow

  auto result = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(result) << result.error();
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(env.paths.data_dir / "backups")) {
    backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  // The new snapshot waited for its rename while the backup was taken: it is not part of it.
  for (const auto& entry : fs::directory_iterator(backups[0])) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  EXPECT_EQ(read_file(backups[0] / "zezuv_orders.json"), old_snapshot);
}

TEST(OrdersFetch, AnOldBackupThatCannotBeRemovedIsReportedAndTheRefreshStands) {
  OrdersEnv env;
  stage_one_status_change(env);
  write_file(env.paths.history_path, R"({"R1": []})");  // the refresh's append makes it grow
  // As many backups as are kept, so the refresh's own backup makes the oldest one go.
  const fs::path backups = env.paths.data_dir / "backups";
  for (std::size_t i = 0; i < kBackupsKept; ++i) {
    write_file(backups / fmt::format("private-20000101-0000{:02}", i) / "zezuv_order_history.json",
               "{}\n");
  }
  const fs::path oldest = backups / "private-20000101-000000";

  // The oldest backup becomes a mount point, which cannot be renamed, in a mount namespace of
  // the refresh's own thread: nothing outside it sees the mount.
  bool staged = false;
  Result<Json> result = fail("not run");
  std::thread refresh([&] {
    staged = ::unshare(CLONE_NEWNS) == 0 &&
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             ::mount(oldest.c_str(), oldest.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (staged) result = orders_fetch("t", true, std::nullopt, true);
  });
  refresh.join();
  if (!staged) GTEST_SKIP() << "this machine allows no bind mount in a private mount namespace";

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(statuses(result->at("debug")),
            (std::vector<std::string>{"zezuv_app_profile", "backup_removal_failed",
                                      "option_codes_report_skipped"}));
  const Json& failure = result->at("debug").at(1);
  EXPECT_EQ(failure.at("path"), oldest.string());
  EXPECT_EQ(failure.at("error"), "Device or resource busy");
  // The save went ahead: the change is recorded and the new snapshot is in place.
  EXPECT_EQ(load_history()->at("R1").size(), 1u);
  EXPECT_EQ(load_cached_orders()->at("R1").at("order").at("orderStatus"), "BOOKED");
  // The backup that stayed is whole, and no other went in its place.
  EXPECT_EQ(read_file(oldest / "zezuv_order_history.json"), "{}\n");
  std::size_t ordinary = 0;
  for (const auto& entry : fs::directory_iterator(backups)) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("private-")) << entry.path();
    ++ordinary;
  }
  EXPECT_EQ(ordinary, kBackupsKept + 1);
}

TEST(OrdersFetch, SnapshotThatDoesNotFitRecordsNothing) {
  OrdersEnv env;
  // Fresh caches, so nothing but the snapshot and the history would be written.
  ASSERT_TRUE(save_option_codes_cache(env.paths, OptionCodesCache{"t", std::nullopt, {}}));
  ASSERT_TRUE(save_app_profile_cache(env.paths, ZezuvAppProfileCache{"t", default_app_profile()}));
  Json big = parse(R"({"referenceNumber": "R1"})");
  big["notes"] = std::string(64 * 1024, 'x');
  env.orders.set_orders(Json::array({big}));
  env.orders.set_tasks("R1", parse(R"({"tasks": {}})"));

  // A file-size limit stands in for a full disk.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = orders_fetch("t", true, std::nullopt, true);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(env.paths.orders_path));
  EXPECT_FALSE(load_history()->contains("R1"));
  for (const auto& entry : fs::directory_iterator(env.paths.private_dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// --- the empty-response rule ---

TEST(OrdersFetch, EmptyAnswerKeepsTheCachedOrders) {
  OrdersEnv env;
  const Json tasks = parse(R"({"tasks": {}})");
  // A legacy array file: rewritten in the object form, answered in reference order.
  write_file(env.paths.orders_path,
             R"([{"order": {"referenceNumber": "B"}, "details": {"tasks": {}}},
                 {"order": {"referenceNumber": "A", "mktOptions": "MYLR"}}])");
  for (const Json& answer : {parse(R"({"response": []})"), parse(R"({"response": null})"),
                             parse(R"({"other": 1})"), parse(R"({"response": [{"id": 1}]})")}) {
    SCOPED_TRACE(answer.dump());
    env.orders.set_orders_answer(answer);
    set_consent(env.paths.settings_path, true);
    auto result = orders_fetch("t", true, std::nullopt, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("diffs"), Json::array());
    ASSERT_EQ(result->at("orders").size(), 2u);
    EXPECT_EQ(result->at("orders")[0].at("order").at("referenceNumber"), "A");
    EXPECT_EQ(result->at("orders")[0].at("details"), tasks);
    EXPECT_EQ(result->at("debug")[1], parse(R"({"status": "empty_orders_response", "action": "kept_cached_orders"})"));
    EXPECT_EQ(result->at("debug")[2], parse(R"({"status": "option_codes_report_skipped", "reason": "no_codes_found"})"));
    EXPECT_EQ(parse(read_file(env.paths.orders_path)).size(), 2u);
    EXPECT_TRUE(parse(read_file(env.paths.orders_path)).is_object());
  }
}

TEST(OrdersFetch, NothingAnywhereWritesAnEmptySnapshot) {
  OrdersEnv env;
  auto result = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("had_cache"), false);
  EXPECT_EQ(read_file(env.paths.orders_path), "{}\n");
  // An empty snapshot counts as a cache, and the rule does not apply to it.
  auto again = orders_fetch("t", true, std::nullopt, true);
  EXPECT_EQ(again->at("had_cache"), true);
  EXPECT_EQ(statuses(again->at("debug")),
            (std::vector<std::string>{"zezuv_app_profile", "option_codes_report_skipped"}));
}

}  // namespace
}  // namespace velk
