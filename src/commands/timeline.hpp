#pragma once
// The timeline of one order: its dated milestones from the current order data and from the
// tracked history rows, normalised and ordered for display. Computed on demand, never stored.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/orderings.hpp"

namespace velk {

inline constexpr std::string_view kNoTrackingData = "No tracking data";

// The events of an order, finalised; share mode withholds VIN values and orders the events for
// the share text.
std::vector<TimelineEvent> build_timeline(const std::string& order_reference,
                                          const Json& detailed_order, bool share_mode);
// Rewrites every timestamp, fills in the appointment time and puts the events in display order.
void finalize_timeline(std::vector<TimelineEvent>& events, const Json& detailed_order);
// The final timestamp of one event, given the order's first appointment date.
std::string event_timestamp_text(const TimelineEvent& event,
                                 const std::optional<std::string>& appointment_date);
// The time of day of the delivery appointment, "HH:MM" (UTC) or as written in the order.
std::optional<std::string> delivery_appointment_time(const Json& detailed_order);
// True when some event's key equals the label (normal forms compared).
bool has_event_with_label(const std::vector<TimelineEvent>& events, std::string_view label);

// Command: the timeline of an order as the page shows it.
OrderedJson timeline_from_order(std::string order_reference, Json detailed_order);

// Calls fn for each change of an order's list that its timeline shows or dates the car by: the
// list of these alone gives the same events.
void for_each_timeline_change(const Json& snapshots, const std::function<void(const Json&)>& fn);

// Reads from the history what an order's milestones and timeline take of it (read once for
// both), so that the page asking for them next finds it read.
void prepare_order_history(const std::string& order_reference);

}  // namespace velk
