// The cached orders as the page asks for them at every start: the entries of the stored snapshot,
// made once per snapshot file, label maps and delivery locations and kept until one of them
// changes.
#include <map>
#include <mutex>

#include "commands/orders.hpp"
#include "commands/orders_detail.hpp"
#include "util/file_stamp.hpp"
#include "util/option_labels.hpp"

namespace velk {

std::string stored_order_entries_text(const OrdersSnapshot& snapshot) {
  const AppPaths paths = app_paths();
  const OptionLabelMaps maps = load_option_label_maps(paths);
  auto locations_file = load_zezuv_locations(paths);
  const Json* locations =
      locations_file && locations_file->is_object() ? &*locations_file : nullptr;
  return order_entries_text(snapshot_values(snapshot), maps.label_en, maps.category, locations);
}

namespace {

// What the entries are made of: the snapshot file, the label maps (the option-code cache, else
// the shipped folder) and the delivery locations. Taken before those are read, so a write that
// lands during the read is seen by the next call.
struct EntryInputs {
  std::optional<FileStamp> snapshot;
  std::optional<FileStamp> option_codes_cache;
  std::optional<FileStamp> option_codes_dir;
  std::optional<FileStamp> locations;
  bool operator==(const EntryInputs&) const = default;
};

EntryInputs entry_inputs(const AppPaths& paths) {
  return EntryInputs{file_stamp(paths.orders_path), file_stamp(paths.option_codes_cache_path),
                     file_stamp(paths.option_codes_dir), file_stamp(paths.locations_path)};
}

// The entries of the snapshot file, made record by record as the file is read: the snapshot is
// never held whole, nor kept (the page shows the entries; a refresh reads the file for itself).
// None when the file holds no order.
std::optional<std::string> entries_text_from_file(const AppPaths& paths) {
  const OptionLabelMaps maps = load_option_label_maps(paths);
  auto locations_file = load_zezuv_locations(paths);
  const Json* locations =
      locations_file && locations_file->is_object() ? &*locations_file : nullptr;
  std::map<std::string, std::string> entries;  // in the snapshot's order of references
  const bool read = orders_detail::for_each_snapshot_record(
      paths.orders_path, [&](std::string key, Json&& record) {
        const Json view = stored_order_view(record, maps.label_en, maps.category, locations);
        entries.insert_or_assign(std::move(key), compact_json_text([&](CompactJsonWriter& out) {
                                   write_order_entry(out, record, view);
                                 }));
      });
  if (!read || entries.empty()) return std::nullopt;
  std::size_t size = entries.size() + 1;
  for (const auto& [reference, entry] : entries) size += entry.size();
  std::string text;
  text.reserve(size);
  text += '[';
  for (auto it = entries.begin(); it != entries.end(); it = entries.erase(it)) {
    if (text.size() > 1) text += ',';
    text += it->second;
  }
  text += ']';
  return text;
}

// The answer of the last call, kept with what it was made of.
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
  const AppPaths paths = app_paths();
  EntryInputs inputs = entry_inputs(paths);
  if (cache.text && cache.inputs == inputs && inputs.snapshot) return cache.text;
  std::optional<std::string> text = entries_text_from_file(paths);
  cache.text = std::make_shared<const std::string>(text ? std::move(*text) : std::string("null"));
  cache.inputs = std::move(inputs);
  return cache.text;
}

bool has_cached_orders() { return *orders_get_cached_text() != "null"; }

}  // namespace velk
