/*
 * Orders timeline events and builds two layouts from them, one for sharing and one for a single
 * merged list. The positioned comparators work on events paired with their list index, and one
 * template wraps, sorts and unwraps a list in place for them. Both layouts first split events into
 * dated and undated, order the groups separately and then move them back together. Nothing is kept
 * between calls.
 */
#include "util/orderings.hpp"

#include "util/text.hpp"
#include "util/time.hpp"

namespace velk {

void to_json(OrderedJson& out, const TimelineEvent& event) {
  out = OrderedJson::object();
  out["timestamp"] = event.timestamp;
  out["key"] = event.key;
  if (event.value) out["value"] = to_ordered_json(*event.value);
  if (event.operation) out["operation"] = *event.operation;
}

bool timeline_timestamp_less(const PositionedEvent& a, const PositionedEvent& b) {
  const int order = a.event.timestamp.compare(b.event.timestamp);
  if (order != 0) return order < 0;
  return a.position < b.position;
}

bool timeline_rank_less(const PositionedEvent& a, const PositionedEvent& b) {
  const unsigned rank_a = timeline_label_rank(a.event.key);
  const unsigned rank_b = timeline_label_rank(b.event.key);
  if (rank_a != rank_b) return rank_a < rank_b;
  return a.position < b.position;
}

// An event with a date key goes before one without. Position decides when the keys are equal or
// both are missing, so two different positions never tie.
bool timeline_entry_less(const PositionedEvent& a, const PositionedEvent& b) {
  const auto key_a = date_sort_key(a.event.timestamp);
  const auto key_b = date_sort_key(b.event.timestamp);
  if (key_a && key_b) {
    if (*key_a != *key_b) return *key_a < *key_b;
    return a.position < b.position;
  }
  if (key_a) return true;
  if (key_b) return false;
  return a.position < b.position;
}

namespace {

unsigned undated_label_rank(std::string_view label) {
  const std::string normal = normalize_spaces(label);
  if (normal == "vin") return 0;
  if (normal == "car built") return 1;
  return 10;
}

template <class Less>
void sort_positioned(std::vector<TimelineEvent>& events, Less less) {
  std::vector<PositionedEvent> positioned;
  positioned.reserve(events.size());
  // Moving the events out leaves emptied slots but keeps the list's size, so the loop after the
  // sort can write back by the same indexes.
  for (std::size_t i = 0; i < events.size(); ++i) {
    positioned.push_back({std::move(events[i]), i});
  }
  std::stable_sort(positioned.begin(), positioned.end(), less);
  for (std::size_t i = 0; i < events.size(); ++i) events[i] = std::move(positioned[i].event);
}

}  // namespace

bool timeline_label_less(const TimelineEvent& a, const TimelineEvent& b) {
  return undated_label_rank(a.key) < undated_label_rank(b.key);
}

// Blank timestamps are undated under either test. The test matters only for padded placeholders: "
// unknown " is undated when trimmed but counts as dated as written.
bool timeline_event_is_undated(const TimelineEvent& event, UndatedTest test) {
  const std::string_view kept = trim_unicode(event.timestamp);
  const std::string_view compared = test == UndatedTest::Trimmed ? kept : event.timestamp;
  return kept.empty() || equals_ignore_ascii_case(compared, "No tracking data") ||
         equals_ignore_ascii_case(compared, "unknown");
}

void sort_timeline_by_timestamp(std::vector<TimelineEvent>& events) {
  sort_positioned(events, timeline_timestamp_less);
}
void sort_timeline_by_rank(std::vector<TimelineEvent>& events) {
  sort_positioned(events, timeline_rank_less);
}
void sort_timeline_by_entry(std::vector<TimelineEvent>& events) {
  sort_positioned(events, timeline_entry_less);
}
void sort_timeline_by_label(std::vector<TimelineEvent>& events) {
  // Needs no positions: the comparator leaves equal ranks tied, and the stable sort keeps their
  // current order.
  std::stable_sort(events.begin(), events.end(), timeline_label_less);
}

std::vector<TimelineEvent> arrange_share_timeline(std::vector<TimelineEvent> current_events,
                                                  std::vector<TimelineEvent> history_events) {
  // Positions count across both groups in creation order; within each group that is the
  // group's own order, so sorting each group by its index gives the same ties.
  std::vector<TimelineEvent> dated, undated;
  for (auto& event : current_events) {
    const bool is_undated = timeline_event_is_undated(event, UndatedTest::Trimmed);
    (is_undated ? undated : dated).push_back(std::move(event));
  }
  sort_timeline_by_timestamp(dated);
  sort_timeline_by_rank(undated);
  std::vector<TimelineEvent> out;
  out.reserve(dated.size() + history_events.size() + undated.size());
  for (auto& e : dated) out.push_back(std::move(e));
  // History events keep the order they came in and are not tested for a date.
  for (auto& e : history_events) out.push_back(std::move(e));
  for (auto& e : undated) out.push_back(std::move(e));
  return out;
}

void arrange_timeline(std::vector<TimelineEvent>& events) {
  // Sorting before the split gives both groups this order, which the stable label sort below then
  // keeps among equal ranks.
  sort_timeline_by_entry(events);
  std::vector<TimelineEvent> dated, undated;
  for (auto& event : events) {
    (timeline_event_is_undated(event) ? undated : dated).push_back(std::move(event));
  }
  // Returning here keeps the entry order without a label sort, and the code below relies on a last
  // dated event existing.
  if (dated.empty()) {
    events = std::move(undated);
    return;
  }
  sort_timeline_by_label(undated);
  events.clear();
  events.reserve(dated.size() + undated.size());
  // Holds back the last dated event: D1, D2, D3 with undated "car built" and "vin" gives D1, D2,
  // vin, car built, D3. With one dated event the loop moves nothing.
  for (std::size_t i = 0; i + 1 < dated.size(); ++i) events.push_back(std::move(dated[i]));
  for (auto& e : undated) events.push_back(std::move(e));
  events.push_back(std::move(dated.back()));
}

}  // namespace velk
