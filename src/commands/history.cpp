#include "commands/history.hpp"

#include "commands/auth.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <type_traits>
#include <ctime>

#include "commands/history_visibility.hpp"
#include "config.hpp"
#include "private_files.hpp"
#include "util/file_stamp.hpp"
#include "util/files.hpp"
#include "util/history_labels.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoMatchingEntry = "No matching history entry found.";

// How many lists read from the file are kept: a page asks for one order at a time, often twice
// in a row (its rows, then its timeline), and an order of a long history is megabytes parsed.
constexpr std::size_t kListsKept = 2;

// The one lock of the history file and what is known of it. Every read-modify-write cycle, the
// backup it may take and the restore run under the lock, so the order refresh (a worker task)
// and the history commands (main thread) never lose each other's changes.
struct HistoryState {
  std::mutex& mutex = private_file_mutex(PrivateFile::History);
  // The file the cache describes, and whether it is a usable history: false when it is no
  // usable history (a JSON scalar), which a save keeps aside.
  fs::path cached_path;
  FileStamp cached_stamp;
  bool cached_file_usable = true;
  std::uint64_t cached_generation = 0;
  // Where each order's list sits in that file, so lists are read one at a time...
  std::optional<HistoryLayout> cached_layout;
  // ...or, for a file that cannot be read that way (a legacy file converted but not saved, an
  // order named twice), the parsed history.
  HistoryHandle cached;
  // The last whole history parsed from the file of the layout, for as long as a caller holds it.
  std::weak_ptr<const OrderHistory> whole;
  // The lists read last from the file of the layout, newest first.
  std::deque<std::pair<std::string, std::shared_ptr<const Json>>> lists;
  // A primary file that could not be read or parsed, remembered by its stamp like a good one:
  // a render asks for the history many times, and a damaged file would be parsed each time.
  std::optional<FileStamp> damaged_stamp;
  fs::path damaged_path;
  // The earlier installation's history (or the empty history when there is none), read while
  // the primary file is missing or unusable; kept while that file's stamp stays the same.
  HistoryHandle fallback;
  fs::path fallback_path;
  std::optional<FileStamp> fallback_stamp;
  // Counts the histories handed out: one number per history value, never reused.
  std::uint64_t generation = 0;
  std::uint64_t fallback_generation = 0;
};

HistoryState& state() {
  static HistoryState s;
  return s;
}

void forget_cache_locked() {
  HistoryState& st = state();
  st.cached.reset();
  st.cached_path.clear();
  st.cached_layout.reset();
  st.whole.reset();
  st.lists.clear();
  st.damaged_stamp.reset();
}

bool damaged_matches_locked(const fs::path& path, const std::optional<FileStamp>& stamp) {
  return stamp && state().damaged_stamp == stamp && state().damaged_path == path;
}

void remember_damaged_locked(const fs::path& path, const std::optional<FileStamp>& stamp) {
  state().damaged_stamp = stamp;
  state().damaged_path = path;
}

// Remembers the file at `path` by its stamp, with its layout or else its parsed history.
void remember_locked(const fs::path& path, const FileStamp& stamp, HistoryHandle history,
                     std::optional<HistoryLayout> layout, bool file_usable,
                     std::uint64_t generation) {
  HistoryState& st = state();
  st.cached_layout = std::move(layout);
  st.cached = st.cached_layout ? nullptr : std::move(history);
  st.whole.reset();
  st.lists.clear();
  st.cached_path = path;
  st.cached_stamp = stamp;
  st.cached_file_usable = file_usable;
  st.cached_generation = generation;
}

bool cache_matches_locked(const fs::path& path, const std::optional<FileStamp>& stamp) {
  return (state().cached || state().cached_layout) && stamp && state().cached_path == path &&
         state().cached_stamp == *stamp;
}

// An open file descriptor, closed when it goes.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the history file into `file`; true when it is the file the cache describes.
bool open_cached_file_locked(const AppPaths& paths, OpenFile& file) {
  file.fd = ::open(paths.history_path.c_str(), O_RDONLY | O_CLOEXEC);
  return file.fd >= 0 && file_stamp(file.fd) == state().cached_stamp;
}

