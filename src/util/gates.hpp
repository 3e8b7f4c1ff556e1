#pragma once
// Delivery gates of an order and the decision whether its car has been built.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/json.hpp"

namespace velk {

// Where the gate collections of an order may lie, searched in this order.
inline constexpr std::array<std::string_view, 5> GATE_POINTERS = {
    "/details/tasks/finalPayment/data/deliveryReadiness/formattedGates",
    "/details/tasks/finalPayment/data/deliveryReadinessDetail/formattedGates",
    "/details/tasks/finalPayment/data/deliveryReadiness/gates",
    "/details/tasks/finalPayment/data/deliveryReadinessDetail/gates",
    "/details/tasks/deliveryAcceptance/gates",
};
inline constexpr std::string_view ODOMETER_POINTER =
    "/details/tasks/registration/orderDetails/vehicleOdometer";
inline constexpr std::string_view VIEW_ODOMETER_POINTER = "/view/vehicleOdometer";

// true: the gate blocks; false: it does not; none: no boolean found.
using GateState = std::optional<bool>;
// Gate name (trimmed) to its isBlocker.
using GateMap = std::unordered_map<std::string, bool>;

// What the current order says about production.
struct BuildSignals {
  GateState factory_gate;
  bool odometer_built = false;
};

// Milestone dates and flags seen in an order's change history (dates are "%Y-%m-%d" texts).
struct HistorySignals {
  std::optional<std::string> factoryDoneTs;
  bool factorySeenFalse = false;
  bool factorySignalSeen = false;
  std::optional<std::string> serviceStartedTs;
  bool serviceSeenTrue = false;
  std::optional<std::string> finishedGoodsTs;
  bool finishedGoodsSeenFalse = false;
  std::optional<std::string> vinTs;
  std::optional<std::string> odometerBuiltTs;
  bool operator==(const HistorySignals&) const = default;
};

// Whether the car counts as built, and why.
struct CarBuiltSignal {
  bool built = false;
  std::optional<std::string> source;  // "gate" or "odometer"
  std::optional<std::string> date;
  bool hasGateSignal = false;
  bool operator==(const CarBuiltSignal&) const = default;
};
// Members built, source, date, hasGateSignal; absent source and date left out.
void to_json(OrderedJson& out, const CarBuiltSignal& signal);

// The isBlocker of a gate in the first gate collection that holds one for it.
GateState gate_blocker_state(const Json& order, std::string_view gate_name);
// A gates array as a map; none for anything else or when no element counts.
std::optional<GateMap> parse_gate_map(const Json* value);
// A reading (number, or text holding a decimal number) above 0 and not 30.
bool odometer_indicates_built(const Json& value);
// The FACTORY_GATE state and odometer reading of the current order.
BuildSignals current_build_signals(const Json& order);
// The built decision from the current order and what its history has seen.
CarBuiltSignal detect_car_built(const Json& order, const HistorySignals& history);

}  // namespace velk
