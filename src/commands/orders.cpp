#include "commands/orders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>

#include "commands/history.hpp"
#include "commands/telemetry.hpp"
#include "locale.hpp"
#include "private_files.hpp"
#include "util/crypto.hpp"
#include "util/diff.hpp"
#include "util/encoding.hpp"
#include "util/file_stamp.hpp"
#include "util/files.hpp"
#include "util/option_labels.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOrdersPath = "/api/1/users/orders";
constexpr std::string_view kTasksPath = "/tasks";
constexpr std::string_view kReportPath = "/push/option_codes.php";
constexpr std::string_view kRefreshRunning = "An order refresh is already running.";
// However many attempts were asked for, a refresh ends: after this long no request starts and
// no back-off wait ends, and the orders not asked for yet keep the details they had.
constexpr auto kRefreshDeadline = std::chrono::minutes(5);
// A refresh whose changes would make more values than it has left.
constexpr std::string_view kTooManyChanges =
    "The orders changed in too many places for one refresh to record: the changes make {} "
    "values, more than is left of the {} a refresh may hold. They were not recorded in the "
    "history; the orders are kept as fetched.";
constexpr std::string_view kOutOfTime = "not requested: the refresh ran out of time";

// The failures of a details request that tell of the gateway rather than of the order: no
// answer, a server error (or a body that is no JSON), too many requests, a refused token.
bool is_gateway_failure(const NetError& error) {
  switch (error.kind) {
    case NetFailure::NoAnswer:
    case NetFailure::NotAsked:
      return true;
    case NetFailure::Status:
      // The client errors that are about the order asked for; every other status is the gateway's.
      return error.status != 400 && error.status != 403 && error.status != 404 &&
             error.status != 422;
    case NetFailure::NotSent:
    case NetFailure::TooManyBytes:
    case NetFailure::TooManyValues:
      return false;
  }
  return false;
}

Json empty_details() { return Json{{"tasks", Json::object()}}; }

// "/order/referenceNumber", or the top-level "referenceNumber" only when the pointer resolves
// to nothing; a present value of another type is not replaced.
const Json* reference_candidate(const Json& element) {
  if (const Json* nested = json_at_pointer(element, "/order/referenceNumber")) return nested;
  return json_member(element, "referenceNumber");
}

std::optional<std::string> order_reference(const Json& element) {
  const Json* candidate = reference_candidate(element);
  if (!candidate || !candidate->is_string()) return std::nullopt;
  const auto& text = candidate->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// --- the parsed snapshot, kept while the file is unchanged ---

using SnapshotHandle = CachedOrdersHandle;

// The parsed snapshot and its generation: a number that changes with every value the cache
// holds (a new parse or a refresh's write), so what is made of a snapshot can be kept with that
// number rather than with the snapshot itself, which would keep an old parse alive.
struct SnapshotCache {
  std::mutex mutex;
  fs::path path;
  std::optional<FileStamp> stamp;
  SnapshotHandle value;
  std::uint64_t generation = 0;  // of `value`
  std::uint64_t generations = 0;  // handed out so far
};

struct LoadedSnapshot {
  SnapshotHandle value;
  std::uint64_t generation = 0;
};

SnapshotCache& snapshot_cache() {
  static SnapshotCache cache;
  return cache;
}

// Files of earlier versions do not say when each order's details arrived: the file was written
// by the refresh that last took them, so its modification time stands in.
void fill_details_received(OrdersSnapshot& snapshot, const fs::path& path) {
  std::optional<Json> written;
  for (auto& [reference, stored] : snapshot) {
    if (!stored.is_object() || !stored.contains("details") || stored.contains(kDetailsReceivedKey) ||
        details_missing(stored)) {
      continue;
    }
    if (!written) {
      std::error_code error;
      const auto modified = fs::last_write_time(path, error);
      if (error) return;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::file_clock::to_sys(modified).time_since_epoch())
                          .count();
      if (ms < 0) return;
      written = Json(static_cast<std::uint64_t>(ms));
    }
    stored[std::string(kDetailsReceivedKey)] = *written;
  }
}

