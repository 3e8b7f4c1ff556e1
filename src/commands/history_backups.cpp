#include "commands/history_backups.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <tuple>

#include "private_files.hpp"
#include "util/file_stamp.hpp"
#include "util/files.hpp"
#include "util/orderings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHistoryFileName = "zezuv_order_history.json";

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

// Flushes a folder's entries; a file system that cannot is no reason to stop.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Copies one regular file through a temporary file beside the target, so a reader never sees
// half a file; the copy keeps the source's modification time.
Result<void> copy_file_whole(const fs::path& source, const fs::path& target, FileAccess access,
                             bool flush) {
  const fs::path tmp = temporary_path_for(target);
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

// Copies the entries of `source` into `target`. Links are never followed, and the temporary
// files of writers (a snapshot waiting for its rename, a killed writer's leftover) are no data:
// neither is copied. Names in `skip` are left out at this level only.
Result<void> copy_tree(const fs::path& source, const fs::path& target, FileAccess access,
                       bool flush, const StepHook& step = {},
                       const std::vector<std::string>& skip = {}) {
  std::error_code ec;
  const auto source_status = fs::status(source, ec);
  if (ec || !fs::exists(source_status)) return {};
  VELK_CHECK(create_folder(target, access));
  VELK_TRY(auto entries, sorted_entries(source));
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (is_temporary_name(name) || std::find(skip.begin(), skip.end(), name) != skip.end()) {
      continue;
    }
    const auto status = entry.symlink_status(ec);
    if (ec) return fail(io_error_text(ec));
    // Sockets, pipes and devices are no data of ours, and opening a pipe would block.
    if (fs::is_symlink(status)) continue;
    const fs::path to = target / entry.path().filename();
    if (fs::is_directory(status)) {
      VELK_CHECK(copy_tree(entry.path(), to, access, flush, step));
    } else if (fs::is_regular_file(status)) {
      VELK_CHECK(create_folder(to.parent_path(), access));
      // A file that vanished since the listing is no loss.
      if (auto copied = copy_file_whole(entry.path(), to, access, flush);
          !copied && fs::exists(fs::symlink_status(entry.path(), ec))) {
        return copied;
      }
      if (step) step();
    }
  }
  // The copies' names are entries of the folder: flushed files would not be found without them.
  if (flush) sync_folder(target);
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

// A backup folder name of the program's own: "private-YYYYMMDD-HHMMSS", a tag, a same-second
// counter. Ordered by time, then counter.
struct OwnBackupName {
  std::string kind;  // "" for the backup before a growing save, else the tag
  std::string stamp;
  unsigned long n = 1;
};

std::optional<OwnBackupName> own_backup_name(std::string_view name) {
  constexpr std::string_view kPrefix = "private-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (name.size() < 15 || !is_ascii_digits(name.substr(0, 8)) || name[8] != '-' ||
      !is_ascii_digits(name.substr(9, 6))) {
    return std::nullopt;
  }
  OwnBackupName own;
  own.stamp = std::string(name.substr(0, 15));
  name.remove_prefix(15);
  for (std::string_view tag : {kPreRestoreTag, kPreImportTag, kHistoryFullTag}) {
    if (name.size() > tag.size() && name[0] == '-' && name.substr(1).starts_with(tag)) {
      own.kind = std::string(tag);
      name.remove_prefix(tag.size() + 1);
      break;
    }
  }
  if (name.empty()) return own;
  if (name[0] != '-' || !is_ascii_digits(name.substr(1)) || name.size() > 6) return std::nullopt;
  own.n = std::stoul(std::string(name.substr(1)));
  return own;
}

// "YYYY-MM-DDTHH:MM:SS+00:00" of a name's "YYYYMMDD-HHMMSS".
std::string stamp_time_text(std::string_view stamp) {
  return fmt::format("{}-{}-{}T{}:{}:{}+00:00", stamp.substr(0, 4), stamp.substr(4, 2),
                     stamp.substr(6, 2), stamp.substr(9, 2), stamp.substr(11, 2),
                     stamp.substr(13, 2));
}

// The highest same-second counter a backup name can carry and still be read as the program's own.
constexpr unsigned long kMaxBackupCounter = 99999;

// The same-second counter for a new backup of that kind and time: one above the highest in use.
unsigned long next_counter(const fs::path& root, const OwnBackupName& wanted) {
  unsigned long highest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto other = own_backup_name(it->path().filename().string());
    if (other && other->stamp == wanted.stamp && other->kind == wanted.kind) {
      highest = std::max(highest, other->n);
    }
  }
  return highest + 1;
}

