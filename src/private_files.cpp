/*
 * Serialises writes of the private files through one static table of counting mutexes, indexed by
 * PrivateFile. A single-file write locks its entry and marks the hold, and the unlock then raises
 * the count. A folder switch takes the whole table before its work runs, and a flag and a switch
 * counter beside the table let other code notice it.
 */
#include "private_files.hpp"

#include <sys/stat.h>

#include <atomic>

namespace velk {

namespace {

std::array<PrivateFileMutex, PRIVATE_FILE_NAMES.size()>& private_file_mutexes() {
  static std::array<PrivateFileMutex, PRIVATE_FILE_NAMES.size()> mutexes;
  return mutexes;
}

std::atomic<bool> switch_holds_locks{false};
std::atomic<std::uint64_t> folder_switches{0};

}  // namespace

void PrivateFileMutex::lock() { mutex_.lock(); }

bool PrivateFileMutex::try_lock() { return mutex_.try_lock(); }

void PrivateFileMutex::unlock() {
  // Two marks in one hold still add one; clearing the mark keeps the next hold from counting
  // unless it marks itself.
  if (writing_) {
    writing_ = false;
    ++writes_;
  }
  mutex_.unlock();
}

PrivateFileMutex& private_file_mutex(PrivateFile file) {
  return private_file_mutexes()[static_cast<std::size_t>(file)];
}

void note_private_file_write(PrivateFile file) { private_file_mutex(file).note_write(); }

PrivateFileWriteCounts private_file_write_counts() {
  PrivateFileWriteCounts writes{};
  for (std::size_t i = 0; i < writes.size(); ++i) writes[i] = private_file_mutexes()[i].writes();
  return writes;
}

std::optional<PrivateFile> private_file_named(std::string_view name) {
  for (std::size_t i = 0; i < PRIVATE_FILE_NAMES.size(); ++i) {
    if (PRIVATE_FILE_NAMES[i] == name) return static_cast<PrivateFile>(i);
  }
  return std::nullopt;
}

// The mutex is not recursive: `work` must not take this file's lock again.
Result<void> with_private_file_locked(PrivateFile file, const std::function<Result<void>()>& work) {
  std::lock_guard lock(private_file_mutex(file));
  // Marked before the work, so a write that fails partway is counted too.
  note_private_file_write(file);
  return work();
}

Result<void> with_every_private_file_locked(const std::function<Result<void>()>& work) {
  auto& mutexes = private_file_mutexes();
  const std::size_t count = mutexes.size();
  for (;;) {
    std::size_t taken = 0;
    while (taken < count && mutexes[taken].try_lock()) ++taken;
    if (taken == count) break;
    // With locks 0 and 1 taken and 2 busy, `taken` is 2: 1 and then 0 are released before the wait
    // on 2.
    for (std::size_t i = taken; i-- > 0;) mutexes[i].unlock();
    // Waits for the busy one alone, then tries the whole set again in order.
    std::lock_guard wait(mutexes[taken]);
  }
  switch_holds_locks = true;
  struct Release {
    std::array<PrivateFileMutex, PRIVATE_FILE_NAMES.size()>& mutexes;
    ~Release() {
      // Cleared before the first unlock, so the flag never reads true once a lock is free, even
      // when the work throws.
      switch_holds_locks = false;
      for (std::size_t i = mutexes.size(); i-- > 0;) mutexes[i].unlock();
    }
  } release{mutexes};
  return work();
}

bool private_folder_switch_holds_locks() { return switch_holds_locks; }

std::optional<PrivateFolderMark> private_folder_mark(const std::filesystem::path& private_dir) {
  // Read before the folder, so a switch that lands in between shows as a later count.
  const std::uint64_t switches = folder_switches;
  struct stat st {};
  if (::stat(private_dir.c_str(), &st) != 0) return std::nullopt;
  return PrivateFolderMark{static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino), switches};
}

void note_private_folder_switched() { ++folder_switches; }

}  // namespace velk
