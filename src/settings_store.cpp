#include "settings_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/pcre_regex.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

// One lock for every load-change-save of a settings file, so writers on the main thread and
// on worker threads never lose each other's keys.
std::mutex& settings_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

const PcreRegex& trailing_comma_re() {
  static const PcreRegex re(TRAILING_COMMA_RE, "valid trailing comma regex");
  return re;
}

// For each byte: whether it lies inside a JSON string (quotes included).
std::vector<bool> string_mask(std::string_view text) {
  std::vector<bool> inside(text.size(), false);
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      inside[i] = true;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      inside[i] = true;
      in_string = true;
    }
  }
  return inside;
}

// Hand-edited files may end an array or object with a comma; text inside strings is kept.
std::string repair_trailing_commas(std::string_view text) {
  const auto inside = string_mask(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const RegexMatch& match : trailing_comma_re().find_all(text)) {
    const auto whole = *match.groups[0];
    if (inside[whole.begin]) continue;
    out.append(text.substr(copied, whole.begin - copied));
    out.append(match.group(text, 1));
    copied = whole.end;
  }
  out.append(text.substr(copied));
  return out;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The file's settings as they stand now; a file that was read whole but holds no settings
// object is moved aside first, and its members count as none. A file that cannot be read is an
// error and stays untouched: it may well hold the user's settings.
Result<Json> current_values_keeping_damaged(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return Json::object();
  VELK_TRY(std::string text, read_text_file(path));
  if (blank(text)) return Json::object();
  if (auto values = parse_settings_text(text)) return std::move(*values);
  VELK_CHECK(move_damaged_file_aside(path, "settings"));
  return Json::object();
}

Result<void> write_values(const fs::path& path, const Json& values) {
  VELK_CHECK(check_json_depth(values));
  return write_file_atomic(path, settings_file_text(values), FileAccess::OwnerOnly);
}

// The identity of the folder that holds a file, to tell that the private folder was switched.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.parent_path().c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

Result<void> change_file(const fs::path& path, const std::function<void(Json&)>& change) {
  constexpr int kAttempts = 3;
  std::lock_guard lock(settings_write_mutex());
  // A restore or an import may switch the whole private folder while the change is under way:
  // a change read from the folder switched out is made again on the new one rather than
  // putting the old settings back over the new.
  for (int attempt = 1;; ++attempt) {
    const auto folder = folder_identity(path);
    VELK_TRY(Json values, current_values_keeping_damaged(path));
    change(values);
    VELK_CHECK(check_json_depth(values));
    VELK_TRY(StagedFile staged,
             stage_file(path, settings_file_text(values), FileAccess::OwnerOnly));
    if (attempt < kAttempts && folder && folder_identity(path) != folder) continue;
    return staged.commit();
  }
}

}  // namespace

std::optional<Json> parse_settings_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::optional<Json> value;
  if (auto strict = parse_json(text)) {
    value = std::move(*strict);
  } else {
    if (auto lenient = parse_json_prefix(repair_trailing_commas(text))) value = std::move(*lenient);
  }
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

SettingsStore load_settings(const fs::path& path) {
  SettingsStore store{.path = path};
  if (auto text = read_text_file(path)) {
    if (auto values = parse_settings_text(*text)) store.values = std::move(*values);
  }
  return store;
}

std::string settings_file_text(const Json& values) {
  return pretty_json(values.is_object() ? values : Json::object());
}

Result<void> save_settings(const SettingsStore& store) {
  std::lock_guard lock(settings_write_mutex());
  VELK_CHECK(current_values_keeping_damaged(store.path));
  return write_values(store.path, store.values);
}

Result<void> settings_set_value(SettingsStore& store, const std::string& key, Json value) {
  if (!store.values.is_object()) store.values = Json::object();
  store.values[key] = value;
  // The change may be made more than once (see change_file): it copies the value.
  return change_file(store.path, [&](Json& values) { values[key] = value; });
}

Result<void> with_settings_file_locked(const std::function<Result<void>()>& work) {
  std::lock_guard lock(settings_write_mutex());
  return work();
}

Result<void> settings_remove_value(SettingsStore& store, const std::string& key) {
  if (store.values.is_object()) store.values.erase(key);
  return change_file(store.path, [&](Json& values) { values.erase(key); });
}

}  // namespace velk
