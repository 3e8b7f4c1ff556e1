// Appending the changes of a refresh: one snapshot dated today per order, made from change
// records or written as text straight from the compared values, and, for a refresh at the
// history's limit, the full history kept in a backup and a new one started.
#include <fmt/format.h>

#include "commands/history.hpp"
#include "commands/history_detail.hpp"
#include "config.hpp"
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
Result<HistoryAppend> append_prepared(const std::function<void(HistoryDraft&)>& add,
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
  std::lock_guard lock(state().mutex);
  VELK_CHECK(update_history_locked(
      paths,
      [&](HistoryDraft& history) -> Result<bool> {
        if (hooks.wanted && !hooks.wanted()) return false;
        add(history);
        return true;
      },
      BackupIfGrowing::Yes, failures,
      at_limit == AtHistoryLimit::StartAnew ? start_anew : AtLimit(), hooks.saved));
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
        for (auto& [reference, group] : groups) {
          if (group.empty()) continue;
          history.append(reference,
                         Json{{"changes", Json(std::move(group))}, {"timestamp", today}});
        }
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

// The pretty text of one appended snapshot ({"changes": [...], "timestamp": ...}) where it stands
// in the file, as pretty_json_at(snapshot, 4) gives it for the snapshot
// append_history_changes would make of the same changes; each value written from where it is.
void write_formatted_snapshot(const std::vector<PlacedChange>& changes,
                              const std::string& timestamp,
                              nlohmann::detail::output_adapter_t<char> out) {
  nlohmann::detail::serializer<Json> writer(out, ' ', nlohmann::detail::error_handler_t::replace);
  const auto text = [&](std::string_view piece) {
    out->write_characters(piece.data(), piece.size());
  };
  const auto dump = [&](const Json& value, unsigned indent) {
    writer.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, /*indent_step=*/2, indent);
  };
  // As the change stores it: trimmed when a text, its compact text when the file has no room.
  const auto value = [&](const Json& compared) {
    if (compared.is_string()) {
      dump(normalize_diff_value(compared), 10);
    } else if (stored_as_itself(compared)) {
      dump(compared, 10);
    } else {
      dump(Json(compact_json(compared)), 10);
    }
  };
  text("{\n      \"changes\": [");
  bool first = true;
  for (const auto& [change, skipped] : changes) {
    text(first ? "\n        {\n          \"key\": " : ",\n        {\n          \"key\": ");
    first = false;
    dump(Json(change->key().substr(skipped)), 10);
    if (change->old_value) {
      text(",\n          \"old_value\": ");
      value(*change->old_value);
    }
    text(",\n          \"operation\": ");
    dump(Json(std::string(change->operation)), 10);
    if (const Json* v = change->new_value()) {
      text(",\n          \"value\": ");
      value(*v);
    }
    text("\n        }");
  }
  text("\n      ],\n      \"timestamp\": ");
  dump(Json(timestamp), 6);
  text("\n    }");
}

// What a serializer writes, only counted.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++size_; }
  void write_characters(const char*, std::size_t length) override { size_ += length; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

std::size_t formatted_snapshot_size(const std::vector<PlacedChange>& changes,
                                    const std::string& timestamp) {
  auto counter = std::make_shared<CountingOutput>();
  write_formatted_snapshot(changes, timestamp, counter);
  return counter->size();
}

std::string formatted_snapshot(const std::vector<PlacedChange>& changes,
                               const std::string& timestamp) {
  std::string out;
  out.reserve(formatted_snapshot_size(changes, timestamp));
  write_formatted_snapshot(changes, timestamp, nlohmann::detail::output_adapter<char>(out));
  return out;
}

}  // namespace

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
    group = {};
  }
  return append_prepared(
      [&](HistoryDraft& history) {
        for (auto& [reference, text] : texts) history.append_formatted(reference, std::move(text));
      },
      failures, at_limit, hooks);
}

}  // namespace velk
