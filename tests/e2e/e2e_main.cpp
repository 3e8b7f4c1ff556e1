#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <future>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "config.hpp"
#include "context/context.hpp"
#include "e2e/e2e.hpp"
#include "net.hpp"
#include "oauth_plugin.hpp"
#include "runtime.hpp"
#include "support/test_env.hpp"

namespace velk::e2e {
namespace {

platform::Shell* running_shell = nullptr;
StateRegistry states;
AppHandle handle;
std::mutex opened_mutex;
std::condition_variable opened_changed;
std::vector<std::string> opened;

}  // namespace

platform::Shell& shell() { return *running_shell; }
AppHandle& app() { return handle; }

std::vector<std::string> opened_links() {
  std::lock_guard lock(opened_mutex);
  return opened;
}

bool wait_for_opened(const std::string& url) {
  std::unique_lock lock(opened_mutex);
  return opened_changed.wait_for(lock, std::chrono::seconds(30), [&] {
    return std::find(opened.begin(), opened.end(), url) != opened.end();
  });
}

std::string save_screenshot(const std::string& name) {
  const char* dir = std::getenv("VELK_ARTIFACTS_DIR");
  const std::filesystem::path folder = dir && *dir ? dir : "artifacts";
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / (name + ".png");
  const std::string command = "import -window root '" + file.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 ? file.string() : std::string();
}

// Run as a process of its own by a test: a task that is still running when the windows are gone
// calls the shell. It must get failures at once, not hang on a loop that no longer runs or reach
// a destroyed shell. Prints the answers it got.
int shutdown_probe() {
  static const ApplicationContext context = generate_context();
  std::promise<void> loop_ended;
  std::shared_future<void> ended = loop_ended.get_future().share();
  auto report = std::make_shared<std::promise<std::string>>();
  std::future<std::string> reported = report->get_future();
  platform::ShellOptions options;
  options.context = &context;
  options.setup = [ended, report](platform::Shell& shell) -> Result<void> {
    spawn_task([&shell, ended, report] {
      ended.wait();
      const bool has = shell.has_window("main");
      const auto titled = shell.set_window_title("main", "late");
      const auto emitted = shell.emit("main", "late", Json(nullptr));
      report->set_value(fmt::format("{}|{}|{}", has, titled ? "ok" : titled.error(),
                                    emitted ? "ok" : emitted.error()));
    });
    shell.exit(0);
    return {};
  };
  const int code = platform::run_gtk_shell(std::move(options));
  loop_ended.set_value();
  if (reported.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::puts("no answer");
    std::fflush(stdout);
    std::_Exit(3);
  }
  std::printf("%s\n", reported.get().c_str());
  std::fflush(stdout);
  std::_Exit(code);
}

// A loopback port held bound, never listened on, for the whole run: nothing else can take it, and
// every connection to it is refused at once.
std::string closed_loopback_base() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::fputs("no loopback port for the services\n", stderr);
    std::_Exit(2);
  }
  return fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
}

// Every test starts with the services at that port, whatever an earlier test left in place; a
// test that needs answers puts its fake services in place itself.
class ServicesOnLoopback : public testing::EmptyTestEventListener {
 public:
  explicit ServicesOnLoopback(ServiceUrls urls) : urls_(std::move(urls)) {}
  void OnTestStart(const testing::TestInfo&) override { (void)set_service_urls(urls_); }

 private:
  ServiceUrls urls_;
};

}  // namespace velk::e2e

int main(int argc, char** argv) {
  using namespace velk;
  if (argc == 2 && std::string_view(argv[1]) == "--shutdown-probe") return e2e::shutdown_probe();
  testing::InitGoogleTest(&argc, argv);

  // The app's data goes to a temporary folder of this run.
  static test::TempDir data_home;
  ::setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
  std::filesystem::create_directories(data_home.path() / "cache");
  ::setenv("XDG_CACHE_HOME", (data_home.path() / "cache").c_str(), 1);
  // The token key file, where no Secret Service answers, stays inside this run's folders too.
  std::filesystem::create_directories(data_home.path() / "config");
  ::setenv("XDG_CONFIG_HOME", (data_home.path() / "config").c_str(), 1);

  // No test and no start-up call of the window reaches the real services: every service is at a
  // loopback port that refuses connections, for this program and the programs its tests start.
  const std::string no_services = e2e::closed_loopback_base();
  for (const char* name : {"VELK_SIGN_IN_BASE_URL", "VELK_OWNER_API_BASE_URL",
                           "VELK_TASK_GATEWAY_BASE_URL", "VELK_COMPOSITOR_BASE_URL",
                           "VELK_WEB_SERVICE_BASE_URL"}) {
    ::setenv(name, no_services.c_str(), 1);
  }
  // The endpoints of their own follow the services' addresses then.
  for (const char* name : {"ZEZUV_AUTH_TOKEN_URL", "ZEZUV_OPTION_CODES_URL",
                           "ZEZUV_OPTION_CODES_REPORT_URL", "ZEZUV_APP_PROFILE_URL",
                           "ZEZUV_BANNER_GET_URL", "ZEZUV_BANNER_PUSH_URL"}) {
    ::unsetenv(name);
  }
  const ServiceUrls loopback{no_services, no_services, no_services, no_services, no_services};
  (void)set_service_urls(loopback);
  testing::UnitTest::GetInstance()->listeners().Append(new e2e::ServicesOnLoopback(loopback));

  e2e::states.manage(std::make_shared<AuthState>());
  static const ApplicationContext context = [] {
    ApplicationContext made = generate_context();
    // A second app window of the first-paint test calls the commands as the main one does.
    made.granted_windows.push_back(std::string(e2e::kFirstPaintWindow));
    return made;
  }();
  e2e::app().context = &context;
  e2e::app().states = &e2e::states;

  int test_result = 1;
  platform::ShellOptions options;
  options.context = &context;
  options.page_config = page_config_text(context);
  options.page_background = first_page_background(context);
  options.handler = [](const std::string& name, const Json& args, Reply reply) {
    return dispatch_command(e2e::app(), name, CallArgs{args}, std::move(reply));
  };
  options.opener = [](const std::string& target) -> Result<void> {
    std::lock_guard lock(e2e::opened_mutex);
    e2e::opened.push_back(target);
    e2e::opened_changed.notify_all();
    return {};
  };
  options.setup = [&test_result](platform::Shell& shell) -> Result<void> {
    e2e::running_shell = &shell;
    e2e::app().shell = &shell;
    VELK_CHECK(setup_app(shell));
    std::thread([&test_result, &shell] {
      test_result = RUN_ALL_TESTS();
      shell.exit(test_result);
    }).detach();
    return {};
  };
  const int code = platform::run_gtk_shell(std::move(options));
  return code != 0 ? code : test_result;
}
