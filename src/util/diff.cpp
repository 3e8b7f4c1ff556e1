#include "util/diff.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "util/text.hpp"

namespace velk {

void to_json(Json& out, const ChangeRecord& record) {
  out = Json::object();
  out["operation"] = record.operation;
  out["key"] = record.key;
  if (record.value) out["value"] = *record.value;
  if (record.old_value) out["old_value"] = *record.old_value;
  if (record.order_reference) out["order_reference"] = *record.order_reference;
}

Json change_records_to_json(const std::vector<ChangeRecord>& records) {
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(records.size());
  for (const auto& record : records) items.emplace_back(record);
  return out;
}

Json change_records_to_json(std::vector<ChangeRecord>&& records) {
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(records.size());
  for (auto& record : records) {
    Json item = Json::object();
    item["operation"] = std::move(record.operation);
    item["key"] = std::move(record.key);
    if (record.value) item["value"] = std::move(*record.value);
    if (record.old_value) item["old_value"] = std::move(*record.old_value);
    if (record.order_reference) item["order_reference"] = std::move(*record.order_reference);
    items.push_back(std::move(item));
  }
  records.clear();
  return out;
}

Json normalize_diff_value(const Json& value) {
  if (value.is_string()) return Json(trimmed(value.get_ref<const std::string&>()));
  return value;
}

ChangeRecord change_record_of(const ChangeView& view) {
  ChangeRecord record{std::string(view.operation), view.key(), std::nullopt, std::nullopt,
                      std::nullopt};
  if (const Json* value = view.new_value()) record.value = normalize_diff_value(*value);
  if (view.old_value) record.old_value = normalize_diff_value(*view.old_value);
  if (view.order_reference) record.order_reference = *view.order_reference;
  return record;
}

std::string ChangeView::key() const {
  std::string key;
  key.reserve((key_prefix ? key_prefix->size() : 0) + key_name.size());
  if (key_prefix) key += *key_prefix;
  key += key_name;
  return key;
}

std::size_t change_view_bytes(const ChangeView& view) {
  // The view and its place in the list (which grows by doubling) and in the history's groups.
  std::size_t bytes = 3 * sizeof(ChangeView);
  const std::string_view prefix = view.key_prefix ? std::string_view(*view.key_prefix) : "";
  const std::string_view reference =
      view.order_reference ? std::string_view(*view.order_reference) : "";
  for (const bool ascii : {true, false}) {
    // The path is written as one text: its parts' escapes add up, less one pair of quotes.
    bytes += json_string_size(prefix, ascii) + json_string_size(view.key_name, ascii) - 2;
    bytes += json_string_size(view.operation, ascii) + json_string_size(reference, ascii);
    // Member names, separators and, in the history, the indent of each line.
    bytes += ascii ? 64 : 160;
  }
  const auto value_bytes = [](const Json& value) {
    return ascii_json_size(value) + pretty_json_size_at(value, 10);
  };
  if (const Json* value = view.new_value()) bytes += value_bytes(*value);
  if (view.old_value) bytes += value_bytes(*view.old_value);
  return bytes;
}

namespace {

// One view's record; members in byte order, as a record made JSON has them.
void write_change_view(CompactJsonWriter& out, const ChangeView& view) {
  const auto normalized = [&](const Json& value) {
    if (value.is_string()) {
      out.value(normalize_diff_value(value));  // a trimmed copy of one text only
    } else {
      out.value(value);
    }
  };
  out.text(R"({"key":)");
  out.value(Json(view.key()));
  if (view.old_value) {
    out.text(R"(,"old_value":)");
    normalized(*view.old_value);
  }
  out.text(R"(,"operation":)");
  out.value(Json(std::string(view.operation)));
  if (view.order_reference) {
    out.text(R"(,"order_reference":)");
    out.value(Json(*view.order_reference));
  }
  if (const Json* value = view.new_value()) {
    out.text(R"(,"value":)");
    normalized(*value);
  }
  out.text("}");
}

}  // namespace

void write_change_views(CompactJsonWriter& out, const std::vector<ChangeView>& views) {
  out.text("[");
  bool first = true;
  for (const ChangeView& view : views) {
    if (!first) out.text(",");
    first = false;
    write_change_view(out, view);
  }
  out.text("]");
}

std::size_t change_view_text_size(const ChangeView& view) {
  return 1 + compact_json_text_size([&](CompactJsonWriter& out) { write_change_view(out, view); });
}

namespace {

// Equality of the normalised forms, compared in place: only top-level strings are trimmed.
bool normalized_equal(const Json& a, const Json& b) {
  if (a.is_string() && b.is_string()) {
    const std::string& x = a.get_ref<const std::string&>();
    const std::string& y = b.get_ref<const std::string&>();
    return x == y || trim_unicode(x) == trim_unicode(y);  // identical texts need no trimming
  }
  return json_equal(a, b);
}

// Where the comparison stands: the object being walked and the objects above it. The prefix of
// the changes found here (the names from the top, each followed by a dot) is made once, when the
// first of them is found, and shared by all of them.
struct Level {
  const Level* parent = nullptr;
  std::string_view name;  // of this object in its parent
  mutable std::shared_ptr<const std::string> prefix;

