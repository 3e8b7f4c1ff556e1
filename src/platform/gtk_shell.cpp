// The shell on GTK 3 and WebKitGTK: windows, the app's asset scheme, the page bridge, event
// delivery, cookies and desktop services. All toolkit calls happen on the main thread; calls
// from worker threads are marshalled there and waited for.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "platform/shell.hpp"
#include "util/json.hpp"

namespace velk::platform {
namespace {

constexpr const char* kScheme = "velk";
constexpr std::string_view kAppOrigin = "velk://app";
constexpr std::string_view kSecretPlaceholder = "@@VELK_BRIDGE_SECRET@@";
constexpr std::string_view kPageConfigPlaceholder = "@@VELK_PAGE_CONFIG@@";

bool is_app_url(std::string_view url) {
  return url.starts_with(kAppOrigin) &&
         (url.size() == kAppOrigin.size() || url[kAppOrigin.size()] == '/');
}

std::string app_url(std::string_view page) {
  if (page.find("://") != std::string_view::npos) return std::string(page);
  return fmt::format("{}/{}", kAppOrigin, page.starts_with('/') ? page.substr(1) : page);
}

bool is_outside_link(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") ||
         url.starts_with("mailto:") || url.starts_with("tel:");
}

std::string random_secret() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Remote control through WebKit's WebDriver is a test facility: it is switched on only when the
// environment asks for it, never by a command-line option and never by default.
bool automation_requested() {
  const char* value = g_getenv("VELK_AUTOMATION");
  return value && std::string_view(value) == "1";
}

// The name a WebDriver session asks for as its browserName.
constexpr const char* kAutomationName = "velk";

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true,
                                                nlohmann::detail::error_handler_t::replace);
}

std::string answer_json(const BridgeAnswer& answer) {
  const std::string_view head = answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
  std::string text;
  text.reserve(head.size() + answer.json.size() + 1);
  text.append(head);
  text.append(answer.json);
  text.push_back('}');
  return text;
}

std::string jsc_string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text ? text : "";
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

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

// Shows one folder chooser and settles `pending` with the chosen folder, none when cancelled,
// or a failure when the dialog goes away without an answer (the application closing).
// The pickers now open (main thread only).
std::vector<GtkWidget*>& open_folder_pickers() {
  static std::vector<GtkWidget*> dialogs;
  return dialogs;
}

void show_folder_picker(std::shared_ptr<std::promise<std::optional<std::string>>> pending,
                        const std::optional<std::string>& start, const std::string& title,
                        GtkWindow* owner) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  // It stays above its window and goes with it; without modality the window keeps working.
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  if (start && !start->empty()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
  }
  struct Waiter {
    std::shared_ptr<std::promise<std::optional<std::string>>> pending;
    bool settled = false;
  };
  auto* waiter = new Waiter{std::move(pending)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* w = static_cast<Waiter*>(data);
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         chosen = name;
                         g_free(name);
                       }
                     }
                     if (!w->settled) w->pending->set_value(std::move(chosen));
                     w->settled = true;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   waiter);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer data) {
                     auto& dialogs = open_folder_pickers();
                     dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), d), dialogs.end());
                     auto* w = static_cast<Waiter*>(data);
                     if (!w->settled) {
                       w->pending->set_exception(std::make_exception_ptr(
                           std::runtime_error("the folder dialog closed without an answer")));
                     }
                     delete w;
                   }),
                   waiter);
  open_folder_pickers().push_back(dialog);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// --- one instance per data folder ---

// The application id of the instance that owns `folder`: the app identifier and a digest of the
// folder, so instances with folders of their own (another user's, a test profile's) never meet.
std::string instance_id(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
  const std::string text = ec ? folder : resolved.string();
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), -1);
  std::string id = fmt::format("{}.i{}", kAppIdentifier, std::string_view(digest).substr(0, 16));
  g_free(digest);
  return id;
}

enum class Claim { Owned, Raised, Busy };

