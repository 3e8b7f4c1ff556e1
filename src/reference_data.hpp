#pragma once
// Reference data from the project's web service: the option-code labels and the identity of
// Zezuv's mobile app. Each is kept in a cache file of the public folder, refreshed at most once a
// day, and reported as a status record that the order refresh and the start-up check read.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.hpp"
#include "net.hpp"
#include "util/json.hpp"
#include "util/option_labels.hpp"

namespace velk {

// The mobile-app identity sent to Zezuv; members in their written order.
struct ZezuvAppProfile {
  std::string app_version;
  std::string user_agent;
  std::string x_zezuv_user_agent;
  bool operator==(const ZezuvAppProfile&) const = default;
};

// The content of "zezuv_app_profile_cache.json".
struct ZezuvAppProfileCache {
  std::string fetched_at;
  ZezuvAppProfile profile;
  bool operator==(const ZezuvAppProfileCache&) const = default;
};

// Outcome of an option-code synchronisation that succeeded.
struct OptionCodesSyncStatus {
  bool updated = false;
  std::uint64_t count = 0;
  std::string cached_at;
  std::string source;  // "remote" or "cache"
  bool operator==(const OptionCodesSyncStatus&) const = default;
};

// Outcome of every app-profile synchronisation; problems travel in `error`.
struct ZezuvAppProfileSyncStatus {
  bool updated = false;
  bool stale = false;
  std::string source;  // "remote", "cache" or "embedded-default"
  std::string cached_at;
  ZezuvAppProfile profile;
  std::optional<std::string> error;
  bool operator==(const ZezuvAppProfileSyncStatus&) const = default;
};

using OptionCodesSyncOutcome = std::expected<OptionCodesSyncStatus, NetError>;

// Both outcomes of sync_remote_config.
struct RemoteConfigOutcome {
  OptionCodesSyncOutcome option_codes;
  ZezuvAppProfileSyncStatus app_profile;
};

inline constexpr std::chrono::seconds kReferenceDataMaxAge{86400};

// --- records and cache files ---

// Same length and equal entries at the same positions.
bool option_code_entries_equal(const std::vector<OptionCodeEntry>& a,
                               const std::vector<OptionCodeEntry>& b);
// Strict reader of the app-profile cache text: exact member types, no repeated member, nothing
// after the document, no control character in a profile text; none on any fault.
std::optional<ZezuvAppProfileCache> parse_app_profile_cache(std::string_view text);
// Reads the app-profile cache file; none when missing or unusable.
std::optional<ZezuvAppProfileCache> load_app_profile_cache(const AppPaths& paths);
// The cache in its written form (declared member order).
OrderedJson app_profile_cache_to_json(const ZezuvAppProfileCache& cache);
// Writes the app-profile cache file; a path without a parent folder fails with
// "zezuv app profile cache dir missing".
[[nodiscard]] Result<void> save_app_profile_cache(const AppPaths& paths,
                                                  const ZezuvAppProfileCache& cache);
ZezuvAppProfileSyncStatus app_profile_status_from_cache(const ZezuvAppProfileCache& cache,
                                                        std::string source, bool updated,
                                                        bool stale,
                                                        std::optional<std::string> error);
Json option_codes_status_to_json(const OptionCodesSyncStatus& status);
Json app_profile_status_to_json(const ZezuvAppProfileSyncStatus& status);
Json app_profile_to_json(const ZezuvAppProfile& profile);

// --- addresses ---

// ZEZUV_OPTION_CODES_URL when set (even empty), else the web service's "/get/option_codes.php".
std::string option_codes_url();
// ZEZUV_APP_PROFILE_URL when set (even empty), else the web service's
// "/get/zezuv_app_version.php".
std::string app_profile_url();

// --- the app profile ---

// The built-in profile used while the service has never answered.
ZezuvAppProfile default_app_profile();
// The profile of a service answer's profile object; none when the version is unusable or a text
// would not be a safe header value.
std::optional<ZezuvAppProfile> app_profile_from_json(const Json& profile_object);

// --- synchronisations ---

// With `force` false a cache younger than a day is used without asking the service.

// Refreshes "option_codes_cache.json" when forced, stale or unusable.
OptionCodesSyncOutcome sync_option_codes(bool force);
// Refreshes "zezuv_app_profile_cache.json"; always yields a profile to use.
ZezuvAppProfileSyncStatus sync_zezuv_app_profile(bool force);
// Both synchronisations at once, their requests in flight together; returns when both have
// finished. Never fails as a whole.
RemoteConfigOutcome sync_remote_config(bool force);

}  // namespace velk
