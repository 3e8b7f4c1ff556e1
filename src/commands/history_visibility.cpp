/*
 * Decides whether one stored history change is shown, and supplies the label tables that decision
 * rests on. The tables are built on first use and then only read, so references and pointers into
 * them stay valid while the program runs. A change passes through its own shape and hidden flag,
 * then the date rule with the tracked keys, then the label and ignored-prefix tests, and it is
 * dropped at the first one it fails. The pointer form holds the whole rule; the copying form only
 * wraps it, so the two cannot disagree.
 */
#include "commands/history_visibility.hpp"

#include <unordered_set>

#include "util/history_labels.hpp"

namespace velk {

namespace {

using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Union of the tracked and sensitive key paths, held apart from the labels because the date rule
// asks only about membership. The extra labels are left out on purpose: putting a key here makes
// its changes visible from earlier days outside details mode too.
const TextSet& tracked_keys() {
  // The initializer runs once, on the first call, and concurrent first callers wait for it.
  // Building it here rather than at namespace scope avoids depending on the order in which globals
  // of different source files are set up.
  static const TextSet set = [] {
    TextSet keys;
    for (const auto& [path, label] : history_field_labels()) keys.insert(path);
    for (const auto& [path, label] : sensitive_field_labels()) keys.insert(path);
    return keys;
  }();
  return set;
}

}  // namespace

const HistoryLabelMap& history_field_labels() {
  static const HistoryLabelMap map = {
      {"manual.note", "Manual note"},
      {"details.tasks.scheduling.deliveryWindowDisplay", "Delivery Window"},
      {"details.tasks.scheduling.deliveryAppointmentDate", "Delivery Appointment Date"},
      {"details.tasks.scheduling.deliveryAddressTitle", "Delivery Center"},
      {"details.tasks.finalPayment.data.etaToDeliveryCenter", "ETA to Delivery Center"},
      {"details.tasks.registration.orderDetails.vehicleRoutingLocation", "Routing Location"},
      {"details.tasks.registration.expectedRegDate", "Expected Registration Date"},
      {"details.orderStatus", "Order Status"},
      {"details.tasks.registration.orderDetails.reservationDate", "Reservation Date"},
      {"details.tasks.registration.orderDetails.orderBookedDate", "Order Booked Date"},
      {"details.tasks.registration.orderDetails.vehicleOdometer", "Vehicle Odometer"},
      {"order.modelCode", "Model"},
      {"order.mktOptions", "Configuration"},
  };
  return map;
}

// A vector keeps the order of the table, which the unordered maps would lose. Labels are not
// unique: two different paths both read "Amount Due", so a label cannot serve to identify a field.
const std::vector<std::pair<std::string, std::string>>& history_extra_labels() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"details.tasks.finalPayment.data.paymentDetails.amountPaid", "Amount Paid"},
      {"details.tasks.finalPayment.data.paymentDetails.paymentType", "Payment Method"},
      {"details.tasks.finalPayment.data.accountBalance", "Account Balance"},
      {"details.tasks.finalPayment.data.amountDue", "Amount Due"},
      {"details.tasks.finalPayment.data.financingDetails.financialProductType", "Finance Product"},
      {"details.tasks.finalPayment.data.financingDetails.zezuvFinanceDetails.financePartnerName",
       "Finance Partner"},
      {"details.tasks.finalPayment.data.financingDetails.zezuvFinanceDetails.monthlyPayment",
       "Monthly Payment"},
      {"details.tasks.finalPayment.data.financingDetails.zezuvFinanceDetails.termsInMonths",
       "Term (months)"},
      {"details.tasks.finalPayment.data.financingDetails.zezuvFinanceDetails.interestRate",
       "Interest Rate"},
      {"details.tasks.finalPayment.data.financingDetails.zezuvFinanceDetails.mileage",
       "Range per Year"},
      {"details.tasks.finalPayment.data.amountDueFinancier", "Financed Amount"},
      {"details.tasks.finalPayment.data.financingDetails.zezuvFinanceDetails.approvedLoanAmount",
       "Approved Amount"},
      {"details.tasks.finalPayment.data.paymentDetails", "Payment Details"},
      {"details.tasks.finalPayment.amountDue", "Amount Due"},
      {"details.tasks.finalPayment.data.amountDueAfterRefund", "Amount Due After Refund"},
      {"details.tasks.finalPayment.status", "Payment Status"},
      {"details.tasks.registration.orderDetails.vehicleId", "VehicleID"},
      {"details.tasks.registration.orderDetails.registrationStatus", "Registration Status"},
      {"details.tasks.finalPayment.data.vehicleregistration", "Vehicle Registration"},
      {"details.tasks.finalPayment.data.vehicleParts", "Vehicle Parts"},
  };
  return list;
}

const HistoryLabelMap& history_all_labels() {
  static const HistoryLabelMap map = [] {
    HistoryLabelMap all;
    // Later inserts replace earlier ones, so for a path found in several tables the extra label
    // wins over the sensitive one, and that over the tracked one. Reordering these loops could
    // change the text shown.
    for (const auto& [path, label] : history_field_labels()) all.insert_or_assign(path, label);
    for (const auto& [path, label] : sensitive_field_labels()) all.insert_or_assign(path, label);
    for (const auto& [path, label] : history_extra_labels()) all.insert_or_assign(path, label);
    return all;
  }();
  return map;
}

