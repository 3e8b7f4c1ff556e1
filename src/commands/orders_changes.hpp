#pragma once
// Which changes a refresh records: whole orders' changes within a reserve of bytes of their own,
// the others waiting in the snapshot for a later refresh, and the debug records that tell why
// changes were not recorded. Only the refresh includes it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/orders.hpp"
#include "util/diff.hpp"

namespace velk::orders_detail {

// The changes of a refresh split by order.
struct ChangesToRecord {
  std::vector<ChangeView> recorded;
  // Orders whose changes did not fit beside the others: recorded by a later refresh.
  std::vector<std::string> waiting;
  // Orders whose changes alone pass the reserve: no refresh could record them.
  std::vector<std::string> too_large;
};
// Takes each order's changes whole, in the order found, while what they write (the order's
// snapshot in the history and their records in the answer) fits `reserve` bytes.
ChangesToRecord changes_to_record(std::vector<ChangeView> changes, std::size_t reserve);

// Puts the previous record of every waiting order back into `fetched` (an order the previous
// snapshot did not have is left out), so the next refresh finds its changes again; gives the
// fetched records taken out, by reference.
std::map<std::string, Json> keep_previous_records(OrdersSnapshot& fetched,
                                                  const OrdersSnapshot& previous,
                                                  const std::vector<std::string>& waiting);

// Why changes were not recorded, by what becomes of them.
enum class NotRecorded {
  SaveFailed,      // the history could not be written: the next refresh finds them again
  TooManyChanges,  // past the refresh's reserve: they wait for the next refresh
  TooLarge,        // no history or refresh could hold them: they are lost
};
// The debug record {"status": "history_append_failed", "kind", "error", "orders"}: the reason is
// the program's own text (English, with its figures); `orders` counts the orders concerned,
// when known.
Json not_recorded_record(NotRecorded kind, std::string reason,
                         std::optional<std::size_t> orders = std::nullopt);

}  // namespace velk::orders_detail
