#include "util/diff.hpp"

#include <algorithm>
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
  ChangeRecord record{std::string(view.operation), view.key, std::nullopt, std::nullopt,
                      std::nullopt};
  if (const Json* value = view.new_value()) record.value = normalize_diff_value(*value);
  if (view.old_value) record.old_value = normalize_diff_value(*view.old_value);
  if (view.order_reference) record.order_reference = *view.order_reference;
  return record;
}

namespace {

std::size_t value_count(const Json& value) {
  std::size_t count = 0;
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* next = pending.back();
    pending.pop_back();
    ++count;
    if (next->is_structured()) {
      for (const Json& member : *next) pending.push_back(&member);
    }
  }
  return count;
}

}  // namespace

std::size_t change_values(const std::vector<ChangeView>& views) {
  std::size_t count = 0;
  for (const ChangeView& view : views) {
    count += 2;
    if (const Json* value = view.new_value()) count += value_count(*value);
    if (view.old_value) count += value_count(*view.old_value);
  }
  return count;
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
  out.value(Json(view.key));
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

ChangeView changed(std::string key, const Json& old_value, const Json& new_value) {
  return {"changed", std::move(key), &new_value, &old_value, nullptr, nullptr};
}

// Walks two objects side by side (both keep their members in byte order), so equal parts
// cost one comparison each and nothing is copied: the views point into both. `path` holds
// the prefix on entry and is restored on return.
// Members named in `skip` (on this level only) are left out on both sides.
void diff_objects(const Json::object_t& old_members, const Json::object_t& new_members,
                  std::string& path, std::vector<ChangeView>& out,
                  std::span<const std::string_view> skip = {}) {
  std::vector<const Json::object_t::value_type*> added;
  auto next_new = new_members.begin();
  const std::size_t base = path.size();
  const auto skipped = [&](const std::string& name) {
    return std::find(skip.begin(), skip.end(), name) != skip.end();
  };
  for (const auto& [name, old_value] : old_members) {
    int order = 1;  // of the next new member against this old one
    while (next_new != new_members.end() && (order = next_new->first.compare(name)) < 0) {
      if (!skipped(next_new->first)) added.push_back(&*next_new);
      ++next_new;
    }
    if (skipped(name)) {
      if (next_new != new_members.end() && order == 0) ++next_new;
      continue;
    }
    path.append(name);
    if (next_new != new_members.end() && order == 0) {
      const Json& new_value = next_new->second;
      if (old_value.is_object() && new_value.is_object()) {
        path.push_back('.');
        diff_objects(old_value.get_ref<const Json::object_t&>(),
                     new_value.get_ref<const Json::object_t&>(), path, out);
      } else if (!normalized_equal(old_value, new_value)) {
        out.push_back(changed(path, old_value, new_value));
      }
      ++next_new;
    } else {
      out.push_back({"removed", path, nullptr, &old_value, nullptr, nullptr});
    }
    path.resize(base);
  }
  for (; next_new != new_members.end(); ++next_new) {
    if (!skipped(next_new->first)) added.push_back(&*next_new);
  }
  for (const auto* member : added) {
    path.append(member->first);
    out.push_back({"added", path, &member->second, nullptr, nullptr, nullptr});
    path.resize(base);
  }
}

std::vector<ChangeView> json_diff_views(const Json& old_value, const Json& new_value,
                                        std::string_view prefix) {
  std::vector<ChangeView> out;
  if (old_value.is_object() && new_value.is_object()) {
    std::string path(prefix);
    diff_objects(old_value.get_ref<const Json::object_t&>(),
                 new_value.get_ref<const Json::object_t&>(), path, out);
    return out;
  }
  if (normalized_equal(old_value, new_value)) return out;
  std::string_view key = prefix;
  while (!key.empty() && key.back() == '.') key.remove_suffix(1);
  out.push_back(changed(std::string(key), old_value, new_value));
  return out;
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
  return records_of(json_diff_views(old_value, new_value, prefix));
}

std::vector<ChangeView> diff_order_map_views(const OrderMap& stored, const OrderMap& fetched) {
  std::vector<ChangeView> out;
  for (const auto& [reference, stored_order] : stored) {
    const auto it = fetched.find(reference);
    if (it == fetched.end()) {
      out.push_back({"removed", "", nullptr, nullptr, &reference, nullptr});
      continue;
    }
    std::vector<ChangeView> views;
    if (stored_order.is_object() && it->second.is_object()) {
      std::string path;
      diff_objects(stored_order.get_ref<const Json::object_t&>(),
                   it->second.get_ref<const Json::object_t&>(), path, views,
                   kRecordBookkeepingKeys);
    } else if (it->second.is_object() &&
               std::any_of(kRecordBookkeepingKeys.begin(), kRecordBookkeepingKeys.end(),
                           [&](std::string_view key) { return it->second.contains(key); })) {
      // A stored value of an older form replaced whole: recorded without the bookkeeping.
      auto fetched_order = std::make_shared<Json>(it->second);
      for (std::string_view key : kRecordBookkeepingKeys) fetched_order->erase(std::string(key));
      views = json_diff_views(stored_order, *fetched_order, "");
      for (ChangeView& view : views) {
        if (view.value == fetched_order.get()) {
          view.value = nullptr;
          view.replaced = fetched_order;
        }
      }
    } else {
      views = json_diff_views(stored_order, it->second, "");
    }
    for (auto& view : views) {
      view.order_reference = &reference;
      out.push_back(std::move(view));
    }
  }
  for (const auto& [reference, fetched_order] : fetched) {
    if (!stored.contains(reference)) {
      out.push_back({"added", "", nullptr, nullptr, &reference, nullptr});
    }
  }
  return out;
}

std::vector<ChangeRecord> diff_order_maps(const OrderMap& stored, const OrderMap& fetched) {
  return records_of(diff_order_map_views(stored, fetched));
}

}  // namespace velk
