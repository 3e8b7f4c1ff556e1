#pragma once
// What the files of the GTK/WebKit shell share: the shell's record and its windows, the app's
// addresses, and the way calls reach the main thread and wait there. Only the files of this
// folder include it; the rest of the program sees the shell through platform/shell.hpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/shell.hpp"

namespace velk::platform::gtk {

constexpr const char* kScheme = "velk";
constexpr std::string_view kAppOrigin = "velk://app";

// The app's own addresses and the links handed to the desktop (navigation.cpp).
bool is_app_url(std::string_view url);
std::string app_url(std::string_view page);
bool is_outside_link(std::string_view url);

// The secret the bridge script carries in this run (bridge.cpp).
std::string random_secret();
// Whether the environment asks for remote control by the real-window tests (automation.cpp).
bool automation_requested();

// Runs the main loop until an asynchronous answer has arrived or the time limit has passed, so a
// page that goes away in the middle of a call cannot hang its caller.
template <class T>
T wait_on_main_loop(std::shared_ptr<std::optional<T>> slot,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto* boxed = new std::shared_ptr<std::optional<T>>(slot);
  const guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limit.count() * 1000),
      [](gpointer data) -> gboolean {
        auto& waiting = *static_cast<std::shared_ptr<std::optional<T>>*>(data);
        if (!waiting->has_value()) *waiting = T(fail("no answer in time"));
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::shared_ptr<std::optional<T>>*>(data); });
  while (!slot->has_value()) g_main_context_iteration(nullptr, TRUE);
  T result = std::move(**slot);
  if (GSource* source = g_main_context_find_source_by_id(nullptr, timer)) {
    g_source_destroy(source);
  }
  return result;
}

// The callback of a GIO-style call whose answer a caller waits for in its slot (await_async).
// `Finish`, a lambda without captures, takes the call's result and returns the answer; when it
// sets the error, the error's text is the answer's failure instead.
template <class Out, class Finish>
void answer_async(GObject* source, GAsyncResult* result, gpointer user) {
  std::unique_ptr<std::shared_ptr<std::optional<Out>>> slot(
      static_cast<std::shared_ptr<std::optional<Out>>*>(user));
  GError* error = nullptr;
  Out answer = Finish{}(source, result, &error);
  if (error) {
    answer = Out(fail(error->message));
    g_error_free(error);
  }
  **slot = std::move(answer);
}

// The user data of answer_async: the slot, kept alive until the call has answered.
template <class Out>
gpointer answer_slot(std::shared_ptr<std::optional<Out>> slot) {
  return new std::shared_ptr<std::optional<Out>>(std::move(slot));
}

// Whether this process owns the data folder (instance.cpp).
enum class Claim { Owned, Raised, Busy };
Claim claim_instance(const std::string& folder, GtkApplication*& app);

class GtkShell;

// The web context of every window, made by GtkShell::run; web_context() falls back to WebKit's
// default one (web_data.cpp).
extern WebKitWebContext* shell_web_context;
WebKitWebContext* web_context();
// Makes the web context whose storage and cache are in the given folders (both given), or takes
// WebKit's default one (web_data.cpp).
WebKitWebContext* make_web_context(const std::string& data_folder, const std::string& cache_folder);

