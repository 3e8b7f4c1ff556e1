// Saving and changing the history: the save that rewrites only the orders changed (keeping a
// file that is no history aside, and a backup before growth), the draft a change works on, read
// one order at a time, and the read-modify-write cycle under the history lock.
#include "commands/history.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/history_detail.hpp"
#include "config.hpp"
#include "util/file_stamp.hpp"
#include "util/files.hpp"

namespace velk {
namespace fs = std::filesystem;
using namespace history_detail;

namespace {

// Whether the file now at `path` is a history (object or legacy array), reading it if needed.
bool file_is_usable_history_locked(const fs::path& path, const std::optional<FileStamp>& stamp) {
  if (cache_matches_locked(path, stamp)) return state().cached_file_usable;
  // A file remembered as damaged is read again before it is set aside: the memo saves reads,
  // it does not decide what is kept.
  auto text = read_text_file(path);
  if (!text) return false;
  auto doc = parse_json(*text);
  return doc && (doc->is_object() || doc->is_array());
}

}  // namespace

namespace history_detail {

std::string history_past_limit_message() {
  return fmt::format(
      "the history cannot be saved: it would be larger than {} MiB, the most the program reads "
      "back; the change was not recorded",
      kMaxHistoryFileBytes >> 20);
}

Result<void> message_of(SaveResult saved) {
  if (!saved) return fail(std::move(saved).error().message);
  return {};
}

namespace {

std::unexpected<HistorySaveRefusal> refuse(
    std::string message, HistorySaveRefusal::Kind kind = HistorySaveRefusal::Kind::Failed) {
  return std::unexpected(HistorySaveRefusal{kind, std::move(message)});
}

}  // namespace

// `known_usable` is what the caller already knows of the file on disk, to spare a re-read. With
// the layout of that file (open as `source_fd`) and the edits made since, only the edited parts
// are formatted, and the orders missing from `orders` are copied as the file has them.
SaveResult save_locked(const AppPaths& paths, const HistoryOrders& orders, BackupIfGrowing backup,
                       std::optional<bool> known_usable, const HistoryLayout* layout,
                       const HistoryEdits* edits, int source_fd, BackupRemovalFailures* failures) {
  const fs::path& path = paths.history_path;
  note_private_file_write(PrivateFile::History);
  if (source_fd < 0) layout = nullptr;
  // What is written must read back: a value deeper than the reader takes is refused here.
  auto text = history_text(orders, layout, layout ? edits : nullptr);
  if (!text) {
    forget_cache_locked();
    return refuse(fmt::format("the history cannot be saved: {}", text.error()));
  }
  // ...and what is written must be importable again: nothing past the limit is written.
  if (text->size > kMaxHistoryFileBytes) {
    return refuse(history_past_limit_message(), HistorySaveRefusal::Kind::PastLimit);
  }
  const auto stamp = file_stamp(path);
  if (stamp && !(known_usable ? *known_usable : file_is_usable_history_locked(path, stamp))) {
    if (auto kept = keep_file_aside(path, "unreadable"); !kept) {
      forget_cache_locked();
      return refuse(std::move(kept).error());
    }
  }
  // The file's text T is everything but the last "\n".
  if (backup == BackupIfGrowing::Yes && stamp && stamp->size > 0 &&
      text->size - 1 > static_cast<std::uint64_t>(stamp->size)) {
    (void)create_history_backup(paths, std::nullopt, failures);
  }
  // The history lives in the private folder: recreate it owner-only if it went missing.
  std::error_code ec;
  if (!fs::is_directory(path.parent_path(), ec)) {
    if (auto made = create_folder(path.parent_path(), FileAccess::OwnerOnly); !made) {
      forget_cache_locked();
      return refuse(std::move(made).error());
    }
  }
  auto staged = stage_history_text(path, *text, layout, source_fd);
  Result<void> written = staged ? staged->commit() : Result<void>(fail(staged.error()));
  if (!written) {
    forget_cache_locked();
    return refuse(std::move(written).error());
  }
  if (auto saved = file_stamp(path)) {
    text->layout.file = *saved;
    remember_locked(path, *saved, nullptr, std::move(text->layout), true, ++state().generation);
  } else {
    forget_cache_locked();
  }
  return {};
}

}  // namespace history_detail

Result<void> save_history(const OrderHistory& history, BackupIfGrowing backup) {
  const AppPaths paths = app_paths();
  const HistoryOrders orders = history_orders(history);
  std::lock_guard lock(state().mutex);
  return message_of(save_locked(paths, orders, backup));
}

// What update_history does with a draft besides the change's own calls.
struct HistoryDraftAccess {
  // The order's list from where the draft reads the history: none when it has no such order, or
  // when the list cannot be read (then the draft holds the error).
  static std::optional<Json> take(HistoryDraft& draft, const std::string& reference) {
    if (!draft.layout_) {
      auto it = draft.whole_.find(reference);
      if (it == draft.whole_.end()) return std::nullopt;
      Json list = std::move(*it);
      draft.whole_.erase(it);
      if (!list.is_array()) return std::nullopt;
      return list;
    }
    const auto order = draft.layout_->orders.find(reference);
    if (order == draft.layout_->orders.end() || !order->second.array) return std::nullopt;
    auto list = read_list(draft.fd_, order->second.list);
    if (!list) {
      if (!draft.error_) draft.error_ = list.error();
      return std::nullopt;
    }
    return std::move(*list);
  }

