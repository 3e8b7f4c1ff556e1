/*
 * Checks how an order's JSON answers whether a named gate still blocks and whether the car counts
 * as built. The gate search, the gate map and the odometer rule are first tested alone, then
 * together in the built decision, where the order's present state is joined with signals kept from
 * its history. For a gate, "unknown" is an empty optional and must stay distinct from false, which
 * means the gate is open. One test switches the process-wide numeric locale and has to put it back
 * before it ends.
 */
#include "util/gates.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "support/test_env.hpp"

namespace velk {
namespace {

using std::nullopt;

Json parsed(std::string_view text) { return parse_json(text).value(); }

// The same gate can appear in several collections, as an object keyed by name or as an array of
// named elements. A collection without a usable boolean is passed over and the next one is tried;
// the result is empty when none gives an answer.
TEST(Gates, BlockerStateSearchesThePointersInOrder) {
  struct Case {
    const char* label;
    const char* order;
    GateState expected;
  };
  // In the case of the twice-named gate, the first element holds the string "false", which is not
  // a boolean. The array is then settled as unknown, and the real false behind it is not used.
  const Case cases[] = {
      {"no gates", "{}", nullopt},
      {"object shape",
       R"({"details":{"tasks":{"finalPayment":{"data":{"deliveryReadiness":{"formattedGates":
           {"FACTORY_GATE":{"isBlocker":false}}}}}}}})",
       false},
      {"only the acceptance array",
       R"({"details":{"tasks":{"deliveryAcceptance":{"gates":[{"gate":"OTHER","isBlocker":false},
           {"gate":"FACTORY_GATE","isBlocker":true}]}}}})",
       true},
      {"object without isBlocker does not stop the search",
       R"({"details":{"tasks":{"finalPayment":{"data":{"deliveryReadiness":{
           "formattedGates":{"FACTORY_GATE":{"state":"x"}},
           "gates":[{"gate":"FACTORY_GATE","isBlocker":false}]}}}}}})",
       false},
      {"first named element decides its array",
       R"({"details":{"tasks":{"finalPayment":{"data":{"deliveryReadiness":{"gates":[
           {"gate":"FACTORY_GATE","isBlocker":"false"},{"gate":"FACTORY_GATE","isBlocker":false}
           ]}}}}}})",
       nullopt},
      {"name with blanks not found",
       R"({"details":{"tasks":{"deliveryAcceptance":{"gates":[
           {"gate":" FACTORY_GATE ","isBlocker":true}]}}}})",
       nullopt},
      {"collection of another type skipped",
       R"({"details":{"tasks":{"finalPayment":{"data":{"deliveryReadiness":{"formattedGates":"x"},
           "deliveryReadinessDetail":{"formattedGates":{"FACTORY_GATE":{"isBlocker":true}}}}}}}})",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate_blocker_state(parsed(c.order), "FACTORY_GATE"), c.expected) << c.label;
  }
}

// Unlike the single-gate search, which does not find " FACTORY_GATE ", the map trims names before
// storing them.
TEST(Gates, GateMap) {
  const Json gates = parsed(R"([{"gate":" FACTORY_GATE ","isBlocker":true},
      {"gate":"SERVICE_VISIT","isBlocker":false},{"gate":"SERVICE_VISIT","isBlocker":true},
      {"gate":"  ","isBlocker":true},{"gate":"X","isBlocker":"no"},5])");
  // Of six elements two names remain: the blank name, the non-boolean "no" and the bare 5 are
  // dropped, and SERVICE_VISIT, given as false and then true, ends as true.
  EXPECT_EQ(parse_gate_map(&gates), (GateMap{{"FACTORY_GATE", true}, {"SERVICE_VISIT", true}}));
  // Elements are present here but none is usable, and the answer is an empty optional rather than
  // an empty map.
  const Json none_count = parsed(R"([{"gate":"","isBlocker":true},{"gate":"A"}])");
  EXPECT_EQ(parse_gate_map(&none_count), nullopt);
  const Json object = parsed(R"({"FACTORY_GATE":{"isBlocker":true}})");
  EXPECT_EQ(parse_gate_map(&object), nullopt);
  EXPECT_EQ(parse_gate_map(nullptr), nullopt);
}

