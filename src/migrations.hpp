#pragma once
// One-time changes of the settings file, each recorded by id in "migrations_applied.json" once
// it has run completely.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "settings_store.hpp"

namespace velk {

using MigrationStep = std::function<Result<void>(const AppPaths&, SettingsStore&)>;

struct SettingsMigration {
  std::string_view id;
  MigrationStep step;
};

// The program's migrations, in the order they run.
extern const std::vector<SettingsMigration> SETTINGS_MIGRATIONS;

// Runs every pending migration of the table and records those that succeeded; problems go to
// standard error, never to the caller.
void run_migrations(const AppPaths& paths);
// The same with another table (tests).
void run_migrations_with(const AppPaths& paths, const std::vector<SettingsMigration>& table);

// "2026-02-07-locales": moves the legacy language keys and fills the locale keys. Fails when
// a settings write failed, so the migration runs again next time.
[[nodiscard]] Result<void> migrate_locales(const AppPaths& paths, SettingsStore& store);

}  // namespace velk
