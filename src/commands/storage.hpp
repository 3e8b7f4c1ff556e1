#pragma once
// The private folder: its status, opening it in the file manager, and the import of an earlier
// installation's private data files found from a folder the user types or picks.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/history_backups.hpp"
#include "commands/history_layout.hpp"
#include "lib.hpp"
#include "util/json.hpp"

namespace velk {

// The private data files, in the order every listing and import follows.
inline constexpr std::array<std::string_view, 4> PRIVATE_DATA_FILES = {
    "settings.json", "zezuv_tokens.json", "zezuv_orders.json", "zezuv_order_history.json"};

// Where an earlier installation's private folder can lie relative to a folder, in search order.
inline const std::array<std::vector<std::string_view>, 10> LEGACY_PRIVATE_LAYOUTS = {{
    {},
    {"data", "private"},
    {"private"},
    {"app", "data", "private"},
    {"python-app", "data", "private"},
    {"_up_", "python-app", "data", "private"},
    {"resources", "python-app", "data", "private"},
    {"resources", "_up_", "python-app", "data", "private"},
    {"Contents", "Resources", "python-app", "data", "private"},
    {"Contents", "Resources", "_up_", "python-app", "data", "private"},
}};

// The largest private data file an import accepts: the largest history the program writes (its
// largest file), so an import takes back whatever the program wrote.
inline constexpr std::uintmax_t kMaxImportedFileBytes = kMaxHistoryFileBytes;

struct PrivateFileEntry {
  std::string name;
  std::string path;
  bool exists = false;
};

struct PrivateStorageStatus {
  std::string private_dir;
  std::vector<PrivateFileEntry> files;
  std::optional<std::string> legacy_hint_root;
  std::optional<std::string> legacy_hint_private;
};

struct PrivateImportSummary {
  std::vector<std::string> copied;
  std::vector<std::string> skipped;
  std::vector<std::string> missing;
  std::string source;
};

void to_json(OrderedJson& out, const PrivateFileEntry& entry);
void to_json(OrderedJson& out, const PrivateStorageStatus& status);
void to_json(OrderedJson& out, const PrivateImportSummary& summary);

enum class Overwrite { No, Yes };

// --- path operations ---

// "~/rest" becomes $HOME joined with rest; any other text is taken as it is.
[[nodiscard]] std::filesystem::path expand_home_prefix(std::string_view text);
// The path itself when it exists, else the first existing join of its relative part with the
// working directory, the home folder and its Downloads, Desktop and Documents, and the
// executable's folder.
[[nodiscard]] std::optional<std::filesystem::path> resolve_legacy_install_dir(
    const std::filesystem::path& path);
// The first folder, in the known layouts below the start and up to five of its parents, that
// holds any private data file.
[[nodiscard]] std::optional<std::filesystem::path> find_legacy_private_dir(
    const std::filesystem::path& start);
// Copies the private data files found from `path` into the private folder. Every file to copy
// is checked first (a regular file, not a link, within the size limit, readable as its kind of
// JSON): one that fails ends the import before anything is written. Files about to be replaced
// are kept in a whole-folder backup first; then all of them are put in place in one switch.
// Without overwrite, a file the private folder has when the switch takes its locks is skipped.
[[nodiscard]] Result<PrivateImportSummary> import_private_data(const std::filesystem::path& path,
                                                               Overwrite overwrite,
                                                               const StepHook& step = {});

// --- commands ---

[[nodiscard]] PrivateStorageStatus storage_private_status();
[[nodiscard]] Result<void> storage_open_private_dir(AppHandle& app);
// The text of the private folder found from the typed folder, or null.
[[nodiscard]] Json storage_preview_private_dir(std::string sourceDir);
// Imports, then makes the token and fingerprint caches read the new files.
[[nodiscard]] Result<PrivateImportSummary> storage_import_private_data(
    std::string sourceDir, std::optional<bool> overwrite);
// The folder chosen in the system's folder picker, or null when it was cancelled.
[[nodiscard]] Result<Json> storage_pick_install_dir(AppHandle& app,
                                                    std::optional<std::string> defaultPath);

}  // namespace velk
