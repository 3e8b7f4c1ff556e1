#include "commands/settings_tokens.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "commands/auth.hpp"
#include "config.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace fs = std::filesystem;
namespace {

std::int64_t a_day_ago() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now - 86400;
}

// Same name, empty value, expired a day ago, kept in the listed cookie's scope.
platform::Cookie scoped_replacement(const platform::Cookie& listed) {
  platform::Cookie out;
  out.name = listed.name;
  out.path = listed.path;
  std::string_view domain = listed.domain;
  if (domain.starts_with('.')) domain.remove_prefix(1);
  out.domain = std::string(domain);
  out.secure = listed.secure;
  out.http_only = listed.http_only;
  out.expires = a_day_ago();
  return out;
}

platform::Cookie bare_replacement(const platform::Cookie& listed) {
  platform::Cookie out;
  out.name = listed.name;
  out.expires = a_day_ago();
  return out;
}

}  // namespace

void clear_webview_cookies(AppHandle& app) {
  if (!app.shell) return;
  // The web views share one cookie store, so one walk covers them all.
  auto cookies = app.shell->list_cookies();
  if (!cookies) return;
  for (const platform::Cookie& cookie : *cookies) {
    if (app.shell->delete_cookie(cookie)) continue;
    const platform::Cookie scoped = scoped_replacement(cookie);
    (void)app.shell->set_cookie(scoped);
    (void)app.shell->delete_cookie(scoped);
    const platform::Cookie bare = bare_replacement(cookie);
    (void)app.shell->set_cookie(bare);
    (void)app.shell->delete_cookie(bare);
  }
}

Result<void> tokens_delete(AppHandle& app) {
  std::vector<fs::path> files{app_paths().tokens_path};
  if (const char* override_path = std::getenv("ZEZUV_TOKENS_PATH");
      override_path && is_valid_utf8(override_path)) {
    files.emplace_back(override_path);
  }
  VELK_CHECK(sign_out([&]() -> Result<void> {
    for (const fs::path& file : files) {
      // Only a file is removed: a folder at either path, even an empty one, is an error.
      if (::unlink(file.c_str()) == 0) continue;
      const int error = errno;
      if (error != ENOENT && error != ENOTDIR) {
        return fail(errno_text(error));
      }
    }
    return {};
  }));
  clear_webview_cookies(app);
  set_cached_tokens(std::nullopt);
  clear_user_fingerprint();
  return {};
}

}  // namespace velk
