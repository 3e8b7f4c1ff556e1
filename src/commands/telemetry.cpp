/*
 * Keeps the user's answer about telemetry and a countdown to the next question in a settings file,
 * and posts a usage report when the answer is yes. Each command loads the store afresh and saves
 * changes through settings_set_value. For a report, telemetry_track_usage loads the store,
 * build_usage_report turns it and the orders into a JSON body, and send_usage_report posts that
 * body. Consent is tested at the start of building and again from the file just before the
 * request, so both steps must stay in that order.
 */
#include "commands/telemetry.hpp"

#include <cstdint>
#include <limits>

#include "commands/auth.hpp"
#include "locale.hpp"
#include "net.hpp"
#include "settings_store.hpp"
#include "util/install_ids.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kCountdownStart = 10;
constexpr std::size_t kOrderIdLength = 16;
constexpr std::size_t kFingerprintBytes = 16;
constexpr std::size_t kFingerprintLength = 32;

// A missing value, a text such as "true" or the number 1 all count as no consent; the type test
// also keeps get<bool>() from throwing.
bool consent_in(const SettingsStore& store) {
  const Json* consent = json_member(store.values, kConsentKey);
  return consent && consent->is_boolean() && consent->get<bool>();
}

// The counter as a signed 64-bit integer; anything else counts as a fresh countdown.
std::int64_t counter_in(const SettingsStore& store) {
  const Json* counter = json_member(store.values, kConsentCounterKey);
  if (!counter) return kCountdownStart;
  // The unsigned case comes first because is_number_integer() is also true for unsigned numbers,
  // and a value above the signed maximum would turn negative in the cast. Such a value restarts
  // the countdown at 10.
  if (counter->is_number_unsigned()) {
    const auto u = counter->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return kCountdownStart;
  }
  if (counter->is_number_integer()) return counter->get<std::int64_t>();
  return kCountdownStart;
}

SettingsStore load_telemetry_settings(const AppPaths& paths) {
  return load_settings(telemetry_settings_path(paths));
}

// The entry's order reference: "/order/referenceNumber", else its own "referenceNumber"; only a
// text counts, and a non-text under the order does not fall back.
std::optional<std::string> reference_of(const Json& entry) {
  const Json* found = json_at_pointer(entry, "/order/referenceNumber");
  if (!found && entry.is_object()) {
    auto it = entry.find("referenceNumber");
    if (it != entry.end()) found = &*it;
  }
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string usage_report_url() {
  return service_urls().web_service + std::string(kUsageReportPath);
}

}  // namespace

fs::path telemetry_settings_path(const AppPaths& paths) {
  if (auto value = env_text("ZEZUV_TELEMETRY_SETTINGS_PATH")) return fs::path(*value);
  return paths.settings_path;
}

bool telemetry_consent_given(const AppPaths& paths) {
  return consent_in(load_telemetry_settings(paths));
}

Json telemetry_get_status() {
  const SettingsStore store = load_telemetry_settings(app_paths());
  const Json* consent = json_member(store.values, kConsentKey);
  const Json* counter = json_member(store.values, kConsentCounterKey);
  return Json{{"consent", consent ? *consent : Json(nullptr)},
              {"counter", counter ? *counter : Json(nullptr)}};
}

Result<void> telemetry_set_consent(bool consent) {
  SettingsStore store = load_telemetry_settings(app_paths());
  // The decision is saved before the countdown is touched, so a failed save leaves the old counter
  // in place.
  VELK_CHECK(settings_set_value(store, std::string(kConsentKey), consent));
  if (!consent) (void)settings_set_value(store, std::string(kConsentCounterKey), kCountdownStart);
  return {};
}

