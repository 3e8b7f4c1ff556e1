/*
 * Reads and writes the option-code cache, builds maps from option code to label and category, and
 * uses them to describe a vehicle's model, paint and interior. Cache entries stream through a
 * callback as the text is parsed, so a caller may have received some before the document is
 * refused and must then drop them. The map loaders take the cache first and fall back to a folder
 * of JSON files, choosing the source for each map separately. describe_vehicle works on maps
 * already loaded: it turns an entry into code and label pairs, and the category of each code
 * decides which field its label may fill.
 */
#include "util/option_labels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "util/files.hpp"
#include "util/pcre_regex.hpp"
#include "util/text.hpp"

namespace velk {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// The cache file

namespace {

// These names serve twice: as the members the stream builds, and as those that may not repeat.
// Another member is read but not built, and its repetition does no harm.
constexpr std::string_view kCacheFields[] = {"fetched_at", "last_updated", "option_codes"};
constexpr std::string_view kEntryFields[] = {"code", "category", "label_en", "label_en_short",
                                             "updated_at"};

// A record refuses an object in which one of its own members occurs twice.
bool repeats_a_field(const std::vector<DuplicateMember>& duplicates, std::string_view pointer,
                     std::span<const std::string_view> fields) {
  // The pointer must match exactly, so a repeat inside a nested object, or of a name outside
  // `fields`, does not count.
  return std::any_of(duplicates.begin(), duplicates.end(), [&](const DuplicateMember& d) {
    return d.object_pointer == pointer &&
           std::find(fields.begin(), fields.end(), d.name) != fields.end();
  });
}

// Required text: present and a string.
bool read_text(const Json* value, std::string& out) {
  if (!value || !value->is_string()) return false;
  out = value->get_ref<const std::string&>();
  return true;
}

// Optional text: absent or null gives none; anything but a string fails.
bool read_optional_text(const Json* value, std::optional<std::string>& out) {
  // Cleared first, so absence, null and failure all leave `out` without a value.
  out.reset();
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get_ref<const std::string&>();
  return true;
}

// Takes an entry as an object or as a bare list of values. `pointer` must be the entry's place in
// the document as the parser reports it, since it is compared with the pointers in `duplicates`;
// the list form has no member names and ignores it.
std::optional<OptionCodeEntry> read_entry(const Json& value, const std::string& pointer,
                                          const std::vector<DuplicateMember>& duplicates) {
  OptionCodeEntry entry;
  if (value.is_object()) {
    if (repeats_a_field(duplicates, pointer, kEntryFields)) return std::nullopt;
    if (!read_text(json_member(value, "code"), entry.code) ||
        !read_text(json_member(value, "category"), entry.category) ||
        !read_text(json_member(value, "label_en"), entry.label_en) ||
        !read_optional_text(json_member(value, "label_en_short"), entry.label_en_short) ||
        !read_optional_text(json_member(value, "updated_at"), entry.updated_at)) {
      return std::nullopt;
    }
    return entry;
  }
  if (value.is_array()) {  // the values in field order; the two optional ones may be left off
    const auto& items = value.get_ref<const Json::array_t&>();
    if (items.size() < 3 || items.size() > 5) return std::nullopt;
    // A position past the end gives null, which read_optional_text takes as absent. With three
    // items, at(3) and at(4) are null and both optional fields stay empty.
    const auto at = [&](std::size_t i) { return i < items.size() ? &items[i] : nullptr; };
    if (!read_text(at(0), entry.code) || !read_text(at(1), entry.category) ||
        !read_text(at(2), entry.label_en) || !read_optional_text(at(3), entry.label_en_short) ||
        !read_optional_text(at(4), entry.updated_at)) {
      return std::nullopt;
    }
    return entry;
  }
  return std::nullopt;
}

}  // namespace

// `each` is called while the text is still being parsed, so entries can arrive before a later
// error makes the result none. The caller must keep what it collects apart until a head is
// returned. An empty list is valid and gives a head with no calls.
std::optional<OptionCodesCacheHead> read_option_codes_cache(
    std::string_view text, const std::function<void(OptionCodeEntry&&)>& each) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The list is read one entry at a time; its own pointer depends on the document's form.
  bool entries_ok = true;
  std::size_t index = 0;
  JsonStream stream;
  stream.kept.assign(std::begin(kCacheFields), std::end(kCacheFields));
  // Elements past the third stand as null but still count, so a list of four fails the size check
  // below.
  stream.kept_elements = 3;
  stream.streamed_member = "option_codes";
  // Counted from zero: in the list form the entries are the third element, after the two times.
  stream.streamed_element = 2;
  stream.element = [&](Json&& item, std::vector<DuplicateMember>&& duplicates) {
    const std::size_t at = index++;
    if (!entries_ok) return;
    // The form of the document is not known yet, so it is inferred from the repeats. In the list
    // form a repeat in the sixth entry is reported at "/2/5", in the object form at
    // "/option_codes/5". Without repeats the guess has no effect, as read_entry uses the pointer
    // just to look for them.
    const bool object_form = std::none_of(duplicates.begin(), duplicates.end(), [](const auto& d) {
      return d.object_pointer.starts_with("/2/");
    });
    auto entry = read_entry(item, fmt::format("/{}/{}", object_form ? "option_codes" : "2", at),
                            duplicates);
    // One bad entry spoils the whole cache. Parsing runs on to the end, but the entries after it
    // are dropped and the result is refused below.
    if (!entry) {
      entries_ok = false;
      return;
    }
    each(std::move(*entry));
  };
  std::vector<DuplicateMember> duplicates;
  auto parsed = parse_json_streamed(text, stream, std::numeric_limits<std::size_t>::max(),
                                    &duplicates);
  if (!parsed || !entries_ok) return std::nullopt;
  const Json& root = parsed->value;

