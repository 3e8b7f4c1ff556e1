/*
 * Checks the settings file on two levels: the SettingsStore functions called directly, and the
 * commands reached by name through an AppHandle. The store reads leniently and repairs trailing
 * commas, while settings_get parses strictly, so one file can give values to the first and an
 * empty object to the second. A change is merged into what the file holds at that time, not into
 * the caller's older copy. Before a save replaces a damaged file, that file is kept beside it
 * under another name; if this fails, nothing is saved.
 */
#include "settings_store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "commands/history.hpp"
#include "commands/settings.hpp"
#include "lib.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Matches by prefix, since the rest of a copy's name varies. The folder has to exist, or the
// iterator throws, and the order of the result is unspecified, so callers compare the number or
// look at a single copy.
std::vector<fs::path> corrupt_copies(const fs::path& settings) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(settings.parent_path())) {
    if (entry.path().filename().string().starts_with(settings.filename().string() + ".corrupt-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(SettingsStore, LoadsLenientlyButNeverChangesValidText) {
  struct Case {
    const char* label;
    std::optional<std::string> file;  // nullopt: no file
    const char* expected;             // the store's values as JSON
  };
  // Text after a complete object is dropped, but a byte-order mark before it makes the file
  // unusable. An array or a number is valid JSON, yet the store needs an object and starts empty.
  // Commas are repaired only where the file does not parse as it stands, and then only outside
  // strings: "x, }" keeps its comma in both cases.
  const Case cases[] = {
      {"missing", std::nullopt, "{}"},
      {"empty", "", "{}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", "{}"},
      {"trailing commas outside strings", R"({"a":[1,2,],"b":{"c":1,},})",
       R"({"a":[1,2],"b":{"c":1}})"},
      {"trailing comma before unicode space", "{\"a\":1,\xC2\xA0}", R"({"a":1})"},
      {"trailing comma before next line", "{\"a\":1,\xC2\x85}", R"({"a":1})"},
      // U+180E is no longer white space in Unicode, so the comma stays and the text is invalid.
      {"comma before mongolian vowel separator", "{\"a\":1,\xE1\xA0\x8E}", "{}"},
      // Nesting this deep is refused by every reader, repaired or not.
      {"nested far too deep",
       "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",}", "{}"},
      {"valid file with comma and brace in a string", R"({"a":"x, }","b":"[1,]"})",
       R"({"a":"x, }","b":"[1,]"})"},
      {"repair outside strings only", R"({"a":"x, }","q":"say \",]\"",})",
       R"({"a":"x, }","q":"say \",]\""})"},
      {"trailing text", R"({"a":1} and more)", R"({"a":1})"},
      {"array", "[1,2]", "{}"},
      {"number", "5", "{}"},
      {"duplicate key keeps the last", R"({"a":1,"a":2})", R"({"a":2})"},
      {"invalid utf-8", "{\"a\":\"\xFF\"}", "{}"},
      {"garbage", "{not json", "{}"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir / "settings.json";
    if (c.file) test::write_file(path, *c.file);
    const SettingsStore store = load_settings(path);
    // The path is kept even if the file is missing or damaged, because a later save writes there.
    EXPECT_EQ(store.path, path);
    EXPECT_EQ(compact_json(store.values), c.expected) << c.label;
  }
}

