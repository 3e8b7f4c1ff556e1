#include "orchestrator.hpp"

#include <exception>
#include <utility>

#include "commands/banner.hpp"
#include "commands/orders.hpp"
#include "commands/telemetry.hpp"
#include "commands/update.hpp"
#include "config.hpp"
#include "migrations.hpp"
#include "net.hpp"
#include "reference_data.hpp"

namespace velk {
namespace {

// Runs one step; an exception it lets out leaves the step's default, so the answer keeps every
// key whatever one step does.
template <class T, class Step>
T step_or(T fallback, Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

Json bootstrap(AppHandle& app) {
  // Neither step reaches the answer: migrations report on standard error, and a failed removal
  // of old downloads leaves them for the next start.
  step_or(false, [] {
    run_migrations(app_paths());
    return true;
  });
  step_or(false, [&] { return clear_updates_dir(app).has_value(); });
  Json update = step_or(Json(nullptr), [&] { return start_update_check(app); });
  Json banner = step_or(Json(nullptr), [] { return refresh_banners().value_or(Json(nullptr)); });
  Json telemetry = step_or(Json{{"consent", nullptr}, {"counter", nullptr}},
                           [] { return telemetry_get_status(); });
  const bool had_cache = step_or(false, [] { return has_cached_orders(); });
  // Should the syncs fail outright, the page still gets the profile every request falls back to.
  ZezuvAppProfileSyncStatus built_in;
  built_in.source = "embedded-default";
  built_in.stale = true;
  built_in.profile = default_app_profile();
  built_in.error = "reference data could not be synchronised";
  auto [option_codes, app_profile] = step_or(
      std::pair<Json, Json>{Json{{"error", *built_in.error}}, app_profile_status_to_json(built_in)},
      [] {
        const RemoteConfigOutcome synced = sync_remote_config(false);
        Json codes = synced.option_codes ? option_codes_status_to_json(*synced.option_codes)
                                         : Json{{"error", synced.option_codes.error().message}};
        return std::pair<Json, Json>{std::move(codes),
                                     app_profile_status_to_json(synced.app_profile)};
      });
  Json network = step_or(Json::object(), [] { return network_status(); });
  return Json{{"banner", std::move(banner)},
              {"had_cache", had_cache},
              {"network", std::move(network)},
              {"option_codes", std::move(option_codes)},
              {"telemetry", std::move(telemetry)},
              {"update", std::move(update)},
              {"zezuv_app_profile", std::move(app_profile)}};
}

}  // namespace velk