bool telemetry_should_prompt() {
  SettingsStore store = load_telemetry_settings(app_paths());
  const Json* consent = json_member(store.values, kConsentKey);
  // With no answer stored, every check prompts and the counter is neither read nor changed. A
  // stored value that is not a boolean goes on to the countdown like a refusal.
  if (!consent) return true;
  if (consent_in(store)) return false;
  const std::int64_t n = counter_in(store);
  // After a refusal the counter is 10: nine checks answer false while it falls from 10 to 1, and
  // the tenth finds 1, answers true and stores 10 again. Values below 2 or above 11 also prompt,
  // which brings a stray counter back into range.
  const bool due = n < 2 || n > 11;
  // A failed save is ignored: the answer stays the one computed.
  (void)settings_set_value(store, std::string(kConsentCounterKey), due ? kCountdownStart : n - 1);
  return due;
}

Result<std::string> get_or_create_fingerprint(SettingsStore& store) {
  const Json* stored = json_member(store.values, kFingerprintKey);
  if (stored && stored->is_string()) {
    return stored->get<std::string>();
  }
  // The new id is returned even when saving it fails, so the current report can still be made.
  VELK_TRY(std::string id, random_base32_id(kFingerprintBytes, kFingerprintLength));
  (void)settings_set_value(store, std::string(kFingerprintKey), id);
  return id;
}

std::string usage_model_label(const Json& entry, const OptionLabelMaps& maps) {
  return describe_vehicle(entry, maps).model.value_or("unknown");
}

std::optional<Json> build_usage_report(const AppPaths& paths, SettingsStore& store,
                                       const Json& orders, const std::optional<Json>& params,
                                       std::string_view version) {
  // This test stands before any identifier is made, so a user who has not agreed gets no
  // fingerprint or hash key stored by this call.
  if (!consent_in(store)) return std::nullopt;
  const OptionLabelMaps maps = load_option_label_maps(paths);
  Json elements = Json::array();
  // Orders that are not an array give an empty list, and the report is still made.
  if (orders.is_array()) {
    for (const Json& entry : orders) {
      const auto reference = reference_of(entry);
      if (!reference) continue;
      // Without a key no order id can be made, and a report without them would mislead.
      auto order_id = install_hash(store, *reference, kOrderIdLength);
      if (!order_id) return std::nullopt;
      // The element carries the 16-character hash in place of the order reference itself.
      elements.push_back(Json{{"model", usage_model_label(entry, maps)}, {"order_id", *order_id}});
    }
  }
  const std::string ui_lang = ui_language(paths, store);
  // With the language "de" and a country setting of "DE", lang becomes "de_DE", while ui_lang
  // stays "de".
  const std::string lang = ui_lang + "_" + country_setting(store, ui_lang);
  auto id = get_or_create_fingerprint(store);
  if (!id) return std::nullopt;
  // Absent or null params become an empty object; other values pass through unchanged.
  return Json{{"id", *id},
              {"lang", lang},
              {"orders", std::move(elements)},
              {"params", params && !params->is_null() ? *params : Json::object()},
              {"ui_lang", ui_lang},
              {"user_fingerprint", compute_user_fingerprint()},
              {"version", std::string(version)}};
}

bool send_usage_report(const AppPaths& paths, const Json& report) {
  // Consent may have been withdrawn while the report was being made: ask the file again.
  if (!consent_in(load_telemetry_settings(paths))) return false;
  // The answer and any failure are dropped; post_json records failures in the network status.
  (void)post_json(usage_report_url(), labels::kTelemetry, std::nullopt, report, kDefaultAttempts,
                  BodyLimit{kSmallAnswerLimit});
  // A failed post ends here as well, so true does not tell the caller that the report arrived.
  return true;
}

Json telemetry_track_usage(AppHandle& app, Json orders, std::optional<Json> params) {
  const AppPaths paths = app_paths();
  SettingsStore store = load_telemetry_settings(paths);
  const std::string version = app.context ? app.context->version : std::string(kPackageVersion);
  if (auto report = build_usage_report(paths, store, orders, params, version)) {
    (void)send_usage_report(paths, *report);
  }
  return nullptr;
}

}  // namespace velk
