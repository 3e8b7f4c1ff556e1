/*
 * Checks the language and theme lookups behind the settings page and the first window.
 * Translations start from an English map that the chosen language overlays. The lists of languages
 * and themes are gathered from folders, and themes also come from the embedded assets. Some tests
 * build small folder trees in a temporary root and pass them in, while others run the commands on
 * what ships with the app. The language list and the loader must agree, so the last test loads
 * each code that was listed.
 */
#include <gtest/gtest.h>

#include <array>

#include "commands/settings.hpp"
#include "context/context.hpp"
#include "lib.hpp"
#include "locale.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

TEST(Translations, EnglishBaseOverlaidByTheLanguage) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // below the temporary root
    const char* language;
    const char* expected;
  };
  // The values that are not text, n in English and B in German, are dropped. In the overlay A and
  // C therefore come from German, while B stays "B en".
  const char* en = R"({"A":"A en","B":"B en","n":1})";
  const char* de = R"({"A":"A de","C":"C de","B":2})";
  // The code is lowered and cut at the underscore, so DE_at reads de.json, while pt-BR stays whole
  // and reads pt-br.json. For "../x" a matching x.json does lie one level up, and the English
  // result shows that it was not read.
  const Case cases[] = {
      {"overlay", {{"shipped/en.json", en}, {"shipped/de.json", de}}, "de",
       R"({"A":"A de","B":"B en","C":"C de"})"},
      {"region and case", {{"shipped/en.json", en}, {"shipped/de.json", de}}, "DE_at",
       R"({"A":"A de","B":"B en","C":"C de"})"},
      {"no file for the language", {{"shipped/en.json", en}}, "fr", R"({"A":"A en","B":"B en"})"},
      {"empty shipped English uses the development one",
       {{"shipped/en.json", "{}"}, {"dev/en.json", R"({"A":"dev"})"}}, "en", R"({"A":"dev"})"},
      {"language only in the development folder",
       {{"shipped/en.json", en}, {"dev/de.json", de}}, "de",
       R"({"A":"A de","B":"B en","C":"C de"})"},
      {"array file gives nothing", {{"shipped/en.json", en}, {"shipped/de.json", "[\"A\"]"}},
       "de", R"({"A":"A en","B":"B en"})"},
      {"dash is not a separator", {{"shipped/en.json", en}, {"shipped/pt-br.json", de}},
       "pt-BR", R"({"A":"A de","B":"B en","C":"C de"})"},
      {"empty code", {{"shipped/en.json", en}}, "", R"({"A":"A en","B":"B en"})"},
      {"Unicode lower case: the Kelvin sign becomes k",
       {{"shipped/en.json", en}, {"shipped/ko.json", de}}, "\xE2\x84\xAAO_KR",
       R"({"A":"A de","B":"B en","C":"C de"})"},
      {"no way out of the folder", {{"shipped/en.json", en}, {"x.json", de}}, "../x",
       R"({"A":"A en","B":"B en"})"},
      {"no absolute path", {{"shipped/en.json", en}, {"x.json", de}}, "/tmp/x",
       R"({"A":"A en","B":"B en"})"},
  };
  for (const Case& c : cases) {
    TempDir root;
    for (const auto& [name, text] : c.files) test::write_file(root / name, text);
    const TranslationMap map = load_translations_in(root / "shipped", root / "dev", c.language);
    EXPECT_EQ(compact_json(Json(map)), c.expected) << c.label;
  }
}

TEST(Translations, LookupGivesTheKeyWhereTheMapHasNoText) {
  // An entry with an empty text is treated like a missing one, so the key is shown and not a
  // blank.
  const TranslationMap texts = {{"Try again", "Erneut versuchen"}, {"Empty", ""}};
  const std::pair<const char*, const char*> cases[] = {
      {"Try again", "Erneut versuchen"},
      {"Missing", "Missing"},
      {"Empty", "Empty"},
      {"", ""},
  };
  for (const auto& [key, text] : cases) EXPECT_EQ(translated(texts, key), text) << key;
}

