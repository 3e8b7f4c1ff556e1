#include "util/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <string>

#include "support/test_env.hpp"

namespace velk {
namespace {

Json parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

TEST(ParseJson, RefusesWhatOneDocumentIsNot) {
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", "{} x"},
      {"second value", "{} {}"},
      {"empty", ""},
      {"invalid UTF-8 in a string", "\"a\xFF\""},
      {"number beyond double", "1e400"},
      {"nesting deeper than the limit",
       std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')},
      {"very deep nesting", std::string(100000, '[')},
      // The library's reader stops at a raw NUL: what follows one must still be checked.
      {"text after a NUL byte", std::string("{}\0anything", 11)},
      {"NUL byte after a value", std::string("[1]\0", 4)},
      {"NUL byte inside a string", std::string("\"a\0b\"", 5)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_json(c.text).has_value()) << c.label;
}

TEST(ParseJson, AcceptsTheEdgesOfValidInput) {
  EXPECT_TRUE(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
  EXPECT_TRUE(parse_json(" \t\r\n{\"a\":1}\n"));
  EXPECT_EQ(parse_json_allow_bom("\xEF\xBB\xBF{\"a\":1}").value(), Json({{"a", 1}}));
  // A huge integer is read as a float, not refused.
  EXPECT_TRUE(parsed("123456789012345678901234567890").is_number_float());
  EXPECT_EQ(parsed(R"({"a":1,"a":2})")["a"], 2);  // last member wins
}

TEST(ParseJson, KeepsNumberKinds) {
  EXPECT_EQ(number_kind(parsed("1")), NumberKind::NonNegativeInteger);
  EXPECT_EQ(number_kind(parsed("-1")), NumberKind::NegativeInteger);
  EXPECT_EQ(number_kind(parsed("1.0")), NumberKind::Float);
  EXPECT_EQ(number_kind(Json(5)), NumberKind::NonNegativeInteger);  // made from a signed int
  EXPECT_EQ(number_kind(Json("1")), std::nullopt);
}

TEST(ParseJson, ReportsRepeatedMembersWithTheirObject) {
  auto result = parse_json_tracking_duplicates(
      R"({"a":1,"list":[{"x":1},{"x":2,"x":3}],"a":{"c/d":{"k":1,"k":2}}})");
  ASSERT_TRUE(result);
  const std::vector<DuplicateMember> expected = {{"/list/1", "x"}, {"", "a"}, {"/a/c~1d", "k"}};
  EXPECT_EQ(result->duplicates, expected);
  EXPECT_EQ(result->value["list"][1]["x"], 3);
  EXPECT_EQ(result->value["a"]["c/d"]["k"], 2);
  EXPECT_TRUE(parse_json_tracking_duplicates(R"({"a":{"a":1}})")->duplicates.empty());
}

TEST(JsonEqual, KeepsNumberKindsApart) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1.0", false},
      {"2.50", "2.5", true},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {"0", "-0", true},
      {"1", "\"1\"", false},
      {"null", "null", true},
      {"true", "false", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1.0]", false},
      {R"({"a":1})", R"({"a":1})", true},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"("a ")", R"("a")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(json_equal(Json(3), parsed("3")));  // signed-made 3 is the same kind as parsed 3
  EXPECT_FALSE(json_equal(Json(-3), Json(-3.0)));
}

TEST(JsonAtPointer, TellsAbsentFromNull) {
  const Json doc = parsed(R"({"a":{"b":null,"list":[10,20],"x/y":1,"m~n":2,"":3},"s":"t"})");
  struct Case {
    const char* pointer;
    std::optional<Json> expected;  // none = absent
  };
  const Case cases[] = {
      {"/a/b", Json(nullptr)},      {"/a/list/1", Json(20)},
      {"/a/list/01", std::nullopt}, {"/a/list/2", std::nullopt},
      {"/a/list/-", std::nullopt},  {"/a/x~1y", Json(1)},
      {"/a/m~0n", Json(2)},         {"/a/", Json(3)},
      {"/a/missing", std::nullopt}, {"/s/t", std::nullopt},
      {"a", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json* found = json_at_pointer(doc, c.pointer);
    if (!c.expected) {
      EXPECT_EQ(found, nullptr) << c.pointer;
    } else {
      ASSERT_NE(found, nullptr) << c.pointer;
      EXPECT_EQ(*found, *c.expected) << c.pointer;
    }
  }
  EXPECT_EQ(json_at_pointer(doc, ""), &doc);
}

TEST(JsonWriters, ByteOrderedAndDeclaredOrder) {
  Json untyped;
  untyped["b"] = 1;
  untyped["a"] = 2;
  EXPECT_EQ(compact_json(untyped), R"({"a":2,"b":1})");
  OrderedJson record;
  record["z"] = 1;
  record["inner"] = to_ordered_json(untyped);
  EXPECT_EQ(compact_json(record), R"({"z":1,"inner":{"a":2,"b":1}})");
  EXPECT_EQ(pretty_json(Json{{"k", "v"}}), "{\n  \"k\": \"v\"\n}\n");
  // Invalid UTF-8 from outside is replaced, never thrown on.
  EXPECT_EQ(compact_json(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
  // The ASCII form of answers: the same value with every other character escaped.
  EXPECT_EQ(ascii_json(Json{{"\u00e9", "a\xFF\u20ac\U0001F600"}}),
            R"({"\u00e9":"a\ufffd\u20ac\ud83d\ude00"})");
  EXPECT_EQ(ascii_json(record), compact_json(record));
}

// The writers that never hold a whole text (an answer written in pieces, a file written through
// a buffer of a fixed size) give the same bytes as the whole value's text, across every buffer
// boundary and for pieces larger than the buffer.
TEST(JsonWriters, TextWrittenInPiecesIsTheWholeValuesText) {
  Json many = Json::array();
  for (int i = 0; i < 3000; ++i) many.push_back(Json{{"n", i}, {"s", "x\xFF"}});
  const Json cases[] = {Json(nullptr), Json("a\xFF\u00fc\U0001F600"), Json(std::string(20000, 'q')), many,
                        Json{{"long", std::string(9000, 'z')}, {"many", many}}};
  test::TempDir dir;
  for (const Json& value : cases) {
    const std::string text = compact_json_text([&](CompactJsonWriter& out) {
      out.text(R"({"a":1,"v":)");
      out.value(value);
      out.text("}");
    });
    EXPECT_EQ(text, ascii_json(Json{{"a", 1}, {"v", value}}));
    // made at its size, not grown to it (a short string has a small room of its own)
    if (text.size() > 64) {
      EXPECT_EQ(text.capacity(), text.size());
    }

    const Json::object_t members{{"a", 1}, {"v", value}};
    const std::filesystem::path path = dir / "members.json";
    auto staged = stage_pretty_json(path, members);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(read_text_file(path).value_or(""), pretty_json(Json(members)));
  }
}

TEST(JsonDepth, WritersRefuseWhatTheParserRefuses) {
  const auto nested = [](std::size_t levels) {
    Json value = 1;
    for (std::size_t i = 0; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
  };
  EXPECT_EQ(json_depth(Json(1)), 0u);
  EXPECT_EQ(json_depth(Json::object()), 1u);
  EXPECT_EQ(json_depth(Json{{"a", Json::array({Json::object()})}}), 3u);
  EXPECT_EQ(json_depth(nested(100000)), 100000u);  // no recursion on the way
  for (std::size_t enclosing : {0u, 1u, 5u}) {
    SCOPED_TRACE(enclosing);
    const Json at_limit = nested(kMaxJsonDepth - enclosing);
    EXPECT_TRUE(check_json_depth(at_limit, enclosing));
    const Json over = nested(kMaxJsonDepth - enclosing + 1);
    auto refused = check_json_depth(over, enclosing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the value is nested more than 128 levels deep");
    // The bound is the parser's own: text of the same depth is refused by it too.
    std::string text = compact_json(over);
    for (std::size_t i = 0; i < enclosing; ++i) text = "[" + text + "]";
    EXPECT_FALSE(parse_json(text));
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

namespace velk {
namespace {

TEST(JsonCounted, EveryValueCountsAndTheLimitHoldsBeforeBuilding) {
  // Each row: the text, the values it holds, and a limit one short of them is refused.
  const struct {
    const char* text;
    std::size_t values;
  } cases[] = {
      {"1", 1},
      {"[]", 1},
      {"{}", 1},
      {R"({"a":1,"b":[true,null,"x"]})", 6},
      {R"([{"n":1},{"n":2},{}])", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json_counted(c.text, c.values);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->values, c.values);
    EXPECT_TRUE(json_equal(parsed->value, parse_json(c.text).value()));
    auto refused = parse_json_counted(c.text, c.values - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, JsonRefusal::Kind::TooManyValues);
    EXPECT_EQ(refused.error().message, fmt::format("invalid JSON: JSON has more than {} values",
                                                   c.values - 1));
  }
  // Other refusals are told apart from the count, with parse_json's own message.
  auto broken = parse_json_counted("[1,", 100);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, JsonRefusal::Kind::Invalid);
  EXPECT_EQ(broken.error().message, parse_json("[1,").error());
}

}  // namespace
}  // namespace velk
