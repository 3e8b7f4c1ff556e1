// What the commands that read the page's orders back keep of an order entry: the same answers
// from what is kept as from the whole entry, and nothing of a large entry they do not read.
#include "util/order_reading.hpp"

#include <gtest/gtest.h>

#include "commands/derived_state.hpp"
#include "commands/share.hpp"
#include "commands/timeline.hpp"
#include "commands/telemetry.hpp"
#include "lib.hpp"
#include "support/fake_orders.hpp"
#include "support/orders_calls.hpp"
#include "support/test_env.hpp"
#include "util/option_labels.hpp"

namespace velk {
namespace {

using test::FakeOrderServices;

Json parse(const std::string& text) { return *parse_json(text); }

// Counts the value itself and everything nested in it, but not object keys: {"a": [1, 2]} gives 4,
// one for the object, one for the array and two for the numbers.
std::size_t values_in(const Json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const Json& item : value) count += values_in(item);
  }
  return count;
}

// An entry with every member the commands read set, as a refresh answers it, and much they
// do not read.
Json full_entry() {
  Json order = FakeOrderServices::sample_order("RN1", "MDLY,PPSW,IBB1");
  order["vin"] = "5YJ000";
  order["appointmentDate"] = "2026-06-01T09:30:00";
  Json details = FakeOrderServices::sample_tasks("RN1");
  // A reference into details, so it may be used only until details is moved into the result.
  Json& tasks = details["tasks"];
  tasks["registration"]["orderDetails"]["orderBookedDate"] = "2026-03-02T10:00:00Z";
  tasks["registration"]["orderDetails"]["vin"] = "5YJ000";
  tasks["registration"]["expectedRegDate"] = "2026-05-20";
  tasks["registration"]["regData"]["deliveryAppointment"]["appointmentDate"] = "2026-06-01";
  tasks["scheduling"]["deliveryAppointmentDate"] = "2026-06-01T09:30:00";
  tasks["scheduling"]["apptDateTimeAddressStr"] = "June 1 at 9:30, Berlin";
  // Gates come in two shapes, a list here and an object keyed by gate name below. The "actor" and
  // "note" members and the stray 7 are there to be dropped or passed over.
  tasks["finalPayment"]["data"]["deliveryReadiness"]["gates"] = parse(
      R"([{"gate": "FACTORY_GATE", "isBlocker": false, "actor": "factory"},
          {"gate": "SERVICE_VISIT", "isBlocker": true, "actor": "centre"}, 7])");
  tasks["deliveryAcceptance"]["gates"] =
      parse(R"({"FINISHED_GOODS": {"isBlocker": false, "note": "x"}})");
  tasks["finalPayment"]["data"]["items"] = Json::array({1, 2, 3});
  const OptionLabelMaps maps = load_option_label_maps(test::test_app_paths());
  // The view is built while order and details are still whole; the return statement then moves
  // both away.
  Json view = build_order_view(order, details, maps.label_en, maps.category, nullptr);
  return Json{{"details", std::move(details)}, {"order", std::move(order)}, {"view", std::move(view)}};
}

