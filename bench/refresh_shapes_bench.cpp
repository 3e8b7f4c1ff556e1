// Peak memory of one order refresh through the command table ("orders_fetch", its argument
// readers, its body and the answer's text as the page receives it) against the loopback fake
// services, for answers of every shape a service may send within the answer limits: what the
// refresh takes over the bytes it receives. Goal: at most 128 MiB whatever the shape, and at most
// 12 times the bytes received for realistic answers (10, 100 and 500 orders), changed or not.
// Each row has the snapshot of the previous refresh in place and finds changes, as a refresh
// usually does; the history starts empty each round.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "heap_peak.hpp"
#include "lib.hpp"
#include "net.hpp"
#include "reference_data.hpp"
#include "support/fake_orders.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using velk::compact_json;
using velk::Json;
using velk::bench::peak_heap_of;
using velk::test::FakeOrderServices;

std::string reference(std::size_t i) { return fmt::format("RN1{:08}", i); }

// Task details of a real answer's size (about 31 KB).
Json realistic_tasks(std::size_t i) {
  Json tasks = FakeOrderServices::sample_tasks(reference(i));
  Json& t = tasks["tasks"];
  t["scheduling"]["card"] = {{"messageTitle", "Your delivery"},
                             {"messageBody", std::string(300, 'x')}};
  for (int k = 0; compact_json(tasks).size() < 31u << 10; ++k) {
    t["deliveryDetails"]["regData"][fmt::format("field{}", k)] =
        fmt::format("value {} of {}", k, i);
    t["finalPayment"]["data"]["deliveryReadiness"]["gates"].push_back(Json{
        {"gate", fmt::format("GATE_{}", k)}, {"isBlocker", k % 3 == 0}, {"actor", "customer"}});
  }
  return tasks;
}

// A text of `bytes` bytes of one character repeated (its UTF-8 form given).
std::string repeated(std::string_view character, std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + character.size() <= bytes) text += character;
  return text;
}

// Changes each order's state (and, through `change`, its details) from one round to the next.
struct Shape {
  Json list = Json::array();
  std::vector<std::pair<std::string, Json>> tasks;
  // Changes the answers for round `round` (the list and the details in place).
  std::function<void(Shape&, int round)> change = [](Shape& s, int round) {
    for (Json& order : s.list) order["orderStatus"] = round % 2 ? "BOOKED" : "DELIVERED";
  };
};

Shape realistic(std::size_t orders) {
  Shape s;
  for (std::size_t i = 0; i < orders; ++i) {
    s.list.push_back(FakeOrderServices::sample_order(reference(i), "MYLR,PPSW,IBB1,SEAT5,ADAS2"));
    s.tasks.emplace_back(reference(i), realistic_tasks(i));
  }
  return s;
}

// One order whose small members, all changed at every round, sit under four levels of
// 1,000-character names: 1,000 KiB.
Shape long_names() {
  Shape s;
  s.list.push_back(FakeOrderServices::sample_order(reference(0), "MYLR"));
  Json tasks = FakeOrderServices::sample_tasks(reference(0));
  Json members = Json::object();
  for (std::size_t k = 0; compact_json(members).size() < 1000u << 10; k += 64) {
    for (std::size_t n = k; n < k + 64; ++n) members[fmt::format("m{}", n)] = 0;
  }
  tasks["tasks"][std::string(1000, 'a')][std::string(1000, 'b')][std::string(1000, 'c')]
       [std::string(1000, 'd')] = std::move(members);
  s.tasks.emplace_back(reference(0), std::move(tasks));
  s.change = [](Shape& shape, int round) {
    Json& inner = shape.tasks[0].second["tasks"][std::string(1000, 'a')][std::string(1000, 'b')]
                                       [std::string(1000, 'c')][std::string(1000, 'd')];
    for (auto& [name, value] : inner.items()) value = round;
  };
  return s;
}

// Four orders whose details hold 3.9 MiB of 4-byte characters, changed at every round.
Shape escaped_text() {
  Shape s;
  for (std::size_t i = 0; i < 4; ++i) {
    s.list.push_back(FakeOrderServices::sample_order(reference(i), "MYLR"));
    Json tasks = FakeOrderServices::sample_tasks(reference(i));
    tasks["tasks"]["note"] = repeated("\xF0\x9F\x9A\x97", (39u << 20) / 10);
    s.tasks.emplace_back(reference(i), std::move(tasks));
  }
  s.change = [](Shape& shape, int round) {
    for (auto& [reference, tasks] : shape.tasks) {
      std::string& note = tasks["tasks"]["note"].get_ref<std::string&>();
      note.replace(0, 4, round % 2 ? "\xF0\x9F\x9A\x95" : "\xF0\x9F\x9A\x97");
    }
  };
  return s;
}

// Ten orders whose details hold 1.6 MiB of small objects (about 21 bytes and 3 values each).
Shape dense_details() {
  Shape s = realistic(10);
  Json items = Json::array();
  for (std::size_t size = 2, k = 0; size < 1600u << 10; ++k) {
    Json item{{"b", k % 2 == 0}, {"n", 10000 + k % 90000}};
    size += compact_json(item).size() + 1;
    items.push_back(std::move(item));
  }
  for (auto& [reference, tasks] : s.tasks) tasks["tasks"]["finalPayment"]["data"]["items"] = items;
  return s;
}

