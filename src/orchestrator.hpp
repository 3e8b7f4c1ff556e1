#pragma once
// The start-up check of the orders page: brings the local data up to date (migrations, old
// update downloads), asks the project's web service for an update and a banner, refreshes the
// reference data, and sums up the state the page starts from in one answer that never fails.
#include "lib.hpp"
#include "util/json.hpp"

namespace velk {

// Command: {banner, had_cache, network, option_codes, telemetry, update, zezuv_app_profile}.
// The steps run one after the other; a step that fails leaves its key at its default.
[[nodiscard]] Json bootstrap(AppHandle& app);

}  // namespace velk
