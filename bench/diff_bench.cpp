// Diff of two order snapshots the size of a large account: 50 orders with full task details
// (about 1 MB of JSON each side) and a few hundred changed fields.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "util/diff.hpp"

namespace {

using velk::Json;

// The output depends on the two arguments alone, so every run compares the same data. The field
// names and positions matter to snapshots(), which edits some of them by name.
Json make_task(int order, int task) {
  Json fields = Json::object();
  for (int f = 0; f < 24; ++f) {
    const std::string name = fmt::format("field{:02}", f);
    // The 24 fields cycle through text, integer, boolean and floating point, six of each. For
    // order 2, field03 is 1.5 * 3 + 2 = 6.5.
    switch (f % 4) {
      case 0:
        fields[name] = fmt::format("Value {} of task {} in order {}", f, task, order);
        break;
      case 1:
        fields[name] = order * 1000 + task * 10 + f;
        break;
      case 2:
        // Only f = 2, 6, 10, 14, 18 and 22 get here, so the test alternates: true for 2, 10 and
        // 18, false for the others.
        fields[name] = (f % 8) == 2;
        break;
      default:
        fields[name] = 1.5 * f + order;
        break;
    }
  }
  Json list = Json::array();
  for (int i = 0; i < 6; ++i) {
    list.push_back({{"gate", fmt::format("GATE_{}", i)},
                    {"isBlocker", i % 2 == 0},
                    {"note", "Awaiting the next step of the delivery process"}});
  }
  return {{"data", fields},
          {"gates", list},
          {"status", "IN_PROGRESS"},
          {"orderDetails",
           {{"vin", fmt::format("VIN{:014}", order)},
            {"vehicleOdometer", 30},
            {"appointmentDate", "2025-03-01T10:00:00+01:00"}}}};
}

Json make_order(int order) {
  Json tasks = Json::object();
  // Zero-padded names run from task00 to task19; snapshots() reaches into them by these exact
  // keys.
  for (int t = 0; t < 20; ++t) tasks[fmt::format("task{:02}", t)] = make_task(order, t);
  return {{"order",
           {{"referenceNumber", fmt::format("RN{:09}", order)},
            {"mktOptions", "MDLY,MYLR,PWHT,IBLK,WH20P,ADAS2,CONN2,HTPMP,AUD2"},
            {"orderStatus", "BOOKED"}}},
          {"details", {{"tasks", tasks}}}};
}

struct Snapshots {
  Json stored = Json::object();
  Json fetched;
  std::size_t changes = 0;
};

// Built on the first call and then shared read-only. The benchmarks call it before their timed
// loops, so the building is not measured, and repeated runs reuse the same data.
const Snapshots& snapshots() {
  static const Snapshots s = [] {
    Snapshots out;
    for (int o = 0; o < 50; ++o) out.stored[fmt::format("RN{:09}", o)] = make_order(o);
    // A deep copy, so the edits below leave the stored side as it was.
    out.fetched = out.stored;
    for (int o = 0; o < 50; ++o) {
      // The [] operator creates a missing key instead of failing: a mistyped path here would add a
      // field rather than change one.
      Json& tasks = out.fetched[fmt::format("RN{:09}", o)]["details"]["tasks"];
      tasks["task03"]["data"]["field00"] = "Changed text";
      tasks["task05"]["data"]["field01"] = 1.0;  // same value, other number kind
      tasks["task07"]["status"] = "COMPLETE";
      // Gate 0 starts as a blocker because 0 is even, so false is a real change.
      tasks["task09"]["gates"][0]["isBlocker"] = false;
      tasks["task11"]["orderDetails"]["vehicleOdometer"] = 1520;
      tasks["task13"]["data"].erase("field02");
      tasks["task15"]["data"]["newField"] = "added";
      // Differs from the stored text only by the two leading spaces.
      tasks["task17"]["data"]["field04"] = "  Value 4 of task 17 in order " + std::to_string(o);
    }
    // As in a refresh, both sides come from parsing text (the snapshot file, the answers).
    out.stored = velk::parse_json(out.stored.dump()).value();
    out.fetched = velk::parse_json(out.fetched.dump()).value();
    out.changes = velk::diff_order_maps(out.stored.get_ref<const Json::object_t&>(),
                                        out.fetched.get_ref<const Json::object_t&>())
                      .size();
    return out;
  }();
  return s;
}

void BM_DiffOrderMaps(benchmark::State& state) {
  const Snapshots& s = snapshots();
  // References into the shared snapshots, so no copy of the maps is made or timed.
  const auto& stored = s.stored.get_ref<const Json::object_t&>();
  const auto& fetched = s.fetched.get_ref<const Json::object_t&>();
  for (auto _ : state) {
    // The records are destroyed at the end of each pass, so freeing them is part of the measured
    // time.
    auto records = velk::diff_order_maps(stored, fetched);
    benchmark::DoNotOptimize(records);
  }
  // Size of the stored side only, computed after the loop to stay out of the timing.
  state.counters["snapshot_bytes"] = static_cast<double>(s.stored.dump().size());
  state.counters["changes"] = static_cast<double>(s.changes);
}
BENCHMARK(BM_DiffOrderMaps)->Unit(benchmark::kMillisecond);

void BM_JsonDiffIdentical(benchmark::State& state) {
  const Snapshots& s = snapshots();
  for (auto _ : state) {
    // The same object stands on both sides, so none of the edits from snapshots() are in play.
    auto records = velk::json_diff(s.stored, s.stored);
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_JsonDiffIdentical)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Reading a snapshot of that size, with the bounded parser every reader uses.
void BM_ParseSnapshot(benchmark::State& state) {
  const std::string text = snapshots().stored.dump();
  for (auto _ : state) {
    auto value = velk::parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  // Passes times text length, from which the library reports bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSnapshot)->Unit(benchmark::kMillisecond);

// The library's own builder, for comparison.
void BM_ParseSnapshotLibrary(benchmark::State& state) {
  const std::string text = snapshots().stored.dump();
  for (auto _ : state) {
    // No callback, and false turns exceptions off: malformed text would give a discarded value
    // instead of a throw.
    auto value = Json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSnapshotLibrary)->Unit(benchmark::kMillisecond);

}  // namespace
