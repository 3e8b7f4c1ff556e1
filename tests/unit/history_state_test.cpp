// The kept history file: loading with its legacy form and fallbacks, the cache and its
// generations, a file changed behind the program's back, and the saves and appends as the file
// shows them afterwards (backups, files kept aside, the size limit).
#include "commands/history.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/storage.hpp"
#include "support/history_files.hpp"
#include "support/test_env.hpp"
#include "support/whole_second_folder.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::backup_count;
using test::fresh_app_paths;
using test::nested;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::change_time;
using test::modification_time;
using test::same_time;
using test::WholeSecondDataFolder;
using test::write_in_place;

Json parse(const std::string& text) { return *parse_json(text); }

std::size_t files_named_like(const fs::path& folder, const std::string& part) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(part) != std::string::npos) ++n;
  }
  return n;
}

// --- the file ---

TEST(HistoryFile, GroupChangesByOrderWorkedCases) {
  const std::map<std::string, std::string> refs = {{"0", "RN7"}};
  const struct {
    const char* change;
    const char* reference;  // null: dropped
    const char* key;
  } cases[] = {
      {R"({"key":"RN101.order.vin"})", "RN101", "order.vin"},
      {R"({"key":"0.order.vin"})", "RN7", "order.vin"},
      {R"({"key":"3.order.vin"})", "3", "order.vin"},
      {R"({"key":"order.vin","order_reference":"RN7"})", "RN7", "order.vin"},
      {R"({"key":"RN5.order.vin","order_reference":"RN7"})", "RN7", "order.vin"},
      {R"({"key":"rn2"})", "rn2", ""},
      {R"({"key":".vin","order_reference":"RN7"})", "RN7", "vin"},
      {R"({"key":"order.vin"})", nullptr, nullptr},
      {R"({"key":".vin"})", nullptr, nullptr},
      {R"({"key":5,"order_reference":"RN7"})", nullptr, nullptr},
      {R"({"key":"details.x","order_reference":""})", "", "details.x"},
  };
  for (const auto& c : cases) {
    const auto groups = group_changes_by_order(Json::array({parse(c.change)}), refs);
    if (!c.reference) {
      EXPECT_TRUE(groups.empty()) << c.change;
      continue;
    }
    ASSERT_EQ(groups.size(), 1u) << c.change;
    ASSERT_TRUE(groups.contains(c.reference)) << c.change;
    EXPECT_EQ(groups.at(c.reference)[0]["key"], c.key) << c.change;
  }
  // Only operation, key, value and old_value travel; null values are kept.
  const auto groups = group_changes_by_order(
      parse(
          R"([{"key":"RN1.a","operation":"changed","value":null,"old_value":1,"hidden":true,"order_reference":"RN1","x":2}])"),
      {});
  EXPECT_EQ(compact_json(groups.at("RN1")[0]),
            R"({"key":"a","old_value":1,"operation":"changed","value":null})");
}

// A refresh writes its changes straight from the values it compared: the file it makes is byte
// for byte the one the same changes made as records give (trimmed texts, values too deep or too
// large for the file as their compact text, an order replaced whole, a second append after it).
TEST(HistoryFile, ChangesWrittenFromTheComparedValuesMakeTheSameFile) {
  const AppPaths& paths = fresh_app_paths();
  std::string deep = "1";
  for (std::size_t i = 0; i < kHistoryValueDepth + 1; ++i) deep = "[" + deep + "]";
  const Json stored = parse(R"({"RN1":{"details":{"a":" text ","b":[1,{"c":"é\u0001"}],"gone":{}},
      "order":{"vin":"V"}},"RN2":{"order":{"x":1}},"RN3":"older form"})");
  Json fetched = parse(R"({"RN1":{"details":{"a":"other ","b":[2],"new":{"n":null}},
      "details_received_at":5,"order":{"vin":"W"}},"RN3":{"details":{},"details_received_at":7},
      "RN4":{}})");
  fetched["RN1"]["details"]["deep"] = parse(deep);
  const auto& old_map = stored.get_ref<const Json::object_t&>();
  const auto& new_map = fetched.get_ref<const Json::object_t&>();
  const std::vector<ChangeView> views = diff_order_map_views(old_map, new_map);
  const Json records = change_records_to_json(diff_order_maps(old_map, new_map));

  ASSERT_TRUE(append_history_changes(records));
  const std::string from_records = read_file(paths.history_path);
  fs::remove(paths.history_path);
  fs::remove_all(paths.data_dir / "backups");
  ASSERT_TRUE(append_history_change_views(views));
  EXPECT_EQ(read_file(paths.history_path), from_records);
  // The same changes of each order again are those an earlier refresh appended: nothing is added.
  ASSERT_TRUE(append_history_change_views(views));
  EXPECT_EQ(read_file(paths.history_path), from_records);
  EXPECT_EQ(compact_json_text([&](CompactJsonWriter& out) { write_change_views(out, views); }),
            ascii_json(records));
}

