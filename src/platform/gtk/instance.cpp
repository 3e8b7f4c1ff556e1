// One running instance per data folder: another start with the same folder raises the running
// instance's window and ends, found through the session bus or, where no bus answers, kept away
// from the files by a lock on the folder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/gtk/gtk_shell.hpp"

namespace velk::platform::gtk {
namespace {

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

}  // namespace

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

// Another start of the same instance asked for its window.
void GtkShell::on_activate(GApplication*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  WindowState* w = shell->find(kMainWindowLabel);
  if (!w && !shell->windows_.empty()) w = shell->windows_.begin()->second.get();
  if (w) gtk_window_present(GTK_WINDOW(w->window));
}

}  // namespace velk::platform::gtk
