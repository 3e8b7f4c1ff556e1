// A year of daily refreshes of 100 orders of a real answer's size (31 KB each), each refresh
// changing one gate of every order's gate list, so each order's change carries its old and new
// gate lists whole. Every day's changes go through the program's own append, with the backup of
// each growing save, and, when the history reaches its limit, the history-full backup and the
// new history. Reported: the worst day's ratio of the backups folder to the live private folder
// (goal: at most 20 on every day), the day it happened, the days the history filled, and the
// backups folder's largest size.
//
// The gate lists are sized so that a day adds about 466 KB to the history, which fills it about
// every 144 days, as such an account does. Run it on a memory-backed folder (TMPDIR=/dev/shm):
// the year writes some ten gigabytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_paths.hpp"
#include "commands/history.hpp"
#include "commands/history_backups.hpp"
#include "commands/history_layout.hpp"
#include "config.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using velk::Json;

constexpr int kOrders = 100;
constexpr int kDays = 365;
constexpr std::size_t kAnswerBytes = 31u << 10;
// What one order's change of a day adds to the history.
constexpr std::size_t kChangeBytes = (466u << 10) / kOrders;

std::string reference(int i) { return fmt::format("RN{:09}", 100000000 + i); }

Json gate_list(int gates, int day) {
  Json list = Json::array();
  for (int k = 0; k < gates; ++k) {
    list.push_back(Json{{"actor", "customer"},
                        {"gate", fmt::format("GATE_X_{}", k)},
                        {"isBlocker", (k == day % gates) != (k % 3 == 0)}});
  }
  return list;
}

Json change_of(int order, int gates, int day) {
  const std::string key = ".details.tasks.finalPayment.data.deliveryReadiness.gates";
  return Json{{"key", reference(order) + key},
              {"old_value", gate_list(gates, day - 1)},
              {"operation", "changed"},
              {"value", gate_list(gates, day)}};
}

// The fewest gates whose change, as the history writes it, takes kChangeBytes.
int gates_per_list() {
  int gates = 1;
  while (velk::pretty_json_at(change_of(0, gates, 1), 8).size() < kChangeBytes) ++gates;
  return gates;
}

// The orders snapshot of a full-size account: what the live folder holds besides the history.
std::string orders_snapshot() {
  Json orders = Json::array();
  for (int i = 0; i < kOrders; ++i) {
    Json details = Json::object();
    for (int k = 0; velk::compact_json(details).size() < kAnswerBytes; ++k) {
      details["tasks"]["deliveryDetails"]["regData"][fmt::format("extra{}", k)] =
          fmt::format("value {} of order {}", k, i);
    }
    orders.push_back(
        Json{{"order", Json{{"referenceNumber", reference(i)}}}, {"details", std::move(details)}});
  }
  return velk::pretty_json(orders);
}

std::uint64_t bytes_under(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

void BM_BackupsOverAYearOfDailyRefreshes(benchmark::State& state) {
  const velk::AppPaths& paths = velk::bench::bench_paths();
  const int gates = gates_per_list();
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(paths.private_dir, ec);
    fs::remove_all(velk::backups_dir(paths), ec);
    if (!velk::create_folder(paths.private_dir, velk::FileAccess::OwnerOnly) ||
        !velk::write_file_atomic(paths.orders_path, orders_snapshot()) ||
        !velk::write_file_atomic(paths.history_path, "{}\n")) {
      std::abort();
    }
    state.ResumeTiming();
    double worst = 0;
    int worst_day = 0;
    int fills = 0;
    int first_fill = 0;
    std::uint64_t most = 0;
    for (int day = 1; day <= kDays; ++day) {
      Json changes = Json::array();
      for (int i = 0; i < kOrders; ++i) changes.push_back(change_of(i, gates, day));
      auto appended = velk::append_history_changes(std::move(changes), nullptr,
                                                   velk::AtHistoryLimit::StartAnew);
      if (!appended || appended->not_recorded) std::abort();
      if (appended->full_history_backup) {
        ++fills;
        if (first_fill == 0) first_fill = day;
      }
      state.PauseTiming();
      const std::uint64_t backups = bytes_under(velk::backups_dir(paths));
      const double ratio =
          static_cast<double>(backups) / static_cast<double>(bytes_under(paths.private_dir));
      if (ratio > worst) {
        worst = ratio;
        worst_day = day;
      }
      most = std::max(most, backups);
      state.ResumeTiming();
    }
    state.counters["worst_ratio"] = worst;
    state.counters["worst_day"] = worst_day;
    state.counters["history_fills"] = fills;
    state.counters["first_fill_day"] = first_fill;
    state.counters["most_backup_MB"] = static_cast<double>(most) / 1e6;
  }
}
BENCHMARK(BM_BackupsOverAYearOfDailyRefreshes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