// Changes whose text alone would pass the history's limit are refused as counted, before their
// texts are made: a refresh's are left out (and its snapshot still saved with the hook), any
// other append is refused with the history's own text; the history stays as it was.
TEST(HistoryFile, ChangeViewsPastTheLimitAreCountedNotWritten) {
  const AppPaths& paths = fresh_app_paths();
  const Json stored = Json{{"RN1", {{"order", {{"note", "a"}}}}}};
  const Json fetched =
      Json{{"RN1", {{"order", {{"note", std::string(kMaxHistoryFileBytes, 'b')}}}}}};
  const std::vector<ChangeView> views = diff_order_map_views(
      stored.get_ref<const Json::object_t&>(), fetched.get_ref<const Json::object_t&>());
  ASSERT_EQ(views.size(), 1u);
  ASSERT_TRUE(append_history_changes(Json::array(
      {Json{{"key", "order.note"}, {"operation", "changed"}, {"order_reference", "RN1"},
            {"old_value", "x"}, {"value", "a"}}})));
  const std::string before = read_file(paths.history_path);

  auto refused = append_history_change_views(views);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("it would be larger than 64 MiB"), std::string::npos)
      << refused.error();
  bool saved = false;
  auto left_out = append_history_change_views(views, nullptr, AtHistoryLimit::StartAnew,
                                              {nullptr, [&]() -> Result<void> {
                                                 saved = true;
                                                 return {};
                                               }});
  ASSERT_TRUE(left_out) << left_out.error();
  ASSERT_TRUE(left_out->not_recorded);
  EXPECT_NE(left_out->not_recorded->find("alone would make a history larger than 64 MiB"),
            std::string::npos);
  EXPECT_FALSE(left_out->full_history_backup);
  EXPECT_TRUE(saved);
  EXPECT_EQ(read_file(paths.history_path), before);
}

TEST(HistoryFile, LoadOrderReferencesFromBothSnapshotForms) {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.orders_path,
             R"({"k1":{"order":{"referenceNumber":"RN1"}},"k2":{"referenceNumber":"RN2"},)"
             R"("k3":{"order":{"referenceNumber":5},"referenceNumber":"RN3"},"k4":{}})");
  EXPECT_EQ(load_order_references(),
            (std::map<std::string, std::string>{{"k1", "RN1"}, {"k2", "RN2"}}));
  write_file(paths.orders_path,
             R"([{"order":{"referenceNumber":"RN1"}}, 7, {"referenceNumber":"RN3"}])");
  EXPECT_EQ(load_order_references(),
            (std::map<std::string, std::string>{{"0", "RN1"}, {"2", "RN3"}}));
  write_file(paths.orders_path, "not json");
  EXPECT_TRUE(load_order_references().empty());
}

TEST(HistoryFile, LegacyArrayIsConvertedAndSavedInObjectForm) {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.orders_path, R"([{"order":{"referenceNumber":"RN7"}}])");
  test::write_history_file(paths.history_path, R"([
    {"timestamp": "2024-01-02", "changes": [
      {"key": "0.order.vin", "operation": "added", "value": "V1"},
      {"key": "RN9.details.x", "operation": "changed", "value": 2, "old_value": 1, "order_reference": "RN9"}]},
    {"changes": [{"key": "RN9.manual.note", "operation": "added", "value": "ü"}]},
    {"timestamp": "2024-01-03", "changes": "not a list"}
  ])");
  const HistoryHandle history = load_history();
  const std::string expected = R"({
  "RN7": [
    {
      "changes": [
        {
          "key": "order.vin",
          "operation": "added",
          "value": "V1"
        }
      ],
      "timestamp": "2024-01-02"
    }
  ],
  "RN9": [
    {
      "changes": [
        {
          "key": "details.x",
          "old_value": 1,
          "operation": "changed",
          "value": 2
        }
      ],
      "timestamp": "2024-01-02"
    },
    {
      "changes": [
        {
          "key": "manual.note",
          "operation": "added",
          "value": "ü"
        }
      ],
      "timestamp": ""
    }
  ]
}
)";
  EXPECT_EQ(read_file(paths.history_path), expected);
  EXPECT_EQ(pretty_json(*history), expected);
  EXPECT_EQ(backup_count(paths), 1u);  // the conversion's text is longer than the legacy file

  // An empty legacy array becomes "{}" without a backup.
  const AppPaths& again = fresh_app_paths();
  test::write_history_file(again.history_path, "[]");
  EXPECT_TRUE(load_history()->empty());
  EXPECT_EQ(read_file(again.history_path), "{}\n");
  EXPECT_EQ(backup_count(again), 0u);
}