TEST(OrderReading, TheCommandsAnswerTheSameFromWhatIsKept) {
  (void)test::fresh_app_paths();
  const OptionLabelMaps maps = load_option_label_maps(test::test_app_paths());
  std::vector<std::pair<const char*, Json>> entries = {{"full", full_entry()}};
  // An order without the surrounding details and view, which the commands must treat alike before
  // and after the reading.
  Json bare = full_entry().at("order");
  entries.emplace_back("bare order", bare);
  // Members of an unexpected kind: the reading must keep enough of them for the commands to take
  // the same path as on the whole entry.
  Json odd = full_entry();
  odd["order"] = Json::array({1});
  odd["details"]["tasks"]["scheduling"]["deliveryWindowDisplay"] = Json::object({{"a", 1}});
  entries.emplace_back("odd kinds", odd);
  entries.emplace_back("no object", Json("RN1"));
  for (const auto& [name, entry] : entries) {
    SCOPED_TRACE(name);
    const Json kept = order_entry_reading(entry);
    // Comparing the written text also catches a difference in member order, which matters for
    // ordered JSON.
    EXPECT_EQ(compact_json(timeline_from_order("RN1", kept)),
              compact_json(timeline_from_order("RN1", entry)));
    EXPECT_EQ(compact_json(OrderedJson(order_derived_state_from_order("RN1", kept))),
              compact_json(OrderedJson(order_derived_state_from_order("RN1", entry))));
    EXPECT_EQ(share_text(kept, std::nullopt, "RN1", {}, maps),
              share_text(entry, std::nullopt, "RN1", {}, maps));
    EXPECT_EQ(usage_model_label(kept, maps), usage_model_label(entry, maps));
  }
  // The list form goes through the second parameter of share_text, and the 5 checks an element
  // that is no entry.
  const Json list = Json::array({full_entry(), 5});
  EXPECT_EQ(share_text(std::nullopt, order_list_reading(list), std::nullopt, {}, maps),
            share_text(std::nullopt, list, std::nullopt, {}, maps));
  // Entries held in an object are reduced one by one under their own names.
  const Json by_name = Json{{"a", full_entry()}};
  EXPECT_EQ(order_list_reading(by_name), Json({{"a", order_entry_reading(full_entry())}}));
}

TEST(OrderReading, ALargeEntryKeepsOnlyWhatIsRead) {
  Json entry = full_entry();
  Json dense = Json::array();
  for (int i = 0; i < 100'000; ++i) dense.push_back(i);
  entry["details"]["tasks"]["finalPayment"]["data"]["items"] = dense;
  entry["details"]["tasks"]["scheduling"]["deliveryWindowDisplay"] = dense;
  entry["order"]["notes"] = dense;
  Json options = Json::array();
  // One hundred options more than the cap, each with a third member that is not read.
  for (std::size_t k = 0; k < kMaxOptionCodes + 100; ++k) options.push_back(Json::array({"C", "x", 1}));
  entry["view"]["decodedOptions"] = options;
  const Json kept = order_entry_reading(entry);
  // A kept option counts three values: its array, the code and the label. Had the trailing 1
  // stayed, it would count four, and with a cap of 500 that gives at least 2000 against a bound of
  // 1700. The other 200 leave room for the rest of the entry, far below the 100,000 numbers in
  // each dense list.
  EXPECT_LT(values_in(kept), 200 + 3 * kMaxOptionCodes);
  // The value keeps its kind but not its contents, so a command that tests for a text still finds
  // an array.
  EXPECT_EQ(kept["details"]["tasks"]["scheduling"]["deliveryWindowDisplay"], Json::array());
  EXPECT_EQ(kept["view"]["decodedOptions"].size(), kMaxOptionCodes);
  EXPECT_EQ(kept["details"]["tasks"]["finalPayment"]["data"]["deliveryReadiness"]["gates"][0],
            parse(R"({"gate": "FACTORY_GATE", "isBlocker": false})"));
}

// Hands back exactly what the command body was given, which makes the dispatcher's conversion
// visible in the answer.
Json echo_detailed(DetailedOrder order) { return order.value; }

TEST(OrderReading, TheDispatcherKeepsWhatTheBodyReadsAsTheCallArrives) {
  Json entry = full_entry();
  Json dense = Json::array();
  for (int i = 0; i < 100'000; ++i) dense.push_back(i);
  entry["details"]["tasks"]["finalPayment"]["data"]["items"] = dense;
  AppHandle app;
  // The DetailedOrder parameter is described to callers as a plain JSON value, though binding
  // reduces it.
  const Command row = command("e", Runs::Now, {"detailedOrder"}, &echo_detailed);
  EXPECT_EQ(row.arguments, std::vector<std::string>{"detailedOrder: JSON value"});
  // bind converts the arguments and (*bound)() runs the body later. The CallArgs temporary is gone
  // by then, so the bound call has to hold its own data.
  auto bound = row.bind(app, CallArgs{Json{{"detailedOrder", entry}}});
  ASSERT_TRUE(bound);
  const Answer answer = (*bound)();
  EXPECT_EQ(parse(answer.json), order_entry_reading(entry));
}

}  // namespace
}  // namespace velk