std::optional<OrdersSnapshot> read_snapshot_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto document = parse_json(*text);
  if (!document) return std::nullopt;
  OrdersSnapshot snapshot = snapshot_from_value(*document);
  fill_details_received(snapshot, path);
  return snapshot;
}

// The parsed snapshot file, shared; parsed again only when the file changed on disk. The stamp
// is taken before reading, so a write that lands during the read is seen by the next call. Every
// parse gets a generation of its own, also one that is not kept.
LoadedSnapshot load_snapshot_with_generation() {
  const fs::path path = app_paths().orders_path;
  const auto stamp = file_stamp(path);
  SnapshotCache& cache = snapshot_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.value && stamp && cache.stamp == stamp && cache.path == path) {
      return {cache.value, cache.generation};
    }
  }
  auto value = std::make_shared<const std::optional<OrdersSnapshot>>(read_snapshot_file(path));
  std::lock_guard lock(cache.mutex);
  const std::uint64_t generation = ++cache.generations;
  if (stamp) {
    cache.path = path;
    cache.stamp = stamp;
    cache.value = value;
    cache.generation = generation;
  } else {
    cache.value.reset();  // the file is gone: its parse is no longer worth keeping
  }
  return {std::move(value), generation};
}

SnapshotHandle load_snapshot_shared() { return load_snapshot_with_generation().value; }

// What was just written becomes the parsed copy, so the next load needs no parse and the
// previous snapshot is let go.
void remember_snapshot(const fs::path& path, SnapshotHandle value) {
  const auto stamp = file_stamp(path);
  SnapshotCache& cache = snapshot_cache();
  std::lock_guard lock(cache.mutex);
  if (!stamp) {
    cache.value.reset();
    return;
  }
  cache.path = path;
  cache.stamp = stamp;
  cache.value = std::move(value);
  cache.generation = ++cache.generations;
}

// --- the refresh ---

// Only one refresh at a time: two would read the same snapshot and record the same changes.
// A second one is refused at once rather than left waiting behind the first one's requests.
std::mutex& refresh_mutex() {
  static std::mutex mutex;
  return mutex;
}

Json details_diagnostic(const std::string& reference, const std::string& message) {
  return Json{{"status", "error"}, {"order_id", reference}, {"error", message}};
}

// A refused order (422) shows the gateway's reason; every other failure its message.
Json details_diagnostic(const std::string& reference, const NetError& error) {
  if (error.kind == NetFailure::Status && error.status == 422) {
    return Json{{"status", "422"}, {"order_id", reference}, {"body", error.body}};
  }
  return details_diagnostic(reference, error.message);
}

std::string too_deep_message(std::string_view what) {
  return fmt::format("{} nested more than {} levels deep", what, kOrderAnswerDepth);
}

std::string too_large_message(std::string_view what) {
  return fmt::format("{} would take more than {} MiB in the snapshot", what,
                     kOrderRecordTextLimit >> 20);
}

// The answer has a small limit of its own rather than a share of the refresh's budget: an
// acknowledgement of a few bytes is taken even when the orders spent all of that.
Json report_option_codes(const AppPaths& paths, bool consent_at_start,
                         const std::vector<std::string>& codes, const RetryLimits& retry) {
  const Json disabled = {{"status", "option_codes_report_skipped"},
                         {"reason", "telemetry_disabled"}};
  if (!consent_at_start) return disabled;
  if (codes.empty()) return Json{{"status", "option_codes_report_skipped"}, {"reason", "no_codes_found"}};
  // The user may have withdrawn consent while the refresh ran.
  if (!telemetry_consent_given(paths)) return disabled;
  auto answer = post_json(option_codes_report_url(), labels::kOptionCodesReport, std::nullopt,
                          Json{{"codes", codes}}, retry, BodyLimit{kSmallAnswerLimit});
  if (!answer) {
    return Json{{"status", "option_codes_report_failed"}, {"error", answer.error().message}};
  }
  const Json* ok = json_member(*answer, "ok");
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    return Json{{"status", "option_codes_report_failed"}, {"error", "option code report failed"}};
  }
  return Json{{"status", "option_codes_reported"}, {"count", codes.size()}};
}

