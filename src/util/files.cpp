/*
 * Reads whole files and replaces them by way of a temporary file in the same folder. The staging
 * functions share stage_with, which creates the file, runs the caller's writer and flushes the
 * result to disk; they differ only in how the bytes are produced. The StagedFile that comes back
 * owns both the descriptor and the temporary name until commit renames it or its destructor
 * removes it. Temporary names carry the process id, which lets a later clean-up tell abandoned
 * files from those a running process may still rename.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace velk {
namespace fs = std::filesystem;

std::string io_error_text(const std::error_code& ec) { return ec.message(); }

std::string errno_text(int err) {
  return io_error_text(std::error_code(err, std::generic_category()));
}

Result<std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st {};
  // A folder can be opened for reading, so it is turned away here. When fstat itself fails, st is
  // still all zero, S_ISDIR is false and errno gives the reason.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<Json> read_json_file(const fs::path& path) {
  VELK_TRY(auto text, read_text_file(path));
  return parse_json(text);
}

Result<void> create_folder(const fs::path& path, FileAccess access) {
  std::error_code ec;
  // A folder that already exists is no error here. Parents made on the way keep the default mode;
  // only the last folder is tightened below.
  fs::create_directories(path, ec);
  if (ec) return fail(io_error_text(ec));
  if (access == FileAccess::OwnerOnly) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
    // The mask includes the set-id and sticky bits, so 02700 is reset to 0700 just as 0755 is.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
      return fail(errno_text(errno));
    }
  }
  return {};
}

fs::path temporary_path_for(const fs::path& target) {
  // The process id keeps running processes apart and the counter keeps calls within one apart: in
  // process 42 the first name for "a.json" is "a.json.42-0.tmp".
  static std::atomic<unsigned long> counter{0};
  return target.string() + fmt::format(".{}-{}.tmp", ::getpid(), counter++);
}

namespace {

// The process id of a temporary name, or none when the name is not one of ours.
std::optional<long> temporary_name_pid(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // Parsed from the right, since the target name may itself hold dots and dashes:
  // "my-a.json.42-0.tmp" loses ".tmp", then "-0", and the text after the last dot is 42.
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || !is_ascii_digits(name.substr(dash + 1)))
    return std::nullopt;
  name = name.substr(0, dash);
  const auto dot = name.rfind('.');
  // A dot at position 0 would mean an empty target name.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view pid = name.substr(dot + 1);
  // Nine digits at most keep std::stol from throwing and the value within a 32-bit process id.
  if (!is_ascii_digits(pid) || pid.size() > 9) return std::nullopt;
  return std::stol(std::string(pid));
}

// Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it does
// but belongs to someone else, so it counts as running.
bool process_runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

bool is_temporary_name(std::string_view file_name) {
  return temporary_name_pid(file_name).has_value();
}

void clear_temporary_entries(const fs::path& folder) {
  std::error_code ec;
  // The error-code forms do not throw on a file-system error: a missing folder means no iteration,
  // and a failure part way ends the walk quietly.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = temporary_name_pid(it->path().filename().string());
    // A writer that still runs (another copy of the program) may yet rename its file.
    if (!pid || process_runs(*pid)) continue;
    std::error_code ignored;
    // Temporary entries can be folders too, hence the recursive removal.
    fs::remove_all(it->path(), ignored);
  }
}

StagedFile::StagedFile(fs::path target, fs::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

// The source must end with an empty temporary_ and fd_ -1; otherwise its destructor would unlink
// the file and close the descriptor that this object now owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is dropped first, or its descriptor would leak and its temporary file
    // stay behind.
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

// Resets both members as it goes, so it can run any number of times; after a commit or a move it
// finds nothing left to do.
void StagedFile::discard() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> StagedFile::commit() {
  if (temporary_.empty()) return fail("the staged file was already used");
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    // discard makes system calls of its own, so the rename's errno is kept before it runs.
    const int err = errno;
    discard();
    return fail(errno_text(err));
  }
  // The temporary name no longer exists after the rename. Clearing it first makes discard close
  // the descriptor without unlinking, and makes a second commit fail.
  temporary_.clear();
  discard();
  return {};
}

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than offered, so the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Hands the bytes [offset, offset + length) of an open file to `use`, a block at a time.
template <class Use>
Result<void> read_blocks(int source, std::uint64_t offset, std::uint64_t length, Use&& use) {
  char buffer[1 << 16];
  auto in = static_cast<off_t>(offset);
  while (length > 0) {
    // pread leaves the descriptor's own position alone, so ranges can be read in any order and
    // whoever else uses the descriptor is not disturbed.
    const ssize_t got = ::pread(source, buffer, std::min<std::uint64_t>(length, sizeof buffer), in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno_text(errno));
    // End of file with length still above zero: the file is shorter than the caller said, and a
    // short copy must not pass for a whole one.
    if (got == 0) return fail("the source file ended early");
    VELK_CHECK(use(std::string_view(buffer, static_cast<std::size_t>(got))));
    in += got;
    length -= static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

namespace {

// Creates the temporary file beside `path`, lets `write` fill it, and flushes it to disk.
template <class Write>
Result<StagedFile> stage_with(const fs::path& path, FileAccess access, Write&& write) {
  // A bare name such as "a.json" has no parent folder to create.
  if (path.has_parent_path()) VELK_CHECK(create_folder(path.parent_path()));

  mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  struct stat existing {};
  // The rename puts a new file in place of the old one, so the old permission bits are carried
  // over: a target with 0640 stays 0640. OwnerOnly ignores them and uses 0600.
  if (access == FileAccess::Default && ::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 0777;
  }
  const fs::path tmp = temporary_path_for(path);
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  StagedFile staged(path, tmp, fd);  // removes the temporary file on every early return
  ::fchmod(fd, mode);  // the umask must not widen or narrow what we asked for
  VELK_CHECK(write(fd));
  // Flushed before any rename can happen, so that a crash after the commit does not leave the
  // target's name on content that never reached the disk.
  if (::fsync(fd) != 0) return fail(errno_text(errno));
  return staged;
}

// The serializer's output, written to a file through a buffer of a fixed size: the buffer never
// grows, so writing a large value costs no more memory than writing a small one.
class FileOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  void write_character(char c) override {
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = c;
  }
  void write_characters(const char* s, std::size_t length) override {
    // Flushing first keeps the bytes in order. With 8000 of 8192 bytes used, a piece of 300
    // flushes and then starts the empty buffer; a piece of 9000 flushes and goes straight to the
    // file.
    if (length > buffer_.size() - used_) flush();
    if (length >= buffer_.size()) {
      write(std::string_view(s, length));
      return;
    }
    std::memcpy(buffer_.data() + used_, s, length);
    used_ += length;
  }
  // Must be called after the last write: the destructor does not flush, and this is where a failed
  // write is reported.
  Result<void> finish() {
    flush();
    if (error_) return fail(*error_);
    return {};
  }

 private:
  void flush() {
    write(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }
  void write(std::string_view bytes) {
    // The serializer's output interface returns nothing, so the first error is kept and later
    // output is dropped, leaving no gap in the middle of the file.
    if (!error_ && !bytes.empty()) {
      if (auto written = write_all(fd_, bytes); !written) error_ = written.error();
    }
  }
  int fd_;
  std::array<char, 8192> buffer_;
  std::size_t used_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Result<StagedFile> stage_file(const fs::path& path, const std::vector<FilePiece>& pieces,
                              int source_fd, std::string& digest, FileAccess access) {
  return stage_with(path, access, [&](int fd) -> Result<void> {
    // The copied ranges pass through here to be counted in the digest.
    Sha256 hash;
    // Text pieces and copied ranges both go through this function, so the digest covers the bytes
    // in the order they are written.
    const auto write = [&](std::string_view bytes) {
      hash.update(bytes);
      return write_all(fd, bytes);
    };
    for (const FilePiece& piece : pieces) {
      VELK_CHECK(piece.from_source ? read_blocks(source_fd, piece.offset, piece.length, write)
                                   : write(piece.text));
    }
    // Set only once every piece is written, but before the flush in stage_with, so it counts only
    // when the staging as a whole succeeds.
    digest = hash.finish();
    return {};
  });
}

Result<StagedFile> stage_file(const fs::path& path, std::string_view bytes, FileAccess access) {
  return stage_with(path, access, [&](int fd) { return write_all(fd, bytes); });
}

Result<std::string> file_sha256(int fd, std::uint64_t length) {
  Sha256 hash;
  VELK_CHECK(read_blocks(fd, 0, length, [&](std::string_view block) -> Result<void> {
    hash.update(block);
    return {};
  }));
  return hash.finish();
}

Result<StagedFile> stage_pretty_json(const fs::path& path, const Json::object_t& members,
                                     FileAccess access) {
  return stage_with(path, access, [&](int fd) -> Result<void> {
    auto out = std::make_shared<FileOutput>(fd);
    // With the replace handler, invalid UTF-8 in a string becomes the replacement character
    // instead of throwing out of the serializer.
    nlohmann::detail::serializer<Json> writer(out, ' ', nlohmann::detail::error_handler_t::replace);
    if (members.empty()) {
      out->write_characters("{}\n", 3);
      return out->finish();
    }
    out->write_characters("{\n", 2);
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it != members.begin()) out->write_characters(",\n", 2);
      out->write_characters("  ", 2);
      // The key goes through the serializer as a JSON string to get its quotes and escapes.
      writer.dump(Json(it->first), false, false, 0);
      out->write_characters(": ", 2);
      // Step 2 from a current indent of 2: what is nested inside a member starts at 4 spaces and
      // its closing bracket returns to 2, as if the whole object had been dumped at once.
      writer.dump(it->second, /*pretty_print=*/true, /*ensure_ascii=*/false, 2, 2);
    }
    out->write_characters("\n}\n", 3);
    return out->finish();
  });
}

