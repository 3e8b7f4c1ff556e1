#pragma once
// Banners: the saved list "banners.json" in the private folder, kept newest first, the refresh
// from the project's web service, the click report, and the opening of outside links.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib.hpp"
#include "util/json.hpp"

namespace velk {

// "banners.json" in the private folder.
[[nodiscard]] std::filesystem::path banners_path();
// A banner's id: a JSON integer in the signed 64-bit range, else none.
[[nodiscard]] std::optional<std::int64_t> banner_id(const Json& banner);
// (creation second, id): newer first, then the higher id; 0 for what is missing or unusable.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> banner_sort_key(const Json& banner);
// Stable sort into banner order.
void sort_banners(std::vector<Json>& banners);
// The saved list in banner order; empty when the file is missing or unusable.
[[nodiscard]] std::vector<Json> banners_list();
// A copy of the first banner whose "dismissed" is not true.
[[nodiscard]] std::optional<Json> first_active_banner(const std::vector<Json>& banners);
// Writes the list in banner order. A file that exists but holds no list is first moved aside
// ("banners.json.corrupt-<UTC time>"); one that cannot be read is an error and stays untouched.
[[nodiscard]] Result<void> save_banners(const std::vector<Json>& banners);

// Commands of the store.
[[nodiscard]] Json banners_get_active();
[[nodiscard]] Result<void> banners_mark_dismissed(std::int64_t uid);
[[nodiscard]] Result<void> banner_mark_seen(std::int64_t uid);

// The endpoints: ZEZUV_BANNER_GET_URL / ZEZUV_BANNER_PUSH_URL when set, else the web service's.
[[nodiscard]] std::string banner_get_url();
[[nodiscard]] std::string banner_push_url();
// Asks the service for a banner, adds it when it is new, and answers the first active banner;
// none when the request fails.
[[nodiscard]] std::optional<Json> refresh_banners();
// Command: refresh_banners, or null.
[[nodiscard]] Json banner_fetch_update();
// Command: marks every banner with the id clicked and reports the first click to the service.
void banner_mark_clicked(std::int64_t uid);

// Command: hands an http, https or mailto link to the system's default opener.
[[nodiscard]] Result<void> external_open(AppHandle& app, std::string url);

}  // namespace velk
