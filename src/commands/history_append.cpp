// Appending the changes of a refresh: one snapshot dated today per order, made from change
// records or written as text straight from the compared values, and, for a refresh at the
// history's limit, the full history kept in a backup and a new one started.
#include <fmt/format.h>

#include <algorithm>

#include "commands/history.hpp"
#include "commands/history_detail.hpp"
#include "config.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velk {
using namespace history_detail;

Result<HistoryAppend> append_history_changes(const Json& changes, BackupRemovalFailures* failures,
                                             AtHistoryLimit at_limit,
                                             const HistoryAppendHooks& hooks) {
  return append_history_changes(Json(changes), failures, at_limit, hooks);
}

namespace {

// The snapshots the edits appended, each list's end from its edit on, taken out of the drafts.
HistoryOrders appended_alone(PastLimit& past) {
  HistoryOrders fresh;
  for (const auto& [reference, from] : past.edits) {
    OrderDraft& list = past.orders.at(reference);
    Json appended = Json::array();
    std::vector<std::string> formatted;
    const std::size_t at = from - list.base;
    for (std::size_t i = at; i < list.snapshots.size(); ++i) {
      appended.push_back(std::move(list.snapshots[i]));
    }
    for (std::size_t i = at > list.snapshots.size() ? at - list.snapshots.size() : 0;
         i < list.formatted.size(); ++i) {
      formatted.push_back(std::move(list.formatted[i]));
    }
    fresh.emplace(reference, OrderDraft{std::move(appended), 0, std::move(formatted)});
  }
  past.orders.clear();
  return fresh;
}

std::string alone_past_the_limit() {
  return fmt::format(
      "the changes of this refresh alone would make a history larger than {} MiB, the most the "
      "program reads back; they were not recorded",
      kMaxHistoryFileBytes >> 20);
}

// Appends what `add` adds to the history, under the history lock, as append_history_changes says.
Result<HistoryAppend> append_prepared(const std::function<bool(HistoryDraft&)>& add,
                                      BackupRemovalFailures* failures, AtHistoryLimit at_limit,
                                      const HistoryAppendHooks& hooks) {
  HistoryAppend outcome;
  const AppPaths paths = app_paths();
  // The full history goes into a backup, and a new one starts with what the page reads of it,
  // the newest of the rest and these changes. Should what the page reads pass the limit with
  // them, the new one holds these changes alone; changes that fit no history are left out rather
  // than kept aside for nothing.
  const AtLimit start_anew = [&](PastLimit& past) -> Result<void> {
    VELK_TRY(HistoryOrders fresh, history_to_start_anew(past, EditedSnapshots::KeptWhole));
    VELK_TRY(const HistoryText kept_text, history_text(fresh, nullptr, nullptr));
    if (kept_text.size > kMaxHistoryFileBytes) {
      fresh = appended_alone(past);
      if (auto text = history_text(fresh, nullptr, nullptr); !text) {
        return fail(fmt::format("the history cannot be saved: {}", text.error()));
      } else if (text->size > kMaxHistoryFileBytes) {
        outcome.not_recorded = alone_past_the_limit();
        return {};
      }
    }
    VELK_TRY(outcome.full_history_backup,
             start_new_history_locked(paths, fresh, past.known_usable, failures));
    return {};
  };
  // Nothing appended (every order's changes are there already) still goes with what `saved`
  // writes.
  bool wanted = true;
  bool appended = false;
  std::lock_guard lock(state().mutex);
  VELK_CHECK(update_history_locked(
      paths,
      [&](HistoryDraft& history) -> Result<bool> {
        wanted = !hooks.wanted || hooks.wanted();
        appended = wanted && add(history);
        return appended;
      },
      BackupIfGrowing::Yes, failures,
      at_limit == AtHistoryLimit::StartAnew ? start_anew : AtLimit(), hooks.saved));
  if (wanted && !appended && hooks.saved) VELK_CHECK(hooks.saved());
  return outcome;
}

}  // namespace

