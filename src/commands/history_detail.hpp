#pragma once
// What the files of the history share and nobody else sees: the one lock and the cache of the
// file, the reads and the save that run under the lock, where a change is stored, and the walk
// over the changes a mode shows (the rows and the command that hides the n-th row both use it).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "commands/history.hpp"
#include "commands/history_visibility.hpp"
#include "config.hpp"
#include "private_files.hpp"
#include "util/file_stamp.hpp"

namespace velk::history_detail {
namespace fs = std::filesystem;

// How many lists read from the file are kept: a page asks for one order at a time, often twice
// in a row (its rows, then its timeline), and an order of a long history is megabytes parsed.
constexpr std::size_t kListsKept = 2;

// The one lock of the history file and what is known of it. Every read-modify-write cycle, the
// backup it may take and the restore run under the lock, so the order refresh (a worker task)
// and the history commands (main thread) never lose each other's changes.
struct HistoryState {
  PrivateFileMutex& mutex = private_file_mutex(PrivateFile::History);
  // The file the cache describes, and whether it is a usable history: false when it is no
  // usable history (a JSON scalar), which a save keeps aside.
  fs::path cached_path;
  FileStamp cached_stamp;
  bool cached_file_usable = true;
  std::uint64_t cached_generation = 0;
  // Where each order's list sits in that file, so lists are read one at a time...
  std::optional<HistoryLayout> cached_layout;
  // ...or, for a file that cannot be read that way (a legacy file converted but not saved, an
  // order named twice), the parsed history.
  HistoryHandle cached;
  // The last whole history parsed from the file of the layout, for as long as a caller holds it.
  std::weak_ptr<const OrderHistory> whole;
  // The lists read last from the file of the layout, newest first.
  std::deque<std::pair<std::string, std::shared_ptr<const Json>>> lists;
  // A primary file that could not be read or parsed, remembered by its stamp like a good one:
  // a render asks for the history many times, and a damaged file would be parsed each time.
  std::optional<FileStamp> damaged_stamp;
  fs::path damaged_path;
  // The earlier installation's history (or the empty history when there is none), read while
  // the primary file is missing or unusable; kept while that file's stamp stays the same.
  HistoryHandle fallback;
  fs::path fallback_path;
  std::optional<FileStamp> fallback_stamp;
  // Counts the histories handed out: one number per history value, never reused.
  std::uint64_t generation = 0;
  std::uint64_t fallback_generation = 0;
};

// The state, made once for the process.
HistoryState& state();

// Forgets what is known of the file, so the next read reads it again.
void forget_cache_locked();
// Remembers the file at `path` by its stamp, with its layout or else its parsed history.
void remember_locked(const fs::path& path, const FileStamp& stamp, HistoryHandle history,
                     std::optional<HistoryLayout> layout, bool file_usable,
                     std::uint64_t generation);
// Whether the cache describes the file at `path` as it now stands.
bool cache_matches_locked(const fs::path& path, const std::optional<FileStamp>& stamp);

// An open file descriptor, closed when it goes.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the history file into `file`; true when it is the file the cache describes.
bool open_cached_file_locked(const AppPaths& paths, OpenFile& file);
// An order's list as the file behind `fd` holds it at `range`.
Result<Json> read_list(int fd, ByteRange range);
// One snapshot of an order's list as the file behind `fd` holds it at `range`.
Result<Json> read_snapshot(int fd, ByteRange range);

// A history file about to be replaced by something other than its own changes (it is no usable
// history, or it is the legacy form being converted) is copied beside itself first, so whatever
// the user had in it can still be recovered by hand.
Result<void> keep_file_aside(const fs::path& path, std::string_view why);

// Brings what is known of the history file up to the file on disk: true when the cache then
// describes it, false when the history is the fallback's (the file is missing or damaged).
bool sync_locked(const AppPaths& paths);
// The whole history; a file that changes while it is read is read again.
LoadedHistory load_locked(const AppPaths& paths);

// Why a save wrote nothing: the history would pass kMaxHistoryFileBytes (a change that must go
// on recording saves something else then), or anything else failed. The message says which.
struct HistorySaveRefusal {
  enum class Kind { Failed, PastLimit };
  Kind kind = Kind::Failed;
  std::string message;
};
using SaveResult = std::expected<void, HistorySaveRefusal>;
// The save's outcome for callers to which every cause is the same: the refusal's message.
Result<void> message_of(SaveResult saved);

// Writes `orders` as the history file (see the definition for what each argument spares).
SaveResult save_locked(const AppPaths& paths, const HistoryOrders& orders, BackupIfGrowing backup,
                       std::optional<bool> known_usable = std::nullopt,
                       const HistoryLayout* layout = nullptr, const HistoryEdits* edits = nullptr,
                       int source_fd = -1, BackupRemovalFailures* failures = nullptr);

// What a save that would pass kMaxHistoryFileBytes was to write: every order of it that the
// change asked for (with no layout, every order of the history), the edits made, and the file the
// other lists are read from, by its layout, open as `source_fd`.
struct PastLimit {
  HistoryOrders& orders;
  const HistoryEdits& edits;
  const HistoryLayout* layout = nullptr;
  int source_fd = -1;
  std::optional<bool> known_usable;
};

// What a change does, under the history lock, when its save would pass kMaxHistoryFileBytes:
// it saves something else.
using AtLimit = std::function<Result<void>(PastLimit& past)>;

// The most a new history started at the limit holds besides what it must keep: room for many
// refreshes before the limit comes again.
inline constexpr std::uint64_t kStartedHistoryShare = kMaxHistoryFileBytes / 2;

// Whether the snapshots the edits made go whole into a new history: a refresh's are its own
// changes; a note or a hide is one change among the rest, kept as notes and hidden marks are.
enum class EditedSnapshots { KeptWhole, ChosenLikeTheRest };

// The history a new one starts with, as formatted lists: for each order its notes, its hidden
// marks and the changes its milestones and timeline take something from (the page shows the
// same dates, events and notes from these alone), then the newest other changes, those the page
// shows without details first, while the whole stays within kStartedHistoryShare.
[[nodiscard]] Result<HistoryOrders> history_to_start_anew(const PastLimit& past,
                                                          EditedSnapshots edited);

// Keeps the whole private folder, the full history with it, in a backup tagged kHistoryFullTag,
// then saves `fresh` as the history; the backup's path. Nothing is replaced when the backup fails.
[[nodiscard]] Result<fs::path> start_new_history_locked(const AppPaths& paths,
                                                        const HistoryOrders& fresh,
                                                        std::optional<bool> known_usable,
                                                        BackupRemovalFailures* failures);

// update_history for a change of the user's (a note, a hide): at the limit, the change goes into
// a new history started with history_to_start_anew, the full one kept in a backup.
[[nodiscard]] Result<void> update_history_starting_anew(
    const std::function<Result<bool>(HistoryDraft&)>& change, BackupIfGrowing backup);

// update_history with the lock already held, and what to do at the limit.
Result<void> update_history_locked(const AppPaths& paths,
                                   const std::function<Result<bool>(HistoryDraft&)>& change,
                                   BackupIfGrowing backup, BackupRemovalFailures* failures,
                                   const AtLimit& at_limit,
                                   const std::function<Result<void>()>& saved);

// Why a change is refused that would take the history past kMaxHistoryFileBytes.
std::string history_past_limit_message();

// The order a change belongs to and its key as stored there.
struct HistoryPlace {
  std::string reference;
  std::string key;
};
std::optional<HistoryPlace> history_place(const std::string& key,
                                          const std::string* order_reference,
                                          const std::map<std::string, std::string>& references);

// Whether a change's value goes into the file as it is: no deeper than kHistoryValueDepth and,
// when structured, within kHistoryValueTextLimit as pretty text. Any other value is stored as its
// compact JSON text, by the grouping of changes and by the appends' writer alike.
bool stored_as_itself(const Json& value);

// Calls fn(change, key, timestamp, snapshot_index) for every change of the order's snapshots
// that the mode shows, in file order; fn returns false to stop the walk. `Snapshots` is Json or
// const Json: the rows read the changes and the delete marks one, both by this one walk, so the
// n-th row the page shows is the n-th change the delete hides.
template <class Snapshots, class Fn>
void walk_visible_changes(Snapshots& snapshots, std::string_view today, bool details_mode,
                          bool all_keys_mode, Fn&& fn) {
  static const std::string empty;
  std::size_t index = 0;
  for (auto& snapshot : snapshots) {
    const std::size_t at = index++;
    if (!snapshot.is_object()) continue;
    auto ts_it = snapshot.find("timestamp");
    const std::string& ts = ts_it != snapshot.end() && ts_it->is_string()
                                ? ts_it->template get_ref<const std::string&>()
                                : empty;
    auto changes = snapshot.find("changes");
    if (changes == snapshot.end() || !changes->is_array()) continue;
    for (auto& change : *changes) {
      const std::string* key =
          visible_change_key_ref(change, ts, today, details_mode, all_keys_mode);
      if (key && !fn(change, *key, ts, at)) return;
    }
  }
}

}  // namespace velk::history_detail
