#pragma once
// The display side of an order: the flat view the orders page shows beside the raw data, and the
// entries {details, order, view} built from fetched orders or from the stored snapshot.
#include <optional>
#include <string>
#include <vector>

#include "util/diff.hpp"
#include "util/json.hpp"
#include "util/option_labels.hpp"

namespace velk {

// Order reference -> stored order {details, order}, kept in byte order of the references.
using OrdersSnapshot = Json::object_t;

// The view of one order; `locations` is the parsed locations document or null.
Json build_order_view(const Json& order, const Json& details, const LabelMap& label_en,
                      const LabelMap& category, const Json* locations);
// {details, order, view} of a fetched order; the view is always built.
Json build_order_entry(const Json& order, Json details, const LabelMap& label_en,
                       const LabelMap& category, const Json* locations);
// The time a stored record's details last arrived (kDetailsReceivedKey, an unsigned number of
// milliseconds), or null when the record does not say.
const Json* details_received_at(const Json& record);
// Whether a stored record says that no details have arrived for it (kDetailsMissingKey true).
bool details_missing(const Json& record);
// One entry per stored value, in input order; a value without an object "order" gets no view.
// An entry also carries its record's kDetailsReceivedKey, and kDetailsMissingKey, when the
// record has them.
Json build_order_entries(const std::vector<Json>& values, const LabelMap& label_en,
                         const LabelMap& category, const Json* locations);
// The snapshot's values in ascending reference order.
std::vector<Json> snapshot_values(OrdersSnapshot snapshot);
// The first non-blank "locale" text of the orders, trimmed.
std::optional<std::string> find_locale_value(const std::vector<Json>& orders);

}  // namespace velk
