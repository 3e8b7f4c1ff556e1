/*
 * Checks how an order's event timeline is put together from the stored history rows and the order
 * JSON itself. The tests write a history file into a fresh data folder, call build_timeline or a
 * command through invoke_command, and compare the events as text lines. Order counts as much as
 * content, because undated events have a set place among the dated ones. The last two tests leave
 * the history aside and check the timestamp text and the appointment time on tables of cases.
 */
#include "commands/timeline.hpp"

#include <gtest/gtest.h>

#include "commands/history.hpp"
#include "lib.hpp"
#include "support/history_files.hpp"
#include "support/test_env.hpp"
#include "util/time.hpp"

namespace velk {
namespace {

using test::fresh_app_paths;
using test::write_file;

// The result of parse_json is dereferenced without a check, so the text must be valid JSON.
Json parse(const std::string& text) { return *parse_json(text); }

// One line per event: timestamp|key|value[|operation].
std::vector<std::string> lines(const std::vector<TimelineEvent>& events) {
  std::vector<std::string> out;
  for (const TimelineEvent& e : events) {
    // A missing value prints as a bare dash and an empty string as two quotes, so the expected
    // lines can tell them apart.
    std::string line = e.timestamp + "|" + e.key + "|" + (e.value ? compact_json(*e.value) : "-");
    if (e.operation) line += "|" + *e.operation;
    out.push_back(line);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(Timeline, HistoryRowsOdometerFirstKnownWindowAndRemovedValues) {
  const AppPaths& paths = fresh_app_paths();
  // The odometer rows probe when a car counts as built: 0 and 30 give no event, the text "12.5"
  // gives the one of 2024-03-03, and 100 after it adds no second.
  test::write_history_file(paths.history_path, R"({"RN1": [
    {"timestamp": "2024-02-15", "changes": [{"key": "details.tasks.scheduling.deliveryWindowDisplay",
      "operation": "changed", "old_value": "April", "value": "May"}]},
    {"timestamp": "2024-03-01", "changes": [{"key": "details.tasks.registration.orderDetails.vehicleOdometer", "value": 0}]},
    {"timestamp": "2024-03-02", "changes": [{"key": "details.tasks.registration.orderDetails.vehicleOdometer", "value": 30}]},
    {"timestamp": "2024-03-03", "changes": [{"key": "details.tasks.registration.orderDetails.vehicleOdometer", "value": "12.5"}]},
    {"timestamp": "2024-03-04", "changes": [{"key": "details.tasks.registration.orderDetails.vehicleOdometer", "value": 100}]},
    {"timestamp": "unknown", "changes": [{"key": "details.orderStatus", "operation": "removed", "old_value": "X"},
      {"key": "details.orderStatus", "operation": "removed", "old_value": "X", "value": 7}]}
  ]})");
  const Json order = parse(R"({"details": {"tasks": {
    "registration": {"orderDetails": {"reservationDate": "2024-01-05"}},
    "scheduling": {"deliveryWindowDisplay": "May", "deliveryAppointmentDate": "2024-05-02T14:30:00Z"}}}})");

  // April, the old value of the window change, is listed at the reservation date as the first
  // known window. A removed status without a value shows "removed", the one with a value shows 7.
  // Their timestamp "unknown" becomes "No tracking data", which puts them just before the last
  // dated event, the appointment.
  EXPECT_EQ(lines(build_timeline("RN1", order, false)),
            (Lines{"2024-01-05|Reservation|\"\"", "2024-01-05|Delivery Window|\"April\"",
                   "2024-02-15|Delivery Window|\"May\"|changed", "2024-03-03|CAR BUILT|\"\"",
                   "No tracking data|Order Status|\"removed\"|removed",
                   "No tracking data|Order Status|7|removed",
                   "2024-05-02|Delivery Appointment Date|\"14:30\""}));

  AppHandle app;
  // The answer is compared as raw text, which also fixes the field order and shows that an event
  // without an operation leaves that field out.
  const Answer answer = invoke_command(app, "timeline_from_order",
                                       Json{{"orderReference", "RN1"}, {"detailedOrder", order}});
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.json.starts_with(
      R"([{"timestamp":"2024-01-05","key":"Reservation","value":""},{"timestamp":"2024-01-05","key":"Delivery Window")"))
      << answer.json;
  EXPECT_NE(
      answer.json.find(
          R"({"timestamp":"2024-02-15","key":"Delivery Window","value":"May","operation":"changed"})"),
      std::string::npos);
}