// The bytes of a range of an open file.
Result<std::string> read_range(int fd, ByteRange range) {
  std::string text(range.end - range.begin, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done,
                              static_cast<off_t>(range.begin + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("the history file changed while it was being read");
    done += static_cast<std::size_t>(n);
  }
  return text;
}

// An order's list as the file behind `fd` holds it at `range`.
Result<Json> read_list(int fd, ByteRange range) {
  auto text = read_range(fd, range);
  if (!text) return fail(text.error());
  auto list = parse_json(*text);
  if (!list || !list->is_array()) return fail("the history file changed while it was being read");
  return std::move(*list);
}

// The member of a parsed history that holds an order's list, sharing the history's lifetime.
std::shared_ptr<const Json> list_in(const HistoryHandle& history, const std::string& reference) {
  auto it = history->find(reference);
  if (it == history->end() || !it->is_array()) return nullptr;
  return std::shared_ptr<const Json>(history, &*it);
}

bool is_blank(const Json* value) {
  if (!value || value->is_null()) return true;
  if (value->is_string()) return trim_unicode(value->get_ref<const std::string&>()).empty();
  if (value->is_array() || value->is_object()) return value->empty();
  return false;
}

bool digits_only(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value as a change stores it: itself, or its compact text when the file has no room for it.
Json storable_value(const Json& value) {
  if (json_depth(value) <= kHistoryValueDepth &&
      (!value.is_structured() ||
       pretty_json_size_at(value, 2 * kHistoryValueEnclosing) <= kHistoryValueTextLimit)) {
    return value;
  }
  return Json(compact_json(value));
}

Json storable_value(Json&& value) {
  if (json_depth(value) <= kHistoryValueDepth &&
      (!value.is_structured() ||
       pretty_json_size_at(value, 2 * kHistoryValueEnclosing) <= kHistoryValueTextLimit)) {
    return std::move(value);
  }
  return Json(compact_json(value));
}

bool starts_with_rn(std::string_view text) {
  return text.size() >= 2 && (text[0] == 'R' || text[0] == 'r') &&
         (text[1] == 'N' || text[1] == 'n');
}

std::string utc_file_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

// A history file about to be replaced by something other than its own changes (it is no usable
// history, or it is the legacy form being converted) is copied beside itself first, so whatever
// the user had in it can still be recovered by hand.
Result<void> keep_file_aside(const fs::path& path, std::string_view why) {
  auto text = read_text_file(path);
  if (!text)
    return fail(
        fmt::format("the history file cannot be read ({}), so it is not replaced", text.error()));
  const std::string base = fmt::format("{}.{}-{}", path.stem().string(), why, utc_file_stamp());
  for (int n = 1; n < 10000; ++n) {
    const fs::path aside =
        path.parent_path() / (n == 1 ? base + ".json" : fmt::format("{}-{}.json", base, n));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    return write_file_atomic(aside, *text, FileAccess::OwnerOnly);
  }
  return fail(fmt::format("no free name to keep the {} history file aside", why));
}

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


// `known_usable` is what the caller already knows of the file on disk, to spare a re-read. With
// the layout of that file (open as `source_fd`) and the edits made since, only the edited parts
// are formatted, and the orders missing from `orders` are copied as the file has them.
Result<void> save_locked(const AppPaths& paths, const HistoryOrders& orders, BackupIfGrowing backup,
                         std::optional<bool> known_usable = std::nullopt,
                         const HistoryLayout* layout = nullptr, const HistoryEdits* edits = nullptr,
                         int source_fd = -1, BackupRemovalFailures* failures = nullptr,
                         bool* past_limit = nullptr) {
  const fs::path& path = paths.history_path;
  if (source_fd < 0) layout = nullptr;
  // What is written must read back: a value deeper than the reader takes is refused here.
  auto text = history_text(orders, layout, layout ? edits : nullptr);
  if (!text) {
    forget_cache_locked();
    return fail(fmt::format("the history cannot be saved: {}", text.error()));
  }
  // ...and what is written must be importable again: nothing past the limit is written.
  if (text->size > kMaxHistoryFileBytes) {
    if (past_limit) *past_limit = true;
    return fail(fmt::format(
        "the history cannot be saved: it would be larger than {} MiB, the most the program "
        "reads back; the change was not recorded",
        kMaxHistoryFileBytes >> 20));
  }
  const auto stamp = file_stamp(path);
  if (stamp && !(known_usable ? *known_usable : file_is_usable_history_locked(path, stamp))) {
    if (auto kept = keep_file_aside(path, "unreadable"); !kept) {
      forget_cache_locked();
      return kept;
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
      return made;
    }
  }
  auto staged = stage_history_text(path, *text, layout, source_fd);
  Result<void> written = staged ? staged->commit() : Result<void>(fail(staged.error()));
  if (!written) {
    forget_cache_locked();
    return written;
  }
  if (auto saved = file_stamp(path)) {
    text->layout.file = *saved;
    remember_locked(path, *saved, nullptr, std::move(text->layout), true, ++state().generation);
  } else {
    forget_cache_locked();
  }
  return {};
}

LoadedHistory fallback_history_locked() {
  HistoryState& st = state();
  const auto earlier = python_app_dir();
  const fs::path file =
      earlier ? *earlier / "data" / "private" / "zezuv_order_history.json" : fs::path();
  // Read again only when the file changed: a render asks for the history many times.
  const auto stamp = earlier ? file_stamp(file) : std::nullopt;
  if (st.fallback && st.fallback_path == file && st.fallback_stamp == stamp) {
    return {st.fallback, st.fallback_generation};
  }
  HistoryHandle history;
  if (stamp) {
    if (auto text = read_text_file(file)) {
      if (auto doc = parse_json(*text)) {
        history = std::make_shared<const Json>(history_from_value(std::move(*doc)));
      }
    }
  }
  if (!history) history = std::make_shared<const Json>(Json::object());
  st.fallback = history;
  st.fallback_path = file;
  st.fallback_stamp = stamp;
  st.fallback_generation = ++st.generation;
  return {std::move(history), st.fallback_generation};
}

// Brings what is known of the history file up to the file on disk: true when the cache then
// describes it, false when the history is the fallback's (the file is missing or damaged).
bool sync_locked(const AppPaths& paths) {
  const fs::path& path = paths.history_path;
  const auto stamp = file_stamp(path);
  if (cache_matches_locked(path, stamp)) return true;
  if (damaged_matches_locked(path, stamp)) return false;
  auto text = read_text_file(path);
  // The usual file is read a list at a time: only checked whole here, and laid out.
  if (text && stamp && json_text_parses(*text)) {
    if (auto layout = scan_history_layout(*text, *stamp)) {
      remember_locked(path, *stamp, nullptr, std::move(layout), true, ++state().generation);
      return true;
    }
  }
  auto doc = text ? parse_json(*text) : Result<Json>(fail(text.error()));
  text = Result<std::string>(std::string());
  if (!doc || !stamp) {
    if (stamp) remember_damaged_locked(path, stamp);
    return false;
  }
  if (doc->is_array()) {
    auto converted = std::make_shared<const Json>(history_from_value(std::move(*doc)));
    // The converted form may not hold everything the legacy file did (changes of no known
    // order are dropped): the original is kept beside it, and without that copy nothing is
    // replaced.
    const bool kept_aside = static_cast<bool>(keep_file_aside(path, "legacy"));
    if (kept_aside) {
      (void)save_locked(paths, history_orders(*converted), BackupIfGrowing::Yes,
                        /*known_usable=*/true);
      if (cache_matches_locked(path, file_stamp(path))) return true;
    }
    // Not saved: the conversion is kept for this version of the file, so it is neither converted
    // nor copied aside again on every load. The next save copies the file aside first unless
    // that has been done.
    remember_locked(path, *stamp, std::move(converted), std::nullopt, kept_aside,
                    ++state().generation);
    return true;
  }
  const bool usable = doc->is_object();
  remember_locked(path, *stamp, std::make_shared<const Json>(history_from_value(std::move(*doc))),
                  std::nullopt, usable, ++state().generation);
  return true;
}

// The whole history; a file that changes while it is read is read again.
LoadedHistory load_locked(const AppPaths& paths) {
  HistoryState& st = state();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!sync_locked(paths)) return fallback_history_locked();
    if (st.cached) return {st.cached, st.cached_generation};
    if (auto held = st.whole.lock()) return {std::move(held), st.cached_generation};
    OpenFile file;
    if (open_cached_file_locked(paths, file)) {
      auto text = read_range(file.fd, {0, static_cast<std::uint64_t>(st.cached_stamp.size)});
      auto doc = text ? parse_json(*text) : Result<Json>(fail(text.error()));
      if (doc && doc->is_object()) {
        text = Result<std::string>(std::string());
        auto history = std::make_shared<const Json>(history_from_value(std::move(*doc)));
        st.whole = history;
        return {std::move(history), st.cached_generation};
      }
    }
    forget_cache_locked();
  }
  return fallback_history_locked();
}

