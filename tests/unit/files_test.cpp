// Whole-file reads, temporary names and their clean-up, and folders made with their mode,
// through the real file system in a temporary folder.
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <utility>

#include "support/test_env.hpp"

namespace velk {
namespace {

// A JSON file written through a buffer of a fixed size gives the same bytes as the whole value's
// pretty text, across every buffer boundary and for pieces larger than the buffer.
TEST(StagePrettyJson, FileWrittenThroughABufferIsTheWholeValuesText) {
  Json many = Json::array();
  for (int i = 0; i < 3000; ++i) many.push_back(Json{{"n", i}, {"s", "x\xFF"}});
  const Json cases[] = {Json(nullptr), Json("a\xFF\u00fc\U0001F600"), Json(std::string(20000, 'q')), many,
                        Json{{"long", std::string(9000, 'z')}, {"many", many}}};
  test::TempDir dir;
  for (const Json& value : cases) {
    const Json::object_t members{{"a", 1}, {"v", value}};
    const std::filesystem::path path = dir / "members.json";
    auto staged = stage_pretty_json(path, members);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(read_text_file(path).value_or(""), pretty_json(Json(members)));
  }
}

TEST(ReadTextFile, ReportsEveryFailureToRead) {
  test::TempDir dir;
  test::write_file(dir / "file", std::string("a\0b", 3));
  EXPECT_EQ(read_text_file(dir / "file").value(), std::string("a\0b", 3));
  test::write_file(dir / "empty", "");
  EXPECT_EQ(read_text_file(dir / "empty").value(), "");

  const std::pair<std::filesystem::path, const char*> failures[] = {
      {dir.path(), "Is a directory"},
      {dir / "missing", "No such file or directory"},
      {dir / "file" / "below", "Not a directory"},
  };
  for (const auto& [path, text] : failures) {
    auto read = read_text_file(path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), text) << path;
  }
}

TEST(TemporaryNames, OnlyTheWritersOwnPatternCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"settings.json.1234-0.tmp", true},
      {"zezuv_orders.json.99-17.tmp", true},
      {".zezuv_tokens.json.5-2.tmp", true},  // the backup copy's earlier form
      {"private.42-3.tmp", true},
      {"private-20250101-120000.7-1.tmp", true},
      {"settings.json.tmp", false},
      {"notes.tmp", false},
      {".1-2.tmp", false},
      {"settings.json.1-2.tmp.bak", false},
      {"settings.json.a-2.tmp", false},
      {"settings.json.1-b.tmp", false},
      {"settings.json.12-.tmp", false},
      {"settings.json.-3.tmp", false},
      {"settings.json", false},
  };
  for (const auto& [name, temporary] : cases) EXPECT_EQ(is_temporary_name(name), temporary) << name;
  const auto made = temporary_path_for("/x/settings.json");
  EXPECT_TRUE(is_temporary_name(made.filename().string())) << made;
  EXPECT_EQ(made.parent_path(), "/x");
}

TEST(TemporaryNames, ClearingRemovesOnlyLeftoversOfEndedWriters) {
  test::TempDir dir;
  // 999999999 lies above every possible process id: that writer has ended.
  const std::string ended = "999999999";
  const std::string running = std::to_string(::getpid());
  test::write_file(dir / ("settings.json." + ended + "-0.tmp"), "half");
  test::write_file(dir / ("private." + ended + "-1.tmp") / "zezuv_tokens.json", "old set");
  test::write_file(dir / ("settings.json." + running + "-2.tmp"), "still being written");
  test::write_file(dir / "settings.json.tmp", "not ours");
  test::write_file(dir / "notes.tmp", "not ours");
  test::write_file(dir / "settings.json", "{}");

  clear_temporary_entries(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / ("settings.json." + ended + "-0.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir / ("private." + ended + "-1.tmp")));
  for (const std::string& name : {"settings.json." + running + "-2.tmp",
                                 std::string("settings.json.tmp"), std::string("notes.tmp"),
                                 std::string("settings.json")}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
}

TEST(CreateFolder, ChangesTheModeOnlyWhenItDiffers) {
  test::TempDir dir;
  const std::filesystem::path folder = dir / "private";
  ASSERT_TRUE(create_folder(folder, FileAccess::OwnerOnly));
  struct stat before {};
  ASSERT_EQ(::stat(folder.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0700u);
  // File times come from a coarse clock: wait (busily, a few milliseconds at most) until it has
  // moved on, so that a chmod now would show in the folder's change time.
  timespec now {};
  do {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  } while (now.tv_sec < before.st_ctim.tv_sec ||
           (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec <= before.st_ctim.tv_nsec));

  ASSERT_TRUE(create_folder(folder, FileAccess::OwnerOnly));
  struct stat after {};
  ASSERT_EQ(::stat(folder.c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  // A folder with another mode is still made owner-only.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(create_folder(folder, FileAccess::OwnerOnly));
  ASSERT_EQ(::stat(folder.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace velk
