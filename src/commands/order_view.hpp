#pragma once
// The display side of an order: the flat view the orders page shows beside the raw data, and the
// entries {details, order, view} of fetched or stored orders, whose text is written in one place.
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
// The time a stored record's details last arrived (kDetailsReceivedKey, an unsigned number of
// milliseconds), or null when the record does not say.
const Json* details_received_at(const Json& record);
// Whether a stored record says that no details have arrived for it (kDetailsMissingKey true).
bool details_missing(const Json& record);
// The view of a stored value: built from its "order" and its "details" ({"tasks": {}} when it
// has none), or null when it has no object "order".
Json stored_order_view(const Json& value, const LabelMap& label_en, const LabelMap& category,
                       const Json* locations);
// Writes the entry of a stored value with its view, the one place an entry is written:
// {details, details_missing, details_received_at, order, view}, members in name order as a parsed
// object keeps them. "details" is {"tasks": {}} and "order" null when the value has none;
// kDetailsMissingKey only when the value says so, kDetailsReceivedKey only when it has that time.
void write_order_entry(CompactJsonWriter& out, const Json& value, const Json& view);
// The entries of stored values, in the order given, as the compact ASCII text of an array. Each
// view is built once, not once for counting the text and again for writing it.
std::string order_entries_text(const std::vector<const Json*>& values, const LabelMap& label_en,
                               const LabelMap& category, const Json* locations);
// The snapshot's values in ascending reference order, where the snapshot holds them.
std::vector<const Json*> snapshot_values(const OrdersSnapshot& snapshot);
// The first non-blank "locale" text of the orders, trimmed.
std::optional<std::string> find_locale_value(const std::vector<Json>& orders);

}  // namespace velk
