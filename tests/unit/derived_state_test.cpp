/*
 * Checks how an order's progress is derived from its recorded changes and its current JSON.
 * Histories are written to the file named by the app paths, signals_from_history reduces one
 * reference's entries to first dates and flags, and derive_order_state joins those signals with
 * the order document and a given instant into a timeline. The history file is shared state, so
 * tests that read it begin with fresh_app_paths. Whole results are compared as compact JSON text,
 * which pins member order and absent members as well as values.
 */
#include "commands/derived_state.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/history_files.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {

using test::fresh_app_paths;
using test::write_file;

// The result is dereferenced without a check, so the text must be valid JSON.
Json parse(const std::string& text) { return *parse_json(text); }

Instant at(const char* text) { return *parse_timestamp(text); }

// Only the end of a key has to fit: "xorder.vin" passes, while "order.vin.extra" fails because
// something follows the name.
TEST(HistorySignals, KeyMatching) {
  const struct {
    const char* key;
    bool matches;
  } cases[] = {
      {"order.vin", true},
      {"0.order.vin", true},
      {"12.3.order.vin", true},
      {" 0.order.vin ", true},
      {"RN1.order.vin", true},  // suffix match
      {"xorder.vin", true},     // no dot boundary needed
      {"order.vin.extra", false},
      {"", false},
      {"12", false},
      {".order.vin", true},  // an empty leading segment counts as an index
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_key_matches(c.key, VIN_KEYS), c.matches) << c.key;
  }
  // A key that is nothing but a number still matches the same text, so handling of leading indexes
  // must not strip it down to nothing.
  EXPECT_TRUE(history_key_matches("12", std::array<std::string_view, 1>{"12"}));
  // The quotes inside the raw strings belong to the JSON. Neither case nor outer blanks turn
  // "unknown" into meaningful text, and 5, null and true are refused rather than converted.
  for (const char* text : {R"("unknown")", R"(" UNKNOWN ")", R"("  ")", "5", "null", "true"}) {
    const Json value = parse(text);
    EXPECT_FALSE(is_meaningful_text(&value)) << text;
  }
  const Json vin = parse(R"(" 5YJ ")");
  EXPECT_TRUE(is_meaningful_text(&vin));
  // A null pointer counts as no text, so an absent member needs no separate test by the caller.
  EXPECT_FALSE(is_meaningful_text(nullptr));
}

// This path goes through deliveryReadiness, the next one through deliveryReadinessDetail. Both are
// spliced into JSON strings below, so they must contain nothing that needs escaping.
constexpr const char* kFactory =
    "details.tasks.finalPayment.data.deliveryReadiness.formattedGates.FACTORY_GATE.isBlocker";
constexpr const char* kFinished =
    "details.tasks.finalPayment.data.deliveryReadinessDetail.formattedGates.FINISHED_GOODS."
    "isBlocker";

// Three refreshes: production done, arrival at the centre with a VIN, ready with mileage.
void write_three_snapshot_history() {
  const AppPaths& paths = fresh_app_paths();
  // Two entries are there to be passed over: the undated one flips kFinished before 2024-03-09
  // does, and the one of 2024-03-10 repeats that flip. The gates change carries whole arrays, so
  // SERVICE_VISIT going from false to true shows only when old and new elements are compared by
  // gate.
  test::write_history_file(paths.history_path, std::string(R"({"RN1": [
    {"timestamp": "2024-03-01", "changes": [
      {"key": ")") + kFactory + R"(", "operation": "changed", "old_value": true, "value": false},
      {"key": "order.vin", "operation": "added", "value": "unknown"}]},
    {"timestamp": "2024-03-05", "changes": [
      {"key": "details.tasks.deliveryAcceptance.gates", "operation": "changed",
       "old_value": [{"gate": "SERVICE_VISIT", "isBlocker": false}],
       "value": [{"gate": "SERVICE_VISIT", "isBlocker": true}, {"gate": "FINISHED_GOODS", "isBlocker": true}]},
      {"key": "order.vin", "operation": "changed", "old_value": "unknown", "value": "5YJ3"}]},
    {"timestamp": "not a date", "changes": [
      {"key": ")" + kFinished + R"(", "operation": "changed", "old_value": true, "value": false}]},
    {"timestamp": "2024-03-09", "changes": [
      {"key": ")" + kFinished + R"(", "operation": "changed", "old_value": true, "value": false},
      {"key": "details.tasks.registration.orderDetails.vehicleOdometer", "value": 30},
      {"key": "details.tasks.registration.orderDetails.vehicleOdometer", "value": "31", "hidden": false}]},
    {"timestamp": "2024-03-10", "changes": [
      {"key": ")" + kFinished + R"(", "operation": "changed", "old_value": true, "value": false}]}
  ]})");
}

