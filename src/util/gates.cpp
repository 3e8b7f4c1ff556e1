/*
 * Decides from an order's JSON, and from flags gathered out of its history, whether the car counts
 * as built. Gate lookups try the candidate pointers in order and give a three-state answer, which
 * keeps an absent gate apart from one that does not block. A gate seen not blocking settles the
 * decision first, then one that blocks, and the odometer is asked only when the gate is unknown.
 */
#include "util/gates.hpp"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/text.hpp"

namespace velk {

void to_json(OrderedJson& out, const CarBuiltSignal& signal) {
  out = OrderedJson::object();
  out["built"] = signal.built;
  if (signal.source) out["source"] = *signal.source;
  if (signal.date) out["date"] = *signal.date;
  out["hasGateSignal"] = signal.hasGateSignal;
}

namespace {

std::optional<bool> boolean_member(const Json& object, std::string_view name) {
  // A member of another type, such as the text "true" or the number 1, counts as absent and is not
  // converted.
  const Json* value = json_member(object, name);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A whole decimal number: optional sign, digits with an optional fraction, optional exponent.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "+" do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

// Reads a decimal number the same way whatever the desktop's locale says about decimal points.
std::optional<double> parse_decimal(std::string_view text) {
  // The grammar is checked first because strtod_l alone would also take leading spaces,
  // hexadecimal, "inf" and "nan".
  if (!is_decimal_number(text)) return std::nullopt;
  // Created on the first call and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (!c_locale) return std::nullopt;
  // strtod_l needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;  // out of range: ±HUGE_VAL or a value near zero, as a reading should be
}

}  // namespace

GateState gate_blocker_state(const Json& order, std::string_view gate_name) {
  for (std::string_view pointer : GATE_POINTERS) {
    const Json* gates = json_at_pointer(order, pointer);
    if (!gates) continue;
    if (gates->is_object()) {
      const Json* gate = json_member(*gates, gate_name);
      if (gate && gate->is_object()) {
        // A gate without a boolean here does not end the search; the next pointer is tried.
        if (auto blocker = boolean_member(*gate, "isBlocker")) return blocker;
      }
    } else if (gates->is_array()) {
      for (const Json& item : gates->get_ref<const Json::array_t&>()) {
        if (!item.is_object()) continue;
        const Json* name = json_member(item, "gate");
        if (!name || !name->is_string() || name->get_ref<const std::string&>() != gate_name) {
          continue;
        }
        if (auto blocker = boolean_member(item, "isBlocker")) return blocker;
        break;  // the first element naming the gate decides for this array
      }
    }
  }
  return std::nullopt;
}

std::optional<GateMap> parse_gate_map(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  GateMap map;
  for (const Json& item : value->get_ref<const Json::array_t&>()) {
    if (!item.is_object()) continue;
    const Json* name = json_member(item, "gate");
    const auto blocker = boolean_member(item, "isBlocker");
    if (!name || !name->is_string() || !blocker) continue;
    std::string gate = trimmed(name->get_ref<const std::string&>());
    if (gate.empty()) continue;
    // For a repeated gate the last element wins, whereas gate_blocker_state stops at the first.
    map.insert_or_assign(std::move(gate), *blocker);
  }
  if (map.empty()) return std::nullopt;
  return map;
}

bool odometer_indicates_built(const Json& value) {
  std::optional<double> reading;
  if (value.is_number()) {
    reading = value.get<double>();
  } else if (value.is_string()) {
    reading = parse_decimal(trim_unicode(value.get_ref<const std::string&>()));
  }
  if (!reading) return false;
  const double x = *reading;
  // Doubles near 30 lie further apart than epsilon, so this excludes exactly 30: "30.0" gives
  // false, 30.1 gives true.
  return x > 0 && std::fabs(x - 30.0) > std::numeric_limits<double>::epsilon();
}

BuildSignals current_build_signals(const Json& order) {
  BuildSignals signals;
  signals.factory_gate = gate_blocker_state(order, "FACTORY_GATE");
  const Json* odometer = json_at_pointer(order, ODOMETER_POINTER);
  // The second place is read only when the first is absent; a null or unreadable value in the
  // first still hides it.
  if (!odometer) odometer = json_at_pointer(order, VIEW_ODOMETER_POINTER);
  signals.odometer_built = odometer && odometer_indicates_built(*odometer);
  return signals;
}

CarBuiltSignal detect_car_built(const Json& order, const HistorySignals& history) {
  const BuildSignals now = current_build_signals(order);
  // An empty state equals neither false nor true. A false once seen in the history outranks a gate
  // that blocks now.
  if (history.factorySeenFalse || now.factory_gate == false) {
    return {true, "gate", history.factoryDoneTs, true};
  }
  if (now.factory_gate == true) return {false, std::nullopt, std::nullopt, true};
  if (now.odometer_built) return {true, "odometer", history.odometerBuiltTs, false};
  return {};
}

}  // namespace velk
