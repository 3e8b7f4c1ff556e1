// Starting the built app more than once, as a desktop does: one instance per data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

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
    if (!std::getenv("DISPLAY")) {
      GTEST_SKIP() << "needs a display: run under scripts/with-display.sh";
    }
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

  // The shown main windows of a process; nothing when the search met a window that went away
  // meanwhile (xdotool then gives up with an X error).
  static std::optional<std::vector<std::string>> shown_main_windows(pid_t pid) {
    const auto found = run_process({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                    std::to_string(pid), "--name", title_pattern()},
                                   clean_environment());
    if (found.output.find("X Error") != std::string::npos) return std::nullopt;
    std::vector<std::string> ids;
    std::istringstream lines(found.exit_code == 0 ? found.output : "");
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) ids.push_back(line);
    }
    return ids;
  }

  // Looks (bounded) until the process shows a main window, or none when `shown` is false; gives
  // the window, or "" when it shows none.
  static std::optional<std::string> wait_for_main_window(pid_t pid, bool shown = true) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto ids = shown_main_windows(pid); ids && ids->empty() != shown) {
        return shown ? ids->front() : std::string();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  FakeServices services;
};

TEST_F(AppInstances, ASecondStartWithTheSameDataFolderShowsTheRunningWindowAndEnds) {
  TempDir home;
  RunningProcess first({kProgram}, user(home.path()));
  const auto window = wait_for_main_window(first.pid());
  ASSERT_TRUE(window);
  // Hidden, so that showing it again can be seen.
  ASSERT_EQ(
      run_process({"xdotool", "windowunmap", "--sync", *window}, clean_environment()).exit_code, 0);
  ASSERT_EQ(wait_for_main_window(first.pid(), false), "");

  const auto second = run_process({"timeout", "30", kProgram}, user(home.path()));
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_EQ(wait_for_main_window(first.pid()), window);
  EXPECT_TRUE(first.running());
}

TEST_F(AppInstances, InstancesWithDataFoldersOfTheirOwnRunSideBySide) {
  TempDir one;
  TempDir other;
  RunningProcess first({kProgram}, user(one.path()));
  ASSERT_TRUE(wait_for_main_window(first.pid()));
  RunningProcess second({kProgram}, user(other.path()));
  EXPECT_TRUE(wait_for_main_window(second.pid()));
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
}

// The XDG rules ignore folder variables that hold no absolute path, and so does the app: its
// web view's storage and cache, and whatever the toolkit keeps, go below the home with the app's
// own data (where the uninstaller looks), never into the working folder.
TEST_F(AppInstances, RelativeXdgFoldersLeaveNothingInTheWorkingFolder) {
  TempDir home;
  TempDir work;
  Environment env = user(home.path());
  env["XDG_DATA_HOME"] = "relative data";
  env["XDG_CACHE_HOME"] = "relative cache";
  env["XDG_CONFIG_HOME"] = "relative config";
  {
    RunningProcess app({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", work.path().string(), kProgram},
                       env);
    ASSERT_TRUE(wait_for_main_window(app.pid()));
    // The web view has laid out its storage and its cache once both folders hold something.
    const fs::path storage = home.path() / ".local/share/velkapp";
    const fs::path cache = home.path() / ".cache/velkapp";
    const auto holds_something = [](const fs::path& folder) {
      std::error_code ec;
      return fs::is_directory(folder, ec) && !fs::is_empty(folder, ec);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(holds_something(storage) && holds_something(cache)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(holds_something(storage)) << storage;
    EXPECT_TRUE(holds_something(cache)) << cache;
    EXPECT_TRUE(fs::is_directory(home.path() / ".local/share" / std::string(kAppIdentifier)));
    EXPECT_TRUE(app.running());
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(work.path())) {
    left.push_back(fs::relative(entry.path(), work.path()).string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(AppInstances, WithoutASessionBusTheDataFolderStillHasOneInstance) {
  TempDir home;
  Environment env = user(home.path());
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.path() / "no-bus").string();
  RunningProcess first({kProgram}, env);
  ASSERT_TRUE(wait_for_main_window(first.pid()));

  const auto second = run_process({"timeout", "30", kProgram}, env);
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_NE(
      second.output.find("Velkapp is already running with the data folder " +
                         (home.path() / ".local/share" / std::string(kAppIdentifier)).string()),
      std::string::npos)
      << second.output;
  EXPECT_TRUE(first.running());
}

// A service address that cannot be used stops the start before anything is sent (no display is
// needed to see it: without the check the app would go on and end for want of one).
TEST(AppStart, AServiceAddressThatCannotBeUsedStopsTheStartAndNamesTheVariable) {
  const TempDir home;
  const std::pair<const char*, const char*> cases[] = {
      {"VELK_WEB_SERVICE_BASE_URL", "http://192.0.2.10:18911"},
      {"VELK_SIGN_IN_BASE_URL", "htps://auth.example.com"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    Environment env = clean_environment();
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = home.path().string();
    env[name] = value;
    const ProcessResult result = run_process({kProgram}, env);
    EXPECT_EQ(result.exit_code, 2) << result.output;
    EXPECT_NE(result.output.find(std::string(name) + " cannot be used: "), std::string::npos)
        << result.output;
    EXPECT_FALSE(fs::exists(home.path() / ".local")) << "nothing of the start is left";
  }
}

}  // namespace
}  // namespace velk::test
