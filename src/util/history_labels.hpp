#pragma once
// Small process-wide tables that tell the history and the timeline how to treat some changes.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velk {

// Change keys whose values identify the car, with their display labels.
const std::unordered_map<std::string, std::string>& sensitive_field_labels();
// The display label of a sensitive change key (exact match), or none.
std::optional<std::string> sensitive_field_label(std::string_view key);

// Normalised labels (normalize_spaces) of the history rows that become timeline events.
const std::unordered_set<std::string>& timeline_event_labels();
// True when an already normalised label is one of them (the test does not normalise).
bool is_timeline_event_label(std::string_view normalized_label);

}  // namespace velk
