/*
 * Checks how a locale such as de_AT is found in environment variables, free text and stored
 * settings, and how the outcome is written back. The first tests cover readers through their
 * return values. Later ones call resolve_api_locale, ui_language and learn_zezuv_locale, which can
 * also change the SettingsStore, so they check the result and then reload settings.json from disk.
 * Tests of detection fix both the environment and the settings before the call.
 */
#include "locale.hpp"

#include <gtest/gtest.h>

#include "commands/settings.hpp"
#include "lib.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {
namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;
using Env = std::optional<std::string>;

// Sets the four locale variables for the object's lifetime (nullopt: unset).
struct LocaleEnvironment {
  // A variable left out is unset, not left alone, so the locale of the machine running the tests
  // can't leak into a result.
  LocaleEnvironment(Env all = {}, Env messages = {}, Env lang = {}, Env language = {})
      : all_("LC_ALL", std::move(all)),
        messages_("LC_MESSAGES", std::move(messages)),
        lang_("LANG", std::move(lang)),
        language_("LANGUAGE", std::move(language)) {}
  EnvGuard all_, messages_, lang_, language_;
};

// Replaces settings.json in the folder, so a second call for the same folder starts over and a
// store loaded earlier may no longer match the file.
SettingsStore store_with(const TempDir& dir, const std::string& json) {
  test::write_file(dir / "settings.json", json);
  return load_settings(dir / "settings.json");
}

// A record whose shipped language folder is empty; the project's folder still has en and de.
AppPaths paths_in(const TempDir& dir) {
  AppPaths paths;
  paths.public_dir = dir / "public";
  paths.settings_path = dir / "settings.json";
  return paths;
}

TEST(Locale, FromTheEnvironment) {
  struct Case {
    const char* label;
    Env all, messages, lang, language;
    std::optional<std::string> expected;
  };
  // The search goes through LC_ALL, LC_MESSAGES, LANG and LANGUAGE until one yields a locale. In
  // the second row LC_ALL is empty and C.UTF-8 contains no locale, so de_DE:en supplies de_DE.
  const Case cases[] = {
      {"nothing set", {}, {}, {}, {}, std::nullopt},
      {"C.UTF-8 holds no locale, LANGUAGE does", "", {}, "C.UTF-8", "de_DE:en", "de_DE"},
      {"POSIX skipped", {}, {}, "POSIX", "fr_FR", "fr_FR"},
      {"blank before POSIX is not skipped but holds nothing", {}, {}, " POSIX", "fr_FR", "fr_FR"},
      {"C skipped", {}, "C", {}, "es_ES.UTF-8", "es_ES"},
      {"first variable wins", "nb_NO.UTF-8", "fi_FI", "de_DE", {}, "nb_NO"},
      {"dash form", {}, "de-AT", {}, {}, "de_AT"},
      {"en_US_POSIX holds none", "en_US_POSIX", {}, "sv_SE", {}, "sv_SE"},
      {"case is normalised", {}, {}, "pt-br", {}, "pt_BR"},
      {"invalid UTF-8 skipped", "de_DE\xFF", {}, "pl_PL", {}, "pl_PL"},
  };
  for (const Case& c : cases) {
    // Needs a name: a temporary would be destroyed, and its settings undone, before the next line
    // reads the variables.
    LocaleEnvironment env(c.all, c.messages, c.lang, c.language);
    EXPECT_EQ(system_locale_from_env(), c.expected) << c.label;
  }
}