// A reading counts as built when it is a positive number other than exactly 30, so 29.9 and 31
// pass while "30.000" does not. Text must be a whole decimal number apart from outer blanks:
// "1,500", "0x1F" and "5e" fail. "1e400" overflows a double yet still counts, whereas the word
// "inf" does not.
TEST(Gates, OdometerReadings) {
  struct Case {
    const char* json;
    bool built;
  };
  const Case cases[] = {
      {"30", false},       {"30.0", false},  {"\"30.000\"", false}, {"0", false},
      {"-5", false},       {"\"\"", false},  {"\"1,500\"", false},  {"\"n/a\"", false},
      {"true", false},     {"null", false},  {"\"inf\"", false},    {"\"1e400\"", true},
      {"\"0x1F\"", false}, {"[12]", false},  {"12", true},          {"\"12.5\"", true},
      {"\" 31 \"", true},  {"29.9", true},   {"\"+4e1\"", true},    {"\"1.\"", true},
      {"\".5\"", true},    {"\".\"", false}, {"\"5e\"", false},     {"1e300", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(odometer_indicates_built(parsed(c.json)), c.built) << c.json;
}

TEST(Gates, OdometerIgnoresTheDesktopDecimalComma) {
  // Under a desktop locale with a decimal comma the C library would read "12.5" as 12.
  test::TempDir dir;
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "cannot build a German locale here";
  test::EnvGuard locpath("LOCPATH", dir.path().string());
  // Copied into a string because a later setlocale call may overwrite the text the returned
  // pointer refers to.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "German locale not loadable";
  // Shows that the switch took effect: with a decimal comma, strtod stops at the point in "0.5"
  // and returns 0. Without this check the test could pass under an unchanged locale.
  const double c_library = std::strtod("0.5", nullptr);
  const bool half = odometer_indicates_built(Json("0.5"));
  const bool comma = odometer_indicates_built(Json("0,5"));
  // The locale is restored before the first expectation, so the checks and later tests run under
  // the previous one.
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_EQ(c_library, 0.0) << "the locale did not switch the decimal point";
  EXPECT_TRUE(half);
  EXPECT_FALSE(comma);
}

// The odometer of 1500 would count as built by itself; it is here to show that a blocking gate
// overrules it.
constexpr const char* kBlocking = R"({"details":{"tasks":{
    "finalPayment":{"data":{"deliveryReadiness":{"formattedGates":{"FACTORY_GATE":{"isBlocker":true}}}}},
    "registration":{"orderDetails":{"vehicleOdometer":1500}}}}})";
constexpr const char* kOpen = R"({"details":{"tasks":{
    "finalPayment":{"data":{"deliveryReadiness":{"formattedGates":{"FACTORY_GATE":{"isBlocker":false}}}}}}}})";

// A gate signal, from the order or from the history, comes before the odometer. Once the history
// saw the factory gate open, a gate that blocks again does not undo the built state.
TEST(Gates, CarBuiltDecision) {
  HistorySignals empty;
  HistorySignals seen_false;
  seen_false.factorySeenFalse = true;
  seen_false.factoryDoneTs = "2024-05-01";
  seen_false.odometerBuiltTs = "2024-06-01";
  HistorySignals odometer_only;
  odometer_only.odometerBuiltTs = "2024-06-01";
  struct Case {
    const char* label;
    const char* order;
    const HistorySignals* history;
    CarBuiltSignal expected;
  };
  // The expected values are built, source, date and whether there was a gate signal. With both
  // dates in the history, the gate's 2024-05-01 is reported and not the odometer's 2024-06-01. An
  // explicit null odometer ends the lookup, so the view's 1500 is not reached.
  const Case cases[] = {
      {"nothing known", "{}", &empty, {false, nullopt, nullopt, false}},
      {"gate blocks, history never saw it open",
       kBlocking,
       &empty,
       {false, nullopt, nullopt, true}},
      {"gate blocks again after the history saw it open",
       kBlocking,
       &seen_false,
       {true, "gate", "2024-05-01", true}},
      {"gate open now, no date known", kOpen, &empty, {true, "gate", nullopt, true}},
      {"history alone", "{}", &seen_false, {true, "gate", "2024-05-01", true}},
      {"odometer",
       R"({"view":{"vehicleOdometer":"1500"}})",
       &odometer_only,
       {true, "odometer", "2024-06-01", false}},
      {"null odometer hides the view's",
       R"({"details":{"tasks":{"registration":{"orderDetails":
           {"vehicleOdometer":null}}}},"view":{"vehicleOdometer":1500}})",
       &odometer_only,
       {false, nullopt, nullopt, false}},
      {"odometer of 30",
       R"({"view":{"vehicleOdometer":30}})",
       &odometer_only,
       {false, nullopt, nullopt, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_car_built(parsed(c.order), *c.history), c.expected) << c.label;
  }
}

// An unknown source or date is left out of the JSON, not written as null.
TEST(Gates, CarBuiltJson) {
  EXPECT_EQ(compact_json(OrderedJson(CarBuiltSignal{})),
            R"({"built":false,"hasGateSignal":false})");
  EXPECT_EQ(compact_json(OrderedJson(CarBuiltSignal{true, "gate", "2024-05-01", true})),
            R"({"built":true,"source":"gate","date":"2024-05-01","hasGateSignal":true})");
}

}  // namespace
}  // namespace velk