// One order's list from the history load_locked would give.
LoadedOrder load_order_locked(const AppPaths& paths, const std::string& reference) {
  HistoryState& st = state();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!sync_locked(paths)) break;
    if (st.cached) return {list_in(st.cached, reference), st.cached_generation};
    if (auto held = st.whole.lock()) return {list_in(held, reference), st.cached_generation};
    const auto order = st.cached_layout->orders.find(reference);
    if (order == st.cached_layout->orders.end() || !order->second.array) {
      return {nullptr, st.cached_generation};
    }
    for (auto it = st.lists.begin(); it != st.lists.end(); ++it) {
      if (it->first != reference) continue;
      auto found = std::move(*it);
      st.lists.erase(it);
      st.lists.push_front(std::move(found));
      return {st.lists.front().second, st.cached_generation};
    }
    OpenFile file;
    if (open_cached_file_locked(paths, file)) {
      if (auto list = read_list(file.fd, order->second.list)) {
        auto shared = std::make_shared<const Json>(std::move(*list));
        st.lists.emplace_front(reference, shared);
        if (st.lists.size() > kListsKept) st.lists.pop_back();
        return {std::move(shared), st.cached_generation};
      }
    }
    forget_cache_locked();
  }
  const LoadedHistory fallback = fallback_history_locked();
  return {list_in(fallback.history, reference), fallback.generation};
}

