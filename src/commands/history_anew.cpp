// A new history started when a change would take the full one past its limit: the full one is
// kept in a backup, and the new one keeps what the page reads of it (notes, hidden marks, the
// changes the milestones and the timeline are made of) and the newest of the rest, within a share
// of the limit, so that the page reads the same and the limit is far again.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "commands/derived_state.hpp"
#include "commands/history.hpp"
#include "commands/history_detail.hpp"
#include "commands/timeline.hpp"
#include "config.hpp"

namespace velk {
using namespace history_detail;

namespace {

// An order's whole list as the save was to write it: borrowed from the draft when it holds all of
// it, else made of the file's snapshots before the draft's and the draft's own.
struct WholeList {
  Json owned = Json::array();
  const Json* borrowed = nullptr;
  const Json& list() const { return borrowed ? *borrowed : owned; }
};

Result<WholeList> whole_list(const PastLimit& past, const std::string& reference) {
  WholeList out;
  const auto draft = past.orders.find(reference);
  const bool drafted = draft != past.orders.end();
  if (drafted && draft->second.base == 0 && draft->second.formatted.empty()) {
    if (draft->second.snapshots.is_array()) out.borrowed = &draft->second.snapshots;
    return out;
  }
  if (past.layout && (!drafted || draft->second.base > 0)) {
    const auto order = past.layout->orders.find(reference);
    if (order != past.layout->orders.end() && order->second.array) {
      VELK_TRY(out.owned, read_list(past.source_fd, order->second.list));
    }
    if (drafted && out.owned.size() != draft->second.base) {
      return fail("the history file changed while it was being read");
    }
  }
  if (!drafted) return out;
  if (draft->second.snapshots.is_array()) {
    for (const Json& snapshot : draft->second.snapshots) out.owned.push_back(snapshot);
  }
  for (const std::string& text : draft->second.formatted) {
    VELK_TRY(Json snapshot, parse_json(text));
    out.owned.push_back(std::move(snapshot));
  }
  return out;
}

const Json* changes_of(const Json& snapshot) {
  if (!snapshot.is_object()) return nullptr;
  const auto changes = snapshot.find("changes");
  return changes != snapshot.end() && changes->is_array() ? &*changes : nullptr;
}

std::string timestamp_of(const Json& snapshot) {
  const auto ts = snapshot.find("timestamp");
  return ts != snapshot.end() && ts->is_string() ? ts->get<std::string>() : std::string();
}

// The snapshot with only some of its changes; its other members as they were.
Json snapshot_with(const Json& snapshot, Json changes) {
  Json out = Json::object();
  for (const auto& [name, value] : snapshot.items()) {
    if (name != "changes") out[name] = value;
  }
  out["changes"] = std::move(changes);
  return out;
}

// What the user put into the history: a note, or a row hidden.
bool is_users_own(const Json& change) {
  const auto key = change.find("key");
  if (key != change.end() && key->is_string() &&
      key->get_ref<const std::string&>() == "manual.note")
    return true;
  const auto hidden = change.find("hidden");
  return hidden != change.end() && hidden->is_boolean() && hidden->get<bool>();
}

bool shown_without_details(const Json& change) {
  const auto key = change.find("key");
  return key != change.end() && key->is_string() &&
         is_tracked_history_key(key->get_ref<const std::string&>());
}

// Bytes a change takes in its snapshot's list, and a snapshot in its order's, besides its
// changes: the pretty text and the separators around it, rounded up.
std::uint64_t change_bytes(const Json& change) { return pretty_json_size_at(change, 8) + 12; }
std::uint64_t snapshot_bytes(const Json& snapshot) {
  return pretty_json_size_at(snapshot_with(snapshot, Json::array()), 4) + 24;
}
std::uint64_t order_bytes(const std::string& reference) {
  return pretty_json_size_at(Json(reference), 0) + 24;
}

// A change that goes in if there is room.
struct Candidate {
  bool shown = false;  // a row of the page without details
  std::string timestamp;
  std::uint32_t order = 0;
  std::uint32_t snapshot = 0;
  std::uint32_t change = 0;
  std::uint64_t bytes = 0;
  std::uint64_t snapshot_bytes = 0;
};

// Per order: the changes kept, as (snapshot, change) positions, and where the snapshots kept whole
// begin.
struct Kept {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;
  std::size_t whole_from = 0;
};

std::uint64_t place_of(std::uint32_t order, std::uint32_t snapshot) {
  return (static_cast<std::uint64_t>(order) << 32) | snapshot;
}

}  // namespace

namespace history_detail {

Result<HistoryOrders> history_to_start_anew(const PastLimit& past, EditedSnapshots edited) {
  std::vector<std::string> references;
  for (const auto& [reference, draft] : past.orders) references.push_back(reference);
  if (past.layout) {
    for (const auto& [reference, order] : past.layout->orders) {
      if (order.array && !past.orders.contains(reference)) references.push_back(reference);
    }
  }
  std::sort(references.begin(), references.end());

  // First each order's own: what must stay, and what may.
  std::vector<Kept> kept(references.size());
  std::vector<Candidate> candidates;
  std::unordered_set<std::uint64_t> snapshots_open;
  std::vector<bool> orders_open(references.size(), false);
  std::uint64_t used = 0;
  for (std::uint32_t k = 0; k < references.size(); ++k) {
    VELK_TRY(const WholeList whole, whole_list(past, references[k]));
    const Json& list = whole.list();
    std::size_t whole_from = list.size();
    if (edited == EditedSnapshots::KeptWhole) {
      if (const auto edit = past.edits.find(references[k]); edit != past.edits.end()) {
        whole_from = std::min(edit->second, list.size());
      }
    }
    kept[k].whole_from = whole_from;
    std::unordered_set<const Json*> read_by_page;
    const auto note = [&](const Json& change) { read_by_page.insert(&change); };
    for_each_signal_change(list, note);
    for_each_timeline_change(list, note);
    for (std::uint32_t i = 0; i < whole_from; ++i) {
      const Json* changes = changes_of(list[i]);
      if (!changes) continue;
      std::uint64_t overhead = 0;
      for (std::uint32_t j = 0; j < changes->size(); ++j) {
        const Json& change = (*changes)[j];
        if (!change.is_object()) continue;
        if (overhead == 0) overhead = snapshot_bytes(list[i]);
        if (read_by_page.contains(&change) || is_users_own(change)) {
          kept[k].changes.emplace_back(i, j);
          used += change_bytes(change);
          if (snapshots_open.insert(place_of(k, i)).second) used += overhead;
          orders_open[k] = true;
        } else {
          candidates.push_back(Candidate{shown_without_details(change), timestamp_of(list[i]), k, i,
                                         j, change_bytes(change), overhead});
        }
      }
    }
    for (std::size_t i = whole_from; i < list.size(); ++i) {
      used += pretty_json_size_at(list[i], 4) + 8;
      orders_open[k] = true;
    }
    if (orders_open[k]) used += order_bytes(references[k]);
  }

  // Then the newest of the rest while there is room, the page's own rows first. Within each kind
  // the first that does not fit ends it, so what is kept has no gaps in time.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(b.shown, b.timestamp, a.order, b.snapshot, b.change) <
           std::tie(a.shown, a.timestamp, b.order, a.snapshot, a.change);
  });
  std::optional<bool> full_for;  // the kind whose first misfit was met
  for (const Candidate& c : candidates) {
    if (full_for == c.shown) continue;
    std::uint64_t cost = c.bytes;
    const bool new_snapshot = !snapshots_open.contains(place_of(c.order, c.snapshot));
    if (new_snapshot) cost += c.snapshot_bytes;
    if (!orders_open[c.order]) cost += order_bytes(references[c.order]);
    if (used + cost > kStartedHistoryShare) {
      full_for = c.shown;
      continue;
    }
    used += cost;
    if (new_snapshot) snapshots_open.insert(place_of(c.order, c.snapshot));
    orders_open[c.order] = true;
    kept[c.order].changes.emplace_back(c.snapshot, c.change);
  }
  candidates = {};