// Claims the folder for this process. Through the session bus a second start finds the first,
// asks it to show its window and ends; where no bus answers, a lock on the folder still keeps a
// second instance away from the files. The lock stays until the process ends (not inherited by
// programs it starts).
Claim claim_instance(const std::string& folder, GtkApplication*& app) {
  app = gtk_application_new(instance_id(folder).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    g_clear_error(&error);  // no name on the bus: the lock below decides alone
  } else if (g_application_get_is_remote(G_APPLICATION(app))) {
    g_application_activate(G_APPLICATION(app));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
      (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return Claim::Raised;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is reported by start-up itself; one that cannot be locked
  // (some network file systems) is used as before.
  if (fd < 0) return Claim::Owned;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? Claim::Busy : Claim::Owned;
  }
  return Claim::Owned;  // the descriptor is kept open on purpose: it holds the lock
}

class GtkShell;

// The web context of every window, made by GtkShell::run.
WebKitWebContext* shell_web_context = nullptr;
WebKitWebContext* web_context() {
  return shell_web_context ? shell_web_context : webkit_web_context_get_default();
}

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

  // After the event loop has ended nothing reaches the main thread any more: what was queued
  // before runs (the callers waiting on it get their answers) and later calls fail at once.
  void close() {
    {
      std::lock_guard lock(post_mutex_);
      closed_ = true;
    }
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }

  Result<WindowOpened> create_window(WindowSpec window_spec) override {
    return on_main_sync<Result<WindowOpened>>(
        [&] { return create_window_now(std::move(window_spec)); });
  }

  bool has_window(std::string_view label) override {
    return on_main_sync<bool>([&] { return windows_.contains(std::string(label)); });
  }

  Result<void> set_window_title(std::string_view label, std::string_view title) override {
    return on_main_sync<Result<void>>([&]() -> Result<void> {
      WindowState* w = find(label);
      if (!w) return fail(fmt::format("window {} not found", label));
      gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
      return {};
    });
  }

  Result<void> focus_window(std::string_view label) override {
    return on_main_sync<Result<void>>([&]() -> Result<void> {
      WindowState* w = find(label);
      if (!w) return fail(fmt::format("window {} not found", label));
      gtk_window_present(GTK_WINDOW(w->window));
      return {};
    });
  }

  Result<void> close_window(std::string_view label) override {
    return on_main_sync<Result<void>>([&]() -> Result<void> {
      WindowState* w = find(label);
      if (!w) return fail(fmt::format("window {} not found", label));
      gtk_widget_destroy(w->window);
      return {};
    });
  }

  Result<void> emit(std::string_view label, std::string_view event,
                    const nlohmann::json& payload) override {
    const std::string payload_text =
        payload.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
    const std::string script = fmt::format(
        "window.__VELK_DELIVER__ && window.__VELK_DELIVER__({}, {}, {});", js_string(secret_),
        js_string(event), js_string(payload_text));
    return on_main_sync<Result<void>>([&]() -> Result<void> {
      WindowState* w = find(label);
      if (!w) return fail(fmt::format("window {} not found", label));
      if (!w->window_spec.bridge) return fail(fmt::format("window {} has no page bridge", label));
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
      return {};
    });
  }

  Result<std::vector<Cookie>> list_cookies() override;
  Result<void> delete_cookie(const Cookie& cookie) override { return change_cookie(cookie, false); }
  Result<void> set_cookie(const Cookie& cookie) override { return change_cookie(cookie, true); }

  Result<void> write_clipboard(std::string_view text) override {
    return on_main_sync<Result<void>>([&]() -> Result<void> {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) return fail("clipboard unavailable");
      const std::string copy(text);
      gtk_clipboard_set_text(clipboard, copy.c_str(), static_cast<gint>(copy.size()));
      // Hand the text to the desktop's clipboard manager so it outlives the app.
      gtk_clipboard_set_can_store(clipboard, nullptr, 0);
      gtk_clipboard_store(clipboard);
      return {};
    });
  }

  Result<void> open_with_default(std::string_view target) override {
    if (options_.opener) return options_.opener(std::string(target));
    return on_main_sync<Result<void>>([&]() -> Result<void> {
      std::string uri(target);
      if (uri.starts_with('/')) {
        gchar* converted = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
        if (!converted) return fail(fmt::format("cannot open {}", target));
        uri = converted;
        g_free(converted);
      }
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "cannot open";
        if (error) g_error_free(error);
        return fail(message);
      }
      return {};
    });
  }

  Result<void> start_detached(const std::string& program) override {
    if (options_.launcher) return options_.launcher(program);
    return spawn_installer(program);
  }

  // The dialog belongs to the main window but is not modal: the window stays usable while it is
  // open, and a further call opens a further dialog. The caller (a worker task) waits for the
  // answer; the main loop is never nested.
  std::optional<std::string> pick_folder(const std::optional<std::string>& start,
                                         std::string_view title) override {
    auto pending = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = pending->get_future();
    post_to_main([this, pending, folder = start, title = std::string(title)] {
      WindowState* main = find(kMainWindowLabel);
      show_folder_picker(pending, folder, title, main ? GTK_WINDOW(main->window) : nullptr);
    });
    if (on_main()) {
      // Called on the main thread itself: let the loop run until the dialog answers.
      while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        g_main_context_iteration(nullptr, TRUE);
      }
    }
    return answer.get();  // a dialog destroyed unanswered throws its failure text
  }

  Result<std::vector<FolderPickerView>> folder_pickers() override {
    return on_main_sync<Result<std::vector<FolderPickerView>>>(
        []() -> Result<std::vector<FolderPickerView>> {
          std::vector<FolderPickerView> views;
          for (GtkWidget* dialog : open_folder_pickers()) {
            FolderPickerView view;
            if (const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog))) view.title = title;
            if (gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) {
              view.folder = folder;
              g_free(folder);
            }
            view.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
            view.has_owner = gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr;
            views.push_back(std::move(view));
          }
          return views;
        });
  }

  Result<void> answer_folder_picker(const std::optional<std::string>& folder) override {
    return on_main_sync<Result<void>>([&]() -> Result<void> {
      if (open_folder_pickers().empty()) return fail("no folder picker is open");
      GtkWidget* dialog = open_folder_pickers().front();
      if (!folder) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return {};
      }
      // With nothing selected, a folder chooser answers the folder it shows.
      gtk_file_chooser_unselect_all(GTK_FILE_CHOOSER(dialog));
      if (!gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder->c_str())) {
        return fail(fmt::format("cannot show {}", *folder));
      }
      // The chooser changes folder asynchronously; answer once it shows the new one.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        const bool there = shown && *folder == shown;
        g_free(shown);
        if (there) break;
        if (std::chrono::steady_clock::now() > until) return fail("the folder did not open");
        g_main_context_iteration(nullptr, FALSE);
      }
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      return {};
    });
  }

  void exit(int code) override {
    post_to_main([this, code] {
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  Result<std::string> window_title(std::string_view label) override {
    return on_main_sync<Result<std::string>>([&]() -> Result<std::string> {
      WindowState* w = find(label);
      if (!w) return fail(fmt::format("window {} not found", label));
      const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
      return std::string(title ? title : "");
    });
  }

  Result<std::string> window_url(std::string_view label) override {
    return on_main_sync<Result<std::string>>([&]() -> Result<std::string> {
      WindowState* w = find(label);
      if (!w) return fail(fmt::format("window {} not found", label));
      const char* uri = webkit_web_view_get_uri(w->view);
      return std::string(uri ? uri : "");
    });
  }

  Result<void> wait_for_page(std::string_view label) override {
    if (on_main()) return fail("wait_for_page cannot wait on the main thread");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(load_mutex_);
        seen = loads_finished_;
      }
      // No lock is held while the main thread answers: it takes the same lock when a load ends.
      const auto state = on_main_sync<Result<bool>>([&]() -> Result<bool> {
        WindowState* w = find(label);
        if (!w) return fail(fmt::format("window {} not found", label));
        return !webkit_web_view_is_loading(w->view) && webkit_web_view_get_uri(w->view);
      });
      if (!state) return fail(state.error());
      if (*state) return {};
      if (std::chrono::steady_clock::now() > deadline) return fail("the page did not finish loading");
      std::unique_lock lock(load_mutex_);
      // Woken by every finished load; the timeout only guards against a missed wake-up.
      load_finished_.wait_for(lock, std::chrono::milliseconds(200),
                              [&] { return loads_finished_ != seen; });
    }
  }

  Result<std::string> run_script(std::string_view label, std::string_view body) override;

  // Another start of the same instance asked for its window.
  static void on_activate(GApplication*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    WindowState* w = shell->find(kMainWindowLabel);
    if (!w && !shell->windows_.empty()) w = shell->windows_.begin()->second.get();
    if (w) gtk_window_present(GTK_WINDOW(w->window));
  }

 private:
  bool on_main() const { return std::this_thread::get_id() == main_thread_; }

  // Queues `fn` for the main thread (runs it at once there); false once the shell has closed.
  bool try_post(std::function<void()> fn) {
    if (on_main()) {
      fn();
      return true;
    }
    std::lock_guard lock(post_mutex_);
    if (closed_) return false;
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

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

  Result<WindowOpened> create_window_now(WindowSpec window_spec);
  Result<void> change_cookie(const Cookie& cookie, bool add);
  void install_bridge(WebKitUserContentManager* manager);
  void handle_bridge_message(WindowState* window, JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_scheme_request(WebKitURISchemeRequest* request);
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

// --- windows ---

Result<WindowOpened> GtkShell::create_window_now(WindowSpec window_spec) {
  if (WindowState* open = find(window_spec.label)) {
    if (window_spec.when_open == WhenOpen::Refuse) {
      return fail(fmt::format("a window with label {} already exists", window_spec.label));
    }
    // The open window keeps its page and its hooks; it only comes to the front.
    gtk_window_present(GTK_WINDOW(open->window));
    return WindowOpened::Presented;
  }
  auto state = std::make_unique<WindowState>();
  state->shell = this;
  state->window_spec = std::move(window_spec);
  WindowState* w = state.get();

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), w->window_spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), w->window_spec.width, w->window_spec.height);
  if (w->window_spec.min_width > 0) {
    GdkGeometry hints{};
    hints.min_width = w->window_spec.min_width;
    hints.min_height = 1;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options_.context && options_.context->window_icon.size() ==
                              static_cast<size_t>(kWindowIconSize * kWindowIconSize * 4)) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(options_.context->window_icon.data(),
                                               GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr,
                                               nullptr);
    gtk_window_set_icon(GTK_WINDOW(w->window), icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (w->window_spec.bridge) install_bridge(manager);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                         "user-content-manager", manager,
                                         "is-controlled-by-automation", automation_, nullptr));
  g_object_unref(manager);
  g_object_set_data(G_OBJECT(w->view), "velk-window", w);
  g_object_set_data(G_OBJECT(manager), "velk-window", w);

  // Settings are per window. The app's own pages get what they need; any other window (the
  // login window shows the sign-in service's pages) keeps WebKit's defaults, so no remote page
  // reads the clipboard.
  if (w->window_spec.bridge) {
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("VELK_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // The app's pages are plain documents (no video, WebGL or 3D): painted without compositing
    // layers they show sooner and the web process holds far less memory (no GL context, no
    // layer tiles), with a GPU or without one, where layers would be drawn by a software GL.
    // The overlays' backdrop blur is then not drawn; they still dim the page.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  if (!w->window_spec.load_failed_html.empty()) {
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
  }
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  if (automation_) {
    // A WebDriver session closes its windows when it ends; the page itself cannot close one.
    g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       gtk_widget_destroy(static_cast<WindowState*>(data)->window);
                     }),
                     w);
  }

  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  const std::string url = w->window_spec.bridge ? app_url(w->window_spec.url) : w->window_spec.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show_all(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
  windows_.emplace(w->window_spec.label, std::move(state));
  return WindowOpened::Created;
}

