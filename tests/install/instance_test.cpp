// Starting the built app more than once, as a desktop does: one instance per data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "context/context.hpp"
#include "install/install_support.hpp"
#include "support/fake_services.hpp"
#include "support/test_env.hpp"

namespace velk::test {
namespace {
namespace fs = std::filesystem;

const std::string kProgram = std::string(VELK_BINARY_DIR) + "/velkapp";

std::string title_pattern() {
  return "^" + std::string(kLongProductName) + " v" + std::string(kPackageVersion) + "$";
}

class AppInstances : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "needs a display: run under scripts/with-display.sh";
  }

  // A user whose folders all lie below `home`, with every service at the fake.
  Environment user(const fs::path& home) const {
    Environment env = clean_environment();
    const ServiceUrls urls = services.urls();
    env["HOME"] = home.string();
    env["VELK_SIGN_IN_BASE_URL"] = urls.sign_in;
    env["VELK_OWNER_API_BASE_URL"] = urls.owner_api;
    env["VELK_TASK_GATEWAY_BASE_URL"] = urls.task_gateway;
    env["VELK_COMPOSITOR_BASE_URL"] = urls.compositor;
    env["VELK_WEB_SERVICE_BASE_URL"] = urls.web_service;
    env["NO_AT_BRIDGE"] = "1";
    return env;
  }

  // The id of the shown main window of a process, once it shows (bounded wait); "" when none
  // shows.
  static std::string main_window(pid_t pid) {
    const auto found =
        run_process({"timeout", "30", "xdotool", "search", "--sync", "--all", "--onlyvisible",
                     "--pid", std::to_string(pid), "--name", title_pattern()},
                    clean_environment());
    if (found.exit_code != 0) return "";
    return found.output.substr(0, found.output.find('\n'));
  }

  FakeServices services;
};

TEST_F(AppInstances, ASecondStartWithTheSameDataFolderShowsTheRunningWindowAndEnds) {
  TempDir home;
  RunningProcess first({kProgram}, user(home.path()));
  const std::string window = main_window(first.pid());
  ASSERT_FALSE(window.empty());
  // Hidden, so that showing it again can be seen.
  ASSERT_EQ(
      run_process({"xdotool", "windowunmap", "--sync", window}, clean_environment()).exit_code, 0);
  ASSERT_NE(run_process({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                         std::to_string(first.pid()), "--name", title_pattern()},
                        clean_environment())
                .exit_code,
            0);

  const auto second = run_process({"timeout", "30", kProgram}, user(home.path()));
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_EQ(main_window(first.pid()), window);
  EXPECT_TRUE(first.running());
}

TEST_F(AppInstances, InstancesWithDataFoldersOfTheirOwnRunSideBySide) {
  TempDir one;
  TempDir other;
  RunningProcess first({kProgram}, user(one.path()));
  ASSERT_FALSE(main_window(first.pid()).empty());
  RunningProcess second({kProgram}, user(other.path()));
  EXPECT_FALSE(main_window(second.pid()).empty());
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
}

TEST_F(AppInstances, WithoutASessionBusTheDataFolderStillHasOneInstance) {
  TempDir home;
  Environment env = user(home.path());
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.path() / "no-bus").string();
  RunningProcess first({kProgram}, env);
  ASSERT_FALSE(main_window(first.pid()).empty());

  const auto second = run_process({"timeout", "30", kProgram}, env);
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_NE(
      second.output.find("Velkapp is already running with the data folder " +
                         (home.path() / ".local/share" / std::string(kAppIdentifier)).string()),
      std::string::npos)
      << second.output;
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace velk::test
