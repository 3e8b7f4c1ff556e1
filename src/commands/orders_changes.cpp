/*
 * Splits a refresh's changes, order by order, into those that fit a byte reserve and those that
 * don't. For orders left waiting, the stored record is then put back into the fetched snapshot, so
 * a later comparison can still find their changes. A small JSON record reports what was not
 * recorded.
 */
#include "commands/orders_changes.hpp"

#include <span>

#include "commands/history.hpp"

namespace velk::orders_detail {

namespace {

// What the changes of one order write: the order's snapshot in the history and each record in
// the answer.
std::size_t written_bytes(std::span<const ChangeView> changes) {
  std::size_t bytes = history_snapshot_text_size(changes);
  for (const ChangeView& change : changes) bytes += change_view_text_size(change);
  return bytes;
}

}  // namespace

// Takes an order's changes whole or not at all, and goes on past one that doesn't fit: with a
// reserve of 48 and orders of 30, 25, 50 and 10, it records 30 and 10, 25 waits and 50 is too
// large.
ChangesToRecord changes_to_record(std::vector<ChangeView> changes, std::size_t reserve) {
  ChangesToRecord out;
  std::size_t used = 0;
  // An order's changes stand together: the comparison walks one order at a time.
  for (auto begin = changes.begin(); begin != changes.end();) {
    const std::string* reference = begin->order_reference;
    // Compares addresses, not text, so an order's changes must share one reference string.
    auto end = begin;
    while (end != changes.end() && end->order_reference == reference) ++end;
    const std::size_t bytes = written_bytes({begin, end});
    // `used` never exceeds `reserve`, so the subtraction can't wrap.
    if (bytes <= reserve - used) {
      used += bytes;
      std::move(begin, end, std::back_inserter(out.recorded));
    } else if (reference) {
      (bytes > reserve ? out.too_large : out.waiting).push_back(*reference);
    }
    begin = end;
  }
  return out;
}

std::map<std::string, Json> keep_previous_records(OrdersSnapshot& fetched,
                                                  const OrdersSnapshot& previous,
                                                  const std::vector<std::string>& waiting) {
  std::map<std::string, Json> taken;
  for (const std::string& reference : waiting) {
    if (auto it = fetched.find(reference); it != fetched.end()) {
      taken.emplace(reference, std::move(it->second));
      // Without the erase, the emplace below would leave the fetched entry in place.
      fetched.erase(it);
    }
    // An order with no previous record stays out of the snapshot.
    if (auto it = previous.find(reference); it != previous.end()) {
      fetched.emplace(reference, it->second);
    }
  }
  return taken;
}

Json not_recorded_record(NotRecorded kind, std::string reason, std::optional<std::size_t> orders) {
  const char* name = kind == NotRecorded::SaveFailed       ? "save_failed"
                     : kind == NotRecorded::TooManyChanges ? "too_many_changes"
                                                           : "too_large";
  Json record{{"status", "history_append_failed"}, {"kind", name}, {"error", std::move(reason)}};
  if (orders) record["orders"] = *orders;
  return record;
}

}  // namespace velk::orders_detail
