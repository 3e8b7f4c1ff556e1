// A restore or an import of a 64 MiB history switches the whole private folder. Meanwhile the
// window's thread keeps answering: settings writes and token reads take the locks the switch
// takes, and must not wait through its copy. Each run times every such call made while one
// switch runs, and reports the longest wait and the switch's longest hold of the locks (from
// its first step under them to its first step after). The goal: under 50 ms, also where the
// file system keeps whole seconds ("WholeSeconds": ext4 with 128-byte inodes, mounted from an
// image over the data folder; skipped with the reason where mounting is not allowed).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/auth.hpp"
#include "commands/history_backups.hpp"
#include "commands/history_layout.hpp"
#include "commands/storage.hpp"
#include "bench_paths.hpp"
#include "config.hpp"
#include "private_files.hpp"
#include "settings_store.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using velk::Json;

using velk::bench::bench_paths;

// A valid history just under the file limit.
std::string history_text(char letter) {
  const std::string value(1000, letter);
  const std::string snapshot =
      fmt::format(R"({{"changes":[{{"key":"details.orderStatus","operation":"changed","value":"{}"}}],"timestamp":"2024-01-01"}})",
                  value);
  std::string text = R"({"RN1":[)";
  while (text.size() + snapshot.size() + 4 < velk::kMaxHistoryFileBytes) {
    if (text.back() != '[') text += ',';
    text += snapshot;
  }
  return text + "]}\n";
}

void write(const fs::path& path, const std::string& bytes) {
  if (!velk::write_file_atomic(path, bytes)) std::abort();
}

struct Longest {
  double call_ms = 0;       // a whole call, its own writing and flushing included
  double lock_wait_ms = 0;  // the wait for the private files' locks alone
  double lock_hold_ms = 0;  // the switch's hold of every lock
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The step hook of a switch that times its hold of the locks.
class HoldTimer {
 public:
  velk::StepHook hook() {
    return [this] {
      const bool locked = velk::private_folder_switch_holds_locks();
      if (locked && !held_) since_ = std::chrono::steady_clock::now();
      if (!locked && held_) longest_ms_ = std::max(longest_ms_, ms_since(since_));
      held_ = locked;
    };
  }
  double longest_ms() const { return longest_ms_; }

 private:
  bool held_ = false;
  std::chrono::steady_clock::time_point since_;
  double longest_ms_ = 0;
};

// The data folder on a file system that keeps whole seconds, for as long as this lives.
class WholeSecondDataFolder {
 public:
  WholeSecondDataFolder() {
    const velk::AppPaths& paths = bench_paths();
    const fs::path image = paths.data_dir.parent_path().parent_path() / "whole-seconds.img";
    const fs::path log = image.string() + ".log";
    const auto shell = [](const std::string& command) { return std::system(command.c_str()); };
    if (::geteuid() != 0) {
      error_ = "mounting a file system needs root";
      return;
    }
    // Room for the live history, its staged copy, the kept backup and the one restored.
    if (shell(fmt::format("truncate -s 1G '{}' && mkfs.ext4 -q -F -I 128 '{}' >'{}' 2>&1",
                          image.string(), image.string(), log.string())) != 0 ||
        shell(fmt::format("mount -o loop '{}' '{}' >'{}' 2>&1", image.string(),
                          paths.data_dir.string(), log.string())) != 0) {
      error_ = "mounting a file system with 128-byte inodes is not allowed here";
      return;
    }
    folder_ = paths.data_dir;
    if (!velk::ensure_data_dirs(paths)) std::abort();
  }
  ~WholeSecondDataFolder() {
    if (folder_.empty()) return;
    const std::string quoted = "'" + folder_.string() + "'";
    if (std::system(("umount " + quoted + " 2>/dev/null").c_str()) != 0) {
      (void)std::system(("umount -l " + quoted).c_str());
    }
    std::error_code ec;
    fs::remove(folder_.parent_path().parent_path() / "whole-seconds.img", ec);
    (void)velk::ensure_data_dirs(bench_paths());
  }
  WholeSecondDataFolder(const WholeSecondDataFolder&) = delete;
  WholeSecondDataFolder& operator=(const WholeSecondDataFolder&) = delete;
  // Why the folder could not be mounted; none when it is.
  const std::optional<std::string>& error() const { return error_; }

