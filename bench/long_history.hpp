#pragma once
// A history of ten years for the benchmarks: 5,000 changes per order (about 1.2 MB each) in
// snapshots of ten. One change in 25 touches a tracked field (200 per order), the rest is the
// noise a refresh records (texts of cards and strings, ignored or unlabelled fields).
#include <fmt/format.h>

#include <string>
#include <vector>

#include "util/json.hpp"

namespace velk::bench {

inline constexpr int kChangesPerOrder = 5000;
inline constexpr int kChangesPerSnapshot = 10;

inline const char* const kHistoryKeys[] = {
    "details.orderStatus",
    "details.tasks.scheduling.deliveryWindowDisplay",
    "details.tasks.scheduling.deliveryAppointmentDate",
    "details.tasks.finalPayment.data.etaToDeliveryCenter",
    "details.tasks.registration.orderDetails.vehicleOdometer",
    "details.tasks.finalPayment.data.amountDue",
    "details.tasks.finalPayment.data.deliveryReadiness.formattedGates.FACTORY_GATE.isBlocker",
    "details.tasks.finalPayment.data.deliveryReadiness.gates",
    "details.strings.deliveryMessageSubtitle",
    "details.tasks.scheduling.card.messageBody",
    "order.vin",
    "details.tasks.registration.orderDetails.someUnlabelledField",
};

// Most refreshes change noise; the tracked fields change now and then.
inline int history_key_of(int i) {
  if (i % 25 == 0) return (i / 25) % 5;      // tracked fields
  if (i % 25 == 1) return 5 + (i / 25) % 3;  // amount due, factory gate, gates array
  return 8 + i % 4;                          // noise
}

inline Json history_change_value(int i, int key) {
  switch (key) {
    case 4:
      return i % 97;
    case 6:
      return i % 2 == 0;
    case 7:
      return Json::array({Json{{"gate", "FACTORY_GATE"}, {"isBlocker", i % 2 == 0}},
                          Json{{"gate", "SERVICE_VISIT"}, {"isBlocker", i % 3 == 0}}});
    case 5:
      return 1000.5 + i;
    default:
      return fmt::format("2024-{:02}-{:02}T10:{:02}:00Z text {}", 1 + i % 12, 1 + i % 28, i % 60,
                         i);
  }
}

// The history of the given orders, kChangesPerOrder changes each.
inline Json make_long_history(const std::vector<std::string>& references) {
  Json history = Json::object();
  for (const std::string& reference : references) {
    Json& list = history[reference];
    list = Json::array();
    for (int s = 0; s < kChangesPerOrder / kChangesPerSnapshot; ++s) {
      Json changes = Json::array();
      for (int c = 0; c < kChangesPerSnapshot; ++c) {
        const int i = s * kChangesPerSnapshot + c;
        const int key = history_key_of(i);
        changes.push_back(Json{{"key", kHistoryKeys[key]},
                               {"old_value", history_change_value(i + 1, key)},
                               {"operation", "changed"},
                               {"value", history_change_value(i, key)}});
      }
      list.push_back(Json{{"changes", std::move(changes)},
                          {"timestamp", fmt::format("2024-{:02}-{:02}", 1 + s % 12, 1 + s % 28)}});
    }
  }
  return history;
}

}  // namespace velk::bench
