#include "commands/telemetry.hpp"

#include "settings_store.hpp"
#include "util/utf8.hpp"

namespace velk {

std::filesystem::path telemetry_settings_path(const AppPaths& paths) {
  if (auto value = env_text("ZEZUV_TELEMETRY_SETTINGS_PATH")) return std::filesystem::path(*value);
  return paths.settings_path;
}

bool telemetry_consent_given(const AppPaths& paths) {
  const SettingsStore store = load_settings(telemetry_settings_path(paths));
  const auto it = store.values.find("telemetry-consent");
  return it != store.values.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace velk
