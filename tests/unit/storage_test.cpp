/*
 * Checks how the private folder of an old installation is found and how its files are brought into
 * the program's own private folder. The path cases call the search helpers directly: home prefix,
 * base folders and the walk up through the parents. The import cases share a fixture with a target
 * folder, an old installation and a dispatcher handle; they put files on both sides, run the
 * import, then compare the answer, the files and the backups. Later cases cover the status, opener
 * and picker commands with a scripted shell. Environment variables and the working directory
 * belong to the whole process, so they are changed through scoped guards.
 */
#include "commands/storage.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/auth.hpp"
#include "commands/history.hpp"
#include "commands/history_backups.hpp"
#include "commands/token_protection.hpp"
#include "lib.hpp"
#include "private_files.hpp"
#include "settings_store.hpp"
#include "support/fake_shell.hpp"
#include "support/kill_steps.hpp"
#include "support/sign_in_env.hpp"
#include "util/files.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs the test in another working directory.
class CwdGuard {
 public:
  // The old directory is read in the initializer, before the body changes it. If dir does not
  // exist, the change throws and the test fails there.
  explicit CwdGuard(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  // Nested guards unwind in reverse order. A guard is declared after the TempDir it enters, so the
  // process has left that folder before the TempDir object is destroyed.
  ~CwdGuard() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// No home variables but those a case sets.
struct HomeEnv {
  // A case sets a variable with a further guard declared after this struct, so that guard is
  // undone first and the one here last.
  EnvGuard home{"HOME", std::nullopt};
  EnvGuard profile{"USERPROFILE", std::nullopt};
  EnvGuard drive{"HOMEDRIVE", std::nullopt};
  EnvGuard path{"HOMEPATH", std::nullopt};
};

// A layout is a list of folder names, appended one by one.
fs::path join(const fs::path& base, const std::vector<std::string_view>& folders) {
  fs::path out = base;
  for (std::string_view f : folders) out /= f;
  return out;
}

TEST(StoragePaths, ExpandHomePrefix) {
  HomeEnv env;
  EXPECT_EQ(expand_home_prefix("~/old"), fs::path("~/old"));  // HOME not set
  EnvGuard home("HOME", "/home/a");
  struct Case {
    const char* text;
    const char* path;
  };
  // Only "~/" at the very start is replaced. A lone "~", "~old", the backslash form and a "~"
  // further inside stay as they are. "~/" keeps its trailing slash, which matters because
  // "/home/a" and "/home/a/" are different paths in a comparison.
  for (const Case& c :
       {Case{"~/old", "/home/a/old"}, Case{"~/", "/home/a/"}, Case{"~\\old", "~\\old"},
        Case{"~", "~"}, Case{"~old", "~old"}, Case{"/abs/~/x", "/abs/~/x"}}) {
    EXPECT_EQ(expand_home_prefix(c.text), fs::path(c.path)) << c.text;
  }
}

TEST(StoragePaths, ResolveSearchesTheBasesInOrder) {
  TempDir root;
  const fs::path cwd = root / "cwd";
  const fs::path home = root / "home";
  // "desk" exists under both Downloads and Desktop, so it decides which base comes first. "old"
  // exists under home and under the drive folder, so the answer also shows which variables were
  // used.
  for (const char* dir :
       {"cwd/here", "home/Downloads/old", "home/Desktop/desk", "home/Documents/doc",
        "home/Downloads/desk", "home/direct", "drive/Users/a/Downloads/old"}) {
    fs::create_directories(root / dir);
  }
  CwdGuard in_cwd(cwd);
  struct Case {
    const char* label;
    std::optional<std::string> profile, drive, homepath;
    std::string text;
    std::optional<fs::path> expected;
  };
  // Drive and home path are joined as text. With the path operator, the absolute "/Users/a" would
  // replace the drive part on POSIX instead of following it.
  const std::string drive = (root / "drive").string();
  const Case cases[] = {
      {"existing path unchanged", {}, {}, {}, "here", fs::path("here")},
      {"leading dot dropped", home.string(), {}, {}, "./old", home / "Downloads" / "old"},
      {"home itself", home.string(), {}, {}, "direct", home / "direct"},
      {"Downloads before Desktop", home.string(), {}, {}, "desk", home / "Downloads" / "desk"},
      {"Documents", home.string(), {}, {}, "doc", home / "Documents" / "doc"},
      {"drive and path",
       {},
       drive,
       "/Users/a",
       "old",
       fs::path(drive + "/Users/a") / "Downloads" / "old"},
      {"drive alone",
       {},
       drive + "/Users/a",
       {},
       "old",
       fs::path(drive + "/Users/a") / "Downloads" / "old"},
      {"HOMEPATH alone is no home", {}, {}, "/Users/a", "old", std::nullopt},
      {"no home", {}, {}, {}, "old", std::nullopt},
      {"absolute that does not exist",
       home.string(),
       {},
       {},
       (root / "nothing").string(),
       std::nullopt},
      {"empty text is the working directory", {}, {}, {}, "", cwd},
  };
  for (const Case& c : cases) {
    // Built anew in each round and before the three guards below, so a case sees only its own
    // variables and nothing from the case before.
    HomeEnv env;
    EnvGuard profile("USERPROFILE", c.profile);
    EnvGuard drive_var("HOMEDRIVE", c.drive);
    EnvGuard path_var("HOMEPATH", c.homepath);
    // The comparison is by path text: an existing relative path has to come back as "here", not as
    // the absolute folder behind it.
    EXPECT_EQ(resolve_legacy_install_dir(c.text), c.expected) << c.label;
  }
}

TEST(StoragePaths, FindsEveryLayoutFromTheInstallFolder) {
  for (const auto& layout : LEGACY_PRIVATE_LAYOUTS) {
    // A new root for each layout, so a folder made for an earlier one cannot answer for a later
    // one.
    TempDir root;
    const fs::path install = root / "install";
    const fs::path private_dir = join(install, layout);
    // One known data file is enough for the folder to be recognised.
    write_file(private_dir / "zezuv_order_history.json", "{}");
    EXPECT_EQ(find_legacy_private_dir(install), private_dir) << private_dir;
  }
}

TEST(StoragePaths, ParentWalkFindsThePrivateFolderFromBelow) {
  TempDir root;
  const fs::path install = root / "install";
  const fs::path private_dir = install / "python-app" / "data" / "private";
  write_file(private_dir / "settings.json", "{}");
  // The starts are the folder itself, three levels above it and one five levels below. From "e"
  // the walk goes up through d, c, b and a, and reaches the private folder on the fifth step.
  for (const fs::path& start : {private_dir, private_dir.parent_path(), install / "python-app",
                                install, private_dir / "a" / "b" / "c" / "d" / "e"}) {
    fs::create_directories(start);
    EXPECT_EQ(find_legacy_private_dir(start), private_dir) << start;
  }
  // One level deeper is too far: from "f" the fifth step ends at "a", so the private folder is not
  // reached.
  const fs::path six_below = private_dir / "a" / "b" / "c" / "d" / "e" / "f";
  fs::create_directories(six_below);
  EXPECT_EQ(find_legacy_private_dir(six_below), std::nullopt);
  EXPECT_EQ(find_legacy_private_dir(root / "does-not-exist"), std::nullopt);
  // Paths are not normalised: the start is answered as it was given.
  EXPECT_EQ(find_legacy_private_dir(private_dir / ""), private_dir / "");
  // The nearest level wins: a private folder of the start itself comes first.
  write_file(install / "private" / "zezuv_orders.json", "{}");
  EXPECT_EQ(find_legacy_private_dir(install), install / "private");
}

TEST(StoragePaths, RelativeStartWalksUpToTheWorkingDirectory) {
  TempDir root;
  write_file(root / "data" / "private" / "zezuv_tokens.json", "{}");
  fs::create_directories(root / "sub");
  // The start is relative, so the search depends on the working directory, and the answer is
  // relative too.
  CwdGuard in_root(root.path());
  // "sub" has the empty path (the working directory) as its parent.
  EXPECT_EQ(find_legacy_private_dir("sub"), fs::path("data/private"));
}

// --- import ---

class StorageImportTest : public ::testing::Test {
 protected:
  // Has to stay the first member, because target below is a reference into its paths.
  test::SignInEnv env;
  HomeEnv home;
  // Unset by default, so the legacy hints show up in the status only when a test asks for them.
  EnvGuard python_dir{"ZEZUV_PYTHON_APP_DIR", std::nullopt};
  TempDir old;
  // Members are initialised in declared order: install is built from old, and source from install.
  fs::path install = old / "install";
  fs::path source = install / "python-app" / "data" / "private";
  const fs::path& target = env.paths.private_dir;
  // Has no shell until a test sets one; the import itself runs without it.
  AppHandle app;

  Answer call(std::string_view name, Json args) {
    return invoke_command(app, name, std::move(args));
  }
  // Leaves "overwrite" out of the arguments when none is given, so the command's own default is
  // tested apart from an explicit false.
  Answer import(const fs::path& dir, std::optional<bool> overwrite = std::nullopt) {
    Json args{{"sourceDir", dir.string()}};
    if (overwrite) args["overwrite"] = *overwrite;
    return call("storage_import_private_data", args);
  }
  std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    // With an error code, a backups folder that does not exist gives an empty list instead of an
    // exception, which is what "no backup made" looks like.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups_dir(env.paths), ec))
      out.push_back(e.path());
    return out;
  }
};

TEST_F(StorageImportTest, CopiedSkippedAndMissingInOneRun) {
  write_file(source / "settings.json", R"({"language_ui": "de",})");  // trailing comma is fine
  write_file(source / "zezuv_orders.json", R"({"RN1": {"order": {}}})");
  write_file(source / "zezuv_order_history.json", R"({"RN1": []})");
  write_file(target / "zezuv_orders.json", R"({"mine": {}})");
  const Answer answer = import(install);
  ASSERT_TRUE(answer.ok) << answer.json;
  // "source" names the private folder that was found, not the installation folder that was passed
  // in. The path goes through compact_json so that it is quoted and escaped as in the answer.
  EXPECT_EQ(answer.json,
            fmt::format(R"({{"copied":["settings.json","zezuv_order_history.json"],)"
                        R"("skipped":["zezuv_orders.json"],"missing":["zezuv_tokens.json"],)"
                        R"("source":{}}})",
                        compact_json(Json(source.string()))));
  // The trailing comma is still there: the settings are checked but copied byte for byte, not
  // written anew.
  EXPECT_EQ(read_file(target / "settings.json"), R"({"language_ui": "de",})");
  EXPECT_EQ(read_file(target / "zezuv_order_history.json"), R"({"RN1": []})");
  EXPECT_EQ(read_file(target / "zezuv_orders.json"), R"({"mine": {}})");
  struct stat st {};
  ASSERT_EQ(::stat((target / "settings.json").c_str(), &st), 0);
  // The imported file has to be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(backups().empty());  // nothing was replaced
}

TEST_F(StorageImportTest, OverwriteKeepsABackupOfWhatItReplaces) {
  write_file(source / "zezuv_orders.json", R"({"RN-old": {}})");
  write_file(target / "zezuv_orders.json", R"({"mine": {}})");
  // An explicit false skips the file just as leaving the argument out does. This run replaces
  // nothing, so the single backup counted below belongs to the run with overwrite.
  EXPECT_FALSE(import(install, false).json.find(R"("skipped":["zezuv_orders.json"])") ==
               std::string::npos);
  const Answer answer = import(install, true);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(read_file(target / "zezuv_orders.json"), R"({"RN-old": {}})");
  const auto kept = backups();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].filename().string().find("pre-import"), std::string::npos);
  // The backup holds the replaced target file, not the imported one.
  EXPECT_EQ(read_file(kept[0] / "zezuv_orders.json"), R"({"mine": {}})");
}