TEST(HistoryFile, EarlierInstallationIsAReadOnlyFallback) {
  const AppPaths& paths = fresh_app_paths();
  TempDir earlier;
  test::EnvGuard env("ZEZUV_PYTHON_APP_DIR", earlier.path().string());
  const fs::path old_file = earlier / "data/private/zezuv_order_history.json";
  write_file(old_file, R"({"RN1": [{"changes": [], "timestamp": "2023-01-01"}], "RN2": 4})");

  const struct {
    const char* label;
    std::optional<std::string> current;  // none: no file
    bool from_earlier;
  } cases[] = {
      {"missing file", std::nullopt, true},
      {"trailing comma", R"({"RN5": [],})", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", true},
      {"text after the document", "{} {}", true},
      {"scalar", "null", false},
      {"object", R"({"RN5": []})", false},
  };
  for (const auto& c : cases) {
    fs::remove(paths.history_path);
    if (c.current) test::write_history_file(paths.history_path, *c.current);
    const HistoryHandle history = load_history();
    EXPECT_EQ(history->contains("RN1"), c.from_earlier) << c.label;
    EXPECT_FALSE(history->contains("RN2")) << c.label;
    EXPECT_EQ(fs::exists(paths.history_path), c.current.has_value()) << c.label;
    if (c.current) {
      EXPECT_EQ(read_file(paths.history_path), *c.current) << c.label;
    }
  }
  EXPECT_EQ(read_file(old_file),
            R"({"RN1": [{"changes": [], "timestamp": "2023-01-01"}], "RN2": 4})");
}

TEST(HistoryFile, LegacyConversionKeepsTheOriginalAside) {
  const AppPaths& paths = fresh_app_paths();
  // The second change names no order the conversion can find: only the original keeps it.
  const std::string legacy = R"([{"timestamp": "2024-01-02", "changes": [
      {"key": "RN5.order.vin", "operation": "added", "value": "V"},
      {"key": "somewhere.else", "operation": "added", "value": "only here, and long enough to make the original the larger file"}]}])";
  test::write_history_file(paths.history_path, legacy);
  const HistoryHandle history = load_history();
  EXPECT_TRUE(history->contains("RN5"));
  EXPECT_TRUE(parse(read_file(paths.history_path)).is_object());
  EXPECT_EQ(backup_count(paths), 0u);  // the converted text is the smaller one
  ASSERT_EQ(files_named_like(paths.private_dir, ".legacy-"), 1u);
  for (const auto& entry : fs::directory_iterator(paths.private_dir)) {
    if (entry.path().filename().string().find(".legacy-") != std::string::npos) {
      EXPECT_EQ(read_file(entry.path()), legacy);
      EXPECT_EQ(fs::status(entry.path()).permissions(),
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // Loading the converted file again takes no second copy.
  (void)load_history();
  EXPECT_EQ(files_named_like(paths.private_dir, ".legacy-"), 1u);
}

TEST(HistoryFile, UnusableFileIsKeptAsideBeforeTheNextSave) {
  for (const std::string& damaged : {std::string("{\"RN1\": [,]"), std::string("42")}) {
    const AppPaths& paths = fresh_app_paths();
    test::write_history_file(paths.history_path, damaged);
    ASSERT_TRUE(load_history()->empty());
    ASSERT_TRUE(history_add_manual_entry("RN1", "2024-05-01", "note"));
    ASSERT_EQ(files_named_like(paths.private_dir, ".unreadable-"), 1u) << damaged;
    for (const auto& entry : fs::directory_iterator(paths.private_dir)) {
      if (entry.path().filename().string().find(".unreadable-") != std::string::npos) {
        EXPECT_EQ(read_file(entry.path()), damaged);
      }
    }
    EXPECT_TRUE(load_history()->contains("RN1"));
    // A usable file is replaced without a copy.
    ASSERT_TRUE(history_add_manual_entry("RN1", "2024-05-02", "again"));
    EXPECT_EQ(files_named_like(paths.private_dir, ".unreadable-"), 1u);
  }
}

TEST(HistoryFile, BackupOnlyBeforeAGrowingSaveOfANonEmptyFile) {
  const Json small = parse(R"({"RN1": []})");
  const Json large = parse(R"({"RN1": [{"changes": [], "timestamp": "2024-05-01"}]})");
  const struct {
    const char* label;
    std::optional<std::string> existing;
    const Json* history;
    BackupIfGrowing flag;
    std::size_t backups;
  } cases[] = {
      {"growing", pretty_json(small), &large, BackupIfGrowing::Yes, 1},
      {"growing, flag off", pretty_json(small), &large, BackupIfGrowing::No, 0},
      {"unchanged", pretty_json(large), &large, BackupIfGrowing::Yes, 0},
      {"shrinking", pretty_json(large), &small, BackupIfGrowing::Yes, 0},
      {"empty file", "", &large, BackupIfGrowing::Yes, 0},
      {"no file", std::nullopt, &large, BackupIfGrowing::Yes, 0},
  };
  for (const auto& c : cases) {
    const AppPaths& paths = fresh_app_paths();
    if (c.existing) test::write_history_file(paths.history_path, *c.existing);
    ASSERT_TRUE(save_history(*c.history, c.flag)) << c.label;
    EXPECT_EQ(backup_count(paths), c.backups) << c.label;
    EXPECT_EQ(read_file(paths.history_path), pretty_json(*c.history)) << c.label;
    EXPECT_EQ(std::filesystem::status(paths.history_path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write)
        << c.label;
  }
}

TEST(HistoryFile, EarlierInstallationsHistoryIsReusedUntilItChanges) {
  const AppPaths& paths = fresh_app_paths();
  TempDir earlier;
  test::EnvGuard env("ZEZUV_PYTHON_APP_DIR", earlier.path().string());
  const fs::path old_file = earlier / "data/private/zezuv_order_history.json";
  test::write_history_file(old_file, R"({"RN1": []})");
  const LoadedHistory first = load_history_with_generation();
  ASSERT_TRUE(first.history->contains("RN1"));
  const LoadedHistory again = load_history_with_generation();
  EXPECT_EQ(again.history.get(), first.history.get());
  EXPECT_EQ(again.generation, first.generation);

  test::write_history_file(old_file, R"({"RN1": [], "RN2": []})");
  const LoadedHistory changed = load_history_with_generation();
  EXPECT_TRUE(changed.history->contains("RN2"));
  EXPECT_NE(changed.generation, first.generation);
  EXPECT_EQ(first.history->size(), 1u);

  // A primary file wins over the cached copy of the earlier installation.
  test::write_history_file(paths.history_path, R"({"RN9": []})");
  EXPECT_TRUE(load_history()->contains("RN9"));
  fs::remove(paths.history_path);
  EXPECT_EQ(load_history_with_generation().generation, changed.generation);
}

TEST(HistoryFile, EveryHistoryValueHasItsOwnGeneration) {
  const AppPaths& paths = fresh_app_paths();
  test::write_history_file(paths.history_path, R"({"RN1": []})");
  const LoadedHistory first = load_history_with_generation();
  EXPECT_EQ(load_history_with_generation().generation, first.generation);

  // A change makes a new value with a new number, whether or not a reader still holds the
  // old one, and the old one stays as it was.
  ASSERT_TRUE(history_add_manual_entry("RN1", "2024-05-01", "held"));
  const LoadedHistory second = load_history_with_generation();
  EXPECT_NE(second.generation, first.generation);
  EXPECT_TRUE(first.history->at("RN1").empty());
  ASSERT_TRUE(history_add_manual_entry("RN1", "2024-05-02", "not held"));
  const std::uint64_t third = load_history_with_generation().generation;
  EXPECT_NE(third, second.generation);
  EXPECT_NE(third, first.generation);
  EXPECT_EQ(second.history->at("RN1").size(), 1u);

  // A failed change leaves the history as it was.
  EXPECT_FALSE(history_delete_entry("RN404", 0, {}, {}));
  EXPECT_EQ(load_history()->at("RN1").size(), 2u);
}

TEST(HistoryFile, ParsedHistoryIsReusedUntilTheFileChanges) {
  const AppPaths& paths = fresh_app_paths();
  test::write_history_file(paths.history_path, R"({"RN1": []})");
  const HistoryHandle first = load_history();
  EXPECT_EQ(load_history().get(), first.get());
  test::write_history_file(paths.history_path, R"({"RN1": [], "RN2": []})");
  const HistoryHandle changed = load_history();
  EXPECT_TRUE(changed->contains("RN2"));
  EXPECT_TRUE(first->size() == 1);  // an earlier reader keeps its view
  ASSERT_TRUE(history_add_manual_entry("RN3", "", "x"));
  EXPECT_TRUE(load_history()->contains("RN3"));
}

// The pages read one order at a time, and only that order's list is read from the file: it must
// be the list the whole history holds, follow the file as it changes, and a file that the whole
// reader refuses is refused here too.
TEST(HistoryFile, OrdersAreReadOneAtATimeAsTheWholeHistoryHasThem) {
  const AppPaths& paths = fresh_app_paths();
  const std::string snapshot = R"({"changes": [{"key": "order.vin", "value": "V1"}], "timestamp": "2024-01-01"})";
  std::string deep = "[[" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "]]";
  const struct {
    const char* label;
    std::string file;
    bool usable;  // else read as damaged: the (empty) fallback
  } cases[] = {
      {"pretty", pretty_json(parse(R"({"RN1": [)" + snapshot + R"(], "RN2": [], "X": 5})")), true},
      {"compact", R"({"X":{"a":[1]},"RN2":[],"RN1":[)" + snapshot + "]}", true},
      {"a name given twice", R"({"RN1": [], "RN2": [], "RN1": [)" + snapshot + "]}", true},
      {"trailing text", R"({"RN1": [)" + snapshot + "]} x", false},
      {"a list damaged", R"({"RN1": [)" + snapshot + R"(], "RN2": [1,]})", false},
      {"too deep", R"({"RN1": [)" + snapshot + R"(], "RN2": )" + deep + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::write_history_file(paths.history_path, c.file);
    const LoadedHistory whole = load_history_with_generation();
    EXPECT_EQ(history_generation(), whole.generation);
    const std::vector<std::string> references =
        c.usable ? std::vector<std::string>{"RN1", "RN2"} : std::vector<std::string>();
    EXPECT_EQ(history_order_references(), references);
    for (const char* reference : {"RN1", "RN2", "X", "RN9"}) {
      const LoadedOrder order = load_order_history(reference);
      EXPECT_EQ(order.generation, whole.generation);
      const auto in_whole = whole.history->find(reference);
      if (in_whole == whole.history->end()) {
        EXPECT_FALSE(order.snapshots) << reference;
      } else {
        ASSERT_TRUE(order.snapshots) << reference;
        EXPECT_EQ(*order.snapshots, *in_whole) << reference;
      }
    }
    if (c.usable) {
      EXPECT_EQ(load_order_history("RN1").snapshots->size(), 1u);
    }
  }
  // A list read before the file changed is not given for the new file.
  test::write_history_file(paths.history_path, R"({"RN1": []})");
  const LoadedOrder before = load_order_history("RN1");
  test::write_history_file(paths.history_path, R"({"RN1": [)" + snapshot + "]}");
  const LoadedOrder after = load_order_history("RN1");
  EXPECT_NE(after.generation, before.generation);
  EXPECT_EQ(after.snapshots->size(), 1u);
  EXPECT_TRUE(before.snapshots->empty());
}

TEST(HistoryFile, DamagedFileIsReadOncePerVersion) {
  for (const bool with_earlier : {false, true}) {
    SCOPED_TRACE(with_earlier ? "earlier installation" : "no earlier installation");
    const AppPaths& paths = fresh_app_paths();
    TempDir earlier;
    test::EnvGuard env("ZEZUV_PYTHON_APP_DIR",
                       with_earlier ? std::optional(earlier.path().string()) : std::nullopt);
    if (with_earlier) {
      test::write_history_file(earlier / "data/private/zezuv_order_history.json",
                               R"({"RN1": []})");
    }
    const std::string damaged = R"({"RN2": [,]})";
    test::write_history_file(paths.history_path, damaged);
    const LoadedHistory first = load_history_with_generation();
    EXPECT_EQ(first.history->contains("RN1"), with_earlier);
    // The same file gives the same history without being parsed again.
    const LoadedHistory again = load_history_with_generation();
    EXPECT_EQ(again.generation, first.generation);
    EXPECT_EQ(again.history.get(), first.history.get());
    // A changed file is read again.
    test::write_history_file(paths.history_path, R"({"RN3": []})");
    EXPECT_TRUE(load_history()->contains("RN3"));
  }
}

// --- a file changed by another program ---

void give_back_time(const fs::path& path, const struct timespec& mtime) {
  const struct timespec times[2] = {mtime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A new file renamed over the old one, twice (the file system may hand the first inode back).
void replace_by_rename_twice(const fs::path& path, const std::string& text) {
  for (int n = 0; n < 2; ++n) {
    const fs::path other = path.string() + ".other";
    write_file(other, text);
    fs::rename(other, path);
  }
}

// The fixture the program has read, two orders in 456 bytes; its variants keep its size and get
// its modification time back, so only the change time tells them apart.
TEST(HistoryFile, AFileChangedBehindTheProgramsBackIsReadAndWrittenAsItIs) {
  const auto snapshot = [](const char* key, const std::string& value) {
    return Json{{"changes", Json::array({Json{{"key", key}, {"value", value}}})},
                {"timestamp", "2024-01-01"}};
  };
  const auto fixture = [&](const std::string& filler) {
    return Json{{"RN1", Json::array({snapshot("a", "V1" + filler), snapshot("b", "X")})},
                {"RN2", Json::array({snapshot("c", "Y")})}};
  };
  const std::size_t bare = pretty_json(fixture("")).size();
  ASSERT_LT(bare, 456u);
  const std::string filler(456 - bare, 'f');
  const Json original = fixture(filler);
  const std::string original_text = pretty_json(original);
  ASSERT_EQ(original_text.size(), 456u);
  // RN1's last snapshot moved to RN2: the same number of lines and bytes.
  Json moved = original;
  moved["RN2"].insert(moved["RN2"].begin(), moved["RN1"][1]);
  moved["RN1"].erase(1);
  std::string moved_text = pretty_json(moved);
  ASSERT_LE(moved_text.size(), 456u);
  moved_text.insert(moved_text.size() - 2, 456 - moved_text.size(), ' ');
  std::string exchanged_text = original_text;
  exchanged_text.replace(exchanged_text.find("\"RN1\""), 5, "\"RN0\"");
  exchanged_text.replace(exchanged_text.find("\"RN2\""), 5, "\"RN1\"");
  exchanged_text.replace(exchanged_text.find("\"RN0\""), 5, "\"RN2\"");
  std::string damaged_text = original_text;
  damaged_text[damaged_text.rfind('}')] = ',';

  enum class Way { InPlace, RenameTwice };
  const struct {
    const char* label;
    std::string before;  // what the program read
    std::string after;   // what another program put there
    Way way;
  } cases[] = {
      {"a snapshot moved, rewritten in place", original_text, moved_text, Way::InPlace},
      {"a snapshot moved, renamed into place twice", original_text, moved_text, Way::RenameTwice},
      {"two orders' names exchanged", original_text, exchanged_text, Way::InPlace},
      {"a damaged file repaired in place", damaged_text, original_text, Way::InPlace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const AppPaths& paths = fresh_app_paths();
    ASSERT_EQ(c.before.size(), c.after.size());
    test::write_history_file(paths.history_path, c.before);
    const std::uint64_t generation = load_history_with_generation().generation;
    for (const char* reference : {"RN1", "RN2"}) (void)load_order_history(reference);
    const struct timespec mtime = modification_time(paths.history_path);
    const struct timespec ctime = change_time(paths.history_path);
    // Written again until the change shows in the change time (a coarse clock may need a tick).
    do {
      if (c.way == Way::InPlace) {
        write_in_place(paths.history_path, c.after);
      } else {
        replace_by_rename_twice(paths.history_path, c.after);
      }
      give_back_time(paths.history_path, mtime);
    } while (same_time(change_time(paths.history_path), ctime));
    ASSERT_EQ(fs::file_size(paths.history_path), c.before.size());
    ASSERT_TRUE(same_time(modification_time(paths.history_path), mtime));

    const Json now = parse(c.after);
    EXPECT_NE(history_generation(), generation);
    EXPECT_EQ(*load_history(), now);
    EXPECT_EQ(history_order_references(), (std::vector<std::string>{"RN1", "RN2"}));
    for (const char* reference : {"RN1", "RN2"}) {
      const LoadedOrder order = load_order_history(reference);
      ASSERT_TRUE(order.snapshots) << reference;
      EXPECT_EQ(*order.snapshots, now.at(reference)) << reference;
    }
    ASSERT_TRUE(history_add_manual_entry("RN2", "2024-06-01", "note"));
    Json expected = now;
    expected["RN2"].push_back(parse(R"({"changes": [{"key": "manual.note", "old_value": null,
        "operation": "added", "value": "note"}], "timestamp": "2024-06-01"})"));
    const auto written = parse_json(read_file(paths.history_path));
    ASSERT_TRUE(written) << read_file(paths.history_path);
    EXPECT_EQ(*written, expected);
    EXPECT_EQ(files_named_like(paths.private_dir, "unreadable"), 0u);
    EXPECT_EQ(*load_order_history("RN2").snapshots, expected["RN2"]);
  }
}

TEST_F(WholeSecondDataFolder, AnOpenedOrdersListRewrittenInTheSameSecondIsSeen) {
  const std::string before =
      R"({"RN1": [{"changes": [{"key": "a", "value": "V1"}], "timestamp": "2024-01-01"}]})";
  std::string after = before;
  after.replace(after.find("V1"), 2, "V2");
  within_one_second(
      before, after, [] { ASSERT_TRUE(load_order_history("RN1").snapshots); },
      [&] {
        const LoadedOrder order = load_order_history("RN1");
        ASSERT_TRUE(order.snapshots);
        EXPECT_EQ(*order.snapshots, parse(after).at("RN1"));
        EXPECT_EQ(*load_history(), parse(after));
      });
}

TEST_F(WholeSecondDataFolder, ADamagedHistoryRepairedInTheSameSecondIsReadAsRepaired) {
  const std::string repaired =
      R"({"RN1": [{"changes": [{"key": "a", "value": "V1"}], "timestamp": "2024-01-01"}]})";
  std::string damaged = repaired;
  damaged[damaged.rfind('}')] = ',';
  within_one_second(
      damaged, repaired, [] { EXPECT_TRUE(load_history()->empty()); },
      [&] {
        ASSERT_TRUE(history_add_manual_entry("RN1", "2024-06-01", "note"));
        Json expected = parse(repaired);
        expected["RN1"].push_back(parse(R"({"changes": [{"key": "manual.note",
            "old_value": null, "operation": "added", "value": "note"}],
            "timestamp": "2024-06-01"})"));
        const auto written = parse_json(read_file(paths_->history_path));
        ASSERT_TRUE(written) << read_file(paths_->history_path);
        EXPECT_EQ(*written, expected);
        EXPECT_EQ(files_named_like(paths_->private_dir, "unreadable"), 0u);
      });
}

// The largest history the program writes is one its own import takes back; a change that would
// make it larger is refused and leaves the file as it was, a note too when the notes a new
// history would keep fill it.
TEST(HistoryFile, TheLargestHistoryWrittenIsImportedBack) {
  const AppPaths& paths = fresh_app_paths();
  const auto history_with = [](std::size_t filler) {
    return Json{{"RN1", Json::array({Json{{"changes", Json::array({Json{{"key", "manual.note"},
                                                                         {"value", std::string(filler, 'x')}}})},
                                          {"timestamp", "2024-01-01"}}})}};
  };
  const std::size_t largest = kMaxHistoryFileBytes;
  const std::size_t filler = largest - pretty_json(history_with(0)).size();
  ASSERT_TRUE(save_history(history_with(filler), BackupIfGrowing::No));
  ASSERT_EQ(fs::file_size(paths.history_path), largest);
  const auto stamp = modification_time(paths.history_path);

  const auto refused = save_history(history_with(filler + 1), BackupIfGrowing::No);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("64 MiB"), std::string::npos) << refused.error();
  const auto note = history_add_manual_entry("RN1", "2024-06-01", "n");
  ASSERT_FALSE(note);
  EXPECT_NE(note.error().find("64 MiB"), std::string::npos) << note.error();
  const auto appended = append_history_changes(
      parse(R"([{"key": "RN2.order.vin", "operation": "added", "value": "V"}])"));
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().find("64 MiB"), std::string::npos) << appended.error();
  EXPECT_EQ(fs::file_size(paths.history_path), largest);
  EXPECT_TRUE(same_time(modification_time(paths.history_path), stamp));

  // As after a reinstall: the file is imported into an empty private folder.
  TempDir install;
  fs::create_directories(install / "data/private");
  fs::copy_file(paths.history_path, install / "data/private/zezuv_order_history.json");
  fs::remove(paths.history_path);
  const auto imported = import_private_data(install.path(), Overwrite::Yes);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->copied, std::vector<std::string>{"zezuv_order_history.json"});
  EXPECT_EQ(fs::file_size(paths.history_path), largest);
  const LoadedOrder order = load_order_history("RN1");
  ASSERT_TRUE(order.snapshots);
  EXPECT_EQ(order.snapshots->at(0)["changes"][0]["value"].get_ref<const std::string&>().size(),
            filler);
}