// Calls fn(change, key, timestamp) for every change of the order's snapshots that the mode
// shows, in file order; fn returns false to stop the walk.
template <class Fn>
void walk_visible_changes(const Json& snapshots, std::string_view today, bool details_mode,
                          bool all_keys_mode, Fn&& fn) {
  static const std::string empty;
  for (const Json& snapshot : snapshots) {
    if (!snapshot.is_object()) continue;
    auto ts_it = snapshot.find("timestamp");
    const std::string& ts = ts_it != snapshot.end() && ts_it->is_string()
                                ? ts_it->get_ref<const std::string&>()
                                : empty;
    auto changes = snapshot.find("changes");
    if (changes == snapshot.end() || !changes->is_array()) continue;
    for (const Json& change : *changes) {
      const std::string* key =
          visible_change_key_ref(change, ts, today, details_mode, all_keys_mode);
      if (key && !fn(change, *key, ts)) return;
    }
  }
}

template <class Fn>
void walk_visible_changes_mut(Json& snapshots, std::string_view today, bool details_mode,
                              bool all_keys_mode, Fn&& fn) {
  static const std::string empty;
  for (std::size_t index = 0; index < snapshots.size(); ++index) {
    Json& snapshot = snapshots[index];
    if (!snapshot.is_object()) continue;
    auto ts_it = snapshot.find("timestamp");
    const std::string ts =
        ts_it != snapshot.end() && ts_it->is_string() ? ts_it->get<std::string>() : empty;
    auto changes = snapshot.find("changes");
    if (changes == snapshot.end() || !changes->is_array()) continue;
    for (Json& change : *changes) {
      if (visible_change_key_ref(change, ts, today, details_mode, all_keys_mode) &&
          !fn(change, index)) {
        return;
      }
    }
  }
}

std::optional<Json> row_value(const Json& change, const char* member) {
  auto it = change.find(member);
  if (it == change.end()) return std::nullopt;
  if (it->is_string()) return Json(normalize_timestamp(it->get_ref<const std::string&>()));
  return *it;
}

HistoryRow make_row(const Json& change, const std::string& key, const std::string& ts,
                    bool share_mode, bool all_keys_mode) {
  HistoryRow row;
  auto op = change.find("operation");
  if (op != change.end() && op->is_string()) row.operation = op->get<std::string>();
  if (row.operation == "changed") {
    auto old_it = change.find("old_value");
    auto new_it = change.find("value");
    if (is_blank(old_it == change.end() ? nullptr : &*old_it)) {
      row.operation = "added";
    } else if (is_blank(new_it == change.end() ? nullptr : &*new_it)) {
      row.operation = "removed";
    }
  }
  row.ignored = is_ignored_history_key(key);
  const std::string* label = all_keys_mode ? nullptr : history_label_of(key);
  row.key = label ? *label : key;
  row.value = row_value(change, "value");
  row.old_value = row_value(change, "old_value");
  if (share_mode && !all_keys_mode && sensitive_field_labels().contains(key)) {
    if (row.value && row.value->is_string()) row.value.reset();
    if (row.old_value && row.old_value->is_string()) row.old_value.reset();
  }
  row.timestamp = ts;
  return row;
}

}  // namespace

// --- the file ---

HistoryHandle load_history() { return load_history_with_generation().history; }

LoadedHistory load_history_with_generation() {
  const AppPaths paths = app_paths();
  std::lock_guard lock(state().mutex);
  return load_locked(paths);
}

LoadedOrder load_order_history(const std::string& order_reference) {
  const AppPaths paths = app_paths();
  std::lock_guard lock(state().mutex);
  return load_order_locked(paths, order_reference);
}

std::uint64_t history_generation() {
  const AppPaths paths = app_paths();
  std::lock_guard lock(state().mutex);
  if (!sync_locked(paths)) return fallback_history_locked().generation;
  return state().cached_generation;
}

