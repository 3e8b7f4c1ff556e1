#pragma once
// What an order's change history says about its milestones, and the six-step milestone strip of
// the orders page derived from the current order and that history.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/history.hpp"
#include "util/gates.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace velk {

inline constexpr std::string_view FACTORY_GATE_KEYS[] = {
    "details.tasks.finalPayment.data.deliveryReadiness.formattedGates.FACTORY_GATE.isBlocker",
    "details.tasks.finalPayment.data.deliveryReadinessDetail.formattedGates.FACTORY_GATE.isBlocker",
};
inline constexpr std::string_view SERVICE_VISIT_KEYS[] = {
    "details.tasks.finalPayment.data.deliveryReadiness.formattedGates.SERVICE_VISIT.isBlocker",
    "details.tasks.finalPayment.data.deliveryReadinessDetail.formattedGates.SERVICE_VISIT."
    "isBlocker",
};
inline constexpr std::string_view FINISHED_GOODS_KEYS[] = {
    "details.tasks.finalPayment.data.deliveryReadiness.formattedGates.FINISHED_GOODS.isBlocker",
    "details.tasks.finalPayment.data.deliveryReadinessDetail.formattedGates.FINISHED_GOODS."
    "isBlocker",
    "details.tasks.deliveryAcceptance.gates.FINISHED_GOODS.isBlocker",
};
inline constexpr std::string_view VIN_KEYS[] = {
    "order.vin",
    "details.tasks.registration.orderDetails.vin",
};
inline constexpr std::string_view ODOMETER_KEYS[] = {
    "details.tasks.registration.orderDetails.vehicleOdometer",
    "Vehicle Odometer",
};
inline constexpr std::string_view GATES_ARRAY_KEYS[] = {
    "details.tasks.finalPayment.data.deliveryReadiness.gates",
    "details.tasks.finalPayment.data.deliveryReadinessDetail.gates",
    "details.tasks.deliveryAcceptance.gates",
};

// True when the key (trimmed, leading numeric index segments dropped) equals or ends with one
// of the candidates.
bool history_key_matches(std::string_view key, std::span<const std::string_view> candidates);
// A present text that is neither blank nor "unknown" (ASCII case ignored).
bool is_meaningful_text(const Json* value);

// First milestone dates and seen flags of rows given in file order.
HistorySignals signals_from_rows(const std::vector<HistoryRow>& rows);
// The signals of an order's whole history (every change that is not hidden).
HistorySignals signals_from_history(const std::string& order_reference);
// Calls fn for each change of an order's list that the signals take something from (a flag seen
// or a date first): the list of these alone gives the same signals.
void for_each_signal_change(const Json& snapshots, const std::function<void(const Json&)>& fn);

// The history signals with the car-built decision.
struct OrderSignals {
  HistorySignals history;
  CarBuiltSignal carBuilt;
};
void to_json(OrderedJson& out, const OrderSignals& signals);

// The milestone flags and dates of the orders page's strip.
struct OrderSteps {
  std::optional<std::string> orderedDate;
  bool vinAssigned = false;
  std::optional<std::string> vinDate;
  bool builtCompleted = false;
  std::optional<std::string> builtDate;
  bool deliveryCenterStarted = false;
  bool deliveryCenterCompleted = false;
  std::optional<std::string> deliveryCenterDate;
  bool readyStarted = false;
  bool readyCompleted = false;
  std::optional<std::string> readyDate;
  bool pickupStarted = false;
  bool pickupCompleted = false;
  std::optional<std::string> pickupDate;
};
void to_json(OrderedJson& out, const OrderSteps& steps);

struct OrderDerivedState {
  OrderSteps timeline;
  OrderSignals signals;
};
void to_json(OrderedJson& out, const OrderDerivedState& state);

// signals_from_history plus detect_car_built on the current order.
OrderSignals compute_order_signals(const std::string& order_reference, const Json& order);
// The derived state as of `now` (the appointment counts as done at or before it).
OrderDerivedState derive_order_state(const std::string& order_reference, const Json& order,
                                     Instant now);
// Command: the derived state as of the system clock's now.
OrderDerivedState order_derived_state_from_order(std::string order_reference, Json detailed_order);

}  // namespace velk
