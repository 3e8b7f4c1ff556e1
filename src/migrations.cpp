/*
 * Brings an existing settings file up to date by running each table entry whose id is not yet in
 * the applied list. A step gets freshly loaded settings and saves through the settings store; its
 * id joins the list only if it succeeds. The list is written once, after the loop, so a step can
 * run again if that write fails and must tolerate its own earlier results.
 */
#include "migrations.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "locale.hpp"
#include "private_files.hpp"
#include "util/files.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppliedFile = private_file_name(PrivateFile::Migrations);

// A missing or unreadable record, or one that is not a JSON array, means nothing was applied.
std::vector<std::string> read_applied_ids(const fs::path& file) {
  std::vector<std::string> ids;
  const auto value = read_json_file(file);
  if (!value || !value->is_array()) return ids;
  for (const Json& item : *value) {
    // Entries that are not strings are skipped, and disappear from the record at its next save.
    if (item.is_string()) ids.push_back(item.get<std::string>());
  }
  return ids;
}

Result<void> store_applied_ids(const AppPaths& paths, std::vector<std::string> ids) {
  VELK_CHECK(ensure_data_dirs(paths));
  // Sorting comes first because std::unique drops only neighbouring duplicates.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return with_private_file_locked(PrivateFile::Migrations, [&] {
    return write_file_atomic(paths.private_dir / kAppliedFile, pretty_json(Json(ids)),
                             FileAccess::OwnerOnly);
  });
}

std::optional<std::string> text_value(const SettingsStore& store, const char* key) {
  auto it = store.values.find(key);
  if (it == store.values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool present(const SettingsStore& store, const char* key) { return store.values.contains(key); }

// Collects the first failed write; the step goes on with its in-memory store either way.
struct Writes {
  SettingsStore& store;
  std::optional<std::string> failure;

  void set(const char* key, const std::string& value) {
    note(settings_set_value(store, key, Json(value)));
  }
  void remove(const char* key) { note(settings_remove_value(store, key)); }
  void note(const Result<void>& outcome) {
    if (!outcome && !failure) failure = outcome.error();
  }
};

}  // namespace

const std::vector<SettingsMigration> SETTINGS_MIGRATIONS{
    {"2026-02-07-locales", &migrate_locales},
};

void run_migrations(const AppPaths& paths) { run_migrations_with(paths, SETTINGS_MIGRATIONS); }

void run_migrations_with(const AppPaths& paths, const std::vector<SettingsMigration>& table) {
  std::vector<std::string> applied = read_applied_ids(paths.private_dir / kAppliedFile);
  bool changed = false;
  for (const SettingsMigration& migration : table) {
    if (std::find(applied.begin(), applied.end(), migration.id) != applied.end()) continue;
    // Loaded anew for each step, so a step sees what earlier ones saved.
    SettingsStore store = load_settings(paths.settings_path);
    if (auto done = migration.step(paths, store); !done) {
      std::fputs(fmt::format("Migration '{}' failed: {}\n", migration.id, done.error()).c_str(),
                 stderr);
      // The id stays unrecorded, so this step is retried on the next run, while later steps still
      // get their turn now.
      continue;
    }
    applied.emplace_back(migration.id);
    changed = true;
  }
  if (!changed) return;
  if (auto stored = store_applied_ids(paths, std::move(applied)); !stored) {
    std::fputs(fmt::format("Failed to store applied migrations: {}\n", stored.error()).c_str(),
               stderr);
  }
}

// Order decides which source wins: the fill-in blocks write only absent keys, so earlier ones take
// precedence. With no settings and LANG=de_AT.UTF-8 as the only locale variable, the system block
// stores de_AT, AT and interface language de; language_api then becomes de, and the country
// fallback is skipped.
Result<void> migrate_locales(const AppPaths&, SettingsStore& store) {
  if (!store.values.is_object()) store.values = Json::object();
  Writes writes{store, std::nullopt};

  // The older single language key becomes the interface language.
  if (auto language = text_value(store, "language")) {
    // Overwrites an existing language_ui, and must precede the system locale block, which would
    // otherwise fill that key from the environment.
    writes.set("language_ui", *language);
    writes.remove("language");
  }
  if (present(store, "telemetry-system-locale")) writes.remove("telemetry-system-locale");

  if (!present(store, "language_share")) {
    if (auto share = text_value(store, "share.language")) writes.set("language_share", *share);
  }
  // Removed even when its value was not a string and so was not copied.
  if (present(store, "share.language")) writes.remove("share.language");

  if (!present(store, "locale_system")) {
    const auto env = system_locale_from_env();
    if (auto parts = env ? parse_locale(*env) : std::nullopt) {
      writes.set("locale_system", parts->locale);
      if (!present(store, "country")) writes.set("country", parts->country);
      if (!present(store, "language_ui")) writes.set("language_ui", parts->language);
    }
  }

  if (!present(store, "locale_zezuv")) {
    const auto older = text_value(store, "zezuv_locale");
    if (auto parts = older ? parse_locale(*older) : std::nullopt) {
      writes.set("locale_zezuv", parts->locale);
      // A country already stored, including one just taken from the system locale, is kept.
      if (!present(store, "country")) writes.set("country", parts->country);
      if (!present(store, "language_api")) writes.set("language_api", parts->language);
    }
  }

  if (!present(store, "language_api")) {
    if (auto language = text_value(store, "language_ui")) writes.set("language_api", *language);
  }

  if (!present(store, "country")) {
    const std::string language = text_value(store, "language_api")
                                     .or_else([&] { return text_value(store, "language_ui"); })
                                     .value_or("en");
    // For example, "sv" gives SE, while "fr" is not in the table and gives US.
    writes.set("country", default_country_for_language(language).value_or("US"));
  }

  // Reported only at the end, so one failed write does not stop the remaining keys from being
  // tried.
  if (writes.failure) return fail(*writes.failure);
  return {};
}

}  // namespace velk
