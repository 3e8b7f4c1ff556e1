/*
 * Works out the language and country the program uses and lists the translations and themes it can
 * offer. Locale texts from the environment, the settings or a caller are brought to one form,
 * "de_AT", by a single regex. Plain readers leave the SettingsStore alone, while the detecting,
 * resolving and learning functions write what they find, so later calls meet the stored value
 * before looking further. Translations are maps laid over English, first from the shipped folder
 * and then from the development one. Failures are not reported: they end in an empty result or a
 * fixed fallback such as "en", "US" or "slate".
 */
#include "locale.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/pcre_regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

// The regex is built once, on the first call, and shared afterwards. LOCALE_RE must keep the
// language in group 1 and the country in group 2, because locale_from_text reads them by number.
const PcreRegex& locale_re() {
  static const PcreRegex re(LOCALE_RE, "valid locale regex");
  return re;
}

// The order is the precedence: system_locale_from_env takes the first variable that yields a
// locale.
constexpr std::array<const char*, 4> kLocaleVariables{"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};

// A value of another type counts as absent, but an empty string is a value and is returned, so the
// callers' fallbacks do not apply to it.
std::optional<std::string> string_setting(const SettingsStore& store, const char* key) {
  if (!store.values.is_object()) return std::nullopt;
  auto it = store.values.find(key);
  if (it == store.values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Unlike string_setting, this is true for a value of any type, null included. The recording
// functions use it so that they fill only keys that do not exist yet.
bool has_key(const SettingsStore& store, const char* key) {
  return store.values.is_object() && store.values.contains(key);
}

// Locale writes save at once, key by key; a failed save leaves the value in the store only.
void write_setting(SettingsStore& store, const char* key, const std::string& value) {
  (void)settings_set_value(store, key, Json(value));
}

// The error_code overload keeps a failed lookup from throwing; it then reads as "not there".
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// File names on some systems are arbitrary bytes, so a stem that is not UTF-8 is dropped before it
// can reach the lists of names.
std::optional<std::string> valid_stem(const fs::path& path) {
  std::string stem = path.stem().string();
  if (!is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

// Calls `visit` for every readable entry of a folder; a missing or unlistable folder has none.
template <class Visit>
void for_each_entry(const fs::path& folder, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // An error while stepping ends the walk without a report; the entries visited so far still
  // count.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    visit(it->path());
  }
}

}  // namespace

// --- locale texts ---

std::optional<std::string> system_locale_from_env() {
  // An unusable variable does not end the search. With LC_ALL=C and a locale in LANG, LC_ALL is
  // skipped and LANG decides.
  for (const char* name : kLocaleVariables) {
    const char* raw = std::getenv(name);
    if (!raw) continue;
    const std::string_view value(raw);
    if (!is_valid_utf8(value)) continue;
    // "C" and "POSIX" are the neutral locales and name neither a language nor a country.
    if (value.empty() || value == "C" || value == "POSIX") continue;
    if (auto locale = locale_from_text(value)) return locale;
  }
  return std::nullopt;
}

std::optional<std::string> locale_from_text(std::string_view text) {
  const auto match = locale_re().find(text);
  if (!match) return std::nullopt;
  // Caseless matching also lets the Kelvin sign and the long s in; they keep their own
  // Unicode case mapping, which never depends on the desktop's locale.
  return to_lower_unicode(match->group(text, 1)) + "_" + to_upper_unicode(match->group(text, 2));
}

std::optional<LocaleParts> parse_locale(std::string_view text) {
  const auto locale = locale_from_text(text);
  if (!locale) return std::nullopt;
  // The separator is sure to be found, since locale_from_text puts it there. "de_AT" splits at 2
  // into "de" and "AT".
  const auto split = locale->find('_');
  return LocaleParts{.locale = *locale,
                     .language = locale->substr(0, split),
                     .country = locale->substr(split + 1)};
}

std::optional<std::string> default_country_for_language(std::string_view language) {
  // The comparison is exact, case included, and the first matching row wins.
  for (const auto& row : DEFAULT_COUNTRY_BY_LANGUAGE) {
    if (row.language == language) return std::string(row.country);
  }
  return std::nullopt;
}

// --- settings readers ---

std::optional<LocaleParts> system_locale_setting(const SettingsStore& store) {
  // The stored text is parsed again, so a damaged setting reads as none and detect_system_locale
  // turns to the environment.
  const auto stored = string_setting(store, "locale_system");
  return stored ? parse_locale(*stored) : std::nullopt;
}

std::optional<LocaleParts> zezuv_locale_setting(const SettingsStore& store) {
  // Once "locale_zezuv" holds a string it alone decides: the older key is not read even when that
  // string fails to parse.
  if (const auto stored = string_setting(store, "locale_zezuv")) return parse_locale(*stored);
  const auto older = string_setting(store, "zezuv_locale");
  return older ? parse_locale(*older) : std::nullopt;
}

// The text is not checked here; resolve_api_locale sends a mode it does not know to its fallback.
std::string language_api_mode_setting(const SettingsStore& store) {
  return string_setting(store, "language_api_mode").value_or("zezuv");
}

std::string api_language(const SettingsStore& store) {
  if (auto language = string_setting(store, "language_api")) return *language;
  return string_setting(store, "language_ui").value_or("en");
}

std::string country_setting(const SettingsStore& store, std::string_view language) {
  // A stored country wins whatever the language is; the language only picks a default when none is
  // stored.
  if (auto country = string_setting(store, "country")) return *country;
  if (trim_unicode(language).empty()) language = "en";
  return default_country_for_language(language).value_or("US");
}

// --- readers that record ---

std::optional<LocaleParts> detect_system_locale(const AppPaths& paths, SettingsStore& store) {
  // A valid stored locale ends the work here, so later changes to the environment have no effect
  // while it stays.
  if (auto stored = system_locale_setting(store)) return stored;
  const auto env = system_locale_from_env();
  if (!env) return std::nullopt;
  auto parts = parse_locale(*env);
  if (!parts) return std::nullopt;
  write_setting(store, "locale_system", parts->locale);
  // Country and interface language are filled only when their keys are missing, so detection does
  // not replace a choice already made.
  if (!has_key(store, "country")) write_setting(store, "country", parts->country);
  if (!has_key(store, "language_ui")) {
    const std::string file = parts->language + ".json";
    // The language is recorded only if a translation file for it exists in either folder;
    // otherwise "language_ui" stays unset and ui_language answers "en".
    if (entry_exists(paths.public_dir / "lang" / file) || entry_exists(dev_lang_dir() / file)) {
      write_setting(store, "language_ui", parts->language);
    }
  }
  return parts;
}

std::string ui_language(const AppPaths& paths, SettingsStore& store) {
  if (auto language = string_setting(store, "language_ui")) return *language;
  if (auto language = string_setting(store, "language")) return *language;
  (void)detect_system_locale(paths, store);
  // Detection is called for its side effect: it may just have written "language_ui", so the key is
  // read a second time.
  return string_setting(store, "language_ui").value_or("en");
}

LocaleParts resolve_api_locale(const AppPaths& paths, SettingsStore& store) {
  const std::string mode = language_api_mode_setting(store);
  std::optional<LocaleParts> parts;
  // In this mode the system locale stands in until a zezuv locale is known.
  if (mode == "zezuv") {
    parts = zezuv_locale_setting(store);
    if (!parts) parts = detect_system_locale(paths, store);
  } else if (mode == "en") {
    parts = LocaleParts{.locale = "en_US", .language = "en", .country = "US"};
  } else if (mode == "system") {
    parts = detect_system_locale(paths, store);
  }
  // Reached for an unknown mode or when no locale was found. The parts are joined as stored,
  // without the regex: "de" and "AT" give "de_AT".
  if (!parts) {
    LocaleParts fallback;
    fallback.language = api_language(store);
    fallback.country = country_setting(store, fallback.language);
    fallback.locale = fallback.language + "_" + fallback.country;
    parts = std::move(fallback);
  }
  // Recording the result keeps api_language and country_setting in step with it. This replaces
  // existing values: mode "en" sets the stored country to "US".
  store_api_locale(store, *parts);
  return *parts;
}

void store_api_locale(SettingsStore& store, const LocaleParts& parts) {
  // An absent setting compares unequal and is written; an equal one is skipped, which spares a
  // save.
  if (string_setting(store, "language_api") != parts.language) {
    write_setting(store, "language_api", parts.language);
  }
  if (string_setting(store, "country") != parts.country) {
    write_setting(store, "country", parts.country);
  }
}

std::optional<LocaleParts> learn_zezuv_locale(SettingsStore& store, std::string_view text) {
  // The first locale learned stays: while a valid one is stored, `text` is ignored.
  if (auto learned = zezuv_locale_setting(store)) return learned;
  auto parts = parse_locale(text);
  if (!parts) return std::nullopt;
  write_setting(store, "locale_zezuv", parts->locale);
  if (!has_key(store, "country")) write_setting(store, "country", parts->country);
  if (!has_key(store, "language_api")) write_setting(store, "language_api", parts->language);
  return parts;
}

// --- translations, themes, languages ---

bool is_language_code(std::string_view text) {
  // A part is one to eight ASCII letters; digits are allowed only when `digits` is set, which is
  // after the first part.
  auto subtag = [](std::string_view part, bool digits) {
    return !part.empty() && part.size() <= 8 &&
           std::all_of(part.begin(), part.end(), [digits](char c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (digits && c >= '0' && c <= '9');
           });
  };
  // A language, then any number of script, region or variant parts ("zh-hant-tw", "de_AT").
  bool first = true;
  for (;;) {
    const auto separator = text.find_first_of("_-");
    // Without a separator, substr takes the whole rest. "es-419" passes as "es" and "419", while
    // "419" alone fails.
    if (!subtag(text.substr(0, separator), !first)) return false;
    if (separator == std::string_view::npos) return true;
    // After a trailing separator the text is empty, and the next round refuses it, so "de_" is no
    // code.
    text.remove_prefix(separator + 1);
    first = false;
  }
}

// A missing file, bad JSON or a root that is not an object all give an empty map, which
// load_translations_in takes as the sign to try the other folder.
TranslationMap load_string_map(const fs::path& path) {
  TranslationMap map;
  const auto text = read_text_file(path);
  if (!text) return map;
  const auto value = parse_json(*text);
  if (!value || !value->is_object()) return map;
  for (const auto& [key, item] : value->items()) {
    if (item.is_string()) map.emplace(key, item.get<std::string>());
  }
  return map;
}

fs::path dev_lang_dir() { return project_dir() / "resources" / "lang"; }

TranslationMap load_translations(const AppPaths& paths, std::string_view language) {
  return load_translations_in(paths.public_dir / "lang", dev_lang_dir(), language);
}

namespace {

// The file stem a language reads: the part before the first "_", in lower case. Only a language
// code may name a file: anything else ("../x") reads English alone.
std::string translation_base(std::string_view language) {
  // Only "_" cuts the name: "pt_BR" reads "pt", but "zh-hant" stays whole.
  std::string base = to_lower_unicode(language.substr(0, language.find('_')));
  if (base.empty() || !is_language_code(base)) base = "en";
  return base;
}

}  // namespace

TranslationMap load_translations_in(const fs::path& shipped_dir, const fs::path& dev_dir,
                                    std::string_view language) {
  const std::string base = translation_base(language);

  // English is loaded first as the base, so a key the language lacks still has a text.
  TranslationMap english = load_string_map(shipped_dir / "en.json");
  if (english.empty()) english = load_string_map(dev_dir / "en.json");
  if (base == "en") return english;

  const std::string file = base + ".json";
  TranslationMap overlay = load_string_map(shipped_dir / file);
  if (overlay.empty()) overlay = load_string_map(dev_dir / file);
  // The language's text replaces the English one, and keys that English lacks are added.
  for (auto& [key, text] : overlay) english.insert_or_assign(key, std::move(text));
  return english;
}

// An empty text counts as missing, and the key itself is returned.
std::string translated(const TranslationMap& texts, std::string_view key) {
  auto it = texts.find(std::string(key));
  return it != texts.end() && !it->second.empty() ? it->second : std::string(key);
}

// Appends to the list without sorting or removing duplicates; list_themes does both at the end.
void list_css_stems(const fs::path& folder, std::vector<std::string>& list) {
  for_each_entry(folder, [&](const fs::path& entry) {
    const std::string extension = entry.extension().string();
    if (extension != ".css" || !is_valid_utf8(extension)) return;
    if (auto stem = valid_stem(entry)) list.push_back(to_lower_unicode(*stem));
  });
}

std::vector<std::string> list_themes(std::span<const EmbeddedAsset> assets,
                                     const std::optional<fs::path>& resource_dir,
                                     const fs::path& project) {
  constexpr std::string_view kPrefix = "/css/themes/";
  constexpr std::string_view kSuffix = ".css";
  std::vector<std::string> themes;
  for (const EmbeddedAsset& asset : assets) {
    const std::string_view key = asset.key;
    // The size check keeps the length computed below from wrapping. "/css/themes/dark.css" has 20
    // characters, less 12 and 4 leaves the 4 of "dark".
    if (key.size() < kPrefix.size() + kSuffix.size() || !key.starts_with(kPrefix) ||
        !key.ends_with(kSuffix)) {
      continue;
    }
    const std::string_view name =
        key.substr(kPrefix.size(), key.size() - kPrefix.size() - kSuffix.size());
    if (trim_unicode(name).empty()) continue;
    themes.push_back(to_lower_unicode(name));
  }
  if (resource_dir) {
    const fs::path& r = *resource_dir;
    // These are alternative layouts of the resource folder; one that does not exist adds nothing.
    for (const fs::path& folder :
         {r / "css" / "themes", r / "themes", r / "resources" / "css" / "themes",
          r / "_up_" / "css" / "themes", r / "_up_" / "resources" / "css" / "themes"}) {
      list_css_stems(folder, themes);
    }
  }
  // A root folder is its own parent, so it is left out here.
  if (project.has_parent_path() && project.parent_path() != project) {
    const fs::path b = project.parent_path();
    list_css_stems(b / "src" / "css" / "themes", themes);
    list_css_stems(b / "dist" / "css" / "themes", themes);
  }
  std::stable_sort(themes.begin(), themes.end());
  // unique drops only neighbouring equals, so the sort must come first. A theme both embedded and
  // on disk is then listed once.
  themes.erase(std::unique(themes.begin(), themes.end()), themes.end());
  // The list is never empty, and default_theme relies on that when it calls front().
  if (themes.empty()) themes.push_back("slate");
  return themes;
}

std::optional<std::string> theme_background(std::span<const EmbeddedAsset> assets,
                                            std::string_view theme) {
  const std::string key = "/css/themes/" + std::string(theme) + ".css";
  const auto asset = std::find_if(assets.begin(), assets.end(),
                                  [&](const EmbeddedAsset& a) { return a.key == key; });
  if (asset == assets.end()) return std::nullopt;
  const auto sheet = decompress_asset(*asset);
  if (!sheet) return std::nullopt;
  constexpr std::string_view kProperty = "--color-bg:";
  // This is a plain text search: the first "--color-bg:" in the sheet decides, wherever it stands.
  const size_t at = sheet->find(kProperty);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = sheet->find_first_not_of(" \t", at + kProperty.size());
  if (start == std::string::npos || sheet->compare(start, 1, "#") != 0) return std::nullopt;
  // Takes "#" and six digits. "#fff;" fails on its semicolon or its length, and an eight-digit
  // colour loses its last two digits.
  std::string colour = sheet->substr(start, 7);
  if (colour.size() != 7) return std::nullopt;
  for (char c : std::string_view(colour).substr(1)) {
    if (!hex_digit_value(c)) return std::nullopt;
  }
  return to_lower_unicode(colour);
}

std::vector<std::string> list_app_themes(std::span<const EmbeddedAsset> assets) {
  std::optional<fs::path> resources;
  // Without a resource folder `resources` stays empty, and list_themes skips those layouts.
  if (auto dir = shell_path_resolver().resource_dir()) resources = std::move(*dir);
  return list_themes(assets, resources, project_dir());
}

std::string default_theme(std::span<const EmbeddedAsset> assets) {
  return list_app_themes(assets).front();
}

std::string start_theme(const Json& settings, std::span<const std::string> themes) {
  if (themes.empty()) return "slate";
  // "ui.theme" is one flat key, not a path. Settings that are not an object give end() as well, so
  // the next test covers both cases.
  const auto stored = settings.is_object() ? settings.find("ui.theme") : settings.end();
  if (stored == settings.end() || !stored->is_string()) return themes.front();
  // The name is brought to the form list_themes uses: " Slate.CSS " becomes "slate.css" and then
  // "slate". A name not in the list gives the first theme.
  std::string name = to_lower_unicode(trim_unicode(stored->get<std::string>()));
  if (name.ends_with(".css")) name.resize(name.size() - 4);
  return std::ranges::find(themes, name) != themes.end() ? name : themes.front();
}

std::vector<std::string> list_languages(std::span<const fs::path> folders) {
  // The set merges the folders, so a language found in several appears once and the result is
  // sorted.
  std::set<std::string> stems;
  for (const fs::path& folder : folders) {
    for_each_entry(folder, [&](const fs::path& entry) {
      if (entry.extension() != ".json") return;
      if (auto stem = valid_stem(entry)) stems.insert(std::move(*stem));
    });
  }
  // Only a language whose translations the loader finds is offered: one it would answer in
  // English alone (a name it refuses, a file it never reads) is left out.
  std::vector<std::string> codes;
  for (const std::string& stem : stems) {
    if (!is_language_code(stem)) continue;
    // "pt_BR" is offered only if "pt" was found too, because that is the file the loader opens for
    // it.
    if (stems.contains(translation_base(stem))) codes.push_back(stem);
  }
  return codes;
}

}  // namespace velk
