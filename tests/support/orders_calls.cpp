/*
 * Calls the order commands and parses the text they produce. A refresh hands a parse failure back
 * in its Result, while the other two functions go through parsed and throw.
 */
#include "support/orders_calls.hpp"

#include <stdexcept>

namespace velk {
namespace {

// The answers are the program's own text: one that does not parse fails the caller loudly.
Json parsed(const std::string& text) {
  auto value = parse_json(text);
  if (!value) throw std::runtime_error("an answer that does not parse: " + value.error());
  return std::move(*value);
}

}  // namespace

Result<Json> orders_fetch(std::string access_token, bool save,
                          std::optional<std::uint64_t> max_retries,
                          std::optional<bool> write_history) {
  VELK_TRY(std::string text,
           orders_fetch_text(std::move(access_token), save, max_retries, write_history));
  return parse_json(text);
}

Json orders_get_cached() {
  const CachedOrdersHandle snapshot = load_cached_orders_shared();
  // No stored orders and an empty set of them both give JSON null, so callers have one case to
  // check.
  if (!*snapshot || (*snapshot)->empty()) return Json(nullptr);
  return parsed(stored_order_entries_text(**snapshot));
}

Json build_order_entries(const std::vector<Json>& values, const LabelMap& label_en,
                         const LabelMap& category, const Json* locations) {
  // The pointers borrow from values, which outlives the call; their order is the input order.
  std::vector<const Json*> pointers;
  pointers.reserve(values.size());
  for (const Json& value : values) pointers.push_back(&value);
  return parsed(order_entries_text(pointers, label_en, category, locations));
}

}  // namespace velk
