// File stamps: what tells a rewritten file from the one a parsed copy was made of, on file
// systems with and without fractions of a second in their times.
#include "util/file_stamp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_env.hpp"

namespace velk {
namespace {

// `cat other > file`: the same inode, truncated and written again.
void rewrite_in_place(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The status of a file as a file system with whole-second times reports it: the modification
// time set to a whole second, the change time (which no call can set) cut to its second.
struct stat whole_second_status(const std::filesystem::path& path, bool whole) {
  const struct timespec times[2] = {{1700000000, whole ? 0 : 500}, {1700000000, whole ? 0 : 500}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  st.st_ctim = {st.st_ctim.tv_sec, whole ? 0 : st.st_ctim.tv_nsec == 0 ? 1 : st.st_ctim.tv_nsec};
  return st;
}

// Where a file's times carry no fraction of a second, a rewrite of the same size within the
// same second leaves every time as it was: only the content tells it, so the stamp holds it.
TEST(FileStamps, WholeSecondTimesTakeTheContentIntoTheStamp) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole seconds" : "fractions of a second");
    test::TempDir dir;
    const auto path = dir / "history.json";
    test::write_file(path, R"({"RN1": ["a"]})");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct stat before_status = whole_second_status(path, whole);
    const FileStamp before = file_stamp_from(fd, before_status);
    EXPECT_EQ(file_stamp_from(fd, before_status), before);
    rewrite_in_place(path, R"({"RN1": ["b"]})");
    struct stat after_status = whole_second_status(path, whole);
    // Every time as it was, as the file system would report it.
    after_status.st_ctim = before_status.st_ctim;
    ASSERT_EQ(after_status.st_size, before_status.st_size);
    const FileStamp after = file_stamp_from(fd, after_status);
    ::close(fd);
    if (whole) {
      EXPECT_FALSE(before.digest.empty());
      EXPECT_NE(after, before);
    } else {
      // Fractions of a second: the times tell, nothing is read.
      EXPECT_TRUE(before.digest.empty());
      EXPECT_TRUE(after.digest.empty());
    }
  }
  // A content that cannot be read is never taken for the one seen before.
  test::TempDir dir;
  test::write_file(dir / "file", "text");
  const struct stat status = whole_second_status(dir / "file", true);
  EXPECT_NE(file_stamp_from(-1, status), file_stamp_from(-1, status));
}

}  // namespace
}  // namespace velk