  static void read_by_layout(HistoryDraft& draft, const HistoryLayout& layout, int fd) {
    draft.layout_ = &layout;
    draft.fd_ = fd;
  }
  static void read_from(HistoryDraft& draft, Json whole) { draft.whole_ = std::move(whole); }
  static const std::optional<std::string>& error(const HistoryDraft& draft) { return draft.error_; }
  static HistoryEdits edits(HistoryDraft& draft) { return std::move(draft.edits_); }

  // Every order the save writes: without a layout, the orders never asked for as well.
  static HistoryOrders orders(HistoryDraft& draft) {
    for (auto& [reference, list] : draft.whole_.get_ref<Json::object_t&>()) {
      if (list.is_array()) draft.orders_.emplace(reference, OrderDraft{std::move(list), 0});
    }
    draft.whole_ = Json::object();
    return std::move(draft.orders_);
  }
};

namespace {

// Snapshots given as text become values, so the list can be edited as a whole.
Result<void> settle_formatted(OrderDraft& draft) {
  for (const std::string& text : draft.formatted) {
    VELK_TRY(Json snapshot, parse_json(text));
    draft.snapshots.push_back(std::move(snapshot));
  }
  draft.formatted.clear();
  return {};
}

}  // namespace

Json* HistoryDraft::find(const std::string& order_reference) {
  if (auto it = orders_.find(order_reference); it != orders_.end()) {
    OrderDraft& draft = it->second;
    if (auto settled = settle_formatted(draft); !settled) {
      if (!error_) error_ = settled.error();
      return nullptr;
    }
    if (draft.base > 0) {
      // Appended to before: the earlier snapshots are read now.
      auto earlier = HistoryDraftAccess::take(*this, order_reference);
      if (!earlier) return nullptr;
      for (Json& snapshot : draft.snapshots) earlier->push_back(std::move(snapshot));
      draft.snapshots = std::move(*earlier);
      draft.base = 0;
    }
    return &draft.snapshots;
  }
  auto list = HistoryDraftAccess::take(*this, order_reference);
  if (!list) return nullptr;
  return &orders_.emplace(order_reference, OrderDraft{std::move(*list), 0}).first->second.snapshots;
}

void HistoryDraft::append(const std::string& order_reference, Json snapshot) {
  auto it = orders_.find(order_reference);
  if (it == orders_.end()) {
    OrderDraft draft;
    if (!layout_) {
      if (auto list = HistoryDraftAccess::take(*this, order_reference)) {
        draft.snapshots = std::move(*list);
      }
    } else if (auto order = layout_->orders.find(order_reference);
               order != layout_->orders.end() && order->second.array) {
      draft.base = order->second.snapshots.size();
    }
    it = orders_.emplace(order_reference, std::move(draft)).first;
  }
  OrderDraft& draft = it->second;
  if (!draft.formatted.empty()) {
    draft.formatted.push_back(pretty_json_at(snapshot, 4));
    changed(order_reference, draft.base + draft.snapshots.size() + draft.formatted.size() - 1);
    return;
  }
  changed(order_reference, draft.base + draft.snapshots.size());
  draft.snapshots.push_back(std::move(snapshot));
}

void HistoryDraft::append_formatted(const std::string& order_reference, std::string text) {
  append(order_reference, Json::object());  // the list made or found, the edit noted
  OrderDraft& draft = orders_.at(order_reference);
  if (draft.formatted.empty()) {
    draft.snapshots.erase(draft.snapshots.size() - 1);
    draft.formatted.push_back(std::move(text));
  } else {
    draft.formatted.back() = std::move(text);
  }
}

std::optional<Json> HistoryDraft::snapshot_from_end(const std::string& order_reference,
                                                    std::size_t back) {
  std::size_t in_file = 0;  // the snapshots of the list still where the file has them
  if (auto it = orders_.find(order_reference); it != orders_.end()) {
    const OrderDraft& draft = it->second;
    if (back < draft.formatted.size()) {
      auto snapshot = parse_json(draft.formatted[draft.formatted.size() - 1 - back]);
      return snapshot ? std::optional<Json>(std::move(*snapshot)) : std::nullopt;
    }
    back -= draft.formatted.size();
    if (back < draft.snapshots.size()) return draft.snapshots[draft.snapshots.size() - 1 - back];
    back -= draft.snapshots.size();
    in_file = draft.base;
  } else if (!layout_) {
    const Json* list = json_member(whole_, order_reference);
    if (!list || !list->is_array() || back >= list->size()) return std::nullopt;
    return (*list)[list->size() - 1 - back];
  } else if (auto order = layout_->orders.find(order_reference);
             order != layout_->orders.end() && order->second.array) {
    in_file = order->second.snapshots.size();
  }
  if (!layout_ || back >= in_file) return std::nullopt;
  const auto& ranges = layout_->orders.find(order_reference)->second.snapshots;
  auto snapshot = read_snapshot(fd_, ranges[in_file - 1 - back]);
  return snapshot ? std::optional<Json>(std::move(*snapshot)) : std::nullopt;
}

void HistoryDraft::changed(const std::string& order_reference, std::size_t from) {
  auto [it, fresh] = edits_.emplace(order_reference, from);
  if (!fresh) it->second = std::min(it->second, from);
}

namespace history_detail {

Result<void> update_history_locked(const AppPaths& paths,
                                   const std::function<Result<bool>(HistoryDraft&)>& change,
                                   BackupIfGrowing backup, BackupRemovalFailures* failures,
                                   const AtLimit& at_limit,
                                   const std::function<Result<void>()>& saved) {
  HistoryState& st = state();
  HistoryDraft draft;
  OpenFile source;
  std::optional<HistoryLayout> layout;
  std::optional<bool> usable;
  const bool synced = sync_locked(paths);
  if (synced && st.cached_layout) {
    if (open_cached_file_locked(paths, source)) {
      layout = *st.cached_layout;
      usable = true;
      HistoryDraftAccess::read_by_layout(draft, *layout, source.fd);
    }
  }
  if (!layout) {
    // No layout to read lists by: the change works on a copy of the whole history.
    const LoadedHistory current = load_locked(paths);
    if (cache_matches_locked(paths.history_path, file_stamp(paths.history_path))) {
      usable = st.cached_file_usable;
    }
    HistoryDraftAccess::read_from(draft, *current.history);
  }
  auto outcome = change(draft);
  if (const auto& error = HistoryDraftAccess::error(draft)) {
    forget_cache_locked();
    return fail(fmt::format("the history cannot be changed: {}", *error));
  }
  if (!outcome) return fail(std::move(outcome).error());
  if (!*outcome) return {};
  const HistoryEdits edits = HistoryDraftAccess::edits(draft);
  HistoryOrders orders = HistoryDraftAccess::orders(draft);
  if (auto written = save_locked(paths, orders, backup, usable, layout ? &*layout : nullptr,
                                 &edits, source.fd, failures);
      !written) {
    if (written.error().kind != HistorySaveRefusal::Kind::PastLimit || !at_limit) {
      return fail(std::move(written).error().message);
    }
    PastLimit past{orders, edits, layout ? &*layout : nullptr, source.fd, usable};
    VELK_CHECK(at_limit(past));
    if (saved) return saved();
    return {};
  }
  // The lists the change read whole are those of the new file too: a page asks for the order
  // it just changed.
  if (st.cached_layout) {
    for (auto& [reference, list] : orders) {
      if (list.base > 0 || !list.formatted.empty() || st.lists.size() >= kListsKept) continue;
      st.lists.emplace_back(reference, std::make_shared<const Json>(std::move(list.snapshots)));
    }
  }
  if (saved) return saved();
  return {};
}

}  // namespace history_detail

Result<void> update_history(const std::function<Result<bool>(HistoryDraft&)>& change,
                            BackupIfGrowing backup, BackupRemovalFailures* failures,
                            const std::function<Result<void>()>& saved) {
  const AppPaths paths = app_paths();
  std::lock_guard lock(state().mutex);
  return update_history_locked(paths, change, backup, failures, nullptr, saved);
}

}  // namespace velk
