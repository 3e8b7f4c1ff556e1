// One order refresh of 10 orders against the loopback fake services (caches fresh, so the
// reference data costs one file read each), the same 11 requests alone (what the refresh spends
// waiting on the network), and the cached orders of a 10-order snapshot once warm.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "commands/orders.hpp"
#include "net.hpp"
#include "reference_data.hpp"
#include "support/fake_orders.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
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
    auto result = velk::orders_fetch("token", true, std::nullopt, true);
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

}  // namespace
