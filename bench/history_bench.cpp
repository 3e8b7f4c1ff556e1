// The history grows for years and is read per order on every page render: a history of 50,000
// changes over 10 orders (about 10 MB), its derived states and timelines once warm, and the
// append of one refresh's changes including the write (and the backup it takes). One change in
// 25 touches a tracked field (200 per order), the rest is the noise a refresh records.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "commands/history.hpp"
#include "commands/timeline.hpp"
#include "config.hpp"
#include "util/derived_state.hpp"

namespace {

namespace fs = std::filesystem;
using velk::Json;

constexpr int kOrders = 10;
constexpr int kChangesPerOrder = 5000;
constexpr int kChangesPerSnapshot = 10;

const char* const kKeys[] = {
    "details.orderStatus",
    "details.tasks.scheduling.deliveryWindowDisplay",
    "details.tasks.scheduling.deliveryAppointmentDate",
    "details.tasks.finalPayment.data.etaToDeliveryCenter",
    "details.tasks.registration.orderDetails.vehicleOdometer",
    "details.tasks.finalPayment.data.amountDue",
    "details.tasks.finalPayment.data.deliveryReadiness.formattedGates.FACTORY_GATE.isBlocker",
    "details.tasks.finalPayment.data.deliveryReadiness.gates",
    "details.strings.deliveryMessageSubtitle",
    "details.tasks.scheduling.card.messageBody",
    "order.vin",
    "details.tasks.registration.orderDetails.someUnlabelledField",
};

// Most refreshes change noise (texts of cards and strings, ignored or unlabelled fields); the
// tracked fields change now and then: one change in 25 goes to a tracked field.
int key_of(int i) {
  if (i % 25 == 0) return (i / 25) % 5;      // tracked fields
  if (i % 25 == 1) return 5 + (i / 25) % 3;  // amount due, factory gate, gates array
  return 8 + i % 4;                          // noise
}

Json change_value(int i, int key) {
  switch (key) {
    case 4:
      return i % 97;
    case 6:
      return i % 2 == 0;
    case 7:
      return Json::array({Json{{"gate", "FACTORY_GATE"}, {"isBlocker", i % 2 == 0}},
                          Json{{"gate", "SERVICE_VISIT"}, {"isBlocker", i % 3 == 0}}});
    case 5:
      return 1000.5 + i;
    default:
      return fmt::format("2024-{:02}-{:02}T10:{:02}:00Z text {}", 1 + i % 12, 1 + i % 28, i % 60,
                         i);
  }
}

Json make_history() {
  Json history = Json::object();
  for (int o = 0; o < kOrders; ++o) {
    Json& list = history[fmt::format("RN{:09}", o)];
    list = Json::array();
    for (int s = 0; s < kChangesPerOrder / kChangesPerSnapshot; ++s) {
      Json changes = Json::array();
      for (int c = 0; c < kChangesPerSnapshot; ++c) {
        const int i = s * kChangesPerSnapshot + c;
        const int key = key_of(i);
        changes.push_back(Json{{"key", kKeys[key]},
                               {"old_value", change_value(i + 1, key)},
                               {"operation", "changed"},
                               {"value", change_value(i, key)}});
      }
      list.push_back(Json{{"changes", std::move(changes)},
                          {"timestamp", fmt::format("2024-{:02}-{:02}", 1 + s % 12, 1 + s % 28)}});
    }
  }
  return history;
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

// The app's folders in a temporary data folder, set up once for the whole program.
const velk::AppPaths& bench_paths() {
  static const velk::AppPaths paths = [] {
    std::string pattern = (fs::temp_directory_path() / "velk-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const fs::path root = pattern;
    velk::PathResolver resolver{
        .resource_dir = []() -> velk::Result<fs::path> { return velk::project_dir(); },
        .app_data_dir = [root]() -> velk::Result<fs::path> { return root / "com.varno.velk"; },
    };
    if (!velk::init_paths(resolver)) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(velk::app_paths().data_dir.parent_path().parent_path(), ec);
    });
    return velk::app_paths();
  }();
  return paths;
}

void write_big_history() {
  bench_paths();
  if (!velk::save_history(make_history(), velk::BackupIfGrowing::No)) std::abort();
}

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
