// Where a change is stored: the references of the orders snapshot, read as the file streams by,
// the order and key each change of a refresh goes under, and changes grouped by order with their
// values as the file can hold them. The appends and the legacy conversion both place changes so.
#include "commands/history.hpp"

#include <cstdio>
#include <type_traits>

#include "commands/history_detail.hpp"
#include "config.hpp"

namespace velk {
using namespace history_detail;

bool history_detail::stored_as_itself(const Json& value) {
  return json_depth(value) <= kHistoryValueDepth &&
         (!value.is_structured() ||
          pretty_json_size_at(value, 2 * kHistoryValueEnclosing) <= kHistoryValueTextLimit);
}

namespace {

bool digits_only(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value as a change stores it: itself, or its compact text when the file has no room for it.
Json storable_value(const Json& value) {
  return stored_as_itself(value) ? value : Json(compact_json(value));
}

Json storable_value(Json&& value) {
  return stored_as_itself(value) ? std::move(value) : Json(compact_json(value));
}

bool starts_with_rn(std::string_view text) {
  return text.size() >= 2 && (text[0] == 'R' || text[0] == 'r') &&
         (text[1] == 'N' || text[1] == 'n');
}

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
    if (!Json::sax_parse(file.get(), &reader, Json::input_format_t::json, /*strict=*/true))
      return {};
  } catch (const std::exception&) {
    return {};
  }
  return std::move(reader.references);
}

namespace history_detail {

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

}  // namespace history_detail

namespace {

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

}  // namespace velk
