/*
 * Builds the list of dated events for one order from its current JSON and its recorded history.
 * build_timeline collects events from both, lets the history win where both know a label, merges
 * them and hands the list to finalize_timeline, which settles timestamps and values before
 * arranging it. Labels are compared in their normalised form throughout. The filtered history rows
 * are shared between calls in a memo guarded by a mutex, which is emptied when the history
 * generation or the local day changes. for_each_timeline_change walks raw snapshots with the same
 * row filter.
 */
#include "commands/timeline.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "commands/derived_state.hpp"
#include "commands/history.hpp"
#include "commands/history_visibility.hpp"
#include "util/gates.hpp"
#include "util/history_labels.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velk {

namespace {

// The member `key` of `parent` when both are objects.
const Json* object_at(const Json* parent, const char* key) {
  // A null parent is accepted so that lookups can be nested without checks in between. The result
  // points into the parent's JSON and is valid only while that document lives unchanged.
  if (!parent || !parent->is_object()) return nullptr;
  auto it = parent->find(key);
  return it != parent->end() && it->is_object() ? &*it : nullptr;
}

// The text member `key` of `parent`, or null.
const std::string* text_at(const Json* parent, const char* key) {
  // Like object_at, this takes a null parent and returns a pointer into the document, so callers
  // copy the text before keeping it.
  if (!parent || !parent->is_object()) return nullptr;
  auto it = parent->find(key);
  return it != parent->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool passes_date_test(std::string_view text) { return is_date_shaped(trim_unicode(text)); }

TimelineEvent current_event(std::string timestamp, std::string key, Json value) {
  // The last field, the operation, stays empty here; events made directly from a history row carry
  // the row's operation there.
  return TimelineEvent{std::move(timestamp), std::move(key), std::move(value), std::nullopt};
}

// A current ETA or appointment date counts only when it names something.
bool usable_current_date(std::string_view normalized) {
  return !trim_unicode(normalized).empty() && normalized != "N/A";
}

// Normal forms of the labels that events carry, worked out once: every history label of the
// tables and the fixed labels of the events made here. Other keys are normalised on the spot.
const std::unordered_map<std::string, std::string>& known_label_forms() {
  // The map is built on the first call, which C++ makes thread-safe for a local static, and is
  // only read afterwards, so it needs no lock.
  static const std::unordered_map<std::string, std::string> forms = [] {
    std::unordered_map<std::string, std::string> map;
    for (const auto& [path, label] : history_all_labels())
      map.emplace(label, normalize_spaces(label));
    for (const char* label :
         {"Reservation", "Order Booked", "Delivery Window", "Expected Registration Date",
          "ETA to Delivery Center", "Delivery Appointment Date", "VIN", "CAR BUILT"}) {
      map.emplace(label, normalize_spaces(label));
    }
    return map;
  }();
  return forms;
}

// Literals compared with the result must be in normal form: "Delivery Window" is matched as
// "delivery window", and a literal with capitals would never match.
std::string label_form(const std::string& label) {
  const auto& forms = known_label_forms();
  auto it = forms.find(label);
  return it != forms.end() ? it->second : normalize_spaces(label);
}

// History rows the timeline reads: labels that become events, and the odometer.
bool matters_to_timeline(const std::string& key) {
  const std::string* label = history_label_of(key);
  if (!label) return false;
  const std::string form = label_form(*label);
  return form == "vehicle odometer" || is_timeline_event_label(form);
}

using SharedRows = std::shared_ptr<const std::vector<HistoryRow>>;

// The rows the timeline reads, kept per order and mode for as long as loads give the same history
// generation on the same day (changes of untracked fields show on the day they were recorded): a
// render builds every order's timeline, and a history of years holds tens of thousands of changes.
struct TimelineRowsMemo {
  // Guards all the fields below; generation and today describe every entry in rows, so the three
  // change together.
  std::mutex mutex;
  std::optional<std::uint64_t> generation;
  std::string today;
  // The key is the order reference with the share mode, since the two modes can give different
  // rows for the same order.
  std::map<std::pair<std::string, bool>, SharedRows> rows;
};

TimelineRowsMemo& timeline_rows_memo() {
  static TimelineRowsMemo memo;
  return memo;
}

// Returns the memo's rows or loads them. The lock is released during the load, so a slow load does
// not hold up other orders; two threads may then load the same order, which costs time but gives
// usable rows to both.
SharedRows timeline_rows(const std::string& order_reference, bool share_mode) {
  const std::uint64_t generation = history_generation();
  const std::string today = today_local_date();
  const auto key = std::make_pair(order_reference, share_mode);
  TimelineRowsMemo& memo = timeline_rows_memo();
  {
    std::lock_guard lock(memo.mutex);
    // An empty generation differs from any number, so the first call also takes this branch and
    // sets up the memo.
    if (memo.generation != generation || memo.today != today) {
      memo.generation = generation;
      memo.today = today;
      memo.rows.clear();
    } else if (auto it = memo.rows.find(key); it != memo.rows.end()) {
      // The shared pointer keeps the rows alive for the caller even if another thread clears the
      // memo meanwhile.
      return it->second;
    }
  }
  const LoadedOrder loaded = load_order_history(order_reference);
  auto rows = std::make_shared<const std::vector<HistoryRow>>(
      loaded.snapshots
          ? history_rows_of(*loaded.snapshots, /*details_mode=*/false, share_mode,
                            /*all_keys_mode=*/false, matters_to_timeline)
          : std::vector<HistoryRow>());
  std::lock_guard lock(memo.mutex);
  // The history or the day may have moved on during the load. If the memo stands at generation 7
  // and the load returns 8, the rows go to the caller but are not stored, because they would be
  // filed under the wrong generation.
  if (memo.generation == loaded.generation && memo.today == today) memo.rows[key] = rows;
  return rows;
}

}  // namespace

bool has_event_with_label(const std::vector<TimelineEvent>& events, std::string_view label) {
  // Both sides are normalised, so callers may pass the label in its display spelling.
  const std::string wanted = normalize_spaces(label);
  for (const TimelineEvent& event : events) {
    if (label_form(event.key) == wanted) return true;
  }
  return false;
}

// Tries the appointment date as an appointment text, then as text with a time of day in it. A date
// that yields no time falls through to the address text, and without that there is no time.
std::optional<std::string> delivery_appointment_time(const Json& detailed_order) {
  const Json* scheduling =
      object_at(object_at(object_at(&detailed_order, "details"), "tasks"), "scheduling");
  if (const std::string* date = text_at(scheduling, "deliveryAppointmentDate")) {
    if (auto time = appointment_time_text(*date)) return time;
    if (auto time = time_of_day_from_text(*date)) return time;
  }
  if (const std::string* address = text_at(scheduling, "apptDateTimeAddressStr")) {
    return time_of_day_from_text(*address);
  }
  return std::nullopt;
}

// The order of the tests decides the result. A blank timestamp gives the placeholder at once, even
// for an appointment; a date is kept; an appointment without a date of its own takes the order's
// appointment date; what normalises to nothing or "unknown" gives the placeholder, and other text
// stays as normalised.
std::string event_timestamp_text(const TimelineEvent& event,
                                 const std::optional<std::string>& appointment_date) {
  const std::string_view trimmed_ts = trim_unicode(event.timestamp);
  if (trimmed_ts.empty()) return std::string(kNoTrackingData);
  std::string normalized = normalize_timestamp(trimmed_ts);
  if (passes_date_test(normalized)) return normalized;
  if (label_form(event.key) == "delivery appointment date" && appointment_date &&
      passes_date_test(*appointment_date)) {
    return *appointment_date;
  }
  if (normalized.empty() || equals_ignore_ascii_case(normalized, "unknown")) {
    return std::string(kNoTrackingData);
  }
  return normalized;
}

void finalize_timeline(std::vector<TimelineEvent>& events, const Json& detailed_order) {
  const auto appointment_date = first_date_at_pointers(detailed_order, APPOINTMENT_DATE_POINTERS);
  const auto appointment_time = delivery_appointment_time(detailed_order);
  for (TimelineEvent& event : events) {
    event.timestamp = event_timestamp_text(event, appointment_date);
    if (appointment_time && label_form(event.key) == "delivery appointment date") {
      // A real text, such as a value recorded in the history, is kept. A missing, non-text, blank
      // or "n/a" value is replaced by the appointment time, which is how the current appointment
      // event, made with an empty value, gets its time.
      const bool keep =
          event.value && event.value->is_string() &&
          !trim_unicode(event.value->get_ref<const std::string&>()).empty() &&
          !equals_ignore_ascii_case(event.value->get_ref<const std::string&>(), "n/a");
      if (!keep) event.value = Json(*appointment_time);
    }
  }
  // This must come last, so that the arranging works on the final timestamps and values.
  arrange_timeline(events);
}

std::vector<TimelineEvent> build_timeline(const std::string& order_reference,
                                          const Json& detailed_order, bool share_mode) {
  // A missing section gives a null pointer here, and the lookups that use it then find nothing, so
  // its events are left out without an error.
  const Json* details = object_at(&detailed_order, "details");
  const Json* tasks = object_at(details, "tasks");
  const Json* scheduling = object_at(tasks, "scheduling");
  const Json* registration = object_at(tasks, "registration");
  const Json* order_details = object_at(registration, "orderDetails");
  const Json* payment = object_at(object_at(tasks, "finalPayment"), "data");

  std::vector<TimelineEvent> current;
  std::optional<std::string> reservation;
  if (order_details) {
    if (const std::string* date = text_at(order_details, "reservationDate")) {
      // Kept beyond this event because the first delivery window below is dated with it.
      reservation = normalize_timestamp(*date);
      current.push_back(current_event(*reservation, "Reservation", ""));
    }
    if (const std::string* date = text_at(order_details, "orderBookedDate")) {
      current.push_back(current_event(normalize_timestamp(*date), "Order Booked", ""));
    }
  }

  const HistorySignals signals = signals_from_history(order_reference);
  const CarBuiltSignal car = detect_car_built(detailed_order, signals);
  // When a gate signal exists and the car does not count as built, an odometer reading may not add
  // CAR BUILT. Without a gate signal the reading alone is enough.
  const bool gate_blocks = car.hasGateSignal && !car.built;

  std::vector<TimelineEvent> history;
  bool odometer_done = false;
  bool first_window_done = false;
  const SharedRows rows = timeline_rows(order_reference, share_mode);
  for (const HistoryRow& row : *rows) {
    const std::string label = label_form(row.key);
    if (label == "vehicle odometer") {
      if (row.value && !gate_blocks && !odometer_done && odometer_indicates_built(*row.value)) {
        history.push_back(TimelineEvent{row.timestamp, "CAR BUILT", Json(""), std::nullopt});
        odometer_done = true;
      }
      continue;
    }
    // A change row dates the new window, not the one before it, so the old value gets an event of
    // its own at the reservation date. For a change from "March" to "April", "March" is listed at
    // the reservation and "April" at the row's timestamp by the code below. The flag is set only
    // once a usable old value is found, so empty, "N/A" and "None" values let the search go on.
    if (label == "delivery window" && !first_window_done && reservation && row.old_value &&
        row.old_value->is_string()) {
      const std::string& old = row.old_value->get_ref<const std::string&>();
      if (!old.empty() && old != "N/A" && old != "None") {
        history.push_back(TimelineEvent{*reservation, "Delivery Window", Json(old), std::nullopt});
        first_window_done = true;
      }
    }
    if (is_timeline_event_label(label)) {
      std::optional<Json> value = row.value;
      const bool blank_value =
          !value || value->is_null() ||
          (value->is_string() && trim_unicode(value->get_ref<const std::string&>()).empty());
      // A removal often has no value left to show, so the word itself becomes the value; a removal
      // row that still has a value keeps it.
      if (equals_ignore_ascii_case(row.operation, "removed") && blank_value)
        value = Json("removed");
      history.push_back(TimelineEvent{row.timestamp, row.key, std::move(value), row.operation});
    }
  }

  std::unordered_set<std::string> history_labels;
  // Collected after the loop so that it includes the CAR BUILT and first window events added
  // there. Current data fills in only the labels missing from this set, which prevents double
  // entries.
  for (const TimelineEvent& event : history) history_labels.insert(label_form(event.key));
  auto not_in_history = [&](std::string_view label) {
    return !history_labels.contains(normalize_spaces(label));
  };
  if (const std::string* window = text_at(scheduling, "deliveryWindowDisplay");
      window && not_in_history("Delivery Window")) {
    // Without a booking date this stays empty outside share mode, and event_timestamp_text turns
    // it into the placeholder later.
    std::string timestamp;
    if (share_mode) {
      timestamp = kNoTrackingData;
    } else if (const std::string* booked = text_at(order_details, "orderBookedDate")) {
      timestamp = normalize_timestamp(*booked);
    }
    current.push_back(current_event(std::move(timestamp), "Delivery Window", Json(*window)));
  }
  if (const std::string* date = text_at(registration, "expectedRegDate");
      date && not_in_history("Expected Registration Date")) {
    current.push_back(current_event(normalize_timestamp(*date), "Expected Registration Date", ""));
  }
  if (const std::string* date = text_at(payment, "etaToDeliveryCenter");
      date && not_in_history("ETA to Delivery Center")) {
    std::string normalized = normalize_timestamp(*date);
    // A blank or "N/A" date adds no event at all, rather than one with a placeholder date.
    if (usable_current_date(normalized)) {
      current.push_back(current_event(std::move(normalized), "ETA to Delivery Center", ""));
    }
  }
  if (const std::string* date = text_at(scheduling, "deliveryAppointmentDate");
      date && not_in_history("Delivery Appointment Date")) {
    std::string normalized = normalize_timestamp(*date);
    if (usable_current_date(normalized)) {
      current.push_back(current_event(std::move(normalized), "Delivery Appointment Date", ""));
    }
  }
  if (not_in_history("VIN") && !has_event_with_label(current, "VIN")) {
    if (const std::string* vin = text_at(object_at(&detailed_order, "order"), "vin")) {
      const std::string_view trimmed_vin = trim_unicode(*vin);
      if (!trimmed_vin.empty()) {
        // The day the history first saw the VIN, as the milestone strip dates it; the change
        // itself may be one the timeline lists no row for.
        current.push_back(current_event(signals.vinTs.value_or(std::string(kNoTrackingData)),
                                        "VIN", Json(std::string(trimmed_vin))));
      }
    }
  }
  // The history may already hold this event from an odometer reading. A car that counts as built
  // without a date is still listed, with the placeholder as its timestamp.
  if (car.built && not_in_history("CAR BUILT") && !has_event_with_label(current, "CAR BUILT")) {
    const bool dated = car.date && !trim_unicode(*car.date).empty();
    current.push_back(
        current_event(dated ? *car.date : std::string(kNoTrackingData), "CAR BUILT", ""));
  }

  std::vector<TimelineEvent> events;
  // Share mode leaves the merging to arrange_share_timeline. Otherwise the current events are
  // simply followed by the history events, and finalize_timeline arranges them. Both lists are
  // moved from and must not be read after this.
  if (share_mode) {
    events = arrange_share_timeline(std::move(current), std::move(history));
  } else {
    events = std::move(current);
    for (TimelineEvent& event : history) events.push_back(std::move(event));
  }
  finalize_timeline(events, detailed_order);
  return events;
}

OrderedJson timeline_from_order(std::string order_reference, Json detailed_order) {
  OrderedJson out = OrderedJson::array();
  for (const TimelineEvent& event : build_timeline(order_reference, detailed_order, false)) {
    out.push_back(OrderedJson(event));
  }
  return out;
}

// Passes on the recorded change behind each row, not the row itself. It does not look at the gate
// signal, so it can report an odometer change for which build_timeline makes no CAR BUILT event.
void for_each_timeline_change(const Json& snapshots, const std::function<void(const Json&)>& fn) {
  bool odometer_done = false;
  for_each_history_row(snapshots, /*details_mode=*/false, /*share_mode=*/false,
                       /*all_keys_mode=*/false, matters_to_timeline,
                       [&](HistoryRow&& row, const Json& change) {
                         const std::string label = label_form(row.key);
                         if (label == "vehicle odometer") {
                           // Only the first reading that says built can date the car.
                           if (odometer_done || !row.value ||
                               !odometer_indicates_built(*row.value)) {
                             return;
                           }
                           odometer_done = true;
                           fn(change);
                         } else if (is_timeline_event_label(label)) {
                           fn(change);
                         }
                       });
}

// Runs the history work of build_timeline ahead of time and drops the results; what remains is the
// memo entry for the normal mode. A share timeline has its own key and still loads its rows on
// first use.
void prepare_order_history(const std::string& order_reference) {
  (void)signals_from_history(order_reference);
  (void)timeline_rows(order_reference, /*share_mode=*/false);
}

}  // namespace velk
