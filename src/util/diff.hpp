#pragma once
// Field-by-field comparison of two order snapshots, described as change records.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velk {

// One difference. Written as an untyped object, so its members list in byte order:
// key, old_value, operation, order_reference, value (absent optionals left out).
struct ChangeRecord {
  std::string operation;  // "added", "removed" or "changed"
  std::string key;        // dotted path; empty for a whole order or a top-level mismatch
  std::optional<Json> value;
  std::optional<Json> old_value;
  std::optional<std::string> order_reference;
  bool operator==(const ChangeRecord&) const = default;
};

void to_json(Json& out, const ChangeRecord& record);
// A list of records as a JSON array, in list order.
Json change_records_to_json(const std::vector<ChangeRecord>& records);
// The same, the records' values moved into it rather than copied.
Json change_records_to_json(std::vector<ChangeRecord>&& records);

// A difference as it stands in the two compared values, nothing copied: `value` and `old_value`
// point into them (or into `replaced`), as compared, before normalize_diff_value. Valid while
// both compared values are, unchanged.
struct ChangeView {
  std::string_view operation;  // "added", "removed" or "changed"
  // The dotted path is the prefix (the parents' names, each followed by a dot) and the last
  // name: the prefix is shared by every change under the same object and the name points into
  // the compared values, so a path of long names is not copied into every change.
  std::shared_ptr<const std::string> key_prefix;
  std::string_view key_name;
  const Json* value = nullptr;
  const Json* old_value = nullptr;
  const std::string* order_reference = nullptr;
  // The value when it is no part of the compared values (a stored value of an older form
  // replaced whole is recorded without its bookkeeping member); `value` is then null.
  std::shared_ptr<const Json> replaced;
  const Json* new_value() const { return replaced ? replaced.get() : value; }
  // The dotted path, made on each call.
  std::string key() const;
};
// The record of a view, its values copied and normalised.
ChangeRecord change_record_of(const ChangeView& view);
// The compact text of a list of views, as that of their records as JSON (ASCII only).
void write_change_views(CompactJsonWriter& out, const std::vector<ChangeView>& views);
// The length of what write_change_views writes for one view among others (its record and the
// comma before it), counted without writing it.
std::size_t change_view_text_size(const ChangeView& view);

// What a view costs the refresh that holds it, counted without writing anything: its own record
// and the bytes it writes, into the answer (compact, ASCII) and into the history (pretty), its
// path and its values as written there.
std::size_t change_view_bytes(const ChangeView& view);

// Order reference to the order's record ({order, details}), walked in byte order.
using OrderMap = Json::object_t;
// The member of an order's record that says when its details last arrived (milliseconds since
// the epoch). It changes with every refresh that receives them, so it is no change of the order:
// the comparison of records leaves it out.
inline constexpr std::string_view kDetailsReceivedKey = "details_received_at";
// The member of an order's record that says no details have arrived for it yet (true): the
// record then has no kDetailsReceivedKey, unlike a record of an older version, which has
// details but no time either. It goes when details arrive, which is no change of the order.
inline constexpr std::string_view kDetailsMissingKey = "details_missing";
// The members of an order's record that are bookkeeping, not data of the order.
inline constexpr std::array<std::string_view, 2> kRecordBookkeepingKeys = {kDetailsReceivedKey,
                                                                           kDetailsMissingKey};

// The compared and stored form of a value: a string trimmed of Unicode white space at both
// ends, everything else copied unchanged (strings inside arrays and objects keep theirs).
Json normalize_diff_value(const Json& value);
// Differences of two values; member paths get `prefix` in front. Records of the old members
// (nested ones in place) come before the added members of each object.
std::vector<ChangeRecord> json_diff(const Json& old_value, const Json& new_value,
                                    std::string_view prefix = {});
// Differences of all orders: stored orders in reference order, then one "added" per new order.
// Records are compared without their kRecordBookkeepingKeys members.
std::vector<ChangeRecord> diff_order_maps(const OrderMap& stored, const OrderMap& fetched);
// The same differences as views into `stored` and `fetched`.
std::vector<ChangeView> diff_order_map_views(const OrderMap& stored, const OrderMap& fetched);
// The views of diff_order_map_views made while they cost (change_view_bytes) at most
// `max_bytes` together, order by order: an order whose views would pass what is left is skipped
// whole (its comparison stops at its first view past the bound, so changes that could not be
// held are never all made) and the next orders are compared. `bytes` is what the views taken
// cost; `complete` tells whether every order was taken.
struct SkippedOrder {
  const std::string* reference;  // a key of one of the two maps compared
  bool alone;                    // no order before it had views: it alone passed the bound
};
struct ChangeViews {
  std::vector<ChangeView> views;
  std::size_t bytes = 0;
  bool complete = true;
  std::vector<SkippedOrder> skipped;
};
ChangeViews diff_order_map_views_within(const OrderMap& stored, const OrderMap& fetched,
                                        std::size_t max_bytes);

}  // namespace velk
