#pragma once
// Whole-folder backups of the private folder, their listing and the restore of one of them.
// Backups live in the folder "backups" of the data folder, owner-only, and are never deleted.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "util/json.hpp"

namespace velk {

// One listed backup.
struct BackupInfo {
  std::string path;
  std::string modified;  // RFC 3339 in UTC with "+00:00"
  std::uint64_t history_size = 0;
  std::optional<std::string> tag;
};

// Whether restoring the newest ordinary backup is advisable.
struct BackupStatus {
  bool backup_available = false;
  std::optional<std::string> latest_backup_path;
  std::optional<std::uint64_t> latest_backup_history_size;
  std::uint64_t current_history_size = 0;
  bool restore_recommended = false;
};

void to_json(OrderedJson& out, const BackupInfo& info);
void to_json(OrderedJson& out, const BackupStatus& status);

// The folder that holds the backups.
std::filesystem::path backups_dir(const AppPaths& paths);

// Copies the private folder into a new backup folder named after `now` (UTC) and the tag; none
// when there is no private folder. Backups taken in the same second get distinct folders.
[[nodiscard]] Result<std::optional<std::filesystem::path>> create_history_backup(
    const AppPaths& paths, const std::optional<std::string>& tag);
[[nodiscard]] Result<std::optional<std::filesystem::path>> create_history_backup_at(
    const AppPaths& paths, const std::optional<std::string>& tag,
    std::chrono::system_clock::time_point now);

// Copies a folder tree (links and special files skipped), keeping modification times; with
// OwnerOnly the folders made are 0700 and the files 0600. Each file is replaced whole.
[[nodiscard]] Result<void> copy_dir_recursive(const std::filesystem::path& source,
                                              const std::filesystem::path& target,
                                              FileAccess access = FileAccess::OwnerOnly);

// The backups that hold a history file, newest history first.
std::vector<BackupInfo> list_history_backups(const std::filesystem::path& data_dir);

// The advice of the restore dialog.
BackupStatus history_backup_status_for(const AppPaths& paths);

// Copies a backup over the private folder after a "pre-restore" backup; refused when that backup
// fails. Only a folder directly inside the backups folder, not a link, is accepted. Callers hold
// the history file lock.
[[nodiscard]] Result<void> restore_history_backup(const AppPaths& paths,
                                                  const std::string& backup_dir);

// "modified" text of a file time: RFC 3339 UTC, fraction of 3, 6 or 9 digits only when set.
std::string file_time_text(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace velk