  OptionCodesCacheHead head;
  const Json* codes = nullptr;
  if (root.is_object()) {
    // The root's own pointer is the empty string. This also refuses a second "option_codes" list,
    // whose entries would already have gone to `each` after those of the first.
    if (repeats_a_field(duplicates, "", kCacheFields)) return std::nullopt;
    if (!read_text(json_member(root, "fetched_at"), head.fetched_at) ||
        !read_optional_text(json_member(root, "last_updated"), head.last_updated)) {
      return std::nullopt;
    }
    codes = json_member(root, "option_codes");
  } else if (root.is_array()) {
    const auto& items = root.get_ref<const Json::array_t&>();
    if (items.size() != 3 || !read_text(&items[0], head.fetched_at) ||
        !read_optional_text(&items[1], head.last_updated)) {
      return std::nullopt;
    }
    codes = &items[2];
  } else {
    return std::nullopt;
  }
  // A streamed list stands here as an empty array, so this tells a list from a missing member, a
  // null or another type. It says nothing about how many entries there were.
  if (!codes || !codes->is_array()) return std::nullopt;
  return head;
}

// Collects entries in document order and keeps several with the same code. If the head is refused,
// the partly filled cache is discarded with it.
std::optional<OptionCodesCache> parse_option_codes_cache(std::string_view text) {
  OptionCodesCache cache;
  auto head = read_option_codes_cache(
      text, [&](OptionCodeEntry&& entry) { cache.option_codes.push_back(std::move(entry)); });
  if (!head) return std::nullopt;
  cache.fetched_at = std::move(head->fetched_at);
  cache.last_updated = std::move(head->last_updated);
  return cache;
}

// A file that cannot be read and one that cannot be used both give none, so callers cannot tell
// them apart here.
std::optional<OptionCodesCache> load_option_codes_cache(const AppPaths& paths) {
  auto text = read_text_file(paths.option_codes_cache_path);
  if (!text) return std::nullopt;
  return parse_option_codes_cache(*text);
}

// Absent optional texts are written as null rather than left out, so an entry has all five
// members. Names and order match what option_code_entry_text and save_option_codes_cache write by
// hand; a change to one belongs in the others too.
OrderedJson option_codes_cache_to_json(const OptionCodesCache& cache) {
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
  };
  OrderedJson entries = OrderedJson::array();
  for (const auto& entry : cache.option_codes) {
    OrderedJson item = OrderedJson::object();
    item["code"] = entry.code;
    item["category"] = entry.category;
    item["label_en"] = entry.label_en;
    item["label_en_short"] = optional_text(entry.label_en_short);
    item["updated_at"] = optional_text(entry.updated_at);
    entries.push_back(std::move(item));
  }
  OrderedJson out = OrderedJson::object();
  out["fetched_at"] = cache.fetched_at;
  out["last_updated"] = optional_text(cache.last_updated);
  out["option_codes"] = std::move(entries);
  return out;
}

