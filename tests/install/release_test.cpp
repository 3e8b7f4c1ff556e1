// The Linux release archive packed from this build: one ".run" installer and the manifest entry
// that describes the archive; served by the fake services it passes the update flow; its
// installer, run into a temporary home, installs an app that starts, replaces an earlier copy
// only when the new one is complete, and uninstalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "commands/update.hpp"
#include "context/context.hpp"
#include "install/install_support.hpp"
#include "support/fake_services.hpp"
#include "support/fake_shell.hpp"
#include "support/test_env.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace velk::test {
namespace {
namespace fs = std::filesystem;

const std::string kArchiveName = "velkapp-" + std::string(kPackageVersion) + "-linux-x86_64.zip";
const std::string kInstallerName = "velkapp-" + std::string(kPackageVersion) + "-linux-x86_64.run";

// One archive for the whole suite, packed with the fake services' downloads folder as its url.
class ReleaseArchive : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    services_ = new FakeServices();
    out_ = new TempDir();
    pack_ =
        run_process({std::string(VELK_SOURCE_DIR) + "/scripts/package-linux.sh", VELK_BINARY_DIR,
                     out_->path().string(), services_->base_url() + "/downloads/"},
                    clean_environment());
  }
  static void TearDownTestSuite() {
    delete out_;
    delete services_;
    out_ = nullptr;
    services_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(pack_.exit_code, 0) << pack_.output; }

  static fs::path archive() { return out_->path() / kArchiveName; }

  // The installer taken out of the archive into `folder`, owner-executable only.
  static fs::path installer_in(const fs::path& folder) {
    const auto bytes = zip_entry_bytes(archive(), kInstallerName);
    EXPECT_TRUE(bytes);
    const fs::path file = folder / kInstallerName;
    write_file(file, bytes.value_or(""));
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  // A copy of `installer` cut in half, which fails its own payload check.
  static fs::path damaged_copy(const fs::path& installer, const fs::path& folder) {
    const fs::path damaged = folder / "damaged.run";
    const std::string whole = read_file(installer);
    write_file(damaged, whole.substr(0, whole.size() / 2));
    fs::permissions(damaged, fs::perms::owner_all);
    return damaged;
  }

  // A `notify-send` in `tools` that appends its arguments, "|" after each, as one line to `shown`.
  static void recording_notifier(const fs::path& tools, const fs::path& shown) {
    write_file(tools / "notify-send", "#!/bin/sh\nprintf '%s|' \"$@\" >>'" + shown.string() +
                                          "'\necho >>'" + shown.string() + "'\n");
    fs::permissions(tools / "notify-send", fs::perms::owner_all);
  }

  // Runs an installer with no arguments (as the update flow starts it) for a user whose home
  // is `home`, with the environment changed as given.
  static ProcessResult run_installer(const fs::path& installer, const fs::path& home,
                                     std::vector<std::string> args = {},
                                     const Environment& changes = {}) {
    Environment env = clean_environment();
    env["HOME"] = home.string();
    for (const auto& [name, value] : changes) env[name] = value;
    args.insert(args.begin(), installer.string());
    return run_process(args, env);
  }

  static inline FakeServices* services_ = nullptr;
  static inline TempDir* out_ = nullptr;
  static inline ProcessResult pack_;
};

// What one install in a home holds.
struct Installed {
  fs::path home;
  fs::path local() const { return home / ".local"; }
  fs::path app_link() const { return local() / "lib/velkapp"; }
  fs::path releases() const { return local() / "lib/velkapp-releases"; }
  fs::path entry() const { return local() / "share/applications/velkapp.desktop"; }
  std::set<std::string> release_names() const {
    std::set<std::string> names;
    if (!fs::is_directory(releases())) return names;
    for (const auto& item : fs::directory_iterator(releases())) {
      const std::string name = item.path().filename().string();
      if (name != ".lock" && name != ".install.log") names.insert(name);
    }
    return names;
  }
};

