#pragma once
// The order commands' answers parsed back into values, for tests and benchmarks that read them in
// code: the program itself only ever hands their text to the page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/order_view.hpp"
#include "commands/orders.hpp"

namespace velk {

// The refresh's answer (orders_fetch_text) parsed.
[[nodiscard]] Result<Json> orders_fetch(std::string access_token, bool save,
                                        std::optional<std::uint64_t> max_retries,
                                        std::optional<bool> write_history);
// The stored orders as entries made afresh, or null when there are none.
Json orders_get_cached();
// One entry per stored value, in input order, as the answers write them.
Json build_order_entries(const std::vector<Json>& values, const LabelMap& label_en,
                         const LabelMap& category, const Json* locations);

}  // namespace velk