void GtkShell::install_bridge(WebKitUserContentManager* manager) {
  for (std::string_view script : options_.context->bridge_scripts) {
    std::string source(script);
    if (auto pos = source.find(kSecretPlaceholder); pos != std::string::npos) {
      source.replace(pos, kSecretPlaceholder.size(), secret_);
    }
    if (auto pos = source.find(kPageConfigPlaceholder); pos != std::string::npos) {
      source.replace(pos, kPageConfigPlaceholder.size(),
                     options_.page_config.empty() ? "{}" : options_.page_config);
    }
    WebKitUserScript* user_script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "velk",
                                                                          nullptr);
  g_signal_connect(
      manager, "script-message-with-reply-received::velk",
      G_CALLBACK(+[](WebKitUserContentManager* m, JSCValue* value,
                     WebKitScriptMessageReply* reply, gpointer) -> gboolean {
        auto* w = static_cast<WindowState*>(g_object_get_data(G_OBJECT(m), "velk-window"));
        if (!w) {
          webkit_script_message_reply_return_error_message(reply, "bridge call refused");
          return TRUE;
        }
        w->shell->handle_bridge_message(w, value, reply);
        return TRUE;
      }),
      nullptr);
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  GtkShell* shell = w->shell;
  auto callback = std::move(w->window_spec.on_closed);
  const std::string label = w->window_spec.label;
  g_object_set_data(G_OBJECT(w->view), "velk-window", nullptr);
  if (auto* manager = webkit_web_view_get_user_content_manager(w->view)) {
    g_object_set_data(G_OBJECT(manager), "velk-window", nullptr);
  }
  shell->windows_.erase(label);
  if (callback) callback();
  if (shell->windows_.empty()) gtk_main_quit();
}

