#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "context/context.hpp"
#include "platform/shell.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

std::atomic<const AppPaths*> stored_paths{nullptr};

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return false;
  (void)fs::status(path, ec);  // the metadata of what the entry names must be readable
  return !ec;
}

void fill_private_files(AppPaths& paths) {
  paths.settings_path = paths.private_dir / "settings.json";
  paths.tokens_path = paths.private_dir / "zezuv_tokens.json";
  paths.orders_path = paths.private_dir / "zezuv_orders.json";
  paths.history_path = paths.private_dir / "zezuv_order_history.json";
}

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// True when no other local user can have made or changed the entry: it belongs to this user or
// to root and neither its group nor others may write to it. A link must belong to one of them
// too (its own mode bits mean nothing), and what it names is judged as above.
bool safely_owned(const fs::path& path) {
  struct stat entry {};
  struct stat named {};
  if (::lstat(path.c_str(), &entry) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  if (!trusted_owner(entry.st_uid) || !trusted_owner(named.st_uid)) return false;
  return (named.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

fs::path project_dir() { return fs::path(VELK_PROJECT_DIR); }

PathResolver shell_path_resolver() {
  return PathResolver{
      .resource_dir = []() -> Result<fs::path> {
        VELK_TRY(auto dir, platform::executable_dir());
        return fs::path(dir);
      },
      .app_data_dir = []() -> Result<fs::path> {
        VELK_TRY(auto dir, platform::roaming_data_dir());
        return fs::path(dir) / std::string(kAppIdentifier);
      },
  };
}

Result<WebViewFolders> web_view_folders() {
  VELK_TRY(auto data, platform::roaming_data_dir());
  VELK_TRY(auto cache, platform::cache_dir());
  return WebViewFolders{fs::path(data) / "velkapp", fs::path(cache) / "velkapp"};
}

Result<AppPaths> build_app_paths(const PathResolver& resolver, const fs::path& project) {
  VELK_TRY(fs::path resources, resolver.resource_dir());
  VELK_TRY(fs::path app_data, resolver.app_data_dir());

  AppPaths paths;
  paths.resource_dir = resources;
  paths.data_dir = app_data / "storage";
  paths.private_dir = paths.data_dir / "private";

  const fs::path candidates[] = {
      resources / "_up_" / "public", resources / "public",
      resources / "_up_" / "resources", resources / "resources",
      project / "resources" / "public", project / "resources" / "resources",
      resources / "_up_", resources,
      project / "resources",
  };
  paths.public_dir = paths.data_dir / "public";
  for (const fs::path& candidate : candidates) {
    if (entry_exists(candidate / "option-codes")) {
      paths.public_dir = candidate;
      break;
    }
  }
  paths.option_codes_dir = paths.public_dir / "option-codes";
  paths.option_codes_cache_path = paths.data_dir / "public" / "option_codes_cache.json";
  paths.app_profile_cache_path = paths.data_dir / "public" / "zezuv_app_profile_cache.json";
  paths.locations_path = paths.public_dir / "zezuv_locations.json";
  fill_private_files(paths);
  return paths;
}

Result<void> init_paths(const PathResolver& resolver) {
  VELK_TRY(AppPaths paths, build_app_paths(resolver, project_dir()));
  VELK_CHECK(ensure_data_dirs(paths));
  clear_leftover_temporaries(paths);
  auto* record = new AppPaths(std::move(paths));
  const AppPaths* expected = nullptr;
  if (!stored_paths.compare_exchange_strong(expected, record)) {
    delete record;
    return fail("paths already initialized");
  }
  return {};
}

AppPaths app_paths() {
  if (const AppPaths* stored = stored_paths.load()) return *stored;
  return resolve_dev_paths();
}

AppPaths resolve_dev_paths() { return resolve_dev_paths_in(project_dir()); }

AppPaths resolve_dev_paths_in(const fs::path& project) {
  AppPaths paths;
  if (entry_exists(project / "resources" / "option-codes")) {
    const fs::path parent = project.has_parent_path() && project.parent_path() != project
                                ? project.parent_path()
                                : project;
    const fs::path dev = parent / "target" / "dev-data";
    paths.resource_dir = project / "resources";
    paths.public_dir = project / "resources";
    paths.option_codes_dir = project / "resources" / "option-codes";
    paths.locations_path = project / "resources" / "zezuv_locations.json";
    paths.data_dir = dev;
    paths.private_dir = dev / "private";
    paths.option_codes_cache_path = dev / "public" / "option_codes_cache.json";
    paths.app_profile_cache_path = dev / "public" / "zezuv_app_profile_cache.json";
    fill_private_files(paths);
    return paths;
  }
  const auto earlier = python_app_dir_in(project);
  if (!earlier) fatal("public data not found under resources; set ZEZUV_PYTHON_APP_DIR");
  const fs::path& base = *earlier;
  paths.resource_dir = base;
  paths.data_dir = base / "data";
  paths.public_dir = base / "data" / "public";
  paths.private_dir = base / "data" / "private";
  paths.option_codes_dir = paths.public_dir / "option-codes";
  paths.option_codes_cache_path = paths.public_dir / "option_codes_cache.json";
  paths.app_profile_cache_path = paths.public_dir / "zezuv_app_profile_cache.json";
  paths.locations_path = paths.public_dir / "zezuv_locations.json";
  fill_private_files(paths);
  return paths;
}

std::optional<fs::path> python_app_dir() { return python_app_dir_in(project_dir()); }

std::optional<fs::path> python_app_dir_in(const fs::path& project) {
  if (const char* value = std::getenv("ZEZUV_PYTHON_APP_DIR");
      value && *value && is_valid_utf8(value) && entry_exists(value)) {
    return fs::path(value);
  }
  if (project.has_parent_path() && project.parent_path() != project) {
    // The build-time folder may lie where anyone can write (a build under /tmp): a folder found
    // there by its name alone could be another user's, and its tokens and history are offered
    // and read as this user's. It counts only when it and the folder that holds it are safe.
    const fs::path holder = project.parent_path();
    const fs::path beside = holder / "python-app";
    if (entry_exists(beside) && safely_owned(beside) && safely_owned(holder)) return beside;
  }
  return std::nullopt;
}

Result<void> ensure_data_dirs(const AppPaths& paths) {
  // The private folder holds tokens and history: only its owner may enter it.
  VELK_CHECK(create_folder(paths.private_dir, FileAccess::OwnerOnly));
  VELK_CHECK(create_folder(paths.option_codes_cache_path.parent_path()));
  VELK_CHECK(create_folder(paths.app_profile_cache_path.parent_path()));
  return {};
}

fs::path backups_dir(const fs::path& data_dir) { return data_dir / "backups"; }

void clear_leftover_temporaries(const AppPaths& paths) {
  for (const fs::path& folder : {paths.private_dir, paths.option_codes_cache_path.parent_path(),
                                 paths.app_profile_cache_path.parent_path(), paths.data_dir,
                                 backups_dir(paths)}) {
    clear_temporary_entries(folder);
  }
}

Result<Json> load_zezuv_locations(const AppPaths& paths) {
  VELK_TRY(auto text, read_text_file(paths.locations_path));
  // The list is read as text: bytes that are not UTF-8 make the read itself fail.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

bool file_is_stale(const fs::path& path, std::chrono::nanoseconds max_age) {
  std::error_code ec;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return true;
  const auto now = fs::file_time_type::clock::now();
  if (modified > now) return true;
  return now - modified >= max_age;
}

}  // namespace velk