std::vector<std::string> history_order_references() {
  const AppPaths paths = app_paths();
  std::lock_guard lock(state().mutex);
  std::vector<std::string> references;
  const HistoryState& st = state();
  const bool synced = sync_locked(paths);
  if (synced && st.cached_layout) {
    for (const auto& [reference, order] : st.cached_layout->orders) {
      if (order.array) references.push_back(reference);
    }
    return references;
  }
  const HistoryHandle history = synced ? st.cached : fallback_history_locked().history;
  for (const auto& [reference, list] : history->items()) references.push_back(reference);
  return references;
}

Result<void> save_history(const OrderHistory& history, BackupIfGrowing backup) {
  const AppPaths paths = app_paths();
  const HistoryOrders orders = history_orders(history);
  std::lock_guard lock(state().mutex);
  return save_locked(paths, orders, backup);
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

void HistoryDraft::changed(const std::string& order_reference, std::size_t from) {
  auto [it, fresh] = edits_.emplace(order_reference, from);
  if (!fresh) it->second = std::min(it->second, from);
}

namespace {

// What a change does, under the history lock, when its save would pass kMaxHistoryFileBytes:
// given every order the save was to write and the edits made, it saves something else.
using AtLimit = std::function<Result<void>(HistoryOrders& orders, const HistoryEdits& edits,
                                           std::optional<bool> known_usable)>;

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
  bool past_limit = false;
  if (auto written = save_locked(paths, orders, backup, usable, layout ? &*layout : nullptr,
                                 &edits, source.fd, failures, &past_limit);
      !written) {
    if (!past_limit || !at_limit) return written;
    VELK_CHECK(at_limit(orders, edits, usable));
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

}  // namespace

Result<void> update_history(const std::function<Result<bool>(HistoryDraft&)>& change,
                            BackupIfGrowing backup, BackupRemovalFailures* failures,
                            const std::function<Result<void>()>& saved) {
  const AppPaths paths = app_paths();
  std::lock_guard lock(state().mutex);
  return update_history_locked(paths, change, backup, failures, nullptr, saved);
}

OrderHistory history_from_value(Json document) {
  if (document.is_object()) {
    for (auto it = document.begin(); it != document.end();) {
      it = it->is_array() ? std::next(it) : document.erase(it);
    }
    return document;
  }
  OrderHistory history = Json::object();
  if (!document.is_array()) return history;
  const auto references = load_order_references();
  for (const Json& element : document) {
    if (!element.is_object()) continue;
    auto ts_it = element.find("timestamp");
    const std::string ts =
        ts_it != element.end() && ts_it->is_string() ? ts_it->get<std::string>() : "";
    auto changes = element.find("changes");
    if (changes == element.end() || !changes->is_array()) continue;
    for (auto& [reference, group] : group_changes_by_order(*changes, references)) {
      if (group.empty()) continue;
      Json& list = history[reference];
      if (!list.is_array()) list = Json::array();
      list.push_back(Json{{"changes", Json(std::move(group))}, {"timestamp", ts}});
    }
  }
  return history;
}

namespace {

// Reads the references of the orders snapshot as the file streams by, without building it: the
// snapshot can be large, and only a key and a text or two of each entry are wanted. The rules
// are those of a parsed document: an entry's "/order/referenceNumber" when that resolves,
// else its "referenceNumber"; a name given twice counts with its last value.
class ReferenceReader final : public nlohmann::json_sax<Json> {
 public:
  std::map<std::string, std::string> references;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& text) override { return scalar(&text); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ > 3) return true;  // deeper names decide nothing
    keys_[depth_ - 1] = name;
    if (depth_ == 2 && entry_is_object_ && name == "order") {
      order_is_object_ = false;  // a later "order" replaces an earlier one
      order_reference_.reset();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The candidate of one slot: absent, or present with its text (none when it is no text).
  using Candidate = std::optional<std::optional<std::string>>;

  bool at_top_reference() const {
    return depth_ == 2 && entry_is_object_ && keys_[1] == "referenceNumber";
  }
  bool at_order_reference() const {
    return depth_ == 3 && order_is_object_ && keys_[1] == "order" && keys_[2] == "referenceNumber";
  }
  void place(const std::string* text) {
    const Candidate value = text ? Candidate(*text) : Candidate(std::optional<std::string>());
    if (at_top_reference()) top_reference_ = value;
    if (at_order_reference()) order_reference_ = value;
  }
  void start_entry(bool is_object) {
    entry_key_ = top_is_object_ ? keys_[0] : std::to_string(next_index_++);
    references.erase(entry_key_);
    entry_is_object_ = is_object;
    order_is_object_ = false;
    top_reference_.reset();
    order_reference_.reset();
  }
  void finish_entry() {
    const Candidate& candidate = order_reference_ ? order_reference_ : top_reference_;
    if (entry_is_object_ && candidate && *candidate) references[entry_key_] = **candidate;
  }
  bool scalar(const std::string* text) {
    if (depth_ == 1) {
      start_entry(false);
      return true;
    }
    place(text);
    return true;
  }
  bool open(bool is_object) {
    if (depth_ >= kMaxJsonDepth) return false;
    if (depth_ == 0) top_is_object_ = is_object;
    if (depth_ == 1) start_entry(is_object);
    if (depth_ == 2 && entry_is_object_ && keys_[1] == "order") order_is_object_ = is_object;
    place(nullptr);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) finish_entry();
    return true;
  }

  std::size_t depth_ = 0;
  std::string keys_[3];
  bool top_is_object_ = false;
  std::size_t next_index_ = 0;
  std::string entry_key_;
  bool entry_is_object_ = false;
  bool order_is_object_ = false;
  Candidate top_reference_;
  Candidate order_reference_;
};

}  // namespace

std::map<std::string, std::string> load_order_references() {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen(app_paths().orders_path.c_str(), "rbe"), &std::fclose);
  if (!file) return {};
  // A leading byte-order mark makes the file no JSON here, as for every reader of the program.
  const int first = std::fgetc(file.get());
  if (first == 0xEF) return {};
  if (first != EOF) std::ungetc(first, file.get());
  ReferenceReader reader;
  try {
    if (!Json::sax_parse(file.get(), &reader, Json::input_format_t::json, /*strict=*/true)) return {};
  } catch (const std::exception&) {
    return {};
  }
  return std::move(reader.references);
}