TEST(HistorySignals, FirstTransitionsOfAThreeSnapshotHistory) {
  write_three_snapshot_history();
  const HistorySignals s = signals_from_history("RN1");
  EXPECT_EQ(s.factoryDoneTs, "2024-03-01");
  EXPECT_TRUE(s.factorySeenFalse);
  EXPECT_TRUE(s.factorySignalSeen);
  EXPECT_EQ(s.serviceStartedTs, "2024-03-05");
  EXPECT_TRUE(s.serviceSeenTrue);
  // The "not a date" entry comes first in the file but cannot supply a date, and 2024-03-10 is too
  // late to be the first transition.
  EXPECT_EQ(s.finishedGoodsTs, "2024-03-09");
  EXPECT_TRUE(s.finishedGoodsSeenFalse);
  // The VIN added on 2024-03-01 is "unknown", which is not meaningful text, so the date is that of
  // "5YJ3".
  EXPECT_EQ(s.vinTs, "2024-03-05");
  EXPECT_EQ(s.odometerBuiltTs, "2024-03-09");
  // A reference without entries yields default signals, not an error.
  EXPECT_EQ(signals_from_history("RN2"), HistorySignals{});

  // Signals follow every change of the history, ours and the file's.
  ASSERT_TRUE(append_history_changes(parse(R"([{"key": "RN2.order.vin", "value": "5YJ9"}])")));
  // The appended key begins with the order reference, "RN2.order.vin", and the change is found
  // under RN2 with today's local date.
  EXPECT_EQ(signals_from_history("RN2").vinTs, today_local_date());
  ASSERT_TRUE(history_delete_entry("RN2", 0, true, true));
  EXPECT_EQ(signals_from_history("RN2").vinTs, std::nullopt);
  // This replaces the file without going through the history functions. Signals still answering
  // from an earlier parse would give nullopt here instead of 2024-01-01.
  test::write_history_file(
      app_paths().history_path,
      R"({"RN2": [{"timestamp": "2024-01-01", "changes": [{"key": "order.vin", "value": "V"}]}]})");
  EXPECT_EQ(signals_from_history("RN2").vinTs, "2024-01-01");
}

TEST(DerivedState, SmallOrderWithHistory) {
  write_three_snapshot_history();
  // The expected timeline has no orderedDate: a null reservationDate and an orderBookedDate do not
  // supply one, whereas orderPlacedDate does in OrdersWithoutHistory.
  const Json order = parse(R"({"order": {"vin": "unknown"},
    "details": {"tasks": {"registration": {"orderDetails": {"vin": "5YJ3", "reservationDate": null,
                                                            "orderBookedDate": "2024-01-02"}},
                          "scheduling": {"deliveryAppointmentDate": "2024-05-02T14:30:00Z"}}}})");
  const OrderDerivedState before = derive_order_state("RN1", order, at("2024-05-01T00:00:00Z"));
  // The gate dates the build: builtDate is 2024-03-01 although the odometer signal says
  // 2024-03-09. Pickup has started but is not completed, since the instant is a day before the
  // appointment.
  EXPECT_EQ(
      compact_json(OrderedJson(before)),
      R"({"timeline":{"vinAssigned":true,"vinDate":"2024-03-05","builtCompleted":true,)"
      R"("builtDate":"2024-03-01","deliveryCenterStarted":true,"deliveryCenterCompleted":true,)"
      R"("deliveryCenterDate":"2024-03-05","readyStarted":true,"readyCompleted":true,)"
      R"("readyDate":"2024-03-09","pickupStarted":true,"pickupCompleted":false,)"
      R"("pickupDate":"2024-05-02"},"signals":{"factoryDoneTs":"2024-03-01",)"
      R"("factorySeenFalse":true,"factorySignalSeen":true,"serviceStartedTs":"2024-03-05",)"
      R"("serviceSeenTrue":true,"finishedGoodsTs":"2024-03-09","finishedGoodsSeenFalse":true,)"
      R"("vinTs":"2024-03-05","odometerBuiltTs":"2024-03-09","carBuilt":{"built":true,)"
      R"("source":"gate","date":"2024-03-01","hasGateSignal":true}}})");
  // The boundary is inclusive: at exactly 14:30 the pickup already counts as completed.
  EXPECT_TRUE(
      derive_order_state("RN1", order, at("2024-05-02T14:30:00Z")).timeline.pickupCompleted);

  // The command answers the same record.
  AppHandle app;
  // No instant is passed to the command. The appointment lies in 2024, so pickupCompleted is true
  // by now.
  const Answer answer = invoke_command(app, "order_derived_state_from_order",
                                       Json{{"orderReference", "RN1"}, {"detailedOrder", order}});
  ASSERT_TRUE(answer.ok);
  EXPECT_NE(answer.json.find(R"("pickupCompleted":true,"pickupDate":"2024-05-02")"),
            std::string::npos);
}

