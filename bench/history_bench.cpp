// The history grows for years and is read per order on every page render: a history of 50,000
// changes over 10 orders (about 11.6 MB, long_history.hpp), its derived states and timelines once
// warm, and the append of one refresh's changes including the write (and the backup it takes).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "commands/derived_state.hpp"
#include "commands/history.hpp"
#include "commands/timeline.hpp"
#include "bench_paths.hpp"
#include "config.hpp"
#include "long_history.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using velk::Json;

constexpr int kOrders = 10;

std::vector<std::string> order_references() {
  std::vector<std::string> references;
  for (int o = 0; o < kOrders; ++o) references.push_back(fmt::format("RN{:09}", o));
  return references;
}

Json make_order(int o) {
  return Json::parse(fmt::format(R"({{
    "order": {{"referenceNumber": "RN{:09}", "vin": "5YJ3E7EB{}KF000000", "mktOptions": "PPSW,MDL3,W40B"}},
    "view": {{"storeName": "Store {}"}},
    "details": {{"tasks": {{
      "registration": {{"orderDetails": {{"reservationDate": "2024-01-05T10:00:00Z",
                                          "orderBookedDate": "2024-01-06", "vehicleOdometer": 15}},
                        "expectedRegDate": "2024-06-01"}},
      "scheduling": {{"deliveryWindowDisplay": "May 1 - May 10",
                      "deliveryAppointmentDate": "2024-05-02T14:30:00Z"}},
      "finalPayment": {{"data": {{"etaToDeliveryCenter": "2024-04-20",
        "deliveryReadiness": {{"formattedGates": {{"FACTORY_GATE": {{"isBlocker": false}}}}}}}}}}}}}}}})",
                                 o, o, o));
}

using velk::bench::bench_paths;

void write_big_history() {
  bench_paths();
  if (!velk::save_history(velk::bench::make_long_history(order_references()),
                          velk::BackupIfGrowing::No)) std::abort();
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What the start-up read leaves held: every order's milestones and timeline read from a history
// the program has not read before (as the orders page asks for them), then the heap still in use
// over the history file's size (the whole history parsed is about 3.7 times the file). It runs
// first, in a program that has read no history yet, and once.
void BM_StartReadHeldMemory(benchmark::State& state) {
  bench_paths();
  const fs::path path = bench_paths().history_path;
  if (!velk::write_file_atomic(path, velk::pretty_json(velk::bench::make_long_history(order_references())),
                               velk::FileAccess::OwnerOnly)) {
    std::abort();
  }
  std::vector<Json> orders;
  for (int o = 0; o < kOrders; ++o) orders.push_back(make_order(o));
  ::malloc_trim(0);
  const std::size_t before = heap_in_use();
  for (auto _ : state) {
    for (const Json& order : orders) {
      benchmark::DoNotOptimize(velk::timeline_from_order(order["order"]["referenceNumber"], order));
    }
  }
  ::malloc_trim(0);
  const double held = static_cast<double>(heap_in_use()) - static_cast<double>(before);
  state.counters["held_bytes"] = held;
  state.counters["held_per_file_byte"] = held / static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_StartReadHeldMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DerivedStateAndTimelineAllOrders(benchmark::State& state) {
  write_big_history();
  std::vector<Json> orders;
  for (int o = 0; o < kOrders; ++o) orders.push_back(make_order(o));
  for (const Json& order : orders) {  // warm: the file is parsed once
    benchmark::DoNotOptimize(velk::timeline_from_order(order["order"]["referenceNumber"], order));
  }
  for (auto _ : state) {
    for (const Json& order : orders) {
      const std::string reference = order["order"]["referenceNumber"];
      benchmark::DoNotOptimize(velk::order_derived_state_from_order(reference, order));
      benchmark::DoNotOptimize(velk::timeline_from_order(reference, order));
    }
  }
  state.counters["history_bytes"] = static_cast<double>(fs::file_size(bench_paths().history_path));
}
BENCHMARK(BM_DerivedStateAndTimelineAllOrders)->Unit(benchmark::kMillisecond);

// The rows of one order as the page asks for them when it opens the order: argument 0 with the
// order's list read just before (as after the start-up read), 1 with the list to be read after a
// note was added to another order.
void BM_OpenOrderRows(benchmark::State& state) {
  write_big_history();
  const std::string reference = order_references().front();
  for (auto _ : state) {
    state.PauseTiming();
    if (!velk::history_add_manual_entry(order_references().back(), "2024-01-01", "note")) {
      std::abort();
    }
    if (state.range(0) == 0) (void)velk::history_get_by_order(reference, false, false, false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(velk::history_get_by_order(reference, false, false, false));
  }
}
BENCHMARK(BM_OpenOrderRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Append100Changes(benchmark::State& state) {
  write_big_history();
  (void)velk::load_history();  // warm
  Json changes = Json::array();
  for (int i = 0; i < 100; ++i) {
    changes.push_back(Json{{"key", fmt::format("RN{:09}.details.orderStatus", i % kOrders)},
                           {"old_value", "BOOKED"},
                           {"operation", "changed"},
                           {"value", fmt::format("IN_PRODUCTION {}", i)}});
  }
  const fs::path backups = bench_paths().data_dir / "backups";
  for (auto _ : state) {
    if (!velk::append_history_changes(changes)) state.SkipWithError("append failed");
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(backups, ec);  // keep the disk from filling; the copy itself was timed
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Append100Changes)->Unit(benchmark::kMillisecond)->Iterations(20);

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += it->file_size(ec);
  }
  return bytes;
}

// A year of daily refreshes on the 10-year history, each recording about ten changes: every
// growing save takes a backup, and only the newest ones are kept. The goal is that the backups
// take at most 20 times the private folder.
void BM_YearOfDailySavesBackupDisk(benchmark::State& state) {
  const fs::path backups = bench_paths().data_dir / "backups";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(backups, ec);
    write_big_history();
    state.ResumeTiming();
    for (int day = 0; day < 365; ++day) {
      Json changes = Json::array();
      for (int i = 0; i < 10; ++i) {
        changes.push_back(Json{{"key", fmt::format("RN{:09}.details.orderStatus", i % kOrders)},
                               {"old_value", "BOOKED"},
                               {"operation", "changed"},
                               {"value", fmt::format("day {} change {}", day, i)}});
      }
      if (!velk::append_history_changes(changes)) state.SkipWithError("append failed");
    }
  }
  const double backup_bytes = static_cast<double>(folder_bytes(backups));
  const double private_bytes = static_cast<double>(folder_bytes(bench_paths().private_dir));
  state.counters["backups_MB"] = backup_bytes / 1e6;
  state.counters["private_MB"] = private_bytes / 1e6;
  state.counters["backups_per_private"] = backup_bytes / private_bytes;
}
BENCHMARK(BM_YearOfDailySavesBackupDisk)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ColdLoad(benchmark::State& state) {
  write_big_history();
  const fs::path path = bench_paths().history_path;
  for (auto _ : state) {
    state.PauseTiming();
    // Touch the file so the parsed copy no longer matches it.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
    state.ResumeTiming();
    benchmark::DoNotOptimize(velk::load_history());
  }
}
BENCHMARK(BM_ColdLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