namespace {

// The order a change belongs to and its key as stored there.
struct HistoryPlace {
  std::string reference;
  std::string key;
};
std::optional<HistoryPlace> history_place(const std::string& key,
                                          const std::string* order_reference,
                                          const std::map<std::string, std::string>& references) {
  const auto dot = key.find('.');
  const std::string segment = key.substr(0, dot);
  std::string reference;
  const auto mapped = references.find(segment);
  if (order_reference) {
    reference = *order_reference;
  } else if (segment.empty()) {
    return std::nullopt;
  } else if (mapped != references.end()) {
    reference = mapped->second;
  } else if (starts_with_rn(segment) || digits_only(segment)) {
    reference = segment;
  } else {
    return std::nullopt;
  }
  const bool relative = segment == reference || mapped != references.end() ||
                        starts_with_rn(segment) || digits_only(segment);
  std::string stored_key =
      !relative ? key : dot == std::string::npos ? std::string() : key.substr(dot + 1);
  return HistoryPlace{std::move(reference), std::move(stored_key)};
}

// With `take`, the values are moved out of the changes (which the caller gives up).
template <class Changes>
std::map<std::string, std::vector<Json>> group_changes(
    Changes& changes, const std::map<std::string, std::string>& references) {
  constexpr bool take = !std::is_const_v<Changes>;
  const auto stored = [](auto& value) {
    if constexpr (take) {
      return storable_value(std::move(value));
    } else {
      return storable_value(value);
    }
  };
  std::map<std::string, std::vector<Json>> groups;
  if (!changes.is_array()) return groups;
  for (auto& change : changes) {
    if (!change.is_object()) continue;
    auto key_it = change.find("key");
    if (key_it == change.end() || !key_it->is_string()) continue;
    const std::string& key = key_it->template get_ref<const std::string&>();
    auto ref_it = change.find("order_reference");
    auto place = history_place(key,
                               ref_it != change.end() && ref_it->is_string()
                                   ? &ref_it->template get_ref<const std::string&>()
                                   : nullptr,
                               references);
    if (!place) continue;

    Json rebuilt = Json::object();
    if (auto op = change.find("operation"); op != change.end()) {
      rebuilt["operation"] = stored(*op);
    }
    rebuilt["key"] = std::move(place->key);
    const std::string& reference = place->reference;
    if (auto v = change.find("value"); v != change.end()) rebuilt["value"] = stored(*v);
    if (auto v = change.find("old_value"); v != change.end()) {
      rebuilt["old_value"] = stored(*v);
    }
    groups[reference].push_back(std::move(rebuilt));
  }
  return groups;
}

}  // namespace

std::map<std::string, std::vector<Json>> group_changes_by_order(
    const Json& changes, const std::map<std::string, std::string>& references) {
  return group_changes(changes, references);
}

std::map<std::string, std::vector<Json>> group_changes_by_order(
    Json&& changes, const std::map<std::string, std::string>& references) {
  return group_changes(changes, references);
}

// --- rows ---

