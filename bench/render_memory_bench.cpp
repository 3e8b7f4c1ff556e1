// Peak heap of what the orders page asks for around a refresh, through the command table, each row
// printing its peak and its ratio to the bytes it stands for (goal: at most 128 MiB each):
// - the render after a refresh of one order whose details hold half a million small values
//   (1.5 MB on the wire): the calls the page makes at once, each parsed as the bridge parses it
//   and dispatched as the bridge dispatches it, all in flight together, and the heap still held
//   once they have answered;
// - one order listing 800,000 option codes (a 4 MB order list): its refresh, and its cached
//   answer at the next start;
// - the cached answer at start for the largest snapshot the program writes in real use
//   (500 orders with details of a real answer's size).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "commands/orders.hpp"
#include "heap_peak.hpp"
#include "lib.hpp"
#include "reference_data.hpp"
#include "support/fake_orders.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using velk::AppHandle;
using velk::CallArgs;
using velk::compact_json;
using velk::Json;
using velk::bench::peak_heap_of;
using velk::bench::peak_heap_of_all_threads;
using velk::test::FakeOrderServices;

constexpr double kMiB = 1 << 20;

std::string reference(int i) { return fmt::format("RN20000{:04}", i); }

// The resident bytes of the process now.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// A table row's body run on this thread, as the dispatcher runs it.
velk::Answer call_row(std::string_view name, Json args) {
  static AppHandle app;
  for (const velk::Command& row : velk::command_table()) {
    if (row.name == name) return row.body(app, CallArgs{std::move(args)});
  }
  return velk::Answer{false, "no such row"};
}

struct Services {
  velk::test::FakeServices fake;
  FakeOrderServices orders{fake};
  Services() {
    (void)velk::test::fresh_app_paths();
    velk::set_service_urls(fake.urls());
    (void)velk::sync_remote_config(true);
  }
};

Json refresh_args() {
  return Json{{"accessToken", "token"}, {"save", true}, {"writeHistory", true}};
}

// Task details whose extra member holds `values` small values: lists of six numbers, seven values
// in 20 bytes, whose record still fits the snapshot's bound for one order.
Json dense_tasks(const std::string& ref, std::size_t values) {
  Json tasks = FakeOrderServices::sample_tasks(ref);
  Json items = Json::array();
  for (std::size_t n = 0; n + 7 <= values; n += 7) items.push_back(Json::array({10, 11, 12, 13, 14, 15}));
  tasks["tasks"]["finalPayment"]["data"]["items"] = std::move(items);
  return tasks;
}

// The calls the page makes once a refresh of one order has answered: the milestone strip, the
// opened order's history and timeline, the usage report, and the cached orders and the share
// text after it. Each text is copied and parsed as the bridge does on the window's thread, and
// dispatched without waiting, as the page's calls arrive.
void BM_DenseDetailsRender(benchmark::State& state) {
  Services services;
  const std::string ref = reference(0);
  const Json order = FakeOrderServices::sample_order(ref, "MYLR,PPSW");
  const Json tasks = dense_tasks(ref, 523'780);
  const double wire = static_cast<double>(compact_json(tasks).size());
  services.orders.set_orders(Json::array({order}));
  services.orders.set_tasks(ref, tasks);
  const velk::Answer fetched = call_row("orders_fetch", refresh_args());
  if (!fetched.ok) {
    state.SkipWithError(fetched.json.c_str());
    return;
  }
  const Json entry = Json::parse(fetched.json)["orders"][0];
  if (!entry["details"]["tasks"]["finalPayment"]["data"].contains("items")) {
    state.SkipWithError("the refresh did not take the details");
    return;
  }
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"order_derived_state_from_order",
       compact_json(Json{{"orderReference", ref}, {"detailedOrder", entry}})},
      {"history_get_by_order", compact_json(Json{{"orderReference", ref},
                                                 {"detailsMode", false},
                                                 {"shareMode", false},
                                                 {"allKeysMode", false}})},
      {"timeline_from_order", compact_json(Json{{"orderReference", ref}, {"detailedOrder", entry}})},
      {"telemetry_track_usage",
       compact_json(Json{{"orders", Json::array({entry})}, {"params", Json::object()}})},
      {"orders_get_cached", "{}"},
      {"share_generate", compact_json(Json{{"detailedOrder", entry},
                                           {"orders", Json::array({entry})},
                                           {"lang", "en"},
                                           {"orderReference", ref}})},
  };
  std::int64_t peak = 0;
  double held = 0;
  for (auto _ : state) {
    const double before = resident_bytes();
    peak = peak_heap_of_all_threads([&] {
      AppHandle app;
      std::vector<std::future<velk::Answer>> answers;
      for (const auto& [name, text] : calls) {
        auto args = velk::parse_json(std::string(text));
        auto promise = std::make_shared<std::promise<velk::Answer>>();
        answers.push_back(promise->get_future());
        (void)velk::dispatch_command(app, name, CallArgs{std::move(*args)},
                                     [promise](velk::Answer a) { promise->set_value(std::move(a)); });
      }
      for (auto& answer : answers) {
        if (!answer.get().ok) state.SkipWithError("a render call was rejected");
      }
    });
    held = resident_bytes() - before;
  }
  state.counters["bytes_received"] = wire;
  state.counters["peak_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["peak_ratio"] = static_cast<double>(peak) / wire;
  state.counters["resident_held_MiB"] = held / kMiB;
}
BENCHMARK(BM_DenseDetailsRender)->Unit(benchmark::kMillisecond)->Iterations(1);

