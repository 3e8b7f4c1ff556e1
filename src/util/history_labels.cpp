/*
 * Answers exact-match queries against two fixed tables, one from change keys to display labels and
 * one of normalised row labels. Each table is built on first use inside a function-local static,
 * which the language initialises once even with several threads, and is only read afterwards.
 */
#include "util/history_labels.hpp"

#include "util/text.hpp"

namespace velk {

const std::unordered_map<std::string, std::string>& sensitive_field_labels() {
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> labels(1);
    labels.emplace("details.tasks.deliveryDetails.regData.orderDetails.vin", "VIN");
    return labels;
  }();
  return table;
}

std::optional<std::string> sensitive_field_label(std::string_view key) {
  const auto& table = sensitive_field_labels();
  // The key is copied because this map's default hash takes no string_view.
  const auto it = table.find(std::string(key));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

const std::unordered_set<std::string>& timeline_event_labels() {
  static const std::unordered_set<std::string> table = [] {
    static constexpr std::string_view kLabels[] = {
        "Reservation",
        "Order Booked",
        "Delivery Window",
        "Expected Registration Date",
        "ETA to Delivery Center",
        "Delivery Appointment Date",
        "VIN",
        "Manual note",
        "Order Status",
        "CAR BUILT",
        "Vehicle Odometer",
    };
    std::unordered_set<std::string> labels(std::size(kLabels));
    // Entries go through the same normalisation callers apply to their labels, otherwise an exact
    // lookup could miss.
    for (std::string_view label : kLabels) labels.insert(normalize_spaces(label));
    return labels;
  }();
  return table;
}

bool is_timeline_event_label(std::string_view normalized_label) {
  return timeline_event_labels().contains(std::string(normalized_label));
}

}  // namespace velk
