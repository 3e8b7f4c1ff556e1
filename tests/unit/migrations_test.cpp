/*
 * Checks that running the migrations rewrites the settings file as expected, records the applied
 * ids as a sorted JSON array, and leaves a failed step out of that record so that a later run
 * tries it again. Each test builds its paths inside fresh temporary folders, prepares the files
 * there, runs the migrations and compares the files or the text on stderr. Tests of the built-in
 * locales step fix the locale variables before the run, because the step may take its values from
 * them. The last test hands in its own table of steps and so depends on neither locale nor
 * settings.
 */
#include "migrations.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace velk {
namespace {
namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;

// Clears every locale variable, then sets LANG when given.
struct LocaleEnvironment {
  explicit LocaleEnvironment(std::optional<std::string> lang)
      : all("LC_ALL", std::nullopt),
        messages("LC_MESSAGES", std::nullopt),
        lang_var("LANG", std::move(lang)),
        language("LANGUAGE", std::nullopt) {}
  // Members are initialised in this order whatever the constructor's list says, so the two are
  // kept the same.
  EnvGuard all, messages, lang_var, language;
};

// Names paths without creating anything, so a test starts with neither settings nor record. The
// settings file lies in the private folder, where the tests also look for the record of applied
// migrations.
AppPaths paths_in(const TempDir& root) {
  AppPaths paths;
  paths.data_dir = root / "storage";
  paths.private_dir = root / "storage" / "private";
  paths.settings_path = paths.private_dir / "settings.json";
  paths.option_codes_cache_path = root / "storage" / "public" / "option_codes_cache.json";
  paths.app_profile_cache_path = root / "storage" / "public" / "zezuv_app_profile_cache.json";
  return paths;
}

// The record's exact bytes, with two spaces of indent and a closing newline: comparing against it
// fixes the layout as well as the id.
constexpr const char* kAppliedOnce = "[\n  \"2026-02-07-locales\"\n]\n";

TEST(Migrations, LocalesStepBeforeAndAfter) {
  struct Case {
    const char* label;
    std::optional<std::string> before;  // settings file; nullopt: none
    std::optional<std::string> lang;    // LANG; every other locale variable is unset
    const char* after;                  // the settings file's values afterwards
  };
  // The comparison is textual, so the expected keys stand in alphabetical order. In the row with
  // LANG "sv_SE.UTF-8" the encoding is dropped, which leaves "sv_SE" for locale_system, "sv" for
  // both languages and "SE" for the country. "de-at" likewise becomes "de_AT" and gives the
  // request language "de", but the country already stored, "CH", is kept. Where no usable language
  // is found, the country is "US".
  const Case cases[] = {
      {"first start", std::nullopt, std::nullopt, R"({"country":"US"})"},
      {"legacy language", R"({"language":"de"})", std::nullopt,
       R"({"country":"DE","language_api":"de","language_ui":"de"})"},
      {"legacy language wins over language_ui", R"({"language":"de","language_ui":"en"})",
       std::nullopt, R"({"country":"DE","language_api":"de","language_ui":"de"})"},
      {"non-text legacy language stays", R"({"language":5,"telemetry-system-locale":"x"})",
       std::nullopt, R"({"country":"US","language":5})"},
      {"share language moves", R"({"share.language":"fr"})", std::nullopt,
       R"({"country":"US","language_share":"fr"})"},
      {"share language only removed", R"({"share.language":"fr","language_share":"de"})",
       std::nullopt, R"({"country":"US","language_share":"de"})"},
      {"system locale from the environment", "{}", "sv_SE.UTF-8",
       R"({"country":"SE","language_api":"sv","language_ui":"sv","locale_system":"sv_SE"})"},
      {"stored system locale: environment not read", R"({"locale_system":"fi_FI"})",
       "sv_SE.UTF-8", R"({"country":"US","locale_system":"fi_FI"})"},
      {"legacy zezuv locale", R"({"zezuv_locale":"de-at","country":"CH"})", std::nullopt,
       R"({"country":"CH","language_api":"de","locale_zezuv":"de_AT","zezuv_locale":"de-at"})"},
      {"legacy zezuv locale without a locale", R"({"zezuv_locale":"German"})", std::nullopt,
       R"({"country":"US","zezuv_locale":"German"})"},
      {"country from the request language", R"({"language_api":"el","language_ui":"de"})",
       std::nullopt, R"({"country":"GR","language_api":"el","language_ui":"de"})"},
      {"trailing commas repaired", R"({"language_ui":"pl",})", std::nullopt,
       R"({"country":"PL","language_api":"pl","language_ui":"pl"})"},
  };
  for (const Case& c : cases) {
    TempDir root;
    const AppPaths paths = paths_in(root);
    // Has to be in place before the run, which reads the environment.
    LocaleEnvironment env(c.lang);
    if (c.before) test::write_file(paths.settings_path, *c.before);
    run_migrations(paths);
    // Compares the loaded values in compact form, so the layout of the file plays no part here.
    EXPECT_EQ(compact_json(load_settings(paths.settings_path).values), c.after) << c.label;
    EXPECT_EQ(test::read_file(paths.private_dir / "migrations_applied.json"), kAppliedOnce)
        << c.label;
  }
}

TEST(Migrations, AppliedIdsAreWrittenSortedAndOnce) {
  struct Case {
    const char* label;
    std::optional<std::string> record;  // migrations_applied.json before
    bool runs;
    const char* record_after;
  };
  // A record that is not wholly a valid array counts as empty, so the step runs again and the
  // record is replaced. In the last row the number is dropped, "zz-later" is kept once, and the
  // date id comes first because digits sort before letters. The unknown ids survive the rewrite.
  const Case cases[] = {
      {"no record", std::nullopt, true, kAppliedOnce},
      {"already applied", "[\"2026-02-07-locales\"]", false, "[\"2026-02-07-locales\"]"},
      {"valid array followed by text", "[\"2026-02-07-locales\"] x", true, kAppliedOnce},
      {"not an array", "{\"2026-02-07-locales\":true}", true, kAppliedOnce},
      {"duplicates, unknown ids and non-texts", "[\"zz-later\", 3, \"a-first\", \"zz-later\"]",
       true, "[\n  \"2026-02-07-locales\",\n  \"a-first\",\n  \"zz-later\"\n]\n"},
  };
  for (const Case& c : cases) {
    TempDir root;
    const AppPaths paths = paths_in(root);
    LocaleEnvironment env(std::nullopt);
    const fs::path record = paths.private_dir / "migrations_applied.json";
    if (c.record) test::write_file(record, *c.record);
    run_migrations(paths);
    // The settings file did not exist before, and the step writes a country even without settings,
    // so the file's presence tells whether the step ran.
    EXPECT_EQ(fs::exists(paths.settings_path), c.runs) << c.label;
    EXPECT_EQ(test::read_file(record), c.record_after) << c.label;

    // A second run finds everything applied and writes nothing.
    fs::remove(paths.settings_path);
    // The settings file was removed first, so a step that ran again would give itself away by
    // recreating it. Removing it is no error in the row where it was not written.
    run_migrations(paths);
    EXPECT_FALSE(fs::exists(paths.settings_path)) << c.label;
    EXPECT_EQ(test::read_file(record), c.record_after) << c.label;
  }
}

TEST(Migrations, AMigrationWhoseWriteFailedStaysPending) {
  TempDir root;
  AppPaths paths = paths_in(root);
  LocaleEnvironment env(std::nullopt);
  // The settings file cannot be written: its folder is a file.
  test::write_file(root / "blocked", "x");
  // The private folder itself stays usable, so a missing record can be put down to the failed step
  // and not to a record that could not be stored.
  paths.settings_path = root / "blocked" / "settings.json";

  testing::internal::CaptureStderr();
  run_migrations(paths);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "Migration '2026-02-07-locales' failed: Not a directory\n");
  EXPECT_FALSE(fs::exists(paths.private_dir / "migrations_applied.json"));