namespace {

// compact_json adds the quotes and escapes, so the result can be put straight into JSON text.
std::string text_or_null(const std::optional<std::string>& text) {
  return text ? compact_json(Json(*text)) : std::string("null");
}

}  // namespace

// The text of one entry as it stands in the list, indented four spaces, with its members at six.
// It ends without a comma or newline, because the caller puts the separators between entries.
// Doubled braces in the format string come out as single ones.
std::string option_code_entry_text(const OptionCodeEntry& entry) {
  return fmt::format(
      "    {{\n      \"code\": {},\n      \"category\": {},\n      \"label_en\": {},\n"
      "      \"label_en_short\": {},\n      \"updated_at\": {}\n    }}",
      compact_json(Json(entry.code)), compact_json(Json(entry.category)),
      compact_json(Json(entry.label_en)), text_or_null(entry.label_en_short),
      text_or_null(entry.updated_at));
}

// `next` hands out one entry per call and null at the end. Its pointer has to stay valid until the
// following call, because the entry is written before `next` is asked again.
Result<void> save_option_codes_cache(const AppPaths& paths, const OptionCodesCacheHead& head,
                                     const std::function<const OptionCodeEntry*()>& next) {
  // Replaced whole through a temporary file, so a reader never meets half a cache; written entry
  // by entry, so neither the document nor its text is held whole.
  VELK_TRY(StagedFile staged,
           stage_file_in_pieces(paths.option_codes_cache_path, [&](const auto& put) {
             put(fmt::format("{{\n  \"fetched_at\": {},\n  \"last_updated\": {},\n  "
                             "\"option_codes\": ",
                             compact_json(Json(head.fetched_at)), text_or_null(head.last_updated)));
             // The first entry is fetched before the bracket is written, so an empty list comes
             // out as "[]" on one line.
             const OptionCodeEntry* entry = next();
             if (!entry) {
               put("[]\n}\n");
               return;
             }
             put("[\n");
             for (bool first = true; entry; entry = next(), first = false) {
               // The comma goes before an entry rather than after it, so the last one has none and
               // the number of entries need not be known ahead.
               if (!first) put(",\n");
               put(option_code_entry_text(*entry));
             }
             put("\n  ]\n}\n");
           }));
  return staged.commit();
}

Result<void> save_option_codes_cache(const AppPaths& paths, const OptionCodesCache& cache) {
  auto it = cache.option_codes.begin();
  return save_option_codes_cache(paths, OptionCodesCacheHead{cache.fetched_at, cache.last_updated},
                                 [&]() -> const OptionCodeEntry* {
                                   // Gives the address of the current element and then steps on.
                                   // The vector is not changed meanwhile, so the pointers stay
                                   // valid.
                                   return it == cache.option_codes.end() ? nullptr : &*it++;
                                 });
}

// ---------------------------------------------------------------------------------------------
// Label maps

