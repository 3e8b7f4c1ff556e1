// The kept history: the one lock and what is known of the file (its layout, or the parsed
// history, and the memo of a damaged file), reading it whole or one order at a time, converting
// the legacy form, and falling back to an earlier installation's copy. Saving and changing the
// history are apart, in history_update.cpp; they reach this state through history_detail.hpp.
#include "commands/history.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "commands/history_detail.hpp"
#include "config.hpp"
#include "util/file_stamp.hpp"
#include "util/files.hpp"

namespace velk {
namespace fs = std::filesystem;
using namespace history_detail;

namespace {

// A file without a stamp never matches, so a missing file is not taken for the damaged one. Like
// the other functions ending in _locked, it expects the caller to hold the state's mutex.
bool damaged_matches_locked(const fs::path& path, const std::optional<FileStamp>& stamp) {
  return stamp && state().damaged_stamp == stamp && state().damaged_path == path;
}

void remember_damaged_locked(const fs::path& path, const std::optional<FileStamp>& stamp) {
  state().damaged_stamp = stamp;
  state().damaged_path = path;
}

// The bytes of a range of an open file.
Result<std::string> read_range(int fd, ByteRange range) {
  // For the range 10 to 25 the buffer is 15 bytes; if the first pread gives 6, the next asks for 9
  // at offset 16. pread leaves the descriptor's own position alone.
  std::string text(range.end - range.begin, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done,
                              static_cast<off_t>(range.begin + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the range did, so it is shorter than the layout says; a
    // partial text is never returned.
    if (n <= 0) return fail("the history file changed while it was being read");
    done += static_cast<std::size_t>(n);
  }
  return text;
}

// The member of a parsed history that holds an order's list, sharing the history's lifetime.
std::shared_ptr<const Json> list_in(const HistoryHandle& history, const std::string& reference) {
  auto it = history->find(reference);
  if (it == history->end() || !it->is_array()) return nullptr;
  // The aliasing constructor points at the list but shares ownership of the whole history, so the
  // list stays valid after the cache drops that history.
  return std::shared_ptr<const Json>(history, &*it);
}

std::string utc_file_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The format gives 15 characters and a terminator, well within the buffer.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

// Gives a usable history in every case: a missing, unreadable or unparsable earlier file yields an
// empty object, so callers need not check the handle for null.
LoadedHistory fallback_history_locked() {
  HistoryState& st = state();
  const auto earlier = python_app_dir();
  const fs::path file =
      earlier ? *earlier / "data" / "private" / "zezuv_order_history.json" : fs::path();
  // Read again only when the file changed: a render asks for the history many times.
  const auto stamp = earlier ? file_stamp(file) : std::nullopt;
  // Two absent stamps compare equal, so the empty history made for a missing file is reused as
  // well, with its generation unchanged.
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
  // The number comes from the same counter as the main file's, so moving between the main history
  // and the fallback shows as a different generation.
  st.fallback_generation = ++st.generation;
  return {std::move(history), st.fallback_generation};
}

}  // namespace

namespace history_detail {

HistoryState& state() {
  static HistoryState s;
  return s;
}

// Clearing the damaged stamp too makes the next sync_locked read the file afresh instead of
// trusting an old verdict. The fallback has its own path and stamp and is left alone.
void forget_cache_locked() {
  HistoryState& st = state();
  st.cached.reset();
  st.cached_path.clear();
  st.cached_layout.reset();
  st.whole.reset();
  st.lists.clear();
  st.damaged_stamp.reset();
}

void remember_locked(const fs::path& path, const FileStamp& stamp, HistoryHandle history,
                     std::optional<HistoryLayout> layout, bool file_usable,
                     std::uint64_t generation) {
  HistoryState& st = state();
  st.cached_layout = std::move(layout);
  // A layout wins over a parsed history, so at most one of the two is held. Code that finds
  // `cached` null after a successful sync relies on this and uses the layout without a check.
  st.cached = st.cached_layout ? nullptr : std::move(history);
  // The parsed whole and the single lists belong to the previous version of the file; kept, they
  // would be served under the new generation.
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

bool open_cached_file_locked(const AppPaths& paths, OpenFile& file) {
  file.fd = ::open(paths.history_path.c_str(), O_RDONLY | O_CLOEXEC);
  // The stamp is taken from the open descriptor, not the path, so a file replaced after the last
  // sync is noticed before any range of the old layout is applied to it.
  return file.fd >= 0 && file_stamp(file.fd) == state().cached_stamp;
}

Result<Json> read_list(int fd, ByteRange range) {
  auto text = read_range(fd, range);
  if (!text) return fail(text.error());
  auto list = parse_json(*text);
  // A range that no longer parses as a list means the bytes moved under the layout, so it is
  // reported as a change of the file. The loaders answer by dropping the cache and trying again.
  if (!list || !list->is_array()) return fail("the history file changed while it was being read");
  return std::move(*list);
}

// Unlike read_list, this accepts any JSON value, because the layout records each element of a list
// whatever its type.
Result<Json> read_snapshot(int fd, ByteRange range) {
  auto text = read_range(fd, range);
  if (!text) return fail(text.error());
  auto snapshot = parse_json(*text);
  if (!snapshot) return fail("the history file changed while it was being read");
  return std::move(*snapshot);
}

Result<void> keep_file_aside(const fs::path& path, std::string_view why) {
  // The whole text is read before a name is sought, so a file that cannot be read ends in an error
  // that tells the caller not to replace it.
  auto text = read_text_file(path);
  if (!text)
    return fail(
        fmt::format("the history file cannot be read ({}), so it is not replaced", text.error()));
  const std::string base = fmt::format("{}.{}-{}", path.stem().string(), why, utc_file_stamp());
  for (int n = 1; n < 10000; ++n) {
    // With the stem "h" and the reason "legacy", the names tried are "h.legacy-<time>.json", then
    // "h.legacy-<time>-2.json" and so on, which keeps copies made within one second apart.
    const fs::path aside =
        path.parent_path() / (n == 1 ? base + ".json" : fmt::format("{}-{}.json", base, n));
    std::error_code ec;
    // symlink_status does not follow links, so even a link to nothing counts as a taken name.
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    note_private_file_write(PrivateFile::History);
    return write_file_atomic(aside, *text, FileAccess::OwnerOnly);
  }
  return fail(fmt::format("no free name to keep the {} history file aside", why));
}

// Brings the state in line with the file on disk. True means that either `cached` or
// `cached_layout` describes it; false means it is missing, unreadable or damaged, and callers turn
// to the fallback.
bool sync_locked(const AppPaths& paths) {
  const fs::path& path = paths.history_path;
  // Taken before the text is read: if the file changes in between, the remembered stamp is the
  // older one, so the next sync sees a mismatch and reads again.
  const auto stamp = file_stamp(path);
  if (cache_matches_locked(path, stamp)) return true;
  if (damaged_matches_locked(path, stamp)) return false;
  auto text = read_text_file(path);
  // The usual file is read a list at a time: only checked whole here, and laid out.
  if (text && stamp && json_text_parses(*text)) {
    // A legacy list or an object naming an order twice has no layout and goes on to the full parse
    // below.
    if (auto layout = scan_history_layout(*text, *stamp)) {
      remember_locked(path, *stamp, nullptr, std::move(layout), true, ++state().generation);
      return true;
    }
  }
  auto doc = text ? parse_json(*text) : Result<Json>(fail(text.error()));
  // Frees the raw text, which can be large, before the document is converted.
  text = Result<std::string>(std::string());
  if (!doc || !stamp) {
    // Remembering the stamp spares later calls from reading and parsing the same damaged file; a
    // changed stamp gets it tried again. Without a stamp there is nothing to recognise it by.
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
      // The save's own result is not consulted: what counts is whether the cache now describes the
      // file on disk.
      if (cache_matches_locked(path, file_stamp(path))) return true;
    }
    // Not saved: the conversion is kept for this version of the file, so it is neither converted
    // nor copied aside again on every load. The next save copies the file aside first unless
    // that has been done.
    remember_locked(path, *stamp, std::move(converted), std::nullopt, kept_aside,
                    ++state().generation);
    return true;
  }
  // Asked before the document is moved from. Valid JSON that is neither list nor object, such as a
  // bare number, is remembered as an empty history with the file marked not usable.
  const bool usable = doc->is_object();
  remember_locked(path, *stamp, std::make_shared<const Json>(history_from_value(std::move(*doc))),
                  std::nullopt, usable, ++state().generation);
  return true;
}

LoadedHistory load_locked(const AppPaths& paths) {
  HistoryState& st = state();
  // The second attempt is for a file that changed between the sync and the read: the cache is
  // dropped, so sync_locked examines the new file. If that fails too, the fallback is given.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!sync_locked(paths)) return fallback_history_locked();
    if (st.cached) return {st.cached, st.cached_generation};
    // `whole` does not own the history, so a parsed copy is shared while some caller still holds
    // it and is freed with the last of them; the state keeps only the layout.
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

}  // namespace history_detail

namespace {

// One order's list from the history load_locked would give.
LoadedOrder load_order_locked(const AppPaths& paths, const std::string& reference) {
  HistoryState& st = state();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!sync_locked(paths)) break;
    if (st.cached) return {list_in(st.cached, reference), st.cached_generation};
    if (auto held = st.whole.lock()) return {list_in(held, reference), st.cached_generation};
    // `cached` is null here after a successful sync, so the layout is set.
    const auto order = st.cached_layout->orders.find(reference);
    // An order the file does not hold gives a null list under the current generation; the fallback
    // is not searched for it, since it stands in for the whole file, not for single orders.
    if (order == st.cached_layout->orders.end() || !order->second.array) {
      return {nullptr, st.cached_generation};
    }
    // The lists are kept with the most recently used first. A hit is moved to the front, and the
    // return follows at once because the erase has invalidated the iterator.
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
        // Drops the list unused for longest. A caller still holding it is unaffected, as the
        // pointer is shared.
        if (st.lists.size() > kListsKept) st.lists.pop_back();
        return {std::move(shared), st.cached_generation};
      }
    }
    forget_cache_locked();
  }
  const LoadedHistory fallback = fallback_history_locked();
  return {list_in(fallback.history, reference), fallback.generation};
}

}  // namespace

