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

ChangeRecord changed(std::string key, const Json& old_value, const Json& new_value) {
  return {"changed", std::move(key), normalize_diff_value(new_value),
          normalize_diff_value(old_value), std::nullopt};
}

// Walks two objects side by side (both keep their members in byte order), so equal parts
// cost one comparison each and nothing is copied unless it goes into a record. `path` holds
// the prefix on entry and is restored on return.
// Members named in `skip` (on this level only) are left out on both sides.
void diff_objects(const Json::object_t& old_members, const Json::object_t& new_members,
                  std::string& path, std::vector<ChangeRecord>& out,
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
      out.push_back({"removed", path, std::nullopt, normalize_diff_value(old_value), std::nullopt});
    }
    path.resize(base);
  }
  for (; next_new != new_members.end(); ++next_new) {
    if (!skipped(next_new->first)) added.push_back(&*next_new);
  }
  for (const auto* member : added) {
    path.append(member->first);
    out.push_back(
        {"added", path, normalize_diff_value(member->second), std::nullopt, std::nullopt});
    path.resize(base);
  }
}

}  // namespace

std::vector<ChangeRecord> json_diff(const Json& old_value, const Json& new_value,
                                    std::string_view prefix) {
  std::vector<ChangeRecord> out;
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

std::vector<ChangeRecord> diff_order_maps(const OrderMap& stored, const OrderMap& fetched) {
  std::vector<ChangeRecord> out;
  for (const auto& [reference, stored_order] : stored) {
    const auto it = fetched.find(reference);
    if (it == fetched.end()) {
      out.push_back({"removed", "", std::nullopt, std::nullopt, reference});
      continue;
    }
    std::vector<ChangeRecord> records;
    if (stored_order.is_object() && it->second.is_object()) {
      std::string path;
      diff_objects(stored_order.get_ref<const Json::object_t&>(),
                   it->second.get_ref<const Json::object_t&>(), path, records,
                   kRecordBookkeepingKeys);
    } else if (it->second.is_object() &&
               std::any_of(kRecordBookkeepingKeys.begin(), kRecordBookkeepingKeys.end(),
                           [&](std::string_view key) { return it->second.contains(key); })) {
      // A stored value of an older form replaced whole: recorded without the bookkeeping.
      Json fetched_order = it->second;
      for (std::string_view key : kRecordBookkeepingKeys) fetched_order.erase(std::string(key));
      records = json_diff(stored_order, fetched_order, "");
    } else {
      records = json_diff(stored_order, it->second, "");
    }
    for (auto& record : records) {
      record.order_reference = reference;
      out.push_back(std::move(record));
    }
  }
  for (const auto& [reference, fetched_order] : fetched) {
    if (!stored.contains(reference)) {
      out.push_back({"added", "", std::nullopt, std::nullopt, reference});
    }
  }
  return out;
}

}  // namespace velk