TEST_F(ReleaseArchive, HoldsOneInstallerAndTheManifestEntryDescribesIt) {
  EXPECT_EQ(zip_entry_names(archive()), std::vector<std::string>{kInstallerName});

  auto entry = parse_json(read_file(out_->path() / "manifest-linux.json"));
  ASSERT_TRUE(entry) << entry.error();
  ASSERT_TRUE(entry->is_object());
  std::set<std::string> keys;
  for (const auto& [key, value] : entry->items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"file", "sha256", "size", "url"}));
  const std::string bytes = read_file(archive());
  EXPECT_EQ((*entry)["file"], kArchiveName);
  ASSERT_TRUE((*entry)["size"].is_number_unsigned());
  EXPECT_EQ((*entry)["size"].get<std::uint64_t>(), bytes.size());
  EXPECT_EQ((*entry)["sha256"], hex_lower(sha256(bytes)));
  EXPECT_EQ((*entry)["url"], services_->base_url() + "/downloads/" + kArchiveName);
}

TEST_F(ReleaseArchive, InstallerInstallsIntoTheUsersFoldersAndTheAppStarts) {
  TempDir scratch;
  const Installed installed{scratch / "home"};
  fs::create_directories(installed.home);
  const auto run = run_installer(installer_in(scratch.path()), installed.home);
  ASSERT_EQ(run.exit_code, 0) << run.output;

  // The program and its resources in the release the link names; the link in bin and the
  // desktop entry reach it through that link.
  ASSERT_TRUE(fs::is_symlink(installed.app_link()));
  ASSERT_EQ(installed.release_names().size(), 1u);
  const fs::path release = installed.releases() / *installed.release_names().begin();
  EXPECT_EQ(fs::canonical(installed.app_link()), fs::canonical(release));
  EXPECT_TRUE(fs::is_regular_file(release / "velkapp"));
  EXPECT_TRUE(fs::is_regular_file(release / "resources/zezuv_locations.json"));
  EXPECT_TRUE(fs::is_directory(release / "resources/option-codes"));
  EXPECT_EQ(fs::canonical(installed.local() / "bin/velkapp"), fs::canonical(release / "velkapp"));
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    EXPECT_TRUE(png_size(installed.local() / "share/icons/hicolor" / size / "apps/velkapp.png"))
        << size;
  }
  const auto validation =
      run_process({"desktop-file-validate", installed.entry().string()}, clean_environment());
  EXPECT_EQ(validation.exit_code, 0) << validation.output;
  EXPECT_NE(read_file(installed.entry())
                .find("Exec=\"" + (installed.app_link() / "velkapp").string() + "\""),
            std::string::npos);

  expect_app_starts_from_entry(installed.entry(), installed.home, services_->urls(),
                               release / "velkapp");
}

TEST_F(ReleaseArchive, RunningAgainReplacesTheCopyAndADamagedInstallerChangesNothing) {
  TempDir scratch;
  const Installed installed{scratch / "home"};
  fs::create_directories(installed.home);
  const fs::path installer = installer_in(scratch.path());
  // The user's data lives elsewhere and survives everything below.
  const fs::path settings = installed.home / ".local/share" / std::string(kAppIdentifier) /
                            "storage/private/settings.json";
  write_file(settings, "{}\n");

  // Each run switches the link to its own complete release; the one it replaced stays until
  // the next run (a copy still running from it keeps its resources), older ones go.
  std::vector<fs::path> in_use;
  for (int run = 0; run < 3; ++run) {
    const auto result = run_installer(installer, installed.home);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    in_use.push_back(fs::read_symlink(installed.app_link()));
    EXPECT_TRUE(fs::is_regular_file(installed.app_link() / "velkapp"));
  }
  EXPECT_NE(in_use[0], in_use[1]);
  EXPECT_NE(in_use[1], in_use[2]);
  const std::set<std::string> kept{in_use[1].filename().string(), in_use[2].filename().string()};
  EXPECT_EQ(installed.release_names(), kept);

  // A download cut short: the installer refuses it and the copy in use stays as it was.
  const std::string whole = read_file(installer);
  const fs::path damaged = scratch / "damaged.run";
  write_file(damaged, whole.substr(0, whole.size() / 2));
  fs::permissions(damaged, fs::perms::owner_all);
  const auto refused = run_installer(damaged, installed.home);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.output.find("damaged"), std::string::npos) << refused.output;
  EXPECT_EQ(fs::read_symlink(installed.app_link()), in_use.back());
  EXPECT_EQ(installed.release_names(), kept);
  EXPECT_TRUE(fs::is_regular_file(installed.app_link() / "velkapp"));

  const auto removed = run_installer(installer, installed.home, {"--uninstall"});
  EXPECT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed.app_link())));
  EXPECT_FALSE(fs::exists(installed.releases()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed.local() / "bin/velkapp")));
  EXPECT_FALSE(fs::exists(installed.entry()));
  EXPECT_FALSE(fs::exists(installed.local() / "share/icons/hicolor/32x32/apps/velkapp.png"));
  EXPECT_EQ(read_file(settings), "{}\n");
}