std::uint32_t attempts_of(std::optional<std::uint64_t> max_retries) {
  if (!max_retries) return kDefaultAttempts;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*max_retries, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// --- request headers and the details request ---

std::string new_request_id() {
  std::string bytes = secure_random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  const std::string hex = hex_lower(bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

HeaderMap build_api_headers(std::string_view access_token, const ZezuvAppProfile& profile) {
  return HeaderMap{{"Authorization", fmt::format("Bearer {}", access_token)},
                   {"User-Agent", profile.user_agent},
                   {"X-Zezuv-User-Agent", profile.x_zezuv_user_agent},
                   {"X-Request-Id", new_request_id()}};
}

RequestLocale refresh_request_locale(const AppPaths& paths, SettingsStore& store,
                                     const std::vector<Json>& orders) {
  const std::string mode = language_api_mode_setting(store);
  const LocaleParts resolved = resolve_api_locale(paths, store);
  RequestLocale locale{resolved.language, resolved.country};
  const auto text = find_locale_value(orders);
  if (!text) return locale;
  const auto learned = learn_zezuv_locale(store, *text);
  if (!learned || mode != "zezuv") return locale;
  locale = RequestLocale{learned->language, learned->country};
  (void)settings_set_value(store, "language_api", Json(locale.language));
  (void)settings_set_value(store, "country", Json(locale.country));
  return locale;
}

std::string order_details_url(std::string_view reference, const RequestLocale& locale,
                              std::string_view app_version) {
  return fmt::format("{}{}?deviceLanguage={}&deviceCountry={}&referenceNumber={}&appVersion={}",
                     service_urls().task_gateway, kTasksPath,
                     percent_encode_unreserved(locale.language),
                     percent_encode_unreserved(locale.country),
                     percent_encode_unreserved(reference), percent_encode_unreserved(app_version));
}

OrderDetailsOutcome fetch_order_details(const std::string& reference, const RequestLocale& locale,
                                        const ZezuvAppProfile& profile,
                                        std::string_view access_token, const RetryLimits& retry,
                                        Json& debug, ByteBudget* budget) {
  // Which of the two budgets ran out: bytes received, or values parsed.
  const auto spent = [&] {
    debug.push_back(details_diagnostic(
        reference, budget->left == 0
                       ? fmt::format("the refresh has received its {} MiB", kRefreshByteBudget >> 20)
                       : fmt::format("the refresh has parsed its {} values", kRefreshValueBudget)));
    return OrderDetailsOutcome{empty_details(), false};
  };
  if (budget && (budget->exceeded || budget->left == 0 || budget->values_left == 0)) return spent();
  auto answer = get_json(order_details_url(reference, locale, profile.app_version),
                         labels::kOrderDetails, build_api_headers(access_token, profile), retry,
                         BodyLimit{kApiAnswerLimit, budget});
  if (!answer) {
    if (budget && budget->exceeded) return spent();
    debug.push_back(details_diagnostic(reference, answer.error()));
    return OrderDetailsOutcome{empty_details(), false, is_gateway_failure(answer.error())};
  }
  if (json_member(*answer, "tasks")) {
    if (json_depth(*answer) <= kOrderAnswerDepth) {
      return OrderDetailsOutcome{std::move(*answer), true};
    }
    debug.push_back(details_diagnostic(reference, too_deep_message("order details")));
    return OrderDetailsOutcome{empty_details(), false};
  }
  // An error object of the gateway: shown with empty tasks, but not taken for the order's state.
  debug.push_back(details_diagnostic(reference, "order details answer has no tasks"));
  return OrderDetailsOutcome{empty_details(), false};
}

// --- the snapshot file ---

OrdersSnapshot snapshot_from_value(const Json& document) {
  if (document.is_object()) return document.get<OrdersSnapshot>();
  OrdersSnapshot snapshot;
  if (!document.is_array()) return snapshot;
  for (std::size_t i = 0; i < document.size(); ++i) {
    const Json& element = document[i];
    const Json* candidate = reference_candidate(element);
    std::string key = candidate && candidate->is_string() ? candidate->get<std::string>()
                                                          : fmt::format("legacy-{}", i);
    if (snapshot.contains(key)) {
      std::string unique;
      for (std::size_t n = 1;; ++n) {
        unique = fmt::format("{}-{}", key, n);
        if (!snapshot.contains(unique)) break;
      }
      key = std::move(unique);
    }
    snapshot.emplace(std::move(key), element);
  }
  return snapshot;
}

std::optional<OrdersSnapshot> load_cached_orders() { return *load_snapshot_shared(); }

CachedOrdersHandle load_cached_orders_shared() { return load_snapshot_shared(); }

Result<StagedFile> stage_cached_orders(const OrdersSnapshot& snapshot) {
  // A snapshot the reader would refuse is not written: it would be lost on the next load.
  for (const auto& [reference, stored] : snapshot) VELK_CHECK(check_json_depth(stored, 1));
  return stage_pretty_json(app_paths().orders_path, snapshot, FileAccess::OwnerOnly);
}

Result<void> save_cached_orders(const OrdersSnapshot& snapshot) {
  // Staged under the lock too, so the file is made in the folder it goes into.
  return with_private_file_locked(PrivateFile::Orders, [&]() -> Result<void> {
    VELK_TRY(StagedFile staged, stage_cached_orders(snapshot));
    return staged.commit();
  });
}

// --- the option-code report ---

std::string option_codes_report_url() {
  return env_text("ZEZUV_OPTION_CODES_REPORT_URL")
      .value_or(service_urls().web_service + std::string(kReportPath));
}

std::vector<std::string> collect_option_codes(const std::vector<Json>& orders) {
  std::vector<std::string> codes;
  std::unordered_set<std::string> seen;
  const auto add_from = [&](const Json* source) {
    if (!source || !source->is_string()) return;
    std::string_view text = source->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      std::string piece(trim_unicode(text.substr(start, comma - start)));
      start = comma + 1;
      if (piece.empty()) continue;
      bool clean = true;
      for (char& c : piece) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || is_ascii_digit(c))) clean = false;
      }
      if (!clean) continue;
      if (piece.size() > 32) piece.resize(32);
      if (seen.insert(piece).second) codes.push_back(std::move(piece));
    }
  };
  for (const Json& element : orders) {
    if (!element.is_object()) continue;
    add_from(json_member(element, "mktOptions"));
    if (const Json* order = json_member(element, "order")) {
      add_from(json_member(*order, "mktOptions"));
    }
  }
  return codes;
}

