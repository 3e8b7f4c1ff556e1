// The order refresh: the order list and every order's details taken within the refresh's
// budgets and deadline, compared with the snapshot, recorded in the history and saved, and its
// answer written as text. One refresh runs at a time.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include "commands/history.hpp"
#include "commands/orders.hpp"
#include "commands/orders_changes.hpp"
#include "commands/orders_detail.hpp"
#include "commands/telemetry.hpp"
#include "locale.hpp"
#include "private_files.hpp"
#include "util/diff.hpp"
#include "util/files.hpp"
#include "util/option_labels.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velk {

namespace {

using orders_detail::changes_to_record;
using orders_detail::ChangesToRecord;
using orders_detail::details_diagnostic;
using orders_detail::empty_details;
using orders_detail::keep_previous_records;
using orders_detail::load_snapshot_shared;
using orders_detail::not_recorded_record;
using orders_detail::NotRecorded;
using orders_detail::reference_candidate;
using orders_detail::remember_snapshot;
using orders_detail::report_option_codes;
using orders_detail::SnapshotHandle;
using orders_detail::too_deep_message;

constexpr std::string_view kOrdersPath = "/api/1/users/orders";
constexpr std::string_view kRefreshRunning = "An order refresh is already running.";
// However many attempts were asked for, a refresh ends: after this long no request starts and
// no back-off wait ends, and the orders not asked for yet keep the details they had.
constexpr auto kRefreshDeadline = std::chrono::minutes(5);
// An answer whose text would not fit what a refresh may hold.
constexpr std::string_view kAnswerTooLarge =
    "The refresh's answer would take {} MiB of text, more than the {} MiB a refresh may hold.";
constexpr std::string_view kOutOfTime = "not requested: the refresh ran out of time";

std::optional<std::string> order_reference(const Json& element) {
  const Json* candidate = reference_candidate(element);
  if (!candidate || !candidate->is_string()) return std::nullopt;
  const auto& text = candidate->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Only one refresh at a time: two would read the same snapshot and record the same changes.
// A second one is refused at once rather than left waiting behind the first one's requests.
std::mutex& refresh_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string too_large_message(std::string_view what) {
  return fmt::format("{} would take more than {} MiB in the snapshot", what,
                     kOrderRecordTextLimit >> 20);
}

// An order's entry in the answer, counted without writing it.
std::size_t entry_text_size(const Json& record, const Json& view) {
  auto size = compact_json_text_within(
      [&](CompactJsonWriter& out) { write_order_entry(out, record, view); }, 0);
  return size ? 0 : size.error();
}

// What keeping a record costs: its text in the snapshot and its entry's in the answer.
struct KeptCost {
  std::size_t record_text = 0;
  std::size_t entry_text = 0;
};

// What a refresh has left for the records it keeps: the snapshot's text, and the answer's from
// the refresh's budget. Every record kept draws on both, fetched or kept as stored, so neither
// the snapshot nor the answer passes its bound through the order list.
struct KeptBounds {
  std::size_t snapshot_text = 0;  // of the records taken so far
  ByteBudget& budget;

  KeptCost cost(const Json& record, const Json& view) const {
    return {pretty_json_size_at(record, 2), entry_text_size(record, view)};
  }
  // Why a record of this cost cannot be kept (what is `what`), or none. Only details are
  // refused for the answer's room: an order the list holds is always answered, with the details
  // it had or none, so what the page shows never goes for a budget.
  std::optional<std::string> refusal(const KeptCost& cost, std::string_view what,
                                     bool details = false) const {
    if (cost.record_text > kOrderRecordTextLimit) return too_large_message(what);
    if (cost.record_text > kSnapshotTextLimit - snapshot_text) {
      return fmt::format("{} would take the snapshot past {} MiB", what, kSnapshotTextLimit >> 20);
    }
    if (details && cost.entry_text > budget.held_left) {
      return fmt::format("{} would take the refresh past the {} MiB it may hold", what,
                         kRefreshHoldBudget >> 20);
    }
    return std::nullopt;
  }
  void take(const KeptCost& cost) {
    snapshot_text += cost.record_text;
    budget.held_left -= std::min(budget.held_left, cost.entry_text);
  }
};

// The codes an order's view looks up, at most this many of one order: a real order lists a few
// dozen.
constexpr std::size_t kLookupCodesPerOrder = 256;

// The label maps of the codes the refresh's orders (fetched, or kept as stored) look up, not of
// the whole option-code list.
OptionLabelMaps label_maps_of(const AppPaths& paths, const std::vector<Json>& order_list,
                              const std::optional<OrdersSnapshot>& snapshot) {
  OptionCodeSet codes;
  const auto add = [&](const Json* order) {
    const Json* options = order ? json_member(*order, "mktOptions") : nullptr;
    if (options && options->is_string()) {
      add_lookup_codes(options->get_ref<const std::string&>(), codes, kLookupCodesPerOrder);
    }
  };
  for (const Json& element : order_list) add(&element);
  if (snapshot) {
    for (const auto& [reference, stored] : *snapshot) add(json_member(stored, "order"));
  }
  return load_option_label_maps(paths, &codes);
}

// Keeps to the changes the refresh records: each order's whole, while they fit the reserve of
// bytes the changes have apart from the parse's budgets. An order whose changes do not fit keeps
// its previous record in the snapshot, so the next refresh finds them again and records them
// then, while the answer shows it as fetched (`shown` takes the fetched record). Changes of one
// order past the whole reserve are left out and the snapshot moves on: they would be refused at
// every refresh, and the order would never be updated. `skipped` are the orders whose changes
// the comparison could not hold beside the others: they wait as well, but for one that alone
// passed the comparison's bound, which no refresh could record.
void record_what_fits(std::vector<ChangeView>& diffs, const std::vector<SkippedOrder>& skipped,
                      OrdersSnapshot& fetched, const OrdersSnapshot* previous,
                      const std::function<void(const std::string&, Json)>& shown, Json& debug) {
  ChangesToRecord split = changes_to_record(std::move(diffs), kChangeByteReserve);
  diffs = std::move(split.recorded);
  for (const SkippedOrder& order : skipped) {
    (order.alone ? split.too_large : split.waiting).push_back(*order.reference);
  }
  if (!split.waiting.empty()) {
    static const OrdersSnapshot kNoSnapshot;
    for (auto& [reference, record] :
         keep_previous_records(fetched, previous ? *previous : kNoSnapshot, split.waiting)) {
      shown(reference, std::move(record));
    }
    debug.push_back(not_recorded_record(
        NotRecorded::TooManyChanges,
        fmt::format("the changes of {} orders would write more than the {} MiB one refresh "
                    "records; they wait in the snapshot for the next refresh",
                    split.waiting.size(), kChangeByteReserve >> 20),
        split.waiting.size()));
  }
  if (!split.too_large.empty()) {
    debug.push_back(not_recorded_record(
        NotRecorded::TooLarge,
        fmt::format("the changes of {} orders alone would write more than the {} MiB one refresh "
                    "records; they were not recorded, and the orders are kept as fetched",
                    split.too_large.size(), kChangeByteReserve >> 20),
        split.too_large.size()));
  }
}

std::uint32_t attempts_of(std::optional<std::uint64_t> max_retries) {
  if (!max_retries) return kDefaultAttempts;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*max_retries, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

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
  ByteBudget budget{kRefreshByteBudget};
  budget.held_left = kRefreshHoldBudget;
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

  // The snapshot is read before the details: an order whose details cannot be had keeps the
  // details it had, so a failed request is not recorded as every task removed. The folder it is
  // read from is noted: changes measured from it belong only with the history of that folder.
  const auto read_from = private_folder_mark(paths.private_dir);
  SnapshotHandle snapshot_handle = load_snapshot_shared();
  const std::optional<OrdersSnapshot>& snapshot = *snapshot_handle;

  // 5. Labels and locations.
  const OptionLabelMaps maps = label_maps_of(paths, order_list, snapshot);
  auto locations_file = load_zezuv_locations(paths);
  const Json* locations =
      locations_file && locations_file->is_object() ? &*locations_file : nullptr;
  debug.push_back(Json{{"status", "zezuv_app_profile"},
                       {"app_version", profile.app_version},
                       {"source", profile_status.source},
                       {"stale", profile_status.stale}});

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
  KeptBounds bounds{0, budget};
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
  // An order that stays as stored, when its stored record still fits what is left.
  const auto keep_stored = [&](const std::string& reference, const Json* previous) {
    if (!previous) return;
    Json view = stored_order_view(*previous, maps.label_en, maps.category, locations);
    const KeptCost cost = bounds.cost(*previous, view);
    if (auto refused = bounds.refusal(cost, "the stored order")) {
      debug.push_back(details_diagnostic(reference, *refused));
      return;
    }
    bounds.take(cost);
    add_record(reference, std::move(view), *previous);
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
      keep_stored(*reference, previous);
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
    // What is kept must be what the next refresh can read and record, and what its answer can
    // carry: the record's text is bounded, and so are the whole snapshot's and the answer's.
    const auto view_of = [&](Json& kept) {
      return build_order_view(kept["order"], kept["details"], maps.label_en, maps.category,
                              locations);
    };
    Json view = view_of(record);
    KeptCost cost = bounds.cost(record, view);
    if (auto refused = bounds.refusal(cost, "order details", true); outcome.usable && refused) {
      debug.push_back(details_diagnostic(*reference, *refused));
      keep_previous_details(record);
      view = view_of(record);
      cost = bounds.cost(record, view);
    }
    if (auto refused = bounds.refusal(cost, "order")) {
      // The order itself is too large: as one nested too deep, it stays as stored, or is left out.
      debug.push_back(details_diagnostic(*reference, *refused));
      keep_stored(*reference, previous);
      continue;
    }
    bounds.take(cost);
    add_record(*reference, std::move(view), std::move(record));
  }
  order_list.clear();

  // 7. and 8. Snapshot and the empty-response rule.
  const bool had_cache = snapshot.has_value();
  // The changes point into the previous snapshot and the fetched records, which both stay until
  // the answer is written: their values are written from there into the history and the answer.
  std::vector<ChangeView> diffs;
  std::vector<SkippedOrder> skipped;
  std::optional<std::string> kept_entries;
  const OrdersSnapshot* save_target = &fetched;
  if (fetched.empty() && snapshot && !snapshot->empty()) {
    kept_entries = order_entries_text(snapshot_values(*snapshot), maps.label_en, maps.category,
                                      locations);
    debug.push_back(Json{{"status", "empty_orders_response"}, {"action", "kept_cached_orders"}});
    save_target = &*snapshot;
  } else {
    // What the changes cost (their views, and their paths and values as written into the
    // history and the answer) is drawn as they are made from what is left of the refresh's
    // budget, and at least from the changes' own reserve. The orders whose changes it could not
    // hold wait for the next refresh, as those past the reserve do.
    static const OrdersSnapshot kNoSnapshot;
    const OrdersSnapshot& previous = snapshot ? *snapshot : kNoSnapshot;
    const std::size_t left = std::max(budget.held_left, kChangeByteReserve);
    ChangeViews made = diff_order_map_views_within(previous, fetched, left);
    budget.held_left -= std::min(budget.held_left, made.bytes);
    diffs = std::move(made.views);
    skipped = std::move(made.skipped);
  }
  record_what_fits(
      diffs, skipped, fetched, snapshot ? &*snapshot : nullptr,
      [&](const std::string& reference, Json record) {
        if (const auto entry = last_entry.find(reference); entry != last_entry.end()) {
          pending[entry->second].own_record = std::move(record);
        }
      },
      debug);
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
      debug.push_back(not_recorded_record(NotRecorded::SaveFailed, appended.error()));
    } else if (const auto& kept = appended->full_history_backup) {
      debug.push_back(Json{{"status", "history_limit_reached"},
                           {"backup_path", to_valid_utf8(kept->string())}});
    } else if (appended->not_recorded) {
      // No history could ever hold them: the snapshot moves on rather than find them for ever.
      debug.push_back(not_recorded_record(NotRecorded::TooLarge, *appended->not_recorded));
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
  auto text = compact_json_text_within([&](CompactJsonWriter& out) {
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
  }, kRefreshHoldBudget);
  if (!text) {
    return fail(fmt::format(fmt::runtime(kAnswerTooLarge), (text.error() + (1u << 20) - 1) >> 20,
                            kRefreshHoldBudget >> 20));
  }
  return std::move(*text);
}

}  // namespace velk