// One order whose option codes fill a 4 MiB order list.
Shape option_codes() {
  Shape s = realistic(1);
  std::string codes;
  for (std::size_t k = 0; codes.size() < (4u << 20) - 4096; ++k) {
    codes += fmt::format("{}C{:03X}", k ? "," : "", k % 4096);
  }
  s.list[0]["mktOptions"] = std::move(codes);
  return s;
}

// Seven orders whose list entries hold 88 KiB of members nested deep in lists.
Shape deep_list_members() {
  Shape s = realistic(7);
  for (Json& order : s.list) {
    Json members = Json::array();
    while (compact_json(members).size() < 88u << 10) {
      Json deep = 1;
      for (int d = 0; d < 100; ++d) deep = Json::array({std::move(deep)});
      members.push_back(std::move(deep));
    }
    order["deep"] = std::move(members);
  }
  return s;
}

// Ten orders whose details together hold as many members of 16-digit names as the 16 MiB a
// refresh receives can carry, the order list changed at every round.
Shape full_value_budget() {
  Shape s = realistic(10);
  for (std::size_t i = 0; i < s.tasks.size(); ++i) {
    Json members = Json::object();
    for (std::size_t k = 0; k < 62'000; ++k) {
      members[fmt::format("{:016}", i * 1'000'000 + k)] = k;
    }
    s.tasks[i].second["tasks"]["values"] = std::move(members);
  }
  return s;
}

std::size_t received_bytes(const Shape& s) {
  std::size_t bytes = compact_json(Json{{"response", s.list}}).size();
  for (const auto& [reference, tasks] : s.tasks) bytes += compact_json(tasks).size();
  return bytes;
}

void install(FakeOrderServices& orders, const Shape& s) {
  orders.set_orders(s.list);
  for (const auto& [reference, tasks] : s.tasks) orders.set_tasks(reference, tasks);
}

const velk::Command& orders_fetch_row() {
  for (const velk::Command& command : velk::command_table()) {
    if (command.name == "orders_fetch") return command;
  }
  std::abort();
}

void run_shape(benchmark::State& state, Shape shape) {
  velk::test::FakeServices fake;
  FakeOrderServices orders{fake};
  const velk::AppPaths& paths = velk::test::fresh_app_paths();
  velk::set_service_urls(fake.urls());
  (void)velk::sync_remote_config(true);
  const velk::Command& row = orders_fetch_row();
  velk::AppHandle app;
  const velk::CallArgs args{Json{{"accessToken", "token"}, {"save", true}, {"writeHistory", true}}};
  int round = 0;
  shape.change(shape, round++);
  install(orders, shape);
  (void)row.body(app, args);  // the previous snapshot
  std::int64_t peak = 0;
  std::size_t answer_bytes = 0;
  std::size_t not_taken = 0;  // orders whose answers the refresh did not take, and why
  std::string outcome;
  for (auto _ : state) {
    shape.change(shape, round++);
    install(orders, shape);
    std::error_code ec;
    fs::remove(paths.history_path, ec);
    velk::Answer answer;
    peak = peak_heap_of([&] { answer = row.body(app, args); });
    answer_bytes = answer.json.size();
    outcome = answer.ok ? "" : answer.json.substr(0, 200);
    not_taken = 0;
    for (auto at = answer.json.find(R"({"error":)"); at != std::string::npos;
         at = answer.json.find(R"({"error":)", at + 1)) {
      if (not_taken++ == 0) outcome = answer.json.substr(at, 160);
    }
  }
  const std::size_t received = received_bytes(shape);
  state.counters["bytes_received"] = static_cast<double>(received);
  state.counters["answer_MiB"] = static_cast<double>(answer_bytes) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_ratio"] = static_cast<double>(peak) / static_cast<double>(received);
  state.counters["not_taken"] = static_cast<double>(not_taken);
  if (!outcome.empty()) state.SetLabel(outcome);
}

void BM_RefreshLongNames(benchmark::State& state) { run_shape(state, long_names()); }
void BM_RefreshEscapedText(benchmark::State& state) { run_shape(state, escaped_text()); }
void BM_RefreshDenseDetails(benchmark::State& state) { run_shape(state, dense_details()); }
void BM_RefreshOptionCodes(benchmark::State& state) { run_shape(state, option_codes()); }
void BM_RefreshDeepListMembers(benchmark::State& state) { run_shape(state, deep_list_members()); }
void BM_RefreshFullValueBudget(benchmark::State& state) { run_shape(state, full_value_budget()); }
void BM_RefreshRealistic(benchmark::State& state) {
  run_shape(state, realistic(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_RefreshLongNames)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefreshEscapedText)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefreshDenseDetails)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefreshOptionCodes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefreshDeepListMembers)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefreshFullValueBudget)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefreshRealistic)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
