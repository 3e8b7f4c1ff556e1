#pragma once
// The app paths record: every file the program reads or writes is addressed through it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "settings_store.hpp"  // the settings store is part of the configuration
#include "util/json.hpp"

namespace velk {

struct AppPaths {
  std::filesystem::path resource_dir;
  std::filesystem::path data_dir;
  std::filesystem::path public_dir;
  std::filesystem::path private_dir;
  std::filesystem::path option_codes_dir;
  std::filesystem::path option_codes_cache_path;
  std::filesystem::path app_profile_cache_path;
  std::filesystem::path locations_path;
  std::filesystem::path settings_path;
  std::filesystem::path tokens_path;
  std::filesystem::path orders_path;
  std::filesystem::path history_path;
};

// Where the shell finds its folders.
struct PathResolver {
  std::function<Result<std::filesystem::path>()> resource_dir;
  // The roaming application-data folder joined with the application identifier.
  std::function<Result<std::filesystem::path>()> app_data_dir;
};

// The project folder fixed when the program was built (development fallbacks).
std::filesystem::path project_dir();

// Resolver of the running shell: the executable's folder and $XDG_DATA_HOME/com.varno.velk.
PathResolver shell_path_resolver();

// The web view's storage and cache: "velkapp" below the data and the cache folder the program
// resolves for itself, so they lie where its own data lies whatever the environment says.
struct WebViewFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};
[[nodiscard]] Result<WebViewFolders> web_view_folders();

// Builds the record from the resolver without creating or storing anything.
[[nodiscard]] Result<AppPaths> build_app_paths(const PathResolver& resolver,
                                               const std::filesystem::path& project);

// Builds, prepares (folders) and stores the record once; a second call fails with
// "paths already initialized" and leaves the stored record as it was.
[[nodiscard]] Result<void> init_paths(const PathResolver& resolver);

// A copy of the stored record, or the development record while none is stored.
AppPaths app_paths();

// The development layout below the project folder, or that of an earlier installation.
AppPaths resolve_dev_paths();
AppPaths resolve_dev_paths_in(const std::filesystem::path& project);

// The folder of an earlier installation, if any: ZEZUV_PYTHON_APP_DIR, else "python-app" beside
// the project folder when it and the folder holding it are safe from other local users.
std::optional<std::filesystem::path> python_app_dir();
std::optional<std::filesystem::path> python_app_dir_in(const std::filesystem::path& project);

// Creates the writable folders of a record (private and backups owner-only).
[[nodiscard]] Result<void> ensure_data_dirs(const AppPaths& paths);

// The folder of whole-folder backups of the private folder, inside a data folder.
std::filesystem::path backups_dir(const std::filesystem::path& data_dir);
inline std::filesystem::path backups_dir(const AppPaths& paths) {
  return backups_dir(paths.data_dir);
}

// Removes what killed writers left behind: temporary files in the private and cache folders,
// a private folder being built or switched out beside it, and backups being made or removed.
// Failures are skipped: a read-only data folder must not stop start-up.
void clear_leftover_temporaries(const AppPaths& paths);

// The parsed delivery-location list; invalid JSON gives null, a read failure the error.
[[nodiscard]] Result<Json> load_zezuv_locations(const AppPaths& paths);

// True when the file is missing, modified in the future, or at least `max_age` old.
bool file_is_stale(const std::filesystem::path& path, std::chrono::nanoseconds max_age);

}  // namespace velk