TEST_F(ReleaseArchive, ServedByTheFakeServicesItPassesTheUpdateFlowAndItsInstallerInstalls) {
  // The project's web service as the update flow sees it: the manifest naming this archive as
  // the "linux" asset (the other platforms' entries are only read), and the archive itself.
  auto entry = parse_json(read_file(out_->path() / "manifest-linux.json"));
  ASSERT_TRUE(entry) << entry.error();
  const std::string offered = "99.0.0";
  const Json manifest{{"latest", offered},
                      {"assets", {{"linux", *entry}, {"macos", *entry}, {"windows", *entry}}}};
  services_->route("GET", "/downloads/manifest.json",
                   [manifest](const RecordedRequest&) { return FakeAnswer::json(manifest); });
  services_->route("GET", "/downloads/" + kArchiveName,
                   [bytes = read_file(archive())](const RecordedRequest&) {
                     FakeAnswer answer;
                     answer.body = bytes;
                     answer.content_type = "application/zip";
                     return answer;
                   });
  const ServiceUrls previous_urls = set_service_urls(services_->urls());
  TempDir scratch;
  EnvGuard cache("XDG_CACHE_HOME", (scratch / "cache").string());

  // The real flow: manifest, download, digest, unpacking, installer search, start.
  test::FakeShell shell;
  const ApplicationContext context = generate_context();
  AppHandle app{.shell = &shell, .context = &context, .states = nullptr};
  const auto performed = update_perform(app, offered);
  set_service_urls(previous_urls);
  ASSERT_TRUE(performed) << performed.error();
  const auto launches = shell.launches();
  ASSERT_EQ(launches.size(), 1u);
  const fs::path installer = launches[0].program;
  EXPECT_EQ(installer.filename(), kInstallerName);
  EXPECT_EQ(installer.parent_path().filename(), "extracted");
  EXPECT_EQ(fs::status(installer).permissions(), fs::perms::owner_all);
  EXPECT_EQ(shell.exit_requests().size(), 1u);

  // Started as the flow starts it (its path alone), it installs an app that starts.
  const Installed installed{scratch / "home"};
  fs::create_directories(installed.home);
  const auto run = run_installer(installer, installed.home);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_EQ(installed.release_names().size(), 1u);
  expect_app_starts_from_entry(installed.entry(), installed.home, services_->urls(),
                               installed.app_link() / "velkapp");
}

TEST_F(ReleaseArchive, PackingTheSameBuildAgainGivesTheSameBytes) {
  TempDir again;
  const auto pack =
      run_process({std::string(VELK_SOURCE_DIR) + "/scripts/package-linux.sh", VELK_BINARY_DIR,
                   again.path().string(), services_->base_url() + "/downloads/"},
                  clean_environment());
  ASSERT_EQ(pack.exit_code, 0) << pack.output;
  EXPECT_TRUE(read_file(again / kArchiveName) == read_file(archive()));
  EXPECT_EQ(read_file(again / "manifest-linux.json"),
            read_file(out_->path() / "manifest-linux.json"));
}

