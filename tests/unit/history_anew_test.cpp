// A new history started at the limit, by a refresh, a note or a hide: the page reads the same
// milestone dates, timeline, notes and hidden marks from it as from the full history, the new
// history leaves room for many refreshes, and the full one is kept byte for byte in a backup.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/derived_state.hpp"
#include "commands/history.hpp"
#include "commands/timeline.hpp"
#include "support/history_files.hpp"
#include "support/orders_calls.hpp"
#include "support/orders_env.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::OrdersEnv;
using test::read_file;

Json parse(const std::string& text) { return *parse_json(text); }

constexpr const char* kReference = "RN1";
constexpr const char* kGatesKey = "details.tasks.finalPayment.data.deliveryReadiness.gates";
// Routine changes that fill the history: a gate list of about a mebibyte, one a day.
constexpr int kRoutineDays = 66;
// The day the service visit begins, among them: its date is read from that change alone.
constexpr int kServiceVisitDay = 20;

std::string routine_date(int day) {
  return fmt::format("2024-{:02}-{:02}", 3 + day / 28, 1 + day % 28);
}

Json gate_list(bool service_visit, int day) {
  return Json::array({Json{{"gate", "FACTORY_GATE"}, {"isBlocker", false}},
                      Json{{"gate", "SERVICE_VISIT"}, {"isBlocker", service_visit}},
                      Json{{"gate", "DOCUMENTS"},
                           {"isBlocker", true},
                           {"detail", fmt::format("day {} ", day) + std::string(500'000, 'x')}}});
}

// A history of one order `under` bytes short of the limit: the VIN and the factory gate's
// milestones, a status the timeline shows and one the user hid, the shop the page shows, the
// note "Winter tyres ordered", then routine gate lists up to the limit.
std::string full_history_text(std::size_t under) {
  Json list = Json::array();
  const auto snapshot = [&](const char* timestamp, Json changes) {
    list.push_back(Json{{"changes", std::move(changes)}, {"timestamp", timestamp}});
  };
  snapshot("2024-01-05", parse(R"([{"key": "details.tasks.scheduling.deliveryAddressTitle",
      "old_value": null, "operation": "added", "value": "Berlin Delivery Centre"}])"));
  snapshot("2024-01-10", parse(R"([{"key": "details.orderStatus", "old_value": "BOOKED",
      "operation": "changed", "value": "WRONG", "hidden": true}])"));
  snapshot("2024-01-15", parse(R"([{"key": "order.vin", "old_value": null, "operation": "added",
      "value": "VIN123"}])"));
  snapshot("2024-02-01", parse(R"([{"key":
      "details.tasks.finalPayment.data.deliveryReadiness.formattedGates.FACTORY_GATE.isBlocker",
      "old_value": true, "operation": "changed", "value": false},
      {"key": "details.orderStatus", "old_value": "BOOKED", "operation": "changed",
       "value": "IN_PRODUCTION"}])"));
  snapshot("2024-02-10", parse(R"([{"key": "manual.note", "old_value": null, "operation": "added",
      "value": "Winter tyres ordered"}])"));
  for (int day = 0; day < kRoutineDays; ++day) {
    list.push_back(Json{
        {"changes", Json::array({Json{{"key", kGatesKey},
                                      {"old_value", gate_list(day > kServiceVisitDay, day)},
                                      {"operation", "changed"},
                                      {"value", gate_list(day >= kServiceVisitDay, day + 1)}}})},
        {"timestamp", routine_date(day)}});
  }
  std::string text = pretty_json(Json{{kReference, std::move(list)}});
  const std::size_t wanted = kMaxHistoryFileBytes - under;
  EXPECT_LT(text.size(), wanted);
  text.insert(text.rfind("xxxxxxxx"), std::string(wanted - text.size(), 'x'));
  return text;
}

// The order as the service gives it after the refresh, as the page passes it back.
Json current_order() {
  return parse(R"({"referenceNumber": "RN1", "orderStatus": "BOOKED", "vin": "VIN123"})");
}
Json current_tasks() {
  return parse(R"({"tasks": {"registration": {"orderDetails": {
      "reservationDate": "2023-12-01T10:00:00Z", "vin": "VIN123"}}}})");
}
Json detailed_order() { return Json{{"details", current_tasks()}, {"order", current_order()}}; }

// What the page reads of the order's history.
struct PageView {
  OrderedJson derived;
  OrderedJson timeline;
  OrderedJson rows;         // without details
  OrderedJson detail_rows;  // with details
};

PageView page_view() {
  return {OrderedJson(order_derived_state_from_order(kReference, detailed_order())),
          timeline_from_order(kReference, detailed_order()),
          history_get_by_order(kReference, false, false, false),
          history_get_by_order(kReference, true, false, false)};
}

