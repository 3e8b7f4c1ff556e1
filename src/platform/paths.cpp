// Desktop folders, read from the environment each time so tests can point them elsewhere.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/shell.hpp"

namespace velk::platform {
namespace {

// An empty HOME counts as unset, so the lookup falls through to the password database entry of the
// real user id; an entry without a folder ends in the error.
Result<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return fail("unknown home directory");
}

Result<std::string> xdg_dir(const char* variable, const char* fallback_below_home) {
  // A relative value is passed over like an unset one: XDG_CACHE_HOME=tmp with HOME=/home/a gives
  // /home/a/.cache.
  if (const char* value = std::getenv(variable); value && *value && value[0] == '/') {
    return std::string(value);
  }
  VELK_TRY(auto home, home_dir());
  return (std::filesystem::path(home) / fallback_below_home).string();
}

}  // namespace

Result<std::string> roaming_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Result<std::string> cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

void drop_relative_folder_variables() {
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    // An empty value goes too, since its first character is the terminator, not a slash.
    if (const char* value = std::getenv(name); value && value[0] != '/') ::unsetenv(name);
  }
}

Result<std::string> executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("unknown path of the executable: " + ec.message());
  // Drops the file name: /opt/app/bin/tool gives /opt/app/bin.
  return exe.parent_path().string();
}

}  // namespace velk::platform