struct WindowState {
  GtkShell* shell = nullptr;
  WindowSpec window_spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string last_app_url;  // the app page the window last showed
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellOptions options)
      : options_(std::move(options)), secret_(random_secret()),
        main_thread_(std::this_thread::get_id()), automation_(automation_requested()) {}

  int run();

  void post_to_main(std::function<void()> fn) override { (void)try_post(std::move(fn)); }
  void close();

  // Windows (windows.cpp).
  Result<WindowOpened> create_window(WindowSpec window_spec) override;
  bool has_window(std::string_view label) override;
  Result<void> set_window_title(std::string_view label, std::string_view title) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> close_window(std::string_view label) override;

  // Events for the pages (bridge.cpp).
  Result<void> emit(std::string_view label, std::string_view event,
                    const nlohmann::json& payload) override;

  // Cookies (web_data.cpp).
  Result<std::vector<Cookie>> list_cookies() override;
  Result<void> delete_cookie(const Cookie& cookie) override { return change_cookie(cookie, false); }
  Result<void> set_cookie(const Cookie& cookie) override { return change_cookie(cookie, true); }

  // Desktop services (desktop.cpp).
  Result<void> write_clipboard(std::string_view text) override;
  Result<void> open_with_default(std::string_view target) override;
  Result<void> start_detached(const std::string& program) override;
  std::optional<std::string> pick_folder(const std::optional<std::string>& start,
                                         std::string_view title) override;
  Result<std::vector<FolderPickerView>> folder_pickers() override;
  Result<void> answer_folder_picker(const std::optional<std::string>& folder) override;

  void exit(int code) override;

  // Introspection for the real-window tests (automation.cpp).
  Result<std::string> window_title(std::string_view label) override;
  Result<std::string> window_url(std::string_view label) override;
  Result<void> wait_for_page(std::string_view label) override;
  Result<std::string> run_script(std::string_view label, std::string_view body) override;

  // Another start of the same instance asked for its window (instance.cpp).
  static void on_activate(GApplication*, gpointer data);

 private:
  bool on_main() const { return std::this_thread::get_id() == main_thread_; }

  // Queues `fn` for the main thread (runs it at once there); false once the shell has closed.
  bool try_post(std::function<void()> fn);

  // What a call answers once the shell has closed.
  template <class T>
  static T closed_answer() {
    if constexpr (std::is_same_v<T, bool>) {
      return false;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return std::nullopt;
    } else {
      return fail("the application is closing");
    }
  }

  template <class T>
  T on_main_sync(const std::function<T()>& fn) {
    if (on_main()) return fn();
    std::promise<T> promise;
    auto future = promise.get_future();
    if (!try_post([&] { promise.set_value(fn()); })) return closed_answer<T>();
    return future.get();
  }

  // Starts an asynchronous toolkit operation on the main thread and waits for the answer that
  // `start` arranges to put into the slot.
  template <class Out>
  Out await_async(const std::function<void(std::shared_ptr<std::optional<Out>>)>& start) {
    auto slot = std::make_shared<std::optional<Out>>();
    if (on_main()) {
      start(slot);
      return wait_on_main_loop(slot);
    }
    std::promise<Out> promise;
    auto future = promise.get_future();
    const bool queued = try_post([&] {
      start(slot);
      promise.set_value(wait_on_main_loop(slot));
    });
    if (!queued) return closed_answer<Out>();
    return future.get();
  }

  WindowState* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // Each defined in the file of its concern: windows.cpp, web_data.cpp, bridge.cpp,
  // asset_scheme.cpp, navigation.cpp (the decide-policy and load handlers), automation.cpp.
  Result<WindowOpened> create_window_now(WindowSpec window_spec);
  Result<void> change_cookie(const Cookie& cookie, bool add);
  void install_bridge(WebKitUserContentManager* manager);
  void paint_page_background(GtkWidget* window, WebKitWebView* view);
  void handle_bridge_message(WindowState* window, JSCValue* value, WebKitScriptMessageReply* reply);
  void register_asset_scheme(WebKitWebContext* web);
  void handle_scheme_request(WebKitURISchemeRequest* request);
  void allow_automation(WebKitWebContext* web);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* failing_uri,
                                 GError* error, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer data);

  ShellOptions options_;
  std::string secret_;
  std::thread::id main_thread_;
  std::map<std::string, std::unique_ptr<WindowState>> windows_;
  int exit_code_ = 0;
  bool setup_done_ = false;
  std::mutex load_mutex_;
  std::condition_variable load_finished_;
  std::uint64_t loads_finished_ = 0;
  std::mutex post_mutex_;
  bool closed_ = false;  // guarded by post_mutex_
  bool automation_ = false;
};

}  // namespace velk::platform::gtk
