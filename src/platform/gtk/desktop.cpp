// Desktop services: the clipboard, opening addresses and folders with the desktop's handlers,
// starting a downloaded installer, and the folder chooser with the calls by which the
// real-window tests see and answer it.
#include <algorithm>
#include <future>
#include <stdexcept>

#include "platform/gtk/gtk_shell.hpp"

namespace velk::platform::gtk {
namespace {

// The pickers now open (main thread only).
std::vector<GtkWidget*>& open_folder_pickers() {
  static std::vector<GtkWidget*> dialogs;
  return dialogs;
}

// Shows one folder chooser and settles `pending` with the chosen folder, none when cancelled,
// or a failure when the dialog goes away without an answer (the application closing).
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

}  // namespace

Result<void> GtkShell::write_clipboard(std::string_view text) {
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

Result<void> GtkShell::open_with_default(std::string_view target) {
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

Result<void> GtkShell::start_detached(const std::string& program) {
  if (options_.launcher) return options_.launcher(program);
  return spawn_installer(program);
}

// The dialog belongs to the main window but is not modal: the window stays usable while it is
// open, and a further call opens a further dialog. The caller (a worker task) waits for the
// answer; the main loop is never nested.
std::optional<std::string> GtkShell::pick_folder(const std::optional<std::string>& start,
                                                 std::string_view title) {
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

Result<std::vector<Shell::FolderPickerView>> GtkShell::folder_pickers() {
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

Result<void> GtkShell::answer_folder_picker(const std::optional<std::string>& folder) {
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

}  // namespace velk::platform::gtk