Result<HistoryAppend> append_history_changes(Json&& changes, BackupRemovalFailures* failures,
                                             AtHistoryLimit at_limit,
                                             const HistoryAppendHooks& hooks) {
  HistoryAppend outcome;
  const auto nothing_to_append = [&]() -> Result<HistoryAppend> {
    if (hooks.saved && (!hooks.wanted || hooks.wanted())) VELK_CHECK(hooks.saved());
    return outcome;
  };
  if (!changes.is_array() || changes.empty()) return nothing_to_append();
  auto groups = group_changes_by_order(std::move(changes), load_order_references());
  if (groups.empty()) {
    // Nothing to store, but the history is still read: a legacy file gets converted as on
    // every other load.
    (void)history_generation();
    return nothing_to_append();
  }
  const std::string today = today_local_date();
  return append_prepared(
      [&](HistoryDraft& history) {
        bool appended = false;
        for (auto& [reference, group] : groups) {
          if (group.empty()) continue;
          history.append(reference,
                         Json{{"changes", Json(std::move(group))}, {"timestamp", today}});
          appended = true;
        }
        return appended;
      },
      failures, at_limit, hooks);
}

namespace {

// One change of an order's group: the view, and how much of its path's front the history leaves
// out (the order's own segment, when the path starts with it).
struct PlacedChange {
  const ChangeView* change;
  std::size_t skipped;
};
using PlacedChanges = std::vector<PlacedChange>;

// Writes the pretty text of one appended snapshot ({"changes": [...], "timestamp": ...}) where it
// stands in the file, as pretty_json_at(snapshot, 4) gives it for the snapshot
// append_history_changes would make of the same changes; each value written from where it is.
// `out` takes pieces of text and values at their indent: a writer or a counter.
template <class Out>
void format_snapshot(Out& out, const PlacedChanges& changes, const std::string& timestamp) {
  // As the change stores it: trimmed when a text, its compact text when the file has no room.
  const auto value = [&](const Json& compared) {
    if (compared.is_string()) {
      out.dump(normalize_diff_value(compared), 10);
    } else if (stored_as_itself(compared)) {
      out.dump(compared, 10);
    } else {
      out.dump(Json(compact_json(compared)), 10);
    }
  };
  out.text("{\n      \"changes\": [");
  bool first = true;
  for (const auto& [change, skipped] : changes) {
    out.text(first ? "\n        {\n          \"key\": " : ",\n        {\n          \"key\": ");
    first = false;
    out.dump(Json(change->key().substr(skipped)), 10);
    if (change->old_value) {
      out.text(",\n          \"old_value\": ");
      value(*change->old_value);
    }
    out.text(",\n          \"operation\": ");
    out.dump(Json(std::string(change->operation)), 10);
    if (const Json* v = change->new_value()) {
      out.text(",\n          \"value\": ");
      value(*v);
    }
    out.text("\n        }");
  }
  out.text("\n      ],\n      \"timestamp\": ");
  out.dump(Json(timestamp), 6);
  out.text("\n    }");
}

// What format_snapshot writes, only counted.
struct SnapshotCounter {
  std::size_t size = 0;
  void text(std::string_view piece) { size += piece.size(); }
  void dump(const Json& value, unsigned indent) { size += pretty_json_size_at(value, indent); }
};

std::size_t formatted_snapshot_size(const PlacedChanges& changes, const std::string& timestamp) {
  SnapshotCounter out;
  format_snapshot(out, changes, timestamp);
  return out.size;
}

std::string formatted_snapshot(const PlacedChanges& changes, const std::string& timestamp) {
  struct Writer {
    std::string text_;
    nlohmann::detail::serializer<Json> writer_{nlohmann::detail::output_adapter<char>(text_), ' ',
                                               nlohmann::detail::error_handler_t::replace};
    void text(std::string_view piece) { text_ += piece; }
    void dump(const Json& value, unsigned indent) {
      writer_.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, /*indent_step=*/2, indent);
    }
  } out;
  out.text_.reserve(formatted_snapshot_size(changes, timestamp));
  format_snapshot(out, changes, timestamp);
  return std::move(out.text_);
}

// Whether a change of the file holds what `change` would store under `key`.
bool stores_change(const Json& stored, const ChangeView& change, const std::string& key) {
  if (!stored.is_object()) return false;
  // A value as format_snapshot stores it, compared without making that copy where it can.
  const auto same = [](const Json* stored_value, const Json* compared) {
    if (!stored_value || !compared) return !stored_value && !compared;
    if (compared->is_string()) {
      return stored_value->is_string() && stored_value->get_ref<const std::string&>() ==
                                              trimmed(compared->get_ref<const std::string&>());
    }
    if (stored_as_itself(*compared)) return json_equal(*stored_value, *compared);
    return stored_value->is_string() &&
           stored_value->get_ref<const std::string&>() == compact_json(*compared);
  };
  const Json* stored_key = json_member(stored, "key");
  const Json* operation = json_member(stored, "operation");
  return stored_key && stored_key->is_string() &&
         stored_key->get_ref<const std::string&>() == key && operation && operation->is_string() &&
         operation->get_ref<const std::string&>() == change.operation &&
         same(json_member(stored, "old_value"), change.old_value) &&
         same(json_member(stored, "value"), change.new_value());
}