  // Once the file can be written, the migration runs and is recorded.
  paths.settings_path = paths.private_dir / "settings.json";
  run_migrations(paths);
  EXPECT_EQ(test::read_file(paths.settings_path), "{\n  \"country\": \"US\"\n}\n");
  EXPECT_EQ(test::read_file(paths.private_dir / "migrations_applied.json"), kAppliedOnce);
}

TEST(Migrations, FailedStepsAndAnUnwritableRecord) {
  TempDir root;
  const AppPaths paths = paths_in(root);
  int ran = 0;
  // The failing step stands first, so the run has to go on past it to reach the second one. The
  // counter is captured by reference and shows how often that second step ran.
  const std::vector<SettingsMigration> table{
      {"b-fails", [](const AppPaths&, SettingsStore&) -> Result<void> { return fail("boom"); }},
      {"a-works", [&](const AppPaths&, SettingsStore&) -> Result<void> { ++ran; return {}; }},
  };
  testing::internal::CaptureStderr();
  run_migrations_with(paths, table);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Migration 'b-fails' failed: boom\n");
  EXPECT_EQ(test::read_file(paths.private_dir / "migrations_applied.json"),
            "[\n  \"a-works\"\n]\n");

  testing::internal::CaptureStderr();
  // The failed step was not recorded, so it runs and reports again; the other one is skipped,
  // which keeps the counter at 1.
  run_migrations_with(paths, table);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Migration 'b-fails' failed: boom\n");
  EXPECT_EQ(ran, 1);

  // The record cannot be stored: the private folder is a file.
  TempDir other;
  const AppPaths blocked = paths_in(other);
  test::write_file(blocked.private_dir, "x");
  testing::internal::CaptureStderr();
  // Passes just the working step, so that stderr holds nothing but the message about the record.
  run_migrations_with(blocked, {table[1]});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to store applied migrations: Not a directory\n");
}

}  // namespace
}  // namespace velk
