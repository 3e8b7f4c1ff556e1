// The rows the history page shows for one order: the changes its modes make visible, with the
// operation as the page names it, the key's label and, when shared, the sensitive texts left out.
#include "commands/history.hpp"

#include "commands/history_detail.hpp"
#include "commands/history_visibility.hpp"
#include "util/history_labels.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velk {
using namespace history_detail;

namespace {

// An absent member, null, whitespace-only text and an empty list or object all count as no value.
// Numbers and booleans never do, so a change from 0 to 5 is not mistaken for an addition.
bool is_blank(const Json* value) {
  if (!value || value->is_null()) return true;
  if (value->is_string()) return trim_unicode(value->get_ref<const std::string&>()).empty();
  if (value->is_array() || value->is_object()) return value->empty();
  return false;
}

// An empty result means the change has no such member, while a stored null comes back as a JSON
// null; to_json leaves out only the former. Every text goes through normalize_timestamp, whatever
// its key.
std::optional<Json> row_value(const Json& change, const char* member) {
  auto it = change.find(member);
  if (it == change.end()) return std::nullopt;
  if (it->is_string()) return Json(normalize_timestamp(it->get_ref<const std::string&>()));
  return *it;
}

HistoryRow make_row(const Json& change, const std::string& key, const std::string& ts,
                    bool share_mode, bool all_keys_mode) {
  HistoryRow row;
  auto op = change.find("operation");
  if (op != change.end() && op->is_string()) row.operation = op->get<std::string>();
  // Only "changed" is refined; other operations stay as stored. The old side is tested first: old
  // "" and new "x" give "added", old "x" and new null give "removed", and two blank sides give
  // "added".
  if (row.operation == "changed") {
    auto old_it = change.find("old_value");
    auto new_it = change.find("value");
    if (is_blank(old_it == change.end() ? nullptr : &*old_it)) {
      row.operation = "added";
    } else if (is_blank(new_it == change.end() ? nullptr : &*new_it)) {
      row.operation = "removed";
    }
  }
  row.ignored = is_ignored_history_key(key);
  const std::string* label = all_keys_mode ? nullptr : history_label_of(key);
  row.key = label ? *label : key;
  row.value = row_value(change, "value");
  row.old_value = row_value(change, "old_value");
  // The lookup uses the stored key, since row.key may already be a label. Only texts are dropped,
  // and only after the operation was settled, so the row still tells that something was added,
  // removed or changed.
  if (share_mode && !all_keys_mode && sensitive_field_labels().contains(key)) {
    if (row.value && row.value->is_string()) row.value.reset();
    if (row.old_value && row.old_value->is_string()) row.old_value.reset();
  }
  row.timestamp = ts;
  return row;
}

}  // namespace

// --- rows ---

void to_json(OrderedJson& out, const HistoryRow& row) {
  out = OrderedJson::object();
  out["operation"] = row.operation;
  out["key"] = row.key;
  if (row.value) out["value"] = to_ordered_json(*row.value);
  if (row.old_value) out["old_value"] = to_ordered_json(*row.old_value);
  out["timestamp"] = row.timestamp;
  out["ignored"] = row.ignored;
}

std::vector<HistoryRow> history_rows_for_order(const std::string& order_reference,
                                               bool details_mode, bool share_mode,
                                               bool all_keys_mode) {
  // The null filter becomes an empty std::function, which for_each_history_row reads as wanting
  // every key.
  return history_rows_for_order_where(order_reference, details_mode, share_mode, all_keys_mode,
                                      nullptr);
}

std::vector<HistoryRow> history_rows_for_order_where(
    const std::string& order_reference, bool details_mode, bool share_mode, bool all_keys_mode,
    const std::function<bool(const std::string& key)>& want) {
  // The lock is released once this returns; the shared pointer in `loaded` keeps the list alive
  // while the rows are built. An order without a list gives no rows.
  const LoadedOrder loaded = load_order_history(order_reference);
  if (!loaded.snapshots) return {};
  return history_rows_of(*loaded.snapshots, details_mode, share_mode, all_keys_mode, want);
}

std::vector<HistoryRow> history_rows_of(const Json& snapshots, bool details_mode, bool share_mode,
                                        bool all_keys_mode,
                                        const std::function<bool(const std::string& key)>& want) {
  std::vector<HistoryRow> rows;
  for_each_history_row(snapshots, details_mode, share_mode, all_keys_mode, want,
                       [&](HistoryRow&& row, const Json&) { rows.push_back(std::move(row)); });
  return rows;
}

void for_each_history_row(const Json& snapshots, bool details_mode, bool share_mode,
                          bool all_keys_mode,
                          const std::function<bool(const std::string& key)>& want,
                          const std::function<void(HistoryRow&& row, const Json& change)>& fn) {
  // Taken once, so the whole walk is judged against one date even if midnight passes meanwhile.
  const std::string today = today_local_date();
  walk_visible_changes(snapshots, today, details_mode, all_keys_mode,
                       [&](const Json& change, const std::string& key, const std::string& ts,
                           std::size_t) {
                         // The filter sees the stored key, not the label, and runs before make_row
                         // so that unwanted changes cost no copies of their values.
                         if (!want || want(key)) {
                           fn(make_row(change, key, ts, share_mode, all_keys_mode), change);
                         }
                         return true;
                       });
}

}  // namespace velk
