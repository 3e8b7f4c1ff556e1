#include "commands/update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/shell.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/semver.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velk {
namespace fs = std::filesystem;

// --- errors ---

UpdateError UpdateError::net(NetError error) {
  UpdateError e;
  e.kind = Kind::Network;
  e.network = std::move(error);
  return e;
}
UpdateError UpdateError::invalid_manifest(std::string text) {
  return UpdateError{Kind::InvalidManifest, {}, std::move(text)};
}
UpdateError UpdateError::io(std::string text) { return UpdateError{Kind::Io, {}, std::move(text)}; }
UpdateError UpdateError::checksum_mismatch() { return UpdateError{Kind::ChecksumMismatch, {}, {}}; }
UpdateError UpdateError::internal(std::string text) {
  return UpdateError{Kind::Internal, {}, std::move(text)};
}

std::string to_string(const UpdateError& error) {
  switch (error.kind) {
    case UpdateError::Kind::Network: return "network error: " + to_string(error.network);
    case UpdateError::Kind::InvalidManifest: return "invalid manifest: " + error.detail;
    case UpdateError::Kind::Io: return "io error: " + error.detail;
    case UpdateError::Kind::ChecksumMismatch: return "checksum mismatch";
    case UpdateError::Kind::Internal: return "internal error: " + error.detail;
  }
  return "internal error";
}

namespace {

UpdateError io_errno(int error) { return UpdateError::io(errno_text(error)); }

// Refuses `needed` bytes where the file system of `folder` has fewer free, so an update that
// cannot fit stops with a plain text before it fills the disk.
Result<void> check_free_space(const fs::path& folder, std::uint64_t needed, std::string_view what) {
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);
  if (ec) return fail(fmt::format("cannot tell the free space in {}: {}", folder.string(),
                                  io_error_text(ec)));
  if (needed <= space.available) return {};
  return fail(fmt::format("not enough disk space to {}: {} needed, {} free in {}", what,
                          size_text(needed, SizeForm::Amount),
                          size_text(space.available, SizeForm::Amount), folder.string()));
}

}  // namespace

// --- the manifest ---

std::string manifest_url() { return service_urls().web_service + "/downloads/manifest.json"; }

UpdateResult<Manifest> fetch_update_manifest() {
  const std::string url = manifest_url();
  auto body = get_bytes(url, labels::kUpdateManifest, std::nullopt, kDefaultAttempts);
  if (!body) return std::unexpected(UpdateError::net(std::move(body).error()));
  auto manifest = parse_manifest(*body);
  if (!manifest) return std::unexpected(UpdateError::invalid_manifest(std::move(manifest).error()));
  return std::move(*manifest);
}

// --- the check ---

std::string_view to_string(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::Current: return "current";
    case UpdateStatus::Upgrade: return "upgrade";
    case UpdateStatus::Downgrade: return "downgrade";
  }
  return "current";
}

UpdateResult<UpdateStatus> compare_versions(std::string_view current, std::string_view latest) {
  const auto strip_v = [](std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return text;
  };
  auto running = parse_semver(strip_v(current));
  if (!running) {
    return std::unexpected(
        UpdateError::invalid_manifest("invalid current version: " + running.error()));
  }
  auto offered = parse_semver(strip_v(latest));
  if (!offered) {
    return std::unexpected(
        UpdateError::invalid_manifest("invalid manifest version: " + offered.error()));
  }
  const int order = compare_semver_with_build(*offered, *running);
  if (order > 0) return UpdateStatus::Upgrade;
  if (order < 0) return UpdateStatus::Downgrade;
  return UpdateStatus::Current;
}

ManifestAsset clone_manifest_asset(const Manifest& manifest) {
  if (platform::kUpdateAssetName == "windows") return manifest.assets.windows;
  if (platform::kUpdateAssetName == "macos") return manifest.assets.macos;
  return manifest.assets.linux;
}

std::string current_version_text(const AppHandle& app) {
  return "v" + (app.context ? app.context->version : std::string(kPackageVersion));
}