TEST(SettingsStore, FileLayoutByteForByte) {
  TempDir dir;
  // The folder "deep" does not exist yet; the save has to create it.
  SettingsStore store{.path = dir / "deep" / "settings.json"};
  ASSERT_TRUE(save_settings(store));
  EXPECT_EQ(test::read_file(store.path), "{}\n");

  // The keys are given out of order on purpose. The file sorts them by byte value, B (0x42) before
  // _ (0x5F) before a (0x61), in nested objects as well, and writes the umlaut as UTF-8 instead of
  // an escape.
  ASSERT_TRUE(settings_set_value(store, "a", Json("München")));
  ASSERT_TRUE(settings_set_value(store, "_x", Json::parse(R"({"z":[],"b":{},"a":1.5})")));
  ASSERT_TRUE(settings_set_value(store, "B", Json(true)));
  EXPECT_EQ(test::read_file(store.path),
            "{\n"
            "  \"B\": true,\n"
            "  \"_x\": {\n"
            "    \"a\": 1.5,\n"
            "    \"b\": {},\n"
            "    \"z\": []\n"
            "  },\n"
            "  \"a\": \"München\"\n"
            "}\n");
  // Settings sit in the private folder: only the owner may read them.
  EXPECT_EQ(fs::status(store.path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.path.parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST(SettingsStore, UnreadableSettingsAreMovedAsideBeforeSaving) {
  struct Case {
    const char* label;
    std::string file;
    // Whether the old file has to survive as a copy: yes if its content could not be used, no if
    // it could be repaired or was blank.
    bool kept_aside;
    const char* saved;
  };
  // The file after the change when nothing of the old content was usable.
  const char* only_theme = "{\n  \"ui.theme\": \"slate\"\n}\n";
  const Case cases[] = {
      {"not json", "{\"theme\": \"garnet\" oops", true, only_theme},
      {"array", "[\"a\"]\n", true, only_theme},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", true, only_theme},
      {"repairable commas", "{\"keep\": 1,}", false,
       "{\n  \"keep\": 1,\n  \"ui.theme\": \"slate\"\n}\n"},
      {"blank", "  \n", false, only_theme},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir / "settings.json";
    test::write_file(path, c.file);
    SettingsStore store = load_settings(path);
    // The load above reported nothing about the damage, so the save itself has to notice that it
    // is about to replace unusable content.
    ASSERT_TRUE(settings_set_value(store, "ui.theme", Json("slate"))) << c.label;

    EXPECT_EQ(test::read_file(path), c.saved) << c.label;
    const auto copies = corrupt_copies(path);
    ASSERT_EQ(copies.size(), c.kept_aside ? 1u : 0u) << c.label;
    if (c.kept_aside) {
      // The copy holds the original bytes, including the parts that did not parse, so they can
      // still be recovered by hand.
      EXPECT_EQ(test::read_file(copies[0]), c.file) << c.label;
    }
  }

  // A second damaged file at the same second gets its own name.
  TempDir dir;
  const fs::path path = dir / "settings.json";
  // The second round damages the file that the first one just saved. Both rounds usually fall in
  // the same second, and the later copy must not replace the earlier one.
  for (int i = 0; i < 2; ++i) {
    test::write_file(path, "{broken " + std::to_string(i));
    SettingsStore store = load_settings(path);
    ASSERT_TRUE(save_settings(store));
  }
  EXPECT_EQ(corrupt_copies(path).size(), 2u);
}

TEST(SettingsStore, AFileThatCannotBeReadIsNeitherMovedNorReplaced) {
  TempDir dir;
  // A folder at the file's path stands for every read error (no permission, I/O error).
  const fs::path path = dir / "settings.json";
  fs::create_directories(path / "inside");
  // The load gives empty values without an error, so a caller cannot tell this case from a missing
  // file until it saves.
  SettingsStore store = load_settings(path);
  EXPECT_EQ(store.values, Json::object());
  auto set = settings_set_value(store, "ui.theme", Json("slate"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Is a directory");
  auto saved = save_settings(store);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Is a directory");
  // The content of the folder is still in place, so the failed save did not clear the path either.
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_TRUE(corrupt_copies(path).empty());
}

TEST(SettingsStore, KeepingAsideFailsWhenNoNameCanBeTried) {
  TempDir dir;
  // The file's own name fits; every name for the copy beside it is too long.
  const fs::path path = dir / std::string(250, 's');
  // The name has 250 characters. With ".corrupt-" added it has at least 259, above the usual limit
  // of 255 bytes for a file name.
  test::write_file(path, "{broken");
  SettingsStore store = load_settings(path);
  auto set = settings_set_value(store, "a", Json(1));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "cannot keep the damaged settings aside: File name too long");
  // Without a copy the save has to stop, or the only version of the damaged text would be lost.
  EXPECT_EQ(test::read_file(path), "{broken");
}

TEST(SettingsStore, ConcurrentWritersKeepEachOthersKeys) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  constexpr int kPerThread = 40;
  // The prefixes keep the keys of the two threads apart, so no write replaces a value of the other
  // thread and the total can be checked exactly.
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      // Each change starts from its own (soon stale) copy, as every command does.
      SettingsStore store = load_settings(path);
      ASSERT_TRUE(settings_set_value(store, prefix + std::to_string(i), Json(i)));
    }
  };
  std::thread first(writer, "main.");
  std::thread second(writer, "task.");
  first.join();
  second.join();
  const SettingsStore result = load_settings(path);
  // Two threads with 40 keys each give 80. A save that wrote its stale copy back would drop keys
  // of the other thread and leave fewer.
  EXPECT_EQ(result.values.size(), 2u * kPerThread);
  // A half-written file seen by the other thread would have been taken for damaged and moved
  // aside.
  EXPECT_TRUE(corrupt_copies(path).empty());
}

TEST(SettingsStore, FailedSaveKeepsTheValueInMemoryAndReportsTheError) {
  TempDir dir;
  test::write_file(dir / "blocker", "a file where a folder belongs");
  // A regular file stands where the parent folder belongs, so the folder cannot be created and
  // each save fails.
  SettingsStore store{.path = dir / "blocker" / "settings.json"};
  auto saved = settings_set_value(store, "country", Json("DE"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory");
  // The value is set in memory although the save failed, so only the returned error tells the
  // caller that it will not last.
  EXPECT_EQ(store.values.value("country", ""), "DE");
  EXPECT_FALSE(settings_remove_value(store, "country"));
}

// Gives each test its own paths and runs commands by name, with the arguments as a JSON object.
// The answers come back as JSON text in Answer::json, for failures too, where the text is the
// quoted message.
class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override { paths_ = test::fresh_app_paths(); }
  Answer call(std::string_view name, Json args = Json::object()) {
    return invoke_command(app_, name, std::move(args));
  }
  // An answer that does not parse becomes null instead of stopping the test here.
  Json call_json(std::string_view name) { return parse_json(call(name).json).value_or(Json()); }
  AppPaths paths_;
  AppHandle app_;
};

TEST_F(SettingsCommands, GetAnswersTheStrictlyParsedFile) {
  struct Case {
    const char* label;
    std::optional<std::string> file;
    const char* answer;
  };
  // The text with trailing commas, which load_settings repairs, gives an empty object here. An
  // array is passed on unchanged, since this command does not insist on an object.
  const Case cases[] = {
      {"missing", std::nullopt, "{}"},
      {"object", R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {"trailing commas", R"({"a":[1,],})", "{}"},
      {"trailing text", R"({"a":1} x)", "{}"},
      {"array reaches the page", "[1,2]", "[1,2]"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "{}"},
  };
  for (const Case& c : cases) {
    // Clears the file of the previous case; removing a file that does not exist is not an error.
    fs::remove(paths_.settings_path);
    if (c.file) test::write_file(paths_.settings_path, *c.file);
    const Answer answer = call("settings_get");
    // A damaged file is not a failure of the command: it answers with an empty object and ok.
    EXPECT_TRUE(answer.ok) << c.label;
    EXPECT_EQ(answer.json, c.answer) << c.label;
  }
}

TEST_F(SettingsCommands, SetAndDeleteRewriteTheWholeFile) {
  Answer set = call("settings_set", {{"key", "ui.theme"}, {"value", "garnet"}});
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.json, "null");
  EXPECT_EQ(test::read_file(paths_.settings_path), "{\n  \"ui.theme\": \"garnet\"\n}\n");

  // Without "value" the call is rejected before the file is touched.
  Answer missing = call("settings_set", {{"key", "ui.theme"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json,
            R"("invalid args `value` for command `settings_set`: command settings_set missing required key value")");
  EXPECT_EQ(test::read_file(paths_.settings_path), "{\n  \"ui.theme\": \"garnet\"\n}\n");

  // Deleting an absent key still rewrites a hand-edited file in the program's layout.
  test::write_file(paths_.settings_path, "{ \"b\": [1, 2,], \"a\": 1, }");
  Answer removed = call("settings_delete", {{"key", "nothing"}});
  ASSERT_TRUE(removed.ok) << removed.json;
  // The trailing commas were repaired on reading, so the list under b survives the rewrite, and
  // the keys come out sorted.
  EXPECT_EQ(test::read_file(paths_.settings_path),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}\n");

  ASSERT_TRUE(call("settings_delete", {{"key", "b"}}).ok);
  EXPECT_EQ(test::read_file(paths_.settings_path), "{\n  \"a\": 1\n}\n");
}

TEST_F(SettingsCommands, SetRejectsWithTheSaveError) {
  // With a file in place of the folder, the settings path has no folder to be written to.
  fs::remove_all(paths_.private_dir);
  test::write_file(paths_.private_dir, "a file where the private folder belongs");
  Answer answer = call("settings_set", {{"key", "a"}, {"value", 1}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("Not a directory")");
  // Clears the path so that nothing later finds a file where a folder belongs.
  fs::remove(paths_.private_dir);
}

// Whatever a writer accepts, its reader gives back after a restart; what the reader would refuse
// the settings writer refuses with a text, and the file stays as it was. A history append never
// fails on depth: a value the file has no room for is stored as its compact text.
TEST_F(SettingsCommands, WritersOnlyAcceptWhatTheirReadersReadBack) {
  // Wraps the text in the given number of arrays: nested(2) is [["leaf"]].
  const auto nested = [](std::size_t levels) {
    Json value = "leaf";
    for (std::size_t i = 0; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
  };
  // Containers around a value: settings {key: v}; history {ref: [{changes: [{value: v}]}]}.
  constexpr std::size_t kInSettings = 1, kInHistory = 5;
  // With the limit of 128 named in the error text, 127 levels plus the settings object just fit,
  // and 128 do not. The history adds five containers, so 123 levels fit and 124 are stored as
  // text. The string with a NUL is built with its length of 8, or it would end after the first
  // character.
  const struct {
    const char* label;
    Json value;
    bool settings_ok;
    bool history_as_is;
  } cases[] = {
      {"deepest the settings file holds", nested(kMaxJsonDepth - kInSettings), true, false},
      {"deeper than the settings file holds", nested(kMaxJsonDepth - kInSettings + 1), false, false},
      {"deepest the history file holds", nested(kMaxJsonDepth - kInHistory), true, true},
      {"deeper than the history file holds", nested(kMaxJsonDepth - kInHistory + 1), true, false},
      {"control characters and NUL", Json(std::string("a\0b\x01\x1f\n\"\\", 8)), true, true},
      {"floats", Json::array({1.0, -0.0, 1e300, 5e-324, 0.1}), true, true},
      {"large integers",
       Json::array({std::numeric_limits<std::uint64_t>::max(),
                    std::numeric_limits<std::int64_t>::min()}),
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(paths_.settings_path);
    fs::remove(paths_.history_path);
    // Puts a valid file in place, so that a refused change has content to leave alone.
    ASSERT_TRUE(call("settings_set", {{"key", "before"}, {"value", 1}}).ok);
    const std::string settings_before = test::read_file(paths_.settings_path);

    const Answer set = call("settings_set", {{"key", "k"}, {"value", c.value}});
    EXPECT_EQ(set.ok, c.settings_ok) << set.json;
    const Json read = call_json("settings_get");
    if (c.settings_ok) {
      EXPECT_TRUE(json_equal(read["k"], c.value));
    } else {
      EXPECT_EQ(set.json, R"("the value is nested more than 128 levels deep")");
      EXPECT_EQ(test::read_file(paths_.settings_path), settings_before);
    }
    EXPECT_EQ(read["before"], 1);

    // Creates the first entry for RN1, so the append below has to add to an existing list and
    // lands at index 1.
    ASSERT_TRUE(history_add_manual_entry("RN1", "2024-05-01", "kept"));
    const Answer appended = call(
        "history_append",
        {{"changes", Json::array({Json{{"key", "RN1.details.x"}, {"operation", "added"},
                                       {"value", c.value}}})}});
    EXPECT_TRUE(appended.ok) << appended.json;
    // A restart: nothing parsed stays in memory between the write and the read.
    auto reread = parse_json(test::read_file(paths_.history_path));
    ASSERT_TRUE(reread);
    ASSERT_EQ(reread->at("RN1").size(), 2u);
    // A value too deep for the file is expected as one JSON string that holds its compact text.
    const Json stored = c.history_as_is ? c.value : Json(compact_json(c.value));
    EXPECT_TRUE(json_equal(reread->at("RN1")[1]["changes"][0]["value"], stored));
  }
}

TEST_F(SettingsCommands, AppVersion) {
  // The answer is a JSON text, hence the inner quotes. The version is pinned, so a new version
  // number needs a change here.
  EXPECT_EQ(call("app_version").json, R"("v1.5.0")");
}

}  // namespace
}  // namespace velk