// --- automation ---

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAutomationName);
  unsigned major = 0, minor = 0, micro = 0;
  if (std::sscanf(std::string(kPackageVersion).c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1) {
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the window the app already shows instead of opening a new one; a second
  // request while it exists gets none, since the app has only one main window.
  g_signal_connect(
      session, "create-web-view",
      G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
        auto* shell = static_cast<GtkShell*>(data);
        WindowState* main = shell->find(kMainWindowLabel);
        return main ? main->view : nullptr;
      }),
      data);
}

// --- navigation ---

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string url = webkit_uri_request_get_uri(request);

  if (w->window_spec.on_navigate && !w->window_spec.on_navigate(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No page opens windows of its own; outside links go to the desktop's handler.
    if (w->window_spec.bridge && is_outside_link(url)) (void)w->shell->open_with_default(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkShell::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri,
                                  GError* error, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // A load that was stopped (a newer one, the user) or refused by a navigation hook is no failure
  // to report; WebKit shows nothing for it either.
  if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR) {
    return FALSE;
  }
  // Shown under the failed address: the window still tells which page it tried to load.
  webkit_web_view_load_alternate_html(view, w->window_spec.load_failed_html.c_str(), failing_uri,
                                      nullptr);
  return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (event == WEBKIT_LOAD_FINISHED) {
    {
      std::lock_guard lock(w->shell->load_mutex_);
      ++w->shell->loads_finished_;
    }
    w->shell->load_finished_.notify_all();
  }
  if (!w->window_spec.bridge) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return;
  if (event == WEBKIT_LOAD_COMMITTED && is_app_url(uri)) w->last_app_url = uri;
  if (event != WEBKIT_LOAD_STARTED || is_app_url(uri)) return;
  // The app window shows only the app's own pages. Navigation requests do not say which frame
  // they are for (a page may frame outside content), so the top-level load is caught here: it is
  // stopped, handed to the desktop, and the window returns to the app page it showed.
  const std::string outside = uri;
  webkit_web_view_stop_loading(view);
  webkit_web_view_load_uri(view, w->last_app_url.empty() ? app_url("index.html").c_str()
                                                         : w->last_app_url.c_str());
  if (is_outside_link(outside)) (void)w->shell->open_with_default(outside);
}

// --- assets ---

void GtkShell::handle_scheme_request(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";

  const EmbeddedAsset* asset = is_app_url(uri) ? find_asset(path) : nullptr;
  Result<std::string> bytes = asset ? decompress_asset(*asset) : fail("not found");
  const int status = bytes ? 200 : 404;
  if (!bytes) bytes = std::string("not found");

  auto* owned = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); },
                                              owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        status == 200 ? "OK" : "Not Found");
  const std::string type(asset && status == 200 ? content_type_for(path)
                                                : std::string_view("text/plain"));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// --- bridge ---

