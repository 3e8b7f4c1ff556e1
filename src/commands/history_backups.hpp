#pragma once
// Whole-folder backups of the private folder, their listing and the restore of one of them, and
// the one-step switch of the private folder that the restore and the import share. Backups live
// in the folder "backups" of the data folder, owner-only; of each kind the newest kBackupsKept
// are kept, and of the "history-full" ones the newest within kHistoryFullBytesKept.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/history_layout.hpp"
#include "config.hpp"
#include "private_files.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace velk {

// One listed backup.
struct BackupInfo {
  std::string path;
  // When the backup was made, RFC 3339 in UTC with "+00:00": read from the name of a backup of the
  // program's own, else the history file's modification time.
  std::string modified;
  std::uint64_t history_size = 0;
  std::optional<std::string> tag;  // "pre-restore", "pre-import", "history-full" or none
};

// Whether restoring the newest ordinary backup (one without a tag) is advisable.
struct BackupStatus {
  bool backup_available = false;
  std::optional<std::string> latest_backup_path;
  std::optional<std::uint64_t> latest_backup_history_size;
  std::uint64_t current_history_size = 0;
  bool restore_recommended = false;
};

// Tags of the backups taken before a restore and before an import.
inline constexpr std::string_view kPreRestoreTag = "pre-restore";
inline constexpr std::string_view kPreImportTag = "pre-import";
// Tag of the backup that keeps a history which reached its size limit, when a refresh starts a
// new history.
inline constexpr std::string_view kHistoryFullTag = "history-full";

// How many backups of each kind (before a growing save, "pre-restore", "pre-import") are kept:
// after each new backup the older ones of that kind are removed, so the disk they take stays
// within this many copies of the private folder per kind. Folders of other names are left alone.
inline constexpr std::size_t kBackupsKept = 20;
// How much the histories of the "history-full" backups may take together: the newest always
// stays, and the older ones from the first that passes this sum (newest first) go. One full
// history is the most a history can hold, so the newest full one is kept and older ones go
// when it is full-size.
inline constexpr std::uint64_t kHistoryFullBytesKept = kMaxHistoryFileBytes;

// Called between the steps of a change of the private folder (tests end the process there).
using StepHook = std::function<void()>;

// A change of several private files at once: the files given, then the entries of `overlay`
// (all but the names in `keep`), replace those of the same name; every other entry stays.
struct PrivateFolderChange {
  std::vector<std::pair<std::string, std::string>> files;  // name -> new bytes
  // Modification times some of the files given keep (name -> time), set before the exchange:
  // an imported snapshot whose records carry no time of their own is dated by its file.
  std::vector<std::pair<std::string, std::filesystem::file_time_type>> modified;
  // The files given go in only where the private folder has no entry of that name.
  bool only_missing_files = false;
  std::optional<std::filesystem::path> overlay;
  std::vector<std::string> keep;
  // The backup taken just before, if any: a replaced file written meanwhile is kept there.
  std::optional<std::filesystem::path> kept_copy;
  // The private files' write counts read before that backup was taken: a file whose count
  // moved since is copied into it again.
  std::optional<PrivateFileWriteCounts> kept_writes;
  // Without one, the tag of the backup taken when the switch finds a file to replace.
  std::optional<std::string> kept_tag;
};

// Builds the changed private folder beside the private folder (owner-only, flushed) and
// exchanges the two with one rename, so a kill leaves the old set or the new one whole. The
// folder is first copied without any lock; then, holding every private file's lock (see
// private_files.hpp), the files written since are copied again, which files the change replaces
// is decided, and the folders are exchanged. A write waiting for its lock lands in the new
// folder, so nothing written in the old one is left out. Nothing is switched when the change
// replaces no file. The old folder is removed afterwards; a leftover of a killed switch has a
// temporary name. Under the locks no file is read but those written since the first copy (told
// by the write counts of private_files.hpp and by the files' status). The result: the names of
// the files replaced.
[[nodiscard]] Result<std::set<std::string>> switch_private_folder(
    const AppPaths& paths, const PrivateFolderChange& change, const StepHook& step = {});

void to_json(OrderedJson& out, const BackupInfo& info);
void to_json(OrderedJson& out, const BackupStatus& status);

// An old backup that could not be removed; it stays whole, and the new backup stands.
struct BackupRemovalFailure {
  std::filesystem::path folder;
  std::string error;
};
using BackupRemovalFailures = std::vector<BackupRemovalFailure>;

// Copies the private folder into a new backup folder named after `now` (UTC) and the tag; none
// when there is no private folder. A tagged backup is flushed, files and folders, before its
// path is answered: it is then the only copy of what its caller goes on to replace. The copy is
// built under a temporary name and appears whole;
// backups taken in the same second get distinct folders. Older backups of the same kind beyond
// kBackupsKept are then removed (one already gone, removed by another backup taken at the same
// time, counts as removed; `step` runs between the listing of the old ones and their removal);
// a failure there never fails the backup: it is added to `failures` when given (for a caller
// that reports it), else written to standard error.
[[nodiscard]] Result<std::optional<std::filesystem::path>> create_history_backup(
    const AppPaths& paths, const std::optional<std::string>& tag,
    BackupRemovalFailures* failures = nullptr);
[[nodiscard]] Result<std::optional<std::filesystem::path>> create_history_backup_at(
    const AppPaths& paths, const std::optional<std::string>& tag,
    std::chrono::system_clock::time_point now, BackupRemovalFailures* failures = nullptr,
    const StepHook& step = {});

// Keeps the live history, which reached its limit, in a "history-full" backup (flushed) before a
// new history replaces it: a backup of that kind whose history is the same (size and SHA-256)
// serves again, so a history restored from one, or left live by a kill, is never kept twice.
// None when there is no private folder.
[[nodiscard]] Result<std::optional<std::filesystem::path>> keep_full_history(
    const AppPaths& paths, BackupRemovalFailures* failures = nullptr);

// Removes the ordinary backups (the program's own, untagged) once a new history has started:
// each holds an earlier state of the history that the "history-full" backup keeps whole.
// Failures as for create_history_backup.
void remove_superseded_backups(const AppPaths& paths, BackupRemovalFailures* failures = nullptr);

// Copies a folder tree (links, special files and temporary files skipped), keeping modification
// times; with OwnerOnly the folders made are 0700 and the files 0600. Each file is replaced whole.
[[nodiscard]] Result<void> copy_dir_recursive(const std::filesystem::path& source,
                                              const std::filesystem::path& target,
                                              FileAccess access = FileAccess::OwnerOnly);

// The backups that hold a history file, newest history first.
std::vector<BackupInfo> list_history_backups(const std::filesystem::path& data_dir);

// The advice of the restore dialog.
BackupStatus history_backup_status_for(const AppPaths& paths);

// Puts a backup's files in place of the private folder's in one switch, after a "pre-restore"
// backup; refused when that backup fails. The token file stays as it is: a restore never signs
// anyone in or out. Only a folder directly inside the backups folder, not a link, is accepted.
[[nodiscard]] Result<void> restore_history_backup(const AppPaths& paths,
                                                  const std::string& backup_dir,
                                                  const StepHook& step = {});

// "modified" text of a file time: RFC 3339 UTC, fraction of 3, 6 or 9 digits only when set.
std::string file_time_text(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace velk