// A match needs two letters, a dash or underscore and two letters, with no word character on
// either side. xen_US fails because x touches en, and en_US_POSIX because the underscore after US
// is a word character.
TEST(Locale, FromText) {
  // Some literals are split because a hex escape takes in any hex digits that follow: \xA9 joined
  // to fr_FR would swallow the f.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"de_DE.ISO-8859-1", "de_DE"},
      {"en_US.UTF-8", "en_US"},
      {"DE-at", "de_AT"},
      {"English_United States.1252", std::nullopt},
      {"en_US_POSIX", std::nullopt},
      {"xen_US", std::nullopt},
      {"zh_Hant_TW", std::nullopt},
      {"", std::nullopt},
      {"locale: fr_CA, then de_DE", "fr_CA"},
      {"\xC3\xA9" "fr_FR", std::nullopt},  // a letter before it: no word boundary
      // Word characters include combining marks, connector punctuation and joiners, but not
      // other numbers such as a superscript two.
      {"de_DE\xCC\x81", std::nullopt},      // U+0301 COMBINING ACUTE ACCENT
      {"\xE2\x80\xBF" "de_DE", std::nullopt},  // U+203F UNDERTIE
      {"de_DE\xE2\x80\x8D", std::nullopt},     // U+200D ZERO WIDTH JOINER
      {"de_DE\xC2\xB2", "de_DE"},             // U+00B2 SUPERSCRIPT TWO
      {"\xE2\x85\xA0" "de_DE", std::nullopt},  // U+2160 ROMAN NUMERAL ONE, a letter
      // Caseless matching lets the Kelvin sign and the long s in; each pair keeps the Unicode
      // case mapping of its letters.
      {"\xC5\xBF" "v_\xC5\xBF" "e", "\xC5\xBF" "v_SE"},
      {"\xE2\x84\xAA" "a_\xE2\x84\xAA" "z", "ka_\xE2\x84\xAA" "Z"},
  };
  // In the last two rows the long s is unchanged in lower case but becomes S in upper case, while
  // the Kelvin sign becomes k in lower case and is unchanged in upper case.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(locale_from_text(text), expected) << text;
  }
  EXPECT_EQ(parse_locale("de-at.UTF-8"),
            (LocaleParts{.locale = "de_AT", .language = "de", .country = "AT"}));
  // The country is not simply the language in capitals. There is no default for fr, which is why
  // RequestLocaleByMode expects fr_US, with US as the fallback.
  EXPECT_EQ(default_country_for_language("el"), "GR");
  EXPECT_EQ(default_country_for_language("DE"), std::nullopt);
  EXPECT_EQ(default_country_for_language("fr"), std::nullopt);
}