TEST(Translations, CommandUsesTheInterfaceLanguageWhenLangIsBlank) {
  const AppPaths& paths = test::fresh_app_paths();
  // The stored interface language is German, so a German title below means that the lang argument
  // counted as blank.
  test::write_file(paths.settings_path, R"({"language_ui":"de"})");
  AppHandle app;
  auto title = [&](Json args) {
    const Answer answer = invoke_command(app, "locale_get_translations", std::move(args));
    EXPECT_TRUE(answer.ok);
    return Json::parse(answer.json).value("Title.Settings", "");
  };
  EXPECT_EQ(title(Json::object()), "Einstellungen - VELK");
  EXPECT_EQ(title({{"lang", nullptr}}), "Einstellungen - VELK");
  EXPECT_EQ(title({{"lang", "   "}}), "Einstellungen - VELK");
  EXPECT_EQ(title({{"lang", "\xC2\xA0\xE3\x80\x80"}}), "Einstellungen - VELK");  // Unicode blanks
  EXPECT_EQ(title({{"lang", "en"}}), "Settings - VELK");
  // The path spells a way to a German file, yet the title is English: such a code gets the English
  // base, and the stored language does not step in.
  EXPECT_EQ(title({{"lang", "../../resources/lang/de"}}), "Settings - VELK");
  // Unlike null or blanks, a value of the wrong type is an error and does not fall back to the
  // stored language.
  EXPECT_FALSE(invoke_command(app, "locale_get_translations", {{"lang", 5}}).ok);
}

TEST(Translations, ShippedFilesCoverTheSameKeys) {
  const fs::path lang = fs::path(VELK_SOURCE_DIR) / "resources" / "lang";
  // Both files are loaded on their own, without the overlay, so a gap in the German one is not
  // filled by English.
  const TranslationMap en = load_string_map(lang / "en.json");
  const TranslationMap de = load_string_map(lang / "de.json");
  // The pages' keys that are not their own English text.
  const std::pair<const char*, const char*> symbolic[] = {
      {"VelkSong", "VELK Song"},
      {"Title.Settings", "Settings - VELK"},
      {"Title.News", "News - VELK"},
      {"Title.Chat", "Chat - VELK"},
      {"Chat frame title", "Velkapp Chat"},
      {"UI language description", "Language used by the app interface."},
      {"API language description", "Language requested from Zezuv for API responses."},
      {"Share language description",
       "Language for shared labels. Values follow the API language."},
      {"API language option: english", "English"},
      {"API language option: system", "System language"},
      {"API language option: order", "Order language"},
      {"Theme Slate", "Slate"},
      {"Theme Garnet", "Garnet"},
      {"Theme Crimson", "Crimson"},
      {"Theme Midnight", "Midnight"},
      {"Theme Daylight", "Daylight"},
      {"Theme Emerald", "Emerald"},
      {"Logout abgebrochen.", "Logout cancelled."},
      {"Import beendet.", "Import finished."},
      {"Telemetry Consent Title", "Help improve the app"},
      {"Telemetry Consent Body",
       "Share anonymous usage stats so we can spot regressions faster.\n\nWe send a random "
       "fingerprint, pseudonymised order IDs and vehicle models, and after each order refresh "
       "every option code of your orders (paint and interior included), without the order it "
       "belongs to. No Zezuv login details, VINs or personal data leave your machine. You can "
       "change this later in Settings."},
      {"Telemetry Consent Accept", "Share anonymous usage data"},
      {"Telemetry Consent Decline", "No thanks"},
      {"App Title", "Velkapp"},
      {"Title.Home", "Velkapp - GUI"},
      {"Not available", "N/A"},
      {"Share VIN", "VIN ASSIGNED"},
      {"Share CAR BUILT", "CAR BUILT"},
      {"Manual entry text required", "Please enter a text."},
  };
  for (const auto& [key, text] : symbolic) {
    // This has to be an ASSERT, because at() below throws when the key is missing.
    ASSERT_TRUE(en.contains(key)) << key;
    EXPECT_EQ(en.at(key), text) << key;
  }
  // The check runs one way: a key added to English must be added to German too, but an extra
  // German key passes. An empty English text fails, since the lookup would then show the key.
  for (const auto& [key, text] : en) {
    EXPECT_TRUE(de.contains(key)) << "German lacks " << key;
    EXPECT_FALSE(text.empty()) << key;
  }
}

