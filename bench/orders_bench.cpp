// One order refresh of 10 orders against the loopback fake services (caches fresh, so the
// reference data costs one file read each), the same refresh with a history of ten years, the
// same 11 requests alone (what the refresh spends waiting on the network), the cached orders of a
// 10-order snapshot once warm, and the peak memory a refresh takes against the bytes it receives.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "commands/history.hpp"
#include "commands/orders.hpp"
#include "long_history.hpp"
#include "net.hpp"
#include "reference_data.hpp"
#include "support/fake_orders.hpp"
#include "support/orders_calls.hpp"
#include "support/test_env.hpp"

// --- heap bytes of the refresh's own thread ---
// The fake services run on threads of their own and stand for remote machines: only what the
// thread that runs the refresh allocates and frees is counted.

namespace {

thread_local bool t_counted = false;
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void count_allocation(void* p) {
  if (!t_counted || !p) return;
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void count_release(void* p) {
  if (t_counted && p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

}  // namespace

// Not inlined: the compiler would otherwise pair the standard allocator's calls with free().
[[gnu::noinline]] void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  count_allocation(p);
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept {
  count_release(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using velk::compact_json;
using velk::Json;
using velk::test::FakeOrderServices;

constexpr int kOrders = 10;

std::string reference(int i) { return fmt::format("RN10000{:04}", i); }

// Task details about as large as the gateway's (a few KB per order).
Json full_tasks(int i) {
  Json tasks = FakeOrderServices::sample_tasks(reference(i));
  Json& t = tasks["tasks"];
  for (int k = 0; k < 20; ++k) {
    t["deliveryDetails"]["regData"][fmt::format("field{}", k)] = fmt::format("value {} of {}", k, i);
    t["finalPayment"]["data"]["deliveryReadiness"]["gates"].push_back(
        Json{{"gate", fmt::format("GATE_{}", k)}, {"isBlocker", k % 3 == 0}, {"actor", "customer"}});
  }
  t["scheduling"]["card"] = {{"messageTitle", "Your delivery"}, {"messageBody", std::string(300, 'x')}};
  return tasks;
}

struct Setup {
  velk::test::FakeServices fake;
  FakeOrderServices orders{fake};
  Json list = Json::array();
  Setup() {
    const velk::AppPaths& paths = velk::test::fresh_app_paths();
    velk::set_service_urls(fake.urls());
    for (int i = 0; i < kOrders; ++i) {
      list.push_back(FakeOrderServices::sample_order(reference(i), "MYLR,PPSW,IBB1,SEAT5,ADAS2"));
      orders.set_tasks(reference(i), full_tasks(i));
    }
    orders.set_orders(list);
    // Fresh caches: the synchronisations read their files and ask nothing.
    (void)velk::sync_remote_config(true);
    (void)paths;
  }
};

void BM_OrdersFetch10(benchmark::State& state) {
  Setup setup;
  const velk::AppPaths& paths = velk::test::test_app_paths();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every refresh finds one change per order; the history starts empty each time.
    for (Json& order : setup.list) order["orderStatus"] = round % 2 ? "BOOKED" : "DELIVERED";
    setup.orders.set_orders(setup.list);
    std::error_code ec;
    fs::remove(paths.history_path, ec);
    ++round;
    state.ResumeTiming();
    auto result = velk::orders_fetch_text("token", true, std::nullopt, true);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_OrdersFetch10)->Unit(benchmark::kMillisecond);

// The refresh's own requests alone: the order list and 10 details requests.
void BM_OrdersFetch10RequestsOnly(benchmark::State& state) {
  Setup setup;
  const auto urls = velk::service_urls();
  const velk::ZezuvAppProfile profile = velk::default_app_profile();
  for (auto _ : state) {
    auto list = velk::get_json(urls.owner_api + "/api/1/users/orders", "orders_fetch",
                               velk::build_api_headers("token", profile));
    benchmark::DoNotOptimize(list);
    for (int i = 0; i < kOrders; ++i) {
      auto details = velk::get_json(
          velk::order_details_url(reference(i), {"de", "DE"}, profile.app_version),
          "order_details", velk::build_api_headers("token", profile));
      benchmark::DoNotOptimize(details);
    }
  }
}
BENCHMARK(BM_OrdersFetch10RequestsOnly)->Unit(benchmark::kMillisecond);

void BM_OrdersGetCachedWarm(benchmark::State& state) {
  Setup setup;
  velk::OrdersSnapshot snapshot;
  for (int i = 0; i < kOrders; ++i) {
    snapshot.emplace(reference(i), Json{{"details", full_tasks(i)}, {"order", setup.list[i]}});
  }
  if (!velk::save_cached_orders(snapshot)) state.SkipWithError("snapshot not written");
  benchmark::DoNotOptimize(velk::orders_get_cached());  // warm
  for (auto _ : state) {
    Json entries = velk::orders_get_cached();
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_OrdersGetCachedWarm)->Unit(benchmark::kMillisecond);

// The cached orders as the page gets them at start, for 100 orders with details of a real answer's
// size (about 31 KB each): made afresh on every call (0) against the command's answer kept for the
// unchanged snapshot (1). Both run on the thread that delivers the page's calls.
void BM_CachedOrdersAnswer100(benchmark::State& state) {
  Setup setup;
  velk::OrdersSnapshot snapshot;
  for (int i = 0; i < 100; ++i) {
    Json tasks = full_tasks(i);
    for (int k = 0; tasks.dump().size() < 31'000; ++k) {
      tasks["strings"][fmt::format("deliveryMessage{}", k)] =
          fmt::format("Your vehicle is on its way ({}); we will tell you when it arrives.", k);
    }
    snapshot.emplace(reference(i), Json{{"details", std::move(tasks)},
                                        {"order", FakeOrderServices::sample_order(reference(i), "MYLR,PPSW")}});
  }
  if (!velk::save_cached_orders(snapshot)) state.SkipWithError("snapshot not written");
  const bool kept = state.range(0) == 1;
  benchmark::DoNotOptimize(velk::orders_get_cached_text());  // the snapshot parsed, the answer kept
  for (auto _ : state) {
    std::string answer = kept ? *velk::orders_get_cached_text()
                              : velk::stored_order_entries_text(**velk::load_cached_orders_shared());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_CachedOrdersAnswer100)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The refresh with a history of ten years (about 11.6 MB) already loaded, as the page has it
// once it has rendered the orders: one change per order is appended each time.
void BM_OrdersFetch10LongHistory(benchmark::State& state) {
  Setup setup;
  std::vector<std::string> references;
  for (int i = 0; i < kOrders; ++i) references.push_back(reference(i));
  if (!velk::save_history(velk::bench::make_long_history(references), velk::BackupIfGrowing::No)) {
    state.SkipWithError("history not written");
  }
  (void)velk::load_history();
  const fs::path backups = velk::test::test_app_paths().data_dir / "backups";
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (Json& order : setup.list) order["orderStatus"] = round % 2 ? "BOOKED" : "DELIVERED";
    setup.orders.set_orders(setup.list);
    std::error_code ec;
    fs::remove_all(backups, ec);  // keep the disk from filling; the copy itself is timed
    ++round;
    state.ResumeTiming();
    auto result = velk::orders_fetch_text("token", true, std::nullopt, true);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.counters["history_bytes"] =
      static_cast<double>(fs::file_size(velk::test::test_app_paths().history_path));
}
BENCHMARK(BM_OrdersFetch10LongHistory)->Unit(benchmark::kMillisecond)->Iterations(20);

// Many small objects, as a dense answer has them: about 21 bytes and 3 values each, until the
// compact text reaches `bytes`.
Json dense_objects(std::size_t bytes) {
  Json items = Json::array();
  for (std::size_t size = 2, k = 0; size < bytes; ++k) {
    Json item{{"b", k % 2 == 0}, {"n", 10000 + k % 90000}};
    size += compact_json(item).size() + 1;
    items.push_back(std::move(item));
  }
  return items;
}

// Peak heap growth of one refresh over the bytes of the answers it receives (goal: at most 10
// for real answers, and at most 128 MiB whatever the services send), with the snapshot of the
// previous refresh and one change per order, as a refresh usually finds. The answer's text, as
// the page receives it, is counted until the refresh has ended.
// Argument 0: 10 orders with details of a few KB; 1: one order whose details answer is 3 MiB;
// 2: dense details, 10 answers of 1.6 MiB of small objects (the whole 16 MiB budget); 3: a dense
// order list of 1.6 MiB, small objects in each order, with details of a few KB; 4: 10 orders with
// details of a real answer's size (31 KB each); 5: the same with one gate of each order's gate list
// flipped at every refresh, so each order's change carries its old and new gate lists whole.
void BM_OrdersFetchPeakMemory(benchmark::State& state) {
  Setup setup;
  std::size_t received = 0;
  std::vector<Json> flipped;  // row 5: the details answered, one gate changed each round
  if (state.range(0) == 1) {
    Json big = full_tasks(0);
    Json& gates = big["tasks"]["finalPayment"]["data"]["deliveryReadiness"]["gates"];
    for (int k = 0; compact_json(big).size() < (3u << 20) - 4096; ++k) {
      for (int n = 0; n < 100; ++n) {
        gates.push_back(Json{{"gate", fmt::format("GATE_{}_{}", k, n)},
                             {"isBlocker", n % 3 == 0},
                             {"actor", "customer"},
                             {"message", fmt::format("Waiting for step {} of {}", n, k)}});
      }
    }
    setup.list = Json::array({setup.list[0]});
    setup.orders.set_orders(setup.list);
    setup.orders.set_tasks(reference(0), big);
    received = compact_json(big).size();
  } else if (state.range(0) == 2) {
    const Json items = dense_objects(1600u << 10);
    for (int i = 0; i < kOrders; ++i) {
      Json dense = full_tasks(i);
      dense["tasks"]["finalPayment"]["data"]["items"] = items;
      received += compact_json(dense).size();
      setup.orders.set_tasks(reference(i), std::move(dense));
    }
  } else if (state.range(0) == 3) {
    const Json items = dense_objects((1600u << 10) / kOrders);
    for (Json& order : setup.list) order["order"]["items"] = items;
    setup.orders.set_orders(setup.list);
    for (int i = 0; i < kOrders; ++i) received += compact_json(full_tasks(i)).size();
  } else if (state.range(0) == 4 || state.range(0) == 5) {
    for (int i = 0; i < kOrders; ++i) {
      Json tasks = full_tasks(i);
      Json& t = tasks["tasks"];
      for (int k = 0; compact_json(tasks).size() < 31u << 10; ++k) {
        t["deliveryDetails"]["regData"][fmt::format("extra{}", k)] = fmt::format("value {} of {}", k, i);
        t["finalPayment"]["data"]["deliveryReadiness"]["gates"].push_back(
            Json{{"gate", fmt::format("GATE_X_{}", k)}, {"isBlocker", k % 3 == 0}, {"actor", "customer"}});
      }
      received += compact_json(tasks).size();
      if (state.range(0) == 5) flipped.push_back(tasks);
      setup.orders.set_tasks(reference(i), std::move(tasks));
    }
  } else {
    for (int i = 0; i < kOrders; ++i) received += compact_json(full_tasks(i)).size();
  }
  received += compact_json(Json{{"response", setup.list}}).size();
  (void)velk::orders_fetch_text("token", true, std::nullopt, true);  // the previous snapshot
  double ratio = 0;
  std::int64_t peak = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every round changes each order from the one before (the first from the previous snapshot).
    const bool odd = round++ % 2 == 1;
    for (std::size_t i = 0; i < flipped.size(); ++i) {
      Json& gate = flipped[i]["tasks"]["finalPayment"]["data"]["deliveryReadiness"]["gates"][0];
      gate["isBlocker"] = odd;
      setup.orders.set_tasks(reference(static_cast<int>(i)), flipped[i]);
    }
    for (Json& order : setup.list) order["orderStatus"] = odd ? "BOOKED" : "DELIVERED";
    setup.orders.set_orders(setup.list);
    std::error_code ec;
    fs::remove(velk::test::test_app_paths().history_path, ec);
    g_live = 0;
    g_peak = 0;
    t_counted = true;
    state.ResumeTiming();
    auto result = velk::orders_fetch_text("token", true, std::nullopt, true);
    state.PauseTiming();
    t_counted = false;
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    result = std::string();
    peak = g_peak.load();
    ratio = static_cast<double>(peak) / static_cast<double>(received);
    state.ResumeTiming();
  }
  state.counters["bytes_received"] = static_cast<double>(received);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_ratio"] = ratio;
}
BENCHMARK(BM_OrdersFetchPeakMemory)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