// --- the file ---

HistoryHandle load_history() { return load_history_with_generation().history; }

LoadedHistory load_history_with_generation() {
  const AppPaths paths = app_paths();
  // Held through the sync and any parsing, so concurrent callers do not read the same file twice.
  // The returned handle remains valid after the lock is released.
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
  // The sync comes first, so the number reflects the file as it is now, even if another program
  // replaced it.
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
      // Members that hold no list are skipped, just as history_from_value erases them from a
      // parsed history, so both branches name the same orders.
      if (order.array) references.push_back(reference);
    }
    return references;
  }
  const HistoryHandle history = synced ? st.cached : fallback_history_locked().history;
  for (const auto& [reference, list] : history->items()) references.push_back(reference);
  return references;
}

OrderHistory history_from_value(Json document) {
  if (document.is_object()) {
    for (auto it = document.begin(); it != document.end();) {
      // erase gives the iterator after the removed member; advancing the erased one would be
      // invalid.
      it = it->is_array() ? std::next(it) : document.erase(it);
    }
    return document;
  }
  OrderHistory history = Json::object();
  if (!document.is_array()) return history;
  // The orders snapshot is read only here, for the legacy form, whose snapshots are not grouped by
  // order.
  const auto references = load_order_references();
  for (const Json& element : document) {
    if (!element.is_object()) continue;
    auto ts_it = element.find("timestamp");
    const std::string ts =
        ts_it != element.end() && ts_it->is_string() ? ts_it->get<std::string>() : "";
    auto changes = element.find("changes");
    if (changes == element.end() || !changes->is_array()) continue;
    // One legacy snapshot may touch several orders: changes to A, B and A become a snapshot of two
    // changes under A and one of a single change under B, both with the same timestamp.
    for (auto& [reference, group] : group_changes_by_order(*changes, references)) {
      if (group.empty()) continue;
      Json& list = history[reference];
      // operator[] creates a null member for an order met for the first time; it is made a list
      // before the append. Appending keeps each order's snapshots in document order.
      if (!list.is_array()) list = Json::array();
      list.push_back(Json{{"changes", Json(std::move(group))}, {"timestamp", ts}});
    }
  }
  return history;
}

}  // namespace velk