// Whoever packs the build, under whatever umask, from a git checkout or from a tree exported
// out of one, gets the same bytes: the modes and the time of every entry are set, not taken
// from the umask or the clock. The exported tree is HEAD's, packed with its own script.
TEST_F(ReleaseArchive, PackingIsTheSameUnderAnyUmaskAndFromAnExportedTree) {
  TempDir scratch;
  const std::string source = VELK_SOURCE_DIR;
  // Packs with `root`'s script under `umask`, with the environment changed as given; the bytes
  // of the archive.
  const auto pack = [&](const fs::path& root, const char* umask, const std::string& name,
                        const Environment& changes = {}) {
    Environment env = clean_environment();
    for (const auto& [key, value] : changes) env[key] = value;
    const fs::path out = scratch / name;
    const auto run = run_process({"sh", "-c", std::string("umask ") + umask + " && exec \"$@\"",
                                  "sh", (root / "scripts/package-linux.sh").string(),
                                  VELK_BINARY_DIR, out.string(),
                                  services_->base_url() + "/downloads/"},
                                 env);
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.output;
    return read_file(out / kArchiveName);
  };
  const std::string checked_out = pack(source, "022", "checkout 022");
  EXPECT_TRUE(checked_out == read_file(archive()));
  EXPECT_TRUE(pack(source, "077", "checkout 077") == checked_out) << "umask 077";

  const auto head_time = run_process({"git", "-C", source, "log", "-1", "--format=%ct"},
                                     clean_environment());
  if (head_time.exit_code != 0) GTEST_SKIP() << "the sources are no git checkout to export";
  const fs::path exported = scratch / "exported";
  fs::create_directories(exported);
  const auto export_run = run_process(
      {"sh", "-c", "git -C \"$0\" archive --format=tar HEAD | tar -x -C \"$1\"", source,
       exported.string()},
      clean_environment());
  ASSERT_EQ(export_run.exit_code, 0) << export_run.output;
  const std::string from_export = pack(exported, "077", "export 077");
  EXPECT_TRUE(pack(exported, "022", "export 022") == from_export) << "umask 022";
  // Outside a checkout the time is that of the exported commit, not the time of packing.
  std::string epoch = head_time.output;
  while (!epoch.empty() && epoch.back() == '\n') epoch.pop_back();
  EXPECT_TRUE(pack(exported, "022", "export at the commit's time",
                   {{"SOURCE_DATE_EPOCH", epoch}}) == from_export);
}