// Removes a folder whole or not at all: renamed to a temporary name first, so a kill while it
// is being deleted leaves nothing that is listed or restored, and start-up clears the rest.
// A folder already gone (another backup, from any thread or process, removed it) counts as
// removed.
Result<void> remove_folder_whole(const fs::path& folder) {
  const fs::path aside = temporary_path_for(folder);
  if (::rename(folder.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_text(errno));
  }
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (ec) return fail(io_error_text(ec));
  return {};
}

// Removes one old backup, or tells why it stays.
void remove_old_backup(const fs::path& folder, BackupRemovalFailures* failures) {
  if (auto removed = remove_folder_whole(folder); !removed) {
    if (failures) {
      failures->push_back({folder, std::move(removed).error()});
    } else {
      std::fprintf(stderr, "old backup %s was not removed: %s\n", folder.c_str(),
                   removed.error().c_str());
    }
  }
}

// The program's own backup folders inside `root`, by kind, newest first.
std::map<std::string, std::vector<std::pair<OwnBackupName, fs::path>>> own_backups(
    const fs::path& root) {
  std::map<std::string, std::vector<std::pair<OwnBackupName, fs::path>>> kinds;
  auto entries = sorted_entries(root);
  if (!entries) return kinds;
  for (const auto& entry : *entries) {
    std::error_code ec;
    if (!fs::is_directory(entry.symlink_status(ec)) || ec) continue;
    if (auto own = own_backup_name(entry.path().filename().string())) {
      kinds[own->kind].emplace_back(std::move(*own), entry.path());
    }
  }
  for (auto& [kind, list] : kinds) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first.stamp, a.first.n) > std::tie(b.first.stamp, b.first.n);
    });
  }
  return kinds;
}

// Keeps the newest kBackupsKept backups of each kind, and the newest "history-full" ones within
// kHistoryFullBytesKept; `newest` (the one just made) always stays.
void remove_old_backups(const fs::path& root, const fs::path& newest,
                        BackupRemovalFailures* failures, const StepHook& step) {
  auto kinds = own_backups(root);
  if (step) step();
  for (auto& [kind, list] : kinds) {
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const fs::path& folder = list[i].second;
      bool keep = i < kBackupsKept;
      if (kind == kHistoryFullTag) {
        const auto history = backup_history_file(folder);
        held += history ? file_size_or_zero(*history) : 0;
        keep = i == 0 || held <= kHistoryFullBytesKept;
        // Past the sum, every older one goes too: the kept ones are the newest, without gaps.
        if (!keep) held = kHistoryFullBytesKept + 1;
      }
      if (keep || folder == newest) continue;
      remove_old_backup(folder, failures);
    }
  }
}

// Stamps of the regular files directly inside a folder, temporary files left out. Taken from the
// files' status alone: nothing is read, so the switch can take them while it holds the locks.
std::map<std::string, FileStamp> top_file_stamps(const fs::path& folder) {
  std::map<std::string, FileStamp> stamps;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code status_ec;
    if (is_temporary_name(name) || !fs::is_regular_file(it->symlink_status(status_ec))) continue;
    if (auto stamp = file_status_stamp(it->path())) stamps.emplace(name, *stamp);
  }
  return stamps;
}

std::optional<FileStamp> stamp_in(const std::map<std::string, FileStamp>& stamps,
                                  const std::string& name) {
  const auto it = stamps.find(name);
  return it == stamps.end() ? std::nullopt : std::optional<FileStamp>(it->second);
}

// Whether two files have the same size and modification time (a copy keeps the time), or are
// both missing.
bool same_size_and_time(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  const bool has_a = ::stat(a.c_str(), &sa) == 0;
  const bool has_b = ::stat(b.c_str(), &sb) == 0;
  if (!has_a || !has_b) return has_a == has_b;
  return sa.st_size == sb.st_size && sa.st_mtim.tv_sec == sb.st_mtim.tv_sec &&
         sa.st_mtim.tv_nsec == sb.st_mtim.tv_nsec;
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
                                                      const std::optional<std::string>& tag,
                                                      BackupRemovalFailures* failures) {
  return create_history_backup_at(paths, tag, std::chrono::system_clock::now(), failures);
}

