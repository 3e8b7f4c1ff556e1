#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "commands/auth.hpp"
#include "commands/history.hpp"
#include "commands/history_backups.hpp"
#include "lib.hpp"
#include "commands/orders.hpp"
#include "commands/storage.hpp"
#include "settings_store.hpp"
#include "support/kill_steps.hpp"
#include "support/switch_writes.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::folder_files;
using test::folder_names;
using test::fresh_app_paths;
using test::read_file;
using test::write_file;

constexpr const char* kHistory = "zezuv_order_history.json";

std::chrono::system_clock::time_point at_utc(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} +
         hours{h} + minutes{mi} + seconds{s};
}

void set_mtime(const fs::path& path, std::int64_t seconds, std::int64_t nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A backup folder holding a history of `size` bytes last written at `seconds`.
fs::path make_backup(const AppPaths& paths, const std::string& name, std::size_t size,
                     std::int64_t seconds, bool in_private = false) {
  const fs::path folder = backups_dir(paths) / name;
  const fs::path file = in_private ? folder / "private" / kHistory : folder / kHistory;
  write_file(file, std::string(size, 'x'));
  set_mtime(file, seconds);
  return folder;
}

Json answer_json(const Answer& answer) { return *parse_json(answer.json); }

TEST(HistoryBackups, FolderNamesAreUniquePerSecondAndCarryTheTag) {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.private_dir / kHistory, "{}\n");
  const auto when = at_utc(2024, 5, 1, 10, 15, 0);

  const auto first = create_history_backup_at(paths, std::nullopt, when);
  const auto second = create_history_backup_at(paths, std::nullopt, when);
  const auto tagged = create_history_backup_at(paths, "pre-restore", when);
  ASSERT_TRUE(first && *first && second && *second && tagged && *tagged);
  EXPECT_EQ((*first)->filename(), "private-20240501-101500");
  EXPECT_EQ((*second)->filename(), "private-20240501-101500-2");
  EXPECT_EQ((*tagged)->filename(), "private-20240501-101500-pre-restore");
  EXPECT_EQ(read_file(**second / kHistory), "{}\n");

  // The counter never goes past what the listing and the pruning read as a backup of ours.
  const fs::path root = paths.data_dir / "backups";
  fs::create_directory(root / "private-20240501-101500-99998");
  const auto last = create_history_backup_at(paths, std::nullopt, when);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->filename(), "private-20240501-101500-99999");
  EXPECT_FALSE(create_history_backup_at(paths, std::nullopt, when));
  const auto other_kind = create_history_backup_at(paths, "pre-restore", when);
  ASSERT_TRUE(other_kind && *other_kind);
  EXPECT_EQ((*other_kind)->filename(), "private-20240501-101500-pre-restore-2");
  for (const char* name : {"private-20240501-101500-history-full",
                           "private-20240501-101500-history-full-2"}) {
    const auto full = create_history_backup_at(paths, std::string(kHistoryFullTag), when);
    ASSERT_TRUE(full && *full);
    EXPECT_EQ((*full)->filename(), name);
  }
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_FALSE(is_temporary_name(entry.path().filename().string())) << entry.path();
  }
}

TEST(HistoryBackups, CopyKeepsTimesSkipsLinksAndIsOwnerOnly) {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.private_dir / kHistory, "{}\n");
  write_file(paths.private_dir / "nested" / "note.txt", "n");
  set_mtime(paths.private_dir / kHistory, 1'700'000'000, 123'456'700);
  fs::create_symlink("/etc/hostname", paths.private_dir / "link.txt");
  fs::create_directory_symlink("/etc", paths.private_dir / "linked-folder");

  const auto made = create_history_backup(paths, std::nullopt);
  ASSERT_TRUE(made && *made);
  const fs::path backup = **made;
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup / "link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup / "linked-folder")));
  EXPECT_EQ(read_file(backup / "nested" / "note.txt"), "n");
  EXPECT_EQ(mode_of(backups_dir(paths)), 0700u);
  EXPECT_EQ(mode_of(backup), 0700u);
  EXPECT_EQ(mode_of(backup / "nested"), 0700u);
  EXPECT_EQ(mode_of(backup / kHistory), 0600u);

  const auto listed = list_history_backups(paths.data_dir);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].modified, "2023-11-14T22:13:20.123456700+00:00");
  EXPECT_EQ(listed[0].history_size, 3u);
}

