#pragma once
// Which stored history changes are shown, and under which label: the tracked fields, the other
// labelled fields, the ignored key prefixes, and the one visibility rule that the rows and the
// "delete entry" command share, so the n-th row and the n-th visible change are the same.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace velk {

// Hash for lookups by string_view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using HistoryLabelMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// Tracked fields: key path -> label.
const HistoryLabelMap& history_field_labels();
// Further labelled fields, in their table order.
const std::vector<std::pair<std::string, std::string>>& history_extra_labels();
// Every labelled field: the tracked ones, the sensitive ones and the extra ones.
const HistoryLabelMap& history_all_labels();
// Key prefixes whose changes only the all-keys mode shows.
const std::vector<std::string>& history_ignored_fields();

// True when the key begins with one of the ignored prefixes.
bool is_ignored_history_key(std::string_view key);
// True for a key of the tracked or the sensitive fields.
bool is_tracked_history_key(std::string_view key);
// The label of a key path, or null.
const std::string* history_label_of(std::string_view key);

// The change's key when it is shown in the given mode; `today` is today's local date.
std::optional<std::string> visible_change_key(const Json& change,
                                              std::string_view snapshot_timestamp,
                                              std::string_view today, bool details_mode,
                                              bool all_keys_mode);
// The same rule without a copy: the key inside `change`, or null.
const std::string* visible_change_key_ref(const Json& change, std::string_view snapshot_timestamp,
                                          std::string_view today, bool details_mode,
                                          bool all_keys_mode);

}  // namespace velk