void to_json(OrderedJson& out, const HistoryRow& row) {
  out = OrderedJson::object();
  out["operation"] = row.operation;
  out["key"] = row.key;
  if (row.value) out["value"] = to_ordered_json(*row.value);
  if (row.old_value) out["old_value"] = to_ordered_json(*row.old_value);
  out["timestamp"] = row.timestamp;
  out["ignored"] = row.ignored;
}

std::vector<HistoryRow> history_rows_for_order(const std::string& order_reference,
                                               bool details_mode, bool share_mode,
                                               bool all_keys_mode) {
  return history_rows_for_order_where(order_reference, details_mode, share_mode, all_keys_mode,
                                      nullptr);
}

std::vector<HistoryRow> history_rows_for_order_where(
    const std::string& order_reference, bool details_mode, bool share_mode, bool all_keys_mode,
    const std::function<bool(const std::string& key)>& want) {
  const LoadedOrder loaded = load_order_history(order_reference);
  if (!loaded.snapshots) return {};
  return history_rows_of(*loaded.snapshots, details_mode, share_mode, all_keys_mode, want);
}

std::vector<HistoryRow> history_rows_of(const Json& snapshots, bool details_mode, bool share_mode,
                                        bool all_keys_mode,
                                        const std::function<bool(const std::string& key)>& want) {
  std::vector<HistoryRow> rows;
  const std::string today = today_local_date();
  walk_visible_changes(snapshots, today, details_mode, all_keys_mode,
                       [&](const Json& change, const std::string& key, const std::string& ts) {
                         if (!want || want(key)) {
                           rows.push_back(make_row(change, key, ts, share_mode, all_keys_mode));
                         }
                         return true;
                       });
  return rows;
}

Result<HistoryAppend> append_history_changes(const Json& changes, BackupRemovalFailures* failures,
                                             AtHistoryLimit at_limit,
                                             const HistoryAppendHooks& hooks) {
  return append_history_changes(Json(changes), failures, at_limit, hooks);
}