TEST(Timeline, FollowsEveryChangeOfTheHistory) {
  // The rows are kept per order and mode between calls: each change of the history, and each
  // mode, gives its own.
  const AppPaths& paths = fresh_app_paths();
  const std::string window = "details.tasks.scheduling.deliveryWindowDisplay";
  test::write_history_file(paths.history_path, R"({"RN1": [
    {"timestamp": "2024-02-15", "changes": [{"key": ")" + window + R"(", "operation": "changed", "old_value": "April", "value": "May"}]}]})");
  // The order has no details, so the rows below come from the history alone. With no reservation
  // date to put it at, the old value April gets no row.
  const Json order = parse(R"({"order": {}})");
  EXPECT_EQ(lines(build_timeline("RN1", order, false)),
            (Lines{"2024-02-15|Delivery Window|\"May\"|changed"}));
  // Asked before RN2 has any history, so an empty result is already known for it, and the append
  // below must not be hidden by that answer.
  EXPECT_EQ(lines(build_timeline("RN2", order, false)), Lines{});

  // The part of the key before the first dot names the order, so this change is filed under RN2,
  // in a row dated today.
  ASSERT_TRUE(append_history_changes(parse(R"([{"key": "RN2.)" + window +
                                           R"(", "operation": "added", "value": "June"}])")));
  EXPECT_EQ(lines(build_timeline("RN2", order, false)),
            (Lines{today_local_date() + "|Delivery Window|\"June\"|added"}));
  ASSERT_TRUE(history_delete_entry("RN1", 0, std::nullopt, std::nullopt));
  EXPECT_EQ(lines(build_timeline("RN1", order, false)), Lines{});
  // This change goes straight to the file and not through the history functions, and the timeline
  // must follow it all the same.
  test::write_history_file(paths.history_path, R"({"RN1": [
    {"timestamp": "2024-03-01", "changes": [{"key": ")" + window + R"(", "operation": "changed", "old_value": "May", "value": "July"}]}]})");
  EXPECT_EQ(lines(build_timeline("RN1", order, false)),
            (Lines{"2024-03-01|Delivery Window|\"July\"|changed"}));
}

TEST(Timeline, UndatedEventsGoBeforeTheLastDatedOne) {
  fresh_app_paths();
  // The VIN loses the blanks around it, the odometer of 15 makes a car-built event without a date,
  // and the "N/A" arrival makes no event.
  const Json order = parse(R"({"order": {"vin": " VIN1 "}, "details": {"tasks": {
    "registration": {"orderDetails": {"reservationDate": "2024-01-05T10:00:00Z", "orderBookedDate": "2024-02-01",
                                      "vehicleOdometer": 15},
                     "expectedRegDate": "2024-03-10"},
    "scheduling": {"deliveryWindowDisplay": "May"},
    "finalPayment": {"data": {"etaToDeliveryCenter": "N/A"}}}}})");
  // The window has no history row and takes 2024-02-01, the booked date, not the earlier
  // reservation date. VIN and CAR BUILT have no date and stand before 2024-03-10, the last dated
  // event.
  EXPECT_EQ(
      lines(build_timeline("RN1", order, false)),
      (Lines{"2024-01-05|Reservation|\"\"", "2024-02-01|Order Booked|\"\"",
             "2024-02-01|Delivery Window|\"May\"", "No tracking data|VIN|\"VIN1\"",
             "No tracking data|CAR BUILT|\"\"", "2024-03-10|Expected Registration Date|\"\""}));
  // Share mode: the current window is undated and stands with the other undated events.
  EXPECT_EQ(lines(build_timeline("RN1", order, true)),
            (Lines{"2024-01-05|Reservation|\"\"", "2024-02-01|Order Booked|\"\"",
                   "No tracking data|VIN|\"VIN1\"", "No tracking data|CAR BUILT|\"\"",
                   "No tracking data|Delivery Window|\"May\"",
                   "2024-03-10|Expected Registration Date|\"\""}));

  // No dated event at all: the assembled order stays.
  const Json undated = parse(R"({"order": {"vin": "VIN1"}, "details": {"tasks": {
    "registration": {"orderDetails": {"vehicleOdometer": 15}}, "scheduling": {"deliveryWindowDisplay": "May"}}}})");
  EXPECT_EQ(lines(build_timeline("RN1", undated, false)),
            (Lines{"No tracking data|Delivery Window|\"May\"", "No tracking data|VIN|\"VIN1\"",
                   "No tracking data|CAR BUILT|\"\""}));
  EXPECT_TRUE(build_timeline("RN1", Json(nullptr), false).empty());
}

