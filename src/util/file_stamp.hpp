#pragma once
// The identity of a file's content on disk, kept beside a parsed copy of the file so that a reader
// knows whether the copy is still current without reading the file again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct stat;

namespace velk {

// Identity of a file's content on disk, to tell whether a parsed copy is still current. Any
// program can give a file its old size, modification time and (by renaming twice) inode back;
// the change time it cannot set, and every write or rename moves it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  // On a file system that keeps whole seconds only (FAT, exFAT, ext4 with small inodes, some
  // network mounts) a rewrite of the same size within the same second moves neither time: where
  // both times carry no fraction of a second, the SHA-256 of the content is part of the stamp.
  // Empty where the times tell; a content that could not be read gets a text of its own that
  // no other stamp has, so it never passes for current.
  std::string digest;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file now; none when it cannot be examined. A stamp with a digest reads the
// whole file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The stamp of the file now from its status alone, never with a digest: nothing of the file is
// read, and where times keep whole seconds a rewrite of the same size within one second does
// not show in it.
std::optional<FileStamp> file_status_stamp(const std::filesystem::path& path);
// The stamp of an open file.
std::optional<FileStamp> file_stamp(int fd);
// The stamp of the file open as `fd` as its status `status` gives it (file_stamp(fd) with the
// status the file has now), the digest read from `fd` where the status asks for one.
FileStamp file_stamp_from(int fd, const struct ::stat& status);

}  // namespace velk
