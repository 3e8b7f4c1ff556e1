// The history commands the pages call: one order's rows, hiding a row, a manual entry, an
// append of changes, and the backups listed, checked and restored. The work they do lives in the
// other history files; these read the pages' arguments into it.
#include "commands/history.hpp"


#include "commands/history_detail.hpp"
#include "config.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velk {
using namespace history_detail;

namespace {

// Answers both an order without a list and an index past its last visible change.
constexpr const char* kNoMatchingEntry = "No matching history entry found.";

}  // namespace

// --- commands ---

OrderedJson history_get_by_order(std::string order_reference, std::optional<bool> details_mode,
                                 std::optional<bool> share_mode,
                                 std::optional<bool> all_keys_mode) {
  // Modes the page leaves out count as off.
  OrderedJson out = OrderedJson::array();
  for (const HistoryRow& row :
       history_rows_for_order(order_reference, details_mode.value_or(false),
                              share_mode.value_or(false), all_keys_mode.value_or(false))) {
    out.push_back(OrderedJson(row));
  }
  return out;
}

// view_index counts from zero over the changes the walk visits, so the modes must be the ones the
// page listed its rows with; other modes can put a different change at the same position.
Result<void> history_delete_entry(std::string order_reference, std::uint64_t view_index,
                                  std::optional<bool> details_mode,
                                  std::optional<bool> all_keys_mode) {
  const std::string today = today_local_date();
  return update_history_starting_anew(
      [&](HistoryDraft& history) -> Result<bool> {
        Json* list = history.find(order_reference);
        if (!list) return fail(kNoMatchingEntry);
        std::uint64_t seen = 0;
        bool marked = false;
        walk_visible_changes(*list, today, details_mode.value_or(false),
                             all_keys_mode.value_or(false),
                             [&](Json& change, const std::string&, const std::string&,
                                 std::size_t snapshot) {
                               // With view_index 2 the changes numbered 0 and 1 are passed over
                               // and the third is marked; false then ends the walk, so just one
                               // change is touched.
                               if (seen++ != view_index) return true;
                               // The change stays in the history and only gets a flag; the draft
                               // is told which snapshot holds it.
                               change["hidden"] = true;
                               history.changed(order_reference, snapshot);
                               marked = true;
                               return false;
                             });
        if (!marked) return fail(kNoMatchingEntry);
        return true;
      },
      BackupIfGrowing::No);
}

Result<void> history_add_manual_entry(std::string order_reference, std::string date,
                                      std::string text) {
  const std::string note = trimmed(text);
  if (note.empty()) return fail("Manual entry text is empty.");
  std::string timestamp = trimmed(date);
  // A blank date means today; any other text is kept as typed apart from the trimming.
  if (timestamp.empty()) timestamp = today_local_date();
  // The note takes the shape of an ordinary snapshot with one added change, whose old_value is
  // null because nothing came before it.
  Json snapshot = {{"changes", Json::array({Json{{"key", "manual.note"},
                                                 {"old_value", nullptr},
                                                 {"operation", "added"},
                                                 {"value", note}}})},
                   {"timestamp", timestamp}};
  return update_history_starting_anew(
      [&](HistoryDraft& history) -> Result<bool> {
        // The snapshot is moved out of the enclosing function, so this callback is good for a
        // single run.
        history.append(order_reference, std::move(snapshot));
        return true;
      },
      BackupIfGrowing::Yes);
}

Result<void> history_append(Json changes) {
  // A failure returns from here through VELK_CHECK; success carries no value to the page.
  VELK_CHECK(append_history_changes(changes));
  return {};
}

OrderedJson history_list_backups() {
  OrderedJson out = OrderedJson::array();
  for (const BackupInfo& info : list_history_backups(app_paths().data_dir)) {
    out.push_back(OrderedJson(info));
  }
  return out;
}

BackupStatus history_backup_status() { return history_backup_status_for(app_paths()); }

Result<void> history_restore_backup(std::string backup_dir) {
  // The token file is not restored, so the tokens in memory stay what they were.
  return restore_history_backup(app_paths(), backup_dir);
}

}  // namespace velk