TEST(DerivedState, OrdersWithoutHistory) {
  // Called for its effect alone, so that no history written by another test gives RN9 any signals.
  fresh_app_paths();
  const Instant now = at("2025-01-01T00:00:00Z");
  // An offset does not shift the day: 23:30-05:00 is already 3 January in UTC, yet orderedDate
  // stays 2024-01-02. The " n/a " appointment is passed over and "next week" is kept as written.
  // The past appointment of 2024-05-01 leaves pickupCompleted false where readyCompleted is false
  // too. An odometer of 12 alone proves the car built, but gives no builtDate.
  const struct {
    const char* order;
    const char* timeline;
  } cases[] = {
      {"null",
       R"({"vinAssigned":false,"builtCompleted":false,"deliveryCenterStarted":false,"deliveryCenterCompleted":false,"readyStarted":false,"readyCompleted":false,"pickupStarted":false,"pickupCompleted":false})"},
      {R"({"details": {"tasks": {"registration": {"orderDetails": {"orderPlacedDate": "2024-01-02T23:30:00-05:00"}},
           "finalPayment": {"data": {"deliveryReadiness": {"formattedGates": {"FINISHED_GOODS": {"isBlocker": false}}}}},
           "scheduling": {"deliveryAppointmentDate": " n/a "}}},
          "view": {"deliveryAppointmentDate": "next week"}})",
       R"({"orderedDate":"2024-01-02","vinAssigned":false,"builtCompleted":false,"deliveryCenterStarted":false,"deliveryCenterCompleted":false,"readyStarted":false,"readyCompleted":true,"pickupStarted":true,"pickupCompleted":true,"pickupDate":"next week"})"},
      {R"({"order": {"appointmentDate": "2024-05-01"}})",
       R"({"vinAssigned":false,"builtCompleted":false,"deliveryCenterStarted":false,"deliveryCenterCompleted":false,"readyStarted":false,"readyCompleted":false,"pickupStarted":true,"pickupCompleted":false,"pickupDate":"2024-05-01"})"},
      {R"({"order": {"appointmentDate": "2030-05-01T10:00:00"}, "details": {"tasks": {"registration": {"orderDetails": {"vehicleOdometer": 12}}}}})",
       R"({"vinAssigned":false,"builtCompleted":true,"deliveryCenterStarted":true,"deliveryCenterCompleted":false,"readyStarted":false,"readyCompleted":false,"pickupStarted":true,"pickupCompleted":false,"pickupDate":"2030-05-01"})"},
  };
  for (const auto& c : cases) {
    const OrderDerivedState state = derive_order_state("RN9", parse(c.order), now);
    EXPECT_EQ(compact_json(OrderedJson(state.timeline)), c.timeline) << c.order;
  }
  // Flags are written even when false, while dates and the carBuilt source are left out when
  // unset.
  EXPECT_EQ(
      compact_json(OrderedJson(derive_order_state("RN9", Json(nullptr), now).signals)),
      R"({"factorySeenFalse":false,"factorySignalSeen":false,"serviceSeenTrue":false,"finishedGoodsSeenFalse":false,"carBuilt":{"built":false,"hasGateSignal":false}})");
}

}  // namespace
}  // namespace velk