UpdateResult<UpdateCheckResult> check_update(AppHandle& app) {
  auto manifest = fetch_update_manifest();
  if (!manifest) return std::unexpected(std::move(manifest).error());
  UpdateCheckResult result;
  result.current = current_version_text(app);
  auto status = compare_versions(result.current, manifest->latest);
  if (!status) return std::unexpected(std::move(status).error());
  result.status = *status;
  if (result.status != UpdateStatus::Current) result.asset = clone_manifest_asset(*manifest);
  result.latest = std::move(manifest->latest);
  result.message = std::move(manifest->message);
  result.downgrade_reason = std::move(manifest->downgrade_reason);
  return result;
}

namespace {

template <class J>
J optional_text(const std::optional<std::string>& text) {
  return text ? J(*text) : J(nullptr);
}

template <class J>
J asset_json(const ManifestAsset& asset) {
  J out = J::object();
  out["file"] = asset.file;
  out["size"] = asset.size;
  out["sha256"] = asset.sha256;
  out["url"] = asset.url;
  return out;
}

// One builder for both forms: the page's answer keeps this member order, the bootstrap's sorts.
template <class J>
J check_result_json(const UpdateCheckResult& r) {
  J out = J::object();
  out["current"] = r.current;
  out["latest"] = r.latest;
  out["status"] = std::string(to_string(r.status));
  out["asset"] = r.asset ? asset_json<J>(*r.asset) : J(nullptr);
  out["message"] = optional_text<J>(r.message);
  out["downgrade_reason"] = optional_text<J>(r.downgrade_reason);
  out["manual_download_url"] = optional_text<J>(r.manual_download_url);
  return out;
}

}  // namespace

Json serialize_manifest_asset(const ManifestAsset& asset) { return asset_json<Json>(asset); }

OrderedJson to_ordered_json(const UpdateCheckResult& r) {
  return check_result_json<OrderedJson>(r);
}

Json update_check_result_to_json(const UpdateCheckResult& r) { return check_result_json<Json>(r); }

Result<OrderedJson> update_check_manifest(AppHandle& app) {
  auto result = check_update(app);
  if (!result) return fail(to_string(result.error()));
  return to_ordered_json(*result);
}

Json start_update_check(AppHandle& app) {
  const auto check = [&] {
    auto checked = check_update(app);
    return checked ? update_check_result_to_json(*checked) : Json(nullptr);
  };
  const auto slot = app.states ? app.states->get<StartUpdateCheck>() : nullptr;
  if (!slot) return check();
  {
    std::lock_guard lock(slot->mutex);
    if (slot->answer) return *slot->answer;
    if (slot->started) return Json(nullptr);
    slot->started = true;
  }
  Json answer = check();
  std::lock_guard lock(slot->mutex);
  slot->answer = answer;
  return answer;
}

// --- download and installation ---

namespace {

// The one update that may run at a time, and its run folder, which no clean-up may remove.
struct UpdateSlot {
  std::mutex mutex;
  bool running = false;
  std::optional<fs::path> run_folder;
};

UpdateSlot& update_slot() {
  static UpdateSlot slot;
  return slot;
}

class UpdateTicket {
 public:
  static std::optional<UpdateTicket> take() {
    UpdateSlot& slot = update_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.running) return std::nullopt;
    slot.running = true;
    return UpdateTicket();
  }
  UpdateTicket(UpdateTicket&& other) noexcept : owner_(std::exchange(other.owner_, false)) {}
  UpdateTicket& operator=(UpdateTicket&&) = delete;
  ~UpdateTicket() {
    if (!owner_) return;
    UpdateSlot& slot = update_slot();
    std::lock_guard lock(slot.mutex);
    slot.running = false;
    slot.run_folder.reset();
  }
  void set_run_folder(const fs::path& folder) {
    UpdateSlot& slot = update_slot();
    std::lock_guard lock(slot.mutex);
    slot.run_folder = folder;
  }

 private:
  UpdateTicket() = default;
  bool owner_ = true;
};

std::optional<fs::path> protected_run_folder() {
  UpdateSlot& slot = update_slot();
  std::lock_guard lock(slot.mutex);
  return slot.run_folder;
}

