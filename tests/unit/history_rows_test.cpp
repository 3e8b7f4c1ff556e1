// The rows the history page shows: which changes each mode makes visible, and the operation,
// label and values of a row, with the sensitive texts left out when shared.
#include "commands/history.hpp"

#include <gtest/gtest.h>

#include <string>

#include "commands/history_visibility.hpp"
#include "support/history_files.hpp"
#include "support/test_env.hpp"
#include "util/time.hpp"

namespace velk {
namespace {

using test::fresh_app_paths;

// The parse result is dereferenced unchecked, so the texts in the tables must be valid JSON.
Json parse(const std::string& text) { return *parse_json(text); }

// --- visibility and rows ---

TEST(HistoryRows, VisibilityModes) {
  // Read once and passed to every call, so a run that crosses midnight still compares the cases
  // with the same date.
  const std::string today = today_local_date();
  // Only has to differ from today; the literal date itself doesn't matter.
  const std::string yesterday = "2000-01-01";
  const struct {
    const char* change;
    // Compared with today as a whole text: today followed by "T10:00:00" gives amountDue the same
    // four results as yesterday does, not those of today.
    std::string ts;
    // The flags in braces are the last two arguments of visible_change_key. For example, amountDue
    // dated yesterday shows in {T,F} and {T,T} only, while dated today it shows in all four. A
    // boolean hidden wins over every mode, but the text "true" hides nothing. A missing key, a key
    // that is not text, or a change that is not an object shows in none.
    bool standard, details, all, keys_only;  // modes: {F,F}, {T,F}, {T,T}, {F,T}
  } cases[] = {
      {R"({"key":"details.tasks.registration.orderDetails.vin","operation":"changed"})", yesterday,
       false, false, true, false},
      {R"({"key":"details.tasks.deliveryDetails.regData.orderDetails.vin"})", yesterday, true, true,
       true, true},
      {R"({"key":"details.tasks.finalPayment.data.amountDue"})", yesterday, false, true, true,
       false},
      {R"({"key":"details.tasks.finalPayment.data.amountDue"})", today, true, true, true, true},
      {R"({"key":"details.orderStatus","hidden":true})", yesterday, false, false, false, false},
      {R"({"key":"details.orderStatus","hidden":"true"})", yesterday, true, true, true, true},
      {R"({"key":5})", today, false, false, false, false},
      {R"({"operation":"added"})", today, false, false, false, false},
      {R"({"key":"details.tasks.finalPayment.data.agreementDetailsFoo"})", today, false, false,
       true, true},
      {R"({"key":" order.modelCode"})", yesterday, false, false, true, false},
      {R"({"key":"details.tasks.finalPayment.data.amountDue"})", today + "T10:00:00", false, true,
       true, false},
      {R"({"key":"details.tasks.foo"})", yesterday, false, false, true, false},
      {R"({"key":"details.tasks.foo"})", today, false, false, true, true},
      {R"("not an object")", today, false, false, false, false},
  };
  for (const auto& c : cases) {
    const Json change = parse(c.change);
    // Only whether a key comes back is checked here; the label a row gets from it is covered by
    // the row test below.
    EXPECT_EQ(visible_change_key(change, c.ts, today, false, false).has_value(), c.standard)
        << c.change;
    EXPECT_EQ(visible_change_key(change, c.ts, today, true, false).has_value(), c.details)
        << c.change;
    EXPECT_EQ(visible_change_key(change, c.ts, today, true, true).has_value(), c.all) << c.change;
    EXPECT_EQ(visible_change_key(change, c.ts, today, false, true).has_value(), c.keys_only)
        << c.change;
  }
  // These sizes pin the two tables, so adding or removing a label or an ignored field means
  // changing the number here too.
  EXPECT_EQ(history_all_labels().size(), 34u);
  EXPECT_EQ(history_ignored_fields().size(), 42u);
}

// Rows of one stored change, as the page gets them.
std::string rows_of(const std::string& change, bool details, bool share, bool all) {
  const AppPaths& paths = fresh_app_paths();
  // The change is spliced in as raw text, so it must be a complete JSON object. The fixed
  // timestamp is a past day, so changes that show only when dated today stay out unless details or
  // all lets them in.
  test::write_history_file(
      paths.history_path, R"({"RN1": [{"timestamp": "2024-05-01", "changes": [)" + change + "]}]}");
  // Compact text makes the order of a row's members part of what is compared.
  return compact_json(history_get_by_order("RN1", details, share, all));
}

// For a stored "changed", the values decide the operation: "" to "X" becomes added, "X" to null
// becomes removed. An old text of blanks counts as empty, while 0 does not: 0 to "" is removed.
// False to true stays changed.
TEST(HistoryRows, OperationValuesLabelsAndShareMode) {
  const std::string status = R"("key":"details.orderStatus")";
  const std::string vin = R"("key":"details.tasks.deliveryDetails.regData.orderDetails.vin")";
  const struct {
    std::string change;
    // Sharing drops both values of the VIN row, but with details and all also set the row keeps
    // them and shows the raw key instead of its label.
    bool details, share, all;
    const char* row;
  } cases[] = {
      {"{" + status + R"(,"operation":"changed","old_value":"","value":"X"})", false, false, false,
       R"([{"operation":"added","key":"Order Status","value":"X","old_value":"","timestamp":"2024-05-01","ignored":false}])"},
      {"{" + status + R"(,"operation":"changed","old_value":"X","value":null})", false, false,
       false,
       R"([{"operation":"removed","key":"Order Status","value":null,"old_value":"X","timestamp":"2024-05-01","ignored":false}])"},
      {"{" + status + R"(,"operation":"changed","old_value":"  ","value":[]})", false, false, false,
       R"([{"operation":"added","key":"Order Status","value":[],"old_value":"  ","timestamp":"2024-05-01","ignored":false}])"},
      {"{" + status + R"(,"operation":"changed","old_value":0,"value":""})", false, false, false,
       R"([{"operation":"removed","key":"Order Status","value":"","old_value":0,"timestamp":"2024-05-01","ignored":false}])"},
      {"{" + status + R"(,"operation":"changed","old_value":false,"value":true})", false, false,
       false,
       R"([{"operation":"changed","key":"Order Status","value":true,"old_value":false,"timestamp":"2024-05-01","ignored":false}])"},
      {"{" + status + R"(,"value":"2024-05-01T09:12:00Z"})", false, false, false,
       R"([{"operation":"","key":"Order Status","value":"2024-05-01","timestamp":"2024-05-01","ignored":false}])"},
      {"{" + status +
           R"(,"operation":"added","value":["2024-05-01T09:12:00Z"],"old_value":"Pending"})",
       false, false, false,
       R"([{"operation":"added","key":"Order Status","value":["2024-05-01T09:12:00Z"],"old_value":"Pending","timestamp":"2024-05-01","ignored":false}])"},
      {"{" + vin + R"(,"operation":"changed","old_value":"A","value":"B"})", false, true, false,
       R"([{"operation":"changed","key":"VIN","timestamp":"2024-05-01","ignored":false}])"},
      {"{" + vin + R"(,"operation":"changed","old_value":"A","value":"B"})", true, true, true,
       R"([{"operation":"changed","key":"details.tasks.deliveryDetails.regData.orderDetails.vin","value":"B","old_value":"A","timestamp":"2024-05-01","ignored":false}])"},
      {R"({"key":"details.tasks.finalPayment.data.amountDue","value":1})", true, false, false,
       R"([{"operation":"","key":"Amount Due","value":1,"timestamp":"2024-05-01","ignored":false}])"},
      {R"({"key":"details.strings.x","value":1})", true, false, true,
       R"([{"operation":"","key":"details.strings.x","value":1,"timestamp":"2024-05-01","ignored":true}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_of(c.change, c.details, c.share, c.all), c.row) << c.change;
  }
  // A snapshot without a timestamp, a reference that differs by a blank.
  const AppPaths& paths = fresh_app_paths();
  // The 5 is not a snapshot and must be skipped without losing the row before it.
  test::write_history_file(paths.history_path,
                           R"({"RN1": [{"changes": [{"key": "details.orderStatus"}]}, 5]})");
  EXPECT_EQ(compact_json(history_get_by_order("RN1", {}, {}, {})),
            R"([{"operation":"","key":"Order Status","timestamp":"","ignored":false}])");
  // References match exactly, without trimming, and an unknown one gives an empty list.
  EXPECT_EQ(compact_json(history_get_by_order("RN1 ", {}, {}, {})), "[]");
}

}  // namespace
}  // namespace velk
