#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "commands/auth.hpp"
#include "commands/banner.hpp"
#include "commands/history.hpp"
#include "commands/history_backups.hpp"
#include "lib.hpp"
#include "migrations.hpp"
#include "private_files.hpp"
#include "commands/orders.hpp"
#include "commands/storage.hpp"
#include "settings_store.hpp"
#include "support/orders_calls.hpp"
#include "support/history_files.hpp"
#include "support/kill_steps.hpp"
#include "support/switch_writes.hpp"
#include "support/test_env.hpp"
#include "support/whole_second_folder.hpp"
#include "util/files.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::folder_files;
using test::folder_names;
using test::fresh_app_paths;
using test::read_file;
using test::write_file;
using test::modification_time;
using test::WholeSecondDataFolder;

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

  struct stat st {};
  ASSERT_EQ(::stat((backup / kHistory).c_str(), &st), 0);
  EXPECT_EQ(file_time_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
            "2023-11-14T22:13:20.123456700+00:00");
  const auto listed = list_history_backups(paths.data_dir);
  ASSERT_EQ(listed.size(), 1u);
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
    // When a history that reached its limit was set aside (its backup's time), if one was.
    std::optional<std::string> set_aside = std::nullopt;
  } cases[] = {
      {"smaller current", 400, true, 400}, {"equal current", 500, false, 500},
      {"larger current", 600, false, 600}, {"missing current", std::nullopt, true, 0},
      {"empty current", 0, true, 0},
      // The backup holds the history that was set aside, or an older one: a new history
      // started smaller, and nothing was lost.
      {"smaller current after the backup's history was set aside", 400, false, 400,
       "20250301-100000"},
      {"smaller current after a newer history was set aside", 400, false, 400, "20250302-090000"},
      {"smaller current, an older history set aside", 400, true, 400, "20250219-212000"},
  };
  for (const auto& c : cases) {
    const AppPaths& paths = fresh_app_paths();
    make_backup(paths, "private-20250301-100000", 500, 1'740'823'200);
    if (c.set_aside) {
      make_backup(paths, "private-" + *c.set_aside + "-history-full", 900, 1'740'000'000);
    }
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
        return restore_history_backup(*paths, backup.string(), hook).has_value();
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
// settings {"a": 1}, the token "before" and one banner. Each brings the history RN2 and the
// settings {"b": 2}, keeps every other file, and keeps the files it replaces in a backup with
// its tag.
struct SwitchCase {
  const char* label;
  const char* tag;
  std::function<bool(const AppPaths&, const StepHook&)> run;
};

const std::vector<SwitchCase>& switch_cases() {
  static const std::vector<SwitchCase> cases = {
      {"restore", "pre-restore",
       [](const AppPaths& paths, const StepHook& step) {
         const fs::path backup = backups_dir(paths) / "private-20250301-100000";
         return restore_history_backup(paths, backup.string(), step).has_value();
       }},
      {"import", "pre-import",
       [](const AppPaths& paths, const StepHook& step) {
         return import_private_data(paths.data_dir.parent_path() / "earlier-install",
                                    Overwrite::Yes, step)
             .has_value();
       }},
  };
  return cases;
}

const AppPaths& prepare_switch_case() {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.history_path, R"({"RN1": []})");
  write_file(paths.settings_path, R"({"a": 1})");
  write_file(paths.private_dir / "banners.json",
             R"([{"id": 1, "created_at": "2025-01-01T00:00:00Z", "dismissed": false}])");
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

// One write of each file of the private folder, each on a thread of its own, and where its
// effect is found afterwards.
struct PrivateFileWrite {
  const char* file;
  std::function<Result<void>(const AppPaths&)> write;
  // Whether the file holds the write's effect.
  std::function<bool(const fs::path& file)> shows;
};

std::optional<Json> json_of(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  auto value = parse_json(read_file(file));
  return value ? std::optional<Json>(std::move(*value)) : std::nullopt;
}

const OrdersSnapshot kWrittenSnapshot{{"RN3", Json{{"order", Json::object()}}}};

const std::vector<PrivateFileWrite>& private_file_writes() {
  static const std::vector<PrivateFileWrite> writes = {
      {"settings.json",
       [](const AppPaths& paths) {
         SettingsStore store = load_settings(paths.settings_path);
         return settings_set_value(store, "c", 3);
       },
       [](const fs::path& file) {
         const auto value = json_of(file);
         return value && value->value("c", 0) == 3;
       }},
      {"zezuv_tokens.json",
       [](const AppPaths& paths) {
         return save_tokens(paths, Json{{"access_token", "rotated"}}, true);
       },
       [](const fs::path&) { return saved_tokens_read_anew() == Json({{"access_token", "rotated"}}); }},
      {kHistory,
       [](const AppPaths&) { return history_add_manual_entry("RN9", "2025-03-01", "note"); },
       [](const fs::path& file) {
         const auto value = json_of(file);
         return value && value->contains("RN9");
       }},
      {"zezuv_orders.json", [](const AppPaths&) { return save_cached_orders(kWrittenSnapshot); },
       [](const fs::path& file) {
         const auto value = json_of(file);
         return value && *value == Json(kWrittenSnapshot);
       }},
      {"banners.json", [](const AppPaths&) { return banners_mark_dismissed(1); },
       [](const fs::path& file) {
         const auto value = json_of(file);
         return value && value->is_array() && value->size() == 1 &&
                (*value)[0].value("dismissed", false);
       }},
      {"migrations_applied.json",
       [](const AppPaths& paths) {
         run_migrations_with(paths, {{"written-during-a-switch",
                                      [](const AppPaths&, SettingsStore&) -> Result<void> {
                                        return {};
                                      }}});
         return Result<void>{};
       },
       [](const fs::path& file) {
         const auto value = json_of(file);
         return value && *value == Json::array({"written-during-a-switch"});
       }},
  };
  return writes;
}

// The backup the switch case keeps the files it replaces in.
std::optional<fs::path> kept_backup(const AppPaths& paths, const SwitchCase& c) {
  for (const auto& info : list_history_backups(paths.data_dir)) {
    if (info.tag == c.tag) return fs::path(info.path);
  }
  return std::nullopt;
}

TEST(HistoryBackups, AWriteOfEveryPrivateFileDuringASwitchIsKeptOrLandsInTheNewFolder) {
  // Other threads write every private file, once at each of the change's steps in turn. While
  // the switch holds the locks, a write can only end after the exchange and lands in the new
  // folder; else it ends before the switch goes on: a file the change replaces is then kept in
  // the backup as it was when replaced, and every other file is in the new folder.
  for (const SwitchCase& c : switch_cases()) {
    for (int at = 1;; ++at) {
      const std::string round = fmt::format("{}, writes at step {}", c.label, at);
      const AppPaths& paths = prepare_switch_case();
      std::vector<test::WriteOnAnotherThread> writes;
      bool before_the_locks = false;
      int steps = 0;
      const bool done = c.run(paths, [&] {
        if (++steps != at) return;
        const bool locked = private_folder_switch_holds_locks();
        before_the_locks = !locked && read_file(paths.history_path) == R"({"RN1": []})";
        for (const PrivateFileWrite& write : private_file_writes()) {
          writes.emplace_back([&paths, &write] { return write.write(paths); });
        }
        if (!locked) {
          for (const auto& write : writes) (void)write.outcome();
        }
      });
      if (steps < at) break;  // the change ended before that step
      ASSERT_TRUE(done) << round;
      for (std::size_t i = 0; i < writes.size(); ++i) {
        ASSERT_TRUE(writes[i].outcome())
            << round << ", " << private_file_writes()[i].file << ": " << writes[i].outcome().error();
      }
      const auto kept = kept_backup(paths, c);
      ASSERT_TRUE(kept) << round;
      for (const PrivateFileWrite& write : private_file_writes()) {
        const std::string name = write.file;
        const bool replaced = name == kHistory || name == "settings.json";
        const fs::path where = replaced && before_the_locks ? *kept / name : paths.private_dir / name;
        EXPECT_TRUE(write.shows(where)) << round << ": " << name << " in " << where;
      }
      EXPECT_TRUE(json_of(paths.history_path)->contains("RN2")) << round;
      EXPECT_EQ(json_of(paths.settings_path)->value("b", 0), 2) << round;
      EXPECT_EQ(json_of(*kept / "settings.json")->value("a", 0), 1) << round;
      for (const std::string& name : folder_names(paths.private_dir)) {
        EXPECT_FALSE(is_temporary_name(name)) << round << ": " << name;
      }
    }
  }
}

TEST(HistoryBackups, AnAcknowledgedWriteOfEveryPrivateFileSurvivesAKillAtEveryLaterStep) {
  // Every private file written at one step of the change, the process killed at that step or a
  // later one, then the next start. A write acknowledged before the kill must be in the private
  // folder, or, for a file the change replaced, in the backup it kept; one that was not
  // acknowledged may have landed or not.
  const test::TempDir outside;
  const auto acknowledged = [&](const std::string& name) { return outside / ("ack-" + name); };
  for (const SwitchCase& c : switch_cases()) {
    for (int write_at = 1;; ++write_at) {
      bool write_step_reached = true;
      for (int kill_at = write_at;; ++kill_at) {
        const std::string round = fmt::format("{}, writes at step {}, kill at step {}", c.label,
                                              write_at, kill_at);
        const AppPaths& paths = prepare_switch_case();
        for (const PrivateFileWrite& write : private_file_writes()) fs::remove(acknowledged(write.file));
        const test::StepRun run = test::run_killed_at_step(
            kill_at, [&](const std::function<void()>& kill_here) {
              std::vector<test::WriteOnAnotherThread> writes;
              int steps = 0;
              return c.run(paths, [&] {
                if (++steps == write_at) {
                  for (const PrivateFileWrite& write : private_file_writes()) {
                    writes.emplace_back([&paths, &write] { return write.write(paths); });
                  }
                }
                // Waited for unless the switch holds the locks (then they end after it).
                if (!private_folder_switch_holds_locks()) {
                  for (std::size_t i = 0; i < writes.size(); ++i) {
                    const fs::path ack = acknowledged(private_file_writes()[i].file);
                    if (writes[i].outcome() && !fs::exists(ack)) write_file(ack, "yes");
                  }
                }
                kill_here();
              });
            });
        ASSERT_NE(run, test::StepRun::Failed) << round;
        if (run == test::StepRun::Finished) {
          write_step_reached = kill_at > write_at;
          break;
        }
        clear_leftover_temporaries(paths);
        const auto kept = kept_backup(paths, c);
        for (const PrivateFileWrite& write : private_file_writes()) {
          if (!fs::exists(acknowledged(write.file))) continue;
          const bool in_place = write.shows(paths.private_dir / write.file);
          const bool kept_aside = kept && write.shows(*kept / write.file);
          EXPECT_TRUE(in_place || kept_aside) << round << ": " << write.file;
        }
      }
      if (!write_step_reached) break;
    }
  }
}

TEST(HistoryBackups, TheLockTableNamesEveryFileTheProgramWritesInThePrivateFolder) {
  const AppPaths& paths = fresh_app_paths();
  const std::pair<PrivateFile, fs::path> files[] = {
      {PrivateFile::Settings, paths.settings_path},   {PrivateFile::Tokens, paths.tokens_path},
      {PrivateFile::History, paths.history_path},     {PrivateFile::Orders, paths.orders_path},
      {PrivateFile::Banners, banners_path()},
  };
  for (const auto& [file, path] : files) {
    EXPECT_EQ(path.parent_path(), paths.private_dir) << path;
    EXPECT_EQ(path.filename().string(), private_file_name(file));
  }
  run_migrations_with(paths, {{"one", [](const AppPaths&, SettingsStore&) -> Result<void> {
                                 return {};
                               }}});
  EXPECT_TRUE(fs::exists(paths.private_dir / private_file_name(PrivateFile::Migrations)));
  EXPECT_TRUE(std::is_sorted(PRIVATE_FILE_NAMES.begin(), PRIVATE_FILE_NAMES.end()));
}

TEST(HistoryBackups, TheFirstCopyOfASwitchIsMadeWithoutTheLocks) {
  // Writers on the window's thread must not wait through the copy of a long history: the
  // folder is copied while every lock is free, and the locks are held only for the last steps.
  for (const SwitchCase& c : switch_cases()) {
    const AppPaths& paths = prepare_switch_case();
    int copying_unlocked = 0;
    int locked = 0;
    const bool done = c.run(paths, [&] {
      bool staging = false;
      for (const std::string& name : folder_names(paths.data_dir)) {
        staging = staging || (name.starts_with("private.") && is_temporary_name(name));
      }
      const bool free = test::every_private_file_lock_free();
      EXPECT_NE(free, private_folder_switch_holds_locks()) << c.label << " at step " << locked;
      if (staging && free && read_file(paths.history_path) == R"({"RN1": []})") ++copying_unlocked;
      if (!free) ++locked;
    });
    ASSERT_TRUE(done) << c.label;
    // A step after each file copied: the banners, the token file and the new files.
    EXPECT_GE(copying_unlocked, 4) << c.label;
    EXPECT_GE(locked, 1) << c.label;
  }
}

TEST(HistoryBackups, EveryWriterOfAPrivateFileMovesItsWriteCount) {
  // The switch tells what was written since its copy by these counts: a writer that did not
  // move its file's count would be lost where the times keep whole seconds.
  for (const PrivateFileWrite& write : private_file_writes()) {
    const AppPaths& paths = prepare_switch_case();
    const auto file = private_file_named(write.file);
    ASSERT_TRUE(file) << write.file;
    const auto count = [&] { return private_file_write_counts()[static_cast<std::size_t>(*file)]; };
    const auto before = count();
    ASSERT_TRUE(write.write(paths)) << write.file;
    EXPECT_GT(count(), before) << write.file;
  }
  // The other writers, and those that keep a damaged file aside.
  const struct {
    const char* label;
    PrivateFile file;
    std::function<Result<void>(const AppPaths&)> write;
  } others[] = {
      {"settings kept aside", PrivateFile::Settings,
       [](const AppPaths& paths) {
         write_file(paths.settings_path, "[1]");
         return save_settings(SettingsStore{.path = paths.settings_path});
       }},
      {"settings removal", PrivateFile::Settings,
       [](const AppPaths& paths) {
         SettingsStore store = load_settings(paths.settings_path);
         return settings_remove_value(store, "a");
       }},
      {"sign-out", PrivateFile::Tokens,
       [](const AppPaths&) { return sign_out([]() -> Result<void> { return {}; }); }},
      {"history save", PrivateFile::History,
       [](const AppPaths&) {
         return save_history(history_from_value(Json{{"RN5", Json::array()}}),
                             BackupIfGrowing::No);
       }},
      {"history kept aside", PrivateFile::History,
       [](const AppPaths& paths) {
         write_file(paths.history_path, "[1]");
         return history_add_manual_entry("RN1", "2025-03-01", "note");
       }},
      {"banners kept aside", PrivateFile::Banners,
       [](const AppPaths&) {
         write_file(banners_path(), "{}");
         return save_banners({});
       }},
  };
  for (const auto& other : others) {
    const AppPaths& paths = prepare_switch_case();
    const auto before = private_file_write_counts()[static_cast<std::size_t>(other.file)];
    ASSERT_TRUE(other.write(paths)) << other.label;
    EXPECT_GT(private_file_write_counts()[static_cast<std::size_t>(other.file)], before)
        << other.label;
  }
}

// A write of a private file the same size as the one before it: on a file system that keeps
// whole seconds, its size and times are those of the earlier write when both fall in one second.
struct SameSizeWrite {
  const char* file;
  std::function<Result<void>(const AppPaths&)> first;  // before the change
  std::function<Result<void>(const AppPaths&)> again;  // during it
  // Whether the file holds what `again` wrote.
  std::function<bool(const fs::path& file)> shows;
};

Json record_with(const char* value) {
  return Json::array({Json{{"changes", Json::array({Json{{"key", "a"}, {"value", value}}})},
                           {"timestamp", "2024-01-01"}}});
}

Json banner_with(int id) {
  return Json{{"id", id}, {"created_at", "2025-01-01T00:00:00Z"}, {"dismissed", false}};
}

const std::vector<SameSizeWrite>& same_size_writes() {
  // The file of applied migrations only grows: it has no write of the same size.
  static const std::vector<SameSizeWrite> writes = {
      {"settings.json",
       [](const AppPaths& paths) {
         SettingsStore store = load_settings(paths.settings_path);
         return settings_set_value(store, "a", 1);
       },
       [](const AppPaths& paths) {
         SettingsStore store = load_settings(paths.settings_path);
         return settings_set_value(store, "a", 2);
       },
       [](const fs::path& file) {
         const auto value = json_of(file);
         return value && value->value("a", 0) == 2;
       }},
      {kHistory,
       [](const AppPaths&) {
         return save_history(history_from_value(Json{{"RN1", record_with("V1")}}),
                             BackupIfGrowing::No);
       },
       [](const AppPaths&) {
         // Whichever history is in place: the old one (RN1) or the one the change brings (RN2).
         return update_history(
             [](HistoryDraft& draft) -> Result<bool> {
               for (const char* reference : {"RN1", "RN2"}) {
                 Json* list = draft.find(reference);
                 if (!list) continue;
                 (*list)[0]["changes"][0]["value"] = "V2";
                 draft.changed(reference, 0);
                 return true;
               }
               return false;
             },
             BackupIfGrowing::No);
       },
       [](const fs::path& file) {
         const auto value = json_of(file);
         if (!value) return false;
         for (const auto& [reference, list] : value->items()) {
           if (list == record_with("V2")) return true;
         }
         return false;
       }},
      {"zezuv_tokens.json",
       [](const AppPaths& paths) {
         return save_tokens(paths, Json{{"access_token", "before"}}, true);
       },
       [](const AppPaths& paths) {
         return save_tokens(paths, Json{{"access_token", "after!"}}, true);
       },
       [](const fs::path&) {
         return saved_tokens_read_anew() == Json({{"access_token", "after!"}});
       }},
      {"zezuv_orders.json",
       [](const AppPaths&) {
         return save_cached_orders(OrdersSnapshot{{"RN3", Json{{"order", Json::object()}}}});
       },
       [](const AppPaths&) {
         return save_cached_orders(OrdersSnapshot{{"RN4", Json{{"order", Json::object()}}}});
       },
       [](const fs::path& file) {
         const auto value = json_of(file);
         return value && value->contains("RN4");
       }},
      {"banners.json", [](const AppPaths&) { return save_banners({banner_with(1)}); },
       [](const AppPaths&) { return save_banners({banner_with(2)}); },
       [](const fs::path& file) {
         const auto value = json_of(file);
         return value && value->is_array() && value->size() == 1 && (*value)[0].value("id", 0) == 2;
       }},
  };
  return writes;
}

// The start of the switch cases, each private file written by its first same-size write.
const AppPaths& prepare_same_size_case() {
  const AppPaths& paths = prepare_switch_case();
  fs::remove(paths.history_path);
  fs::remove(paths.settings_path);
  fs::remove(paths.tokens_path);
  fs::remove(banners_path());
  for (const fs::path& source : {backups_dir(paths) / "private-20250301-100000",
                                 paths.data_dir.parent_path() / "earlier-install"}) {
    write_file(source / kHistory, pretty_json(Json{{"RN2", record_with("V1")}}));
  }
  for (const SameSizeWrite& write : same_size_writes()) {
    EXPECT_TRUE(write.first(paths)) << write.file;
  }
  return paths;
}

TEST_F(WholeSecondDataFolder, ASameSizeWriteOfEveryPrivateFileDuringASwitchIsKept) {
  // As AWriteOfEveryPrivateFileDuringASwitchIsKeptOrLandsInTheNewFolder, with writes that
  // change neither the size nor (within their second) the times of the files.
  {
    const AppPaths& paths = prepare_same_size_case();
    for (const SameSizeWrite& write : same_size_writes()) {
      const auto size = fs::file_size(paths.private_dir / write.file);
      ASSERT_TRUE(write.again(paths)) << write.file;
      ASSERT_EQ(fs::file_size(paths.private_dir / write.file), size) << write.file;
    }
  }
  for (const SwitchCase& c : switch_cases()) {
    for (int at = 1;; ++at) {
      const std::string round = fmt::format("{}, writes at step {}", c.label, at);
      bool reached = false;
      for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 20) << round << ": no run kept the writes within one second";
        const AppPaths& paths = prepare_same_size_case();
        std::map<std::string, std::int64_t> written_at;
        for (const SameSizeWrite& write : same_size_writes()) {
          written_at[write.file] = modification_time(paths.private_dir / write.file).tv_sec;
        }
        std::vector<test::WriteOnAnotherThread> writes;
        bool before_the_locks = false;
        bool same_second = true;
        int steps = 0;
        const bool done = c.run(paths, [&] {
          if (++steps != at) return;
          const bool locked = private_folder_switch_holds_locks();
          before_the_locks = !locked && json_of(paths.history_path)->contains("RN1");
          for (const SameSizeWrite& write : same_size_writes()) {
            writes.emplace_back([&paths, &write] { return write.again(paths); });
          }
          if (locked) return;
          for (const auto& write : writes) (void)write.outcome();
          for (const auto& [name, second] : written_at) {
            same_second = same_second &&
                          modification_time(paths.private_dir / name).tv_sec == second;
          }
        });
        reached = steps >= at;
        if (!reached) break;  // the change ended before that step
        ASSERT_TRUE(done) << round;
        for (std::size_t i = 0; i < writes.size(); ++i) {
          ASSERT_TRUE(writes[i].outcome()) << round << ", " << same_size_writes()[i].file << ": "
                                           << writes[i].outcome().error();
        }
        if (before_the_locks && !same_second) continue;  // the clock ticked: run it again
        const auto kept = kept_backup(paths, c);
        ASSERT_TRUE(kept) << round;
        for (const SameSizeWrite& write : same_size_writes()) {
          const std::string name = write.file;
          const bool replaced = name == kHistory || name == "settings.json";
          const fs::path where =
              replaced && before_the_locks ? *kept / name : paths.private_dir / name;
          EXPECT_TRUE(write.shows(where)) << round << ": " << name << " in " << where;
        }
        EXPECT_TRUE(json_of(paths.history_path)->contains("RN2")) << round;
        EXPECT_EQ(json_of(paths.settings_path)->value("b", 0), 2) << round;
        break;
      }
      if (!reached) break;
    }
  }
}

// The names of the private files opened or read in `folder` since the last call, as inotify
// reports them.
class ReadsOfPrivateFiles {
 public:
  explicit ReadsOfPrivateFiles(const fs::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS), 0);
  }
  ~ReadsOfPrivateFiles() { ::close(fd_); }
  ReadsOfPrivateFiles(const ReadsOfPrivateFiles&) = delete;
  ReadsOfPrivateFiles& operator=(const ReadsOfPrivateFiles&) = delete;

  std::set<std::string> since_last() {
    std::set<std::string> names;
    alignas(struct inotify_event) char buffer[1 << 14];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if (private_file_named(name)) names.insert(name);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

TEST_F(WholeSecondDataFolder, TheSwitchReadsNoPrivateFileWhileItHoldsTheLocks) {
  // Where the times keep whole seconds, only the content tells a rewrite within the second; the
  // switch tells it by the write counts instead, so its hold of the locks does not grow with
  // the history. Nothing is written during this switch, so nothing needs a second copy.
  for (const SwitchCase& c : switch_cases()) {
    const AppPaths& paths = prepare_same_size_case();
    ReadsOfPrivateFiles reads(paths.private_dir);
    std::set<std::string> read_under_the_locks;
    bool held = false;
    const bool done = c.run(paths, [&] {
      const bool locked = private_folder_switch_holds_locks();
      const std::set<std::string> read = reads.since_last();
      if (held) read_under_the_locks.insert(read.begin(), read.end());
      held = locked;
    });
    ASSERT_TRUE(done) << c.label;
    EXPECT_TRUE(read_under_the_locks.empty())
        << c.label << ": " << fmt::format("{}", fmt::join(read_under_the_locks, ", "));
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
  // More full histories set aside than that: small ones, so all stay within their sum.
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

// A history at its limit: one order's note padded so that the file has `size` bytes.
std::string full_history(std::size_t size, char fill = 'x') {
  const std::string start = R"({
  "RN1": [{"changes": [{"key": "manual.note", "value": ")";
  const std::string end = "\"}], \"timestamp\": \"2024-01-01\"}]\n}\n";
  return start + std::string(size - start.size() - end.size(), fill) + end;
}

const Json kStatusChange =
    *parse_json(R"([{"key": "RN1.details.orderStatus", "operation": "changed", "value": "B"}])");

// A refresh at the limit keeps the full history once: a history-full backup that already holds
// the same history (left live by a kill after the backup's name was claimed, or put back by a
// restore) serves again, and the ordinary backups of the older history go with the new start.
TEST(HistoryFullBackups, AHistoryAlreadyKeptIsNotKeptTwice) {
  const std::string full = full_history(kMaxHistoryFileBytes - 16);
  const struct {
    const char* label;
    bool through_restore;
  } cases[] = {{"killed after the backup was claimed", false},
               {"restored from its backup", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const AppPaths& paths = fresh_app_paths();
    test::write_history_file(paths.history_path, full);
    make_backup(paths, "private-20240101-000000", 10, 1'700'000'000);
    make_backup(paths, "private-20240101-000001", 20, 1'700'000'000);
    const auto pre_import =
        create_history_backup_at(paths, "pre-import", at_utc(2024, 1, 1, 0, 0, 2));
    ASSERT_TRUE(pre_import && *pre_import);
    // The state a kill leaves after the claim: the full history both live and in its backup.
    const auto kept =
        create_history_backup_at(paths, std::string(kHistoryFullTag), at_utc(2024, 2, 1, 0, 0, 0));
    ASSERT_TRUE(kept && *kept);
    if (c.through_restore) {
      // As the toast advises: the new history started, then the full one brought back.
      test::write_history_file(paths.history_path, "{\n  \"RN2\": []\n}\n");
      ASSERT_TRUE(restore_history_backup(paths, (*kept)->string()));
      ASSERT_EQ(read_file(paths.history_path), full);
    }

    const auto appended = append_history_changes(kStatusChange, nullptr, AtHistoryLimit::StartAnew);
    ASSERT_TRUE(appended) << appended.error();
    ASSERT_TRUE(appended->full_history_backup);
    EXPECT_EQ(*appended->full_history_backup, **kept);
    EXPECT_EQ(backups_of_kind(paths, "history-full"),
              std::vector<std::string>{(*kept)->filename().string()});
    EXPECT_EQ(read_file(**kept / kHistory), full);
    EXPECT_LT(fs::file_size(paths.history_path), 1000u);
    // The ordinary backups held older states of the history now kept whole; tagged ones stay.
    EXPECT_EQ(backups_of_kind(paths, ""), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(**pre_import));
    EXPECT_EQ(backups_of_kind(paths, "pre-restore").size(), c.through_restore ? 1u : 0u);

    // One content, one entry: the dialog lists no two history-full backups.
    std::size_t full_entries = 0;
    for (const BackupInfo& info : list_history_backups(paths.data_dir)) {
      full_entries += info.tag == kHistoryFullTag;
    }
    EXPECT_EQ(full_entries, 1u);
  }
}

// A server whose answers alternate between large and small makes every refresh start a new
// history: the history-full backups are bounded by the sum of their histories, not by their
// number, and the newest always stays.
TEST(HistoryFullBackups, AlternatingLargeAndSmallAnswersDoNotPileUp) {
  const AppPaths& paths = fresh_app_paths();
  test::write_history_file(paths.history_path, "{\n  \"RN1\": []\n}\n");
  const std::size_t large = kMaxHistoryFileBytes / 2 + 1024;
  std::optional<fs::path> newest;
  std::string previous;
  for (int refresh = 0; refresh < 6; ++refresh) {
    SCOPED_TRACE(refresh);
    const std::string value = refresh % 2 == 0 ? std::string(large, 'a' + refresh) : "small";
    Json change = Json::array({Json{{"key", "RN1.details.gates"},
                                    {"operation", "changed"},
                                    {"value", value}}});
    if (refresh > 0) change[0]["old_value"] = previous;
    previous = value;
    const std::string before = read_file(paths.history_path);
    const auto appended = append_history_changes(change, nullptr, AtHistoryLimit::StartAnew);
    ASSERT_TRUE(appended) << appended.error();
    ASSERT_FALSE(appended->not_recorded) << *appended->not_recorded;
    if (refresh == 0) continue;
    ASSERT_TRUE(appended->full_history_backup);
    newest = appended->full_history_backup;
    EXPECT_EQ(read_file(*newest / kHistory), before);
    std::uint64_t held = 0;
    for (const BackupInfo& info : list_history_backups(paths.data_dir)) {
      if (info.tag == kHistoryFullTag) held += info.history_size;
    }
    EXPECT_LE(held, kHistoryFullBytesKept);
  }
  EXPECT_EQ(backups_of_kind(paths, "history-full"),
            std::vector<std::string>{newest->filename().string()});
  // However large, the newest one stays.
  fs::remove(*newest / kHistory);
  write_file(*newest / kHistory, std::string(kHistoryFullBytesKept + 1, 'x'));
  ASSERT_TRUE(create_history_backup(paths, std::nullopt));
  EXPECT_TRUE(fs::exists(*newest / kHistory));
}

// The list dates each backup by when it was made, from its name, not by when its history was
// last written (a copy keeps that time); a folder of another name keeps its history's time.
// Backups of the same second are newer with a higher counter.
TEST(HistoryFullBackups, EachBackupIsLabelledWithItsOwnTime) {
  const AppPaths& paths = fresh_app_paths();
  write_file(paths.history_path, "{}\n");
  set_mtime(paths.history_path, 1'700'000'000);  // 2023-11-14T22:13:20
  const auto when = at_utc(2024, 5, 1, 10, 15, 7);
  for (const std::optional<std::string>& tag :
       {std::optional<std::string>{}, std::optional<std::string>{std::string(kHistoryFullTag)},
        std::optional<std::string>{std::string(kHistoryFullTag)}}) {
    ASSERT_TRUE(create_history_backup_at(paths, tag, when));
  }
  make_backup(paths, "copied-by-hand", 5, 1'740'823'200);  // 2025-03-01T10:00:00

  const auto listed = list_history_backups(paths.data_dir);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const BackupInfo& info : listed) {
    seen.emplace_back(fs::path(info.path).filename().string(), info.modified);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"copied-by-hand", "2025-03-01T10:00:00+00:00"},
      {"private-20240501-101507-history-full-2", "2024-05-01T10:15:07+00:00"},
      {"private-20240501-101507", "2024-05-01T10:15:07+00:00"},
      {"private-20240501-101507-history-full", "2024-05-01T10:15:07+00:00"},
  };
  EXPECT_EQ(seen, expected);
  // The copy still keeps the history's own time.
  struct stat st {};
  ASSERT_EQ(::stat((backups_dir(paths) / "private-20240501-101507" / kHistory).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
}

}  // namespace
}  // namespace velk
