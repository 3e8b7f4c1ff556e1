#pragma once
// A shell without windows for unit tests: it records windows, events and cookie calls, and
// answers cookie calls from a script.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "util/json.hpp"

namespace velk::test {

class FakeShell : public platform::Shell {
 public:
  struct Event {
    std::string label;
    std::string name;
    Json payload;
  };

  void post_to_main(std::function<void()> fn) override { fn(); }
  Result<platform::WindowOpened> create_window(platform::WindowSpec window_spec) override;
  bool has_window(std::string_view label) override;
  Result<void> set_window_title(std::string_view, std::string_view) override { return {}; }
  Result<void> focus_window(std::string_view label) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> emit(std::string_view label, std::string_view event, const Json& payload) override;
  Result<std::vector<platform::Cookie>> list_cookies() override;
  Result<void> delete_cookie(const platform::Cookie& cookie) override;
  Result<void> set_cookie(const platform::Cookie& cookie) override;
  Result<void> write_clipboard(std::string_view) override { return {}; }
  Result<void> open_with_default(std::string_view target) override;
  std::optional<std::string> pick_folder(const std::optional<std::string>&,
                                         std::string_view) override {
    return std::nullopt;
  }
  void exit(int) override {}
  void exit_later(std::chrono::milliseconds delay, int code) override;
  Result<void> start_detached(const std::string& program) override;
  Result<std::string> window_title(std::string_view) override { return fail("no windows here"); }
  Result<std::string> window_url(std::string_view) override { return fail("no windows here"); }
  Result<void> wait_for_page(std::string_view) override { return fail("no windows here"); }
  Result<std::string> run_script(std::string_view, std::string_view) override {
    return fail("no windows here");
  }

  // The description of an open window (a copy), if any.
  std::optional<platform::WindowSpec> window(std::string_view label);
  // Closes a window as the user would: its on_closed runs.
  void user_closes(std::string_view label);

  std::vector<Event> events();
  std::vector<std::string> calls();  // "create auth-oauth", "focus ...", "delete name@domain/path"
  int windows_created = 0;

  // Cookie script.
  std::optional<std::string> list_error;
  std::vector<platform::Cookie> cookies;
  bool delete_fails = false;
  std::vector<platform::Cookie> set_cookies;  // every cookie passed to set_cookie

  // --- desktop services: what was opened, started and when the exit was asked for ---
  struct Launch {
    std::string program;
    std::chrono::steady_clock::time_point at;
  };
  struct ExitRequest {
    std::chrono::milliseconds delay;
    int code;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<std::string> opened();
  std::vector<Launch> launches();
  std::vector<ExitRequest> exit_requests();
  std::optional<std::string> open_error;    // the opener's failure text, when set
  std::optional<std::string> launch_error;  // the launcher's failure text, when set

 private:
  std::mutex mutex_;
  std::vector<platform::WindowSpec> windows_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
  std::vector<std::string> opened_;
  std::vector<Launch> launches_;
  std::vector<ExitRequest> exit_requests_;
};

}  // namespace velk::test