UpdateResult<fs::path> app_cache_dir() {
  auto base = platform::cache_dir();
  if (!base)
    return std::unexpected(UpdateError::internal("app cache dir not resolvable: " + base.error()));
  return fs::path(*base) / std::string(kAppIdentifier);
}

UpdateError recorded_download_error(std::string_view url, NetFailure kind, std::string message) {
  NetError error{std::string(labels::kUpdateDownload), url_host(url), std::move(message), kind, 0,
                 {}};
  record_host_error(error);
  return UpdateError::net(std::move(error));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The expected digest as written in the manifest: blanks around it dropped, letters in lower case.
std::string normalized_digest(std::string_view expected) {
  std::string text(trim_unicode(expected));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

UpdateResult<void> verify_open_file(int fd, std::string_view expected) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(io_errno(errno));
  Sha256 digest;
  char block[8192];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_errno(errno));
    if (n == 0) break;
    digest.update(std::string_view(block, static_cast<std::size_t>(n)));
  }
  if (hex_lower(digest.finish()) != normalized_digest(expected)) {
    return std::unexpected(UpdateError::checksum_mismatch());
  }
  return {};
}

// An entry name split into safe components below the target folder; nothing when it is absolute,
// has a drive prefix, holds a NUL or climbs above the target.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string invalid_zip(std::string_view what) {
  return fmt::format("invalid Zip archive: {}", what);
}
std::string unsupported_zip(std::string_view what) {
  return fmt::format("unsupported Zip archive: {}", what);
}

// Writes one entry's data into a new regular file; `budget` is what the archive may still expand
// to. The entry holds no more than the size the archive lists for it: the free space was checked
// against those sizes, so an entry that holds more is refused before its excess reaches the disk.
Result<void> extract_entry(zip_t* archive, zip_uint64_t index, std::string_view name,
                           std::uint64_t listed_size, const fs::path& target,
                           std::uint64_t& budget) {
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) {
    const int code = zip_error_code_zip(zip_get_error(archive));
    if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD) {
      return fail(unsupported_zip("Password required to decrypt file"));
    }
    if (code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP) {
      return fail(unsupported_zip("Compression method not supported"));
    }
    return fail(invalid_zip(zip_text(code)));
  }
  // A link, device or existing file of another kind is never written through: the entry becomes a
  // new regular file, with the default mode whatever the archive says.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd < 0) return fail(errno_text(errno));
  char buffer[65536];
  std::uint64_t left = listed_size;
  for (;;) {
    // One byte past the listed size is asked for, so an entry that holds more is seen.
    const zip_int64_t n =
        zip_fread(entry.get(), buffer, std::min<std::uint64_t>(sizeof buffer, left + 1));
    if (n < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(entry.get()));
      if (code == ZIP_ER_CRC) return fail(invalid_zip("Invalid checksum"));
      return fail(invalid_zip(zip_text(code)));
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > left) {
      return fail(invalid_zip(fmt::format(
          "{} holds more than the {} bytes the archive lists for it", name, listed_size)));
    }
    left -= static_cast<std::uint64_t>(n);
    if (static_cast<std::uint64_t>(n) > budget) {
      return fail(invalid_zip("the archive unpacks to more than the allowed size"));
    }
    budget -= static_cast<std::uint64_t>(n);
    if (!write_all(out.fd, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return fail(errno_text(errno));
    }
  }
  return {};
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

