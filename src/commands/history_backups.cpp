#include "commands/history_backups.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "util/orderings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHistoryFileName = "zezuv_order_history.json";
constexpr const char* kPreRestoreTag = "pre-restore";

// Entries of a folder in name order, so copies and listings do not depend on the file system.
Result<std::vector<fs::directory_entry>> sorted_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(io_error_text(ec));
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error_text(ec));
    entries.push_back(*it);
  }
  if (ec) return fail(io_error_text(ec));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

// Copies one regular file through a temporary file beside the target, so a reader never sees
// half a file; the copy keeps the source's modification time.
Result<void> copy_file_whole(const fs::path& source, const fs::path& target, FileAccess access,
                             bool flush) {
  static std::atomic<unsigned long> counter{0};
  const fs::path tmp =
      target.parent_path() /
      fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter++);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return fail(errno_text(err));
  }
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : (st.st_mode & 0777);
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(errno_text(err));
  }
  auto give_up = [&](int err) -> Result<void> {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  };
  ::fchmod(out, mode);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return give_up(errno);
      }
      done += w;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) return give_up(errno);
  if (flush && ::fsync(out) != 0) return give_up(errno);
  ::close(in);
  if (::close(out) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  return {};
}

Result<void> copy_tree(const fs::path& source, const fs::path& target, FileAccess access,
                       bool flush) {
  std::error_code ec;
  const auto source_status = fs::status(source, ec);
  if (ec || !fs::exists(source_status)) return {};
  VELK_CHECK(create_folder(target, access));
  VELK_TRY(auto entries, sorted_entries(source));
  for (const auto& entry : entries) {
    const auto status = entry.symlink_status(ec);
    if (ec) return fail(io_error_text(ec));
    // Links are never followed: a backup or a restore copies only what the folder itself holds.
    // Sockets, pipes and devices are no data of ours, and opening a pipe would block.
    if (fs::is_symlink(status)) continue;
    const fs::path to = target / entry.path().filename();
    if (fs::is_directory(status)) {
      VELK_CHECK(copy_tree(entry.path(), to, access, flush));
    } else if (fs::is_regular_file(status)) {
      VELK_CHECK(create_folder(to.parent_path(), access));
      // A file that vanished since the listing (another writer's temporary file) is no loss.
      if (auto copied = copy_file_whole(entry.path(), to, access, flush);
          !copied && fs::exists(fs::symlink_status(entry.path(), ec))) {
        return copied;
      }
    }
  }
  return {};
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

// The backup's history file: directly inside, else in its "private" folder.
std::optional<fs::path> backup_history_file(const fs::path& folder) {
  for (const fs::path& candidate :
       {folder / kHistoryFileName, folder / "private" / kHistoryFileName}) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

void to_json(OrderedJson& out, const BackupInfo& info) {
  out = OrderedJson::object();
  out["path"] = info.path;
  out["modified"] = info.modified;
  out["history_size"] = info.history_size;
  out["tag"] = info.tag ? OrderedJson(*info.tag) : OrderedJson(nullptr);
}

void to_json(OrderedJson& out, const BackupStatus& status) {
  out = OrderedJson::object();
  out["backup_available"] = status.backup_available;
  out["latest_backup_path"] =
      status.latest_backup_path ? OrderedJson(*status.latest_backup_path) : OrderedJson(nullptr);
  out["latest_backup_history_size"] = status.latest_backup_history_size
                                          ? OrderedJson(*status.latest_backup_history_size)
                                          : OrderedJson(nullptr);
  out["current_history_size"] = status.current_history_size;
  out["restore_recommended"] = status.restore_recommended;
}

fs::path backups_dir(const AppPaths& paths) { return paths.data_dir / "backups"; }

std::string file_time_text(std::int64_t seconds, std::int64_t nanoseconds) {
  // Whole seconds and the fraction are formatted apart: a file time can lie far beyond the
  // range of a nanosecond count.
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  const auto day = floor<days>(at);
  const year_month_day ymd(day);
  const hh_mm_ss<std::chrono::seconds> clock(at - day);
  std::string text =
      fmt::format("{}T{:02}:{:02}:{:02}",
                  format_date(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day())),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (nanoseconds > 0 && nanoseconds < 1'000'000'000) {
    if (nanoseconds % 1'000'000 == 0)
      text += fmt::format(".{:03}", nanoseconds / 1'000'000);
    else if (nanoseconds % 1'000 == 0)
      text += fmt::format(".{:06}", nanoseconds / 1'000);
    else
      text += fmt::format(".{:09}", nanoseconds);
  }
  return text + "+00:00";
}

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target, FileAccess access) {
  return copy_tree(source, target, access, /*flush=*/true);
}

Result<std::optional<fs::path>> create_history_backup(const AppPaths& paths,
                                                      const std::optional<std::string>& tag) {
  return create_history_backup_at(paths, tag, std::chrono::system_clock::now());
}

Result<std::optional<fs::path>> create_history_backup_at(
    const AppPaths& paths, const std::optional<std::string>& tag,
    std::chrono::system_clock::time_point now) {
  std::error_code ec;
  if (!fs::is_directory(paths.private_dir, ec)) return std::optional<fs::path>{};
  const fs::path root = backups_dir(paths);
  VELK_CHECK(create_folder(root, FileAccess::OwnerOnly));

  std::string name = "private-" + utc_stamp(now);
  if (tag) name += "-" + *tag;
  // Claiming the folder with mkdir is atomic, so a second backup in the same second (from any
  // thread or process) gets its own folder instead of overwriting the first one's files.
  fs::path folder;
  for (int n = 1;; ++n) {
    folder = root / (n == 1 ? name : fmt::format("{}-{}", name, n));
    if (::mkdir(folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST || n > 10000) return fail(errno_text(errno));
  }
  // The backup does not need to survive a crash the way the live files do, so skip the flushes.
  VELK_CHECK(copy_tree(paths.private_dir, folder, FileAccess::OwnerOnly, /*flush=*/false));
  return std::optional<fs::path>{folder};
}

std::vector<BackupInfo> list_history_backups(const fs::path& data_dir) {
  std::vector<BackupInfo> list;
  auto entries = sorted_entries(data_dir / "backups");
  if (!entries) return list;
  for (const auto& entry : *entries) {
    std::error_code ec;
    const auto status = entry.symlink_status(ec);
    // A link is left out: the restore refuses it, so offering it would only fail later.
    if (ec || !fs::is_directory(status)) continue;
    const auto history = backup_history_file(entry.path());
    if (!history) continue;
    struct stat st {};
    if (::stat(history->c_str(), &st) != 0) continue;
    const std::string name = entry.path().filename().string();
    BackupInfo info;
    info.path = entry.path().string();
    info.modified = file_time_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    info.history_size = static_cast<std::uint64_t>(st.st_size);
    if (is_valid_utf8(name) && name.find(kPreRestoreTag) != std::string::npos)
      info.tag = kPreRestoreTag;
    list.push_back(std::move(info));
  }
  sort_backups_newer_first(list);
  return list;
}

BackupStatus history_backup_status_for(const AppPaths& paths) {
  BackupStatus status;
  status.current_history_size = file_size_or_zero(paths.history_path);
  for (const BackupInfo& info : list_history_backups(paths.data_dir)) {
    if (info.tag == kPreRestoreTag) continue;
    status.backup_available = true;
    status.latest_backup_path = info.path;
    status.latest_backup_history_size = info.history_size;
    status.restore_recommended =
        info.history_size > status.current_history_size || status.current_history_size == 0;
    break;
  }
  return status;
}

Result<void> restore_history_backup(const AppPaths& paths, const std::string& backup_dir) {
  fs::path chosen(backup_dir);
  while (chosen.has_relative_path() && chosen.filename().empty()) chosen = chosen.parent_path();
  std::error_code ec;
  if (backup_dir.empty() || !fs::is_directory(chosen, ec)) {
    return fail("backup directory does not exist");
  }
  // Only a real folder directly inside our backups folder may be copied over the private data;
  // any other path (a link, a folder elsewhere, "..") could pour arbitrary files into it.
  const std::string leaf = chosen.filename().string();
  const fs::path root = fs::canonical(backups_dir(paths), ec);
  const bool ok_leaf = !ec && !leaf.empty() && leaf != "." && leaf != "..";
  const fs::path parent = fs::canonical(chosen.has_parent_path() ? chosen.parent_path() : ".", ec);
  if (!ok_leaf || ec || parent != root || fs::is_symlink(fs::symlink_status(chosen, ec))) {
    return fail("backup directory is not a folder inside the backups folder");
  }
  // A backup holds the history directly; one made from a whole data folder holds it in its
  // "private" folder, and then that folder is what goes back.
  fs::path source;
  struct stat st {};
  if (::lstat((chosen / kHistoryFileName).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    source = chosen;
  } else if (::lstat((chosen / "private").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
             ::lstat((chosen / "private" / kHistoryFileName).c_str(), &st) == 0 &&
             S_ISREG(st.st_mode)) {
    source = chosen / "private";
  } else {
    return fail("backup directory holds no history file");
  }
  // The restore overwrites the current files; without their copy they would be gone for good.
  // (No private folder means nothing to keep, and the restore goes ahead.)
  if (auto kept = create_history_backup(paths, std::string(kPreRestoreTag)); !kept) {
    return fail(std::move(kept).error());
  }
  return copy_tree(source, paths.private_dir, FileAccess::OwnerOnly, /*flush=*/true);
}

}  // namespace velk