Result<StagedFile> stage_file_in_pieces(const fs::path& path, const TextPieceWriter& write,
                                        FileAccess access) {
  return stage_with(path, access, [&](int fd) -> Result<void> {
    FileOutput out(fd);
    // Each piece is copied or written before the call returns, so its view need not live longer.
    // The function handed out refers to the local out and must not be kept; write errors surface
    // only in finish.
    write([&](std::string_view piece) { out.write_characters(piece.data(), piece.size()); });
    return out.finish();
  });
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, FileAccess access) {
  // If the commit fails, the staged file has already removed its temporary file and the old target
  // is still there.
  VELK_TRY(StagedFile staged, stage_file(path, bytes, access));
  return staged.commit();
}

Result<void> write_json_file(const fs::path& path, const Json& value, FileAccess access) {
  return write_file_atomic(path, pretty_json(value), access);
}

Result<void> write_json_file(const fs::path& path, const OrderedJson& value, FileAccess access) {
  return write_file_atomic(path, pretty_json(value), access);
}

Result<void> move_damaged_file_aside(const fs::path& path, std::string_view what) {
  constexpr int kAsideAttempts = 100;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  const std::string base = path.string() + ".corrupt-" + stamp;
  for (int n = 1; n <= kAsideAttempts; ++n) {
    // The stamp has whole seconds, so a second move within the same second gets "-2", and so on up
    // to "-100".
    const fs::path target = n == 1 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
    std::error_code ec;
    // The link itself is examined, not what it points to, so a dangling link counts as a taken
    // name. The type is tested before ec because a missing name may set ec as well.
    const auto type = fs::symlink_status(target, ec).type();
    if (type == fs::file_type::not_found) {
      // rename would silently replace an existing file, which is why the name is checked just
      // before.
      fs::rename(path, target, ec);
      if (ec) return fail(io_error_text(ec));
      return {};
    }
    // Only a name that is taken may be passed over; any other failure ends the search.
    if (ec)
      return fail(fmt::format("cannot keep the damaged {} aside: {}", what, io_error_text(ec)));
  }
  return fail(fmt::format("cannot keep the damaged {} aside: no free name", what));
}

}  // namespace velk
