// Order data comes from outside: no helper may throw on odd values, whatever their shape.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/diff.hpp"
#include "util/gates.hpp"
#include "util/option_labels.hpp"
#include "util/orderings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velk {
namespace {

std::vector<Json> odd_values() {
  std::string deepest;
  for (std::size_t i = 0; i + 1 < kMaxJsonDepth; ++i) deepest += R"({"order":)";
  deepest += "[]" + std::string(kMaxJsonDepth - 1, '}');
  return {
      Json(nullptr),
      Json("\xFF\xFE bad \xC3"),
      Json(std::numeric_limits<double>::quiet_NaN()),
      Json(std::numeric_limits<double>::infinity()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(std::numeric_limits<std::int64_t>::min()),
      parse_json("123456789012345678901234567890e270").value(),
      parse_json(deepest).value(),
      Json{
          {"order", {{"mktOptions", "\xFF,mdl3,\xE2\x80"}}},
          {"view", {{"decodedOptions", {{"\xFF", 1}, {"A", "\xC3"}}}, {"vehicleOdometer", "\xFF"}}},
          {"details", {{"tasks", {{"deliveryAcceptance", {{"gates", "\xFF"}}}}}}}},
      Json::array({Json::array(), Json::object(), Json("x")}),
  };
}

TEST(OddInput, HelpersAnswerWithoutThrowing) {
  const OptionLabelMaps maps;
  const auto values = odd_values();
  for (const Json& a : values) {
    const auto run = [&] {
      (void)value_display_text(a);
      (void)describe_vehicle(a, maps);
      (void)detect_car_built(a, HistorySignals{});
      (void)parse_gate_map(&a);
      (void)odometer_indicates_built(a);
      (void)first_appointment_text(a);
      if (a.is_string()) {
        const std::string& text = a.get_ref<const std::string&>();
        (void)normalize_timestamp(text);
        (void)time_of_day_from_text(text);
        (void)normalize_spaces(text);
        (void)option_labels_from_codes(text, maps.label_en);
        std::vector<TimelineEvent> events = {{text, text, a, text}, {"", "VIN", {}, {}}};
        arrange_timeline(events);
        (void)compact_json(OrderedJson(events[0]));
      }
      for (const Json& b : values) {
        (void)json_equal(a, b);
        (void)compact_json(change_records_to_json(json_diff(a, b)));
      }
    };
    EXPECT_NO_THROW(run()) << compact_json(a).substr(0, 80);
  }
}

}  // namespace
}  // namespace velk
