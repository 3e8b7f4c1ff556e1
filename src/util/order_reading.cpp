#include "util/order_reading.hpp"

#include <array>
#include <string_view>

#include "util/gates.hpp"
#include "util/option_labels.hpp"
#include "util/time.hpp"

namespace velk {
namespace {

// Texts, numbers and flags the commands read, besides the appointment dates, the odometer and
// the gate lists, which their own modules list.
constexpr std::array<std::string_view, 17> kReadMembers = {
    "/referenceNumber",
    "/mktOptions",
    "/order/referenceNumber",
    "/order/vin",
    "/order/mktOptions",
    "/view/storeName",
    "/details/tasks/scheduling/deliveryAppointmentDate",
    "/details/tasks/scheduling/apptDateTimeAddressStr",
    "/details/tasks/scheduling/deliveryWindowDisplay",
    "/details/tasks/scheduling/deliveryAddressTitle",
    "/details/tasks/registration/orderDetails/reservationDate",
    "/details/tasks/registration/orderDetails/orderBookedDate",
    "/details/tasks/registration/orderDetails/orderPlacedDate",
    "/details/tasks/registration/orderDetails/vin",
    "/details/tasks/registration/expectedRegDate",
    "/details/tasks/finalPayment/data/etaToDeliveryCenter",
    "/view/vehicleOdometer",
};
constexpr std::string_view kDecodedOptions = "/view/decodedOptions";

// A value read only for its kind or as a scalar: containers are never looked into.
Json scalar_or_empty(const Json& value) {
  if (value.is_object()) return Json::object();
  if (value.is_array()) return Json::array();
  return value;
}

// A gate as the gate readers look at it.
Json gate_reading(const Json& gate) {
  if (!gate.is_object()) return scalar_or_empty(gate);
  Json kept = Json::object();
  for (const char* name : {"gate", "isBlocker"}) {
    if (const Json* member = json_member(gate, name)) kept[name] = scalar_or_empty(*member);
  }
  return kept;
}

// A gate list: an array of gates, or an object of gates by name.
Json gates_reading(const Json& gates) {
  if (gates.is_array()) {
    Json kept = Json::array();
    for (const Json& gate : gates.get_ref<const Json::array_t&>()) kept.push_back(gate_reading(gate));
    return kept;
  }
  if (gates.is_object()) {
    Json kept = Json::object();
    for (const auto& [name, gate] : gates.get_ref<const Json::object_t&>())
      kept[name] = gate_reading(gate);
    return kept;
  }
  return gates;
}

Json options_reading(const Json& decoded) {
  if (!decoded.is_array()) return scalar_or_empty(decoded);
  Json kept = Json::array();
  for (const Json& pair : decoded.get_ref<const Json::array_t&>()) {
    if (kept.size() == kMaxOptionCodes) break;
    if (!pair.is_array()) {
      kept.push_back(scalar_or_empty(pair));
      continue;
    }
    Json items = Json::array();
    for (std::size_t i = 0; i < pair.size() && i < 2; ++i) items.push_back(scalar_or_empty(pair[i]));
    kept.push_back(std::move(items));
  }
  return kept;
}

// Copies what `make` makes of the value at `pointer` into `kept`, with every container on the
// way there in its kind: objects as objects, anything else as scalar_or_empty gives it, so every
// lookup the commands make finds the same kinds on its way.
template <class Make>
void keep_at(const Json& entry, std::string_view pointer, Json& kept, Make make) {
  const Json* from = &entry;
  Json* to = &kept;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = pointer.find('/', start);
    const std::string name(pointer.substr(start, slash == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : slash - start));
    const Json* next = json_member(*from, name);
    if (!next) return;
    Json& slot = (*to)[name];
    if (slash == std::string_view::npos) {
      slot = make(*next);
      return;
    }
    if (!next->is_object()) {
      slot = scalar_or_empty(*next);
      return;
    }
    if (!slot.is_object()) slot = Json::object();
    from = next;
    to = &slot;
    start = slash + 1;
  }
}

}  // namespace

Json order_entry_reading(const Json& entry) {
  if (!entry.is_object()) return scalar_or_empty(entry);
  Json kept = Json::object();
  for (std::string_view pointer : kReadMembers) keep_at(entry, pointer, kept, scalar_or_empty);
  for (std::string_view pointer : APPOINTMENT_DATE_POINTERS)
    keep_at(entry, pointer, kept, scalar_or_empty);
  keep_at(entry, ODOMETER_POINTER, kept, scalar_or_empty);
  for (std::string_view pointer : GATE_POINTERS) keep_at(entry, pointer, kept, gates_reading);
  keep_at(entry, kDecodedOptions, kept, options_reading);
  return kept;
}

Json order_list_reading(const Json& orders) {
  if (orders.is_array()) {
    Json kept = Json::array();
    for (const Json& order : orders.get_ref<const Json::array_t&>())
      kept.push_back(order_entry_reading(order));
    return kept;
  }
  if (orders.is_object()) {
    Json kept = Json::object();
    for (const auto& [name, order] : orders.get_ref<const Json::object_t&>())
      kept[name] = order_entry_reading(order);
    return kept;
  }
  return order_entry_reading(orders);
}

}  // namespace velk