// Entries are matched as plain text prefixes, not as whole path parts. One ending in a dot covers
// what lies below it but not the parent itself: "details.state." matches "details.state.x" and not
// "details.state". One without a dot also matches longer names, as "order.vin" would match
// "order.vinText". An empty entry would match every key.
const std::vector<std::string>& history_ignored_fields() {
  static const std::vector<std::string> list = {
      "order.vin",
      "details.tasks.registration.orderDetails.vin",
      "details.tasks.registration.regData.orderDetails.vin",
      "details.tasks.finalPayment.data.vin",
      "details.tasks.tradeIn.isMatched",
      "details.tasks.registration.isMatched",
      "details.tasks.registration.orderDetails.vehicleModelYear",
      "details.state.",
      "details.strings.",
      "details.scheduling.card.",
      "details.scheduling.strings.",
      "details.tasks.carbonCredit.card.",
      "details.tasks.carbonCredit.strings.",
      "details.tasks.finalPayment.card.",
      "details.tasks.finalPayment.strings.",
      "details.tasks.scheduling.card.",
      "details.tasks.scheduling.strings.",
      "details.tasks.scheduling.isDeliveryEstimatesEnabled",
      "details.tasks.registration.orderDetails.isAvailableForMatch",
      "details.tasks.finalPayment.data.isAvailableForMatch",
      "details.tasks.finalPayment.data.agreementDetails",
      "details.tasks.finalPayment.data.vehicleId",
      "details.tasks.deliveryAcceptance.gates",
      "details.tasks.deliveryAcceptance.card.",
      "details.tasks.deliveryAcceptance.strings.",
      "details.tasks.deliveryDetails.regData.reggieRegistrationStatus",
      "details.tasks.deliveryDetails.strings.",
      "details.tasks.deliveryDetails.card.",
      "details.tasks.registration.card.",
      "details.tasks.registration.regData.reggieRegistrationStatus",
      "details.tasks.registration.strings.",
      "details.tasks.finalPayment.complete",
      "details.tasks.finalPayment.data.finalPaymentStatus",
      "details.tasks.scheduling.isInventoryOrMatched",
      "details.tasks.finalPayment.data.hasFinalInvoice",
      "details.tasks.finalPayment.data.hasActiveInvoice",
      "details.tasks.finalPayment.data.selfSchedulingDetails.deliveryLocationId",
      "details.tasks.finalPayment.data.selfSchedulingDetails.",
      "details.tasks.financing.card.",
      "details.tasks.financing.strings.",
      "details.tasks.tradeIn.card.",
      "details.tasks.tradeIn.strings.",
  };
  return list;
}

// Scans the list in order and stops at the first match; case matters, and an empty key matches
// none of the entries.
bool is_ignored_history_key(std::string_view key) {
  for (const std::string& prefix : history_ignored_fields()) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

// Needs the exact path, unlike the prefix test: "order.modelCode" is tracked, while a path below
// it needs its own entry.
bool is_tracked_history_key(std::string_view key) { return tracked_keys().contains(key); }

// The pointer refers to the shared table, so callers need not copy the label or free it.
const std::string* history_label_of(std::string_view key) {
  const HistoryLabelMap& all = history_all_labels();
  auto it = all.find(key);
  return it == all.end() ? nullptr : &it->second;
}

// The returned pointer refers to the string inside `change`, so it must not be used after that
// value is destroyed or modified. The timestamp and `today` are compared as whole text, so both
// must be in the same form; a timestamp that also carries a time of day would never equal a bare
// date.
const std::string* visible_change_key_ref(const Json& change, std::string_view snapshot_timestamp,
                                          std::string_view today, bool details_mode,
                                          bool all_keys_mode) {
  if (!change.is_object()) return nullptr;
  // Only a boolean true hides the change; a missing flag, or one of another type such as 1 or
  // "true", leaves it to the later tests.
  if (auto hidden = change.find("hidden");
      hidden != change.end() && hidden->is_boolean() && hidden->get<bool>()) {
    return nullptr;
  }
  // The key's type is checked before the reference is taken, because get_ref throws when the value
  // is not a string.
  auto key_it = change.find("key");
  if (key_it == change.end() || !key_it->is_string()) return nullptr;
  const std::string& key = key_it->get_ref<const std::string&>();
  // The conditions only ever hide a change, so they are tested cheapest first.
  if (!details_mode && snapshot_timestamp != today && !is_tracked_history_key(key)) return nullptr;
  // This lifts the label and prefix tests but not the date rule above: outside details mode, an
  // untracked key from an earlier day stays hidden even with all keys asked for.
  if (all_keys_mode) return &key;
  // A label alone is not enough, since an ignored prefix overrides it. The hash lookup goes first
  // and spares unlabelled keys the scan of the prefixes.
  if (!history_label_of(key) || is_ignored_history_key(key)) return nullptr;
  return &key;
}

std::optional<std::string> visible_change_key(const Json& change,
                                              std::string_view snapshot_timestamp,
                                              std::string_view today, bool details_mode,
                                              bool all_keys_mode) {
  const std::string* key =
      visible_change_key_ref(change, snapshot_timestamp, today, details_mode, all_keys_mode);
  // Copies the key, so the result may outlive `change`.
  return key ? std::optional<std::string>(*key) : std::nullopt;
}

}  // namespace velk
