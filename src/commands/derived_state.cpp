/*
 * Reads milestones out of an order's change history and joins them with the current order into the
 * flags and dates of the strip. Rows pass a key filter and are folded one by one into a
 * HistorySignals, where flags only switch on and the first date found stays, so rows must come in
 * file order. The result is kept per order under a mutex until the history generation changes.
 * derive_order_state then adds what the current order's gates, VIN and appointment say.
 */
#include "commands/derived_state.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "util/text.hpp"

namespace velk {

namespace {

bool ascii_digits_only(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A missing or non-boolean value matches neither true nor false, so is_bool(v, false) is not the
// opposite of is_bool(v, true).
bool is_bool(const std::optional<Json>& value, bool expected) {
  return value && value->is_boolean() && value->get<bool>() == expected;
}

const Json* ptr(const std::optional<Json>& value) { return value ? &*value : nullptr; }

void set_once(std::optional<std::string>& slot, const std::string& date) {
  if (!slot) slot = date;
}

// An absent date leaves its key out of the object instead of writing null.
void put_date(OrderedJson& out, const char* key, const std::optional<std::string>& date) {
  if (date) out[key] = *date;
}

}  // namespace

namespace {

// The key as the lists compare it: trimmed, leading numeric index segments dropped.
std::string_view comparable_key(std::string_view key) {
  std::string_view rest = trim_unicode(key);
  // Each round cuts one numeric segment: "0.12.order.vin" becomes "12.order.vin", then
  // "order.vin", where "order" is no number and ends the loop.
  for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    if (!ascii_digits_only(rest.substr(0, dot))) break;
    rest.remove_prefix(dot + 1);
  }
  return rest;
}

bool ends_with_any(std::string_view key, std::span<const std::string_view> candidates) {
  for (std::string_view candidate : candidates) {
    if (key.ends_with(candidate)) return true;  // equality included
  }
  return false;
}

// Whether a change key can matter to any rule, so the other changes need no row at all.
bool matters_to_signals(const std::string& key) {
  if (key.empty()) return false;
  const std::string_view k = comparable_key(key);
  // Each key list used by add_row_signals must appear here too: a rule added there with a new list
  // would get no rows from for_each_signal_row.
  return ends_with_any(k, FACTORY_GATE_KEYS) || ends_with_any(k, SERVICE_VISIT_KEYS) ||
         ends_with_any(k, FINISHED_GOODS_KEYS) || ends_with_any(k, VIN_KEYS) ||
         ends_with_any(k, ODOMETER_KEYS) || ends_with_any(k, GATES_ARRAY_KEYS);
}

}  // namespace

bool history_key_matches(std::string_view key, std::span<const std::string_view> candidates) {
  if (key.empty()) return false;
  return ends_with_any(comparable_key(key), candidates);
}

bool is_meaningful_text(const Json* value) {
  if (!value || !value->is_string()) return false;
  const std::string_view text = trim_unicode(value->get_ref<const std::string&>());
  return !text.empty() && !equals_ignore_ascii_case(text, "unknown");
}

namespace {

// What one row adds to the signals of the rows before it: a flag seen or a first date, never
// anything taken back, so the rows that add nothing can go without changing the outcome.
void add_row_signals(HistorySignals& s, const HistoryRow& row) {
  // A row whose timestamp gives no date adds nothing at all, not even a seen flag.
  const auto date = date_from_text(row.timestamp);
  if (!date) return;
  const std::string& key = row.key;
  // Only a recorded step from true to false gives a date: a row going from nothing to false sets
  // both flags but leaves factoryDoneTs as it was.
  if (history_key_matches(key, FACTORY_GATE_KEYS) && row.value && row.value->is_boolean()) {
    s.factorySignalSeen = true;
    if (!row.value->get<bool>()) {
      s.factorySeenFalse = true;
      if (is_bool(row.old_value, true)) set_once(s.factoryDoneTs, *date);
    }
  }
  // This gate works the other way round: true is the state that counts, and a step from false to
  // true gives the date.
  if (history_key_matches(key, SERVICE_VISIT_KEYS) && is_bool(row.value, true)) {
    s.serviceSeenTrue = true;
    if (is_bool(row.old_value, false)) set_once(s.serviceStartedTs, *date);
  }
  if (history_key_matches(key, FINISHED_GOODS_KEYS) && is_bool(row.value, false)) {
    s.finishedGoodsSeenFalse = true;
    if (is_bool(row.old_value, true)) set_once(s.finishedGoodsTs, *date);
  }
  // No old value is asked for here: the first dated row with a usable VIN text gives the date.
  if (!s.vinTs && history_key_matches(key, VIN_KEYS) && is_meaningful_text(ptr(row.value))) {
    s.vinTs = *date;
  }
  if (!s.odometerBuiltTs && history_key_matches(key, ODOMETER_KEYS) && row.value &&
      odometer_indicates_built(*row.value)) {
    s.odometerBuiltTs = *date;
  }
  if (history_key_matches(key, GATES_ARRAY_KEYS)) {
    // One row here holds a whole set of gates, so it can feed all three milestones. An unreadable
    // new value ends the row; an unreadable old one still lets flags be set.
    const auto now = parse_gate_map(ptr(row.value));
    if (!now) return;
    const auto before = parse_gate_map(ptr(row.old_value));
    // An empty answer, for a gate the old value lacked, equals neither true nor false, so a gate
    // that first appears is seen without being dated.
    auto was = [&](const char* gate) -> std::optional<bool> {
      if (!before) return std::nullopt;
      auto it = before->find(gate);
      return it == before->end() ? std::nullopt : std::optional<bool>(it->second);
    };
    if (auto it = now->find("FACTORY_GATE"); it != now->end()) {
      s.factorySignalSeen = true;
      if (!it->second) {
        s.factorySeenFalse = true;
        if (was("FACTORY_GATE") == true) set_once(s.factoryDoneTs, *date);
      }
    }
    if (auto it = now->find("SERVICE_VISIT"); it != now->end() && it->second) {
      s.serviceSeenTrue = true;
      if (was("SERVICE_VISIT") == false) set_once(s.serviceStartedTs, *date);
    }
    if (auto it = now->find("FINISHED_GOODS"); it != now->end() && !it->second) {
      s.finishedGoodsSeenFalse = true;
      if (was("FINISHED_GOODS") == true) set_once(s.finishedGoodsTs, *date);
    }
  }
}

// The rows the signals are read from, as signals_from_history reads them.
void for_each_signal_row(const Json& snapshots,
                         const std::function<void(HistoryRow&& row, const Json& change)>& fn) {
  // Reading the signals and picking the changes that matter both go through here, so the two work
  // on the same rows with the same modes.
  for_each_history_row(snapshots, /*details_mode=*/true, /*share_mode=*/false,
                       /*all_keys_mode=*/true, matters_to_signals, fn);
}

}  // namespace

HistorySignals signals_from_rows(const std::vector<HistoryRow>& rows) {
  HistorySignals s;
  for (const HistoryRow& row : rows) add_row_signals(s, row);
  return s;
}

void for_each_signal_change(const Json& snapshots, const std::function<void(const Json&)>& fn) {
  HistorySignals s;
  for_each_signal_row(snapshots, [&](HistoryRow&& row, const Json& change) {
    // The copy shows whether this row changed anything. For two dated rows that both step the
    // factory gate from true to false, fn gets the first change and not the second, as flags and
    // date are already set.
    const HistorySignals before = s;
    add_row_signals(s, row);
    if (s != before) fn(change);
  });
}

namespace {

// The signals depend only on the history, so they are kept per order for as long as loads give
// the same history generation: a page render asks for them several times per order, and a
// history of years holds tens of thousands of changes.
struct SignalsMemo {
  std::mutex mutex;
  std::optional<std::uint64_t> generation;
  std::unordered_map<std::string, HistorySignals> by_reference;
};

SignalsMemo& signals_memo() {
  static SignalsMemo memo;
  return memo;
}

}  // namespace

HistorySignals signals_from_history(const std::string& order_reference) {
  const std::uint64_t generation = history_generation();
  SignalsMemo& memo = signals_memo();
  {
    std::lock_guard lock(memo.mutex);
    // All entries belong to one generation; a different one drops them together before the first
    // result of the new generation goes in.
    if (memo.generation != generation) {
      memo.generation = generation;
      memo.by_reference.clear();
    } else if (auto it = memo.by_reference.find(order_reference); it != memo.by_reference.end()) {
      return it->second;
    }
  }
  // The load runs without the lock, so other lookups need not wait for it; two threads may compute
  // the same order twice.
  const LoadedOrder loaded = load_order_history(order_reference);
  HistorySignals signals;
  if (loaded.snapshots) {
    for_each_signal_row(*loaded.snapshots,
                        [&](HistoryRow&& row, const Json&) { add_row_signals(signals, row); });
  }
  std::lock_guard lock(memo.mutex);
  // The history may have moved on between the first lock and the load. A result read at another
  // generation is returned but not kept, since storing it would mix generations in the memo.
  if (memo.generation == loaded.generation) {
    memo.by_reference.insert_or_assign(order_reference, signals);
  }
  return signals;
}

void to_json(OrderedJson& out, const OrderSignals& signals) {
  const HistorySignals& h = signals.history;
  out = OrderedJson::object();
  put_date(out, "factoryDoneTs", h.factoryDoneTs);
  out["factorySeenFalse"] = h.factorySeenFalse;
  out["factorySignalSeen"] = h.factorySignalSeen;
  put_date(out, "serviceStartedTs", h.serviceStartedTs);
  out["serviceSeenTrue"] = h.serviceSeenTrue;
  put_date(out, "finishedGoodsTs", h.finishedGoodsTs);
  out["finishedGoodsSeenFalse"] = h.finishedGoodsSeenFalse;
  put_date(out, "vinTs", h.vinTs);
  put_date(out, "odometerBuiltTs", h.odometerBuiltTs);
  out["carBuilt"] = OrderedJson(signals.carBuilt);
}

void to_json(OrderedJson& out, const OrderSteps& steps) {
  out = OrderedJson::object();
  put_date(out, "orderedDate", steps.orderedDate);
  out["vinAssigned"] = steps.vinAssigned;
  put_date(out, "vinDate", steps.vinDate);
  out["builtCompleted"] = steps.builtCompleted;
  put_date(out, "builtDate", steps.builtDate);
  out["deliveryCenterStarted"] = steps.deliveryCenterStarted;
  out["deliveryCenterCompleted"] = steps.deliveryCenterCompleted;
  put_date(out, "deliveryCenterDate", steps.deliveryCenterDate);
  out["readyStarted"] = steps.readyStarted;
  out["readyCompleted"] = steps.readyCompleted;
  put_date(out, "readyDate", steps.readyDate);
  out["pickupStarted"] = steps.pickupStarted;
  out["pickupCompleted"] = steps.pickupCompleted;
  put_date(out, "pickupDate", steps.pickupDate);
}

void to_json(OrderedJson& out, const OrderDerivedState& state) {
  out = OrderedJson::object();
  out["timeline"] = OrderedJson(state.timeline);
  out["signals"] = OrderedJson(state.signals);
}

OrderSignals compute_order_signals(const std::string& order_reference, const Json& order) {
  OrderSignals signals;
  signals.history = signals_from_history(order_reference);
  signals.carBuilt = detect_car_built(order, signals.history);
  return signals;
}

OrderDerivedState derive_order_state(const std::string& order_reference, const Json& order,
                                     Instant now) {
  OrderDerivedState state;
  state.signals = compute_order_signals(order_reference, order);
  const HistorySignals& h = state.signals.history;
  const CarBuiltSignal& car = state.signals.carBuilt;
  OrderSteps& steps = state.timeline;

  steps.vinAssigned =
      is_meaningful_text(json_at_pointer(order, "/order/vin")) ||
      is_meaningful_text(json_at_pointer(order, "/details/tasks/registration/orderDetails/vin"));
  const GateState service_visit = gate_blocker_state(order, "SERVICE_VISIT");
  const GateState finished_goods = gate_blocker_state(order, "FINISHED_GOODS");
  // The current gate or any past sighting is enough, so a step once seen in the history stays done
  // when the gate later changes back.
  const bool service = service_visit == true || h.serviceSeenTrue;
  const bool ready = finished_goods == false || h.finishedGoodsSeenFalse;

  const auto appointment = first_appointment_text(order);
  if (appointment) steps.pickupDate = display_date_or_text(*appointment);
  steps.pickupStarted = steps.pickupDate.has_value() || ready;
  // Without an appointment pickup is never complete, even if the car is ready. A readable time
  // decides against now, with equality counting as done; text that cannot be parsed falls back to
  // ready.
  if (!appointment) {
    steps.pickupCompleted = false;
  } else if (const auto at = parse_timestamp(*appointment)) {
    steps.pickupCompleted = *at <= now;
  } else {
    steps.pickupCompleted = ready;
  }

  // The first pointer that finds a value ends the search: with no reservationDate, orderPlacedDate
  // is tried next. A found value that is not a string also ends it, leaving orderedDate empty.
  for (const char* pointer : {"/details/tasks/registration/orderDetails/reservationDate",
                              "/details/tasks/registration/orderDetails/orderPlacedDate",
                              "/details/tasks/registration/orderDetails/orderBookedDate"}) {
    const Json* value = json_at_pointer(order, pointer);
    if (!value) continue;
    if (value->is_string())
      steps.orderedDate = display_date_or_text(value->get_ref<const std::string&>());
    break;
  }

  if (steps.vinAssigned) steps.vinDate = h.vinTs;
  steps.builtCompleted = car.built;
  // Each of these steps starts when the one before is complete: built opens the delivery center,
  // and service opens ready.
  steps.deliveryCenterStarted = car.built;
  steps.builtDate = car.date;
  steps.deliveryCenterCompleted = service;
  steps.deliveryCenterDate = h.serviceStartedTs;
  steps.readyStarted = service;
  steps.readyCompleted = ready;
  steps.readyDate = h.finishedGoodsTs;
  return state;
}

OrderDerivedState order_derived_state_from_order(std::string order_reference, Json detailed_order) {
  const Instant now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return derive_order_state(order_reference, detailed_order, now);
}

}  // namespace velk
