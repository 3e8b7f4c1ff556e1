#pragma once
// Locale detection from the environment, the interface language, the request locale sent to
// Zezuv, the locale learned from order data, translations, and the theme and language lists.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "context/assets.hpp"
#include "settings_store.hpp"

namespace velk {

// One resolved locale: language "_" country (de_DE).
struct LocaleParts {
  std::string locale;
  std::string language;
  std::string country;
  bool operator==(const LocaleParts&) const = default;
};

// Translation key → text.
using TranslationMap = std::map<std::string, std::string>;

// --- locale texts ---

// Two letters, "_" or "-", two letters, each end on a word boundary, case-insensitive. Word
// characters are the Unicode ones Perl uses (letters, marks, decimal digits, connector
// punctuation, joiners); PCRE2's own \b leaves marks and joiners out, so the boundaries are
// spelled out.
inline constexpr std::string_view LOCALE_RE =
    R"((?i)(?<![\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}])([a-z]{2})[_-]([a-z]{2}))"
    R"((?![\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]))";

// The country a language is usually asked for with; the code is compared exactly.
struct DefaultCountry {
  std::string_view language;
  std::string_view country;
};
inline constexpr std::array<DefaultCountry, 7> DEFAULT_COUNTRY_BY_LANGUAGE{{
    {"en", "US"}, {"de", "DE"}, {"es", "ES"}, {"fi", "FI"},
    {"el", "GR"}, {"sv", "SE"}, {"pl", "PL"},
}};

// The first locale found in LC_ALL, LC_MESSAGES, LANG, LANGUAGE (in that order).
std::optional<std::string> system_locale_from_env();
// The first "ll_CC" or "ll-CC" in the text, as ll_CC.
std::optional<std::string> locale_from_text(std::string_view text);
std::optional<LocaleParts> parse_locale(std::string_view text);
// The country a language is usually asked for with (de → DE), if the table has one.
std::optional<std::string> default_country_for_language(std::string_view language);

// --- settings readers (a key counts only when its value is a string) ---

std::optional<LocaleParts> system_locale_setting(const SettingsStore& store);
// `locale_zezuv`, else the older `zezuv_locale`.
std::optional<LocaleParts> zezuv_locale_setting(const SettingsStore& store);
// `language_api_mode` as stored, else "zezuv".
std::string language_api_mode_setting(const SettingsStore& store);
// `language_api`, else `language_ui`, else "en".
std::string api_language(const SettingsStore& store);
// `country` as stored, else the language's default country, else "US".
std::string country_setting(const SettingsStore& store, std::string_view language);

// --- readers that may record what they find (failed saves are ignored) ---

// The stored system locale, or the environment's, recorded with its country and, when a
// translation file exists for it, its language as the interface language.
std::optional<LocaleParts> detect_system_locale(const AppPaths& paths, SettingsStore& store);
// The interface language code; may run the detection.
std::string ui_language(const AppPaths& paths, SettingsStore& store);
// The locale sent to Zezuv, chosen by `language_api_mode`, and stored as `language_api` and
// `country`.
LocaleParts resolve_api_locale(const AppPaths& paths, SettingsStore& store);
// Writes `language_api` and `country` where they differ from the parts.
void store_api_locale(SettingsStore& store, const LocaleParts& parts);
// The locale learned from Zezuv's order data; the first one learned is kept.
std::optional<LocaleParts> learn_zezuv_locale(SettingsStore& store, std::string_view text);

// --- translations, themes, languages ---

// True for a language code: letters, then any number of "_" or "-" and a part of letters and
// digits (up to 8 each). Nothing else may name a translation file.
bool is_language_code(std::string_view text);
// The string members of a JSON object file; anything unreadable gives an empty map.
TranslationMap load_string_map(const std::filesystem::path& path);
// The `lang` folder of the project's resources.
std::filesystem::path dev_lang_dir();
// English overlaid by the language's own file (shipped folder first, development folder next).
TranslationMap load_translations(const AppPaths& paths, std::string_view language);
TranslationMap load_translations_in(const std::filesystem::path& shipped_dir,
                                    const std::filesystem::path& dev_dir,
                                    std::string_view language);
// The text of `key` in `texts`; the key itself where the map has none or an empty one, as the
// pages' own lookup does.
std::string translated(const TranslationMap& texts, std::string_view key);
// Appends the lower-cased stems of the ".css" entries of a folder.
void list_css_stems(const std::filesystem::path& folder, std::vector<std::string>& list);
// Embedded theme sheets plus those found on disk, sorted, without repeats; never empty.
std::vector<std::string> list_themes(std::span<const EmbeddedAsset> assets,
                                     const std::optional<std::filesystem::path>& resource_dir,
                                     const std::filesystem::path& project);
// The themes of the embedded sheets and of the application's resource and development folders.
std::vector<std::string> list_app_themes(std::span<const EmbeddedAsset> assets);
// The colour a theme paints its pages with, its embedded sheet's "--color-bg" as "#rrggbb"; none
// for a theme that has no embedded sheet or no such colour.
std::optional<std::string> theme_background(std::span<const EmbeddedAsset> assets,
                                            std::string_view theme);
// The theme the pages start with when the user stored none: the first of the theme list, as the
// pages' own choice has it.
std::string default_theme(std::span<const EmbeddedAsset> assets);
// The theme of the stored "ui.theme" of the settings, named as the pages normalise a name, when
// the list has it; else the list's first.
std::string start_theme(const Json& settings, std::span<const std::string> themes);
// The stems of the ".json" files of the folders, sorted, without repeats; only languages whose
// own file the translation loader reads (a stem "De" reads "de.json") are offered.
std::vector<std::string> list_languages(std::span<const std::filesystem::path> folders);

}  // namespace velk