void GtkShell::handle_bridge_message(WindowState* w, JSCValue* value,
                                     WebKitScriptMessageReply* reply) {
  const char* current = webkit_web_view_get_uri(w->view);
  const bool granted =
      options_.context &&
      std::find(options_.context->granted_windows.begin(), options_.context->granted_windows.end(),
                w->window_spec.label) != options_.context->granted_windows.end();
  if (!granted || !current || !is_app_url(current) || !jsc_value_is_object(value) ||
      !constant_time_equal(jsc_string_property(value, "secret"), secret_)) {
    webkit_script_message_reply_return_error_message(reply, "bridge call refused");
    return;
  }
  const std::string name = jsc_string_property(value, "cmd");
  const std::string args_text = jsc_string_property(value, "args");

  // The reply may be settled from any thread; it is always answered on the main thread.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  auto settled = std::make_shared<std::atomic<bool>>(false);
  BridgeReply settle = [this, reply, context, settled](BridgeAnswer answer) {
    if (settled->exchange(true)) return;
    post_to_main([reply, context, text = answer_json(answer)] {
      JSCValue* result = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      g_object_unref(context);
      webkit_script_message_reply_unref(reply);
    });
  };

  // Arguments come from the page: read with the bounded parser, and a text that does not parse
  // (too deep, a lone surrogate) is refused with the parser's error, never read as no arguments.
  nlohmann::json args = nlohmann::json::object();
  if (!args_text.empty()) {
    auto parsed = parse_json(args_text);
    if (!parsed) {
      settle({false, js_string(parsed.error())});
      return;
    }
    args = std::move(*parsed);
  }

  if (name == "plugin:opener|open_url") {
    const auto url_member = args.is_object() ? args.find("url") : args.end();
    const std::string url = url_member != args.end() && url_member->is_string()
                                ? url_member->get<std::string>()
                                : std::string();
    if (!is_outside_link(url)) {
      settle({false, js_string("only http, https, mailto and tel links can be opened")});
      return;
    }
    auto opened = open_with_default(url);
    settle(opened ? BridgeAnswer{} : BridgeAnswer{false, js_string(opened.error())});
    return;
  }
  if (name.starts_with("plugin:")) {
    settle({false, js_string(fmt::format("Command {} not allowed", name))});
    return;
  }
  bool handled = false;
  try {
    handled = options_.handler && options_.handler(name, args, settle);
  } catch (const std::exception& e) {
    settle({false, js_string(e.what())});
    return;
  }
  if (!handled) settle({false, js_string(fmt::format("Command {} not found", name))});
}

