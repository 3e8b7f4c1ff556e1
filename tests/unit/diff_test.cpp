/*
 * Checks the comparison of JSON documents and of whole order maps. json_diff walks two documents
 * and yields change records with dotted keys; diff_order_maps does this for each reference found
 * on both sides and reports the others as added or removed. The view functions give the same
 * changes in a form that shares path prefixes, and one of them stops at a byte bound. The first
 * tests compare the records as JSON text, so record order and the difference between a null and a
 * missing value count.
 */
#include "util/diff.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk {
namespace {

Json parsed(std::string_view text) { return parse_json(text).value(); }

// Records as the JSON text a caller receives.
std::string text_of(const std::vector<ChangeRecord>& records) {
  // Members come out in alphabetical order, from key to value, and the expected texts rely on it.
  return compact_json(change_records_to_json(records));
}

TEST(JsonDiff, Cases) {
  struct Case {
    const char* label;
    const char* old_value;
    const char* new_value;
    const char* expected;
  };
  // Strings are trimmed before comparison, no-break space included, but only as direct member
  // values: inside arrays and added objects they stay as they are. A member set to null is
  // "changed" with a null value, while a missing one is "removed" with no value at all. In each
  // object the old members come first and the added ones after: in "record order", a.x and a.y are
  // finished before b, and c is last.
  const Case cases[] = {
      {"identical", R"({"a":{"b":[1,2]}})", R"({"a":{"b":[1,2]}})", "[]"},
      {"white space at the ends only", R"({"s":" Paid\u00a0"})", R"({"s":"Paid"})", "[]"},
      {"trimmed record values", R"({"s":" Paid "})", R"({"s":"paid"})",
       R"([{"key":"s","old_value":"Paid","operation":"changed","value":"paid"}])"},
      {"1 and 1.0 differ", R"({"n":1})", R"({"n":1.0})",
       R"([{"key":"n","old_value":1,"operation":"changed","value":1.0}])"},
      {"2.50 and 2.5 do not", R"({"n":2.50})", R"({"n":2.5})", "[]"},
      {"string and number differ", R"({"n":"1"})", R"({"n":1})",
       R"([{"key":"n","old_value":"1","operation":"changed","value":1}])"},
      {"arrays whole, inner strings untrimmed", R"({"l":["a "]})", R"({"l":["a"]})",
       R"([{"key":"l","old_value":["a "],"operation":"changed","value":["a"]}])"},
      {"object against string", R"({"o":{"x":1}})", R"({"o":"x"})",
       R"([{"key":"o","old_value":{"x":1},"operation":"changed","value":"x"}])"},
      {"member set to null", R"({"v":"X"})", R"({"v":null})",
       R"([{"key":"v","old_value":"X","operation":"changed","value":null}])"},
      {"member gone", R"({"v":"X"})", "{}",
       R"([{"key":"v","old_value":"X","operation":"removed"}])"},
      {"object added whole", "{}", R"({"o":{"x":" 1 "}})",
       R"([{"key":"o","operation":"added","value":{"x":" 1 "}}])"},
      {"top level not objects", R"("a")", R"({"a":1})",
       R"([{"key":"","old_value":"a","operation":"changed","value":{"a":1}}])"},
      {"record order", R"({"a":{"x":1},"b":2})", R"({"a":{"x":2,"y":3},"c":4})",
       R"([{"key":"a.x","old_value":1,"operation":"changed","value":2},)"
       R"({"key":"a.y","operation":"added","value":3},)"
       R"({"key":"b","old_value":2,"operation":"removed"},)"
       R"({"key":"c","operation":"added","value":4}])"},
      {"names joined unescaped", R"({"a.b":{"":1}})", R"({"a.b":{"":2}})",
       R"([{"key":"a.b.","old_value":1,"operation":"changed","value":2}])"},
      {"added members interleaved with old ones", R"({"b":1,"d":1})",
       R"({"a":1,"b":1,"c":1,"d":2})",
       R"([{"key":"d","old_value":1,"operation":"changed","value":2},)"
       R"({"key":"a","operation":"added","value":1},{"key":"c","operation":"added","value":1}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(json_diff(parsed(c.old_value), parsed(c.new_value))), c.expected) << c.label;
  }
}

TEST(JsonDiff, PrefixGoesInFrontAndLosesTrailingDots) {
  // With a member name to append, "order." and "a" join to "order.a". The scalars in the second
  // check have no name, so only the prefix is left and its dots are cut: "order.." becomes
  // "order".
  EXPECT_EQ(text_of(json_diff(parsed(R"({"a":1})"), parsed(R"({"a":2})"), "order.")),
            R"([{"key":"order.a","old_value":1,"operation":"changed","value":2}])");
  EXPECT_EQ(text_of(json_diff(parsed("1"), parsed("2"), "order..")),
            R"([{"key":"order","old_value":1,"operation":"changed","value":2}])");
}

TEST(DiffOrderMaps, WholeOrdersAndReferences) {
  // Both sides deliberately list references out of order and hold odd shapes: RN1 has an empty
  // order, and RN3 is a string on one side.
  const Json stored = parsed(R"({"RN2":{"order":{"status":"BOOKED"}},"RN1":{"order":{}},
                                  "RN3":"odd"})");
  const Json fetched = parsed(R"({"RN2":{"order":{"status":"DELIVERED"}},"RN0":{},
                                   "RN3":{"order":{}}})");
  // These are references into stored and fetched, so both documents must be named variables that
  // outlive the call.
  const auto records = diff_order_maps(stored.get_ref<const Json::object_t&>(),
                                       fetched.get_ref<const Json::object_t&>());
  // Stored references come first, in sorted order, then those only fetched, which puts RN0 last
  // although it sorts first. An order added or removed as a whole has an empty key and carries no
  // value, so RN1's content is not repeated. RN3 cannot be walked member by member and is
  // therefore reported as one change.
  EXPECT_EQ(text_of(records),
            R"([{"key":"","operation":"removed","order_reference":"RN1"},)"
            R"({"key":"order.status","old_value":"BOOKED","operation":"changed",)"
            R"("order_reference":"RN2","value":"DELIVERED"},)"
            R"({"key":"","old_value":"odd","operation":"changed","order_reference":"RN3",)"
            R"("value":{"order":{}}},)"
            R"({"key":"","operation":"added","order_reference":"RN0"}])");
}

