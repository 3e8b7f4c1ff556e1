// A restore or an import of a 64 MiB history switches the whole private folder. Meanwhile the
// window's thread keeps answering: settings writes and token reads take the locks the switch
// takes, and must not wait through its copy. Each run times every such call made while one
// switch runs, and reports the longest wait.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The window's thread while `switch_folder` runs on another: one settings write and one token
// read after another, and a take of every private file's lock in turn; the longest of each.
template <class Switch>
Longest longest_main_thread_call(Switch&& switch_folder) {
  const velk::AppPaths& paths = bench_paths();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    if (!switch_folder()) std::abort();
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
  return longest;
}

void report(benchmark::State& state, const Longest& longest) {
  state.counters["longest_call_ms"] = longest.call_ms;
  state.counters["longest_lock_wait_ms"] = longest.lock_wait_ms;
}

Longest max_of(const Longest& a, const Longest& b) {
  return {std::max(a.call_ms, b.call_ms), std::max(a.lock_wait_ms, b.lock_wait_ms)};
}

void prepare_private_folder() {
  const velk::AppPaths& paths = bench_paths();
  write(paths.history_path, history_text('a'));
  write(paths.settings_path, "{}\n");
  if (!velk::save_tokens(paths, Json{{"access_token", "t"}}, true)) std::abort();
  std::error_code ec;
  fs::remove_all(velk::backups_dir(paths), ec);
}

void BM_MainThreadDuringRestoreOf64MiBHistory(benchmark::State& state) {
  const velk::AppPaths& paths = bench_paths();
  const fs::path chosen = velk::backups_dir(paths) / "private-20250301-100000";
  Longest longest;
  for (auto _ : state) {
    state.PauseTiming();
    prepare_private_folder();
    write(chosen / "zezuv_order_history.json", history_text('b'));
    write(chosen / "settings.json", "{}\n");
    state.ResumeTiming();
    longest = max_of(longest, longest_main_thread_call([&] {
                       return velk::restore_history_backup(paths, chosen.string()).has_value();
                     }));
  }
  report(state, longest);
}
BENCHMARK(BM_MainThreadDuringRestoreOf64MiBHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MainThreadDuringImportOf64MiBHistory(benchmark::State& state) {
  const velk::AppPaths& paths = bench_paths();
  const fs::path earlier = paths.data_dir.parent_path() / "earlier" / "data" / "private";
  write(earlier / "zezuv_order_history.json", history_text('c'));
  write(earlier / "settings.json", "{}\n");
  Longest longest;
  for (auto _ : state) {
    state.PauseTiming();
    prepare_private_folder();
    state.ResumeTiming();
    longest = max_of(longest, longest_main_thread_call([&] {
                       return velk::import_private_data(earlier.parent_path().parent_path(),
                                                        velk::Overwrite::Yes)
                           .has_value();
                     }));
  }
  report(state, longest);
}
BENCHMARK(BM_MainThreadDuringImportOf64MiBHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