// A refresh's append never stops at the limit: the full history goes into a backup of its own
// and a new one starts, whether the history was read a list at a time or whole (an order named
// twice cannot be laid out). Here the history's one note, which a new history keeps, takes all the
// room, so the new one holds the appended snapshots alone. Changes that alone pass the limit fit
// no history: they are not recorded, and nothing is replaced or kept aside.
TEST(HistoryFile, ARefreshsAppendAtTheLimitStartsANewHistory) {
  const auto history_of_size = [](const std::string& head, std::size_t size) {
    const std::string start =
        "{\n" + head + R"(  "RN1": [{"changes": [{"key": "manual.note", "value": ")";
    const std::string end = "\"}], \"timestamp\": \"2024-01-01\"}]\n}\n";
    return start + std::string(size - start.size() - end.size(), 'x') + end;
  };
  const Json change = parse(R"([{"key": "RN2.order.vin", "operation": "added", "value": "V"}])");
  const struct {
    const char* label;
    std::string head;
  } cases[] = {{"laid out", ""}, {"an order named twice", "  \"RN1\": [],\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const AppPaths& paths = fresh_app_paths();
    const std::string full = history_of_size(c.head, kMaxHistoryFileBytes - 16);
    test::write_history_file(paths.history_path, full);
    ASSERT_EQ(history_order_references(), std::vector<std::string>{"RN1"});

    const auto refused = append_history_changes(change);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("64 MiB"), std::string::npos) << refused.error();
    EXPECT_EQ(backup_count(paths), 0u);

    const auto appended = append_history_changes(change, nullptr, AtHistoryLimit::StartAnew);
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_FALSE(appended->not_recorded);
    ASSERT_TRUE(appended->full_history_backup);
    EXPECT_EQ(appended->full_history_backup->parent_path(), paths.data_dir / "backups");
    EXPECT_NE(appended->full_history_backup->filename().string().find("-history-full"),
              std::string::npos);
    EXPECT_EQ(read_file(*appended->full_history_backup / "zezuv_order_history.json"), full);
    EXPECT_EQ(backup_count(paths), 1u);
    Json started = Json::object();
    started["RN2"] = Json::array({Json{{"changes", parse(R"([{"key": "order.vin",
        "operation": "added", "value": "V"}])")}, {"timestamp", today_local_date()}}});
    EXPECT_EQ(read_file(paths.history_path), pretty_json(started));
  }

  const AppPaths& paths = fresh_app_paths();
  test::write_history_file(paths.history_path, "{\n  \"RN1\": []\n}\n");
  const Json too_large = Json::array({Json{{"key", "RN2.order.notes"},
                                           {"operation", "added"},
                                           {"value", std::string(kMaxHistoryFileBytes, 'x')}}});
  const auto appended = append_history_changes(too_large, nullptr, AtHistoryLimit::StartAnew);
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_FALSE(appended->full_history_backup);
  ASSERT_TRUE(appended->not_recorded);
  EXPECT_NE(appended->not_recorded->find("64 MiB"), std::string::npos) << *appended->not_recorded;
  EXPECT_EQ(read_file(paths.history_path), "{\n  \"RN1\": []\n}\n");
  EXPECT_EQ(backup_count(paths), 0u);
}

TEST(HistoryFile, LegacyValueAtTheLimitIsConvertedOnce) {
  // A legacy change sits one level less deep than a converted one: at the reader's limit there,
  // it has no room in the object form and is stored as its text.
  const AppPaths& paths = fresh_app_paths();
  const Json value = nested(kMaxJsonDepth - 4);
  const Json legacy = Json::array(
      {Json{{"timestamp", "2024-01-02"},
            {"changes", Json::array({Json{{"key", "RN5.order.deep"}, {"value", value}}})}}});
  test::write_history_file(paths.history_path, compact_json(legacy));
  for (int round = 0; round < 3; ++round) {
    const HistoryHandle history = load_history();
    EXPECT_EQ(history->at("RN5")[0].at("changes")[0].at("value"), compact_json(value));
  }
  EXPECT_EQ(files_named_like(paths.private_dir, ".legacy-"), 1u);
  auto file = read_json_file(paths.history_path);
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->contains("RN5"));
  ASSERT_TRUE(history_add_manual_entry("RN5", "", "note"));
}

}  // namespace
}  // namespace velk
