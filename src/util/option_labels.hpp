#pragma once
// Option codes and their labels: the cache file of the project's option-code list, the three
// lookup maps (from that cache or the shipped folder), the labels of an order's codes and the
// short description of the car they make.
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config.hpp"
#include "util/json.hpp"

namespace velk {

// One labelled option code; members in their written order.
struct OptionCodeEntry {
  std::string code;
  std::string category;
  std::string label_en;
  std::optional<std::string> label_en_short;
  std::optional<std::string> updated_at;
  bool operator==(const OptionCodeEntry&) const = default;
};

// The content of "option_codes_cache.json".
struct OptionCodesCache {
  std::string fetched_at;
  std::optional<std::string> last_updated;
  std::vector<OptionCodeEntry> option_codes;
  bool operator==(const OptionCodesCache&) const = default;
};

// The members of the cache besides its entries.
struct OptionCodesCacheHead {
  std::string fetched_at;
  std::optional<std::string> last_updated;
};

// Strict reader of the cache text: one JSON document, exact member types, no repeated member;
// none on any fault.
std::optional<OptionCodesCache> parse_option_codes_cache(std::string_view text);
// The same reader, handing each entry to `each` in file order as it is read, so that neither the
// document nor its list is held whole; none on any fault (the entries handed on are then no
// cache).
std::optional<OptionCodesCacheHead> read_option_codes_cache(
    std::string_view text, const std::function<void(OptionCodeEntry&&)>& each);
// Reads the cache file of the app paths; none when missing or unusable.
std::optional<OptionCodesCache> load_option_codes_cache(const AppPaths& paths);
// The cache in its written form: declared member order, absent texts as null.
OrderedJson option_codes_cache_to_json(const OptionCodesCache& cache);
// Writes the cache file (folders created, replaced whole).
[[nodiscard]] Result<void> save_option_codes_cache(const AppPaths& paths,
                                                   const OptionCodesCache& cache);
// The same file written from its head and the entries `next` hands out in order (nullptr when
// none is left), straight to the file: the text is what option_codes_cache_to_json gives.
[[nodiscard]] Result<void> save_option_codes_cache(
    const AppPaths& paths, const OptionCodesCacheHead& head,
    const std::function<const OptionCodeEntry*()>& next);
// One entry as the cache file's list holds it: its lines at the list's depth, no separator.
std::string option_code_entry_text(const OptionCodeEntry& entry);

using LabelMap = std::unordered_map<std::string, std::string>;

// Option code to English label, short English label and category.
struct OptionLabelMaps {
  LabelMap label_en;
  LabelMap label_en_short;
  LabelMap category;
};

// Each map from the cache when it yields an entry for it, else from the shipped folder.
LabelMap load_label_en_map(const AppPaths& paths);
LabelMap load_label_en_short_map(const AppPaths& paths);
LabelMap load_category_map(const AppPaths& paths);
OptionLabelMaps load_option_label_maps(const AppPaths& paths);
// The same maps holding only the given codes (as the lookups ask for them: trimmed, upper-case),
// so that a refresh holds the labels of its orders' codes, not of the whole list; every map then
// falls back to the shipped folder when the cache labels none of them.
using OptionCodeSet = std::unordered_set<std::string>;
OptionLabelMaps load_option_label_maps(const AppPaths& paths, const OptionCodeSet* wanted);
// Adds the codes an order's option text is looked up by (at most `most` of them).
void add_lookup_codes(std::string_view options, OptionCodeSet& codes, std::size_t most);

inline constexpr std::string_view UNKNOWN_OPTION_LABEL = "Unknown option code";
// (code, label) pair; written as a two-element JSON array.
using OptionLabelPair = std::pair<std::string, std::string>;

// The most option codes of one order that are decoded, described and reported: a real order lists
// a few dozen, and each code read costs memory in every view, answer and report made of it,
// whereas its list is one text value that the answer limits count as one.
inline constexpr std::size_t kMaxOptionCodes = 500;

// One pair per code in the given order; codes the map lacks get "Unknown option code".
std::vector<OptionLabelPair> option_labels_or_unknown(const std::vector<std::string>& codes,
                                                      const LabelMap& label_en);
// The sorted, distinct, upper-cased codes of a comma-separated text (model codes dropped),
// each with its label: the first kMaxOptionCodes distinct codes of the text.
std::vector<OptionLabelPair> option_labels_from_codes(std::string_view codes,
                                                      const LabelMap& label_en);

// Model, paint and interior of a car, each set at most once.
struct VehicleDescription {
  std::optional<std::string> model;
  std::optional<std::string> paint;
  std::optional<std::string> interior;
  bool operator==(const VehicleDescription&) const = default;
};

inline constexpr std::array<std::string_view, 6> PAINT_LABEL_WORDS = {
    "paint", "color", "colour", "multi-coat", "metallic", "colorway"};
inline constexpr std::array<std::string_view, 1> INTERIOR_LABEL_WORDS = {"interior"};
inline constexpr std::string_view MODEL_REGEX = "^(Model [YSX3]).*?((AWD|RWD) (LR|SR|P)).*?$";

// Describes the car of an order entry ({order, view}) or a bare order from its options.
VehicleDescription describe_vehicle(const Json& entry, const OptionLabelMaps& maps);
// The label after its first colon, without the listed words (compared ignoring case and
// surrounding commas and semicolons), words joined with single blanks.
std::string strip_label_words(std::string_view text, std::span<const std::string_view> words);

}  // namespace velk
