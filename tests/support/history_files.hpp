#pragma once
// Writing a history file in tests. The program keeps the parsed history until the file's size or
// modification time changes; tests rewrite the file faster than the file system's clock ticks,
// so each write here gets a modification time of its own.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "support/test_env.hpp"

namespace velk::test {

inline void write_history_file(const std::filesystem::path& path, const std::string& text) {
  static std::atomic<long> tick{1'600'000'000};
  write_file(path, text);
  const long seconds = tick++;
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace velk::test
