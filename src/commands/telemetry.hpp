#pragma once
// Telemetry: the user's consent with its prompt countdown, and the usage report sent after an
// order refresh. Everything lives in the telemetry settings file; nothing is kept in memory.
#include <filesystem>
#include <optional>
#include <string>

#include "config.hpp"
#include "lib.hpp"
#include "util/json.hpp"
#include "util/option_labels.hpp"

namespace velk {

inline constexpr std::string_view kConsentKey = "telemetry-consent";
inline constexpr std::string_view kConsentCounterKey = "telemetry-consent-counter";
inline constexpr std::string_view kFingerprintKey = "fingerprint";
// Path of the usage report on the project's web service.
inline constexpr std::string_view kUsageReportPath = "/push/telemetry.php";

// ZEZUV_TELEMETRY_SETTINGS_PATH when set (even empty), else the record's settings file. Every
// reader of the consent goes through it.
[[nodiscard]] std::filesystem::path telemetry_settings_path(const AppPaths& paths);

// True only when the telemetry settings file holds the JSON value true under the consent key.
[[nodiscard]] bool telemetry_consent_given(const AppPaths& paths);

// --- commands ---

// {"consent", "counter"}: the stored values unchanged, null when absent.
[[nodiscard]] Json telemetry_get_status();
// Stores the decision; a refusal restarts the countdown at 10. The error is the consent save's.
[[nodiscard]] Result<void> telemetry_set_consent(bool consent);
// Whether to show the consent dialog now; after a refusal, true on every tenth check.
[[nodiscard]] bool telemetry_should_prompt();
// Sends the usage report when the user agreed; answers null in every case.
Json telemetry_track_usage(AppHandle& app, Json orders, std::optional<Json> params);

// --- the report ---

// The install id: "fingerprint" when it is a text, else a new one that is stored. Fails only
// when the random source does.
[[nodiscard]] Result<std::string> get_or_create_fingerprint(SettingsStore& store);
// The model text of an entry's vehicle, or "unknown".
[[nodiscard]] std::string usage_model_label(const Json& entry, const OptionLabelMaps& maps);
// The report for the store's installation; none when consent is missing or an identifier cannot
// be made. May add "fingerprint", "secret" and the detected locale to the store and its file.
[[nodiscard]] std::optional<Json> build_usage_report(const AppPaths& paths, SettingsStore& store,
                                                     const Json& orders,
                                                     const std::optional<Json>& params,
                                                     std::string_view version);
// Posts the report, after checking once more that consent still stands (it may have been
// withdrawn while the report was made). True when the request was sent.
bool send_usage_report(const AppPaths& paths, const Json& report);

}  // namespace velk