// The lock file that keeps two installers apart is only ever read: a link planted in its place
// neither empties nor creates what it points to.
TEST_F(ReleaseArchive, LockFileLinksAreNotFollowed) {
  TempDir scratch;
  const fs::path installer = installer_in(scratch.path());
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case& c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
    SCOPED_TRACE(c.name);
    const Installed installed{scratch / c.name / "home"};
    const fs::path target = scratch / c.name / "precious.txt";
    if (c.target_exists) write_file(target, "keep me\n");
    fs::create_directories(installed.releases());
    fs::create_symlink(target, installed.releases() / ".lock");
    const auto run = run_installer(installer, installed.home);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    if (c.target_exists) {
      EXPECT_EQ(read_file(target), "keep me\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    EXPECT_FALSE(fs::is_symlink(installed.releases() / ".lock"));
    EXPECT_TRUE(fs::is_regular_file(installed.app_link() / "velkapp"));
  }
}

// Started by the app, which has ended by then, the installer tells how it went with a desktop
// notification: a failure as well as a success.
TEST_F(ReleaseArchive, InstallerReportsItsOutcomeWithANotification) {
  TempDir scratch;
  const fs::path installer = installer_in(scratch.path());
  const fs::path damaged = damaged_copy(installer, scratch.path());
  const fs::path tools = scratch / "tools";
  const fs::path shown = scratch / "shown.txt";
  recording_notifier(tools, shown);
  const Environment changes{{"PATH", tools.string() + ":" + clean_environment()["PATH"]}};

  struct Case {
    const char* name;
    fs::path installer;
    std::function<void(const fs::path& home)> prepare;
    bool succeeds;
    std::string notice;  // the notification's arguments, "|" after each
  };
  const std::string version(kPackageVersion);
  const std::vector<Case> cases = {
      {"installed", installer, [](const fs::path&) {}, true,
       "-i|velkapp|Velkapp " + version + " is installed|Start it again from your applications menu.|"},
      {"damaged", damaged, [](const fs::path&) {}, false,
       "-u|critical|-i|velkapp|Velkapp " + version +
           " could not be installed|the installer is damaged (checksum mismatch); download it "
           "again|"},
      // A command that fails on its own ends the installer as well.
      {"icons cannot be placed", installer,
       [](const fs::path& home) { write_file(home / ".local/share/icons", "not a folder"); }, false,
       "-u|critical|-i|velkapp|Velkapp " + version +
           " could not be installed|The installer stopped (status 1).|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(shown);
    const fs::path home = scratch / c.name;
    fs::create_directories(home);
    c.prepare(home);
    const auto run = run_installer(c.installer, home, {}, changes);
    EXPECT_EQ(run.exit_code == 0, c.succeeds) << run.output;
    EXPECT_EQ(fs::exists(shown) ? read_file(shown) : std::string(), c.notice + "\n");
  }
}

// The app starts the installer with the descriptors it has, which may be closed or lead nowhere
// once the app has ended: the installer's own output never decides how the install ends. A
// closed output goes to a log file beside the releases.
TEST_F(ReleaseArchive, InstallerWithItsOutputClosedOrFullReportsItsTrueOutcome) {
  TempDir scratch;
  const fs::path installer = installer_in(scratch.path());
  const fs::path damaged = damaged_copy(installer, scratch.path());
  const fs::path tools = scratch / "tools";
  const fs::path shown = scratch / "shown.txt";
  recording_notifier(tools, shown);
  const std::string version(kPackageVersion);
  const std::string success =
      "-i|velkapp|Velkapp " + version + " is installed|Start it again from your applications menu.|\n";

  struct Case {
    const char* name;
    const char* redirections;  // how the installer's output is left to it
    bool damaged;
    bool logged;  // its messages, with nowhere else to go, are in the log file
  };
  const Case cases[] = {
      {"output and errors closed", ">&- 2>&-", false, true},
      {"output closed", ">&-", false, true},
      {"errors closed", ">/dev/null 2>&-", false, false},
      {"every write fails", ">/dev/full 2>/dev/full", false, false},
      {"closed, damaged installer", ">&- 2>&-", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(shown);
    const Installed installed{scratch / c.name / "home"};
    fs::create_directories(installed.home);
    Environment env = clean_environment();
    env["HOME"] = installed.home.string();
    env["PATH"] = tools.string() + ":" + env["PATH"];
    const fs::path program = c.damaged ? damaged : installer;
    const auto run = run_process(
        {"sh", "-c", std::string("\"$0\" ") + c.redirections + "; echo \"status $?\"",
         program.string()},
        env);
    const std::string notice = fs::exists(shown) ? read_file(shown) : std::string();
    if (c.damaged) {
      EXPECT_EQ(run.output, "status 1\n");
      EXPECT_EQ(notice, "-u|critical|-i|velkapp|Velkapp " + version +
                            " could not be installed|the installer is damaged (checksum "
                            "mismatch); download it again|\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(installed.app_link())));
      continue;
    }
    EXPECT_EQ(run.output, "status 0\n");
    EXPECT_EQ(notice, success);
    EXPECT_TRUE(fs::is_regular_file(installed.app_link() / "velkapp"));
    EXPECT_EQ(installed.release_names().size(), 1u);
    const fs::path log = installed.releases() / ".install.log";
    if (c.logged) {
      EXPECT_NE(read_file(log).find("Velkapp " + version + " is installed in "), std::string::npos)
          << read_file(log);
    }
  }
}

// What the app and its web view keep for the user stays after an uninstall, and the message
// says which folders stay and where, following XDG_DATA_HOME, XDG_CACHE_HOME and
// XDG_CONFIG_HOME, and where the key of the saved sign-in is kept.
TEST_F(ReleaseArchive, UninstallerNamesWhatItKeepsAndWhere) {
  TempDir scratch;
  const fs::path installer = installer_in(scratch.path());
  struct Case {
    const char* name;
    bool xdg;                         // XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME are set
    std::vector<std::string> absent;  // folders the app never made
  };
  const Case cases[] = {
      {"under the home", false, {}},
      {"under XDG folders", true, {}},
      {"no downloads, no web cache, no key file", false,
       {"cache/com.varno.velk", "cache/velkapp", "config/com.varno.velk"}},
  };
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"data/com.varno.velk", "your orders, history and settings"},
      {"data/velkapp", "the web view's storage (its cookies and page storage)"},
      {"cache/velkapp", "the web view's cache"},
      {"cache/com.varno.velk", "downloaded updates"},
      {"config/com.varno.velk", "the key of your saved sign-in, where no keyring answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Installed installed{scratch / c.name / "home"};
    fs::create_directories(installed.home);
    const fs::path data = c.xdg ? scratch / c.name / "xdg data" : installed.home / ".local/share";
    const fs::path cache = c.xdg ? scratch / c.name / "xdg cache" : installed.home / ".cache";
    const fs::path config = c.xdg ? scratch / c.name / "xdg config" : installed.home / ".config";
    Environment env = clean_environment();
    env["HOME"] = installed.home.string();
    if (c.xdg) {
      env["XDG_DATA_HOME"] = data.string();
      env["XDG_CACHE_HOME"] = cache.string();
      env["XDG_CONFIG_HOME"] = config.string();
    }
    const auto where = [&](const std::string& folder) {
      if (folder.starts_with("data/")) return data / folder.substr(5);
      if (folder.starts_with("cache/")) return cache / folder.substr(6);
      return config / folder.substr(7);
    };
    ASSERT_EQ(run_installer(installer, installed.home, {},
                            c.xdg ? Environment{{"XDG_DATA_HOME", data.string()}}
                                  : Environment{})
                  .exit_code,
              0);
    // As the app, its web view and an update leave them.
    for (const auto& [folder, what] : folders) {
      if (std::find(c.absent.begin(), c.absent.end(), folder) == c.absent.end()) {
        write_file(where(folder) / "kept", "x");
      }
    }
    const auto removed = run_process({(installed.app_link() / "uninstall.sh").string()}, env);
    EXPECT_EQ(removed.exit_code, 0) << removed.output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed.app_link())));
    std::string expected = "Velkapp is uninstalled from " + installed.local().string() +
                           ".\nKept for you (remove a folder to delete what it holds):\n";
    for (const auto& [folder, what] : folders) {
      if (std::find(c.absent.begin(), c.absent.end(), folder) != c.absent.end()) continue;
      expected += "  " + where(folder).string() + "\n      " + what + "\n";
      EXPECT_EQ(read_file(where(folder) / "kept"), "x") << folder;
    }
    expected +=
        "Your desktop's keyring may keep the key of your saved sign-in, \"Velkapp token key\";\n"
        "remove it with your keyring's manager, or with:\n"
        "  secret-tool clear xdg:schema com.varno.velk.TokenKey purpose token-file\n";
    EXPECT_EQ(removed.output, expected);
  }
}

