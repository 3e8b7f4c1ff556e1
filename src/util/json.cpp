#include "util/json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (text.starts_with(kBom)) return fail("expected value at line 1 column 1");
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("invalid JSON");
  return value;
}

Result<Json> parse_json_allow_bom(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return parse_json(text);
}

std::string pretty_json(const Json& value) { return dump(value, 2) + "\n"; }
std::string pretty_json(const OrderedJson& value) { return dump(value, 2) + "\n"; }
std::string compact_json(const Json& value) { return dump(value, -1); }
std::string compact_json(const OrderedJson& value) { return dump(value, -1); }

std::string io_error_text(const std::error_code& ec) { return ec.message(); }

Result<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno_text(errno ? errno : ENOENT));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail(errno_text(errno ? errno : EIO));
  return std::move(out).str();
}

Result<Json> read_json_file(const fs::path& path) {
  VELK_TRY(auto text, read_text_file(path));
  return parse_json(text);
}

Result<void> create_folder(const fs::path& path, FileAccess access) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(io_error_text(ec));
  if (access == FileAccess::OwnerOnly) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fail(io_error_text(ec));
  }
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, FileAccess access) {
  static std::atomic<unsigned long> counter{0};
  if (path.has_parent_path()) VELK_CHECK(create_folder(path.parent_path()));

  mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  struct stat existing {};
  if (access == FileAccess::Default && ::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 0777;
  }
  const fs::path tmp = path.string() + fmt::format(".{}-{}.tmp", ::getpid(), counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  ::fchmod(fd, mode);  // the umask must not widen or narrow what we asked for
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(errno_text(err));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  return {};
}

Result<void> write_json_file(const fs::path& path, const Json& value, FileAccess access) {
  return write_file_atomic(path, pretty_json(value), access);
}

Result<void> write_json_file(const fs::path& path, const OrderedJson& value, FileAccess access) {
  return write_file_atomic(path, pretty_json(value), access);
}

}  // namespace velk
