// Remote control for the real-window tests: WebDriver sessions, allowed only when the
// environment asks for them, and the shell's introspection calls (a window's title and address,
// waiting for its page, running a script in it).
#include <cstdio>

#include "platform/gtk/gtk_shell.hpp"

namespace velk::platform::gtk {
namespace {

// The name a WebDriver session asks for as its browserName.
constexpr const char* kAutomationName = "velk";

}  // namespace

// Remote control through WebKit's WebDriver is a test facility: it is switched on only when the
// environment asks for it, never by a command-line option and never by default.
bool automation_requested() {
  const char* value = g_getenv("VELK_AUTOMATION");
  return value && std::string_view(value) == "1";
}

void GtkShell::allow_automation(WebKitWebContext* web) {
  webkit_web_context_set_automation_allowed(web, TRUE);
  g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
}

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

Result<std::string> GtkShell::window_title(std::string_view label) {
  return on_main_sync<Result<std::string>>([&]() -> Result<std::string> {
    WindowState* w = find(label);
    if (!w) return fail(fmt::format("window {} not found", label));
    const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
    return std::string(title ? title : "");
  });
}

Result<std::string> GtkShell::window_url(std::string_view label) {
  return on_main_sync<Result<std::string>>([&]() -> Result<std::string> {
    WindowState* w = find(label);
    if (!w) return fail(fmt::format("window {} not found", label));
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri ? uri : "");
  });
}

Result<void> GtkShell::wait_for_page(std::string_view label) {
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
    auto finish = [](GObject* source, GAsyncResult* result, GError** error) -> Out {
      JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
          WEBKIT_WEB_VIEW(source), result, error);
      if (!value) return Out(fail("the script gave no value"));
      char* text = jsc_value_to_string(value);
      Out answer(std::string(text ? text : "null"));
      g_free(text);
      g_object_unref(value);
      return answer;
    };
    webkit_web_view_call_async_javascript_function(w->view, wrapped.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr,
                                                   &answer_async<Out, decltype(finish)>,
                                                   answer_slot(slot));
  };
  if (on_main()) return fail("run_script cannot wait on the main thread");
  return await_async<Out>(start);
}

}  // namespace velk::platform::gtk