// Whether a snapshot of the file holds exactly these changes: then an earlier refresh appended
// them and was stopped before its orders snapshot took their place (a kill between the two
// renames), and this refresh, measuring from the same orders snapshot, found them again.
bool holds_changes(const Json& snapshot, const PlacedChanges& changes) {
  const Json* stored = json_member(snapshot, "changes");
  if (!stored || !stored->is_array() || stored->size() != changes.size()) return false;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& [change, skipped] = changes[i];
    if (!stores_change((*stored)[i], *change, change->key().substr(skipped))) return false;
  }
  return true;
}

// Whether a snapshot holds the user's notes alone: a note added since the last refresh stands
// after what that refresh appended.
bool notes_alone(const Json& snapshot) {
  const Json* changes = json_member(snapshot, "changes");
  if (!changes || !changes->is_array() || changes->empty()) return false;
  return std::all_of(changes->begin(), changes->end(), [](const Json& change) {
    const Json* key = json_member(change, "key");
    return key && key->is_string() && key->get_ref<const std::string&>() == "manual.note";
  });
}

// Whether the order's last snapshot appended by a refresh already holds these changes.
bool appended_before(HistoryDraft& history, const std::string& reference,
                     const PlacedChanges& changes) {
  for (std::size_t back = 0;; ++back) {
    const std::optional<Json> snapshot = history.snapshot_from_end(reference, back);
    if (!snapshot) return false;
    if (!notes_alone(*snapshot)) return holds_changes(*snapshot, changes);
  }
}

}  // namespace

std::size_t history_snapshot_text_size(std::span<const ChangeView> changes) {
  PlacedChanges placed;
  placed.reserve(changes.size());
  for (const ChangeView& change : changes) placed.push_back({&change, 0});
  return formatted_snapshot_size(placed, today_local_date());
}

Result<HistoryAppend> append_history_change_views(const std::vector<ChangeView>& changes,
                                                  BackupRemovalFailures* failures,
                                                  AtHistoryLimit at_limit,
                                                  const HistoryAppendHooks& hooks) {
  if (changes.empty()) return append_history_changes(Json::array(), failures, at_limit, hooks);
  const auto references = load_order_references();
  std::map<std::string, std::vector<PlacedChange>> groups;
  for (const ChangeView& change : changes) {
    const std::string key = change.key();
    auto place = history_place(key, change.order_reference, references);
    if (!place) continue;
    groups[std::move(place->reference)].push_back({&change, key.size() - place->key.size()});
  }
  HistoryAppend outcome;
  if (groups.empty()) {
    // As for changes that hold nothing to store: the history is still read.
    (void)history_generation();
    if (hooks.saved && (!hooks.wanted || hooks.wanted())) VELK_CHECK(hooks.saved());
    return outcome;
  }
  const std::string today = today_local_date();
  // The texts are counted before any is made: changes that alone would pass the history's limit
  // are never written out.
  std::size_t total = 0;
  for (const auto& [reference, group] : groups) total += formatted_snapshot_size(group, today);
  if (total > kMaxHistoryFileBytes) {
    if (at_limit == AtHistoryLimit::Refuse) return fail(history_past_limit_message());
    std::lock_guard lock(state().mutex);
    if (hooks.wanted && !hooks.wanted()) return outcome;
    outcome.not_recorded = alone_past_the_limit();
    if (hooks.saved) VELK_CHECK(hooks.saved());
    return outcome;
  }
  std::map<std::string, std::string> texts;
  for (auto& [reference, group] : groups) {
    texts.emplace(reference, formatted_snapshot(group, today));
  }
  return append_prepared(
      [&](HistoryDraft& history) {
        bool appended = false;
        for (auto& [reference, text] : texts) {
          if (appended_before(history, reference, groups.at(reference))) continue;
          history.append_formatted(reference, std::move(text));
          appended = true;
        }
        return appended;
      },
      failures, at_limit, hooks);
}

}  // namespace velk
