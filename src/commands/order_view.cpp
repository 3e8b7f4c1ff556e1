/*
 * Builds the flat display view of an order and writes the entries that pair it with the raw data.
 * Lookups go through at_path, whose null result is carried along until it becomes a JSON null, so
 * incomplete input yields null members rather than errors. build_order_view combines the option
 * labels, store, delivery and financing parts; stored_order_view applies it to a stored record.
 * order_entries_text first makes the views, then hands each one with its record to
 * write_order_entry. The small readers at the end pick single facts out of records and orders.
 */
#include "commands/order_view.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

#include "util/text.hpp"

namespace velk {
namespace {

// The value at a path of object members; nullptr when a step is missing or not an object.
const Json* at_path(const Json& root, std::initializer_list<std::string_view> path) {
  // An empty path gives the root itself. The result points into `root`, so it is usable only while
  // that value lives unchanged.
  const Json* current = &root;
  for (std::string_view name : path) {
    current = json_member(*current, name);
    if (!current) return nullptr;
  }
  return current;
}

// A missing value and a stored null come out the same.
Json copy_or_null(const Json* value) { return value ? *value : Json(nullptr); }

// The details of a stored value that has none.
const Json& no_details() {
  // Being static, this can be handed out by reference: `details ? *details : no_details()` then
  // chooses between two existing objects and copies neither.
  static const Json details = Json{{"tasks", Json::object()}};
  return details;
}

// Accepting a null object lets callers pass on the result of a failed lookup without testing it
// first.
Json member_or_null(const Json* object, std::string_view name) {
  return object ? copy_or_null(at_path(*object, {name})) : Json(nullptr);
}

std::string text_or_empty(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

Json decoded_options(std::string_view codes, const LabelMap& label_en, const LabelMap& category) {
  Json out = Json::array();
  for (auto& [code, label] : option_labels_from_codes(codes, label_en)) {
    const auto it = category.find(code);
    // A code with no category keeps its plain label. With category "interiors", a code IN1
    // labelled Black becomes ["IN1", "Interior: Black"].
    const bool interior = it != category.end() && it->second == "interiors";
    out.push_back(Json::array({code, interior ? "Interior: " + label : label}));
  }
  return out;
}

void add_store(Json& view, const Json& details, const Json* locations) {
  // Stays null when there is no routing id, no locations object or no matching object entry; the
  // four store members are then still set, each to null.
  const Json* entry = nullptr;
  const Json* routing =
      at_path(details, {"tasks", "registration", "orderDetails", "vehicleRoutingLocation"});
  if (routing && locations && locations->is_object()) {
    // The locations file is keyed by the id as text: a text id is its own key (not its JSON
    // form with quotes), any other value its compact JSON (1234 -> "1234", null -> "null").
    const std::string key =
        routing->is_string() ? routing->get<std::string>() : compact_json(*routing);
    const auto& members = locations->get_ref<const Json::object_t&>();
    if (const auto it = members.find(key); it != members.end() && it->second.is_object()) {
      entry = &it->second;
    }
  }
  view["storeName"] = member_or_null(entry, "display_name");
  view["storeAddress"] = member_or_null(entry, "address");
  view["storePhone"] = member_or_null(entry, "phone");
  view["storeEmail"] = member_or_null(entry, "store_email");
}

Json financing(const Json& details) {
  const Json* data = at_path(details, {"tasks", "finalPayment", "data"});
  const Json* financing_details = data ? at_path(*data, {"financingDetails"}) : nullptr;
  // A missing or non-text order type becomes empty text, which differs from "CASH" and so does not
  // rule out financing below.
  const std::string order_type =
      text_or_empty(financing_details ? at_path(*financing_details, {"orderType"}) : nullptr);
  // The presence of financingIntent is what counts, not its value: even false or null selects
  // FINANCE, unless the order type is exactly "CASH". Without the payment data the result is the
  // CASH form with null amounts.
  const bool finance = data && at_path(*data, {"financingIntent"}) && order_type != "CASH";
  if (finance) {
    const Json* finance_details =
        financing_details ? at_path(*financing_details, {"zezuvFinanceDetails"}) : nullptr;
    return Json{{"amountDueFinancier", member_or_null(data, "amountDueFinancier")},
                {"approvedLoanAmount", member_or_null(finance_details, "approvedLoanAmount")},
                {"financialProduct", member_or_null(financing_details, "financialProductType")},
                {"interestRate", member_or_null(finance_details, "interestRate")},
                {"mileage", member_or_null(finance_details, "mileage")},
                {"mode", "FINANCE"},
                {"monthlyPayment", member_or_null(finance_details, "monthlyPayment")},
                {"partner", member_or_null(finance_details, "financePartnerName")},
                {"termsInMonths", member_or_null(finance_details, "termsInMonths")}};
  }
  const Json* first_payment = nullptr;
  // The emptiness test must come before the index, since reading element 0 of an empty const array
  // is undefined. Later payments are not shown.
  if (const Json* payments = data ? at_path(*data, {"paymentDetails"}) : nullptr;
      payments && payments->is_array() && !payments->empty()) {
    first_payment = &(*payments)[0];
  }
  return Json{{"accountBalance", member_or_null(data, "accountBalance")},
              {"amountDue", member_or_null(data, "amountDue")},
              {"amountPaid", member_or_null(first_payment, "amountPaid")},
              {"mode", "CASH"},
              {"paymentType", member_or_null(first_payment, "paymentType")}};
}

// Looks for the model in three passes over the same codes, from the surest source to the weakest.
// A whole pass finishes before the next starts, so a later code in the "models" category wins over
// an earlier one whose label merely contains "model".
std::optional<std::string> model_label(std::string_view codes, const LabelMap& label_en,
                                       const LabelMap& category) {
  const std::string_view text = trim_unicode(codes);
  if (text.empty()) return std::nullopt;
  // The first codes only, as the decoded options have them: each piece is upper-cased on its own,
  // so a list of any length is never copied whole.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The `<=` admits one last, empty piece after a trailing comma, which is dropped. For "MDLY, ab"
  // (8 characters) the first comma is at 4, giving MDLY and start 5; no further comma sets the end
  // to 8, giving AB and start 9, which stops the loop. Empty pieces do not count towards the
  // limit.
  while (start <= text.size() && pieces.size() < kMaxOptionCodes) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = to_upper_unicode(trim_unicode(text.substr(start, comma - start)));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = comma + 1;
  }
  for (const auto& piece : pieces) {
    const auto cat = category.find(piece);
    const auto label = label_en.find(piece);
    // Both maps must know the code: one categorised as a model but without a label is passed over,
    // and the search goes on.
    if (cat != category.end() && cat->second == "models" && label != label_en.end()) {
      return label->second;
    }
  }
  for (const auto& piece : pieces) {
    const auto label = label_en.find(piece);
    if (label != label_en.end() &&
        to_lower_unicode(label->second).find("model") != std::string::npos) {
      return label->second;
    }
  }
  // The last resort needs neither map, so these four codes get a name even when both are empty.
  // The pieces are already upper-cased, so "mdly" matches too.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kModelCodes = {{
      {"MDL3", "Model 3"}, {"MDLY", "Model Y"}, {"MDLS", "Model S"}, {"MDLX", "Model X"}}};
  for (const auto& piece : pieces) {
    for (const auto& [code, name] : kModelCodes) {
      if (piece == code) return std::string(name);
    }
  }
  return std::nullopt;
}

}  // namespace

