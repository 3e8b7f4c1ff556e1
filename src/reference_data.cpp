#include "reference_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace {

constexpr std::string_view kOptionCodesPath = "/get/option_codes.php";
constexpr std::string_view kAppProfilePath = "/get/zezuv_app_version.php";

constexpr std::string_view kProfileEndpointError = "zezuv app profile endpoint returned error";
constexpr std::string_view kProfileMissingFields =
    "zezuv app profile payload missing required fields";
constexpr std::string_view kProfileDirMissing = "zezuv app profile cache dir missing";

std::string now_text() {
  return rfc3339_utc_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now()));
}

// An endpoint variable when it is set to valid UTF-8 (an empty value counts), else the fallback.
std::string endpoint_from_env(const char* name, std::string_view path) {
  return env_text(name).value_or(service_urls().web_service + std::string(path));
}

// A text member trimmed, when it is a text that is not blank.
std::optional<std::string> trimmed_text(const Json& object, std::string_view name) {
  const Json* value = json_member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = trimmed(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> first_trimmed_text(const Json& object, std::string_view snake,
                                              std::string_view camel) {
  if (auto text = trimmed_text(object, snake)) return text;
  return trimmed_text(object, camel);
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

bool profile_is_safe(const ZezuvAppProfile& profile) {
  return is_safe_header_value(profile.app_version) && is_safe_header_value(profile.user_agent) &&
         is_safe_header_value(profile.x_zezuv_user_agent);
}

NetError recorded_error(std::string_view label, const std::string& host, std::string_view message) {
  NetError error{std::string(label), host, std::string(message), NetFailure::Refused, 0, {}};
  record_host_error(error);
  return error;
}

// --- option codes ---

// The entries of an answer, sorted by code, the last of a repeated code kept.
using EntriesByCode = std::map<std::string, OptionCodeEntry, std::less<>>;

// The entry of one element of the answer's list, or the check it fails.
std::expected<OptionCodeEntry, std::string_view> entry_from_item(const Json& item) {
  const auto text = [&](std::string_view name) -> const std::string* {
    const Json* value = json_member(item, name);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
  };
  const std::string* code = text("code");
  if (!code) return std::unexpected("option code entry missing code");
  const std::string* category = text("category");
  if (!category) return std::unexpected("option code entry missing category");
  const std::string* label = text("label_en");
  if (!label) return std::unexpected("option code entry missing label");
  OptionCodeEntry entry{*code, *category, *label, std::nullopt, std::nullopt};
  if (const std::string* short_label = text("label_en_short")) {
    std::string cut = trimmed(*short_label);
    if (!cut.empty()) entry.label_en_short = std::move(cut);
  }
  if (const std::string* updated = text("updated_at")) entry.updated_at = *updated;
  return entry;
}

// The answer as read: its other members, and its list taken in one element at a time, so that
// neither the list nor its parsed form is ever held whole (a list of many small entries costs
// several times its bytes once parsed).
struct OptionCodesAnswer {
  Json head;
  EntriesByCode entries;
  std::optional<std::string> entry_error;  // the first element that fails its checks
};

// Reads the answer with the limits of an answer of the web service's reference data.
NetResult<OptionCodesAnswer> fetch_option_codes(const std::string& url) {
  OptionCodesAnswer answer;
  JsonStream stream;
  stream.kept = {"ok", "option_codes", "fetched_at", "last_updated"};
  stream.streamed_member = "option_codes";
  stream.start = [&] {  // a list given twice: the last one counts
    answer.entries.clear();
    answer.entry_error.reset();
  };
  stream.element = [&](Json&& item, std::vector<DuplicateMember>&&) {
    if (answer.entry_error) return;
    auto entry = entry_from_item(item);
    if (!entry) {
      answer.entry_error = std::string(entry.error());
      answer.entries.clear();  // the answer is refused: nothing of it is kept
      return;
    }
    std::string code = entry->code;
    answer.entries.insert_or_assign(std::move(code), std::move(*entry));
  };
  const JsonAnswerParser parse = [&](std::string_view text, std::size_t max_values) {
    return parse_json_streamed(text, stream, max_values);
  };
  auto head = get_json(url, labels::kOptionCodesSync, std::nullopt, kDefaultAttempts,
                       BodyLimit{kApiAnswerLimit}, parse);
  if (!head) return std::unexpected(std::move(head).error());
  answer.head = std::move(*head);
  return answer;
}

// The checks of the answer, in their order; the first that fails gives its message.
std::optional<std::string> answer_error(const OptionCodesAnswer& answer) {
  const Json* ok = json_member(answer.head, "ok");
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) return "option codes endpoint returned error";
  const Json* list = json_member(answer.head, "option_codes");
  if (!list || !list->is_array()) return "option codes payload missing";
  return answer.entry_error;
}

// What the synchronisation keeps of the cache in use while it asks the service: the head, the
// number of entries and a digest of them, not the entries themselves.
struct CachedOptionCodes {
  OptionCodesCacheHead head;
  std::uint64_t count = 0;
  std::string digest;
};

// A digest of an entry list in its order: two lists have the same one when they are equal (each
// entry's text in the cache file tells every field, an absent one from an empty one).
class EntriesDigest {
 public:
  void add(const OptionCodeEntry& entry) {
    hash_.update(option_code_entry_text(entry));
    hash_.update("\n");
    ++count_;
  }
  std::uint64_t count() const { return count_; }
  std::string finish() { return hash_.finish(); }

 private:
  Sha256 hash_;
  std::uint64_t count_ = 0;
};

std::optional<CachedOptionCodes> load_cached_option_codes(const AppPaths& paths) {
  auto text = read_text_file(paths.option_codes_cache_path);
  if (!text) return std::nullopt;
  EntriesDigest digest;
  auto head = read_option_codes_cache(*text, [&](OptionCodeEntry&& entry) { digest.add(entry); });
  if (!head) return std::nullopt;
  return CachedOptionCodes{std::move(*head), digest.count(), digest.finish()};
}

OptionCodesSyncStatus cache_status(const CachedOptionCodes& cache) {
  return OptionCodesSyncStatus{false, cache.count, cache.head.fetched_at, "cache"};
}

}  // namespace

// --- records and cache files ---

bool option_code_entries_equal(const std::vector<OptionCodeEntry>& a,
                               const std::vector<OptionCodeEntry>& b) {
  return a == b;
}

std::optional<ZezuvAppProfileCache> parse_app_profile_cache(std::string_view text) {
  auto parsed = parse_json_tracking_duplicates(text);
  if (!parsed) return std::nullopt;
  const Json& root = parsed->value;
  // A member of either record given twice makes the document unusable.
  for (const DuplicateMember& d : parsed->duplicates) {
    if ((d.object_pointer.empty() && (d.name == "fetched_at" || d.name == "profile")) ||
        (d.object_pointer == "/profile" &&
         (d.name == "app_version" || d.name == "user_agent" || d.name == "x_zezuv_user_agent"))) {
      return std::nullopt;
    }
  }
  const auto text_of = [](const Json& object, std::string_view name) -> std::optional<std::string> {
    const Json* value = json_member(object, name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  auto fetched_at = text_of(root, "fetched_at");
  const Json* profile = json_member(root, "profile");
  if (!fetched_at || !profile || !profile->is_object()) return std::nullopt;
  auto version = text_of(*profile, "app_version");
  auto agent = text_of(*profile, "user_agent");
  auto x_agent = text_of(*profile, "x_zezuv_user_agent");
  if (!version || !agent || !x_agent) return std::nullopt;
  ZezuvAppProfileCache cache{std::move(*fetched_at),
                             ZezuvAppProfile{std::move(*version), std::move(*agent),
                                             std::move(*x_agent)}};
  // The profile becomes request headers: a file edited to hold a line break is not used.
  if (!profile_is_safe(cache.profile)) return std::nullopt;
  return cache;
}

std::optional<ZezuvAppProfileCache> load_app_profile_cache(const AppPaths& paths) {
  auto text = read_text_file(paths.app_profile_cache_path);
  if (!text) return std::nullopt;
  return parse_app_profile_cache(*text);
}

Json app_profile_to_json(const ZezuvAppProfile& profile) {
  return Json{{"app_version", profile.app_version},
              {"user_agent", profile.user_agent},
              {"x_zezuv_user_agent", profile.x_zezuv_user_agent}};
}

OrderedJson app_profile_cache_to_json(const ZezuvAppProfileCache& cache) {
  OrderedJson profile = OrderedJson::object();
  profile["app_version"] = cache.profile.app_version;
  profile["user_agent"] = cache.profile.user_agent;
  profile["x_zezuv_user_agent"] = cache.profile.x_zezuv_user_agent;
  OrderedJson out = OrderedJson::object();
  out["fetched_at"] = cache.fetched_at;
  out["profile"] = std::move(profile);
  return out;
}

Result<void> save_app_profile_cache(const AppPaths& paths, const ZezuvAppProfileCache& cache) {
  const auto& path = paths.app_profile_cache_path;
  if (!path.has_parent_path()) return fail(std::string(kProfileDirMissing));
  return write_file_atomic(path, pretty_json(app_profile_cache_to_json(cache)));
}

ZezuvAppProfileSyncStatus app_profile_status_from_cache(const ZezuvAppProfileCache& cache,
                                                        std::string source, bool updated,
                                                        bool stale,
                                                        std::optional<std::string> error) {
  return ZezuvAppProfileSyncStatus{updated,         stale,         std::move(source),
                                   cache.fetched_at, cache.profile, std::move(error)};
}

Json option_codes_status_to_json(const OptionCodesSyncStatus& status) {
  return Json{{"updated", status.updated},
              {"count", status.count},
              {"cached_at", status.cached_at},
              {"source", status.source}};
}

Json app_profile_status_to_json(const ZezuvAppProfileSyncStatus& status) {
  Json out{{"updated", status.updated},
           {"stale", status.stale},
           {"source", status.source},
           {"cached_at", status.cached_at},
           {"profile", app_profile_to_json(status.profile)}};
  if (status.error) out["error"] = *status.error;
  return out;
}

// --- addresses ---

std::string option_codes_url() {
  return endpoint_from_env("ZEZUV_OPTION_CODES_URL", kOptionCodesPath);
}

std::string app_profile_url() {
  return endpoint_from_env("ZEZUV_APP_PROFILE_URL", kAppProfilePath);
}

// --- the app profile ---

ZezuvAppProfile default_app_profile() {
  return ZezuvAppProfile{"4.53.1-4047",
                         "Zezuv/4.53.1 (com.zezuvmotors.zezuv; build:4047; Android 14)",
                         "ZezuvApp/4.53.1-4047/4047/android/14"};
}

std::optional<ZezuvAppProfile> app_profile_from_json(const Json& profile_object) {
  auto version = first_trimmed_text(profile_object, "app_version", "appVersion");
  if (!version) return std::nullopt;
  const std::size_t dash = version->rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string number = trimmed(std::string_view(*version).substr(0, dash));
  const std::string build = trimmed(std::string_view(*version).substr(dash + 1));
  if (number.empty() || !all_ascii_digits(build)) return std::nullopt;

  ZezuvAppProfile profile;
  profile.app_version = *version;
  profile.user_agent =
      first_trimmed_text(profile_object, "user_agent", "userAgent")
          .value_or(fmt::format("Zezuv/{} (com.zezuvmotors.zezuv; build:{}; Android 14)", number,
                                build));
  profile.x_zezuv_user_agent =
      first_trimmed_text(profile_object, "x_zezuv_user_agent", "xZezuvUserAgent")
          .value_or(fmt::format("ZezuvApp/{}/{}/android/14", profile.app_version, build));
  // These texts become request headers: one that could end a header line is refused whole.
  if (!profile_is_safe(profile)) return std::nullopt;
  return profile;
}

// --- synchronisations ---

OptionCodesSyncOutcome sync_option_codes(bool force) {
  const std::string url = option_codes_url();
  const std::string host = url_host(url);
  const AppPaths paths = app_paths();
  const std::optional<CachedOptionCodes> cached = load_cached_option_codes(paths);

  if (!force && cached && !file_is_stale(paths.option_codes_cache_path, kReferenceDataMaxAge)) {
    return cache_status(*cached);
  }
  auto answer = fetch_option_codes(url);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (auto error = answer_error(*answer)) {
    return std::unexpected(recorded_error(labels::kOptionCodesSync, host, *error));
  }
  EntriesByCode& entries = answer->entries;
  // An empty list would blank every label the user sees; a cache that has labels is kept and
  // the service asked again next time (the file stays stale).
  if (entries.empty() && cached && cached->count > 0) return cache_status(*cached);

  OptionCodesCacheHead head;
  const Json* fetched_at = json_member(answer->head, "fetched_at");
  head.fetched_at =
      fetched_at && fetched_at->is_string() ? fetched_at->get<std::string>() : now_text();
  if (const Json* last = json_member(answer->head, "last_updated"); last && last->is_string()) {
    head.last_updated = last->get<std::string>();
  }
  // Written straight from the entries, each let go once written: the digest that tells whether
  // they changed is made on the way.
  const std::uint64_t count = entries.size();
  EntriesDigest digest;
  std::optional<OptionCodeEntry> current;
  auto saved = save_option_codes_cache(paths, head, [&]() -> const OptionCodeEntry* {
    if (entries.empty()) return nullptr;
    current = std::move(entries.extract(entries.begin()).mapped());
    digest.add(*current);
    return &*current;
  });
  if (!saved) {
    return std::unexpected(
        NetError{std::string(labels::kOptionCodesSync), host, std::move(saved).error(),
                 NetFailure::NotSaved, 0, {}});
  }
  const bool updated = !cached || cached->count != count || cached->digest != digest.finish() ||
                       cached->head.last_updated != head.last_updated;
  return OptionCodesSyncStatus{updated, count, head.fetched_at, "remote"};
}

ZezuvAppProfileSyncStatus sync_zezuv_app_profile(bool force) {
  const std::string url = app_profile_url();
  const std::string host = url_host(url);
  const AppPaths paths = app_paths();
  const std::optional<ZezuvAppProfileCache> cached = load_app_profile_cache(paths);

  if (!force && cached && !file_is_stale(paths.app_profile_cache_path, kReferenceDataMaxAge)) {
    return app_profile_status_from_cache(*cached, "cache", false, false, std::nullopt);
  }
  const auto fallback = [&](std::string error) {
    if (cached)
      return app_profile_status_from_cache(*cached, "cache", false, true, std::move(error));
    return ZezuvAppProfileSyncStatus{false, true, "embedded-default", now_text(),
                                     default_app_profile(), std::move(error)};
  };

  // An answer of a few fields, read as one: its own small limit keeps its parsed form small.
  auto answer = get_json(url, labels::kAppProfileSync, std::nullopt, kDefaultAttempts,
                         BodyLimit{kSmallAnswerLimit});
  if (!answer) return fallback(std::move(answer).error().message);
  const Json* ok = json_member(*answer, "ok");
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    return fallback(recorded_error(labels::kAppProfileSync, host, kProfileEndpointError).message);
  }
  const Json* profile_object = json_member(*answer, "zezuv_app_profile");
  if (!profile_object) profile_object = json_member(*answer, "profile");
  if (!profile_object) profile_object = &*answer;
  auto profile = app_profile_from_json(*profile_object);
  if (!profile) {
    return fallback(recorded_error(labels::kAppProfileSync, host, kProfileMissingFields).message);
  }

  ZezuvAppProfileCache document;
  document.fetched_at = trimmed_text(*answer, "fetched_at")
                            .or_else([&] { return trimmed_text(*profile_object, "fetched_at"); })
                            .value_or(now_text());
  document.profile = std::move(*profile);
  const bool updated = !cached || cached->profile != document.profile;
  std::optional<std::string> error;
  if (auto saved = save_app_profile_cache(paths, document); !saved) {
    error = "cache_write_failed: " + saved.error();
  }
  return app_profile_status_from_cache(document, "remote", updated, false, std::move(error));
}

RemoteConfigOutcome sync_remote_config(bool force) {
  // The option codes go to a thread of their own so both requests are in flight together; the
  // app profile runs on the caller's thread meanwhile.
  auto option_codes = std::async(std::launch::async, [force] { return sync_option_codes(force); });
  ZezuvAppProfileSyncStatus profile = sync_zezuv_app_profile(force);
  return RemoteConfigOutcome{option_codes.get(), std::move(profile)};
}

}  // namespace velk
