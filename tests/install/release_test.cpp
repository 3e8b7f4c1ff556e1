// The Linux release archive packed from this build: one ".run" installer and the manifest entry
// that describes the archive; served by the fake services it passes the update flow; its
// installer, run into a temporary home, installs an app that starts, replaces an earlier copy
// only when the new one is complete, and uninstalls.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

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

  // Runs an installer with no arguments (as the update flow starts it) for a user whose home
  // is `home`.
  static ProcessResult run_installer(const fs::path& installer, const fs::path& home,
                                     std::vector<std::string> args = {}) {
    Environment env = clean_environment();
    env["HOME"] = home.string();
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
      if (item.path().filename() != ".lock") names.insert(item.path().filename().string());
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

}  // namespace
}  // namespace velk::test