namespace {

enum class MapKind { LabelEn, LabelEnShort, Category };

// With a repeated code the later entry replaces the earlier one. Short labels differ in one way: a
// missing or blank one is skipped, so an earlier usable short label for that code stays.
void add_to_map(LabelMap& map, const OptionCodeEntry& entry, MapKind kind) {
  switch (kind) {
    case MapKind::LabelEn:
      map.insert_or_assign(entry.code, entry.label_en);
      break;
    case MapKind::Category:
      map.insert_or_assign(entry.code, entry.category);
      break;
    case MapKind::LabelEnShort:
      if (entry.label_en_short) {
        std::string short_label = trimmed(*entry.label_en_short);
        if (!short_label.empty()) map.insert_or_assign(entry.code, std::move(short_label));
      }
      break;
  }
}

// The maps of the cache file (only the one named, when one is), read entry by entry; none when
// the file is missing or unusable.
// Which maps the cache yields an entry for, whichever codes are taken.
struct CacheYields {
  bool label_en = false;
  bool label_en_short = false;
  bool category = false;
};

// With `wanted`, only the entries of those codes are taken; `yields` tells which maps the whole
// cache has entries for.
std::optional<OptionLabelMaps> maps_from_cache(const AppPaths& paths,
                                               std::optional<MapKind> only = std::nullopt,
                                               const OptionCodeSet* wanted = nullptr,
                                               CacheYields* yields = nullptr) {
  auto text = read_text_file(paths.option_codes_cache_path);
  if (!text) return std::nullopt;
  OptionLabelMaps maps;
  const auto head = read_option_codes_cache(*text, [&](OptionCodeEntry&& entry) {
    if (yields) {
      // An accepted entry has both required texts, so a single one is enough for these two maps.
      // This runs before the `wanted` filter: the source of a map then depends on the whole cache,
      // not on which codes were asked for.
      yields->label_en = yields->category = true;
      if (entry.label_en_short && !trim_unicode(*entry.label_en_short).empty()) {
        yields->label_en_short = true;
      }
    }
    if (wanted && !wanted->contains(entry.code)) return;
    if (!only || *only == MapKind::LabelEn) add_to_map(maps.label_en, entry, MapKind::LabelEn);
    if (!only || *only == MapKind::LabelEnShort) {
      add_to_map(maps.label_en_short, entry, MapKind::LabelEnShort);
    }
    if (!only || *only == MapKind::Category) add_to_map(maps.category, entry, MapKind::Category);
  });
  // `yields` may already be set from entries met before the cache was refused, so it means nothing
  // when none is returned.
  if (!head) return std::nullopt;
  return maps;
}

// The extension is what follows the last dot; a name whose only dot leads has none.
bool has_json_extension(const std::string& name, std::string& stem) {
  // "paints.json" gives the stem "paints" and "a.b.json" gives "a.b". ".json" is refused because
  // its only dot leads, and "x.JSON" because the comparison is case-sensitive.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  if (name.compare(dot + 1, std::string::npos, "json") != 0) return false;
  stem = name.substr(0, dot);
  return true;
}

// Reads two shapes of file: an object with an "option_codes" list of entries, or a plain object
// from code to label whose category is the file's stem. So "paints.json" holding {"X1": "Red"}
// gives X1 the label Red and the category paints. `root` must be an object, since get_ref throws
// on another type.
void add_file_to_maps(const Json& root, const std::string& stem, OptionLabelMaps& maps,
                      const OptionCodeSet* wanted) {
  const Json* entries = json_member(root, "option_codes");
  if (entries && entries->is_array()) {
    for (const Json& item : entries->get_ref<const Json::array_t&>()) {
      // Less strict than the cache: an unusable item is skipped and the rest of the file still
      // counts. The three texts are also taken independently, so an item without a label can still
      // give a category.
      if (!item.is_object()) continue;
      const Json* code = json_member(item, "code");
      if (!code || !code->is_string()) continue;
      const std::string& key = code->get_ref<const std::string&>();
      if (wanted && !wanted->contains(key)) continue;
      if (const Json* label = json_member(item, "label_en"); label && label->is_string()) {
        maps.label_en.insert_or_assign(key, label->get_ref<const std::string&>());
      }
      if (const Json* label = json_member(item, "label_en_short"); label && label->is_string()) {
        std::string short_label = trimmed(label->get_ref<const std::string&>());
        if (!short_label.empty()) maps.label_en_short.insert_or_assign(key, std::move(short_label));
      }
      if (const Json* category = json_member(item, "category"); category && category->is_string()) {
        maps.category.insert_or_assign(key, category->get_ref<const std::string&>());
      }
    }
    return;
  }
  // A file name need not be valid UTF-8. Such a file still gives its labels, but its name is not
  // used as a category.
  const bool stem_is_text = is_valid_utf8(stem);
  for (const auto& [code, value] : root.get_ref<const Json::object_t&>()) {
    if (wanted && !wanted->contains(code)) continue;
    if (value.is_string())
      maps.label_en.insert_or_assign(code, value.get_ref<const std::string&>());
    // The category is set even when the value is not a string, so a code can have a category and
    // no label.
    if (stem_is_text) maps.category.insert_or_assign(code, stem);
  }
}

// All three maps from the shipped folder. Files are visited in byte order of their names, so
// where two files label one code differently the later name wins on every machine.
OptionLabelMaps maps_from_folder(const fs::path& folder, const OptionCodeSet* wanted = nullptr) {
  OptionLabelMaps maps;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be opened gives three empty maps, not an error.
  if (ec) return maps;
  std::vector<std::pair<std::string, fs::path>> files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // The error_code overload does not throw. An item whose type cannot be read is passed over
    // like a folder.
    if (!it->is_regular_file(type_ec)) continue;
    files.emplace_back(it->path().filename().string(), it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& [name, path] : files) {
    std::string stem;
    if (!has_json_extension(name, stem)) continue;
    auto text = read_text_file(path);
    // A file that cannot be read or parsed is left out by itself; the others still count.
    if (!text || !is_valid_utf8(*text)) continue;
    auto root = parse_json(*text);
    if (!root || !root->is_object()) continue;
    add_file_to_maps(*root, stem, maps, wanted);
  }
  return maps;
}

// An empty map from the cache is treated like a missing cache, so a cache without usable short
// labels still leaves that map to the folder.
LabelMap load_one_map(const AppPaths& paths, MapKind kind) {
  if (auto cached = maps_from_cache(paths, kind)) {
    LabelMap& map = kind == MapKind::LabelEn        ? cached->label_en
                    : kind == MapKind::LabelEnShort ? cached->label_en_short
                                                    : cached->category;
    // `map` is a reference, so a plain return would copy it; the move takes the contents out of
    // `cached`, which is about to end.
    if (!map.empty()) return std::move(map);
  }
  OptionLabelMaps folder = maps_from_folder(paths.option_codes_dir);
  switch (kind) {
    case MapKind::LabelEn:
      return std::move(folder.label_en);
    case MapKind::LabelEnShort:
      return std::move(folder.label_en_short);
    case MapKind::Category:
      return std::move(folder.category);
  }
  return {};
}

}  // namespace

