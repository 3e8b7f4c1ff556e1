#pragma once
// The files of the private folder that the program writes, each with the lock under which every
// write of it (and of what is kept aside beside it) is made, and the count of those writes. The
// switch of the whole folder (a restore, an import) takes them all, so nothing is written in the
// folder it replaces once its last copy is made. Locks are taken in the order of the names: no
// code waits for a lock of an earlier name while it holds one of a later name.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace velk {

// In name order.
enum class PrivateFile : std::size_t { Banners, Migrations, Settings, History, Orders, Tokens };

inline constexpr std::array<std::string_view, 6> PRIVATE_FILE_NAMES = {
    "banners.json",          "migrations_applied.json", "settings.json",
    "zezuv_order_history.json", "zezuv_orders.json",    "zezuv_tokens.json"};

inline constexpr std::string_view private_file_name(PrivateFile file) {
  return PRIVATE_FILE_NAMES[static_cast<std::size_t>(file)];
}

// The write lock of one file, and the count of the holds that wrote it. The count moves when
// such a hold lets the lock go, after its write: whoever reads the count, then copies the file,
// and later finds the count unchanged has copied every write. Times cannot tell that where they
// keep whole seconds, and the count needs no read of the file.
class PrivateFileMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  // Marks the current hold as one that writes the file; called holding the lock.
  void note_write() { writing_ = true; }
  std::uint64_t writes() const { return writes_.load(); }

 private:
  std::mutex mutex_;
  bool writing_ = false;  // guarded by mutex_
  std::atomic<std::uint64_t> writes_{0};
};

// The write lock of the file.
PrivateFileMutex& private_file_mutex(PrivateFile file);

// Counts a write of the file; called holding its lock, before or after the write. Every write of
// a private file (and of what is kept aside beside it) is counted.
void note_private_file_write(PrivateFile file);

// The count of each file's writes, in the order of PrivateFile.
using PrivateFileWriteCounts = std::array<std::uint64_t, PRIVATE_FILE_NAMES.size()>;
PrivateFileWriteCounts private_file_write_counts();
// The file of that name in the lock table; none for a name not in it.
std::optional<PrivateFile> private_file_named(std::string_view name);

// Runs `work`, a write of the file, holding the file's lock; the write is counted.
[[nodiscard]] Result<void> with_private_file_locked(PrivateFile file,
                                                    const std::function<Result<void>()>& work);

// Runs `work` holding every private file's lock, taken in name order. A busy lock is waited for
// holding none of the others, so a long write of one file (a history append) never makes the
// writers of the other files wait behind the switch.
[[nodiscard]] Result<void> with_every_private_file_locked(
    const std::function<Result<void>()>& work);

// Whether a switch of the private folder holds every lock now (for tests, which ask it between
// the switch's steps to know whether a write started then can end before the switch goes on).
bool private_folder_switch_holds_locks();

// What tells the private folder in place now from one switched in later: the folder's device
// and inode, and the number of switches this process has made. Equal marks: no switch between.
struct PrivateFolderMark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t switches = 0;
  bool operator==(const PrivateFolderMark&) const = default;
};
// The mark of the folder now; none when it cannot be examined.
std::optional<PrivateFolderMark> private_folder_mark(const std::filesystem::path& private_dir);
// Counts a switch; called by the switch while it holds every lock.
void note_private_folder_switched();

}  // namespace velk
