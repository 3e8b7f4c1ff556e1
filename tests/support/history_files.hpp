#pragma once
// Writing a history file in tests, and what the history tests share. The program keeps the
// parsed history until the file's size or modification time changes; tests rewrite the file
// faster than the file system's clock ticks, so each write here gets a modification time of its own.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "config.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"

namespace velk::test {

inline void write_history_file(const std::filesystem::path& path, const std::string& text) {
  static std::atomic<long> tick{1'600'000'000};
  write_file(path, text);
  const long seconds = tick++;
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// How many backups the data folder holds.
inline std::size_t backup_count(const AppPaths& paths) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(paths.data_dir / "backups", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// Arrays nested `depth` levels deep (0: a number).
inline Json nested(std::size_t depth) {
  Json value = 1;
  for (std::size_t i = 0; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

}  // namespace velk::test