LabelMap load_label_en_map(const AppPaths& paths) { return load_one_map(paths, MapKind::LabelEn); }
LabelMap load_label_en_short_map(const AppPaths& paths) {
  return load_one_map(paths, MapKind::LabelEnShort);
}
LabelMap load_category_map(const AppPaths& paths) { return load_one_map(paths, MapKind::Category); }

OptionLabelMaps load_option_label_maps(const AppPaths& paths) {
  return load_option_label_maps(paths, nullptr);
}

// With `wanted`, the maps hold just those codes; null takes all. The source of each map is settled
// by what the whole cache yields, so a wanted code the cache lacks does not by itself bring in the
// folder.
OptionLabelMaps load_option_label_maps(const AppPaths& paths, const OptionCodeSet* wanted) {
  // One read of the cache and at most one of the folder per call; each map still chooses its
  // source on its own.
  CacheYields yields;
  auto cached = maps_from_cache(paths, std::nullopt, wanted, &yields);
  // A cache refused midway may have set some flags already. Clearing them sends all three maps to
  // the folder.
  if (!cached) yields = {};
  OptionLabelMaps maps = std::move(cached).value_or(OptionLabelMaps{});
  if (!yields.label_en || !yields.label_en_short || !yields.category) {
    OptionLabelMaps folder = maps_from_folder(paths.option_codes_dir, wanted);
    // A map is replaced whole, not merged. If the cache has entries but no usable short labels,
    // labels and categories stay from the cache and the short labels come from the folder.
    if (!yields.label_en) maps.label_en = std::move(folder.label_en);
    if (!yields.label_en_short) maps.label_en_short = std::move(folder.label_en_short);
    if (!yields.category) maps.category = std::move(folder.category);
  }
  return maps;
}

// Keeps the order and repeats of `codes`, one pair for each. Codes are looked up exactly as given,
// so the caller must already have trimmed and upper-cased them.
std::vector<OptionLabelPair> option_labels_or_unknown(const std::vector<std::string>& codes,
                                                      const LabelMap& label_en) {
  std::vector<OptionLabelPair> pairs;
  pairs.reserve(codes.size());
  for (const auto& code : codes) {
    const auto it = label_en.find(code);
    pairs.emplace_back(code, it != label_en.end() ? it->second : std::string(UNKNOWN_OPTION_LABEL));
  }
  return pairs;
}

// `most` limits the pieces looked at, empty and repeated ones included, not the codes added. With
// "a,,b" and `most` 2, the pieces are "a" and "", so just "A" is added.
void add_lookup_codes(std::string_view options, OptionCodeSet& codes, std::size_t most) {
  std::size_t start = 0;
  for (std::size_t taken = 0; start <= options.size() && taken < most; ++taken) {
    std::size_t comma = options.find(',', start);
    if (comma == std::string_view::npos) comma = options.size();
    // The same trimming and upper-casing as in option_labels_from_codes, so a set built here
    // matches the codes looked up there.
    std::string code = to_upper_unicode(trim_unicode(options.substr(start, comma - start)));
    if (!code.empty()) codes.insert(std::move(code));
    start = comma + 1;
  }
}

