/*
 * Checks the orders in which timeline events and backups are shown, and the JSON written for an
 * event. Events are built with event() and compared by their keys alone, so each expected list
 * reads as the resulting sequence. Several cases rest on stable sorting: elements that tie must
 * keep their input positions. The sort functions rearrange the vector in place, while the share
 * layout takes over two lists and returns one.
 */
#include "util/orderings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk {
namespace {

TimelineEvent event(std::string timestamp, std::string key) {
  return TimelineEvent{std::move(timestamp), std::move(key), std::nullopt, std::nullopt};
}

std::vector<std::string> keys(const std::vector<TimelineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.key);
  return out;
}

TEST(Orderings, FinalOrderPlacesUndatedBeforeTheLastDated) {
  // An empty text, "No tracking data" and "unknown" count as undated. The dated events sort to
  // Reservation, Order Booked, Order Status and Odd; the undated ones, ranked by label, go in just
  // before Odd.
  std::vector<TimelineEvent> events = {
      event("2024-05-03", "Order Status"),
      event("", "Delivery Window"),
      event("No tracking data", "CAR BUILT"),
      event("unknown", "VIN"),
      event("2024-05-01", "Reservation"),
      event("2024-05-02", "Order Booked"),
      event("soon", "Odd"),  // dated: text that is not a date, sorted after the dates
  };
  arrange_timeline(events);
  EXPECT_EQ(keys(events), (std::vector<std::string>{"Reservation", "Order Booked", "Order Status",
                                                    "VIN", "CAR BUILT", "Delivery Window", "Odd"}));
}

TEST(Orderings, FinalOrderWithoutDatedEventsKeepsTheInputOrder) {
  // With no dated event to stand before, the label ranking is not applied either, and "UNKNOWN"
  // shows that case does not matter.
  std::vector<TimelineEvent> events = {event("", "Delivery Window"),
                                       event("No tracking data", "CAR BUILT"),
                                       event("UNKNOWN", "VIN")};
  arrange_timeline(events);
  EXPECT_EQ(keys(events), (std::vector<std::string>{"Delivery Window", "CAR BUILT", "VIN"}));
  std::vector<TimelineEvent> empty;
  arrange_timeline(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(Orderings, EqualDatesKeepTheirPositions) {
  std::vector<TimelineEvent> events = {event("2024-05-01T08:00:00", "B"), event("2024-05-01", "A"),
                                       event("2024-04-30", "C")};
  sort_timeline_by_entry(events);  // date keys only: B and A tie and keep their order
  EXPECT_EQ(keys(events), (std::vector<std::string>{"C", "B", "A"}));
  // Starts from the order the first sort left, so A moving ahead of B comes from the whole texts.
  sort_timeline_by_timestamp(events);  // whole texts: the prefix sorts first
  EXPECT_EQ(keys(events), (std::vector<std::string>{"C", "A", "B"}));
}

TEST(Orderings, LabelRanksOfUndatedEvents) {
  // The three spellings of VIN share a rank and keep their input order. Doubled blanks inside a
  // label do not matter, but the whole label must match, so "VIN ASSIGNED" has no rank and goes
  // last.
  std::vector<TimelineEvent> events = {event("", "VIN ASSIGNED"), event("", " vin "),
                                       event("", "Car  Built"), event("", "VIN"), event("", "Vin")};
  sort_timeline_by_label(events);
  EXPECT_EQ(keys(events),
            (std::vector<std::string>{" vin ", "VIN", "Vin", "Car  Built", "VIN ASSIGNED"}));
}

TEST(Orderings, ShareLayout) {
  std::vector<TimelineEvent> current = {
      event("unknown", "Mystery"),        event("2024-05-02", "Order Booked"),
      event(" No tracking data ", "VIN"), event("2024-05-01", "Reservation"),
      event("", "Order Status"),          event("2024-05-01", "Delivery Window"),
  };
  // History follows the dated current events even though its date is earlier than theirs; the
  // undated events come after it, by label rank, with the unknown label last.
  std::vector<TimelineEvent> history = {event("2024-04-01", "History")};
  const auto out = arrange_share_timeline(std::move(current), std::move(history));
  EXPECT_EQ(keys(out), (std::vector<std::string>{"Reservation", "Delivery Window", "Order Booked",
                                                 "History", "Order Status", "VIN", "Mystery"}));
}

TEST(Orderings, BackupsNewerFirst) {
  // gathered records the input position, which tells the two backups of equal time apart: 1 must
  // stay ahead of 3.
  struct Backup {
    std::string modified;
    int gathered;
  };
  std::vector<Backup> backups = {{"2025-03-01T10:00:00+00:00", 1},
                                 {"2025-03-02T09:00:00+00:00", 2},
                                 {"2025-03-01T10:00:00+00:00", 3}};
  sort_backups_newer_first(backups);
  EXPECT_EQ(backups[0].gathered, 2);
  EXPECT_EQ(backups[1].gathered, 1);
  EXPECT_EQ(backups[2].gathered, 3);
}

TEST(Orderings, TimelineEventJsonLeavesOutAbsentMembers) {
  TimelineEvent full{"2024-05-01", "VIN", Json("X1"), "added"};
  EXPECT_EQ(compact_json(OrderedJson(full)),
            R"({"timestamp":"2024-05-01","key":"VIN","value":"X1","operation":"added"})");
  // The absent value and operation are left out instead of written as null, but an empty timestamp
  // is still written.
  EXPECT_EQ(compact_json(OrderedJson(event("", "CAR BUILT"))),
            R"({"timestamp":"","key":"CAR BUILT"})");
}

}  // namespace
}  // namespace velk