// An uninstall removes the menu entry and icons where the install put them, whatever
// XDG_DATA_HOME says when it runs, and leaves a menu entry someone else placed.
TEST_F(ReleaseArchive, UninstallRemovesWhatTheInstallPlacedWhereverItWent) {
  TempDir scratch;
  const fs::path installer = installer_in(scratch.path());
  const Installed installed{scratch / "home"};
  fs::create_directories(installed.home);
  const fs::path placed_share = scratch / "data at install";
  const fs::path other_share = scratch / "data at uninstall";
  write_file(other_share / "applications/velkapp.desktop", "[Desktop Entry]\nName=Someone else's\n");
  const auto run =
      run_installer(installer, installed.home, {}, {{"XDG_DATA_HOME", placed_share.string()}});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(fs::is_regular_file(placed_share / "applications/velkapp.desktop"));

  for (const std::vector<std::string>& uninstall :
       {std::vector<std::string>{(installed.app_link() / "uninstall.sh").string()},
        std::vector<std::string>{installer.string(), "--uninstall"}}) {
    SCOPED_TRACE(uninstall.back());
    if (!fs::exists(installed.app_link())) {
      ASSERT_EQ(run_installer(installer, installed.home, {},
                              {{"XDG_DATA_HOME", placed_share.string()}}).exit_code, 0);
    }
    Environment env = clean_environment();
    env["HOME"] = installed.home.string();
    env["XDG_DATA_HOME"] = other_share.string();
    const auto removed = run_process(uninstall, env);
    EXPECT_EQ(removed.exit_code, 0) << removed.output;
    EXPECT_FALSE(fs::exists(placed_share / "applications/velkapp.desktop"));
    for (const char* size : {"32x32", "128x128", "256x256"}) {
      EXPECT_FALSE(fs::exists(placed_share / "icons/hicolor" / size / "apps/velkapp.png")) << size;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed.app_link())));
    EXPECT_TRUE(fs::exists(other_share / "applications/velkapp.desktop"));
  }
}

// The installer killed at each of its steps: whatever the earlier copy was, a program is always
// in place (the earlier one or the new one), and running the installer again completes.
class KilledInstaller : public ReleaseArchive {
 protected:
  // Commands that change files are wrapped: each counts itself, and the one numbered
  // VELK_STEP_KILL kills the installer's whole session instead of running.
  static void write_wrappers(const fs::path& folder) {
    write_file(folder / "step",
               "#!/bin/sh\n"
               "read -r n <\"$VELK_STEP_COUNT\"\n"
               "n=$((n + 1))\n"
               "echo \"$n\" >\"$VELK_STEP_COUNT\"\n"
               "if [ \"$n\" = \"$VELK_STEP_KILL\" ]; then kill -KILL 0; fi\n"
               "PATH=$VELK_STEP_PATH exec \"${0##*/}\" \"$@\"\n");
    fs::permissions(folder / "step", fs::perms::owner_all);
    for (const char* command : {"mv", "ln", "cp", "rm", "mkdir", "tar", "touch", "chmod", "perl"}) {
      fs::create_symlink("step", folder / command);
    }
  }