  // Then each order's list as it is to be written, in its order.
  HistoryOrders fresh;
  for (std::uint32_t k = 0; k < references.size(); ++k) {
    if (!orders_open[k]) continue;
    auto& positions = kept[k].changes;
    std::sort(positions.begin(), positions.end());
    VELK_TRY(const WholeList whole, whole_list(past, references[k]));
    const Json& list = whole.list();
    std::vector<std::string> formatted;
    for (std::size_t at = 0; at < positions.size();) {
      const std::uint32_t i = positions[at].first;
      Json changes = Json::array();
      for (; at < positions.size() && positions[at].first == i; ++at) {
        changes.push_back((*changes_of(list[i]))[positions[at].second]);
      }
      formatted.push_back(pretty_json_at(snapshot_with(list[i], std::move(changes)), 4));
    }
    for (std::size_t i = kept[k].whole_from; i < list.size(); ++i) {
      formatted.push_back(pretty_json_at(list[i], 4));
    }
    fresh.emplace(references[k], OrderDraft{Json::array(), 0, std::move(formatted)});
  }
  return fresh;
}

Result<fs::path> start_new_history_locked(const AppPaths& paths, const HistoryOrders& fresh,
                                          std::optional<bool> known_usable,
                                          BackupRemovalFailures* failures) {
  auto kept = keep_full_history(paths, failures);
  if (!kept || !*kept) {
    return fail(fmt::format(
        "the history has reached its limit of {} MiB and could not be kept aside to start a "
        "new one ({}); the change was not recorded",
        kMaxHistoryFileBytes >> 20, kept ? "there is no private folder" : kept.error()));
  }
  VELK_CHECK(message_of(save_locked(paths, fresh, BackupIfGrowing::No, known_usable)));
  remove_superseded_backups(paths, failures);
  return std::move(**kept);
}

Result<void> update_history_starting_anew(const std::function<Result<bool>(HistoryDraft&)>& change,
                                          BackupIfGrowing backup) {
  const AppPaths paths = app_paths();
  // Even what must be kept can pass the limit (notes of tens of megabytes): the change is then
  // refused as any save past the limit is, and nothing is replaced.
  const AtLimit start_anew = [&](PastLimit& past) -> Result<void> {
    VELK_TRY(const HistoryOrders fresh,
             history_to_start_anew(past, EditedSnapshots::ChosenLikeTheRest));
    VELK_TRY(const HistoryText text, history_text(fresh, nullptr, nullptr));
    if (text.size > kMaxHistoryFileBytes) {
      // Refused by the save, with its reason, as any save past the limit is.
      return message_of(save_locked(paths, fresh, BackupIfGrowing::No, past.known_usable));
    }
    VELK_CHECK(start_new_history_locked(paths, fresh, past.known_usable, nullptr));
    return {};
  };
  std::lock_guard lock(state().mutex);
  return update_history_locked(paths, change, backup, nullptr, start_anew, {});
}

}  // namespace history_detail
}  // namespace velk
