// The snapshot file "zezuv_orders.json": reading it (legacy arrays, details times of earlier
// versions), keeping its parse while the file is unchanged, and staging and saving it. The
// refresh and the cached answer both read it through the parse kept here.
#include <fmt/format.h>

#include <mutex>
#include <unordered_set>

#include "commands/orders.hpp"
#include "commands/orders_detail.hpp"
#include "private_files.hpp"
#include "util/file_stamp.hpp"
#include "util/files.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace orders_detail {

// "/order/referenceNumber", or the top-level "referenceNumber" only when the pointer resolves
// to nothing; a present value of another type is not replaced.
const Json* reference_candidate(const Json& element) {
  if (const Json* nested = json_at_pointer(element, "/order/referenceNumber")) return nested;
  return json_member(element, "referenceNumber");
}

}  // namespace orders_detail

namespace {

using orders_detail::LoadedSnapshot;
using orders_detail::SnapshotHandle;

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

SnapshotCache& snapshot_cache() {
  static SnapshotCache cache;
  return cache;
}

// Files of earlier versions do not say when each order's details arrived: the file was written
// by the refresh that last took them, so its modification time stands in. Read once per file, when
// a record first needs it.
class DetailsReceivedFiller {
 public:
  explicit DetailsReceivedFiller(const fs::path& path) : path_(path) {}

  void fill(Json& stored) {
    if (!stored.is_object() || !stored.contains("details") ||
        stored.contains(kDetailsReceivedKey) || details_missing(stored)) {
      return;
    }
    if (!written_) written_ = modification_time();
    if (!written_->is_null()) stored[std::string(kDetailsReceivedKey)] = *written_;
  }

 private:
  Json modification_time() const {
    std::error_code error;
    const auto modified = fs::last_write_time(path_, error);
    if (error) return nullptr;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::file_clock::to_sys(modified).time_since_epoch())
                        .count();
    if (ms < 0) return nullptr;
    return Json(static_cast<std::uint64_t>(ms));
  }

  const fs::path& path_;
  std::optional<Json> written_;
};

void fill_details_received(OrdersSnapshot& snapshot, const fs::path& path) {
  DetailsReceivedFiller filler(path);
  for (auto& [reference, stored] : snapshot) filler.fill(stored);
}

// The key of the element at `index` of a legacy array: its reference, else "legacy-<index>", made
// unique among the keys taken before it with "-<n>".
template <class Taken>
std::string legacy_key(const Json& element, std::size_t index, const Taken& taken) {
  const Json* candidate = orders_detail::reference_candidate(element);
  std::string key = candidate && candidate->is_string() ? candidate->get<std::string>()
                                                        : fmt::format("legacy-{}", index);
  if (!taken(key)) return key;
  for (std::size_t n = 1;; ++n) {
    std::string unique = fmt::format("{}-{}", key, n);
    if (!taken(unique)) return unique;
  }
}

// The file's text is let go once parsed, and the records are moved out of the parsed document:
// the largest snapshot is held once at a time, not as text, document and copy together.
std::optional<OrdersSnapshot> read_snapshot_file(const fs::path& path) {
  Result<Json> document = [&]() -> Result<Json> {
    VELK_TRY(const std::string text, read_text_file(path));
    return parse_json(text);
  }();
  if (!document) return std::nullopt;
  OrdersSnapshot snapshot = snapshot_from_value(std::move(*document));
  fill_details_received(snapshot, path);
  return snapshot;
}

}  // namespace

namespace orders_detail {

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

namespace {

// Ends a parse nested deeper than parse_json takes.
struct TooDeep {};

}  // namespace

bool for_each_snapshot_record(const fs::path& path,
                              const std::function<void(std::string key, Json&& record)>& each) {
  auto text = read_text_file(path);
  // What parse_json refuses besides what the parser does: a byte-order mark, a NUL byte, and
  // nesting past its depth (below).
  if (!text || text->starts_with("\xEF\xBB\xBF") || text->find('\0') != std::string::npos) {
    return false;
  }
  DetailsReceivedFiller filler(path);
  std::unordered_set<std::string> legacy_keys;
  const auto taken = [&](const std::string& key) { return legacy_keys.contains(key); };
  Json::value_t top = Json::value_t::null;
  std::string key;
  std::size_t index = 0;
  const auto hand_on = [&](Json& record) {
    Json value = std::move(record);
    if (top == Json::value_t::array) {
      key = legacy_key(value, index++, taken);
      legacy_keys.insert(key);
    }
    filler.fill(value);
    each(key, std::move(value));
  };
  // Each member (or element) of the top level goes to `each` as soon as it is read and is
  // dropped from the document, which so never holds more than one record.
  const Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event,
                                               Json& parsed) -> bool {
    using Event = Json::parse_event_t;
    const bool opens = event == Event::object_start || event == Event::array_start;
    if (opens && static_cast<std::size_t>(depth) >= kMaxJsonDepth) throw TooDeep{};
    if (depth == 0 && opens) {
      top = event == Event::object_start ? Json::value_t::object : Json::value_t::array;
      return true;
    }
    if (depth != 1 || top == Json::value_t::null) return true;
    if (event == Event::key) {
      key = parsed.get<std::string>();
      return true;
    }
    if (event == Event::value || event == Event::object_end || event == Event::array_end) {
      hand_on(parsed);
      return false;
    }
    return true;
  };
  try {
    // What is left of the document is its emptied top level, or a discarded value when the text
    // does not parse.
    const Json rest = Json::parse(text->begin(), text->end(), callback, /*allow_exceptions=*/false);
    if (rest.is_discarded()) return false;
  } catch (const TooDeep&) {
    return false;
  }
  return true;
}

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

}  // namespace orders_detail

using orders_detail::load_snapshot_shared;

// --- the snapshot file ---

OrdersSnapshot snapshot_from_value(Json document) {
  if (document.is_object()) return std::move(document.get_ref<OrdersSnapshot&>());
  OrdersSnapshot snapshot;
  if (!document.is_array()) return snapshot;
  const auto taken = [&](const std::string& key) { return snapshot.contains(key); };
  for (std::size_t i = 0; i < document.size(); ++i) {
    std::string key = legacy_key(document[i], i, taken);
    snapshot.emplace(std::move(key), std::move(document[i]));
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

}  // namespace velk
