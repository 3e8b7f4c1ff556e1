#pragma once
// The change history of every order ("zezuv_order_history.json"): loading with its legacy form
// and fallbacks, saving with a backup before growth, the rows the pages read and the history
// commands. Every read-modify-write of the file runs under one process-wide lock. What is kept in
// memory is where each order's list sits in the file, and the lists read last: a history of years
// is many times larger parsed than on disk, and a page or a save needs one order at a time.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/history_backups.hpp"
#include "commands/history_layout.hpp"
#include "util/diff.hpp"
#include "util/json.hpp"

namespace velk {

// Order reference -> JSON array of that order's snapshots, references in byte order.
using OrderHistory = Json;
// A shared, read-only view of a loaded history.
using HistoryHandle = std::shared_ptr<const OrderHistory>;

enum class BackupIfGrowing { No, Yes };

// Containers around a change's value in the file: the file's object, the order's list, the
// snapshot, its "changes" and the change itself.
inline constexpr std::size_t kHistoryValueEnclosing = 5;
// The deepest value a change can hold and still read back. A deeper one is stored as its compact
// JSON text, so no append ever fails on depth.
inline constexpr std::size_t kHistoryValueDepth = kMaxJsonDepth - kHistoryValueEnclosing;
// The most pretty text a change's value takes in the file. A value past it (a deeply nested list
// takes over a hundred times its bytes as pretty text) is stored as its compact JSON text, so no
// one value can take the history to its limit.
inline constexpr std::size_t kHistoryValueTextLimit = 24u << 20;

// A loaded history and its generation: equal numbers mean the same history value, so whatever
// was derived from one may be kept for as long as loads give its number.
struct LoadedHistory {
  HistoryHandle history;
  std::uint64_t generation = 0;
};

// The history file, its legacy form converted (and saved, the original kept beside it), else
// the earlier installation's copy, else an empty history. Never fails. The whole history is
// parsed for the caller (a load while an earlier one is still held gives that one again).
HistoryHandle load_history();
// load_history with the generation of what it gives.
LoadedHistory load_history_with_generation();

// One order's list of snapshots from the history load_history gives, read from the file alone
// (a few recent ones are kept), and the generation of that history.
struct LoadedOrder {
  std::shared_ptr<const Json> snapshots;  // none when the history has no such order
  std::uint64_t generation = 0;
};
LoadedOrder load_order_history(const std::string& order_reference);
// The generation load_history would give now, without parsing the history.
std::uint64_t history_generation();
// The references of the orders of the history, in byte order.
std::vector<std::string> history_order_references();

// Writes the whole history (through a temporary file); with the flag, a backup of the private
// folder is taken first when the text is longer than the existing non-empty file. A file that
// exists but is no usable history is first kept aside beside it. A history nested deeper than
// the reader takes is refused.
[[nodiscard]] Result<void> save_history(const OrderHistory& history, BackupIfGrowing backup);

// The in-memory form of a parsed document; the legacy array is converted.
OrderHistory history_from_value(Json document);

// Snapshot keys (or array positions) of the orders snapshot -> order reference.
std::map<std::string, std::string> load_order_references();

// Rebuilt change objects of a list of changes, per order reference; a member value deeper than
// kHistoryValueDepth becomes its compact JSON text.
std::map<std::string, std::vector<Json>> group_changes_by_order(
    const Json& changes, const std::map<std::string, std::string>& references);
// The same, the values moved out of `changes` rather than copied.
std::map<std::string, std::vector<Json>> group_changes_by_order(
    Json&& changes, const std::map<std::string, std::string>& references);

// What a change to the history works on: the orders it asks for, each read from the file when
// first asked for, so that a change to a few orders of a long history reads and rewrites only
// those.
class HistoryDraft {
 public:
  // The order's whole list, which the change may edit in place (then noting it with `changed`);
  // none when the history has no such order.
  Json* find(const std::string& order_reference);
  // Appends a snapshot to the order's list (made when missing) without reading the earlier ones.
  void append(const std::string& order_reference, Json snapshot);
  // The same with the snapshot given as its pretty text where it stands in the file.
  void append_formatted(const std::string& order_reference, std::string text);
  // Notes that the order's list, as `find` gave it, changed from snapshot `from` on.
  void changed(const std::string& order_reference, std::size_t from);
  // The order's snapshot `back` places before its last one (0: the last), read alone; none when
  // the list has no such snapshot or it cannot be read.
  std::optional<Json> snapshot_from_end(const std::string& order_reference, std::size_t back);

