#include "settings_store.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "private_files.hpp"
#include "util/files.hpp"
#include "util/pcre_regex.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

// One lock for every load-change-save of a settings file, so writers on the main thread and
// on worker threads never lose each other's keys; the settings file's lock in the private files'
// table, which the switch of the private folder takes too.
PrivateFileMutex& settings_write_mutex() { return private_file_mutex(PrivateFile::Settings); }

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
  note_private_file_write(PrivateFile::Settings);
  VELK_CHECK(move_damaged_file_aside(path, "settings"));
  return Json::object();
}

Result<void> write_values(const fs::path& path, const Json& values) {
  VELK_CHECK(check_json_depth(values));
  note_private_file_write(PrivateFile::Settings);
  return write_file_atomic(path, settings_file_text(values), FileAccess::OwnerOnly);
}

// A switch of the private folder takes the same lock, so the folder cannot change under the
// read, the change and the write.
Result<void> change_file(const fs::path& path, const std::function<void(Json&)>& change) {
  std::lock_guard lock(settings_write_mutex());
  VELK_TRY(Json values, current_values_keeping_damaged(path));
  change(values);
  return write_values(path, values);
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
  return change_file(store.path, [&](Json& values) { values[key] = std::move(value); });
}

Result<void> settings_remove_value(SettingsStore& store, const std::string& key) {
  if (store.values.is_object()) store.values.erase(key);
  return change_file(store.path, [&](Json& values) { values.erase(key); });
}

}  // namespace velk