// Gives distinct codes in byte order, not in the order of the text: "b1, A2,b1,MDL3" gives A2 and
// B1, as the listed model codes are left out. The limit counts distinct codes kept, so repeats and
// blanks do not use it up, and it keeps those that come first in the text.
std::vector<OptionLabelPair> option_labels_from_codes(std::string_view codes,
                                                      const LabelMap& label_en) {
  if (trim_unicode(codes).empty()) return {};
  static constexpr std::string_view kModelCodes[] = {"MDL3", "MDLY", "MDLX", "MDLS"};
  std::set<std::string> distinct;
  std::size_t start = 0;
  while (start <= codes.size() && distinct.size() < kMaxOptionCodes) {
    std::size_t comma = codes.find(',', start);
    if (comma == std::string_view::npos) comma = codes.size();
    std::string code = to_upper_unicode(trim_unicode(codes.substr(start, comma - start)));
    if (!code.empty() &&
        std::find(std::begin(kModelCodes), std::end(kModelCodes), code) == std::end(kModelCodes)) {
      distinct.insert(std::move(code));
    }
    // After the last piece `comma` is the text's size, so `start` passes the end and the loop
    // stops. A trailing comma gives one more, empty piece, which is dropped.
    start = comma + 1;
  }
  return option_labels_or_unknown(std::vector<std::string>(distinct.begin(), distinct.end()),
                                  label_en);
}

// ---------------------------------------------------------------------------------------------
// Vehicle description