// --- commands ---

Result<std::string> orders_fetch_text(std::string access_token, bool save,
                                      std::optional<std::uint64_t> max_retries,
                                      std::optional<bool> write_history) {
  std::unique_lock one_refresh(refresh_mutex(), std::try_to_lock);
  if (!one_refresh.owns_lock()) return fail(std::string(kRefreshRunning));

  // 1. Start.
  const AppPaths paths = app_paths();
  SettingsStore store = load_settings(paths.settings_path);
  (void)ui_language(paths, store);
  // Consent is read where the consent commands keep it.
  const bool consent = telemetry_consent_given(paths);
  Json debug = Json::array();
  const auto deadline = retry_clock_now() + kRefreshDeadline;

  // 2. Reference data.
  RemoteConfigOutcome sync = sync_remote_config(false);
  if (!sync.option_codes) {
    debug.push_back(Json{{"status", "option_codes_sync_warning"},
                         {"error", sync.option_codes.error().message}});
  }
  const ZezuvAppProfileSyncStatus& profile_status = sync.app_profile;
  if (profile_status.error) {
    debug.push_back(Json{{"status", "zezuv_app_profile_sync_warning"},
                         {"error", *profile_status.error},
                         {"source", profile_status.source},
                         {"stale", profile_status.stale}});
  }
  const ZezuvAppProfile& profile = profile_status.profile;
  const RetryLimits retry{attempts_of(max_retries), deadline};

  // 3. Order list. Every answer of the refresh is held once: the list is taken out of the
  // answer, each order and its details move into the fetched records, and the answer's text is
  // written from those once the files are written.
  ByteBudget budget{kRefreshByteBudget, kRefreshValueBudget};
  auto answer = get_json(service_urls().owner_api + std::string(kOrdersPath), labels::kOrdersFetch,
                         build_api_headers(access_token, profile), retry,
                         BodyLimit{kApiAnswerLimit, &budget});
  if (!answer) return fail(std::move(answer).error().message);
  std::vector<Json> order_list;
  if (auto response = answer->find("response"); response != answer->end() && response->is_array()) {
    order_list = std::move(response->get_ref<Json::array_t&>());
  }
  *answer = Json();
  // The report's codes come from every element, also those the refresh skips.
  const std::vector<std::string> codes = collect_option_codes(order_list);

  // 4. Request locale.
  const RequestLocale locale = refresh_request_locale(paths, store, order_list);

  // 5. Labels and locations.
  const OptionLabelMaps maps = load_option_label_maps(paths);
  auto locations_file = load_zezuv_locations(paths);
  const Json* locations =
      locations_file && locations_file->is_object() ? &*locations_file : nullptr;
  debug.push_back(Json{{"status", "zezuv_app_profile"},
                       {"app_version", profile.app_version},
                       {"source", profile_status.source},
                       {"stale", profile_status.stale}});

  // The snapshot is read before the details: an order whose details cannot be had keeps the
  // details it had, so a failed request is not recorded as every task removed. The folder it is
  // read from is noted: changes measured from it belong only with the history of that folder.
  const auto read_from = private_folder_mark(paths.private_dir);
  SnapshotHandle snapshot_handle = load_snapshot_shared();
  const std::optional<OrdersSnapshot>& snapshot = *snapshot_handle;

  // 6. Orders. An entry keeps its view; its order and details stay in the fetched record (or, for
  // an earlier entry of a reference listed twice, in a record of its own).
  struct PendingEntry {
    std::string reference;
    Json view;
    std::optional<Json> own_record;
  };
  std::vector<PendingEntry> pending;
  std::map<std::string, std::size_t, std::less<>> last_entry;
  OrdersSnapshot fetched;
  // A gateway that fails for several orders in a row is down: the rest are not asked, so a
  // refresh does not wait through every order's retries.
  std::size_t gateway_failures = 0;
  std::size_t snapshot_text = 0;  // of the records taken so far
  const std::string gateway_down = fmt::format(
      "not requested: the task gateway failed for {} orders in a row", kGatewayFailuresInRow);
  const auto add_record = [&](const std::string& reference, Json view, Json record) {
    if (auto it = fetched.find(reference); it != fetched.end()) {
      pending[last_entry.at(reference)].own_record = std::move(it->second);
      it->second = std::move(record);
    } else {
      fetched.emplace(reference, std::move(record));
    }
    last_entry.insert_or_assign(reference, pending.size());
    pending.push_back(PendingEntry{reference, std::move(view), std::nullopt});
  };
  for (Json& element : order_list) {
    const auto reference = order_reference(element);
    if (!reference) continue;
    const Json* previous = nullptr;
    if (snapshot) {
      if (const auto it = snapshot->find(*reference); it != snapshot->end()) previous = &it->second;
    }
    if (json_depth(element) > kOrderAnswerDepth) {
      // The files could not hold it: the order stays as stored, or is left out when it is new.
      debug.push_back(details_diagnostic(*reference, too_deep_message("order")));
      if (previous) {
        add_record(*reference,
                   stored_order_view(*previous, maps.label_en, maps.category, locations), *previous);
      }
      continue;
    }
    OrderDetailsOutcome outcome{empty_details(), false};
    if (gateway_failures >= kGatewayFailuresInRow) {
      debug.push_back(details_diagnostic(*reference, gateway_down));
    } else if (retry_clock_now() < deadline) {
      outcome =
          fetch_order_details(*reference, locale, profile, access_token, retry, debug, &budget);
      gateway_failures = outcome.gateway_failed ? gateway_failures + 1 : 0;
    } else {
      debug.push_back(details_diagnostic(*reference, std::string(kOutOfTime)));
    }
    // The record with the details it had (when it had any) in place of the fetched ones.
    // Details that never arrived are stored as such, so that no time is ever told for them.
    const auto keep_previous_details = [&](Json& record) {
      record["details"] = empty_details();
      record.erase(std::string(kDetailsReceivedKey));
      const Json* kept = previous ? json_member(*previous, "details") : nullptr;
      if (kept) {
        record["details"] = *kept;
        if (const Json* when = details_received_at(*previous)) {
          record[std::string(kDetailsReceivedKey)] = *when;
        }
      }
      if (!kept || details_missing(*previous)) {
        record.erase(std::string(kDetailsReceivedKey));
        record[std::string(kDetailsMissingKey)] = true;
      }
    };
    Json record{{"details", std::move(outcome.details)}, {"order", std::move(element)}};
    if (outcome.usable) {
      record[std::string(kDetailsReceivedKey)] = Json(now_ms());
    } else {
      keep_previous_details(record);
    }
    // What is kept must be what the next refresh can read and record: the record's text is
    // bounded, and so is the whole snapshot's.
    std::size_t size = pretty_json_size_at(record, 2);
    if (outcome.usable && (size > kOrderRecordTextLimit || size > kSnapshotTextLimit - snapshot_text)) {
      debug.push_back(details_diagnostic(
          *reference, size > kOrderRecordTextLimit
                          ? too_large_message("order details")
                          : fmt::format("order details would take the snapshot past {} MiB",
                                        kSnapshotTextLimit >> 20)));
      keep_previous_details(record);
      size = pretty_json_size_at(record, 2);
    }
    if (size > kOrderRecordTextLimit) {
      // The order itself is too large: as one nested too deep, it stays as stored, or is left out.
      debug.push_back(details_diagnostic(*reference, too_large_message("order")));
      if (previous) {
        add_record(*reference,
                   stored_order_view(*previous, maps.label_en, maps.category, locations), *previous);
      }
      continue;
    }
    snapshot_text += std::min(size, kSnapshotTextLimit - snapshot_text);
    Json view = build_order_view(record["order"], record["details"], maps.label_en, maps.category,
                                 locations);
    add_record(*reference, std::move(view), std::move(record));
  }
  order_list.clear();

  // 7. and 8. Snapshot and the empty-response rule.
  const bool had_cache = snapshot.has_value();
  // The changes point into the previous snapshot and the fetched records, which both stay until
  // the answer is written: their values are written from there into the history and the answer.
  std::vector<ChangeView> diffs;
  std::optional<std::string> kept_entries;
  const OrdersSnapshot* save_target = &fetched;
  if (fetched.empty() && snapshot && !snapshot->empty()) {
    kept_entries = order_entries_text(snapshot_values(*snapshot), maps.label_en, maps.category,
                                      locations);
    debug.push_back(Json{{"status", "empty_orders_response"}, {"action", "kept_cached_orders"}});
    save_target = &*snapshot;
  } else {
    static const OrdersSnapshot kNoSnapshot;
    diffs = diff_order_map_views(snapshot ? *snapshot : kNoSnapshot, fetched);
  }
  // What the changes make (their records, and each value written again into the history and the
  // answer) counts against what is left of the refresh's values. Past it they are not recorded,
  // but the snapshot still moves on: the same answer would be refused again at every refresh, so
  // keeping the old snapshot would stop the orders from ever being updated.
  if (const std::size_t made = change_values(diffs);
      made > budget.values_left && made > kChangeValueReserve) {
    diffs.clear();
    debug.push_back(
        Json{{"status", "history_append_failed"},
             {"error", fmt::format(fmt::runtime(kTooManyChanges), made, kRefreshValueBudget)}});
  }
  const bool changed = !diffs.empty();

  // 9. and 10. History and snapshot. The new snapshot is written to its temporary file first
  // (a full disk fails here, before anything is recorded), then the history is appended, then
  // the snapshot is renamed into place under its lock, while the append still holds the
  // history's, so a switch of the private folder takes both or neither. A failed append keeps
  // the previous snapshot, so the next refresh finds the same changes and records them then. A
  // history at its size limit is no such failure, as it would never pass: the full history is
  // kept in a backup and a new one starts with these changes.
  // When the folder was switched (a restore, an import) since the snapshot was read, neither is
  // written: the next refresh measures its changes from the snapshot now in place.
  std::optional<StagedFile> staged;
  if (save) {
    auto written = stage_cached_orders(*save_target);
    if (!written) return fail(std::move(written).error());
    staged.emplace(std::move(*written));
  }
  bool switched = false;
  const auto same_folder = [&] {
    switched = switched || !read_from || private_folder_mark(paths.private_dir) != read_from;
    return !switched;
  };
  bool committed = false;
  std::optional<std::string> commit_error;  // the append stands; the refresh fails
  const auto commit_snapshot = [&]() -> Result<void> {
    if (!staged) return {};
    return with_private_file_locked(PrivateFile::Orders, [&]() -> Result<void> {
      if (!same_folder()) return {};
      if (auto done = staged->commit(); !done) {
        commit_error = std::move(done).error();
      } else {
        committed = true;
      }
      return {};
    });
  };
  if (write_history.value_or(false) && changed) {
    BackupRemovalFailures not_removed;
    if (auto appended = append_history_change_views(diffs, &not_removed,
                                                    AtHistoryLimit::StartAnew,
                                                    {same_folder, commit_snapshot});
        !appended) {
      debug.push_back(Json{{"status", "history_append_failed"}, {"error", appended.error()}});
    } else if (const auto& kept = appended->full_history_backup) {
      debug.push_back(Json{{"status", "history_limit_reached"},
                           {"backup_path", to_valid_utf8(kept->string())}});
    } else if (appended->not_recorded) {
      // No history could ever hold them: the snapshot moves on rather than find them for ever.
      debug.push_back(
          Json{{"status", "history_append_failed"}, {"error", *appended->not_recorded}});
    }
    // The append stands; an old backup that stays only takes room until a later one goes.
    for (const BackupRemovalFailure& failure : not_removed) {
      debug.push_back(Json{{"status", "backup_removal_failed"},
                           {"path", to_valid_utf8(failure.folder.string())},
                           {"error", failure.error}});
    }
  } else {
    (void)commit_snapshot();
  }
  if (commit_error) return fail(std::move(*commit_error));
  if (switched) {
    debug.push_back(Json{{"status", "private_folder_switched"},
                         {"action", "nothing_recorded_until_the_next_refresh"}});
  }
  SnapshotHandle written;
  if (committed) {
    written = save_target == &fetched
                  ? std::make_shared<const std::optional<OrdersSnapshot>>(std::move(fetched))
                  : snapshot_handle;
    remember_snapshot(paths.orders_path, written);
  }

  // 11. Option-code report.
  debug.push_back(
      report_option_codes(paths, consent, codes, RetryLimits{kDefaultAttempts, deadline}));

  // 12. Result. Written as text straight from the records now kept (the snapshot in memory, or
  // the fetched ones when nothing was saved) and the entries' views: the entries are never built
  // as a second copy of every order and its details.
  const OrdersSnapshot& records = written ? **written : fetched;
  return compact_json_text([&](CompactJsonWriter& out) {
    out.text(R"({"debug":)");
    out.value(debug);
    out.text(R"(,"diffs":)");
    write_change_views(out, diffs);
    out.text(had_cache ? R"(,"had_cache":true,"orders":)" : R"(,"had_cache":false,"orders":)");
    if (kept_entries) {
      out.text(*kept_entries);
      out.text("}");
      return;
    }
    out.text("[");
    bool first = true;
    for (const PendingEntry& entry : pending) {
      if (!first) out.text(",");
      first = false;
      write_order_entry(out, entry.own_record ? *entry.own_record : records.at(entry.reference),
                        entry.view);
    }
    out.text("]}");
  });
}

