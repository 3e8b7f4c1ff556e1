/*
 * Answers the settings and locale commands from what is on disk, with no state kept here between
 * calls. The two writers load the settings store afresh, change one key through it and pass its
 * error back. The reader returns the parsed JSON itself, with the consent taken from the telemetry
 * store. The language functions settle on a language code first and then fetch translations for
 * it.
 */
#include "commands/settings.hpp"

#include <array>

#include "commands/telemetry.hpp"
#include "config.hpp"
#include "locale.hpp"
#include "settings_store.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velk {

std::string app_version(AppHandle& app) {
  return "v" + (app.context ? app.context->version : std::string(kPackageVersion));
}

Json settings_get() {
  const AppPaths paths = app_paths();
  Json values = Json::object();
  if (const auto text = read_text_file(paths.settings_path)) {
    // A file that cannot be read or parsed leaves the empty object, while valid JSON of another
    // kind, such as an array, is returned as it is.
    if (auto value = parse_json(*text)) values = std::move(*value);
  }
  // The settings page shows the consent from the file every other consent reader uses.
  const auto telemetry_path = telemetry_settings_path(paths);
  if (values.is_object() && telemetry_path != paths.settings_path) {
    const SettingsStore telemetry = load_settings(telemetry_path);
    if (auto it = telemetry.values.find(kConsentKey); it != telemetry.values.end()) {
      values[std::string(kConsentKey)] = *it;
    } else {
      // Without this, a consent left in the settings file would still show when the telemetry
      // store holds none.
      values.erase(std::string(kConsentKey));
    }
  }
  return values;
}

Result<void> settings_set(std::string key, Json value) {
  SettingsStore store = load_settings(app_paths().settings_path);
  return settings_set_value(store, key, std::move(value));
}

Result<void> settings_delete(std::string key) {
  SettingsStore store = load_settings(app_paths().settings_path);
  return settings_remove_value(store, key);
}

Json settings_list_themes(AppHandle& app) {
  return list_app_themes(app.context ? app.context->assets : embedded_assets());
}

Json settings_list_languages() {
  const std::array folders{dev_lang_dir(), app_paths().public_dir / "lang"};
  return list_languages(folders);
}

std::string locale_get_language() {
  const AppPaths paths = app_paths();
  SettingsStore store = load_settings(paths.settings_path);
  return ui_language(paths, store);
}

Json locale_get_translations(std::optional<std::string> lang) {
  const AppPaths paths = app_paths();
  std::string language;
  // A blank `lang` such as "  " counts as absent; any other value is passed on untrimmed.
  if (!lang || trim_unicode(*lang).empty()) {
    SettingsStore store = load_settings(paths.settings_path);
    language = ui_language(paths, store);
  } else {
    language = *lang;
  }
  return load_translations(paths, language);
}

}  // namespace velk
