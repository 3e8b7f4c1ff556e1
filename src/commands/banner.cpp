#include "commands/banner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "config.hpp"
#include "net.hpp"
#include "private_files.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

// Every read-change-save cycle of "banners.json" holds this lock, so two cycles cannot lose each
// other's dismissal or click. It is never held across a network request. It is the banner
// file's lock in the private files' table, which the switch of the private folder takes too.
PrivateFileMutex& banners_mutex() { return private_file_mutex(PrivateFile::Banners); }

enum class FileState { Missing, Usable, Unusable };

struct LoadedBanners {
  std::vector<Json> list;
  FileState state = FileState::Missing;
};

LoadedBanners load_banners() {
  const fs::path path = banners_path();
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return {};
  LoadedBanners loaded;
  loaded.state = FileState::Unusable;
  auto text = read_text_file(path);
  if (!text) return loaded;
  auto value = parse_json(*text);
  if (!value || !value->is_array()) return loaded;
  loaded.state = FileState::Usable;
  loaded.list.assign(value->begin(), value->end());
  sort_banners(loaded.list);
  return loaded;
}

Result<void> write_banners(const std::vector<Json>& banners) {
  std::vector<Json> sorted = banners;
  sort_banners(sorted);
  note_private_file_write(PrivateFile::Banners);
  return write_file_atomic(banners_path(), pretty_json(Json(std::move(sorted))),
                           FileAccess::OwnerOnly);
}

// save_banners holding the lock.
Result<void> save_banners_locked(const std::vector<Json>& banners) {
  const fs::path path = banners_path();
  // A file that is there but holds no list may hold banners this program cannot see: it is kept
  // aside. One that cannot be read at all is left as it is, and nothing is written over it.
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
    VELK_TRY(const std::string text, read_text_file(path));
    auto value = parse_json(text);
    if (!value || !value->is_array()) {
      note_private_file_write(PrivateFile::Banners);
      VELK_CHECK(move_damaged_file_aside(path, "banners"));
    }
  }
  return write_banners(banners);
}

// Saves a list load_banners read in the same locked cycle: a file it found missing or read as a
// list needs no second read before it is replaced; any other goes through the full check.
Result<void> save_loaded(const LoadedBanners& loaded) {
  if (loaded.state == FileState::Unusable) return save_banners_locked(loaded.list);
  return write_banners(loaded.list);
}

std::int64_t creation_second(const Json& banner) {
  if (!banner.is_object()) return 0;
  auto it = banner.find("created_at");
  if (it == banner.end() || !it->is_string()) return 0;
  const auto parsed = parse_rfc3339(it->get_ref<const std::string&>());
  // Counted in whole seconds, so that dates far from 1970 keep their order too.
  return parsed ? unix_seconds(*parsed) : 0;
}

Result<void> dismiss(std::int64_t uid) {
  std::lock_guard lock(banners_mutex());
  LoadedBanners loaded = load_banners();
  bool changed = false;
  for (Json& banner : loaded.list) {
    if (banner_id(banner) != uid || !banner.is_object()) continue;
    auto it = banner.find("dismissed");
    if (it != banner.end() && it->is_boolean() && it->get<bool>()) continue;
    banner["dismissed"] = true;
    changed = true;
  }
  if (!changed) return {};
  return save_loaded(loaded);
}

}  // namespace

fs::path banners_path() {
  return app_paths().private_dir / private_file_name(PrivateFile::Banners);
}