std::string stored_order_entries_text(const OrdersSnapshot& snapshot) {
  const AppPaths paths = app_paths();
  const OptionLabelMaps maps = load_option_label_maps(paths);
  auto locations_file = load_zezuv_locations(paths);
  const Json* locations =
      locations_file && locations_file->is_object() ? &*locations_file : nullptr;
  return order_entries_text(snapshot_values(snapshot), maps.label_en, maps.category, locations);
}

namespace {

// What the entries are made of: the snapshot (its generation), the label maps (the option-code
// cache, else the shipped folder) and the delivery locations. Taken before those are read, so a
// write that lands during the read is seen by the next call.
struct EntryInputs {
  std::uint64_t snapshot_generation = 0;
  std::optional<FileStamp> option_codes_cache;
  std::optional<FileStamp> option_codes_dir;
  std::optional<FileStamp> locations;
  bool operator==(const EntryInputs&) const = default;
};

EntryInputs entry_inputs(std::uint64_t snapshot_generation) {
  const AppPaths paths = app_paths();
  return EntryInputs{snapshot_generation, file_stamp(paths.option_codes_cache_path),
                     file_stamp(paths.option_codes_dir), file_stamp(paths.locations_path)};
}

// The answer of the last call, kept with what it was made of. A new snapshot (a new parse or a
// refresh's write) has a new generation and never compares equal; the snapshot itself is not
// held, so a replaced one is let go at once.
// One call at a time reads and makes: the start makes the text ahead of the page's call, and
// that call, when it comes while the text is being made, waits for it rather than reading the
// snapshot and making every entry a second time.
struct EntriesCache {
  std::mutex making;
  std::optional<EntryInputs> inputs;
  std::shared_ptr<const std::string> text;
};

EntriesCache& entries_cache() {
  static EntriesCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const std::string> orders_get_cached_text() {
  EntriesCache& cache = entries_cache();
  std::lock_guard making(cache.making);
  const LoadedSnapshot loaded = load_snapshot_with_generation();
  const SnapshotHandle& snapshot = loaded.value;
  if (!*snapshot || (*snapshot)->empty()) return std::make_shared<const std::string>("null");
  EntryInputs inputs = entry_inputs(loaded.generation);
  if (cache.inputs == inputs) return cache.text;
  cache.text = std::make_shared<const std::string>(stored_order_entries_text(**snapshot));
  cache.inputs = std::move(inputs);
  return cache.text;
}

bool has_cached_orders() {
  const SnapshotHandle snapshot = load_snapshot_shared();
  return *snapshot && !(*snapshot)->empty();
}

}  // namespace velk