TEST(Locale, CountryAndLanguageReaders) {
  TempDir dir;
  struct Case {
    const char* settings;
    const char* language;
    const char* country;
  };
  // A country that is not a string is ignored and the language decides: 5 with de gives DE. A
  // string is returned as it stands, even when empty or in lower case. DE in capitals has no
  // default and falls back to US.
  const Case cases[] = {
      {R"({"country":5})", "de", "DE"},
      {R"({"country":5})", "DE", "US"},
      {"{}", "  ", "US"},
      {"{}", "sv", "SE"},
      {R"({"country":""})", "de", ""},
      {R"({"country":"at"})", "de", "at"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(country_setting(store_with(dir, c.settings), c.language), c.country)
        << c.settings << " " << c.language;
  }
  EXPECT_EQ(api_language(store_with(dir, R"({"language_api":1,"language_ui":"fi"})")), "fi");
  EXPECT_EQ(language_api_mode_setting(store_with(dir, R"({"language_api_mode":" EN"})")), " EN");
  EXPECT_EQ(language_api_mode_setting(store_with(dir, R"({"language_api_mode":null})")), "zezuv");
}

TEST(Locale, RequestLocaleByMode) {
  struct Case {
    const char* label;
    const char* settings;
    Env lang;
    const char* locale;
    const char* after;  // the settings file afterwards
  };
  // Without a stored mode, zezuv applies: a learned locale comes first, then the system's. In the
  // "{}" row LANG gives de_AT, which is saved with its parts, though the mode is not. "English"
  // can't be parsed but still hides zezuv_locale, so language_api sv and its default country give
  // sv_SE.
  const Case cases[] = {
      {"en whatever is stored", R"({"language_api_mode":"en","language_api":"de","country":"DE"})",
       "fr_FR", "en_US", R"({"country":"US","language_api":"en","language_api_mode":"en"})"},
      {"system from settings", R"({"language_api_mode":"system","locale_system":"fi_FI"})", {},
       "fi_FI",
       R"({"country":"FI","language_api":"fi","language_api_mode":"system","locale_system":"fi_FI"})"},
      {"system with nothing found", R"({"language_api_mode":"system","language_ui":"fi"})", {},
       "fi_FI",
       R"({"country":"FI","language_api":"fi","language_api_mode":"system","language_ui":"fi"})"},
      {"zezuv before any refresh uses the system", "{}", "de_AT.UTF-8", "de_AT",
       R"({"country":"AT","language_api":"de","language_ui":"de","locale_system":"de_AT"})"},
      {"zezuv learned", R"({"locale_zezuv":"el_GR","locale_system":"de_DE","country":"DE"})", {},
       "el_GR",
       R"({"country":"GR","language_api":"el","locale_system":"de_DE","locale_zezuv":"el_GR"})"},
      {"unparsable learned locale hides the older key",
       R"({"locale_zezuv":"English","zezuv_locale":"de_DE","language_api":"sv"})", {}, "sv_SE",
       R"({"country":"SE","language_api":"sv","locale_zezuv":"English","zezuv_locale":"de_DE"})"},
      {"any other mode", R"({"language_api_mode":"xx","language_api":"fr"})", "de_DE", "fr_US",
       R"({"country":"US","language_api":"fr","language_api_mode":"xx"})"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    LocaleEnvironment env({}, {}, c.lang, {});
    SettingsStore store = store_with(dir, c.settings);
    const LocaleParts parts = resolve_api_locale(paths_in(dir), store);
    EXPECT_EQ(parts.locale, c.locale) << c.label;
    EXPECT_EQ(parts.locale, parts.language + "_" + parts.country) << c.label;
    EXPECT_EQ(compact_json(load_settings(dir / "settings.json").values), c.after) << c.label;
    // The change has to reach the store in memory as well as the file.
    EXPECT_EQ(store.values, load_settings(dir / "settings.json").values) << c.label;
  }
}

TEST(Locale, DetectionAndInterfaceLanguage) {
  struct Case {
    const char* label;
    const char* settings;
    Env lang;
    const char* ui;
    const char* after;
  };
  // A stored language or locale_system stops detection in these rows, so the file stays as it was
  // although LANG is set. When detection runs, an existing country is kept (AT stays with de_DE),
  // and language_ui is saved for de but not for pl, which has no translation file.
  const Case cases[] = {
      {"no translation file for pl", "{}", "pl_PL.UTF-8", "en",
       R"({"country":"PL","locale_system":"pl_PL"})"},
      {"de has a translation file", R"({"country":"AT"})", "de_DE.UTF-8", "de",
       R"({"country":"AT","language_ui":"de","locale_system":"de_DE"})"},
      {"legacy language, no detection", R"({"language":"fr"})", "de_DE", "fr",
       R"({"language":"fr"})"},
      {"stored system locale, environment not read", R"({"locale_system":"sv_SE"})", "de_DE",
       "en", R"({"locale_system":"sv_SE"})"},
      {"nothing anywhere", "{}", {}, "en", "{}"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    LocaleEnvironment env({}, {}, c.lang, {});
    SettingsStore store = store_with(dir, c.settings);
    EXPECT_EQ(ui_language(paths_in(dir), store), c.ui) << c.label;
    EXPECT_EQ(compact_json(load_settings(dir / "settings.json").values), c.after) << c.label;
  }
}

// A stored value that can't be parsed counts as not learned, so English gives way to de_AT. The
// country stays DE here, whereas resolve_api_locale rewrites it to match the locale.
TEST(Locale, LearningFromOrderData) {
  TempDir dir;
  SettingsStore store = store_with(dir, R"({"locale_zezuv":"English","country":"DE"})");
  auto learned = learn_zezuv_locale(store, "de_AT");
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->locale, "de_AT");
  const char* after = R"({"country":"DE","language_api":"de","locale_zezuv":"de_AT"})";
  EXPECT_EQ(compact_json(load_settings(dir / "settings.json").values), after);

  // The first locale learned is kept; later order data changes nothing.
  auto again = learn_zezuv_locale(store, "fr_FR");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->locale, "de_AT");
  EXPECT_EQ(compact_json(load_settings(dir / "settings.json").values), after);

  SettingsStore empty = store_with(dir, "{}");
  EXPECT_FALSE(learn_zezuv_locale(empty, "no locale here"));
  // Compared as raw text, so even a rewrite with the same content in another layout would show.
  EXPECT_EQ(test::read_file(dir / "settings.json"), "{}");
}

// The command is given no paths, so fresh_app_paths has to come first to set up the settings file
// it uses. CH comes from LANG, not from the default country of de.
TEST(Locale, GetLanguageCommand) {
  const AppPaths& paths = test::fresh_app_paths();
  LocaleEnvironment env({}, {}, "de_CH.UTF-8", {});
  AppHandle app;
  EXPECT_EQ(invoke_command(app, "locale_get_language", Json::object()).json, R"("de")");
  EXPECT_EQ(compact_json(load_settings(paths.settings_path).values),
            R"({"country":"CH","language_ui":"de","locale_system":"de_CH"})");
}

}  // namespace
}  // namespace velk