  // Runs the installer in a session of its own, killed at `step` (0: never); gives the number
  // of steps it counted.
  static int run_killed_at(const fs::path& installer, const fs::path& home, int step,
                           const fs::path& wrappers) {
    const fs::path count = home.parent_path() / "steps";
    write_file(count, "0\n");
    Environment env = clean_environment();
    env["HOME"] = home.string();
    env["VELK_STEP_PATH"] = env["PATH"];
    env["PATH"] = wrappers.string() + ":" + env["PATH"];
    env["VELK_STEP_COUNT"] = count.string();
    env["VELK_STEP_KILL"] = std::to_string(step);
    (void)run_process({"setsid", "sh", installer.string()}, env);
    return std::stoi(read_file(count));
  }

  // A copy as `cmake --install` leaves it: the program folder itself, and the link in bin.
  static void place_copy_from_source(const fs::path& home) {
    const fs::path local = home / ".local";
    write_file(local / "lib/velkapp/velkapp", "#!/bin/sh\necho from source\n");
    fs::permissions(local / "lib/velkapp/velkapp", fs::perms::owner_all);
    write_file(local / "lib/velkapp/resources/lang/en.json", "{}\n");
    fs::create_directories(local / "bin");
    fs::create_symlink("../lib/velkapp/velkapp", local / "bin/velkapp");
  }
};

TEST_F(KilledInstaller, AProgramIsAlwaysInPlace) {
  TempDir scratch;
  const fs::path installer = installer_in(scratch.path());
  const fs::path wrappers = scratch / "wrappers";
  write_wrappers(wrappers);
  // An earlier release, installed once and copied for every run.
  const fs::path released = scratch / "released" / "home";
  fs::create_directories(released);
  ASSERT_EQ(run_installer(installer, released).exit_code, 0);

  struct Earlier {
    const char* name;
    std::function<void(const fs::path& home)> place;
  };
  const Earlier kinds[] = {
      {"installed from source", place_copy_from_source},
      {"an earlier release",
       [&](const fs::path& home) {
         fs::create_directories(home.parent_path());
         fs::copy(released, home, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
       }},
  };
  // The steps of a run, counted once for each kind of earlier copy.
  struct Run {
    const Earlier* earlier;
    int step;
  };
  std::vector<Run> runs;
  const auto home_for = [&](const Earlier& earlier, int step) {
    return scratch / earlier.name / std::to_string(step) / "home";
  };
  for (const Earlier& earlier : kinds) {
    SCOPED_TRACE(earlier.name);
    earlier.place(home_for(earlier, 0));
    const int steps = run_killed_at(installer, home_for(earlier, 0), 0, wrappers);
    ASSERT_GE(steps, 10);
    ASSERT_TRUE(fs::is_regular_file(Installed{home_for(earlier, 0)}.app_link() /
                                    "resources/zezuv_locations.json"));
    for (int step = 1; step <= steps; ++step) runs.push_back({&earlier, step});
  }

  // One run per kind and step, a few at a time; failures are collected and reported here.
  std::mutex mutex;
  std::vector<std::string> failures;
  std::size_t next = 0;
  const auto worker = [&] {
    for (;;) {
      Run run;
      {
        std::lock_guard lock(mutex);
        if (next == runs.size()) return;
        run = runs[next++];
      }
      const Installed installed{home_for(*run.earlier, run.step)};
      run.earlier->place(installed.home);
      (void)run_killed_at(installer, installed.home, run.step, wrappers);
      std::string problem;
      if (!fs::is_regular_file(installed.app_link() / "velkapp") ||
          !fs::is_regular_file(installed.local() / "bin/velkapp")) {
        problem = "no program after the kill";
      } else if (const auto again = run_installer(installer, installed.home);
                 again.exit_code != 0) {
        problem = "the next run failed: " + again.output;
      } else if (!fs::is_symlink(installed.app_link()) ||
                 !fs::is_regular_file(installed.app_link() / "resources/zezuv_locations.json")) {
        problem = "the next run left no release in use";
      }
      if (!problem.empty()) {
        std::lock_guard lock(mutex);
        failures.push_back(std::string(run.earlier->name) + ", killed at step " +
                           std::to_string(run.step) + ": " + problem);
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) workers.emplace_back(worker);
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace velk::test
