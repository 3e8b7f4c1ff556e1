#include "commands/storage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "commands/auth.hpp"
#include "commands/history.hpp"
#include "commands/history_backups.hpp"
#include "commands/settings.hpp"
#include "commands/token_protection.hpp"
#include "config.hpp"
#include "platform/shell.hpp"
#include "settings_store.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsName = PRIVATE_DATA_FILES[0];
constexpr std::string_view kTokensName = PRIVATE_DATA_FILES[1];
constexpr std::size_t kSearchLevels = 6;  // the start folder and five of its parents
constexpr std::string_view kPickerTitleKey = "Select installation folder";

// A path exists when its metadata can be read, links followed; folders count as files do.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// The path without its last component; none for a root or an empty path. A one-component
// relative path has the empty path (the working directory) as its parent.
std::optional<fs::path> parent_of(fs::path path) {
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// The path without a leading "." component.
fs::path relative_part(const fs::path& path) {
  auto it = path.begin();
  if (it == path.end() || *it != ".") return path;
  fs::path rest;
  for (++it; it != path.end(); ++it) rest /= *it;
  return rest;
}

// The home folder of the search: USERPROFILE, else HOMEDRIVE followed by HOMEPATH.
std::optional<fs::path> search_home() {
  if (auto profile = env_text("USERPROFILE")) return fs::path(*profile);
  if (auto drive = env_text("HOMEDRIVE"))
    return fs::path(*drive + env_text("HOMEPATH").value_or(""));
  return std::nullopt;
}

std::vector<fs::path> search_bases() {
  std::vector<fs::path> bases;
  std::error_code ec;
  if (fs::path cwd = fs::current_path(ec); !ec) bases.push_back(std::move(cwd));
  if (auto home = search_home()) {
    bases.push_back(*home);
    bases.push_back(*home / "Downloads");
    bases.push_back(*home / "Desktop");
    bases.push_back(*home / "Documents");
  }
  if (auto exe = platform::executable_dir()) bases.emplace_back(*exe);
  return bases;
}

// The bytes of one source file, read only when it is a regular file (not a link) within the
// size limit. Opening without following links and without blocking closes the gap between the
// check and the read.
Result<std::string> read_regular_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  if (S_ISLNK(st.st_mode)) return fail("it is a link");
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string bytes;
  auto finish = [&](Result<std::string> outcome) {
    ::close(fd);
    return outcome;
  };
  if (::fstat(fd, &st) != 0) return finish(fail(errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return finish(fail("it is not a regular file"));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return finish(fail(errno_text(errno)));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxImportedFileBytes) {
      return finish(fail(fmt::format("it is larger than {} MiB", kMaxImportedFileBytes >> 20)));
    }
  }
  return finish(std::move(bytes));
}

// What goes into the private folder for one source file: its bytes when they hold what such a
// file holds. A plain token answer is stored protected, as the sign-in stores it.
Result<std::string> importable_bytes(std::string_view name, const fs::path& from) {
  VELK_TRY(std::string bytes, read_regular_file(from));
  if (name == kSettingsName) {
    if (!parse_settings_text(bytes)) return fail("it holds no settings object");
    return bytes;
  }
  if (name == kTokensName) {
    if (is_protected_tokens(bytes)) return bytes;
    if (!parse_json(bytes)) return fail("it is not valid JSON");
    return protect_tokens(bytes);
  }
  if (!parse_json(bytes)) return fail("it is not valid JSON");
  return bytes;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

bool entry_present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

struct PlannedCopy {
  std::string_view name;
  fs::path to;
  std::optional<std::string> bytes;  // none: the source is the target itself, left as it is
  std::optional<fs::file_time_type> modified;  // the source's, kept by the copy
};

}  // namespace

void to_json(OrderedJson& out, const PrivateFileEntry& entry) {
  out = OrderedJson{{"name", entry.name}, {"path", entry.path}, {"exists", entry.exists}};
}

void to_json(OrderedJson& out, const PrivateStorageStatus& status) {
  out = OrderedJson::object();
  out["private_dir"] = status.private_dir;
  out["files"] = status.files;
  if (status.legacy_hint_root) out["legacy_hint_root"] = *status.legacy_hint_root;
  if (status.legacy_hint_private) out["legacy_hint_private"] = *status.legacy_hint_private;
}