Json build_order_view(const Json& order, const Json& details, const LabelMap& label_en,
                      const LabelMap& category, const Json* locations) {
  const Json* listed = at_path(order, {"mktOptions"});
  // A view into the order's own string, not a copy; it is used only within this call. Options that
  // are missing or not text count as no codes.
  const std::string_view codes =
      listed && listed->is_string() ? std::string_view(listed->get_ref<const std::string&>())
                                    : std::string_view();
  Json view = Json::object();
  view["decodedOptions"] = decoded_options(codes, label_en, category);
  add_store(view, details, locations);
  const Json* scheduling = at_path(details, {"tasks", "scheduling"});
  view["deliveryWindow"] = member_or_null(scheduling, "deliveryWindowDisplay");
  view["deliveryAppointmentDate"] = member_or_null(scheduling, "deliveryAppointmentDate");
  view["deliveryAddressTitle"] = member_or_null(scheduling, "deliveryAddressTitle");
  view["etaToDeliveryCenter"] =
      copy_or_null(at_path(details, {"tasks", "finalPayment", "data", "etaToDeliveryCenter"}));
  const Json* registration = at_path(details, {"tasks", "registration", "orderDetails"});
  view["vehicleOdometer"] = member_or_null(registration, "vehicleOdometer");
  view["vehicleOdometerType"] = member_or_null(registration, "vehicleOdometerType");
  view["financing"] = financing(details);
  // Unlike the other members, which are null when unknown, modelLabel is left out altogether when
  // no model is found.
  if (auto label = model_label(codes, label_en, category)) view["modelLabel"] = std::move(*label);
  return view;
}