bool read_at(int fd, std::string& out, std::size_t size, off_t offset) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The ZIP reader turns a NUL inside a stored name into a blank, which would hide a name cut short
// on purpose; the central directory's raw names are checked first. Only a directory this scan
// can read is checked: anything else is left to the ZIP reader's own checks.
bool raw_names_hold_nul(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return false;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 22 + 65535));
  std::string tail;
  if (!read_at(fd, tail, tail_size, static_cast<off_t>(file_size - tail_size))) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
    if (le32(t + i) != 0x06054b50) continue;
    const std::uint32_t cd_size = le32(t + i + 12);
    const std::uint32_t cd_offset = le32(t + i + 16);
    if (cd_offset == 0xFFFFFFFF || cd_size > (64u << 20) ||
        static_cast<std::uint64_t>(cd_offset) + cd_size > file_size) {
      return false;
    }
    std::string cd;
    if (!read_at(fd, cd, cd_size, static_cast<off_t>(cd_offset))) return false;
    const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
    std::size_t pos = 0;
    while (pos + 46 <= cd.size() && le32(c + pos) == 0x02014b50) {
      const std::size_t name_size = le16(c + pos + 28);
      const std::size_t record = 46 + name_size + le16(c + pos + 30) + le16(c + pos + 32);
      if (pos + 46 + name_size > cd.size()) return false;
      if (std::string_view(cd).substr(pos + 46, name_size).find('\0') != std::string_view::npos) {
        return true;
      }
      pos += record;
    }
    return false;
  }
  return false;
}

Result<void> extract_archive(int fd, const fs::path& destination, const ExtractLimits& limits) {
  const int zip_fd = ::dup(fd);
  if (zip_fd < 0) return fail(errno_text(errno));
  if (::lseek(zip_fd, 0, SEEK_SET) < 0) {
    ::close(zip_fd);
    return fail(errno_text(errno));
  }
  int open_error = 0;
  // No consistency check on open: it refuses two entries with one name, and of those the later
  // one is meant to win. Every entry's data is still checked against its CRC-32 as it is read.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(zip_fd, ZIP_RDONLY, &open_error));
  if (!archive) {
    ::close(zip_fd);
    if (open_error == ZIP_ER_NOZIP)
      return fail(invalid_zip("Could not find central directory end"));
    return fail(invalid_zip(zip_text(open_error)));
  }
  if (raw_names_hold_nul(fd)) return fail(invalid_zip("Invalid file path"));
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0)
    return fail(invalid_zip(zip_text(zip_error_code_zip(zip_get_error(archive.get())))));
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    return fail(invalid_zip(fmt::format("more than {} entries", limits.max_entries)));
  }
  // The sizes the directory states, checked against the free space before anything is written;
  // an entry that holds more than it states is refused when it passes that size.
  std::uint64_t stated = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      stated = st.size > UINT64_MAX - stated ? UINT64_MAX : stated + st.size;
    }
  }
  VELK_CHECK(check_free_space(destination, stated, "unpack the update"));
  std::uint64_t budget = limits.max_total_bytes;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Names follow the ZIP rule: UTF-8 when the entry says so, code page 437 otherwise.
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_STRICT, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME)) {
      return fail(invalid_zip(zip_text(zip_error_code_zip(zip_get_error(archive.get())))));
    }
    const std::string_view name(st.name);
    const auto parts = safe_components(name);
    if (!parts) return fail(invalid_zip("Invalid file path"));
    fs::path target = destination;
    for (const std::string& part : *parts) target /= part;
    std::error_code ec;
    if (name.ends_with('/') || name.ends_with('\\')) {
      fs::create_directories(target, ec);
      if (ec) return fail(io_error_text(ec));
      continue;
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return fail(unsupported_zip("Password required to decrypt file"));
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE) {
      return fail(unsupported_zip("Compression method not supported"));
    }
    if (parts->empty()) return fail(invalid_zip("Invalid file path"));
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(io_error_text(ec));
    // An entry whose size is not listed was counted as empty by the free-space check.
    const std::uint64_t listed = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    VELK_CHECK(extract_entry(archive.get(), i, name, listed, target, budget));
  }
  return {};
}

// Regular files of one folder and its sub-folders, each list in byte order of the names.
struct Listing {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
};

std::optional<Listing> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  Listing listing;
  // Stepping the iterator by hand: a folder that cannot be read further ends its search, it does
  // not throw out of the command.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const auto status = entry.symlink_status(ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(status)) {
      listing.folders.push_back(entry.path());
    } else if (fs::is_regular_file(status)) {
      listing.files.push_back(entry.path());
    }
  }
  if (ec) return std::nullopt;
  const auto by_name = [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  };
  std::sort(listing.files.begin(), listing.files.end(), by_name);
  std::sort(listing.folders.begin(), listing.folders.end(), by_name);
  return listing;
}