// The milestone strip dates the VIN by the first history row that brought it; the timeline and
// the share text give the VIN the same date, also when that row is one the timeline lists no
// event for.
TEST(Timeline, VinDatedAsTheMilestoneStripDatesIt) {
  const Json order = parse(R"({"order": {"referenceNumber": "RN1", "vin": "VIN1"}})");
  for (const char* key : {"order.vin", "details.tasks.registration.orderDetails.vin"}) {
    SCOPED_TRACE(key);
    // A fresh folder in each round keeps the row of the first key from dating the VIN in the
    // second.
    const AppPaths& paths = fresh_app_paths();
    test::write_history_file(paths.history_path,
                             std::string(R"({"RN1": [{"timestamp": "2026-12-18T09:15:00",
                               "changes": [{"key": ")") +
                                 key + R"(", "operation": "added", "value": "VIN1"}]}]})");
    AppHandle app;
    const Json args{{"orderReference", "RN1"}, {"detailedOrder", order}};
    const Answer strip = invoke_command(app, "order_derived_state_from_order", args);
    ASSERT_TRUE(strip.ok) << strip.json;
    EXPECT_EQ(parse(strip.json)["timeline"]["vinDate"], "2026-12-18");

    const Answer timeline = invoke_command(app, "timeline_from_order", args);
    ASSERT_TRUE(timeline.ok) << timeline.json;
    EXPECT_EQ(parse(timeline.json),
              parse(R"([{"timestamp": "2026-12-18", "key": "VIN", "value": "VIN1"}])"));

    // No order reference is passed here, so the history row under RN1 has to be found through the
    // referenceNumber inside the order.
    const Answer share =
        invoke_command(app, "share_generate", Json{{"detailedOrder", order}, {"lang", "en"}});
    ASSERT_TRUE(share.ok) << share.json;
    EXPECT_NE(parse(share.json).get<std::string>().find("- 2026-12-18: VIN ASSIGNED\n"),
              std::string::npos)
        << share.json;
  }
}

TEST(Timeline, GateBlockingStopsCarBuiltEvents) {
  const AppPaths& paths = fresh_app_paths();
  // An odometer of 12 makes a car-built event by itself, as the second half shows, so the empty
  // result of the first half is due to the blocking gate.
  test::write_history_file(paths.history_path, R"({"RN1": [{"timestamp": "2024-03-03", "changes": [
    {"key": "details.tasks.registration.orderDetails.vehicleOdometer", "value": 12}]}]})");
  const Json blocked =
      parse(R"({"details": {"tasks": {"finalPayment": {"data": {"deliveryReadiness":
    {"formattedGates": {"FACTORY_GATE": {"isBlocker": true}}}}}}}})");
  EXPECT_TRUE(build_timeline("RN1", blocked, false).empty());
  const Json open = parse(R"({"details": {"tasks": {"finalPayment": {"data": {"deliveryReadiness":
    {"formattedGates": {"FACTORY_GATE": {"isBlocker": false}}}}}}}})");
  // Built by the gate without a recorded date; the odometer row already made the event.
  EXPECT_EQ(lines(build_timeline("RN1", open, false)), (Lines{"2024-03-03|CAR BUILT|\"\""}));
}

