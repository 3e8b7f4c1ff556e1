#pragma once
// The data folder on a file system that keeps whole seconds only, and the times of files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config.hpp"
#include "support/test_env.hpp"

namespace velk::test {

inline struct timespec modification_time(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

inline struct timespec change_time(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ctim;
}

inline bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// `cat other > file`: the same inode, truncated and written again.
inline void write_in_place(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The data folder on a file system that keeps whole seconds only (ext4 with 128-byte inodes, as
// FAT, exFAT and some network mounts): an image made for the test and mounted over the folder.
class WholeSecondDataFolder : public testing::Test {
 protected:
  void SetUp() override {
    paths_ = &fresh_app_paths();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (std::system("command -v mkfs.ext4 >/dev/null 2>&1 && command -v mount >/dev/null 2>&1 "
                    "&& command -v umount >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "mkfs.ext4, mount or umount is missing";
    }
    const std::filesystem::path image = scratch_ / "whole-seconds.img";
    { std::ofstream(image).close(); }
    std::filesystem::resize_file(image, 8 << 20);
    if (shell("mkfs.ext4 -q -F -I 128 '" + image.string() + "' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "mkfs.ext4 cannot make a file system with 128-byte inodes";
    }
    const std::filesystem::path log = scratch_ / "mount.log";
    if (shell("mount -o loop '" + image.string() + "' '" + paths_->data_dir.string() + "' >'" +
              log.string() + "' 2>&1") != 0) {
      GTEST_SKIP() << "mounting is not allowed here: " << read_file(log);
    }
    mounted_ = true;
    ASSERT_TRUE(ensure_data_dirs(*paths_));
    write_file(paths_->private_dir / "probe", "x");
    ASSERT_EQ(change_time(paths_->private_dir / "probe").tv_nsec, 0)
        << "the mounted file system keeps fractions of a second";
    std::filesystem::remove(paths_->private_dir / "probe");
  }

  void TearDown() override {
    if (!mounted_) return;
    const std::string folder = "'" + paths_->data_dir.string() + "'";
    if (shell("umount " + folder + " 2>/dev/null") != 0) shell("umount -l " + folder);
  }

  static int shell(const std::string& command) { return std::system(command.c_str()); }

  // Runs `scenario` (the program reads `before`, then `after` is written in its place, then
  // `check`) until the rewrite fell within the second of the first write: a tick of the clock
  // between them would move the times and hide what is tested.
  void within_one_second(const std::string& before, const std::string& after,
                         const std::function<void()>& read, const std::function<void()>& check) {
    ASSERT_EQ(before.size(), after.size());
    for (int attempt = 0; attempt < 50; ++attempt) {
      fresh_app_paths();
      write_file(paths_->history_path, before);
      const struct timespec mtime = modification_time(paths_->history_path);
      const struct timespec ctime = change_time(paths_->history_path);
      read();
      write_in_place(paths_->history_path, after);
      if (!same_time(change_time(paths_->history_path), ctime) ||
          !same_time(modification_time(paths_->history_path), mtime)) {
        continue;
      }
      check();
      return;
    }
    FAIL() << "no rewrite fell within the second of its first write";
  }

  const AppPaths* paths_ = nullptr;
  TempDir scratch_;
  bool mounted_ = false;
};

}  // namespace velk::test