const Json* details_received_at(const Json& record) {
  const Json* received = record.is_object() ? json_member(record, kDetailsReceivedKey) : nullptr;
  // The type must be an unsigned integer: text, fractions and negative numbers count as no time.
  // The pointer leads into the record, so it must be used before the record changes.
  return received && received->is_number_unsigned() ? received : nullptr;
}

bool details_missing(const Json& record) {
  const Json* missing = record.is_object() ? json_member(record, kDetailsMissingKey) : nullptr;
  // Only a boolean true counts. The type test comes first because get<bool>() throws on other
  // types.
  return missing && missing->is_boolean() && missing->get<bool>();
}

Json stored_order_view(const Json& value, const LabelMap& label_en, const LabelMap& category,
                       const Json* locations) {
  const Json* order = json_member(value, "order");
  if (!order || !order->is_object()) return Json(nullptr);
  const Json* details = json_member(value, "details");
  // Only an absent "details" is replaced; one that is present but null is passed on, and its
  // lookups then end in nulls.
  return build_order_view(*order, details ? *details : no_details(), label_en, category, locations);
}

void write_order_entry(CompactJsonWriter& out, const Json& value, const Json& view) {
  static const Json kNoOrder(nullptr);
  // Starts with a comma, so it can only follow a member already written, which is why "details" is
  // opened by hand below. Names are written without escaping and must need none.
  const auto member = [&](std::string_view name) {
    out.text(",\"");
    out.text(name);
    out.text("\":");
  };
  const Json* details = json_member(value, "details");
  const Json* order = json_member(value, "order");
  // The text is written directly, so the order of these statements is the order of the members;
  // moving one breaks the name order.
  out.text(R"({"details":)");
  out.value(details ? *details : no_details());
  if (details_missing(value)) {
    member(kDetailsMissingKey);
    out.text("true");
  }
  if (const Json* received = details_received_at(value)) {
    member(kDetailsReceivedKey);
    out.value(*received);
  }
  member("order");
  out.value(order ? *order : kNoOrder);
  member("view");
  out.value(view);
  out.text("}");
}

std::string order_entries_text(const std::vector<const Json*>& values, const LabelMap& label_en,
                               const LabelMap& category, const Json* locations) {
  // views[i] belongs to values[i], and both lists keep the same length. The pointers must be
  // non-null and their records must outlive the call.
  std::vector<Json> views;
  views.reserve(values.size());
  for (const Json* value : values) {
    views.push_back(stored_order_view(*value, label_en, category, locations));
  }
  // The callback may run more than once, for counting and for writing, so it only reads what was
  // prepared above and gives the same text each time. No values give "[]".
  return compact_json_text([&](CompactJsonWriter& out) {
    out.text("[");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.text(",");
      write_order_entry(out, *values[i], views[i]);
    }
    out.text("]");
  });
}

std::vector<const Json*> snapshot_values(const OrdersSnapshot& snapshot) {
  std::vector<const Json*> values;
  values.reserve(snapshot.size());
  // Binding by reference matters: the addresses are those of the snapshot's own values, so the
  // snapshot must outlive the list and keep its entries.
  for (const auto& [reference, value] : snapshot) values.push_back(&value);
  return values;
}

std::optional<std::string> find_locale_value(const std::vector<Json>& orders) {
  for (const Json& order : orders) {
    const Json* locale = order.is_object() ? at_path(order, {"locale"}) : nullptr;
    // Unusable locales are skipped rather than ending the search: with 5, then blanks, then "
    // de_DE ", the third order supplies "de_DE".
    if (!locale || !locale->is_string()) continue;
    std::string text = trimmed(locale->get_ref<const std::string&>());
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

}  // namespace velk