TEST_F(StorageImportTest, UnsafeOrUnreadableSourcesAreRefusedBeforeAnythingChanges) {
  TempDir elsewhere;
  // The file behind the link is valid JSON, so the refusal comes from the link itself and not from
  // the contents.
  write_file(elsewhere / "secret.json", R"({"a": 1})");
  struct Case {
    const char* label;
    std::function<void()> make;
    const char* error_part;
  };
  const Case cases[] = {
      {"link to a file",
       [&] { fs::create_symlink(elsewhere / "secret.json", source / "zezuv_orders.json"); },
       "zezuv_orders.json cannot be imported from"},
      {"not JSON", [&] { write_file(source / "zezuv_orders.json", "{not json"); },
       "not valid JSON"},
      {"settings not an object", [&] { write_file(source / "settings.json", "[1]"); },
       "holds no settings object"},
      {"too large",
       [&] {
         write_file(source / "zezuv_order_history.json", "");
         // Grows the file to one byte over the limit without writing that much data from the test.
         fs::resize_file(source / "zezuv_order_history.json", kMaxImportedFileBytes + 1);
       },
       "larger than 64 MiB"},
      {"folder under a file name", [&] { fs::create_directories(source / "zezuv_orders.json"); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    // Both sides are cleared for each case, since a bad file left from the case before could cause
    // the refusal instead.
    fs::remove_all(install);
    fs::remove_all(target);
    fs::create_directories(source);
    // A good token file beside the bad one. It comes before the orders and the history in the file
    // list, so an import that checked and copied file by file would already have brought it in
    // when it met the bad one.
    write_file(source / "zezuv_tokens.json", R"({"access_token": "x"})");
    c.make();
    // Overwrite is on, so no file can be passed over as already present before its source is
    // checked.
    const Answer answer = import(install, true);
    EXPECT_FALSE(answer.ok) << c.label;
    EXPECT_NE(answer.json.find(c.error_part), std::string::npos) << c.label << ": " << answer.json;
    EXPECT_FALSE(fs::exists(target / "zezuv_tokens.json")) << c.label;  // nothing copied
  }
  // A folder under a file name that is present in the target is only skipped.
  fs::remove_all(install);
  fs::create_directories(source / "zezuv_orders.json");
  write_file(target / "zezuv_orders.json", "{}");
  EXPECT_TRUE(import(install).ok);
}

TEST_F(StorageImportTest, OwnPrivateFolderAsSourceLeavesEveryFileIntact) {
  write_file(target / "zezuv_orders.json", R"({"RN1": {}})");
  write_file(target / "zezuv_order_history.json", R"({"RN1": [{"timestamp": "2024-01-01"}]})");
  // The private folder itself is accepted as a source, so source and target are the same files
  // here.
  const Answer skipped = import(target, false);
  ASSERT_TRUE(skipped.ok) << skipped.json;
  EXPECT_NE(skipped.json.find(
                R"("copied":[],"skipped":["zezuv_orders.json","zezuv_order_history.json"])"),
            std::string::npos);
  // With overwrite the files would be copied onto themselves. Opening the target for writing first
  // would empty the very file still to be read, so the contents are compared afterwards, and no
  // backup may appear because nothing was replaced.
  const Answer onto_itself = import(target, true);
  ASSERT_TRUE(onto_itself.ok) << onto_itself.json;
  EXPECT_EQ(read_file(target / "zezuv_orders.json"), R"({"RN1": {}})");
  EXPECT_EQ(read_file(target / "zezuv_order_history.json"),
            R"({"RN1": [{"timestamp": "2024-01-01"}]})");
  EXPECT_TRUE(backups().empty());
}

TEST_F(StorageImportTest, ImportedFilesAreWhatTheProgramReadsNext) {
  // Caches filled from the current files.
  write_file(target / "zezuv_order_history.json", R"({"RN-current": []})");
  // Reading before the import matters: without a filled cache, the checks after it would pass even
  // if the import left old cached data in use.
  ASSERT_TRUE(load_history()->contains("RN-current"));
  ASSERT_TRUE(save_tokens(env.paths, Json{{"access_token", "current"}}, true));
  ASSERT_EQ(auth_get_saved_tokens()["access_token"], "current");

  const Json old_tokens{{"access_token", "imported"}, {"refresh_token", "rt"}};
  // The old file holds the tokens as plain JSON, so unlike the settings they cannot simply be
  // copied byte for byte; the target has to be protected.
  write_file(source / "zezuv_tokens.json", pretty_json(old_tokens));
  write_file(source / "zezuv_order_history.json", R"({"RN-imported": []})");
  ASSERT_TRUE(import(install, true).ok);

  EXPECT_TRUE(load_history()->contains("RN-imported"));
  EXPECT_EQ(auth_get_saved_tokens(), old_tokens);
  // The token answer is kept protected, as the sign-in keeps it.
  EXPECT_TRUE(is_protected_tokens(read_file(target / "zezuv_tokens.json")));
  // A later history change starts from the imported file, not from the older parsed copy.
  ASSERT_TRUE(history_add_manual_entry("RN-imported", "2024-05-01", "note"));
  // Read from disk and not through load_history, so the check covers what the change really wrote.
  const Json saved = parse_json(read_file(target / "zezuv_order_history.json")).value();
  EXPECT_TRUE(saved.contains("RN-imported"));
  EXPECT_FALSE(saved.contains("RN-current"));
}

TEST_F(StorageImportTest, ImportedRecordsOfEarlierVersionsAreDatedByTheSourceNotTheImport) {
  // Records of earlier versions carry no time of their own; the snapshot file's time stands in,
  // so the import must not make it the import's time. Into an empty folder, and over a snapshot
  // the cache has read already.
  const std::chrono::system_clock::time_point then =
      std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours{12};
  // The answer gives times in milliseconds since 1970; noon UTC on 2024-03-01 is 1709294400000.
  const std::uint64_t then_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(then.time_since_epoch()).count());
  write_file(source / "zezuv_orders.json",
             R"({"RN-old": {"order": {"orderId": "RN-old"}, "details": {"tasks": {}}}})");
  // Set after the file is written, since writing gives it the current time. File times use a clock
  // with its own epoch, hence the conversion.
  fs::last_write_time(source / "zezuv_orders.json", std::chrono::file_clock::from_sys(then));
  for (const bool over_existing : {false, true}) {
    SCOPED_TRACE(over_existing);
    fs::remove(target / "zezuv_orders.json");
    if (over_existing) {
      write_file(target / "zezuv_orders.json",
                 R"({"RN-mine": {"order": {"orderId": "RN-mine"}, "details": {"tasks": {}}}})");
      // This request makes the cache read the old snapshot, so the second round also checks that
      // the import makes the cache read the file again.
      ASSERT_NE(call("orders_get_cached", Json::object()).json.find("RN-mine"), std::string::npos);
    }
    // The flag doubles as the overwrite argument: the first round copies into an empty place, the
    // second replaces RN-mine.
    ASSERT_TRUE(import(install, over_existing).ok);
    EXPECT_EQ(fs::last_write_time(target / "zezuv_orders.json"),
              std::chrono::file_clock::from_sys(then));
    const Answer cached = call("orders_get_cached", Json::object());
    ASSERT_TRUE(cached.ok) << cached.json;
    EXPECT_NE(cached.json.find("RN-old"), std::string::npos) << cached.json;
    // Ties the date shown to the source file's time; an import that let the copy take the current
    // time would give a much later number.
    EXPECT_NE(cached.json.find(fmt::format(R"("details_received_at":{})", then_ms)),
              std::string::npos)
        << cached.json;
  }
}

TEST_F(StorageImportTest, WithoutOverwriteAFileWrittenDuringTheImportIsKept) {
  // The settings file appears while the import runs, at each of its steps in turn: without
  // overwrite it is skipped, never replaced, and the other files still come in.
  write_file(source / "settings.json", R"({"language_ui": "de"})");
  write_file(source / "zezuv_order_history.json", R"({"RN1": []})");
  // Each round lets the write happen one step later. The loop needs no fixed number of steps: with
  // four steps, rounds 1 to 4 write and round 5 ends it.
  for (int at = 1;; ++at) {
    fs::remove_all(target);
    fs::remove_all(backups_dir(env.paths));
    // The folder was just removed, and the settings write may come as early as the first step, so
    // it is made again before the import starts.
    ASSERT_TRUE(create_folder(target, FileAccess::OwnerOnly));
    int steps = 0;
    std::future<bool> write;
    auto summary = import_private_data(install, Overwrite::No, [&] {
      // The hook runs at every step, but only the chosen one starts the write.
      if (++steps != at) return;
      // As a settings command writes it; waited for unless the switch holds the locks.
      write = std::async(std::launch::async, [&] {
        SettingsStore store = load_settings(env.paths.settings_path);
        return settings_set_value(store, "theme", "dark").has_value();
      });
      // Waiting while the switch holds the locks would hang: the writer needs those locks, and the
      // import cannot release them until this hook returns. In that case the write finishes later
      // and is collected by get() below.
      if (!private_folder_switch_holds_locks()) write.wait();
    });
    ASSERT_TRUE(summary) << summary.error();
    // The chosen step was not reached, so no write was started. The loop has to end before get(),
    // which needs a future that holds a result.
    if (steps < at) break;
    ASSERT_TRUE(write.get()) << "step " << at;
    const Json settings = *parse_json(read_file(target / "settings.json"));
    // The import's own summary decides which outcome is right. If settings.json was skipped, the
    // write came first and the file holds only the theme; otherwise the write came later and was
    // added to the imported language.
    if (std::find(summary->skipped.begin(), summary->skipped.end(), "settings.json") !=
        summary->skipped.end()) {
      EXPECT_EQ(settings, Json({{"theme", "dark"}})) << "step " << at;
    } else {
      // Written after the exchange: a change of the imported settings.
      EXPECT_EQ(settings, Json({{"language_ui", "de"}, {"theme", "dark"}})) << "step " << at;
    }
    EXPECT_EQ(read_file(target / "zezuv_order_history.json"), R"({"RN1": []})") << "step " << at;
  }
}

TEST_F(StorageImportTest, AKilledImportLeavesTheOldSetOrTheNewOneWhole) {
  // The set includes banners.json, which is not among the imported files. It has to survive the
  // import, so it belongs to the old set and the new one.
  const std::map<std::string, std::string> old_set = {
      {"settings.json", R"({"language_ui": "en"})"},
      {"zezuv_tokens.json", protect_tokens(R"({"access_token": "now"})").value()},
      {"zezuv_orders.json", R"({"RN-now": {}})"},
      {"zezuv_order_history.json", R"({"RN-now": []})"},
      {"banners.json", "[]"}};
  const std::map<std::string, std::string> imported = {
      {"settings.json", R"({"language_ui": "de"})"},
      {"zezuv_tokens.json", protect_tokens(R"({"access_token": "then"})").value()},
      {"zezuv_orders.json", R"({"RN-then": {}})"},
      {"zezuv_order_history.json", R"({"RN-then": []})"}};
  // The expected result is the old set with the imported files laid over it: four entries change
  // and banners.json stays.
  std::map<std::string, std::string> new_set = old_set;
  for (const auto& [name, bytes] : imported) {
    write_file(source / name, bytes);
    new_set[name] = bytes;
  }

  test::expect_whole_set_after_every_kill(
      old_set, new_set,
      [&] {
        // Puts the starting state back, backups included, so nothing left by an earlier run can
        // count as part of the result.
        fs::remove_all(target);
        fs::remove_all(backups_dir(env.paths));
        for (const auto& [name, bytes] : old_set) write_file(target / name, bytes);
        return std::pair{env.paths, target};
      },
      [&](const StepHook& hook) {
        // The hook is passed on to the import, which is what lets the helper stop it at its steps.
        return import_private_data(install, Overwrite::Yes, hook).has_value();
      });
}

TEST_F(StorageImportTest, ErrorsNameWhatWasLookedFor) {
  const Answer not_found = import(old / "nothing-here");
  EXPECT_EQ(not_found.json, compact_json(Json(fmt::format("source directory {} not found",
                                                          (old / "nothing-here").string()))));
  // The folder now exists but is empty, so the search gets past the first error and reaches the
  // second, which tells the user which folder to choose.
  fs::create_directories(install);
  const Answer no_private = import(install);
  EXPECT_EQ(no_private.json,
            compact_json(Json(fmt::format("no data/private folder found under {}. Select the "
                                          "installation folder that contains "
                                          "python-app/data/private",
                                          install.string()))));
  // A missing source, a source of the wrong type and an overwrite flag that is text are all turned
  // down.
  EXPECT_FALSE(call("storage_import_private_data", Json::object()).ok);
  EXPECT_FALSE(call("storage_import_private_data", {{"sourceDir", 1}}).ok);
  EXPECT_FALSE(call("storage_import_private_data", {{"sourceDir", "x"}, {"overwrite", "yes"}}).ok);
}

TEST_F(StorageImportTest, PreviewFollowsTheHomePrefix) {
  write_file(source / "settings.json", "{}");
  // The home folder is the parent of install, so "~/install" leads to the old installation.
  EnvGuard home_var("HOME", old.path().string());
  EXPECT_EQ(call("storage_preview_private_dir", {{"sourceDir", "~/install"}}).json,
            compact_json(Json(source.string())));
  // Finding nothing is a plain null for the preview, while the import reports an error for it. An
  // explicit null as the source is refused, because the argument is required.
  EXPECT_EQ(call("storage_preview_private_dir", {{"sourceDir", "~/nothing"}}).json, "null");
  EXPECT_FALSE(call("storage_preview_private_dir", {{"sourceDir", nullptr}}).ok);
}

TEST_F(StorageImportTest, PathsThatAreNotUtf8AnswerWithoutThrowing) {
  // A lone byte E9 is not valid UTF-8, though Linux accepts it in a file name.
  const fs::path odd = old / std::string("caf\xe9");
  write_file(odd / "data" / "private" / "settings.json", "{}");
  CwdGuard in_old(old.path());
  // C3 A9 is the proper UTF-8 form of the same letter but a different file name, so the folder is
  // not found.
  const Answer preview =
      call("storage_preview_private_dir", {{"sourceDir", std::string("caf\xc3\xa9")}});
  EXPECT_EQ(preview.json, "null");  // another name
  // JSON text cannot carry the odd name, so the test steps into the folder and uses relative
  // paths.
  CwdGuard in_odd(odd);
  const Answer here = call("storage_preview_private_dir", {{"sourceDir", "data"}});
  ASSERT_TRUE(here.ok);
  EXPECT_NE(here.json.find("data/private"), std::string::npos) << here.json;
  // The empty source resolves to the working directory, which brings the odd bytes into the path
  // that the answer has to report.
  const Answer imported = call("storage_import_private_data", {{"sourceDir", ""}});
  ASSERT_TRUE(imported.ok) << imported.json;
  EXPECT_NE(imported.json.find(R"("copied":["settings.json"])"), std::string::npos);
  EXPECT_TRUE(parse_json(imported.json));  // the odd bytes were replaced, still valid JSON
}

// --- status, opener and picker ---

// The fake shell, with a folder picker that answers from a script.
class RecordingShell : public test::FakeShell {
 public:
  std::optional<std::string> pick_folder(const std::optional<std::string>& start,
                                         std::string_view title) override {
    // The call is recorded before the possible throw, so the size of starts counts the times the
    // dialog was asked for, failed ones included.
    starts.push_back(start);
    titles.emplace_back(title);
    if (broken) throw std::runtime_error("the dialog could not be shown");
    return chosen;
  }
  std::vector<std::optional<std::string>> starts;
  std::vector<std::string> titles;
  std::optional<std::string> chosen;
  bool broken = false;
};

TEST_F(StorageImportTest, StatusListsTheFourFilesAndTheHints) {
  write_file(target / "settings.json", "{}");
  fs::create_directories(target / "zezuv_orders.json");  // a folder counts
  const Json status = parse_json(call("storage_private_status", Json::object()).json).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  // Hints that do not apply are left out entirely, not sent as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "private_dir"}));
  EXPECT_EQ(status["private_dir"], target.string());
  ASSERT_EQ(status["files"].size(), 4u);
  // In list order: settings, tokens, orders, history. Only the first and third were made above.
  const bool exists[] = {true, false, true, false};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(status["files"][i]["name"], PRIVATE_DATA_FILES[i]);
    EXPECT_EQ(status["files"][i]["path"], (target / PRIVATE_DATA_FILES[i]).string());
    EXPECT_EQ(status["files"][i]["exists"], exists[i]);
  }
  // Member order as declared.
  const std::string text = call("storage_private_status", Json::object()).json;
  EXPECT_TRUE(text.starts_with(R"({"private_dir":)")) << text;
  EXPECT_NE(text.find(R"({"name":"settings.json","path":)"), std::string::npos);

  EnvGuard legacy("ZEZUV_PYTHON_APP_DIR", install.string());
  fs::create_directories(install);
  Json hinted = parse_json(call("storage_private_status", Json::object()).json).value();
  // The installation folder exists but has no private folder yet, so only the root is hinted. Once
  // a data file is written there, the private folder is hinted as well.
  EXPECT_EQ(hinted["legacy_hint_root"], install.string());
  EXPECT_FALSE(hinted.contains("legacy_hint_private"));
  write_file(source / "zezuv_orders.json", "{}");
  hinted = parse_json(call("storage_private_status", Json::object()).json).value();
  EXPECT_EQ(hinted["legacy_hint_private"], source.string());
}