  const std::shared_ptr<const std::string>& shared_prefix() const {
    if (!prefix) {
      std::string text = parent ? *parent->shared_prefix() : std::string();
      if (parent) {
        text += name;
        text += '.';
      }
      prefix = std::make_shared<const std::string>(std::move(text));
    }
    return prefix;
  }
};

// The views found so far and what they cost; past `max_bytes` no more are taken.
struct ViewSink {
  std::vector<ChangeView>& out;
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  bool counted = false;
  std::size_t bytes = 0;
  bool full = false;
  const std::string* order_reference = nullptr;  // of the views found now

  void add(ChangeView view) {
    if (full) return;
    if (!view.order_reference) view.order_reference = order_reference;
    if (counted) {
      bytes += change_view_bytes(view);
      if (bytes > max_bytes) {
        full = true;
        return;
      }
    }
    out.push_back(std::move(view));
  }
};

ChangeView changed(const Level& level, std::string_view name, const Json& old_value,
                   const Json& new_value) {
  return {"changed", level.shared_prefix(), name, &new_value, &old_value, nullptr, nullptr};
}

// Walks two objects side by side (both keep their members in byte order), so equal parts
// cost one comparison each and nothing is copied: the views point into both.
// Members named in `skip` (on this level only) are left out on both sides.
void diff_objects(const Json::object_t& old_members, const Json::object_t& new_members,
                  const Level& level, ViewSink& sink,
                  std::span<const std::string_view> skip = {}) {
  std::vector<const Json::object_t::value_type*> added;
  auto next_new = new_members.begin();
  const auto skipped = [&](const std::string& name) {
    return std::find(skip.begin(), skip.end(), name) != skip.end();
  };
  for (const auto& [name, old_value] : old_members) {
    if (sink.full) return;
    int order = 1;  // of the next new member against this old one
    while (next_new != new_members.end() && (order = next_new->first.compare(name)) < 0) {
      if (!skipped(next_new->first)) added.push_back(&*next_new);
      ++next_new;
    }
    if (skipped(name)) {
      if (next_new != new_members.end() && order == 0) ++next_new;
      continue;
    }
    if (next_new != new_members.end() && order == 0) {
      const Json& new_value = next_new->second;
      if (old_value.is_object() && new_value.is_object()) {
        const Level inner{&level, name, nullptr};
        diff_objects(old_value.get_ref<const Json::object_t&>(),
                     new_value.get_ref<const Json::object_t&>(), inner, sink);
      } else if (!normalized_equal(old_value, new_value)) {
        sink.add(changed(level, name, old_value, new_value));
      }
      ++next_new;
    } else {
      sink.add({"removed", level.shared_prefix(), name, nullptr, &old_value, nullptr, nullptr});
    }
  }
  for (; next_new != new_members.end(); ++next_new) {
    if (!skipped(next_new->first)) added.push_back(&*next_new);
  }
  for (const auto* member : added) {
    sink.add({"added", level.shared_prefix(), member->first, &member->second, nullptr, nullptr,
              nullptr});
  }
}

void json_diff_views(const Json& old_value, const Json& new_value, std::string_view prefix,
                     ViewSink& sink) {
  if (old_value.is_object() && new_value.is_object()) {
    Level top;
    top.prefix = std::make_shared<const std::string>(prefix);
    diff_objects(old_value.get_ref<const Json::object_t&>(),
                 new_value.get_ref<const Json::object_t&>(), top, sink);
    return;
  }
  if (normalized_equal(old_value, new_value)) return;
  std::string_view key = prefix;
  while (!key.empty() && key.back() == '.') key.remove_suffix(1);
  Level top;
  top.prefix = std::make_shared<const std::string>(key);
  sink.add(changed(top, "", old_value, new_value));
}

std::vector<ChangeRecord> records_of(const std::vector<ChangeView>& views) {
  std::vector<ChangeRecord> out;
  out.reserve(views.size());
  for (const ChangeView& view : views) out.push_back(change_record_of(view));
  return out;
}

}  // namespace

std::vector<ChangeRecord> json_diff(const Json& old_value, const Json& new_value,
                                    std::string_view prefix) {
  std::vector<ChangeView> views;
  ViewSink sink{views};
  json_diff_views(old_value, new_value, prefix, sink);
  return records_of(views);
}

namespace {

void diff_order_maps_into(const OrderMap& stored, const OrderMap& fetched, ViewSink& sink,
                          std::vector<SkippedOrder>* skipped = nullptr) {
  const Level top;
  // Each order's views are taken whole or not at all: past the bound, the order's views made so
  // far go and the next order starts from where it started.
  const auto one_order = [&](const std::string& reference, const auto& compare) {
    const std::size_t from = sink.out.size();
    const std::size_t bytes_before = sink.bytes;
    sink.order_reference = &reference;
    compare();
    if (!sink.full) return;
    sink.out.erase(sink.out.begin() + static_cast<std::ptrdiff_t>(from), sink.out.end());
    sink.bytes = bytes_before;
    sink.full = false;
    if (skipped) skipped->push_back({&reference, bytes_before == 0});
  };
  for (const auto& [reference, stored_order] : stored) {
    const auto it = fetched.find(reference);
    one_order(reference, [&] {
      if (it == fetched.end()) {
        sink.add({"removed", nullptr, "", nullptr, nullptr, &reference, nullptr});
        return;
      }
      const std::size_t from = sink.out.size();
      if (stored_order.is_object() && it->second.is_object()) {
        diff_objects(stored_order.get_ref<const Json::object_t&>(),
                     it->second.get_ref<const Json::object_t&>(), top, sink,
                     kRecordBookkeepingKeys);
      } else if (it->second.is_object() &&
                 std::any_of(kRecordBookkeepingKeys.begin(), kRecordBookkeepingKeys.end(),
                             [&](std::string_view key) { return it->second.contains(key); })) {
        // A stored value of an older form replaced whole: recorded without the bookkeeping.
        auto fetched_order = std::make_shared<Json>(it->second);
        for (std::string_view key : kRecordBookkeepingKeys) fetched_order->erase(std::string(key));
        json_diff_views(stored_order, *fetched_order, "", sink);
        for (std::size_t i = from; i < sink.out.size(); ++i) {
          ChangeView& view = sink.out[i];
          if (view.value == fetched_order.get()) {
            view.value = nullptr;
            view.replaced = fetched_order;
          }
        }
      } else {
        json_diff_views(stored_order, it->second, "", sink);
      }
    });
  }
  for (const auto& [reference, fetched_order] : fetched) {
    if (stored.contains(reference)) continue;
    one_order(reference, [&] {
      sink.add({"added", nullptr, "", nullptr, nullptr, &reference, nullptr});
    });
  }
}

}  // namespace

std::vector<ChangeView> diff_order_map_views(const OrderMap& stored, const OrderMap& fetched) {
  std::vector<ChangeView> out;
  ViewSink sink{out};
  diff_order_maps_into(stored, fetched, sink);
  return out;
}

ChangeViews diff_order_map_views_within(const OrderMap& stored, const OrderMap& fetched,
                                        std::size_t max_bytes) {
  ChangeViews made;
  ViewSink sink{made.views, max_bytes, true};
  diff_order_maps_into(stored, fetched, sink, &made.skipped);
  made.bytes = sink.bytes;
  made.complete = made.skipped.empty();
  return made;
}

std::vector<ChangeRecord> diff_order_maps(const OrderMap& stored, const OrderMap& fetched) {
  return records_of(diff_order_map_views(stored, fetched));
}

}  // namespace velk