namespace {

// Appends what `add` adds to the history, under the history lock, as append_history_changes says.
Result<HistoryAppend> append_prepared(const std::function<void(HistoryDraft&)>& add,
                                      BackupRemovalFailures* failures, AtHistoryLimit at_limit,
                                      const HistoryAppendHooks& hooks) {
  HistoryAppend outcome;
  const AppPaths paths = app_paths();
  // The appended snapshots are the lists' ends from their edit on: they alone make the new
  // history. The full one goes into a backup first, so nothing of it is lost, and only when the
  // new one fits: changes that fit no history are left out rather than kept aside for nothing.
  const AtLimit start_anew = [&](HistoryOrders& orders, const HistoryEdits& edits,
                                 std::optional<bool> known_usable) -> Result<void> {
    HistoryOrders fresh;
    for (const auto& [reference, from] : edits) {
      OrderDraft& list = orders.at(reference);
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
    orders.clear();
    if (auto text = history_text(fresh, nullptr, nullptr); !text) {
      return fail(fmt::format("the history cannot be saved: {}", text.error()));
    } else if (text->size > kMaxHistoryFileBytes) {
      outcome.not_recorded = fmt::format(
          "the changes of this refresh alone would make a history larger than {} MiB, the most "
          "the program reads back; they were not recorded",
          kMaxHistoryFileBytes >> 20);
      return {};
    }
    auto kept = create_history_backup(paths, std::string(kHistoryFullTag), failures);
    if (!kept || !*kept) {
      return fail(fmt::format(
          "the history has reached its limit of {} MiB and could not be kept aside to start a "
          "new one ({}); the change was not recorded",
          kMaxHistoryFileBytes >> 20, kept ? "there is no private folder" : kept.error()));
    }
    VELK_CHECK(save_locked(paths, fresh, BackupIfGrowing::No, known_usable));
    outcome.full_history_backup = std::move(**kept);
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

// The pretty text of one appended snapshot ({"changes": [...], "timestamp": ...}) where it stands
// in the file, as pretty_json_at(snapshot, 4) gives it for the snapshot
// append_history_changes would make of the same changes; each value written from where it is.
std::string formatted_snapshot(const std::vector<std::pair<const ChangeView*, std::string>>& changes,
                               const std::string& timestamp) {
  std::string out;
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            nlohmann::detail::error_handler_t::replace);
  const auto dump = [&](const Json& value, unsigned indent) {
    writer.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, /*indent_step=*/2, indent);
  };
  // As the change stores it: trimmed when a text, its compact text when the file has no room.
  const auto value = [&](const Json& compared) {
    if (compared.is_string()) {
      dump(normalize_diff_value(compared), 10);
    } else if (json_depth(compared) <= kHistoryValueDepth &&
               (!compared.is_structured() ||
                pretty_json_size_at(compared, 2 * kHistoryValueEnclosing) <=
                    kHistoryValueTextLimit)) {
      dump(compared, 10);
    } else {
      dump(Json(compact_json(compared)), 10);
    }
  };
  out += "{\n      \"changes\": [";
  bool first = true;
  for (const auto& [change, key] : changes) {
    out += first ? "\n        {\n          \"key\": " : ",\n        {\n          \"key\": ";
    first = false;
    dump(Json(key), 10);
    if (change->old_value) {
      out += ",\n          \"old_value\": ";
      value(*change->old_value);
    }
    out += ",\n          \"operation\": ";
    dump(Json(std::string(change->operation)), 10);
    if (const Json* v = change->new_value()) {
      out += ",\n          \"value\": ";
      value(*v);
    }
    out += "\n        }";
  }
  out += "\n      ],\n      \"timestamp\": ";
  dump(Json(timestamp), 6);
  out += "\n    }";
  return out;
}

}  // namespace

Result<HistoryAppend> append_history_change_views(const std::vector<ChangeView>& changes,
                                                  BackupRemovalFailures* failures,
                                                  AtHistoryLimit at_limit,
                                                  const HistoryAppendHooks& hooks) {
  if (changes.empty()) return append_history_changes(Json::array(), failures, at_limit, hooks);
  const auto references = load_order_references();
  std::map<std::string, std::vector<std::pair<const ChangeView*, std::string>>> groups;
  for (const ChangeView& change : changes) {
    auto place = history_place(change.key, change.order_reference, references);
    if (!place) continue;
    groups[std::move(place->reference)].emplace_back(&change, std::move(place->key));
  }
  HistoryAppend outcome;
  if (groups.empty()) {
    // As for changes that hold nothing to store: the history is still read.
    (void)history_generation();
    if (hooks.saved && (!hooks.wanted || hooks.wanted())) VELK_CHECK(hooks.saved());
    return outcome;
  }
  const std::string today = today_local_date();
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

// --- commands ---

OrderedJson history_get_by_order(std::string order_reference, std::optional<bool> details_mode,
                                 std::optional<bool> share_mode,
                                 std::optional<bool> all_keys_mode) {
  OrderedJson out = OrderedJson::array();
  for (const HistoryRow& row :
       history_rows_for_order(order_reference, details_mode.value_or(false),
                              share_mode.value_or(false), all_keys_mode.value_or(false))) {
    out.push_back(OrderedJson(row));
  }
  return out;
}

Result<void> history_delete_entry(std::string order_reference, std::uint64_t view_index,
                                  std::optional<bool> details_mode,
                                  std::optional<bool> all_keys_mode) {
  const std::string today = today_local_date();
  return update_history(
      [&](HistoryDraft& history) -> Result<bool> {
        Json* list = history.find(order_reference);
        if (!list) return fail(kNoMatchingEntry);
        std::uint64_t seen = 0;
        bool marked = false;
        walk_visible_changes_mut(*list, today, details_mode.value_or(false),
                                 all_keys_mode.value_or(false),
                                 [&](Json& change, std::size_t snapshot) {
                                   if (seen++ != view_index) return true;
                                   change["hidden"] = true;
                                   history.changed(order_reference, snapshot);
                                   marked = true;
                                   return false;
                                 });
        if (!marked) return fail(kNoMatchingEntry);
        return true;
      },
      BackupIfGrowing::No);
}

Result<void> history_add_manual_entry(std::string order_reference, std::string date,
                                      std::string text) {
  const std::string note = trimmed(text);
  if (note.empty()) return fail("Manual entry text is empty.");
  std::string timestamp = trimmed(date);
  if (timestamp.empty()) timestamp = today_local_date();
  Json snapshot = {{"changes", Json::array({Json{{"key", "manual.note"},
                                                 {"old_value", nullptr},
                                                 {"operation", "added"},
                                                 {"value", note}}})},
                   {"timestamp", timestamp}};
  return update_history(
      [&](HistoryDraft& history) -> Result<bool> {
        history.append(order_reference, std::move(snapshot));
        return true;
      },
      BackupIfGrowing::Yes);
}

Result<void> history_append(Json changes) {
  VELK_CHECK(append_history_changes(changes));
  return {};
}

OrderedJson history_list_backups() {
  OrderedJson out = OrderedJson::array();
  for (const BackupInfo& info : list_history_backups(app_paths().data_dir)) {
    out.push_back(OrderedJson(info));
  }
  return out;
}

BackupStatus history_backup_status() { return history_backup_status_for(app_paths()); }

Result<void> history_restore_backup(std::string backup_dir) {
  // The token file is not restored, so the tokens in memory stay what they were.
  return restore_history_backup(app_paths(), backup_dir);
}

}  // namespace velk