// The snapshot file read again, as a new start reads it: rewritten with the same bytes, so its
// stamp changes and the kept parse is not used.
void as_at_start() {
  const fs::path path = velk::app_paths().orders_path;
  const std::string text = velk::test::read_file(path);
  velk::test::write_file(path, text);
}

// 0: the refresh of one order whose "mktOptions" lists 800,000 codes; 1: its cached answer at the
// next start.
void BM_OptionCodes800k(benchmark::State& state) {
  Services services;
  const std::string ref = reference(0);
  std::string codes;
  for (int k = 0; k < 800'000; ++k) {
    if (k) codes += ',';
    // Four characters of A-Z and 0-9, every code a different one.
    for (int n = k, digit = 0; digit < 4; ++digit, n /= 36) {
      codes += "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[n % 36];
    }
  }
  const double wire = static_cast<double>(codes.size());
  services.orders.set_orders(Json::array({FakeOrderServices::sample_order(ref, codes)}));
  services.orders.set_tasks(ref, FakeOrderServices::sample_tasks(ref));
  const bool at_start = state.range(0) == 1;
  if (at_start && !call_row("orders_fetch", refresh_args()).ok) state.SkipWithError("no refresh");
  std::int64_t peak = 0;
  for (auto _ : state) {
    if (at_start) as_at_start();
    peak = peak_heap_of([&] {
      const velk::Answer answer =
          at_start ? call_row("orders_get_cached", Json::object()) : call_row("orders_fetch", refresh_args());
      if (!answer.ok) state.SkipWithError(answer.json.c_str());
    });
  }
  state.counters["bytes_received"] = wire;
  state.counters["peak_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["peak_ratio"] = static_cast<double>(peak) / wire;
}
BENCHMARK(BM_OptionCodes800k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Task details of a real answer's size (about 31 KB).
Json real_tasks(int i) {
  Json tasks = FakeOrderServices::sample_tasks(reference(i));
  Json& t = tasks["tasks"];
  for (int k = 0; compact_json(tasks).size() < 31u << 10; ++k) {
    t["deliveryDetails"]["regData"][fmt::format("extra{}", k)] = fmt::format("value {} of {}", k, i);
    t["finalPayment"]["data"]["deliveryReadiness"]["gates"].push_back(
        Json{{"gate", fmt::format("GATE_X_{}", k)}, {"isBlocker", k % 3 == 0}, {"actor", "customer"}});
  }
  return tasks;
}

// The cached orders at start for a snapshot of 500 real orders, as a refresh writes it.
void BM_CachedAnswerAtStart500(benchmark::State& state) {
  Services services;
  velk::OrdersSnapshot snapshot;
  for (int i = 0; i < 500; ++i) {
    snapshot.emplace(reference(i),
                     Json{{"details", real_tasks(i)},
                          {"order", FakeOrderServices::sample_order(reference(i), "MYLR,PPSW,IBB1")}});
  }
  if (!velk::save_cached_orders(snapshot)) state.SkipWithError("snapshot not written");
  snapshot.clear();
  const double file = static_cast<double>(fs::file_size(velk::app_paths().orders_path));
  std::int64_t peak = 0;
  for (auto _ : state) {
    as_at_start();
    peak = peak_heap_of([&] {
      const velk::Answer answer = call_row("orders_get_cached", Json::object());
      if (!answer.ok) state.SkipWithError(answer.json.c_str());
    });
  }
  state.counters["snapshot_bytes"] = file;
  state.counters["peak_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["peak_ratio"] = static_cast<double>(peak) / file;
}
BENCHMARK(BM_CachedAnswerAtStart500)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
