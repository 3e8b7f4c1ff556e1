#pragma once
// Telemetry consent lives in the telemetry settings file: the ordinary settings file unless
// ZEZUV_TELEMETRY_SETTINGS_PATH names another.
#include <filesystem>

#include "config.hpp"

namespace velk {

// ZEZUV_TELEMETRY_SETTINGS_PATH when set to valid UTF-8 (even empty), else the settings path.
std::filesystem::path telemetry_settings_path(const AppPaths& paths);
// True only when the telemetry settings file holds "telemetry-consent" as the JSON value true.
bool telemetry_consent_given(const AppPaths& paths);

}  // namespace velk