bool has_installer_extension(const fs::path& file) {
  const std::string name = file.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == platform::kInstallerExtension;
}

}  // namespace

UpdateResult<fs::path> updates_cache_dir(AppHandle&, const EpochMillis& now) {
  auto cache = app_cache_dir();
  if (!cache) return std::unexpected(std::move(cache).error());
  const fs::path updates = *cache / "updates";
  std::error_code ec;
  fs::create_directories(updates, ec);
  if (ec) return std::unexpected(UpdateError::io(io_error_text(ec)));
  // Always a new folder: files another run left in a folder of the same name are never unpacked
  // beside this run's, nor started in its place.
  const std::string base = fmt::format("run-{}", now ? now() : now_ms());
  for (int n = 0;; ++n) {
    const fs::path run = updates / (n == 0 ? base : fmt::format("{}-{}", base, n));
    if (fs::create_directory(run, ec)) return run;
    if (ec) return std::unexpected(UpdateError::io(io_error_text(ec)));
  }
}

std::string archive_file_name(std::string_view file) {
  const auto sep = file.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? file : file.substr(sep + 1);
  if (sep == std::string_view::npos && name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    name.remove_prefix(2);
  }
  if (name == "." || name == "..") return {};
  return std::string(name);
}

UpdateResult<void> download_to_file(std::string_view url, const fs::path& destination,
                                    std::optional<std::uint64_t> expected_size,
                                    StreamLimits limits) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return std::unexpected(UpdateError::io(io_error_text(ec)));
  auto response =
      get_stream(url, labels::kUpdateDownload, std::nullopt, kDefaultAttempts, limits);
  if (!response) return std::unexpected(UpdateError::net(std::move(response).error()));
  Fd file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd < 0) return std::unexpected(io_errno(errno));
  std::uint64_t written = 0;
  for (;;) {
    auto chunk = response->read_chunk();
    if (!chunk) {
      return std::unexpected(
          recorded_download_error(url, NetFailure::CutOff, std::move(chunk).error()));
    }
    if (chunk->empty()) break;
    // The announced size bounds what reaches the disk.
    if (expected_size && chunk->size() > *expected_size - written) {
      return std::unexpected(
          recorded_download_error(url, NetFailure::TooManyBytes,
                                  fmt::format("more than the announced {} bytes", *expected_size)));
    }
    if (!write_all(file.fd, *chunk)) return std::unexpected(io_errno(errno));
    written += chunk->size();
  }
  if (expected_size && written != *expected_size) {
    return std::unexpected(recorded_download_error(
        url, NetFailure::CutOff,
        fmt::format("{} bytes received, {} announced", written, *expected_size)));
  }
  if (::fsync(file.fd) != 0) return std::unexpected(io_errno(errno));
  record_host_ok(labels::kUpdateDownload, url);
  return {};
}

UpdateResult<void> verify_file_sha256(const fs::path& path, std::string_view expected) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(io_errno(errno));
  return verify_open_file(file.fd, expected);
}

