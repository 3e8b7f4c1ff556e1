// The shell's life on the GTK main loop: start-up (the web context, the asset scheme, the app's
// windows, the setup hook), the way calls from other threads reach the loop, and the exit. All
// toolkit calls happen on the main thread; calls from worker threads are marshalled there.
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "platform/gtk/gtk_shell.hpp"

namespace velk::platform::gtk {

// After the event loop has ended nothing reaches the main thread any more: what was queued
// before runs (the callers waiting on it get their answers) and later calls fail at once.
void GtkShell::close() {
  {
    std::lock_guard lock(post_mutex_);
    closed_ = true;
  }
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

bool GtkShell::try_post(std::function<void()> fn) {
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

void GtkShell::exit(int code) {
  post_to_main([this, code] {
    exit_code_ = code;
    gtk_main_quit();
  });
}

int GtkShell::run() {
  WebKitWebContext* web = make_web_context(options_.web_data_folder, options_.web_cache_folder);
  register_asset_scheme(web);
  if (automation_) allow_automation(web);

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

}  // namespace velk::platform::gtk

namespace velk::platform {

using gtk::Claim;
using gtk::claim_instance;
using gtk::GtkShell;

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