std::optional<std::int64_t> banner_id(const Json& banner) {
  if (!banner.is_object()) return std::nullopt;
  auto it = banner.find("id");
  if (it == banner.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::pair<std::int64_t, std::int64_t> banner_sort_key(const Json& banner) {
  return {creation_second(banner), banner_id(banner).value_or(0)};
}

void sort_banners(std::vector<Json>& banners) {
  if (banners.size() < 2) return;
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, Json>> keyed;
  keyed.reserve(banners.size());
  for (Json& banner : banners) keyed.emplace_back(banner_sort_key(banner), std::move(banner));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < banners.size(); ++i) banners[i] = std::move(keyed[i].second);
}

std::vector<Json> banners_list() { return load_banners().list; }

std::optional<Json> first_active_banner(const std::vector<Json>& banners) {
  for (const Json& banner : banners) {
    if (banner.is_object()) {
      auto it = banner.find("dismissed");
      if (it != banner.end() && it->is_boolean() && it->get<bool>()) continue;
    }
    return banner;
  }
  return std::nullopt;
}

Result<void> save_banners(const std::vector<Json>& banners) {
  std::lock_guard lock(banners_mutex());
  return save_banners_locked(banners);
}

Json banners_get_active() { return first_active_banner(banners_list()).value_or(Json(nullptr)); }

Result<void> banners_mark_dismissed(std::int64_t uid) { return dismiss(uid); }

Result<void> banner_mark_seen(std::int64_t uid) { return dismiss(uid); }

std::string banner_get_url() {
  if (auto url = env_text("ZEZUV_BANNER_GET_URL")) return *url;
  return service_urls().web_service + "/get/banner.php";
}

std::string banner_push_url() {
  if (auto url = env_text("ZEZUV_BANNER_PUSH_URL")) return *url;
  return service_urls().web_service + "/push/banner_clicked.php";
}

std::optional<Json> refresh_banners() {
  Json seen = Json::array();
  for (const Json& banner : banners_list()) {
    if (auto id = banner_id(banner)) seen.push_back(*id);
  }
  const Json body{{"platform", "app"}, {"seen", std::move(seen)}};
  auto answer = post_json(banner_get_url(), labels::kBannerFetch, std::nullopt, body,
                          kDefaultAttempts, BodyLimit{kSmallAnswerLimit});
  if (!answer) return std::nullopt;

  // The list is read again after the answer, so a change made meanwhile is kept.
  std::lock_guard lock(banners_mutex());
  LoadedBanners loaded = load_banners();
  const auto id = banner_id(*answer);
  const bool known = id && std::any_of(loaded.list.begin(), loaded.list.end(),
                                       [&](const Json& b) { return banner_id(b) == id; });
  if (id && !known) {
    Json banner = std::move(*answer);
    if (!banner.contains("dismissed")) banner["dismissed"] = false;
    if (!banner.contains("clicked")) banner["clicked"] = false;
    loaded.list.push_back(std::move(banner));
    sort_banners(loaded.list);
    (void)save_loaded(loaded);  // the answer comes from the list in memory all the same
  }
  return first_active_banner(loaded.list);
}

Json banner_fetch_update() { return refresh_banners().value_or(Json(nullptr)); }

void banner_mark_clicked(std::int64_t uid) {
  bool first_click = false;
  {
    std::lock_guard lock(banners_mutex());
    LoadedBanners loaded = load_banners();
    for (Json& banner : loaded.list) {
      if (banner_id(banner) != uid) continue;
      auto it = banner.find("clicked");
      if (it != banner.end() && it->is_boolean() && it->get<bool>()) continue;
      banner["clicked"] = true;
      first_click = true;
    }
    if (first_click) (void)save_loaded(loaded);
  }
  if (!first_click) return;
  const Json body{{"platform", "app"}, {"uid", uid}};
  (void)post_json(banner_push_url(), labels::kBannerClick, std::nullopt, body, kDefaultAttempts,
                  BodyLimit{kSmallAnswerLimit});
}

// --- outside links ---

namespace {

bool openable_link(std::string_view url) {
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return false;
  }
  const auto scheme_is = [&](std::string_view scheme) {
    return url.size() > scheme.size() &&
           equals_ignore_ascii_case(url.substr(0, scheme.size()), scheme);
  };
  if (scheme_is("mailto:")) return true;
  if (!scheme_is("http://") && !scheme_is("https://")) return false;
  return url_host(url) != "unknown-host";
}

}  // namespace

Result<void> external_open(AppHandle& app, std::string url) {
  if (!openable_link(url)) return fail("only http, https and mailto links can be opened");
  if (!app.shell) return fail("no desktop to open links with");
  return app.shell->open_with_default(url);
}

}  // namespace velk