TEST(Timeline, EventTimestampText) {
  const std::optional<std::string> d = "2024-05-01";
  // A timestamp with a date keeps the day as written: 23:30 at -05:00 is already May 3 in UTC, yet
  // the result is 2024-05-02. The text "Scheduled" stays, unless the key is the appointment one
  // and a date is given; that key matches in spite of case and doubled blanks.
  const struct {
    const char* timestamp;
    const char* key;
    std::optional<std::string> date;
    const char* result;
  } cases[] = {
      {"  ", "VIN", d, "No tracking data"},
      {" 2024-05-02T23:30:00-05:00 ", "VIN", d, "2024-05-02"},
      {"Scheduled", "Delivery  appointment DATE", d, "2024-05-01"},
      {"Scheduled", "Delivery Appointment Date", std::nullopt, "Scheduled"},
      {"Scheduled", "Order Status", d, "Scheduled"},
      {"UNKNOWN", "Order Status", d, "No tracking data"},
  };
  for (const auto& c : cases) {
    const TimelineEvent event{c.timestamp, c.key, std::nullopt, std::nullopt};
    EXPECT_EQ(event_timestamp_text(event, c.date), c.result) << c.timestamp << " / " << c.key;
  }
}

TEST(Timeline, DeliveryAppointmentTime) {
  // A full timestamp is turned into UTC, so 10:30 at +02:00 gives 08:30. In free text the last
  // time counts, 11:30 after 9:00, and it is kept as written, such as 9:15 without a leading zero.
  // When the date field is not text or holds no time, apptDateTimeAddressStr is searched next.
  const struct {
    const char* scheduling;
    std::optional<std::string> time;
  } cases[] = {
      {R"({"deliveryAppointmentDate": "2024-05-01T10:30:00+02:00"})", "08:30"},
      {R"({"deliveryAppointmentDate": "May 1, between 9:00 and 11:30"})", "11:30"},
      {R"({"deliveryAppointmentDate": "May 1", "apptDateTimeAddressStr": "Pickup 9:15 AM"})",
       "9:15"},
      {R"({"deliveryAppointmentDate": 5, "apptDateTimeAddressStr": "at 14:00"})", "14:00"},
      {R"({"deliveryAppointmentDate": "2024-05-01"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json order = Json{{"details", {{"tasks", {{"scheduling", parse(c.scheduling)}}}}}};
    EXPECT_EQ(delivery_appointment_time(order), c.time) << c.scheduling;
  }
  // A history appointment event keeps its own date text as value; a blank one gets the time.
  std::vector<TimelineEvent> events = {
      {"2024-05-01", "Delivery Appointment Date", Json("2024-05-01"), "changed"},
      {"2024-05-02", "Delivery Appointment Date", Json("N/A"), "changed"},
      {"2024-05-03", "Delivery Appointment Date", Json(" n/a"), "changed"},
  };
  // Changes the events in place, with the 08:30 of the first case as the time to fill in. "N/A" is
  // replaced, but " n/a", with its blank and lower case, stays.
  finalize_timeline(events,
                    Json{{"details", {{"tasks", {{"scheduling", parse(cases[0].scheduling)}}}}}});
  EXPECT_EQ(lines(events), (Lines{"2024-05-01|Delivery Appointment Date|\"2024-05-01\"|changed",
                                  "2024-05-02|Delivery Appointment Date|\"08:30\"|changed",
                                  "2024-05-03|Delivery Appointment Date|\" n/a\"|changed"}));
}

}  // namespace
}  // namespace velk
