#pragma once
// The application shell: native windows with an embedded web view, the page bridge, the asset
// server and the desktop services. Commands see only this interface; the GTK/WebKit
// implementation lives beside it in gtk/ and is the only code that touches the toolkit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "util/result.hpp"

namespace velk::platform {

// One settled answer to a page call: the resolved value or the rejection value, as JSON text in
// ASCII. The answer writers escape every other character as they write, so the shell hands the
// text to the page as it is: a text of one byte per character is taken over without a conversion
// on the main thread and again in the page, which for a large answer would hold up every call.
struct BridgeAnswer {
  bool ok = true;
  std::string json = "null";
};
using BridgeReply = std::function<void(BridgeAnswer)>;

// Receives every page call of a bridged window (on the main thread) with its reply channel,
// which may be settled from any thread; it may take the arguments. Returns false when the name is
// unknown.
using CommandHandler =
    std::function<bool(const std::string& name, nlohmann::json& args, BridgeReply reply)>;

// Decides one navigation of a window's top frame: true lets it go on.
using NavigationHook = std::function<bool(const std::string& url)>;

// What create_window does when a window with the same label is open already.
enum class WhenOpen { Refuse, Present };
// How create_window met its label: a new window, or the open one brought forward.
enum class WindowOpened { Created, Presented };

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;  // an app page ("index.html") or an external address
  int width = 800;
  int height = 600;
  int min_width = 0;
  bool bridge = false;         // only app windows get the page bridge
  NavigationHook on_navigate;  // runs on the main thread and must not block
  std::function<void()> on_closed;
  WhenOpen when_open = WhenOpen::Refuse;
  // A page shown in place of a top-level page that cannot be loaded (host unreachable, connection
  // cut); empty keeps the web view's own error page.
  std::string load_failed_html;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // empty when the cookie has none
  std::string path;    // empty when the cookie has none
  bool secure = false;
  bool http_only = false;
  std::optional<std::int64_t> expires;  // seconds since 1970 UTC; none for a session cookie
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `fn` on the main thread (at once when called there).
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Window management; callable from any thread (marshalled to the main thread).
  virtual Result<WindowOpened> create_window(WindowSpec window_spec) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> close_window(std::string_view label) = 0;
  // Delivers an event to the pages of a bridged window.
  virtual Result<void> emit(std::string_view label, std::string_view event,
                            const nlohmann::json& payload) = 0;

  // Cookies of the web views' shared store.
  virtual Result<std::vector<Cookie>> list_cookies() = 0;
  virtual Result<void> delete_cookie(const Cookie& cookie) = 0;
  // Adds or replaces a cookie.
  virtual Result<void> set_cookie(const Cookie&) { return fail("cookies cannot be set here"); }

  // Desktop services.
  virtual Result<void> write_clipboard(std::string_view text) = 0;
  virtual Result<void> open_with_default(std::string_view url_or_path) = 0;
  // Asks for one folder in a dialog with this title, owned by the main window; none when the
  // user cancels.
  virtual std::optional<std::string> pick_folder(const std::optional<std::string>& start,
                                                 std::string_view title) = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;
  // Asks for exit(code) once `delay` has passed; returns at once.
  virtual void exit_later(std::chrono::milliseconds delay, int code);
  // Starts a downloaded installer (spawn_installer) in a session of its own; does not wait for
  // it, and it keeps running when the application ends.
  virtual Result<void> start_detached(const std::string& program);

  // Folder pickers now open, oldest first, and answering the oldest as its user would: with a
  // folder, or none to cancel. For the real-window tests; other shells have no dialogs.
  struct FolderPickerView {
    std::string title;
    std::string folder;  // the folder it shows
    bool modal = false;
    bool has_owner = false;
  };
  virtual Result<std::vector<FolderPickerView>> folder_pickers() { return fail("no dialogs here"); }
  virtual Result<void> answer_folder_picker(const std::optional<std::string>&) {
    return fail("no dialogs here");
  }

  // Introspection for the real-window tests and diagnostics.
  virtual Result<std::string> window_title(std::string_view label) = 0;
  virtual Result<std::string> window_url(std::string_view label) = 0;
  // Waits until the window's page has finished loading.
  virtual Result<void> wait_for_page(std::string_view label) = 0;
  // Runs an async function body in the window's top frame; gives its result as JSON text.
  virtual Result<std::string> run_script(std::string_view label, std::string_view body) = 0;
};

struct ShellOptions {
  const ApplicationContext* context = nullptr;
  CommandHandler handler;
  // The largest arguments of a page call, in bytes of text and in values: a larger call is
  // refused before its arguments are built.
  std::size_t max_call_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t max_call_values = std::numeric_limits<std::size_t>::max();
  // After a call whose arguments are this large, the memory of their parse goes back to the
  // system once the handler has taken what it keeps of them.
  std::size_t large_call_bytes = std::numeric_limits<std::size_t>::max();
  // Runs once on the main thread after the context's windows exist, before any command.
  std::function<Result<void>(Shell&)> setup;
  // Hands a URL or path to the desktop; the default uses the desktop's default handlers.
  std::function<Result<void>(const std::string&)> opener;
  // Starts a downloaded installer; the default is spawn_installer.
  std::function<Result<void>(const std::string&)> launcher;
  // A JSON object the pages find as the bridge's `config`.
  std::string page_config = "{}";
  // The colour ("#rrggbb") the app's windows show until their page paints; empty keeps the
  // toolkit's own.
  std::string page_background;
  // The folder one running instance owns (the application's data folder). Another start with
  // the same folder raises the running instance's main window and ends with exit code 0 before
  // it touches any file. Empty: no such rule.
  std::string instance_folder;
  // Where the web view keeps its storage (cookies, page storage) and its cache. Empty: where
  // WebKit's defaults put them, which follow the environment as the toolkit reads it.
  std::string web_data_folder;
  std::string web_cache_folder;
};

// What this platform installs from the update manifest: the asset it downloads and the file
// extension of the installer program inside the archive.
inline constexpr std::string_view kUpdateAssetName = "linux";
inline constexpr std::string_view kInstallerExtension = "run";

// Starts `argv` (its first element a path) in a new session with the application's environment,
// working folder and standard streams; the child is reaped in the background if it ends first.
[[nodiscard]] Result<void> spawn_detached(const std::vector<std::string>& argv);
// Starts an installer, a shell script, as "/bin/sh <installer>" through spawn_detached, so that
// it runs from a cache folder mounted noexec too; nothing parses the path. Fails at once when
// the installer cannot be read.
[[nodiscard]] Result<void> spawn_installer(const std::string& installer);

// Starts GTK, claims the instance folder, creates the context's windows, runs the setup hook and
// the event loop. Returns the exit code; a failed setup ends the process with the fatal setup
// message.
int run_gtk_shell(ShellOptions options);

// The application's folders as the desktop defines them.
[[nodiscard]] Result<std::string> roaming_data_dir();  // $XDG_DATA_HOME or ~/.local/share
[[nodiscard]] Result<std::string> cache_dir();         // $XDG_CACHE_HOME or ~/.cache
// The XDG rules ignore a folder variable that holds no absolute path, as roaming_data_dir and
// cache_dir do; the toolkit and the web engine would follow it into the working folder. Removes
// such variables from the environment: call it before any thread runs and before GTK starts.
void drop_relative_folder_variables();
// The folder that holds the running executable.
[[nodiscard]] Result<std::string> executable_dir();

}  // namespace velk::platform