TEST(Themes, EmbeddedSheetsAndThemeFolders) {
  TempDir root;
  const fs::path resources = root / "app";
  const fs::path project = root / "work" / "native";
  // Themes are also looked for beside the project folder: work/src and work/dist are siblings of
  // work/native, and the forest sheet there appears in the list.
  fs::create_directories(project);
  for (const char* name : {"app/css/themes/Ocean.css", "app/css/themes/SLATE.css",
                           "app/css/themes/notes.txt", "app/css/themes/upper.CSS",
                           "app/css/themes/\xC3\x84ther.css",
                           "app/themes/sand.css", "app/_up_/resources/css/themes/dusk.css",
                           "work/src/css/themes/forest.css", "work/dist/css/themes/ocean.css"}) {
    test::write_file(root / name, "");
  }
  // Names are lowered before duplicates go, so Ocean.css and ocean.css give one entry, as do
  // SLATE.css and the embedded slate.css. The extension must be in lower case, which leaves out
  // upper.CSS, and an empty or blank stem is skipped.
  const std::array<EmbeddedAsset, 8> assets{{
      {"/css/themes/slate.css", {}, 0},
      {"/css/themes/Garnet.css", {}, 0},
      {"/css/themes/.css", {}, 0},
      {"/css/themes/ .css", {}, 0},
      {"/css/themes/\xC2\xA0.css", {}, 0},
      {"/css/themes/\xC3\x96lfarbe.css", {}, 0},
      {"/css/app.css", {}, 0},
      {"/css/themes/readme.txt", {}, 0},
  }};
  // The order is by bytes, which puts names with a non-ASCII first letter after slate.
  EXPECT_EQ(list_themes(assets, resources, project),
            (std::vector<std::string>{"dusk", "forest", "garnet", "ocean", "sand", "slate",
                                      "\xC3\xA4ther", "\xC3\xB6lfarbe"}));
  EXPECT_EQ(list_themes({}, std::nullopt, root / "nowhere" / "x"),
            std::vector<std::string>{"slate"});

  AppHandle app;
  const Answer answer = invoke_command(app, "settings_list_themes", Json::object());
  ASSERT_TRUE(answer.ok);
  const Json themes = Json::parse(answer.json);
  for (const char* name : {"crimson", "daylight", "emerald", "garnet", "midnight", "slate"}) {
    EXPECT_NE(std::find(themes.begin(), themes.end(), name), themes.end()) << name;
  }
  EXPECT_TRUE(std::is_sorted(themes.begin(), themes.end()));
}

TEST(Themes, BackgroundOfEachEmbeddedSheet) {
  // A theme without an embedded sheet has no colour, and a name such as "../app" must not reach a
  // sheet outside the themes folder.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"crimson", "#141417"}, {"daylight", "#eef2f8"}, {"emerald", "#06241e"},
      {"garnet", "#1b0f12"},  {"midnight", "#0b1220"}, {"slate", "#111827"},
      {"ocean", std::nullopt}, {"../app", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [theme, colour] : cases) {
    EXPECT_EQ(theme_background(embedded_assets(), theme), colour) << theme;
  }
  EXPECT_EQ(default_theme(embedded_assets()), "crimson");
}

