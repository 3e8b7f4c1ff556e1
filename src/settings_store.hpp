#pragma once
// The settings store: one flat JSON object in a settings file ("settings.json" or the telemetry
// settings file). Every user loads a store, changes it and saves it; nothing is cached.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velk {

struct SettingsStore {
  std::filesystem::path path;      // loaded from and saved to
  Json values = Json::object();    // members ordered by the bytes of their keys
};

// Hand-edited files may end an array or object with a comma: a comma, any run of Unicode white
// space, then the closing bracket or brace (group 1), which replaces the whole match. The class
// is spelled out because PCRE2's \s would also take U+180E, which is no longer white space.
inline constexpr std::string_view TRAILING_COMMA_RE = R"(,\p{White_Space}*([\]\}]))";

// Reads the file's object; a missing, unreadable or invalid file gives an empty store.
SettingsStore load_settings(const std::filesystem::path& path);

// The object held by settings text, or none. A text that fails a strict parse gets its trailing
// commas (those outside strings) removed and its leading value read.
std::optional<Json> parse_settings_text(std::string_view text);

// The file form: keys in byte order, two-space indent, one trailing newline.
std::string settings_file_text(const Json& values);

// Writes the whole store. A file that was read but holds no settings object is first moved
// aside (named "<file>.corrupt-<UTC time>") so nothing the user had is lost; a file that cannot
// be read fails the write with the read error and is left as it is. Values nested deeper than
// the reader takes are refused.
[[nodiscard]] Result<void> save_settings(const SettingsStore& store);

// Sets the key in the store and in the file. The file is read again under the process-wide
// settings lock, so changes that other writers made since the store was loaded are kept. The
// store keeps the new value even when saving fails.
[[nodiscard]] Result<void> settings_set_value(SettingsStore& store, const std::string& key,
                                              Json value);

// Removes the key from the store and from the file, like settings_set_value; the file is
// rewritten even when the key was absent.
[[nodiscard]] Result<void> settings_remove_value(SettingsStore& store, const std::string& key);

}  // namespace velk
