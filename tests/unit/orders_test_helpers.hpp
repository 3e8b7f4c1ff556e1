#pragma once
// What the refresh, details-request and option-code report tests check alike: the form of a
// request id, and the telemetry consent stored in a settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "settings_store.hpp"

namespace velk::test {

inline const std::regex kRequestId(
    "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

inline void set_consent(const std::filesystem::path& settings, Json value) {
  SettingsStore store = load_settings(settings);
  ASSERT_TRUE(settings_set_value(store, "telemetry-consent", std::move(value)));
}

}  // namespace velk::test
