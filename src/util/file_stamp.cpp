/*
 * Builds file stamps from stat results and adds a content digest only where the file's times show
 * no fraction of a second. The path and descriptor variants both end in file_stamp_from, which
 * decides on the digest; the status-only variant bypasses it and so never reads content.
 */
#include "util/file_stamp.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "util/files.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                   static_cast<std::int64_t>(st.st_ctim.tv_sec),
                   static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                   {}};
}

// Whether the times of a regular file cannot tell a rewrite within their second.
bool needs_digest(const struct stat& st) {
  // Only regular files qualify, so a FIFO or device is never read for a digest.
  return S_ISREG(st.st_mode) && st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
}

}  // namespace

FileStamp file_stamp_from(int fd, const struct stat& st) {
  FileStamp stamp = stamp_of(st);
  if (!needs_digest(st)) return stamp;
  if (auto digest = file_sha256(fd, static_cast<std::uint64_t>(st.st_size))) {
    stamp.digest = std::move(*digest);
  } else {
    // The counter is shared by all threads and only grows, so two failed reads never compare
    // equal, even for the same file.
    static std::atomic<std::uint64_t> unread{0};
    stamp.digest = fmt::format("unread-{}", ++unread);
  }
  return stamp;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!needs_digest(st)) return stamp_of(st);
  // Opened without waiting: a regular file a moment ago may be a FIFO now.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // With -1 the read fails and the stamp gets an "unread-" text; a file of size 0 needs no read
  // and gets its normal digest.
  if (fd < 0) return file_stamp_from(-1, st);
  struct stat opened {};
  std::optional<FileStamp> stamp;
  // The status is taken again from the descriptor, because the path may have been given another
  // file since the stat; status and digest then describe the same one.
  if (::fstat(fd, &opened) == 0) stamp = file_stamp_from(fd, opened);
  ::close(fd);
  return stamp;
}

std::optional<FileStamp> file_status_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return file_stamp_from(fd, st);
}

}  // namespace velk