TEST(DiffOrderMaps, EmptySides) {
  // B is written before A, yet A is expected first in both directions.
  const Json two = parsed(R"({"B":{},"A":{}})");
  const OrderMap empty;
  const auto& orders = two.get_ref<const Json::object_t&>();
  EXPECT_EQ(text_of(diff_order_maps(empty, orders)),
            R"([{"key":"","operation":"added","order_reference":"A"},)"
            R"({"key":"","operation":"added","order_reference":"B"}])");
  EXPECT_EQ(text_of(diff_order_maps(orders, empty)),
            R"([{"key":"","operation":"removed","order_reference":"A"},)"
            R"({"key":"","operation":"removed","order_reference":"B"}])");
  EXPECT_TRUE(diff_order_maps(empty, empty).empty());
}

TEST(JsonDiff, DeepestParsableDocumentsCompare) {
  std::string deep_old, deep_new;
  // Runs kMaxJsonDepth - 1 times; the scalar placed inside takes the last level. Writing i + 1 on
  // the left avoids an unsigned wrap if the limit were 0.
  for (std::size_t i = 0; i + 1 < kMaxJsonDepth; ++i) {
    deep_old += R"({"a":)";
    deep_new += R"({"a":)";
  }
  deep_old += "1" + std::string(kMaxJsonDepth - 1, '}');
  deep_new += "2" + std::string(kMaxJsonDepth - 1, '}');
  const auto records = json_diff(parsed(deep_old), parsed(deep_new));
  ASSERT_EQ(records.size(), 1u);
  // There is one letter per object and a dot between neighbours. With a limit of 4, three objects
  // give "a.a.a", which is 2 * 3 - 1 = 5 characters.
  EXPECT_EQ(records[0].key.size(), 2 * (kMaxJsonDepth - 1) - 1);
}

}  // namespace

// Changes under one object share its path's prefix, and a bound on what the changes cost stops
// an order's comparison before its changes are all made: a path of long names is never copied
// into every change.
TEST(DiffOrderMapViews, ChangesShareTheirPathAndStopAtTheirBound) {
  const std::string name(1000, 'n');
  Json old_order = Json::object();
  Json new_order = Json::object();
  for (int k = 0; k < 100; ++k) {
    // Padding to three digits makes name order equal number order, so the view at index 7 is m007.
    old_order[name][name][fmt::format("m{:03}", k)] = 0;
    new_order[name][name][fmt::format("m{:03}", k)] = 1;
  }
  const OrderMap stored{{"RN1", old_order}};
  const OrderMap fetched{{"RN1", new_order}};
  const std::vector<ChangeView> views = diff_order_map_views(stored, fetched);
  ASSERT_EQ(views.size(), 100u);
  // The view holds the path prefix apart from the last name; key() joins them into the full text.
  EXPECT_EQ(views[7].key(), name + "." + name + ".m007");
  for (const ChangeView& view : views) EXPECT_EQ(view.key_prefix, views[0].key_prefix);
  // Each costs its path twice (the answer and the history), at least.
  std::size_t total = 0;
  for (const ChangeView& view : views) {
    // The shared path is two names and a dot, 2001 characters, so counting it twice gives 4002
    // even before the last name and the values.
    EXPECT_GE(change_view_bytes(view), 2 * 2000u);
    total += change_view_bytes(view);
  }
  // The bound equals the exact cost, so reaching it is allowed and only going past it cuts the
  // comparison short.
  const ChangeViews all = diff_order_map_views_within(stored, fetched, total);
  EXPECT_TRUE(all.complete);
  EXPECT_EQ(all.views.size(), 100u);
  EXPECT_EQ(all.bytes, total);
  // Past the bound an order is skipped whole, and the orders after it are still compared.
  OrderMap stored_two = stored;
  OrderMap fetched_two = fetched;
  stored_two["RN2"] = Json{{"orderStatus", "BOOKED"}};
  fetched_two["RN2"] = Json{{"orderStatus", "DELIVERED"}};
  // RN1's hundred views cost the full total, ten times this bound, while RN2's single change has a
  // short key and fits.
  const ChangeViews cut = diff_order_map_views_within(stored_two, fetched_two, total / 10);
  EXPECT_FALSE(cut.complete);
  ASSERT_EQ(cut.views.size(), 1u);
  EXPECT_EQ(*cut.views[0].order_reference, "RN2");
  // Only the views that were kept are counted; the work spent on RN1 before it was given up leaves
  // nothing in bytes.
  EXPECT_EQ(cut.bytes, change_view_bytes(cut.views[0]));
  ASSERT_EQ(cut.skipped.size(), 1u);
  EXPECT_EQ(*cut.skipped[0].reference, "RN1");
  // RN1 would exceed the bound even with no other order beside it.
  EXPECT_TRUE(cut.skipped[0].alone);
}

}  // namespace velk
