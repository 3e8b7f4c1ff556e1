// The first frames of a new app window: from the moment it shows, the window is drawn in the
// background of the theme its page will have (the user stored none here, so the list's first),
// never in the toolkit's grey, the web view's white or the built-in theme, while the page loads.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.hpp"
#include "locale.hpp"
#include "net.hpp"
#include "support/fake_services.hpp"

extern char** environ;

namespace velk {
namespace {

// The colour of one pixel of a window from frame to frame, as tests/window_colours prints it.
class PixelWatch {
 public:
  PixelWatch(const std::string& window_id, int x, int y) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string program = std::string(VELK_BINARY_DIR) + "/tests/window_colours";
    const std::string xs = std::to_string(x), ys = std::to_string(y);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(window_id.c_str()),
                    const_cast<char*>(xs.c_str()), const_cast<char*>(ys.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buffer[256];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mutex_);
        out_.append(buffer, static_cast<size_t>(n));
        seen_.notify_all();
      }
      close(fd);
    });
  }
  ~PixelWatch() { (void)stop(); }

  // Ends the watch once it has reported at least the colour the pixel shows now; every colour
  // the pixel showed, in order.
  std::vector<std::string> stop() {
    {
      std::unique_lock lock(mutex_);
      seen_.wait_for(lock, std::chrono::seconds(30), [this] { return !out_.empty(); });
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    std::vector<std::string> colours;
    std::istringstream lines(out_);
    for (std::string ms, colour; lines >> ms >> colour;) colours.push_back(colour);
    return colours;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::string out_;
};

// The X window id of the shown window with exactly this title, waited for by xdotool.
std::string shown_window_id(const std::string& title) {
  const std::string command =
      "timeout 30 xdotool search --sync --onlyvisible --name '^" + title + "$'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[64];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out.substr(0, out.find('\n'));
}

// The page's requests go to the fake services, and the window is gone, whatever the test's end.
struct FirstPaintWindow {
  test::FakeServices fake;
  ServiceUrls previous = set_service_urls(fake.urls());
  ~FirstPaintWindow() {
    if (e2e::shell().has_window(e2e::kFirstPaintWindow)) {
      (void)e2e::shell().close_window(e2e::kFirstPaintWindow);
    }
    set_service_urls(previous);
  }
};

TEST(FirstPaint, ANewWindowShowsItsThemesBackgroundUntilThePageIsDrawn) {
  const FirstPaintWindow guard;
  const std::string theme = default_theme(embedded_assets());
  const std::string background = theme_background(embedded_assets(), theme).value_or("?");
  ASSERT_EQ(background.size(), 7u);

  const std::string title = "velk-first-paint";
  const std::string label(e2e::kFirstPaintWindow);
  platform::WindowSpec window;
  window.label = label;
  window.title = title;
  window.url = "news.html";
  window.width = 1020;
  window.height = 1200;
  window.bridge = true;
  ASSERT_TRUE(e2e::shell().create_window(std::move(window)));
  const std::string id = shown_window_id(title);
  ASSERT_FALSE(id.empty()) << "the window never showed";
  // A pixel of the page's own background, below the news and above the status line.
  PixelWatch watch(id, 500, 1100);
  ASSERT_TRUE(e2e::shell().wait_for_page(label));
  // The page has its theme, its bars and its texts, and has drawn them.
  const auto drawn = e2e::shell().run_script(label, R"(
    const ready = () => document.readyState === "complete" && document.getElementById("home-btn")
      && document.getElementById("theme-stylesheet").getAttribute("href") === )" +
      Json("css/themes/" + theme + ".css").dump() + R"(;
    for (let i = 0; i < 1000 && !ready(); i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    return ready();)");
  EXPECT_EQ(drawn.value_or("?"), "true");
  const std::vector<std::string> colours = watch.stop();
  e2e::save_screenshot(label);

  // The page itself may dim its background later (its spinner while the news load); what must
  // never show is the toolkit's window grey, the web view's white or another theme.
  std::vector<std::string> foreign{"f6f5f4", "ffffff"};
  for (const std::string& other : list_app_themes(embedded_assets())) {
    if (other == theme) continue;
    if (auto colour = theme_background(embedded_assets(), other)) {
      foreign.push_back(colour->substr(1));
    }
  }
  const std::string seen = fmt::format("{}", fmt::join(colours, " "));
  ASSERT_FALSE(colours.empty()) << "the watch saw no colour";
  EXPECT_EQ(colours.front(), background.substr(1)) << "the colours in order: " << seen;
  for (const std::string& colour : colours) {
    EXPECT_EQ(std::find(foreign.begin(), foreign.end(), colour), foreign.end())
        << "#" << colour << " shown; the colours in order: " << seen;
  }
}

}  // namespace
}  // namespace velk