Result<void> verify_and_extract(const fs::path& archive, std::string_view expected_sha256,
                                const fs::path& destination, ExtractLimits limits) {
  // One open file for both steps, so what is unpacked is what was verified.
  Fd file(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) {
    return fail("checksum verification failed: " + to_string(io_errno(errno)));
  }
  if (auto verified = verify_open_file(file.fd, expected_sha256); !verified) {
    return fail("checksum verification failed: " + to_string(verified.error()));
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(io_error_text(ec));
  return extract_archive(file.fd, destination, limits);
}

std::optional<fs::path> find_installer_exe(const fs::path& folder) {
  const auto listing = list_folder(folder);
  if (!listing) return std::nullopt;
  for (const fs::path& file : listing->files) {
    if (has_installer_extension(file)) return file;
  }
  for (const fs::path& sub : listing->folders) {
    if (auto found = find_installer_exe(sub)) return found;
  }
  return std::nullopt;
}

void spawn_exit_after_installer(AppHandle& app) {
  if (app.shell) app.shell->exit_later(std::chrono::milliseconds(500), 0);
}

UpdateResult<void> clear_updates_dir(AppHandle&) {
  auto cache = app_cache_dir();
  if (!cache) return std::unexpected(std::move(cache).error());
  const fs::path updates = *cache / "updates";
  std::error_code ec;
  // Nothing to clear when there is no "updates" (or it cannot be looked at); anything else in its
  // place is listed, and a listing that fails is reported.
  if (!fs::exists(fs::status(updates, ec)) || ec) return {};
  const auto keep = protected_run_folder();
  fs::directory_iterator it(updates, ec);
  if (ec) return std::unexpected(UpdateError::io(io_error_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    if (keep && entry == *keep) continue;
    // A link is removed as a link: what it points to is not ours to delete.
    fs::remove_all(entry, ec);
    if (ec) return std::unexpected(UpdateError::io(io_error_text(ec)));
  }
  if (ec) return std::unexpected(UpdateError::io(io_error_text(ec)));
  return {};
}

namespace {

// Removes the run folder of a try that fails before its error is answered: a failed download
// leaves nothing on the disk, however often it is tried again.
class RunFolderCleanup {
 public:
  explicit RunFolderCleanup(fs::path folder) : folder_(std::move(folder)) {}
  RunFolderCleanup(const RunFolderCleanup&) = delete;
  RunFolderCleanup& operator=(const RunFolderCleanup&) = delete;
  ~RunFolderCleanup() {
    if (folder_.empty()) return;
    // What cannot be removed now goes with the next start's clean-up.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // The installer runs from the folder: it stays.
  void keep() { folder_.clear(); }

 private:
  fs::path folder_;
};

}  // namespace

Result<void> update_perform(AppHandle& app, std::string latest, StreamLimits limits,
                            const EpochMillis& now) {
  auto ticket = UpdateTicket::take();
  if (!ticket) return fail("an update is already in progress");

  auto manifest = fetch_update_manifest();
  if (!manifest) return fail("manifest fetch failed: " + to_string(manifest.error()));
  // Only the release the user was shown is installed.
  if (manifest->latest != latest) {
    return fail(fmt::format("update refused: the offered version {} is no longer the latest ({})",
                            latest, manifest->latest));
  }
  auto status = compare_versions(current_version_text(app), manifest->latest);
  if (!status) return fail("update refused: " + to_string(status.error()));
  if (*status == UpdateStatus::Current) {
    return fail(fmt::format("update refused: version {} is already running", manifest->latest));
  }
  const ManifestAsset asset = clone_manifest_asset(*manifest);
  if (asset.size > kMaxUpdateArchiveBytes) {
    return fail(fmt::format("update refused: the archive is announced with {} bytes, more than "
                            "the {} MiB an update may download",
                            asset.size, kMaxUpdateArchiveBytes >> 20));
  }

  auto run_folder = updates_cache_dir(app, now);
  if (!run_folder) return fail(to_string(run_folder.error()));
  ticket->set_run_folder(*run_folder);
  RunFolderCleanup cleanup(*run_folder);
  VELK_CHECK(check_free_space(run_folder->parent_path(), asset.size, "download the update"));

  const fs::path archive = *run_folder / archive_file_name(asset.file);
  if (auto downloaded = download_to_file(asset.url, archive, asset.size, limits); !downloaded) {
    return fail("download failed: " + to_string(downloaded.error()));
  }
  const fs::path extracted = *run_folder / "extracted";
  VELK_CHECK(verify_and_extract(archive, asset.sha256, extracted));

  const auto installer = find_installer_exe(extracted);
  if (!installer) {
    return fail(fmt::format("Installer .{} not found in archive", platform::kInstallerExtension));
  }
  // Runnable by the owner only; nothing of the archive's own modes is applied.
  std::error_code ec;
  fs::permissions(*installer, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("failed to spawn installer: " + io_error_text(ec));
  if (!app.shell) return fail("failed to spawn installer: no application shell");
  if (auto started = app.shell->start_detached(installer->string()); !started) {
    return fail("failed to spawn installer: " + started.error());
  }
  cleanup.keep();
  spawn_exit_after_installer(app);
  return {};
}

}  // namespace velk