// --- cookies ---


Result<std::vector<Cookie>> GtkShell::list_cookies() {
  using Out = Result<std::vector<Cookie>>;
  auto start = [](std::shared_ptr<std::optional<Out>> slot) {
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(web_context());
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
    auto* boxed = new std::shared_ptr<std::optional<Out>>(slot);
    webkit_cookie_manager_get_all_cookies(
        cookies, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
          auto box = std::unique_ptr<std::shared_ptr<std::optional<Out>>>(
              static_cast<std::shared_ptr<std::optional<Out>>*>(user));
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_all_cookies_finish(
              WEBKIT_COOKIE_MANAGER(source), result, &error);
          if (error) {
            **box = Out(fail(error->message));
            g_error_free(error);
            return;
          }
          std::vector<Cookie> out;
          for (GList* it = list; it; it = it->next) {
            auto* cookie = static_cast<SoupCookie*>(it->data);
            Cookie listed;
            listed.name = soup_cookie_get_name(cookie);
            listed.value = soup_cookie_get_value(cookie);
            if (const char* domain = soup_cookie_get_domain(cookie)) listed.domain = domain;
            if (const char* path = soup_cookie_get_path(cookie)) listed.path = path;
            listed.secure = soup_cookie_get_secure(cookie);
            listed.http_only = soup_cookie_get_http_only(cookie);
            if (GDateTime* expires = soup_cookie_get_expires(cookie)) {
              listed.expires = g_date_time_to_unix(expires);
            }
            out.push_back(std::move(listed));
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          **box = Out(std::move(out));
        },
        boxed);
  };
  return await_async<Out>(start);
}

Result<void> GtkShell::change_cookie(const Cookie& wanted, bool add) {
  using Out = Result<void>;
  auto start = [wanted, add](std::shared_ptr<std::optional<Out>> slot) {
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(web_context());
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
    SoupCookie* cookie = soup_cookie_new(wanted.name.c_str(), wanted.value.c_str(),
                                         wanted.domain.c_str(), wanted.path.c_str(), -1);
    if (!cookie) {
      *slot = Out(fail("invalid cookie"));
      return;
    }
    soup_cookie_set_secure(cookie, wanted.secure);
    soup_cookie_set_http_only(cookie, wanted.http_only);
    if (wanted.expires) {
      GDateTime* expires = g_date_time_new_from_unix_utc(*wanted.expires);
      soup_cookie_set_expires(cookie, expires);
      g_date_time_unref(expires);
    }
    auto* boxed = new std::shared_ptr<std::optional<Out>>(slot);
    if (add) {
      webkit_cookie_manager_add_cookie(
          cookies, cookie, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer user) {
            auto box = std::unique_ptr<std::shared_ptr<std::optional<Out>>>(
                static_cast<std::shared_ptr<std::optional<Out>>*>(user));
            GError* error = nullptr;
            webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
            if (error) {
              **box = Out(fail(error->message));
              g_error_free(error);
              return;
            }
            **box = Out();
          },
          boxed);
    } else {
      webkit_cookie_manager_delete_cookie(
          cookies, cookie, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer user) {
            auto box = std::unique_ptr<std::shared_ptr<std::optional<Out>>>(
                static_cast<std::shared_ptr<std::optional<Out>>*>(user));
            GError* error = nullptr;
            webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                       &error);
            if (error) {
              **box = Out(fail(error->message));
              g_error_free(error);
              return;
            }
            **box = Out();
          },
          boxed);
    }
    soup_cookie_free(cookie);
  };
  return await_async<Out>(start);
}