 private:
  friend struct HistoryDraftAccess;
  HistoryOrders orders_;  // the lists asked for so far
  HistoryEdits edits_;
  Json whole_ = Json::object();             // the rest of a history that has no layout
  const HistoryLayout* layout_ = nullptr;  // else where the rest sits in the file
  int fd_ = -1;                             // the file the layout describes
  std::optional<std::string> error_;        // a list that could not be read
};

// Runs `change` on the current history under the history lock and saves when it returns true;
// its error, or the save's (or that of a list it asked for that could not be read), is the
// result. The save rewrites only the orders changed, from their first changed snapshot on. The
// lock is not re-entrant: `change` must not call the other functions of this header. Old backups
// that the backup before the save could not remove go to `failures` when given (see
// create_history_backup).
// `saved`, when given, runs after the save, still under the lock.
[[nodiscard]] Result<void> update_history(const std::function<Result<bool>(HistoryDraft&)>& change,
                                          BackupIfGrowing backup,
                                          BackupRemovalFailures* failures = nullptr,
                                          const std::function<Result<void>()>& saved = {});

// One shown change.
struct HistoryRow {
  std::string operation;
  std::string key;
  std::optional<Json> value;
  std::optional<Json> old_value;
  std::string timestamp;
  bool ignored = false;
};
void to_json(OrderedJson& out, const HistoryRow& row);

// The rows of one order in file order, as the history modes select them.
std::vector<HistoryRow> history_rows_for_order(const std::string& order_reference,
                                               bool details_mode, bool share_mode,
                                               bool all_keys_mode);

// The rows whose key path passes `want`, built only for those changes (the others are skipped
// before their values are copied); the same rows history_rows_for_order would give for them.
std::vector<HistoryRow> history_rows_for_order_where(
    const std::string& order_reference, bool details_mode, bool share_mode, bool all_keys_mode,
    const std::function<bool(const std::string& key)>& want);

// The same rows taken from an order's list already loaded.
std::vector<HistoryRow> history_rows_of(const Json& snapshots, bool details_mode, bool share_mode,
                                        bool all_keys_mode,
                                        const std::function<bool(const std::string& key)>& want);
// The same rows one at a time, each with the stored change it is made of.
void for_each_history_row(const Json& snapshots, bool details_mode, bool share_mode,
                          bool all_keys_mode,
                          const std::function<bool(const std::string& key)>& want,
                          const std::function<void(HistoryRow&& row, const Json& change)>& fn);

// What an append that would take the history past kMaxHistoryFileBytes does: refuse, or, for a
// refresh, which must never stop recording, keep the full history aside and start a new one with
// what the page reads of it (as a note or a hide at the limit does too).
enum class AtHistoryLimit { Refuse, StartAnew };

// What an append did besides adding its changes.
struct HistoryAppend {
  // With StartAnew, at the limit: the backup (tagged kHistoryFullTag) that holds the full
  // history, the new history holding what the page reads of it, the newest of the rest and this
  // append's changes (these alone when what the page reads would pass the limit with them).
  std::optional<std::filesystem::path> full_history_backup;
  // With StartAnew: why the changes were recorded nowhere, when they alone pass the limit (no
  // history could hold them, now or later); the history is then left as it was.
  std::optional<std::string> not_recorded;
};

// What a refresh does under the history lock around its append: `wanted` is asked first (false:
// nothing is appended, and `saved` does not run); `saved` runs once the append is written (or
// at once when the changes hold nothing to append or, with StartAnew, once a new history is
// started or the changes are left out), so what it writes goes with the append.
struct HistoryAppendHooks {
  std::function<bool()> wanted;
  std::function<Result<void>()> saved;
};

// Appends the changes of one refresh: one snapshot dated today per order. Old backups that
// could not be removed go to `failures` when given; they never fail the append. With StartAnew,
// a history that the changes would take past its limit is first copied, with the whole private
// folder, into a backup (a failure there fails the append and leaves the history as it was).
[[nodiscard]] Result<HistoryAppend> append_history_changes(
    const Json& changes, BackupRemovalFailures* failures = nullptr,
    AtHistoryLimit at_limit = AtHistoryLimit::Refuse, const HistoryAppendHooks& hooks = {});
// The same, the changes' values moved into the history rather than copied.
[[nodiscard]] Result<HistoryAppend> append_history_changes(
    Json&& changes, BackupRemovalFailures* failures = nullptr,
    AtHistoryLimit at_limit = AtHistoryLimit::Refuse, const HistoryAppendHooks& hooks = {});

// The same for changes compared but not copied: each order's snapshot is written as text straight
// from the values the views point into, the values stored as append_history_changes stores them.
[[nodiscard]] Result<HistoryAppend> append_history_change_views(
    const std::vector<ChangeView>& changes, BackupRemovalFailures* failures = nullptr,
    AtHistoryLimit at_limit = AtHistoryLimit::Refuse, const HistoryAppendHooks& hooks = {});

// The length of the text append_history_change_views writes for these changes of one order (the
// order's snapshot dated today), counted without writing it.
std::size_t history_snapshot_text_size(std::span<const ChangeView> changes);

// --- commands ---

OrderedJson history_get_by_order(std::string order_reference, std::optional<bool> details_mode,
                                 std::optional<bool> share_mode, std::optional<bool> all_keys_mode);
[[nodiscard]] Result<void> history_delete_entry(std::string order_reference,
                                                std::uint64_t view_index,
                                                std::optional<bool> details_mode,
                                                std::optional<bool> all_keys_mode);
[[nodiscard]] Result<void> history_add_manual_entry(std::string order_reference, std::string date,
                                                    std::string text);
[[nodiscard]] Result<void> history_append(Json changes);
OrderedJson history_list_backups();
BackupStatus history_backup_status();
[[nodiscard]] Result<void> history_restore_backup(std::string backup_dir);

}  // namespace velk