TEST(HistoryBackups, NoPrivateFolderMeansNoBackup) {
  const AppPaths& paths = fresh_app_paths();
  fs::remove_all(paths.private_dir);
  const auto made = create_history_backup(paths, std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_FALSE(fs::exists(backups_dir(paths)));
}

TEST(HistoryBackups, ModifiedTextFraction) {
  const struct {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "2025-03-01T10:00:00+00:00"},
      {500'000'000, "2025-03-01T10:00:00.500+00:00"},
      {123'456'000, "2025-03-01T10:00:00.123456+00:00"},
      {123'456'700, "2025-03-01T10:00:00.123456700+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_time_text(1'740'823'200, c.nanos), c.text) << c.nanos;
  }
  // File times lie outside the range of a nanosecond clock (after 2262, before 1677).
  EXPECT_EQ(file_time_text(13'569'465'600, 500'000'000), "2400-01-01T00:00:00.500+00:00");
  EXPECT_EQ(file_time_text(-1, 0), "1969-12-31T23:59:59+00:00");
}

TEST(HistoryBackups, ListingOrderTagsAndLayouts) {
  const AppPaths& paths = fresh_app_paths();
  make_backup(paths, "b-older", 10, 1'740'823'200);  // 2025-03-01T10:00:00
  make_backup(paths, "a-newer", 20, 1'740'906'000);  // 2025-03-02T09:00:00
  make_backup(paths, "private-x-pre-restore-copy", 30, 1'740'823'200);
  make_backup(paths, "whole-data", 40, 1'740'000'000, /*in_private=*/true);
  write_file(backups_dir(paths) / "private-20250101-000000" / "settings.json", "{}");
  write_file(backups_dir(paths) / "stray-file.json", "{}");
  fs::create_directory_symlink(backups_dir(paths) / "a-newer", backups_dir(paths) / "link");

  const auto listed = list_history_backups(paths.data_dir);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(fs::path(listed[0].path).filename(), "a-newer");
  // Equal times keep the (name-sorted) listing order.
  EXPECT_EQ(fs::path(listed[1].path).filename(), "b-older");
  EXPECT_EQ(fs::path(listed[2].path).filename(), "private-x-pre-restore-copy");
  EXPECT_EQ(listed[2].tag, "pre-restore");
  EXPECT_EQ(listed[1].tag, std::nullopt);
  EXPECT_EQ(fs::path(listed[3].path).filename(), "whole-data");
  EXPECT_EQ(listed[3].history_size, 40u);

  AppHandle app;
  const Json answer = answer_json(invoke_command(app, "history_list_backups", Json::object()));
  ASSERT_EQ(answer.size(), 4u);
  const std::string first = invoke_command(app, "history_list_backups", Json::object()).json;
  EXPECT_NE(
      first.find("\"modified\":\"2025-03-02T09:00:00+00:00\",\"history_size\":20,\"tag\":null"),
      std::string::npos);
}

TEST(HistoryBackups, StatusAndRecommendation) {
  const struct {
    const char* label;
    std::optional<std::size_t> current;  // none: no history file
    bool recommended;
    std::uint64_t current_size;
    // When a history that reached its limit was set aside (its last write), if one was.
    std::optional<std::int64_t> set_aside = std::nullopt;
  } cases[] = {
      {"smaller current", 400, true, 400}, {"equal current", 500, false, 500},
      {"larger current", 600, false, 600}, {"missing current", std::nullopt, true, 0},
      {"empty current", 0, true, 0},
      // The backup holds the history that was set aside, or an older one: a new history
      // started smaller, and nothing was lost.
      {"smaller current after the backup's history was set aside", 400, false, 400, 1'740'823'200},
      {"smaller current after a newer history was set aside", 400, false, 400, 1'740'900'000},
      {"smaller current, an older history set aside", 400, true, 400, 1'740'000'000},
  };
  for (const auto& c : cases) {
    const AppPaths& paths = fresh_app_paths();
    make_backup(paths, "private-20250301-100000", 500, 1'740'823'200);
    if (c.set_aside) make_backup(paths, "private-20250303-100000-history-full", 900, *c.set_aside);
    make_backup(paths, "private-20250302-100000-pre-restore", 900, 1'740'909'600);
    // Taken before an import, like the one before a restore: never what the offer compares with.
    make_backup(paths, "private-20250302-110000-pre-import", 900, 1'740'913'200);
    if (c.current) write_file(paths.history_path, std::string(*c.current, 'y'));
    const BackupStatus status = history_backup_status();
    EXPECT_TRUE(status.backup_available) << c.label;
    EXPECT_EQ(status.latest_backup_history_size, 500u) << c.label;
    EXPECT_EQ(status.current_history_size, c.current_size) << c.label;
    EXPECT_EQ(status.restore_recommended, c.recommended) << c.label;
  }

  const AppPaths& paths = fresh_app_paths();
  write_file(paths.history_path, "{}\n");
  AppHandle app;
  EXPECT_EQ(
      invoke_command(app, "history_backup_status", Json::object()).json,
      R"({"backup_available":false,"latest_backup_path":null,"latest_backup_history_size":null,"current_history_size":3,"restore_recommended":false})");
  make_backup(paths, "only-pre-restore", 900, 1'740'909'600);
  make_backup(paths, "private-20250302-110000-pre-import", 900, 1'740'913'200);
  EXPECT_FALSE(history_backup_status().backup_available);
  const auto listed = list_history_backups(paths.data_dir);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].tag, "pre-import");
  EXPECT_EQ(listed[1].tag, "pre-restore");
}

TEST(HistoryBackups, RestoreCopiesOverPrivateAfterPreRestoreCopy) {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.history_path, R"({"RN1": []})"
                                 "\n");
  write_file(paths.private_dir / "only-here.json", "keep");
  const fs::path backup = make_backup(paths, "private-20250301-100000", 0, 0);
  write_file(backup / kHistory, R"({"RN2": []})"
                                "\n");
  set_mtime(backup / kHistory, 1'740'823'200);

  // The sign-in is not restored: the current token file and the tokens in memory stay.
  write_file(backup / "zezuv_tokens.json", R"({"access_token":"restored"})");
  write_file(paths.tokens_path, R"({"access_token":"current"})");
  set_cached_tokens(Json{{"access_token", "current"}});

  // The parsed history is cached; the restore must not leave the old one in memory.
  ASSERT_TRUE(load_history()->contains("RN1"));
  AppHandle app;
  const Answer answer =
      invoke_command(app, "history_restore_backup", Json{{"backupDir", backup.string()}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(read_file(paths.history_path), R"({"RN2": []})"
                                           "\n");
  EXPECT_EQ(read_file(paths.private_dir / "only-here.json"), "keep");
  EXPECT_EQ(mode_of(paths.history_path), 0600u);
  EXPECT_TRUE(load_history()->contains("RN2"));
  EXPECT_EQ(auth_get_saved_tokens(), Json({{"access_token", "current"}}));
  EXPECT_EQ(read_file(paths.tokens_path), R"({"access_token":"current"})");
  set_cached_tokens(std::nullopt);

  bool pre_restore_found = false;
  for (const auto& info : list_history_backups(paths.data_dir)) {
    if (info.tag == "pre-restore") {
      pre_restore_found = true;
      EXPECT_EQ(read_file(fs::path(info.path) / kHistory), R"({"RN1": []})"
                                                           "\n");
    }
  }
  EXPECT_TRUE(pre_restore_found);
}

TEST(HistoryBackups, RestoreTakesPrivateSubfolderOfWholeDataBackup) {
  const AppPaths& paths = fresh_app_paths();
  const fs::path backup = make_backup(paths, "whole-data", 0, 0, /*in_private=*/true);
  write_file(backup / "private" / kHistory, R"({"RN9": []})"
                                            "\n");
  fs::remove_all(paths.private_dir);

  ASSERT_TRUE(history_restore_backup(backup.string()));
  EXPECT_EQ(read_file(paths.history_path), R"({"RN9": []})"
                                           "\n");
  EXPECT_FALSE(fs::exists(paths.private_dir / "private"));
  // No private folder before the restore: no "pre-restore" copy was possible.
  for (const auto& entry : fs::directory_iterator(backups_dir(paths))) {
    EXPECT_EQ(entry.path().filename().string().find("pre-restore"), std::string::npos);
  }
}

TEST(HistoryBackups, RestoreRefusesPathsOutsideTheBackupsFolder) {
  const AppPaths& paths = fresh_app_paths();
  const fs::path good = make_backup(paths, "private-20250301-100000", 5, 0);
  const fs::path outside = paths.data_dir / "elsewhere";
  write_file(outside / kHistory, "{}\n");
  fs::create_directory_symlink(outside, backups_dir(paths) / "link-to-elsewhere");
  write_file(backups_dir(paths) / "empty-backup" / "settings.json", "{}");
  write_file(backups_dir(paths) / "file.json", "{}");
  write_file(paths.history_path, "{}\n");

  const std::string not_inside = "backup directory is not a folder inside the backups folder";
  const struct {
    std::string dir;
    std::string error;
  } cases[] = {
      {(backups_dir(paths) / "missing").string(), "backup directory does not exist"},
      {(backups_dir(paths) / "file.json").string(), "backup directory does not exist"},
      {"", "backup directory does not exist"},
      {outside.string(), not_inside},
      {(backups_dir(paths) / "link-to-elsewhere").string(), not_inside},
      {(good / "..").string(), not_inside},
      {(good / ".." / ".." / "elsewhere").string(), not_inside},
      {backups_dir(paths).string(), not_inside},
      {paths.private_dir.string(), not_inside},
      {(backups_dir(paths) / "empty-backup").string(), "backup directory holds no history file"},
  };
  for (const auto& c : cases) {
    const auto done = history_restore_backup(c.dir);
    ASSERT_FALSE(done) << c.dir;
    EXPECT_EQ(done.error(), c.error) << c.dir;
  }
  EXPECT_EQ(read_file(paths.history_path), "{}\n");
  for (const auto& entry : fs::directory_iterator(backups_dir(paths))) {
    EXPECT_EQ(entry.path().filename().string().find("pre-restore"), std::string::npos);
  }
  // A trailing separator still names the backup itself.
  EXPECT_TRUE(history_restore_backup(good.string() + "/"));
}

TEST(HistoryBackups, RestoreIsRefusedWhenTheCurrentDataCannotBeKept) {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.history_path, R"({"RN1": []})"
                                 "\n");
  // A file whose path fits below the private folder but not below a backup folder, whose
  // path is longer: the "pre-restore" copy fails on it.
  fs::path deep = paths.private_dir;
  const std::size_t limit = 4090;
  while (deep.string().size() + 2 < limit) {
    const std::size_t room = limit - 2 - deep.string().size() - 1;
    deep /= std::string(std::min<std::size_t>(room, 200), 'd');
  }
  fs::create_directories(deep);
  write_file(deep / "f", "x");
  const fs::path deep_top = paths.private_dir / *fs::relative(deep, paths.private_dir).begin();
  const fs::path backup = make_backup(paths, "private-20250301-100000", 0, 0);
  write_file(backup / kHistory, R"({"RN2": []})"
                                "\n");

  const auto restored = history_restore_backup(backup.string());
  ASSERT_FALSE(restored);
  EXPECT_FALSE(restored.error().empty());
  EXPECT_EQ(read_file(paths.history_path), R"({"RN1": []})"
                                           "\n");
  fs::remove_all(deep_top);
}

TEST(HistoryBackups, BackupsAndRestoresNeverCarryTemporaryFiles) {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.history_path, "{}\n");
  // A refresh's snapshot waiting for its rename, and a killed writer's leftover.
  const std::string waiting = "zezuv_orders.json." + std::to_string(::getpid()) + "-9.tmp";
  write_file(paths.private_dir / waiting, "{}");
  write_file(paths.private_dir / ".settings.json.999999999-1.tmp", "{}");
  write_file(paths.private_dir / "settings.json.999999999-2.tmp", "{}");

  const auto made = create_history_backup(paths, std::nullopt);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(folder_names(**made), std::vector<std::string>{kHistory});

  // A backup that holds such files (made before they were left out) does not restore them.
  write_file(**made / "settings.json.999999999-3.tmp", "{}");
  write_file(**made / "zezuv_order_history.json.999999999-4.tmp", "{}");
  ASSERT_TRUE(history_restore_backup((**made).string()));
  for (const std::string& name : folder_names(paths.private_dir)) {
    if (name == waiting) continue;  // the live writer's file stays until it is renamed
    EXPECT_FALSE(is_temporary_name(name)) << name;
  }
}

TEST(HistoryBackups, RestoreLeavesTheTokenFileAsItIs) {
  const struct {
    const char* label;
    std::optional<std::string> current;  // none: signed out, no token file
    std::optional<std::string> in_backup;
  } cases[] = {
      {"signed out, backup signed in", std::nullopt, R"({"access_token":"old"})"},
      {"signed in, backup signed in", R"({"access_token":"now"})", R"({"access_token":"old"})"},
      {"signed in, backup signed out", R"({"access_token":"now"})", std::nullopt},
      {"signed out, backup signed out", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const AppPaths& paths = fresh_app_paths();
    write_file(paths.history_path, R"({"RN1": []})");
    if (c.current) write_file(paths.tokens_path, *c.current);
    const fs::path backup = backups_dir(paths) / "private-20250301-100000";
    write_file(backup / kHistory, R"({"RN2": []})");
    if (c.in_backup) write_file(backup / "zezuv_tokens.json", *c.in_backup);

    ASSERT_TRUE(history_restore_backup(backup.string())) << c.label;
    EXPECT_EQ(read_file(paths.history_path), R"({"RN2": []})") << c.label;
    EXPECT_EQ(fs::exists(paths.tokens_path), c.current.has_value()) << c.label;
    if (c.current) {
      EXPECT_EQ(read_file(paths.tokens_path), *c.current) << c.label;
    }
  }
  set_cached_tokens(std::nullopt);
}

TEST(HistoryBackups, RestoredFilesAreWhatTheCachesReadNext) {
  const AppPaths& paths = fresh_app_paths();
  const Json order = Json{{"order", {{"referenceNumber", "RN1"}}}, {"details", Json::object()}};
  ASSERT_TRUE(save_cached_orders(OrdersSnapshot{{"RN1", order}}));
  write_file(paths.history_path, R"({"RN1": []})");
  ASSERT_TRUE(load_history()->contains("RN1"));
  ASSERT_EQ(orders_get_cached().size(), 1u);

  const fs::path backup = backups_dir(paths) / "private-20250301-100000";
  write_file(backup / kHistory, R"({"RN2": []})");
  write_file(backup / "zezuv_orders.json", "{}\n");
  ASSERT_TRUE(history_restore_backup(backup.string()));
  EXPECT_TRUE(load_history()->contains("RN2"));
  EXPECT_EQ(orders_get_cached(), Json(nullptr));
}

// The private folder of the kill tests before the change, and what the change makes of it.
std::map<std::string, std::string> kill_test_old_set() {
  return {{"settings.json", R"({"a": 1})"},
          {kHistory, R"({"RN1": []})"},
          {"zezuv_orders.json", R"({"RN1": {}})"},
          {"zezuv_tokens.json", "signed in now"},
          {"banners.json", "[]"}};
}

TEST(HistoryBackups, AKilledRestoreLeavesTheOldSetOrTheNewOneWhole) {
  const std::map<std::string, std::string> backup_files = {{"settings.json", R"({"b": 2})"},
                                                           {kHistory, R"({"RN2": []})"},
                                                           {"zezuv_tokens.json", "signed in then"},
                                                           {"only-in-backup.json", "{}"}};
  const std::map<std::string, std::string> old_set = kill_test_old_set();
  std::map<std::string, std::string> new_set = old_set;
  for (const auto& [name, bytes] : backup_files) {
    if (name != "zezuv_tokens.json") new_set[name] = bytes;
  }

  const AppPaths* paths = nullptr;
  fs::path backup;
  test::expect_whole_set_after_every_kill(
      old_set, new_set,
      [&] {
        paths = &fresh_app_paths();
        for (const auto& [name, bytes] : old_set) write_file(paths->private_dir / name, bytes);
        backup = backups_dir(*paths) / "private-20250301-100000";
        for (const auto& [name, bytes] : backup_files) write_file(backup / name, bytes);
        return std::pair{*paths, paths->private_dir};
      },
      [&](const StepHook& hook) {
        return restore_history_backup(*paths, backup.string(), with_private_file_locked, hook)
            .has_value();
      });
}

// Names of the program's own backups of one kind in the backups folder.
std::vector<std::string> backups_of_kind(const AppPaths& paths, std::string_view tag) {
  std::vector<std::string> names;
  for (const std::string& name : folder_names(backups_dir(paths))) {
    if (!name.starts_with("private-2") || name.find("-by-hand") != std::string::npos) continue;
    const bool tagged = name.find("-pre-") != std::string::npos ||
                        name.find("-history-full") != std::string::npos;
    if (tag.empty() ? !tagged : name.find(tag) != std::string::npos) names.push_back(name);
  }
  return names;
}

// The two changes that switch the private folder, from the same start: the history RN1, the
// settings {"a": 1} and the token "before". Each brings the history RN2 and the settings
// {"b": 2}, keeps the token file, and keeps the files it replaces in a backup with its tag.
struct SwitchCase {
  const char* label;
  const char* tag;
  std::function<bool(const AppPaths&, const PrivateFileLock&, const StepHook&)> run;
};

const std::vector<SwitchCase>& switch_cases() {
  static const std::vector<SwitchCase> cases = {
      {"restore", "pre-restore",
       [](const AppPaths& paths, const PrivateFileLock& lock, const StepHook& step) {
         const fs::path backup = backups_dir(paths) / "private-20250301-100000";
         return restore_history_backup(paths, backup.string(), lock, step).has_value();
       }},
      {"import", "pre-import",
       [](const AppPaths& paths, const PrivateFileLock& lock, const StepHook& step) {
         return import_private_data(paths.data_dir.parent_path() / "earlier-install",
                                    Overwrite::Yes, lock, step)
             .has_value();
       }},
  };
  return cases;
}

const AppPaths& prepare_switch_case() {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.history_path, R"({"RN1": []})");
  write_file(paths.settings_path, R"({"a": 1})");
  EXPECT_TRUE(save_tokens(paths, Json{{"access_token", "before"}}, true));
  for (const fs::path& source : {backups_dir(paths) / "private-20250301-100000",
                                 paths.data_dir.parent_path() / "earlier-install"}) {
    fs::remove_all(source);
    write_file(source / kHistory, R"({"RN2": []})");
    write_file(source / "settings.json", R"({"b": 2})");
  }
  return paths;
}

Json saved_tokens_read_anew() {
  set_cached_tokens(std::nullopt);
  Json tokens = auth_get_saved_tokens();
  set_cached_tokens(std::nullopt);
  return tokens;
}

const std::string kSettingsName = "settings.json";
const std::string kTokensName = "zezuv_tokens.json";

TEST(HistoryBackups, AWriteMadeWhileTheFolderIsSwitchedWaitsAndLandsInTheNewFolder) {
  // Other threads write while the change runs, once at each of its steps in turn: a setting (a
  // file the change replaces), a token answer (one it keeps), and a refresh's orders snapshot,
  // staged then and renamed into place after the change (a file that has no lock).
  enum class Phase { BeforeTheSwitch, DuringTheSwitch, AfterTheExchange };
  for (const SwitchCase& c : switch_cases()) {
    for (int at = 1;; ++at) {
      const std::string round = fmt::format("{}, write at step {}", c.label, at);
      const AppPaths& paths = prepare_switch_case();
      test::NotedLocks locks;
      std::optional<test::WriteOnAnotherThread> setting;
      std::optional<test::WriteOnAnotherThread> token;
      std::optional<StagedFile> snapshot;
      const OrdersSnapshot orders{{"RN3", Json{{"order", Json::object()}}}};
      Phase phase{};
      int steps = 0;
      const bool done = c.run(paths, locks.lock(), [&] {
        if (++steps != at) return;
        const bool exchanged = read_file(paths.history_path) == R"({"RN2": []})";
        bool staging = false;
        for (const std::string& name : folder_names(paths.data_dir)) {
          staging = staging || (name.starts_with("private.") && is_temporary_name(name));
        }
        phase = exchanged ? Phase::AfterTheExchange
                : staging ? Phase::DuringTheSwitch
                          : Phase::BeforeTheSwitch;
        setting.emplace([&paths] {
          SettingsStore store = load_settings(paths.settings_path);
          return settings_set_value(store, "c", 3);
        });
        token.emplace(
            [&paths] { return save_tokens(paths, Json{{"access_token", "during"}}, true); });
        auto staged = stage_cached_orders(orders);
        ASSERT_TRUE(staged) << round << ": " << staged.error();
        snapshot.emplace(std::move(*staged));
        // While the switch holds a file's lock, the write can only end after the switch; else
        // it ends now, before the switch goes on.
        if (phase == Phase::DuringTheSwitch) {
          EXPECT_TRUE(locks.holds(kSettingsName) && locks.holds(kTokensName)) << round;
        }
        if (!locks.holds(kSettingsName)) (void)setting->outcome();
        if (!locks.holds(kTokensName)) (void)token->outcome();
      });
      if (steps < at) break;  // the change ended before that step
      ASSERT_TRUE(done) << round;
      ASSERT_TRUE(setting->outcome()) << round << ": " << setting->outcome().error();
      ASSERT_TRUE(token->outcome()) << round << ": " << token->outcome().error();
      const auto committed = snapshot->commit();
      ASSERT_TRUE(committed) << round << ": " << committed.error();

      EXPECT_EQ(read_file(paths.history_path), R"({"RN2": []})") << round;
      EXPECT_EQ(saved_tokens_read_anew(), Json({{"access_token", "during"}})) << round;
      EXPECT_EQ(*parse_json(read_file(paths.orders_path)), Json(orders)) << round;
      std::optional<fs::path> kept;
      for (const auto& info : list_history_backups(paths.data_dir)) {
        if (info.tag == c.tag) kept = info.path;
      }
      ASSERT_TRUE(kept) << round;
      if (phase == Phase::BeforeTheSwitch) {
        // Made before the switch: replaced, and kept in the backup as it was when replaced.
        EXPECT_EQ(*parse_json(read_file(paths.settings_path)), Json({{"b", 2}})) << round;
        EXPECT_EQ(*parse_json(read_file(*kept / kSettingsName)), Json({{"a", 1}, {"c", 3}}))
            << round;
      } else {
        // Made during the switch or after it: a change of the new settings.
        EXPECT_EQ(*parse_json(read_file(paths.settings_path)), Json({{"b", 2}, {"c", 3}}))
            << round;
        EXPECT_EQ(*parse_json(read_file(*kept / kSettingsName)), Json({{"a", 1}})) << round;
      }
      for (const std::string& name : folder_names(paths.private_dir)) {
        EXPECT_FALSE(is_temporary_name(name)) << round << ": " << name;
      }
    }
  }
}

TEST(HistoryBackups, AnAcknowledgedTokenSaveSurvivesAKillAtEveryLaterStepOfTheSwitch) {
  // A token answer saved (a refreshed, rotated token) at one step of the change, the process
  // killed at that step or a later one, then the next start. A save that was acknowledged
  // before the kill must be what the token file holds; one that was not may have landed or not.
  const test::TempDir outside;
  const fs::path acknowledged = outside / "acknowledged";
  for (const SwitchCase& c : switch_cases()) {
    for (int save_at = 1;; ++save_at) {
      bool save_step_reached = true;
      for (int kill_at = save_at;; ++kill_at) {
        const std::string round = fmt::format("{}, save at step {}, kill at step {}", c.label,
                                              save_at, kill_at);
        const AppPaths& paths = prepare_switch_case();
        fs::remove(acknowledged);
        const test::StepRun run = test::run_killed_at_step(
            kill_at, [&](const std::function<void()>& kill_here) {
              test::NotedLocks locks;
              std::optional<test::WriteOnAnotherThread> save;
              int steps = 0;
              return c.run(paths, locks.lock(), [&] {
                if (++steps == save_at) {
                  save.emplace([&paths] {
                    return save_tokens(paths, Json{{"access_token", "rotated"}}, true);
                  });
                }
                // Waited for unless the switch holds the token lock (then it ends after it).
                if (save && !locks.holds(kTokensName) && save->outcome() &&
                    !fs::exists(acknowledged)) {
                  write_file(acknowledged, "yes");
                }
                kill_here();
              });
            });
        ASSERT_NE(run, test::StepRun::Failed) << round;
        if (run == test::StepRun::Finished) {
          save_step_reached = kill_at > save_at;
          break;
        }
        clear_leftover_temporaries(paths);
        const Json tokens = saved_tokens_read_anew();
        if (fs::exists(acknowledged)) {
          EXPECT_EQ(tokens, Json({{"access_token", "rotated"}})) << round;
        } else {
          EXPECT_TRUE(tokens == Json({{"access_token", "before"}}) ||
                      tokens == Json({{"access_token", "rotated"}}))
              << round << ": " << tokens.dump();
        }
      }
      if (!save_step_reached) break;
    }
  }
}

TEST(HistoryBackups, TwoBackupsTakenAtOnceRemoveTheSameOldOneWithoutAFailure) {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.history_path, "{}\n");
  for (int i = 0; i < static_cast<int>(kBackupsKept); ++i) {
    ASSERT_TRUE(create_history_backup_at(paths, std::nullopt, at_utc(2024, 1, 1, 0, 0, i)));
  }
  // The second backup runs between the first one's listing of the old backups and their
  // removal, and removes the oldest first.
  BackupRemovalFailures first_failures;
  BackupRemovalFailures second_failures;
  const auto first = create_history_backup_at(
      paths, std::nullopt, at_utc(2024, 1, 2, 0, 0, 0), &first_failures, [&] {
        const auto second = create_history_backup_at(
            paths, std::nullopt, at_utc(2024, 1, 2, 0, 0, 1), &second_failures);
        ASSERT_TRUE(second && *second);
      });
  ASSERT_TRUE(first && *first);
  for (const auto* failures : {&first_failures, &second_failures}) {
    for (const BackupRemovalFailure& failure : *failures) {
      ADD_FAILURE() << failure.folder << " not removed: " << failure.error;
    }
  }
  EXPECT_EQ(backups_of_kind(paths, "").size(), kBackupsKept);
  EXPECT_FALSE(fs::exists(backups_dir(paths) / "private-20240101-000000"));
  EXPECT_FALSE(fs::exists(backups_dir(paths) / "private-20240101-000001"));
}

TEST(HistoryBackups, HundredGrowingSavesKeepTheFixedCountAndWhatMustStay) {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.history_path, "{}\n");
  // Not the program's own names: never removed, however old.
  make_backup(paths, "my-own-copy", 10, 1'000'000'000);
  make_backup(paths, "private-2000-copied-by-hand", 10, 1'000'000'000);
  // One old backup taken before a restore: the newest of its kind, so it stays.
  const auto pre_restore =
      create_history_backup_at(paths, "pre-restore", at_utc(2001, 1, 1, 0, 0, 0));
  ASSERT_TRUE(pre_restore && *pre_restore);
  // More imports than are kept: the oldest go, the newest stay.
  std::vector<fs::path> pre_imports;
  for (int i = 0; i < static_cast<int>(kBackupsKept) + 2; ++i) {
    auto made = create_history_backup_at(paths, "pre-import", at_utc(2002, 1, 1, 0, 0, i));
    ASSERT_TRUE(made && *made);
    pre_imports.push_back(**made);
  }
  // More full histories set aside than that: each holds a part of the history, and all stay.
  for (int i = 0; i < static_cast<int>(kBackupsKept) + 2; ++i) {
    auto made = create_history_backup_at(paths, std::string(kHistoryFullTag),
                                         at_utc(2003, 1, 1, 0, 0, i));
    ASSERT_TRUE(made && *made);
  }

  Json history = Json::object();
  for (int i = 0; i < 100; ++i) {
    history["RN" + std::to_string(i)] = Json::array();
    ASSERT_TRUE(save_history(history, BackupIfGrowing::Yes)) << i;
  }

  const auto automatic = backups_of_kind(paths, "");
  EXPECT_EQ(automatic.size(), kBackupsKept) << fmt::format("{}", fmt::join(automatic, " "));
  EXPECT_EQ(backups_of_kind(paths, "pre-restore").size(), 1u);
  EXPECT_TRUE(fs::exists(**pre_restore));
  EXPECT_EQ(backups_of_kind(paths, "pre-import").size(), kBackupsKept);
  EXPECT_EQ(backups_of_kind(paths, "history-full").size(), kBackupsKept + 2);
  EXPECT_FALSE(fs::exists(pre_imports[0]));
  EXPECT_FALSE(fs::exists(pre_imports[1]));
  EXPECT_TRUE(fs::exists(pre_imports[2]));
  EXPECT_TRUE(fs::exists(backups_dir(paths) / "my-own-copy"));
  EXPECT_TRUE(fs::exists(backups_dir(paths) / "private-2000-copied-by-hand"));
  for (const std::string& name : folder_names(backups_dir(paths))) {
    EXPECT_FALSE(is_temporary_name(name)) << name;
  }

  // The newest backup holds the history before the last save, and the restore offer uses it.
  Json before_last = history;
  before_last.erase("RN99");
  const BackupStatus status = history_backup_status();
  ASSERT_TRUE(status.latest_backup_path);
  EXPECT_EQ(read_file(fs::path(*status.latest_backup_path) / kHistory), pretty_json(before_last));
  EXPECT_EQ(list_history_backups(paths.data_dir).size(), 3 * kBackupsKept + 5);
}

}  // namespace
}  // namespace velk
