// Option labels and vehicle descriptions for 100 orders, as one refresh or share text needs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>

#include "util/option_labels.hpp"

namespace {

using velk::Json;

// Times labelling and describing 100 made-up orders separately from loading the label maps those
// steps read. The maps are loaded once, on the first call here, and shared by reference until the
// program ends, while the load benchmark builds its own on each pass.
const velk::OptionLabelMaps& shipped_maps() {
  static const velk::OptionLabelMaps maps = [] {
    velk::AppPaths paths;
    paths.option_codes_dir = std::filesystem::path(VELK_PROJECT_DIR) / "resources" / "option-codes";
    paths.option_codes_cache_path = "/nonexistent/option_codes_cache.json";
    return velk::load_option_label_maps(paths);
  }();
  return maps;
}

std::vector<Json> orders() {
  static const char* models[] = {"MYLR", "M3PF", "MSLR", "MYSR"};
  static const char* paints[] = {"PWHT", "PBLU", "PRED", "PGRY"};
  std::vector<Json> out;
  for (int i = 0; i < 100; ++i) {
    // Model and paint share one index, so order 5 gets M3PF with PBLU; the number after UNKNOWN
    // keeps all 100 option strings distinct.
    out.push_back({{"order",
                    {{"mktOptions", fmt::format("MDLY,{},{},IBLK,WH20P,ADAS2,CONN2,HTPMP,AUD2,GLRF,"
                                                "CHMC,SEAT5,TOWH,ACFM,UNKNOWN{}",
                                                models[i % 4], paints[i % 4], i)}}}});
  }
  return out;
}

void BM_LabelsAndDescriptions(benchmark::State& state) {
  // Fetched before the timed loop, so the first call's file loading stays out of the measurement.
  const auto& maps = shipped_maps();
  const auto entries = orders();
  for (auto _ : state) {
    for (const Json& entry : entries) {
      // Indexing a const Json requires the key to exist, so orders() must keep supplying both.
      auto labels = velk::option_labels_from_codes(
          entry["order"]["mktOptions"].get_ref<const std::string&>(), maps.label_en);
      auto car = velk::describe_vehicle(entry, maps);
      benchmark::DoNotOptimize(labels);
      benchmark::DoNotOptimize(car);
    }
  }
  // One iteration covers the whole batch: divide the reported time by this count for the cost per
  // order.
  state.counters["orders"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_LabelsAndDescriptions)->Unit(benchmark::kMicrosecond);

void BM_LoadLabelMaps(benchmark::State& state) {
  velk::AppPaths paths;
  paths.option_codes_dir = std::filesystem::path(VELK_PROJECT_DIR) / "resources" / "option-codes";
  paths.option_codes_cache_path = "/nonexistent/option_codes_cache.json";
  for (auto _ : state) {
    // Destroyed at the end of each pass, so freeing the maps is timed too.
    auto maps = velk::load_option_label_maps(paths);
    benchmark::DoNotOptimize(maps);
  }
}
BENCHMARK(BM_LoadLabelMaps)->Unit(benchmark::kMicrosecond);

}  // namespace
