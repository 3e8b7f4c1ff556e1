// Peak memory of the reference-data synchronisations against the loopback fake web service, for
// answers up to the 4 MiB an answer may have: what each synchronisation takes over the bytes it
// receives, with the cache written by the previous synchronisation of the same answer in place;
// and what the refresh's label maps take when they read that cache.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "heap_peak.hpp"
#include "net.hpp"
#include "reference_data.hpp"
#include "support/fake_services.hpp"
#include "support/test_env.hpp"
#include "util/option_labels.hpp"

namespace {

using velk::Json;
using velk::bench::peak_heap_of;
using velk::test::FakeAnswer;
using velk::test::FakeServices;

// Just under the limit of an option-code answer, room left for the closing brackets.
constexpr std::size_t kAnswerBytes = velk::kApiAnswerLimit - 64;

// The text of an answer {"ok":true, <head>, "<list key>":[items...]} filled with `item(k)` until
// it reaches `bytes`.
template <class Item>
std::string answer_text(std::string_view head, std::string_view list_key, Item item,
                        std::size_t bytes = kAnswerBytes) {
  std::string text = fmt::format(R"({{"ok":true,{},"{}":[)", head, list_key);
  for (std::size_t k = 0;; ++k) {
    std::string next = item(k);
    if (text.size() + next.size() + 2 > bytes) break;
    if (k > 0) text += ',';
    text += next;
  }
  return text + "]}";
}

// An object holding an empty one: two values in 17 bytes, close to the most values an answer
// may hold for its length, and the costliest kind of value to build.
std::string tiny_object(std::size_t k) { return fmt::format(R"({{"m{:08x}":{{}}}})", k); }

// 0: entries as the service has them (codes of a few letters, labels of some 30 bytes, a short
// label and a change date); 1: the smallest valid entries, as many as fit; 2: a few entries and
// an unknown member of tiny objects filling the rest.
std::string option_codes_answer(int kind) {
  const std::string head = R"("fetched_at":"2026-12-01T08:00:00+00:00","last_updated":"2026-11-30")";
  if (kind == 0) {
    return answer_text(head, "option_codes", [](std::size_t k) {
      return fmt::format(R"({{"code":"C{:05}","category":"paints","label_en":"Pearl White )"
                         R"(Multi-Coat Paint {}","label_en_short":" White {} ","updated_at":)"
                         R"("2026-10-01"}})",
                         k, k, k);
    });
  }
  if (kind == 1) {
    return answer_text(head, "option_codes", [](std::size_t k) {
      return fmt::format(R"({{"code":"{:x}","category":"","label_en":""}})", k);
    });
  }
  const std::string entries =
      R"("option_codes":[{"code":"MYLR","category":"models","label_en":"Model Y"}])";
  return answer_text(head + "," + entries, "extra", tiny_object);
}

// 0: the profile as the service sends it; 1: the same with an unknown member of tiny objects
// filling the answer up to its limit.
std::string app_profile_answer(int kind) {
  const std::string head =
      R"("fetched_at":"2026-12-01T08:00:00+00:00","zezuv_app_profile":{"app_version":"4.53.1-4047"})";
  if (kind == 0) return fmt::format(R"({{"ok":true,{}}})", head);
  return answer_text(head, "extra", tiny_object, velk::kSmallAnswerLimit - 64);
}

struct Setup {
  FakeServices fake;
  std::string option_codes;
  std::string app_profile;
  Setup(std::string option_codes_text, std::string app_profile_text)
      : option_codes(std::move(option_codes_text)), app_profile(std::move(app_profile_text)) {
    (void)velk::test::fresh_app_paths();
    velk::set_service_urls(fake.urls());
    fake.route("GET", "/get/option_codes.php",
               [this](const auto&) { return FakeAnswer::text(200, option_codes); });
    fake.route("GET", "/get/zezuv_app_version.php",
               [this](const auto&) { return FakeAnswer::text(200, app_profile); });
  }
};

void report(benchmark::State& state, std::size_t received, std::int64_t peak) {
  state.counters["bytes_received"] = static_cast<double>(received);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_ratio"] = static_cast<double>(peak) / static_cast<double>(received);
}

void BM_OptionCodesSyncPeakMemory(benchmark::State& state) {
  Setup setup(option_codes_answer(static_cast<int>(state.range(0))), app_profile_answer(0));
  if (!velk::sync_option_codes(true)) state.SkipWithError("the first sync failed");  // the cache
  std::int64_t peak = 0;
  for (auto _ : state) {
    velk::OptionCodesSyncOutcome outcome;
    peak = peak_heap_of([&] { outcome = velk::sync_option_codes(true); });
    if (!outcome) state.SkipWithError(outcome.error().message.c_str());
  }
  report(state, setup.option_codes.size(), peak);
}
BENCHMARK(BM_OptionCodesSyncPeakMemory)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AppProfileSyncPeakMemory(benchmark::State& state) {
  Setup setup(option_codes_answer(0), app_profile_answer(static_cast<int>(state.range(0))));
  (void)velk::sync_zezuv_app_profile(true);  // the cache
  std::int64_t peak = 0;
  for (auto _ : state) {
    velk::ZezuvAppProfileSyncStatus status;
    peak = peak_heap_of([&] { status = velk::sync_zezuv_app_profile(true); });
    if (status.error) state.SkipWithError(status.error->c_str());
  }
  report(state, setup.app_profile.size(), peak);
}
BENCHMARK(BM_AppProfileSyncPeakMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The label maps a refresh reads from the cache that the option-code answer of the same argument
// left.
void BM_OptionLabelMapsPeakMemory(benchmark::State& state) {
  Setup setup(option_codes_answer(static_cast<int>(state.range(0))), app_profile_answer(0));
  if (!velk::sync_option_codes(true)) state.SkipWithError("the sync failed");
  const velk::AppPaths paths = velk::app_paths();
  std::int64_t peak = 0;
  for (auto _ : state) {
    peak = peak_heap_of([&] {
      velk::OptionLabelMaps maps = velk::load_option_label_maps(paths);
      benchmark::DoNotOptimize(maps);
    });
  }
  report(state, setup.option_codes.size(), peak);
  state.counters["cache_file_bytes"] =
      static_cast<double>(std::filesystem::file_size(paths.option_codes_cache_path));
}
BENCHMARK(BM_OptionLabelMapsPeakMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
