// The cached orders as the page asks for them at every start: the entries of the stored snapshot,
// made once per snapshot, label maps and delivery locations and kept until one of them changes.
#include <mutex>

#include "commands/orders.hpp"
#include "commands/orders_detail.hpp"
#include "util/file_stamp.hpp"
#include "util/option_labels.hpp"

namespace velk {

using orders_detail::LoadedSnapshot;
using orders_detail::load_snapshot_shared;
using orders_detail::load_snapshot_with_generation;
using orders_detail::SnapshotHandle;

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
