#pragma once
// Updates: the update manifest and its strict reader, the version check, and the download,
// verification, unpacking and start of the installer that replaces the application.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib.hpp"
#include "net.hpp"
#include "util/json.hpp"

namespace velk {

// --- the manifest ---

struct ManifestAsset {
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  std::string url;
};

struct ManifestAssets {
  ManifestAsset macos;
  ManifestAsset windows;
  ManifestAsset linux;
};

struct Manifest {
  std::string latest;
  ManifestAssets assets;
  std::optional<std::string> message;
  std::optional<std::string> downgrade_reason;
};

// The error of every update operation.
struct UpdateError {
  enum class Kind { Network, InvalidManifest, Io, ChecksumMismatch, Internal };
  Kind kind = Kind::Internal;
  NetError network;    // Network
  std::string detail;  // InvalidManifest, Io (the system's text), Internal

  static UpdateError net(NetError error);
  static UpdateError invalid_manifest(std::string text);
  static UpdateError io(std::string text);
  static UpdateError checksum_mismatch();
  static UpdateError internal(std::string text);
};
// "network error: …", "invalid manifest: …", "io error: …", "checksum mismatch",
// "internal error: …".
[[nodiscard]] std::string to_string(const UpdateError& error);

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

// Reads a manifest body strictly: declared keys once each, required keys present, exact types,
// nothing but white space after it; the error text ends with " at line L column C".
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view body);
// The manifest address on the project's web service.
[[nodiscard]] std::string manifest_url();
// Downloads and reads the manifest (label "update_manifest", 3 attempts).
[[nodiscard]] UpdateResult<Manifest> fetch_update_manifest();

// --- the check ---

enum class UpdateStatus { Current, Upgrade, Downgrade };
[[nodiscard]] std::string_view to_string(UpdateStatus status);

struct UpdateCheckResult {
  std::string current;
  std::string latest;
  UpdateStatus status = UpdateStatus::Current;
  std::optional<ManifestAsset> asset;
  std::optional<std::string> message;
  std::optional<std::string> downgrade_reason;
  std::optional<std::string> manual_download_url;
};

// Compares the running version with the manifest's (leading "v" characters ignored on both).
[[nodiscard]] UpdateResult<UpdateStatus> compare_versions(std::string_view current,
                                                          std::string_view latest);
// A copy of the asset this platform installs (platform::kUpdateAssetName).
[[nodiscard]] ManifestAsset clone_manifest_asset(const Manifest& manifest);
// "v" and the running package version.
[[nodiscard]] std::string current_version_text(const AppHandle& app);
// Fetches the manifest and compares its version with the running one.
[[nodiscard]] UpdateResult<UpdateCheckResult> check_update(AppHandle& app);
// The record in declared member order (the command's answer).
[[nodiscard]] OrderedJson to_ordered_json(const UpdateCheckResult& result);
// The record as an untyped value (members in byte order), for the start-up check.
[[nodiscard]] Json update_check_result_to_json(const UpdateCheckResult& result);
[[nodiscard]] Json serialize_manifest_asset(const ManifestAsset& asset);

// Command: the check's record, or the error's text.
[[nodiscard]] Result<OrderedJson> update_check_manifest(AppHandle& app);

// The start-up check of a running application: the manifest is fetched once per start, by the
// first start-up command of any page; the later ones (each page load runs one) answer its outcome.
struct StartUpdateCheck {
  std::mutex mutex;
  bool started = false;
  std::optional<Json> answer;  // the check's record, or null when it failed
};
// The start-up command's "update": the check's record, or null when it failed or is still under
// way (the page then asks for itself). Without a StartUpdateCheck in the app's states, every call
// fetches.
[[nodiscard]] Json start_update_check(AppHandle& app);

// --- download and installation ---

// Bounds of the unpacking of a downloaded archive.
struct ExtractLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_total_bytes = 4ull << 30;
};

// The largest archive an update downloads: a manifest that announces more is refused before
// anything is fetched or created.
inline constexpr std::uint64_t kMaxUpdateArchiveBytes = 256ull << 20;

// Milliseconds since the Unix epoch, which name a run folder; the system clock unless a test
// fixes them.
using EpochMillis = std::function<std::uint64_t()>;

// A new run folder "updates/run-<ms>" in the application cache folder ("run-<ms>-<n>" when that
// name is taken).
[[nodiscard]] UpdateResult<std::filesystem::path> updates_cache_dir(AppHandle& app,
                                                                    const EpochMillis& now = {});
// The final component of a manifest `file` ("/" and "\" separators, drive prefix dropped); empty
// when it has none.
[[nodiscard]] std::string archive_file_name(std::string_view file);
// Streams the body of `url` into `destination`; with an announced size, more bytes than that, or
// a different final size, fail the download.
[[nodiscard]] UpdateResult<void> download_to_file(
    std::string_view url, const std::filesystem::path& destination,
    std::optional<std::uint64_t> expected_size = std::nullopt, StreamLimits limits = {});
// Compares the file's SHA-256 with the expected hex digest (trimmed, case ignored).
[[nodiscard]] UpdateResult<void> verify_file_sha256(const std::filesystem::path& path,
                                                    std::string_view expected);
// Checks the digest of the archive and unpacks that same open file into `destination`, when the
// sizes its directory states fit in the free space there; the error texts are those the command
// answers.
[[nodiscard]] Result<void> verify_and_extract(const std::filesystem::path& archive,
                                              std::string_view expected_sha256,
                                              const std::filesystem::path& destination,
                                              ExtractLimits limits = {});
// The first installer program (extension platform::kInstallerExtension) below `folder`: names
// in byte order, a folder's files before its sub-folders; links are not followed.
[[nodiscard]] std::optional<std::filesystem::path> find_installer_exe(
    const std::filesystem::path& folder);
// Asks the shell to end the application 500 ms from now.
void spawn_exit_after_installer(AppHandle& app);
// Removes every entry of the "updates" folder except the run folder of an update in progress.
[[nodiscard]] UpdateResult<void> clear_updates_dir(AppHandle& app);

// Command: installs the release the page offered (`latest` as the check answered it): fetches
// the manifest again, refuses when its version is no longer that one or is the running one,
// refuses an archive announced past kMaxUpdateArchiveBytes or past the free space, downloads
// (within `limits`), verifies, unpacks (refused past the free space), starts the installer and
// ends the application 500 ms later. A try that fails removes its run folder before it answers;
// whichever way it ends, the next update may start.
[[nodiscard]] Result<void> update_perform(AppHandle& app, std::string latest,
                                          StreamLimits limits = {}, const EpochMillis& now = {});

}  // namespace velk