Result<std::optional<fs::path>> create_history_backup_at(
    const AppPaths& paths, const std::optional<std::string>& tag,
    std::chrono::system_clock::time_point now, BackupRemovalFailures* failures,
    const StepHook& step) {
  std::error_code ec;
  if (!fs::is_directory(paths.private_dir, ec)) return std::optional<fs::path>{};
  const fs::path root = backups_dir(paths);
  VELK_CHECK(create_folder(root, FileAccess::OwnerOnly));

  const OwnBackupName wanted{tag.value_or(""), utc_stamp(now)};
  std::string name = "private-" + wanted.stamp;
  if (tag) name += "-" + *tag;
  // Built under a temporary name, so a backup cut short is never listed or offered.
  const fs::path building = temporary_path_for(root / name);
  if (::mkdir(building.c_str(), 0700) != 0) return fail(errno_text(errno));
  // A backup before a growing save holds less than the save writes, so a crash that loses it
  // loses nothing; a tagged one is the only copy of what its caller replaces next, so it is on
  // disk before its path is answered.
  const bool flush = tag.has_value();
  if (auto copied = copy_tree(paths.private_dir, building, FileAccess::OwnerOnly, flush);
      !copied) {
    fs::remove_all(building, ec);
    return fail(std::move(copied).error());
  }
  // Renaming without replacing claims the name atomically, so a second backup in the same
  // second (from any thread or process) gets its own folder. Its counter goes above those
  // taken, even of backups removed since, so the counter keeps telling the newer one.
  fs::path folder;
  for (unsigned long n = next_counter(root, wanted);; ++n) {
    if (n > kMaxBackupCounter) {
      fs::remove_all(building, ec);
      return fail(fmt::format("no free name for a backup in {}", root.string()));
    }
    folder = root / (n == 1 ? name : fmt::format("{}-{}", name, n));
    if (::renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) {
      break;
    }
    // A file system without that rename: claim the name with mkdir, then replace the claim.
    if (errno == EINVAL && ::mkdir(folder.c_str(), 0700) == 0) {
      if (::rename(building.c_str(), folder.c_str()) == 0) break;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) {
      const int err = errno;
      fs::remove_all(building, ec);
      return fail(errno_text(err));
    }
  }
  if (flush) {
    sync_folder(root);
    sync_folder(paths.data_dir);
  }
  remove_old_backups(root, folder, failures, step);
  return std::optional<fs::path>{folder};
}

Result<std::optional<fs::path>> keep_full_history(const AppPaths& paths,
                                                  BackupRemovalFailures* failures) {
  const std::uint64_t size = file_size_or_zero(paths.history_path);
  std::optional<std::string> live_digest;
  const auto digest_of = [](const fs::path& file, std::uint64_t length) -> Result<std::string> {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(errno_text(errno));
    auto digest = file_sha256(fd, length);
    ::close(fd);
    return digest;
  };
  // Only a backup of the same size is read, so a history new to the backups costs no reading.
  auto kinds = own_backups(backups_dir(paths));
  for (const auto& [own, folder] : kinds[std::string(kHistoryFullTag)]) {
    const auto history = backup_history_file(folder);
    if (!history || size == 0 || file_size_or_zero(*history) != size) continue;
    if (!live_digest) {
      auto digest = digest_of(paths.history_path, size);
      if (!digest) break;
      live_digest = std::move(*digest);
    }
    if (auto digest = digest_of(*history, size); digest && *digest == *live_digest) {
      return std::optional<fs::path>{folder};
    }
  }
  return create_history_backup(paths, std::string(kHistoryFullTag), failures);
}

void remove_superseded_backups(const AppPaths& paths, BackupRemovalFailures* failures) {
  auto kinds = own_backups(backups_dir(paths));
  for (const auto& [own, folder] : kinds[""]) {
    remove_old_backup(folder, failures);
  }
}

std::vector<BackupInfo> list_history_backups(const fs::path& data_dir) {
  std::vector<BackupInfo> list;
  std::vector<unsigned long> counters;
  auto entries = sorted_entries(backups_dir(data_dir));
  if (!entries) return list;
  for (const auto& entry : *entries) {
    std::error_code ec;
    const auto status = entry.symlink_status(ec);
    // A link is left out: the restore refuses it, so offering it would only fail later. A
    // backup being made or removed has a temporary name and is no backup yet, or any more.
    if (ec || !fs::is_directory(status) || is_temporary_name(entry.path().filename().string())) {
      continue;
    }
    const auto history = backup_history_file(entry.path());
    if (!history) continue;
    struct stat st {};
    if (::stat(history->c_str(), &st) != 0) continue;
    const std::string name = entry.path().filename().string();
    BackupInfo info;
    info.path = entry.path().string();
    // A copy keeps its files' times, so the history file tells when the history was last
    // written, not when the backup was made: that is in the name of a backup of our own.
    const auto own = own_backup_name(name);
    info.modified = own ? stamp_time_text(own->stamp)
                        : file_time_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    info.history_size = static_cast<std::uint64_t>(st.st_size);
    if (is_valid_utf8(name)) {
      if (name.find(kPreRestoreTag) != std::string::npos) {
        info.tag = kPreRestoreTag;
      } else if (name.find(kPreImportTag) != std::string::npos) {
        info.tag = kPreImportTag;
      } else if (name.find(kHistoryFullTag) != std::string::npos) {
        info.tag = kHistoryFullTag;
      }
    }
    list.push_back(std::move(info));
    counters.push_back(own ? own->n : 1);
  }
  // Backups of the same second are told apart by their counter, the newer first.
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return counters[a] > counters[b]; });
  std::vector<BackupInfo> by_counter;
  for (std::size_t i : order) by_counter.push_back(std::move(list[i]));
  sort_backups_newer_first(by_counter);
  return by_counter;
}