// --- scripts ---

Result<std::string> GtkShell::run_script(std::string_view label, std::string_view body) {
  using Out = Result<std::string>;
  const std::string wrapped =
      fmt::format("const __velk_result = await (async () => {{ {} }})();\n"
                  "return JSON.stringify(__velk_result === undefined ? null : __velk_result);",
                  body);
  const std::string target(label);
  auto start = [this, wrapped, target](std::shared_ptr<std::optional<Out>> slot) {
    WindowState* w = find(target);
    if (!w) {
      *slot = Out(fail(fmt::format("window {} not found", target)));
      return;
    }
    auto* boxed = new std::shared_ptr<std::optional<Out>>(slot);
    webkit_web_view_call_async_javascript_function(
        w->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
          auto box = std::unique_ptr<std::shared_ptr<std::optional<Out>>>(
              static_cast<std::shared_ptr<std::optional<Out>>*>(user));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (error) {
            **box = Out(fail(error->message));
            g_error_free(error);
            return;
          }
          char* text = jsc_value_to_string(value);
          **box = Out(std::string(text ? text : "null"));
          g_free(text);
          g_object_unref(value);
        },
        boxed);
  };
  if (on_main()) return fail("run_script cannot wait on the main thread");
  return await_async<Out>(start);
}

// --- start-up ---

int GtkShell::run() {
  // The web view's storage and cache go where the program keeps its own files, not where the
  // engine's defaults would put them.
  if (!options_.web_data_folder.empty() && !options_.web_cache_folder.empty()) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options_.web_data_folder.c_str(), "base-cache-directory",
        options_.web_cache_folder.c_str(), nullptr);
    shell_web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  }
  WebKitWebContext* web = web_context();
  webkit_web_context_register_uri_scheme(
      web, kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<GtkShell*>(data)->handle_scheme_request(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (automation_) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  if (options_.context) {
    for (const WindowConfig& config : options_.context->windows) {
      WindowSpec window_spec{.label = config.label,
                      .title = config.title,
                      .url = config.start_page,
                      .width = config.width,
                      .height = config.height,
                      .min_width = config.min_width,
                      .bridge = true,
                      .on_navigate = {},
                      .on_closed = {},
                      .when_open = WhenOpen::Refuse,
                      .load_failed_html = {}};
      if (auto made = create_window_now(std::move(window_spec)); !made) {
        std::fprintf(stderr, "failed to create window %s: %s\n", config.label.c_str(),
                     made.error().c_str());
        return 101;
      }
    }
  }

  // The setup hook runs once the loop is ready and before any call is delivered: page calls
  // arrive through the same loop, behind this idle source.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<GtkShell*>(data);
        if (shell->options_.setup) {
          if (auto done = shell->options_.setup(*shell); !done) {
            std::fprintf(stderr,
                         "Failed to setup app: error encountered during setup hook: %s\n",
                         done.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);
          }
        }
        shell->setup_done_ = true;
        return G_SOURCE_REMOVE;
      },
      this, nullptr);

  gtk_main();
  close();
  return exit_code_;
}

}  // namespace

int run_gtk_shell(ShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open a display: set DISPLAY or run under Xvfb\n");
    return 101;
  }
  // Numbers are parsed and printed the same way whatever the desktop's locale.
  std::setlocale(LC_NUMERIC, "C");
  GtkApplication* app = nullptr;
  if (!options.instance_folder.empty()) {
    switch (claim_instance(options.instance_folder, app)) {
      case Claim::Owned:
        break;
      case Claim::Raised:
        return 0;
      case Claim::Busy:
        std::fprintf(stderr, "%s is already running with the data folder %s\n",
                     std::string(kLongProductName).c_str(), options.instance_folder.c_str());
        return 0;
    }
  }
  // Never destroyed: tasks still running at exit hold the shell, which answers them with a
  // failure once it has closed.
  auto* shell = new GtkShell(std::move(options));
  if (app) g_signal_connect(app, "activate", G_CALLBACK(GtkShell::on_activate), shell);
  return shell->run();
}

}  // namespace velk::platform