 private:
  fs::path folder_;
  std::optional<std::string> error_;
};

// The window's thread while `switch_folder` runs on another: one settings write and one token
// read after another, and a take of every private file's lock in turn; the longest of each.
template <class Switch>
Longest longest_main_thread_call(Switch&& switch_folder) {
  const velk::AppPaths& paths = bench_paths();
  std::atomic<bool> done{false};
  HoldTimer hold;
  std::thread worker([&] {
    if (!switch_folder(hold.hook())) std::abort();
    done = true;
  });
  Longest longest;
  int n = 0;
  while (!done) {
    const auto start = std::chrono::steady_clock::now();
    velk::SettingsStore store = velk::load_settings(paths.settings_path);
    (void)velk::settings_set_value(store, "n", ++n);
    (void)velk::auth_get_saved_tokens();
    velk::set_cached_tokens(std::nullopt);  // the next read takes the lock and reads the file
    longest.call_ms = std::max(longest.call_ms, ms_since(start));
    for (std::size_t i = 0; i < velk::PRIVATE_FILE_NAMES.size(); ++i) {
      const auto asked = std::chrono::steady_clock::now();
      std::lock_guard lock(velk::private_file_mutex(static_cast<velk::PrivateFile>(i)));
      longest.lock_wait_ms = std::max(longest.lock_wait_ms, ms_since(asked));
    }
  }
  worker.join();
  longest.lock_hold_ms = hold.longest_ms();
  return longest;
}

void report(benchmark::State& state, const Longest& longest) {
  state.counters["longest_call_ms"] = longest.call_ms;
  state.counters["longest_lock_wait_ms"] = longest.lock_wait_ms;
  state.counters["longest_lock_hold_ms"] = longest.lock_hold_ms;
}

Longest max_of(const Longest& a, const Longest& b) {
  return {std::max(a.call_ms, b.call_ms), std::max(a.lock_wait_ms, b.lock_wait_ms),
          std::max(a.lock_hold_ms, b.lock_hold_ms)};
}

void prepare_private_folder() {
  const velk::AppPaths& paths = bench_paths();
  write(paths.history_path, history_text('a'));
  write(paths.settings_path, "{}\n");
  if (!velk::save_tokens(paths, Json{{"access_token", "t"}}, true)) std::abort();
  std::error_code ec;
  fs::remove_all(velk::backups_dir(paths), ec);
}

void restore_of_64MiB_history(benchmark::State& state) {
  const velk::AppPaths& paths = bench_paths();
  const fs::path chosen = velk::backups_dir(paths) / "private-20250301-100000";
  Longest longest;
  for (auto _ : state) {
    state.PauseTiming();
    prepare_private_folder();
    write(chosen / "zezuv_order_history.json", history_text('b'));
    write(chosen / "settings.json", "{}\n");
    state.ResumeTiming();
    longest = max_of(longest, longest_main_thread_call([&](const velk::StepHook& step) {
                       return velk::restore_history_backup(paths, chosen.string(), step)
                           .has_value();
                     }));
  }
  report(state, longest);
}

void import_of_64MiB_history(benchmark::State& state) {
  const velk::AppPaths& paths = bench_paths();
  const fs::path earlier = paths.data_dir.parent_path() / "earlier" / "data" / "private";
  write(earlier / "zezuv_order_history.json", history_text('c'));
  write(earlier / "settings.json", "{}\n");
  Longest longest;
  for (auto _ : state) {
    state.PauseTiming();
    prepare_private_folder();
    state.ResumeTiming();
    longest = max_of(longest, longest_main_thread_call([&](const velk::StepHook& step) {
                       return velk::import_private_data(earlier.parent_path().parent_path(),
                                                        velk::Overwrite::Yes, step)
                           .has_value();
                     }));
  }
  report(state, longest);
}

void BM_MainThreadDuringRestoreOf64MiBHistory(benchmark::State& state) {
  restore_of_64MiB_history(state);
}
BENCHMARK(BM_MainThreadDuringRestoreOf64MiBHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MainThreadDuringImportOf64MiBHistory(benchmark::State& state) {
  import_of_64MiB_history(state);
}
BENCHMARK(BM_MainThreadDuringImportOf64MiBHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MainThreadDuringRestoreOf64MiBHistoryWholeSeconds(benchmark::State& state) {
  const WholeSecondDataFolder folder;
  if (folder.error()) return state.SkipWithError(folder.error()->c_str());
  restore_of_64MiB_history(state);
}
BENCHMARK(BM_MainThreadDuringRestoreOf64MiBHistoryWholeSeconds)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_MainThreadDuringImportOf64MiBHistoryWholeSeconds(benchmark::State& state) {
  const WholeSecondDataFolder folder;
  if (folder.error()) return state.SkipWithError(folder.error()->c_str());
  import_of_64MiB_history(state);
}
BENCHMARK(BM_MainThreadDuringImportOf64MiBHistoryWholeSeconds)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