namespace {

// Both patterns are constants; they are compiled once and shared by every thread.
const PcreRegex& model_regex() {
  static const PcreRegex pattern(MODEL_REGEX, "model pattern does not compile");
  return pattern;
}

const PcreRegex& model_category_pattern() {
  // Group 1 is lazy and the gap after it takes any text, so it stops one character after "Model ".
  // Group 2 is the drive with the capitals and spaces that follow it, or the word Performance.
  // "Model Y AWD LR" gives "Model Y" and "AWD LR".
  static const PcreRegex pattern(R"(^(Model [^\-]+?).*?((AWD|RWD) [A-Z ]+|Performance))",
                                 "model-category pattern does not compile");
  return pattern;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, because an empty text is found at every position.
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// For labels already known to name a model, so it gives a value in every case: "Model 3
// Performance" becomes "Model 3 - P", and a label the pattern does not match is returned whole.
// White space is collapsed first so that a line break cannot stop the pattern's dots.
std::optional<std::string> model_from_models_text(const std::string& text) {
  const std::string collapsed = collapse_white_space(text);
  const auto match = model_category_pattern().find(collapsed);
  if (!match) return collapsed;
  const std::string_view name = match->group(collapsed, 1);
  const std::string drive =
      replace_all(std::string(match->group(collapsed, 2)), "Performance", "P");
  return collapse_white_space(fmt::format("{} - {}", name, drive));
}

// For labels of no known model category, so it is stricter: the text must contain "Model" in that
// case, be at least 11 bytes long after trimming, and match the model pattern. Otherwise there is
// no model, and a later option may supply one.
std::optional<std::string> model_from_other_text(const std::string& text) {
  const std::string_view kept = trim_unicode(text);
  if (kept.find("Model") == std::string_view::npos || kept.size() < 11) return std::nullopt;
  const auto match = model_regex().find(kept);
  if (!match) return std::nullopt;
  std::string model = trimmed(fmt::format("{} - {}", match->group(kept, 1), match->group(kept, 2)));
  if (model.empty()) return std::nullopt;
  return model;
}

// The label of a paint or an interior: the usable short label, else the label without its
// generic words, else the whole label.
std::string surface_label(const std::optional<std::string>& short_label, const std::string& text,
                          std::span<const std::string_view> words) {
  if (short_label) return collapse_white_space(*short_label);
  std::string stripped = strip_label_words(text, words);
  // A label made up entirely of generic words would strip to nothing, so the whole label is kept
  // instead.
  if (stripped.empty()) return collapse_white_space(text);
  return stripped;
}

// Prefers the ready-made pairs in view.decodedOptions; an array there settles the result even when
// it is empty. Otherwise the codes come from mktOptions, in the "order" member when there is one,
// else in the entry itself. Decoded codes are taken as they stand, without trimming or
// upper-casing.
std::vector<OptionLabelPair> option_pairs(const Json& entry, const LabelMap& label_en) {
  const Json* order = &entry;
  if (entry.is_object()) {
    if (const Json* inner = json_member(entry, "order")) order = inner;
    if (const Json* view = json_member(entry, "view"); view && view->is_object()) {
      if (const Json* decoded = json_member(*view, "decodedOptions");
          decoded && decoded->is_array()) {
        std::vector<OptionLabelPair> pairs;
        for (const Json& item : decoded->get_ref<const Json::array_t&>()) {
          if (pairs.size() == kMaxOptionCodes) break;
          // The size is checked before indexing, since reading past the end of a const array is
          // undefined. Skipped items do not count towards the limit.
          if (!item.is_array() || item.size() < 2 || !item[0].is_string() || !item[1].is_string()) {
            continue;
          }
          pairs.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
        }
        return pairs;
      }
    }
  }
  // A view into the entry's own string, which outlives it here. It stays empty when there is no
  // usable mktOptions, and that gives no pairs.
  std::string_view codes;
  if (order->is_object()) {
    if (const Json* options = json_member(*order, "mktOptions"); options && options->is_string()) {
      codes = options->get_ref<const std::string&>();
    }
  }
  return option_labels_from_codes(codes, label_en);
}

}  // namespace

// Drops everything up to the first colon, then each listed word, whatever its case and with commas
// or semicolons around it ignored. With "paint" listed, "Color: Pearl White Paint;" gives "Pearl
// White". The result is empty when no word is left, which surface_label relies on.
std::string strip_label_words(std::string_view text, std::span<const std::string_view> words) {
  std::string_view kept = trim_unicode(text);
  if (const std::size_t colon = kept.find(':'); colon != std::string_view::npos) {
    kept = trim_unicode(kept.substr(colon + 1));
  }
  std::vector<std::string> listed;
  listed.reserve(words.size());
  for (std::string_view word : words) listed.push_back(to_lower_unicode(word));
  std::string out;
  for (std::string_view word : split_white_space(kept)) {
    std::string_view core = word;
    while (!core.empty() && (core.front() == ',' || core.front() == ';')) core.remove_prefix(1);
    while (!core.empty() && (core.back() == ',' || core.back() == ';')) core.remove_suffix(1);
    const std::string lowered = to_lower_unicode(core);
    if (std::find(listed.begin(), listed.end(), lowered) != listed.end()) continue;
    if (!out.empty()) out += ' ';
    // The word goes in with its own punctuation; `core` served just for the comparison.
    out += word;
  }
  return collapse_white_space(out);
}

// The first option that yields a value for a field wins, so the order of the pairs matters: byte
// order when they come from a code list, list order when they come from decodedOptions.
VehicleDescription describe_vehicle(const Json& entry, const OptionLabelMaps& maps) {
  VehicleDescription car;
  for (const auto& [code, pair_label] : option_pairs(entry, maps.label_en)) {
    const auto category_it = maps.category.find(code);
    const std::string* category =
        category_it != maps.category.end() ? &category_it->second : nullptr;
    const auto label_it = maps.label_en.find(code);
    // The map's label goes before the one in the pair. The pair's own label is used for a code the
    // map lacks, and may then be the unknown-option text.
    const std::string& text = label_it != maps.label_en.end() ? label_it->second : pair_label;
    std::optional<std::string> short_label;
    if (const auto it = maps.label_en_short.find(code); it != maps.label_en_short.end()) {
      std::string kept = trimmed(it->second);
      // A blank short label counts as none, so the full label is used.
      if (!kept.empty()) short_label = std::move(kept);
    }

    if (category && *category == "interiors") {
      if (!car.interior) car.interior = surface_label(short_label, text, INTERIOR_LABEL_WORDS);
    } else if (category && *category == "paints") {
      if (!car.paint) car.paint = surface_label(short_label, text, PAINT_LABEL_WORDS);
    } else if (category && *category == "models") {
      if (!car.model) {
        car.model = short_label ? collapse_white_space(*short_label) : model_from_models_text(text);
      }
    } else if (!car.model) {
      // Without one of the three categories, a short label must itself contain "model", in any
      // case, to be taken. If it does not, the full label is not tried for this option.
      if (short_label) {
        if (to_lower_unicode(*short_label).find("model") != std::string::npos) {
          car.model = collapse_white_space(*short_label);
        }
      } else {
        car.model = model_from_other_text(text);
      }
    }
  }
  return car;
}

}  // namespace velk
