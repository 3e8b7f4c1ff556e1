// `cmake --install` into a temporary prefix: the desktop entry, the icons and the resources are
// where the desktop and the app's resource lookup expect them, and the installed app starts.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config.hpp"
#include "context/context.hpp"
#include "install/install_support.hpp"
#include "support/fake_services.hpp"
#include "support/test_env.hpp"

namespace velk::test {
namespace {
namespace fs = std::filesystem;

// One install for the whole suite, into a prefix whose name needs quoting in a desktop entry.
class InstallTree : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    prefix_ = root_->path() / "my apps $HOME \"q\" `x`";
    install_ = run_process({"cmake", "--install", VELK_BINARY_DIR, "--prefix", prefix_.string()},
                           clean_environment());
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_.exit_code, 0) << install_.output; }

  static fs::path entry() { return prefix_ / "share/applications/velkapp.desktop"; }
  static fs::path program() { return prefix_ / "lib/velkapp/velkapp"; }

  static inline TempDir* root_ = nullptr;
  static inline fs::path prefix_;
  static inline ProcessResult install_;
};

TEST_F(InstallTree, DesktopEntryIsValidAndNamesTheInstalledProgramAndIcon) {
  const auto validation =
      run_process({"desktop-file-validate", entry().string()}, clean_environment());
  EXPECT_EQ(validation.exit_code, 0) << validation.output;

  // The Exec line, read as a desktop reads it, gives the installed program's path unchanged.
  GKeyFile* keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(keys, entry().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
  gchar* icon = g_key_file_get_string(keys, "Desktop Entry", "Icon", nullptr);
  ASSERT_NE(exec, nullptr);
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << exec;
  std::string program_arg = argv[0];
  for (std::size_t at; (at = program_arg.find("%%")) != std::string::npos;)
    program_arg.erase(at, 1);
  EXPECT_EQ(program_arg, program().string());
  EXPECT_EQ(argv[1], nullptr);
  EXPECT_STREQ(icon, "velkapp");
  g_strfreev(argv);
  g_free(exec);
  g_free(icon);
  g_key_file_free(keys);

  // The icon name resolves in the hicolor theme at each installed size.
  for (const auto& [folder, size] :
       {std::pair{"32x32", 32u}, {"128x128", 128u}, {"256x256", 256u}}) {
    const fs::path png = prefix_ / "share/icons/hicolor" / folder / "apps/velkapp.png";
    const auto dimensions = png_size(png);
    ASSERT_TRUE(dimensions) << png;
    EXPECT_EQ(*dimensions, std::pair(size, size)) << png;
  }

  // The command in bin reaches the same program.
  EXPECT_EQ(fs::canonical(prefix_ / "bin/velkapp"), fs::canonical(program()));
  EXPECT_EQ(fs::status(program()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(InstallTree, ResourceLookupOfTheInstalledProgramFindsTheInstalledResources) {
  // The lookup as the installed program runs it: its own folder, and no source tree to fall
  // back on (a user's machine has none).
  const fs::path exe_dir = fs::canonical(program()).parent_path();
  const PathResolver resolver{
      .resource_dir = [&]() -> Result<fs::path> { return exe_dir; },
      .app_data_dir = [&]() -> Result<fs::path> { return root_->path() / "data"; },
  };
  auto paths = build_app_paths(resolver, root_->path() / "no-source-tree");
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->resource_dir, exe_dir);
  EXPECT_EQ(paths->public_dir, exe_dir / "resources");
  EXPECT_TRUE(fs::is_regular_file(paths->locations_path)) << paths->locations_path;
  EXPECT_TRUE(fs::is_regular_file(paths->option_codes_dir / "option_codes.json"));
  for (const auto& file : fs::directory_iterator(fs::path(VELK_SOURCE_DIR) / "resources/lang")) {
    EXPECT_TRUE(fs::is_regular_file(paths->public_dir / "lang" / file.path().filename()))
        << file.path().filename();
  }
}

TEST_F(InstallTree, InstalledAppStartsFromItsDesktopEntry) {
  FakeServices services;
  TempDir home;
  expect_app_starts_from_entry(entry(), home.path(), services.urls(), program());
}

// The uninstaller removes what `cmake --install` put into the prefix, and nothing else: also
// for the user's own ~/.local while XDG_DATA_HOME points elsewhere, where a menu entry of the
// same name that the install did not place stays.
TEST(InstallUninstall, InstalledUninstallerRemovesExactlyWhatTheInstallPut) {
  struct Case {
    const char* name;
    bool home_prefix;  // the prefix is $HOME/.local
    bool data_home;    // XDG_DATA_HOME is set when the uninstaller runs
  };
  for (const Case& c : {Case{"a prefix with a space", false, false},
                        Case{"~/.local with XDG_DATA_HOME set", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path home = root / "home";
    const fs::path prefix = c.home_prefix ? home / ".local" : root / "prefix with space";
    const fs::path data_home = root / "data home";
    write_file(prefix / "bin/other-tool", "#!/bin/sh\n");
    write_file(prefix / "share/applications/other.desktop", "[Desktop Entry]\n");
    write_file(data_home / "applications/velkapp.desktop", "[Desktop Entry]\nName=Not ours\n");
    const auto install = run_process(
        {"cmake", "--install", VELK_BINARY_DIR, "--prefix", prefix.string()}, clean_environment());
    ASSERT_EQ(install.exit_code, 0) << install.output;

    // Started from its installed place it finds its own prefix.
    Environment env = clean_environment();
    env["HOME"] = home.string();
    if (c.data_home) env["XDG_DATA_HOME"] = data_home.string();
    const auto removed = run_process({(prefix / "lib/velkapp/uninstall.sh").string()}, env);
    EXPECT_EQ(removed.exit_code, 0) << removed.output;
    for (const char* gone : {"bin/velkapp", "lib/velkapp", "share/applications/velkapp.desktop",
                             "share/icons/hicolor/32x32/apps/velkapp.png",
                             "share/icons/hicolor/128x128/apps/velkapp.png",
                             "share/icons/hicolor/256x256/apps/velkapp.png",
                             "share/doc/velkapp"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(prefix / gone))) << gone;
    }
    EXPECT_TRUE(fs::exists(prefix / "bin/other-tool"));
    EXPECT_TRUE(fs::exists(prefix / "share/applications/other.desktop"));
    EXPECT_TRUE(fs::exists(data_home / "applications/velkapp.desktop"));
  }
}

}  // namespace
}  // namespace velk::test