void to_json(OrderedJson& out, const PrivateImportSummary& summary) {
  out = OrderedJson{{"copied", summary.copied},
                    {"skipped", summary.skipped},
                    {"missing", summary.missing},
                    {"source", summary.source}};
}

// --- path operations ---

fs::path expand_home_prefix(std::string_view text) {
  if (text.starts_with("~/")) {
    if (auto home = env_text("HOME")) return fs::path(*home) / fs::path(text.substr(2));
  }
  return fs::path(text);
}

std::optional<fs::path> resolve_legacy_install_dir(const fs::path& path) {
  if (path_exists(path)) return path;
  const fs::path relative = relative_part(path);
  for (const fs::path& base : search_bases()) {
    // An empty relative part stands for the base itself, not the base with a trailing separator.
    fs::path candidate = relative.empty() ? base : base / relative;
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_legacy_private_dir(const fs::path& start) {
  if (!path_exists(start)) return std::nullopt;
  std::vector<fs::path> levels{start};
  while (levels.size() < kSearchLevels) {
    auto parent = parent_of(levels.back());
    if (!parent) break;
    levels.push_back(std::move(*parent));
  }
  std::vector<fs::path> tried;
  for (const fs::path& level : levels) {
    for (const auto& layout : LEGACY_PRIVATE_LAYOUTS) {
      fs::path candidate = level;
      for (std::string_view folder : layout) candidate /= folder;
      if (std::find(tried.begin(), tried.end(), candidate) != tried.end()) continue;
      tried.push_back(candidate);
      for (std::string_view name : PRIVATE_DATA_FILES) {
        if (path_exists(candidate / name)) return candidate;
      }
    }
  }
  return std::nullopt;
}

Result<PrivateImportSummary> import_private_data(const fs::path& path, Overwrite overwrite,
                                                 const StepHook& step) {
  const auto resolved = resolve_legacy_install_dir(path);
  if (!resolved) return fail(fmt::format("source directory {} not found", path.string()));
  const auto source = find_legacy_private_dir(*resolved);
  if (!source) {
    return fail(fmt::format(
        "no data/private folder found under {}. Select the installation folder that contains "
        "python-app/data/private",
        resolved->string()));
  }
  const AppPaths paths = app_paths();
  const fs::path& target = paths.private_dir;
  VELK_CHECK(create_folder(target, FileAccess::OwnerOnly));

  // Which files are skipped because the private folder has them is decided by the switch, under
  // the locks: a file written meanwhile is then kept, not replaced without a backup.
  PrivateImportSummary summary;
  summary.source = source->string();
  std::vector<PlannedCopy> plan;
  bool replaces_files = false;
  for (std::string_view name : PRIVATE_DATA_FILES) {
    const fs::path from = *source / name;
    const fs::path to = target / name;
    if (!path_exists(from)) continue;
    // Copying a file onto itself must not empty it: it is simply left as it is.
    if (same_file(from, to)) {
      plan.push_back({name, to, std::nullopt, std::nullopt});
      continue;
    }
    auto bytes = importable_bytes(name, from);
    if (!bytes) {
      // A file that would be skipped anyway needs no check.
      if (overwrite == Overwrite::No && path_exists(to)) continue;
      return fail(
          fmt::format("{} cannot be imported from {}: {}", name, summary.source, bytes.error()));
    }
    replaces_files = replaces_files || (overwrite == Overwrite::Yes && entry_present(to));
    // The copy keeps the source's modification time: records of earlier versions say nothing of
    // when their details arrived, and their file's time stands in (not the import's).
    std::error_code time_error;
    const auto modified = fs::last_write_time(from, time_error);
    plan.push_back({name, to, std::move(*bytes),
                    time_error ? std::nullopt : std::optional<fs::file_time_type>(modified)});
  }

  // Files about to be replaced are first kept in a backup that the restore can bring back.
  std::optional<fs::path> kept;
  const PrivateFileWriteCounts before_kept = private_file_write_counts();
  if (replaces_files) {
    auto made = create_history_backup(paths, std::string(kPreImportTag));
    if (!made) {
      return fail(fmt::format("the private folder could not be backed up before the import: {}",
                              made.error()));
    }
    kept = *made;
  }
  if (step) step();
  // All the files go in at once: a kill leaves the private folder as it was or fully imported.
  PrivateFolderChange change;
  change.kept_copy = kept;
  change.kept_writes = before_kept;
  change.kept_tag = std::string(kPreImportTag);
  change.only_missing_files = overwrite == Overwrite::No;
  for (PlannedCopy& copy : plan) {
    if (!copy.bytes) continue;
    change.files.emplace_back(std::string(copy.name), std::move(*copy.bytes));
    if (copy.modified) change.modified.emplace_back(std::string(copy.name), *copy.modified);
  }
  std::set<std::string> replaced;
  if (!change.files.empty()) {
    VELK_TRY(replaced, switch_private_folder(paths, change, step));
  }
  for (std::string_view name : PRIVATE_DATA_FILES) {
    const auto planned = std::find_if(plan.begin(), plan.end(),
                                      [&](const PlannedCopy& copy) { return copy.name == name; });
    if (planned == plan.end() && !path_exists(*source / name)) {
      summary.missing.emplace_back(name);
    } else if (planned != plan.end() &&
               (planned->bytes ? replaced.contains(std::string(name))
                               : overwrite == Overwrite::Yes)) {
      summary.copied.emplace_back(name);
    } else {
      summary.skipped.emplace_back(name);
    }
  }
  if (summary.copied.empty() && summary.skipped.empty()) {
    return fail("no known data files found in source directory");
  }
  return summary;
}

// --- commands ---

PrivateStorageStatus storage_private_status() {
  const fs::path private_dir = app_paths().private_dir;
  PrivateStorageStatus status;
  status.private_dir = private_dir.string();
  for (std::string_view name : PRIVATE_DATA_FILES) {
    const fs::path file = private_dir / name;
    status.files.push_back({std::string(name), file.string(), path_exists(file)});
  }
  if (auto legacy = python_app_dir(); legacy && path_exists(*legacy)) {
    status.legacy_hint_root = legacy->string();
    if (auto found = find_legacy_private_dir(*legacy)) status.legacy_hint_private = found->string();
  }
  return status;
}

Result<void> storage_open_private_dir(AppHandle& app) {
  if (!app.shell) return fail("no desktop opener is available");
  return app.shell->open_with_default(app_paths().private_dir.string());
}

Json storage_preview_private_dir(std::string sourceDir) {
  const auto resolved = resolve_legacy_install_dir(expand_home_prefix(sourceDir));
  if (!resolved) return nullptr;
  const auto found = find_legacy_private_dir(*resolved);
  return found ? Json(found->string()) : Json(nullptr);
}

Result<PrivateImportSummary> storage_import_private_data(std::string sourceDir,
                                                         std::optional<bool> overwrite) {
  VELK_TRY(PrivateImportSummary summary,
           import_private_data(expand_home_prefix(sourceDir),
                               overwrite.value_or(false) ? Overwrite::Yes : Overwrite::No));
  if (!summary.copied.empty()) {
    // The token file may have changed under the caches: read it again on next use.
    set_cached_tokens(std::nullopt);
    clear_user_fingerprint();
  }
  return summary;
}

Result<Json> storage_pick_install_dir(AppHandle& app, std::optional<std::string> defaultPath) {
  std::optional<std::string> start;
  if (defaultPath) {
    if (auto resolved = resolve_legacy_install_dir(fs::path(*defaultPath))) {
      start = resolved->string();
    }
  }
  if (!app.shell) return fail("no folder picker is available");
  // The dialog is titled in the interface language, as the import dialog's own label is.
  const Json texts = locale_get_translations(std::nullopt);
  const auto text = texts.find(std::string(kPickerTitleKey));
  const std::string title = text != texts.end() && text->is_string() ? text->get<std::string>()
                                                                     : std::string(kPickerTitleKey);
  const auto chosen = app.shell->pick_folder(start, title);
  return chosen ? Json(*chosen) : Json(nullptr);
}

}  // namespace velk