TEST_F(StorageImportTest, OpenPrivateDirHandsTheFolderToTheOpener) {
  RecordingShell shell;
  app.shell = &shell;
  EXPECT_EQ(call("storage_open_private_dir", Json::object()).json, "null");
  EXPECT_EQ(shell.opened(), std::vector<std::string>{target.string()});
  fs::remove_all(target);
  // The opener's message has to reach the caller unchanged.
  shell.open_error = "no file manager";
  EXPECT_EQ(call("storage_open_private_dir", Json::object()).json, R"("no file manager")");
  EXPECT_FALSE(fs::exists(target));  // not made again here
}

TEST_F(StorageImportTest, PickerStartsInTheResolvedFolder) {
  RecordingShell shell;
  app.shell = &shell;
  fs::create_directories(install);
  EnvGuard home_var("HOME", old.path().string());
  shell.chosen = "/picked/folder";
  EXPECT_EQ(call("storage_pick_install_dir", {{"defaultPath", install.string()}}).json,
            R"("/picked/folder")");
  // No choice stands for a cancelled dialog, which is answered as null and not as an error.
  shell.chosen.reset();
  EXPECT_EQ(call("storage_pick_install_dir", {{"defaultPath", "~/install"}}).json, "null");
  EXPECT_EQ(call("storage_pick_install_dir", Json::object()).json, "null");
  EXPECT_EQ(call("storage_pick_install_dir", {{"defaultPath", nullptr}}).json, "null");
  // Only the first call hands over a start folder. "~/install" gives none, although HOME is set
  // and the folder exists, so the home prefix is not expanded for the picker.
  EXPECT_EQ(shell.starts, (std::vector<std::optional<std::string>>{install.string(), std::nullopt,
                                                                   std::nullopt, std::nullopt}));
  EXPECT_FALSE(call("storage_pick_install_dir", {{"defaultPath", 3}}).ok);
  EXPECT_EQ(shell.starts.size(), 4u);  // refused before the dialog
  // The scripted picker throws, and the command has to turn the exception into an error answer
  // with its message.
  shell.broken = true;
  EXPECT_EQ(call("storage_pick_install_dir", Json::object()).json,
            R"("the dialog could not be shown")");
  app.shell = nullptr;
  EXPECT_FALSE(call("storage_pick_install_dir", Json::object()).ok);
}

TEST_F(StorageImportTest, PickerIsTitledInTheInterfaceLanguage) {
  RecordingShell shell;
  app.shell = &shell;
  struct Case {
    const char* language;
    const char* title;
  };
  const Case cases[] = {
      {"en", "Select installation folder"},
      {"de", "Installationsordner auswählen"},
  };
  for (const Case& c : cases) {
    // The file is written directly before each call, so the title has to follow the language now
    // on disk and not one read earlier.
    write_file(target / "settings.json", Json{{"language_ui", c.language}}.dump());
    EXPECT_EQ(call("storage_pick_install_dir", Json::object()).json, "null");
    EXPECT_EQ(shell.titles.back(), c.title) << c.language;
  }
}

}  // namespace
}  // namespace velk