BackupStatus history_backup_status_for(const AppPaths& paths) {
  BackupStatus status;
  status.current_history_size = file_size_or_zero(paths.history_path);
  const std::vector<BackupInfo> backups = list_history_backups(paths.data_dir);
  // A history that reached its limit was kept aside and a new, smaller one started: backups of
  // a history as old as that one or older tell of no loss.
  std::optional<std::string> set_aside;
  for (const BackupInfo& info : backups) {
    if (info.tag == kHistoryFullTag && (!set_aside || info.modified > *set_aside)) {
      set_aside = info.modified;
    }
  }
  for (const BackupInfo& info : backups) {
    // A backup taken before a restore or an import holds what the user chose to replace:
    // offering it back would undo that choice. The offer compares with the automatic ones.
    if (info.tag) continue;
    status.backup_available = true;
    status.latest_backup_path = info.path;
    status.latest_backup_history_size = info.history_size;
    status.restore_recommended =
        (info.history_size > status.current_history_size || status.current_history_size == 0) &&
        !(set_aside && info.modified <= *set_aside);
    break;
  }
  return status;
}

Result<std::set<std::string>> switch_private_folder(const AppPaths& paths,
                                                    const PrivateFolderChange& change,
                                                    const StepHook& step) {
  auto next = [&] {
    if (step) step();
  };
  const fs::path& live = paths.private_dir;
  VELK_CHECK(create_folder(live, FileAccess::OwnerOnly));
  // The new folder is built beside the live one, under a temporary name: a switch cut short
  // leaves it there for start-up to clear. After the exchange the same name holds the old set.
  const fs::path staging = temporary_path_for(live);
  struct RemoveStaging {
    const fs::path& path;
    ~RemoveStaging() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_staging{staging};

  // The files the change brings, each from the overlay or given.
  std::set<std::string> from_overlay;
  if (change.overlay) {
    for (const auto& [name, stamp] : top_file_stamps(*change.overlay)) {
      if (std::find(change.keep.begin(), change.keep.end(), name) == change.keep.end()) {
        from_overlay.insert(name);
      }
    }
  }
  std::vector<std::string> brought(from_overlay.begin(), from_overlay.end());
  for (const auto& [name, bytes] : change.files) brought.push_back(name);

  // First the whole copy, without any lock: writers go on meanwhile. The writes are counted and
  // the live files stamped before they are copied, so one written during its copy shows as
  // changed afterwards: by its count where the times keep whole seconds, else by its stamp too
  // (a file written by another program has no count).
  if (::mkdir(staging.c_str(), 0700) != 0) return fail(errno_text(errno));
  next();
  const PrivateFileWriteCounts copied_writes = private_file_write_counts();
  std::map<std::string, FileStamp> copied = top_file_stamps(live);
  for (const std::string& name : brought) copied.erase(name);
  VELK_CHECK(copy_tree(live, staging, FileAccess::OwnerOnly, true, step, brought));
  if (change.overlay) {
    VELK_CHECK(
        copy_tree(*change.overlay, staging, FileAccess::OwnerOnly, true, step, change.keep));
  }
  for (const auto& [name, bytes] : change.files) {
    VELK_CHECK(write_file_atomic(staging / name, bytes, FileAccess::OwnerOnly));
    for (const auto& [dated, time] : change.modified) {
      if (dated != name) continue;
      std::error_code error;
      fs::last_write_time(staging / name, time, error);
      if (error) return fail(error.message());
    }
    next();
  }

  // Then, holding every private file's lock, only what was written since, and the exchange: a
  // write waiting for its lock lands in the new folder, and none is made in the old one after
  // its last copy, to be lost with it. What was written since is told by the counts and the
  // files' status, never by reading a file: the locks are held for as short a time as can be.
  std::set<std::string> replaced;
  VELK_CHECK(with_every_private_file_locked([&]() -> Result<void> {
    next();
    const PrivateFileWriteCounts writes_now = private_file_write_counts();
    const auto written_since = [&](const std::string& name, const PrivateFileWriteCounts& since) {
      const auto file = private_file_named(name);
      if (!file) return false;
      const auto i = static_cast<std::size_t>(*file);
      return writes_now[i] != since[i];
    };
    const std::map<std::string, FileStamp> now = top_file_stamps(live);
    const auto present = [&](const std::string& name) {
      std::error_code ec;
      return fs::symlink_status(live / name, ec).type() != fs::file_type::not_found;
    };
    for (const std::string& name : brought) {
      // Decided here, not before: a file written in the meantime is kept, not replaced.
      if (change.only_missing_files && !from_overlay.contains(name) && present(name)) continue;
      replaced.insert(name);
    }
    if (replaced.empty()) return {};  // nothing to put in: the live folder stays as it is

    std::set<std::string> kept_names;
    for (const auto& [name, stamp] : now) kept_names.insert(name);
    for (const auto& [name, stamp] : copied) kept_names.insert(name);
    for (const std::string& name : brought) {
      if (!replaced.contains(name)) kept_names.insert(name);
    }
    for (const std::string& name : kept_names) {
      if (replaced.contains(name)) continue;
      const auto live_stamp = stamp_in(now, name);
      if (live_stamp && live_stamp == stamp_in(copied, name) &&
          !written_since(name, copied_writes)) {
        continue;
      }
      if (live_stamp) {
        VELK_CHECK(copy_file_whole(live / name, staging / name, FileAccess::OwnerOnly, true));
      } else if (::unlink((staging / name).c_str()) != 0 && errno != ENOENT) {
        return fail(errno_text(errno));
      }
      next();
    }

    // What the change replaces is kept in the backup taken before, as it is now; without one
    // (there was nothing to replace then) it is taken now.
    std::optional<fs::path> kept = change.kept_copy;
    const bool replaces_live =
        std::any_of(replaced.begin(), replaced.end(), [&](const auto& n) { return present(n); });
    if (!kept && change.kept_tag && replaces_live) {
      auto made = create_history_backup(paths, *change.kept_tag);
      if (!made) {
        return fail(fmt::format("the private folder could not be backed up: {}", made.error()));
      }
      kept = *made;
    } else if (kept) {
      // Flushed like the backup itself: after the exchange it is the only copy of these files.
      for (const std::string& name : replaced) {
        if (!present(name)) continue;
        // Without the counts from before the backup, any file may have been written since.
        if (change.kept_writes && !written_since(name, *change.kept_writes) &&
            same_size_and_time(live / name, *kept / name)) {
          continue;
        }
        if (auto copy = copy_file_whole(live / name, *kept / name, FileAccess::OwnerOnly, true);
            !copy) {
          return fail(fmt::format("{} could not be kept in the backup {}: {}", name,
                                  kept->string(), copy.error()));
        }
      }
      sync_folder(*kept);
    }
    sync_folder(staging);
    next();
    // The one step.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0) {
      return fail(errno_text(errno));
    }
    note_private_folder_switched();
    return {};
  }));
  if (replaced.empty()) return replaced;
  sync_folder(live.parent_path());
  next();
  return replaced;
}

Result<void> restore_history_backup(const AppPaths& paths, const std::string& backup_dir,
                                    const StepHook& step) {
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
  const bool ok_leaf =
      !ec && !leaf.empty() && leaf != "." && leaf != ".." && !is_temporary_name(leaf);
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
  // The restore replaces the current files; without their copy they would be gone for good.
  // (No private folder means nothing to keep, and the restore goes ahead.)
  const PrivateFileWriteCounts before_kept = private_file_write_counts();
  auto kept = create_history_backup(paths, std::string(kPreRestoreTag));
  if (!kept) return fail(std::move(kept).error());
  if (step) step();
  PrivateFolderChange change;
  change.kept_writes = before_kept;
  change.overlay = source;
  // The sign-in is not part of what a restore brings back: a user who signed out stays signed
  // out, and one signed in stays so.
  change.keep = {paths.tokens_path.filename().string()};
  change.kept_copy = *kept;
  change.kept_tag = std::string(kPreRestoreTag);
  VELK_CHECK(switch_private_folder(paths, change, step));
  return {};
}

}  // namespace velk
