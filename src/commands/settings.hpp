#pragma once
// The settings and locale commands.
#include <optional>
#include <string>

#include "lib.hpp"

namespace velk {

// "v" followed by the package version.
std::string app_version(AppHandle& app);

// The settings file parsed strictly as it stands, or an empty object.
Json settings_get();
// Sets one key and saves the file; the error is the save's.
[[nodiscard]] Result<void> settings_set(std::string key, Json value);
// Removes one key and saves the file (also when the key was absent).
[[nodiscard]] Result<void> settings_delete(std::string key);

// The names of the theme sheets, embedded and on disk.
Json settings_list_themes(AppHandle& app);
// The codes of the translation files.
Json settings_list_languages();
// The interface language code.
std::string locale_get_language();
// The translations of `lang`, or of the interface language when it is absent or blank.
Json locale_get_translations(std::optional<std::string> lang);

}  // namespace velk