class HistoryAtItsLimit : public ::testing::Test {
 protected:
  // Writes the full history and checks what the page reads of it.
  void start(std::size_t under) {
    full_ = full_history_text(under);
    test::write_history_file(env_.paths.history_path, full_);
    before_ = page_view();
    const OrderedJson& signals = before_.derived.at("signals");
    ASSERT_EQ(signals.at("vinTs"), "2024-01-15");
    ASSERT_EQ(signals.at("factoryDoneTs"), "2024-02-01");
    ASSERT_EQ(signals.at("serviceStartedTs"), routine_date(kServiceVisitDay));
    ASSERT_EQ(signals.at("carBuilt").at("source"), "gate");
    ASSERT_NE(before_.timeline.dump().find("Winter tyres ordered"), std::string::npos);
    ASSERT_NE(before_.timeline.dump().find("IN_PRODUCTION"), std::string::npos);
  }

  // The one history-full backup holds the full history byte for byte; the new history leaves
  // room for many refreshes, still has the hidden mark and keeps the newest routine changes.
  void expect_started_anew() {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(env_.paths.data_dir / "backups")) {
      if (entry.path().filename().string().find("history-full") != std::string::npos) {
        kept.push_back(entry.path());
      }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(read_file(kept[0] / "zezuv_order_history.json") == full_);
    const auto size = fs::file_size(env_.paths.history_path);
    EXPECT_LT(size, kMaxHistoryFileBytes / 2);
    EXPECT_GT(size, kMaxHistoryFileBytes / 4);  // not only what must stay
    const std::string now = read_file(env_.paths.history_path);
    EXPECT_NE(now.find("\"hidden\": true"), std::string::npos);
    EXPECT_NE(now.find(fmt::format("day {} ", kRoutineDays)), std::string::npos);
    EXPECT_EQ(now.find("day 1 "), std::string::npos);
  }

  OrdersEnv env_;
  std::string full_;
  PageView before_;
};

TEST_F(HistoryAtItsLimit, ARefreshStartsANewHistoryThePageReadsTheSameFrom) {
  start(200);
  Json old_order = current_order();
  old_order["orderStatus"] = "RESERVED";
  ASSERT_TRUE(save_cached_orders(
      OrdersSnapshot{{kReference, Json{{"details", current_tasks()}, {"order", old_order}}}}));
  env_.orders.set_orders(Json::array({current_order()}));
  env_.orders.set_tasks(kReference, current_tasks());

  auto result = orders_fetch("t", true, std::nullopt, true);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->at("debug")[1].at("status"), "history_limit_reached") << result->at("debug");
  ASSERT_EQ(result->at("diffs").size(), 1u);

  const PageView after = page_view();
  EXPECT_EQ(after.derived, before_.derived);
  EXPECT_EQ(after.timeline, before_.timeline);
  EXPECT_EQ(after.rows, before_.rows);
  EXPECT_EQ(after.detail_rows, before_.detail_rows);
  expect_started_anew();
  const LoadedOrder order = load_order_history(kReference);
  ASSERT_TRUE(order.snapshots);
  EXPECT_EQ(order.snapshots->back(),
            (Json{{"changes", parse(R"([{"key": "order.orderStatus", "old_value": "RESERVED",
                   "operation": "changed", "value": "BOOKED"}])")},
                  {"timestamp", today_local_date()}}));
}

TEST_F(HistoryAtItsLimit, ANoteStartsANewHistoryInsteadOfBeingRefused) {
  start(100);
  ASSERT_TRUE(history_add_manual_entry(kReference, "2024-06-01", "Summer tyres ordered"));

  const PageView after = page_view();
  EXPECT_EQ(after.derived, before_.derived);
  ASSERT_EQ(after.rows.size(), before_.rows.size() + 1);
  EXPECT_EQ(after.rows.back().at("key"), "Manual note");
  EXPECT_EQ(after.rows.back().at("value"), "Summer tyres ordered");
  OrderedJson rows = after.rows;
  rows.erase(rows.end() - 1);
  EXPECT_EQ(rows, before_.rows);
  // The note's event takes its place by date; the others are the same events.
  const auto events = [](const OrderedJson& timeline) {
    std::vector<std::string> out;
    for (const OrderedJson& event : timeline) out.push_back(event.dump());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> timeline = events(after.timeline);
  const auto note = std::find_if(timeline.begin(), timeline.end(), [](const std::string& event) {
    return event.find("Summer tyres ordered") != std::string::npos;
  });
  ASSERT_NE(note, timeline.end()) << after.timeline.dump();
  timeline.erase(note);
  EXPECT_EQ(timeline, events(before_.timeline));
  expect_started_anew();
}

TEST_F(HistoryAtItsLimit, AHideStartsANewHistoryInsteadOfBeingRefused) {
  start(10);
  ASSERT_EQ(before_.rows.at(0).at("key"), "Delivery Center");
  ASSERT_TRUE(history_delete_entry(kReference, 0, false, false));

  const PageView after = page_view();
  EXPECT_EQ(after.derived, before_.derived);
  EXPECT_EQ(after.timeline, before_.timeline);
  OrderedJson rows = before_.rows;
  rows.erase(rows.begin());
  EXPECT_EQ(after.rows, rows);
  expect_started_anew();
  // Both hidden marks are kept: the one made now and the one from before.
  const std::string now = read_file(env_.paths.history_path);
  const auto first = now.find("\"hidden\": true");
  EXPECT_NE(now.find("\"hidden\": true", first + 1), std::string::npos);
}

}  // namespace
}  // namespace velk
