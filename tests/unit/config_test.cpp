/*
 * Tests how the program finds its folders, prepares them at start-up, judges the age of a file and
 * loads the locations file. Most tests build a small folder tree under a temporary root, pass it
 * in through a resolver or a project path, and compare the resulting record field by field.
 * Building a record only computes paths; creating folders and clearing leftovers is a later step,
 * and init_paths does both and then stores the record once per process. Because of that single
 * record, tests that call init_paths accept or expect the "already initialized" error. Some cases
 * need root or a private mount namespace and are skipped where these are not available.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "support/kill_steps.hpp"
#include "support/test_env.hpp"
#include "util/files.hpp"

namespace velk {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// The lambdas hold copies of the paths, because callers pass temporaries such as root / "res" that
// are gone before the resolver is called.
PathResolver resolver_for(const fs::path& resources, const fs::path& app_data) {
  return PathResolver{
      .resource_dir = [resources]() -> Result<fs::path> { return resources; },
      .app_data_dir = [app_data]() -> Result<fs::path> { return app_data; },
  };
}

TEST(AppPaths, PublicFolderCandidateOrder) {
  // Each row creates "option-codes" in the listed candidates; the first listed one must win.
  struct Case {
    std::vector<std::string> holders;  // relative to root: R = res, P = proj
    std::string expected;              // relative to root, or "" for the writable fallback
  };
  // The rows form a chain: the runner-up of one row is the winner of the next. For example
  // "res/public" loses to "res/_up_/public" and then beats "res/_up_/resources", so together the
  // rows fix the whole order.
  const Case cases[] = {
      {{}, ""},
      {{"res/_up_/public", "res/public"}, "res/_up_/public"},
      {{"res/public", "res/_up_/resources"}, "res/public"},
      {{"res/_up_/resources", "res/resources"}, "res/_up_/resources"},
      {{"res/resources", "proj/resources/public"}, "res/resources"},
      {{"proj/resources/public", "proj/resources/resources"}, "proj/resources/public"},
      {{"proj/resources/resources", "res/_up_"}, "proj/resources/resources"},
      {{"res/_up_", "res"}, "res/_up_"},
      {{"res", "proj/resources"}, "res"},
      {{"proj/resources"}, "proj/resources"},
  };
  for (const Case& c : cases) {
    // A new root for each row, so that holders of earlier rows cannot win.
    TempDir root;
    for (const auto& holder : c.holders) fs::create_directories(root / holder / "option-codes");
    auto paths = build_app_paths(resolver_for(root / "res", root / "data"), root / "proj");
    ASSERT_TRUE(paths);
    const fs::path expected =
        c.expected.empty() ? root / "data" / "storage" / "public" : root / c.expected;
    EXPECT_EQ(paths->public_dir, expected) << (c.holders.empty() ? "none" : c.holders[0]);
    EXPECT_EQ(paths->option_codes_dir, expected / "option-codes");
    EXPECT_EQ(paths->locations_path, expected / "zezuv_locations.json");
    // The cache path stays in the data folder whichever candidate wins, since it is written at run
    // time and the winner may be part of the installed resources.
    EXPECT_EQ(paths->option_codes_cache_path,
              root / "data" / "storage" / "public" / "option_codes_cache.json");
  }
}

TEST(AppPaths, AFileNamedOptionCodesQualifies) {
  TempDir root;
  // The marker only has to exist; it need not be a folder.
  test::write_file(root / "res" / "public" / "option-codes", "x");
  auto paths = build_app_paths(resolver_for(root / "res", root / "data"), root / "proj");
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->public_dir, root / "res" / "public");
}

TEST(AppPaths, RecordLayoutAndResolverFailure) {
  TempDir root;
  auto paths = build_app_paths(resolver_for(root / "res", root / "app"), root / "proj");
  ASSERT_TRUE(paths);
  const fs::path priv = root / "app" / "storage" / "private";
  EXPECT_EQ(paths->resource_dir, root / "res");
  EXPECT_EQ(paths->data_dir, root / "app" / "storage");
  EXPECT_EQ(paths->private_dir, priv);
  EXPECT_EQ(paths->settings_path, priv / "settings.json");
  EXPECT_EQ(paths->tokens_path, priv / "zezuv_tokens.json");
  EXPECT_EQ(paths->orders_path, priv / "zezuv_orders.json");
  EXPECT_EQ(paths->history_path, priv / "zezuv_order_history.json");
  // Unlike the settings, tokens and orders, this cache belongs in the public folder.
  EXPECT_EQ(paths->app_profile_cache_path,
            root / "app" / "storage" / "public" / "zezuv_app_profile_cache.json");

  // Only one of the two lookups is replaced, so the failure can come from nowhere else, and its
  // text must arrive unchanged.
  PathResolver broken = resolver_for(root.path(), root.path());
  broken.resource_dir = []() -> Result<fs::path> { return fail("no resource folder"); };
  auto failed = build_app_paths(broken, root.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no resource folder");
}

TEST(AppPaths, InitTwiceKeepsTheFirstRecordAndFoldersArePrivate) {
  // A copy, not a reference: compared with the global record later, a reference could not reveal
  // that the record had been replaced.
  const AppPaths first = test::test_app_paths();
  TempDir other;
  auto again = init_paths(resolver_for(other / "res", other / "data"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "paths already initialized");
  EXPECT_EQ(app_paths().data_dir, first.data_dir);
  // The second call still created its folders, as the first did.
  EXPECT_TRUE(fs::is_directory(other / "data" / "storage" / "private"));

  struct stat st {};
  ASSERT_EQ(::stat(first.private_dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner, none
  // for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(first.option_codes_cache_path.parent_path()));
}

TEST(AppPaths, InitFailsWhenThePrivateFolderCannotBeMade) {
  TempDir root;
  // A plain file on the path stops folder creation for root as well, which missing permissions
  // would not.
  test::write_file(root / "app" / "storage", "a file where a folder belongs");
  auto paths = build_app_paths(resolver_for(root / "res", root / "app"), root / "proj");
  // Building the record still succeeds because it does not touch the data folder; the error
  // appears only when the folders are made.
  ASSERT_TRUE(paths);
  EXPECT_FALSE(ensure_data_dirs(*paths));
}

// init_paths stores its record once per process; a later call still prepares the folders of the
// record it builds before it says so. Either outcome means start-up got past the folders.
void expect_start_up_passes_the_folders(const Result<void>& started) {
  if (!started) {
    EXPECT_EQ(started.error(), "paths already initialized");
  }
}

TEST(AppPaths, StartUpClearsLeftoverTemporaryFilesOnly) {
  TempDir root;
  const fs::path storage = root / "app" / "storage";
  const std::string ended = "999999999";  // above every process id: that writer has ended
  // The process running this test, so a temporary file with this number has a living writer and
  // must be kept.
  const std::string running = std::to_string(::getpid());
  // A temporary name is the final name followed by the writer's process id, a counter and ".tmp".
  // The last two entries are files inside a folder that itself has such a name, and there the
  // whole folder has to go.
  const std::vector<fs::path> leftovers = {
      storage / "private" / ("settings.json." + ended + "-0.tmp"),
      storage / "private" / (".zezuv_orders.json." + ended + "-1.tmp"),
      storage / "public" / ("option_codes_cache.json." + ended + "-2.tmp"),
      storage / ("private." + ended + "-3.tmp") / "settings.json",
      storage / "backups" / ("private-20250101-000000." + ended + "-4.tmp") / "settings.json",
  };
  // These are kept for different reasons: a final name, ".tmp" without process id and counter,
  // text after ".tmp", a writer that is still running, and a file inside a finished backup, which
  // the clean-up does not enter.
  const std::vector<fs::path> kept = {
      storage / "private" / "settings.json",
      storage / "private" / "settings.json.tmp",
      storage / "private" / "notes.tmp",
      storage / "private" / ("settings.json." + ended + "-5.tmp.bak"),
      storage / "private" / ("settings.json." + running + "-6.tmp"),
      storage / "backups" / "private-20250101-000000" / ("settings.json." + ended + "-7.tmp"),
  };
  for (const fs::path& file : leftovers) test::write_file(file, "x");
  for (const fs::path& file : kept) test::write_file(file, "x");

  expect_start_up_passes_the_folders(init_paths(resolver_for(root / "res", root / "app")));
  for (const fs::path& file : leftovers) {
    EXPECT_FALSE(fs::exists(file)) << file;
    // Folders such as "private" may remain; only a parent that has a temporary name itself must be
    // gone with its file.
    EXPECT_FALSE(fs::exists(file.parent_path()) &&
                 is_temporary_name(file.parent_path().filename().string()))
        << file;
  }
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST(AppPaths, StartUpOnAReadOnlyDataFolderAndWritesReportTheirError) {
  TempDir root;
  const fs::path storage = root / "app" / "storage";
  for (const char* folder : {"private", "public"}) fs::create_directories(storage / folder);
  // Gives the folder mode 0700 beforehand, the mode start-up expects, as it could not be changed
  // once the mount is read-only.
  fs::permissions(storage / "private", fs::perms::owner_all, fs::perm_options::replace);
  test::write_file(storage / "private" / ("settings.json.999999999-0.tmp"), "left over");

  // The data folder is made read-only by a bind mount in a mount namespace of a child process,
  // so nothing outside the child sees it.
  constexpr int kCannotStage = 77;
  // The child leaves through _exit on each path, so it runs neither the remaining tests nor the
  // clean-up of the parent's objects, such as removing the temporary root.
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters. The child gets its own mount namespace, then mounts are made private so
    // that nothing spreads back, then the folder is bound onto itself to become a mount point.
    // Read-only needs the separate remount, because Linux ignores that flag when a bind mount is
    // first made.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(storage.c_str(), storage.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, storage.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
            0) {
      std::fprintf(stderr, "read-only bind mount: %s\n", std::strerror(errno));
      ::_exit(kCannotStage);
    }
    const auto started = init_paths(resolver_for(root / "res", root / "app"));
    if (!started && started.error() != "paths already initialized") {
      std::fprintf(stderr, "start-up failed: %s\n", started.error().c_str());
      ::_exit(1);
    }
    const auto written = write_file_atomic(storage / "private" / "settings.json", "{}\n");
    // The error has to be the system's own text for a read-only file system, not a general
    // message.
    if (written || written.error() != "Read-only file system") {
      std::fprintf(stderr, "write: %s\n", written ? "succeeded" : written.error().c_str());
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to judge, so that case fails here.
  ASSERT_TRUE(WIFEXITED(status));
  // Creating a mount namespace normally needs administrator rights, so an ordinary test run may
  // end here.
  if (WEXITSTATUS(status) == kCannotStage) {
    GTEST_SKIP() << "this machine allows no read-only bind mount in a private mount namespace";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The leftover could not be removed there, and that did not stop start-up.
  EXPECT_TRUE(fs::exists(storage / "private" / "settings.json.999999999-0.tmp"));
}

TEST(AppPaths, DevelopmentLayouts) {
  TempDir root;
  const fs::path project = root / "work" / "native";
  // The option-codes folder under resources is what marks the development layout.
  fs::create_directories(project / "resources" / "option-codes");
  AppPaths dev = resolve_dev_paths_in(project);
  EXPECT_EQ(dev.public_dir, project / "resources");
  // Run-time data goes beside the project folder under target/dev-data, with "private" and
  // "public" directly below it and no "storage" level.
  EXPECT_EQ(dev.data_dir, root / "work" / "target" / "dev-data");
  EXPECT_EQ(dev.settings_path, root / "work" / "target" / "dev-data" / "private" / "settings.json");
  EXPECT_EQ(dev.option_codes_cache_path,
            root / "work" / "target" / "dev-data" / "public" / "option_codes_cache.json");

  // Without the development layout, an earlier installation beside the project is used.
  const fs::path bare = root / "other" / "native";
  fs::create_directories(bare);
  fs::create_directories(root / "other" / "python-app");
  // The variable names a folder that does not exist, so the search goes on to "python-app" beside
  // the project.
  test::EnvGuard env("ZEZUV_PYTHON_APP_DIR", (root / "does-not-exist").string());
  AppPaths earlier = resolve_dev_paths_in(bare);
  EXPECT_EQ(earlier.resource_dir, root / "other" / "python-app");
  // An earlier installation keeps its folders under "data", unlike both the installed and the
  // development layout.
  EXPECT_EQ(earlier.private_dir, root / "other" / "python-app" / "data" / "private");
  EXPECT_EQ(earlier.option_codes_dir,
            root / "other" / "python-app" / "data" / "public" / "option-codes");
}

TEST(AppPaths, PythonAppDirFromTheEnvironment) {
  TempDir root;
  fs::create_directories(root / "legacy");
  struct Case {
    std::optional<std::string> value;
    std::optional<fs::path> expected;
  };
  // Only a folder that exists is accepted. A missing one, a value that is not valid UTF-8 and an
  // unset variable give no result rather than an error, and there is no "python-app" beside this
  // project to fall back on.
  const Case cases[] = {
      {(root / "legacy").string(), root / "legacy"},
      {"", std::nullopt},
      {(root / "missing").string(), std::nullopt},
      {std::string("\xff\xfe"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    test::EnvGuard env("ZEZUV_PYTHON_APP_DIR", c.value);
    EXPECT_EQ(python_app_dir_in(root / "proj" / "native"), c.expected);
  }
}

TEST(AppPaths, AnEarlierInstallationBesideTheProjectCountsOnlyWhenNoOtherUserCouldHaveMadeIt) {
  // A build made under a folder anyone can write to must not take another user's "python-app"
  // for this user's earlier installation: its tokens would be offered and its history read.
  constexpr uid_t stranger = 4242;  // no user of this machine
  const bool as_root = ::geteuid() == 0;
  using Arrange = std::function<void(const fs::path& holder, const fs::path& beside)>;
  // An ASSERT inside these lambdas leaves only the lambda: a failed chmod is recorded, but the
  // case still runs on to its check.
  const auto mode = [](mode_t bits) {
    return [bits](const fs::path&, const fs::path& beside) {
      ASSERT_EQ(::chmod(beside.c_str(), bits), 0);
    };
  };
  const auto holder_mode = [](mode_t bits) {
    return [bits](const fs::path& holder, const fs::path&) {
      ASSERT_EQ(::chmod(holder.c_str(), bits), 0);
    };
  };
  // "python-app" becomes a link to a folder beside the holder, arranged by `target`.
  const auto link_to = [](std::function<void(const fs::path&)> target, bool own_link = true) {
    // The folder is set up first and then takes the place of "python-app" through the link, so
    // owner and mode can be varied separately for link and target.
    return [target, own_link](const fs::path& holder, const fs::path& beside) {
      const fs::path folder = holder.parent_path() / "linked";
      fs::create_directories(folder);
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
      target(folder);
      fs::remove_all(beside);
      fs::create_directory_symlink(folder, beside);
      if (!own_link) {
        // Changes the owner of the link itself; chown would follow it to the folder.
        ASSERT_EQ(::lchown(beside.c_str(), stranger, stranger), 0);
      }
    };
  };
  struct Case {
    const char* name;
    Arrange arrange;
    bool accepted;
    bool needs_root = false;
  };
  // The checks cover "python-app", the folder holding it, and for a link both the link and its
  // target. Mode 01777 is refused despite the sticky bit: that bit stops others from removing
  // entries they do not own, but not from creating a "python-app" of their own.
  const Case cases[] = {
      {"made by this user", [](const fs::path&, const fs::path&) {}, true},
      {"owned by another user",
       [](const fs::path&, const fs::path& beside) {
         ASSERT_EQ(::chown(beside.c_str(), stranger, stranger), 0);
       },
       false, true},
      {"writable by its group", mode(0775), false},
      {"writable by others", mode(0757), false},
      {"in a folder anyone may write to", holder_mode(01777), false},
      {"in a folder its group may write to", holder_mode(0775), false},
      {"in another user's folder",
       [](const fs::path& holder, const fs::path&) {
         ASSERT_EQ(::chown(holder.c_str(), stranger, stranger), 0);
       },
       false, true},
      {"a link of this user to a safe folder", link_to([](const fs::path&) {}), true},
      {"a link to another user's folder",
       link_to([](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), stranger, stranger), 0); }),
       false, true},
      {"a link to a folder others may write to",
       link_to([](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0777), 0); }), false},
      {"another user's link to a safe folder", link_to([](const fs::path&) {}, false), false, true},
  };
  // Without a value in the variable, only the folder beside the project can be found.
  test::EnvGuard env("ZEZUV_PYTHON_APP_DIR", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root) continue;  // only root can hand a folder to another user
    TempDir root;
    const fs::path holder = root / "build";
    const fs::path project = holder / "native";
    const fs::path beside = holder / "python-app";
    fs::create_directories(project);
    fs::create_directories(beside);
    // Set explicitly because the mode of new folders depends on the umask; with umask 002 they
    // would be writable by the group and even the first case would be refused.
    ASSERT_EQ(::chmod(holder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(beside.c_str(), 0755), 0);
    c.arrange(holder, beside);
    const auto found = python_app_dir_in(project);
    // For an accepted link the result is the path of the link, not of the folder it leads to.
    EXPECT_EQ(found, c.accepted ? std::optional<fs::path>(beside) : std::nullopt);
  }

  // A folder the user names in ZEZUV_PYTHON_APP_DIR is their own choice and is taken as named.
  if (as_root) {
    TempDir root;
    fs::create_directories(root / "named");
    ASSERT_EQ(::chown((root / "named").c_str(), stranger, stranger), 0);
    // The folder belongs to the stranger, which would rule it out beside the project.
    test::EnvGuard named("ZEZUV_PYTHON_APP_DIR", (root / "named").string());
    EXPECT_EQ(python_app_dir_in(root / "build" / "native"), root / "named");
  }
}

TEST(AppPaths, ResolveDevPathsStopsWithoutAnyLayout) {
  TempDir root;
  test::EnvGuard env("ZEZUV_PYTHON_APP_DIR", std::nullopt);
  // The function ends the process instead of returning an error, so it is run in a child process,
  // where the exit code and the text on standard error are checked.
  EXPECT_EXIT(resolve_dev_paths_in(root / "nowhere" / "native"), testing::ExitedWithCode(101),
              "public data not found under resources; set ZEZUV_PYTHON_APP_DIR");
}

TEST(FileIsStale, AgeRules) {
  TempDir root;
  const auto day = std::chrono::seconds(86400);
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* label;
    std::optional<fs::file_time_type::duration> age;  // nullopt: missing file
    bool stale;
  };
  // The ages keep some seconds away from the limit, so a slow run does not change the result. A
  // time in the future is stale too; otherwise a file dated wrongly ahead would count as fresh
  // until the clock caught up.
  const Case cases[] = {
      {"missing", std::nullopt, true},
      {"fresh", std::chrono::seconds(10), false},
      {"older than the limit", day + std::chrono::seconds(5), true},
      {"in the future", -std::chrono::seconds(3600), true},
  };
  for (const Case& c : cases) {
    const fs::path file = root / c.label;
    // The missing file is simply not created, and its age is left empty.
    if (c.age) {
      test::write_file(file, "{}");
      fs::last_write_time(file, now - *c.age);
    }
    EXPECT_EQ(file_is_stale(file, day), c.stale) << c.label;
  }
  // Exactly the limit counts as stale.
  const fs::path exact = root / "exact";
  test::write_file(exact, "{}");
  // Uses the current time again rather than the earlier "now", so the age stays as close to the
  // limit of one day as possible.
  fs::last_write_time(exact, fs::file_time_type::clock::now() - day);
  EXPECT_TRUE(file_is_stale(exact, day));
}

TEST(Locations, InvalidJsonIsNullAndAMissingFileIsAnError) {
  TempDir root;
  // The loader needs only this one path, so the rest of the record stays at its defaults.
  AppPaths paths;
  paths.locations_path = root / "zezuv_locations.json";
  auto missing = load_zezuv_locations(paths);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // The byte 0xFF does not occur in UTF-8, so this fails as text before it is looked at as JSON.
  test::write_file(paths.locations_path, "[\"\xff\"]");
  auto not_text = load_zezuv_locations(paths);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), "stream did not contain valid UTF-8");
  test::write_file(paths.locations_path, "{not json");
  // Valid text that is not JSON gives a successful result holding null, so a caller must be ready
  // for null as well as for an error.
  EXPECT_EQ(load_zezuv_locations(paths).value(), Json(nullptr));
  test::write_file(paths.locations_path, R"([{"id":"A"}])");
  EXPECT_EQ(load_zezuv_locations(paths).value(), Json::parse(R"([{"id":"A"}])"));
}

}  // namespace
}  // namespace velk