TEST(Themes, StartThemeFollowsTheStoredChoiceTheListHas) {
  const std::vector<std::string> themes{"crimson", "daylight", "slate"};
  // The stored name is trimmed, lowered and freed of its .css ending, so " Daylight.CSS " finds
  // daylight. A theme that is not in the list, a number, or settings that are no object fall back
  // to crimson.
  const std::vector<std::pair<const char*, const char*>> cases{
      {R"({})", "crimson"},
      {R"({"ui.theme": "daylight"})", "daylight"},
      {R"({"ui.theme": " Daylight.CSS "})", "daylight"},
      {R"({"ui.theme": "ocean"})", "crimson"},
      {R"({"ui.theme": 3})", "crimson"},
      {R"([])", "crimson"},
  };
  for (const auto& [settings, theme] : cases) {
    EXPECT_EQ(start_theme(Json::parse(settings), themes), theme) << settings;
  }
  // With an empty list crimson is not on offer, and slate is the last resort.
  EXPECT_EQ(start_theme(Json::object(), {}), "slate");
}

// The window's first colour and the pages' default come from the settings file the settings
// page writes and from the theme list the pages choose from.
TEST(Themes, FirstPageBackgroundAndPageDefault) {
  TempDir home;
  // Set before generate_context, so that the context finds its data folder below the temporary
  // one.
  test::EnvGuard data("XDG_DATA_HOME", home.path().string());
  const ApplicationContext context = generate_context();
  EXPECT_EQ(first_page_background(context), "#141417");
  EXPECT_EQ(Json::parse(page_config_text(context)).value("defaultTheme", ""), "crimson");
  const fs::path settings = home / "com.varno.velk" / "storage" / "private" / "settings.json";
  // The context is not built again: the settings file is read at the time of the call, so the new
  // choice shows at once.
  test::write_file(settings, R"({"ui.theme": "daylight"})");
  EXPECT_EQ(first_page_background(context), "#eef2f8");
  // The list has no ocean, so the colour of crimson comes back.
  test::write_file(settings, R"({"ui.theme": "ocean"})");
  EXPECT_EQ(first_page_background(context), "#141417");
}

TEST(Languages, FileStemsOfAllFolders) {
  TempDir root;
  // Stems keep their case, so De and de are two entries, while en from two folders is one.
  // README.md and x.JSON are left out, and the missing folder is no error.
  for (const char* name : {"a/de.json", "a/en.json", "a/README.md", "a/De.json", "b/en.json",
                           "b/fi.json", "b/x.JSON"}) {
    test::write_file(root / name, "{}");
  }
  const std::array folders{root / "a", root / "b", root / "missing"};
  EXPECT_EQ(list_languages(folders), (std::vector<std::string>{"De", "de", "en", "fi"}));

  test::fresh_app_paths();
  AppHandle app;
  const Answer answer = invoke_command(app, "settings_list_languages", Json::object());
  EXPECT_EQ(answer.json, R"(["de","en"])");
}

TEST(Languages, EveryListedLanguageLoadsItsTranslations) {
  TempDir root;
  // sr_latn_rs and De read "sr.json" and "de.json": only De has its file.
  const char* files[] = {"en", "de", "De", "zh-hant-tw", "pt-br", "sr_latn_rs", "de_AT",
                         "bad name", "x.y", "123", "de--at", "toolonglanguage"};
  for (const char* stem : files) {
    // The one text in each file is its own stem, so a loaded map tells which file it was read
    // from.
    test::write_file(root / "lang" / (std::string(stem) + ".json"),
                     Json{{"Settings", stem}}.dump());
  }
  const std::array folders{root / "lang"};
  const std::vector<std::string> listed = list_languages(folders);
  // A code is listed only if the loader finds its file: sr_latn_rs would need sr.json, which is
  // not there, while de_AT reads de.json and stays. The names with a blank, a dot, digits alone, a
  // doubled dash or too many letters drop out.
  EXPECT_EQ(listed, (std::vector<std::string>{"De", "de", "de_AT", "en", "pt-br", "zh-hant-tw"}));
  for (const std::string& code : listed) {
    const TranslationMap map = load_translations_in(root / "lang", root / "none", code);
    // De is lowered and de_AT is cut at the underscore, so both read de.json. The other codes must
    // give their own name; "en" for pt-br would mean that only the English base was loaded.
    const bool german = code == "De" || code == "de_AT";
    EXPECT_EQ(map.at("Settings"), german ? "de" : code) << code;
  }
}

}  // namespace
}  // namespace velk
