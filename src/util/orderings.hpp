#pragma once
// The fixed orderings of timeline events and backups. Every one is applied as a stable sort.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velk {

// One dated (or undated) event of an order's timeline.
struct TimelineEvent {
  std::string timestamp;
  std::string key;
  std::optional<Json> value;
  std::optional<std::string> operation;
  bool operator==(const TimelineEvent&) const = default;
};
// Members in the order timestamp, key, value, operation; absent ones left out.
void to_json(OrderedJson& out, const TimelineEvent& event);

// An event paired with the position its list gave it, the last tie-break.
struct PositionedEvent {
  TimelineEvent event;
  std::size_t position = 0;
};

// Timestamps in byte order, then position.
bool timeline_timestamp_less(const PositionedEvent& a, const PositionedEvent& b);
// timeline_label_rank of the keys, then position.
bool timeline_rank_less(const PositionedEvent& a, const PositionedEvent& b);
// Date keys in byte order (events without one last), then position.
bool timeline_entry_less(const PositionedEvent& a, const PositionedEvent& b);
// Undated-event rank of the normalised keys: "vin" 0, "car built" 1, others 10.
bool timeline_label_less(const TimelineEvent& a, const TimelineEvent& b);

// How the placeholders are compared: the timestamp as it is, or trimmed first.
enum class UndatedTest { AsWritten, Trimmed };
// An event without a date: its timestamp is empty after trimming, or is "No tracking data" or
// "unknown" (ASCII case ignored).
bool timeline_event_is_undated(const TimelineEvent& event,
                               UndatedTest test = UndatedTest::AsWritten);

// Stable sorts of a list by one ordering, positions taken from the list's current order.
void sort_timeline_by_timestamp(std::vector<TimelineEvent>& events);
void sort_timeline_by_rank(std::vector<TimelineEvent>& events);
void sort_timeline_by_entry(std::vector<TimelineEvent>& events);
void sort_timeline_by_label(std::vector<TimelineEvent>& events);

// Share-mode layout of the current-field events around the history-row events: dated current
// events by timestamp, then the history events, then undated current events by rank.
std::vector<TimelineEvent> arrange_share_timeline(std::vector<TimelineEvent> current_events,
                                                  std::vector<TimelineEvent> history_events);
// Final order of a timeline whose timestamps are already normalised: by date key, then the
// undated events sorted by label rank and placed just before the last dated event (left in
// place when no event is dated).
void arrange_timeline(std::vector<TimelineEvent>& events);

// Newer backup first: b's `modified` text sorts before a's in byte order.
template <class Backup>
bool backup_newer_first(const Backup& a, const Backup& b) {
  return std::string_view(b.modified) < std::string_view(a.modified);
}
template <class Backup>
void sort_backups_newer_first(std::vector<Backup>& backups) {
  std::stable_sort(backups.begin(), backups.end(), backup_newer_first<Backup>);
}

}  // namespace velk
