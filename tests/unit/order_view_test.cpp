// The view of an order and the entries written from stored records.
#include "commands/order_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/orders_calls.hpp"

namespace velk {
namespace {


Json parse(const std::string& text) { return *parse_json(text); }

// --- views and entries ---

TEST(OrderView, FinancingShapes) {
  struct Case {
    const char* name;
    const char* details;
    const char* financing;
  };
  // The presence of financingIntent selects FINANCE, even when its value is null, unless orderType
  // is exactly "CASH". The comparison is case-sensitive, so "cash" stays FINANCE. The two modes
  // answer different sets of members, and whatever the details lack is written as null instead of
  // being left out. Of several payments the first is taken, not the sum: 100 by CARD, with the 200
  // by WIRE ignored.
  const std::vector<Case> cases = {
      {"no tasks", "{}",
       R"({"accountBalance": null, "amountDue": null, "amountPaid": null, "mode": "CASH", "paymentType": null})"},
      {"first payment only",
       R"({"tasks": {"finalPayment": {"data": {"amountDue": 5, "accountBalance": 1, "paymentDetails": [
            {"amountPaid": 100, "paymentType": "CARD"}, {"amountPaid": 200, "paymentType": "WIRE"}]}}}})",
       R"({"accountBalance": 1, "amountDue": 5, "amountPaid": 100, "mode": "CASH", "paymentType": "CARD"})"},
      {"intent alone", R"({"tasks": {"finalPayment": {"data": {"financingIntent": null}}}})",
       R"({"amountDueFinancier": null, "approvedLoanAmount": null, "financialProduct": null,
           "interestRate": null, "mileage": null, "mode": "FINANCE", "monthlyPayment": null,
           "partner": null, "termsInMonths": null})"},
      {"lower-case cash is finance",
       R"({"tasks": {"finalPayment": {"data": {"financingIntent": {}, "amountDueFinancier": 9,
            "financingDetails": {"orderType": "cash", "financialProductType": "LOAN",
              "zezuvFinanceDetails": {"approvedLoanAmount": 1, "interestRate": 2.5, "mileage": 3,
                "monthlyPayment": 4, "financePartnerName": "Bank", "termsInMonths": 48}}}}}})",
       R"({"amountDueFinancier": 9, "approvedLoanAmount": 1, "financialProduct": "LOAN",
           "interestRate": 2.5, "mileage": 3, "mode": "FINANCE", "monthlyPayment": 4,
           "partner": "Bank", "termsInMonths": 48})"},
      {"CASH wins over intent",
       R"({"tasks": {"finalPayment": {"data": {"financingIntent": true, "financingDetails": {"orderType": "CASH"}}}}})",
       R"({"accountBalance": null, "amountDue": null, "amountPaid": null, "mode": "CASH", "paymentType": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json view = build_order_view(Json::object(), parse(c.details), {}, {}, nullptr);
    EXPECT_EQ(view.at("financing"), parse(c.financing));
  }
}

TEST(OrderView, DeliveryCentreLookup) {
  // The lookup goes by text key, so the number 2345 and the text "2345" find the same centre, and
  // a null routing location finds the entry named "null". An entry that is not an object counts as
  // not found.
  const Json locations = parse(R"({
    "2345": {"display_name": "Centre", "address": {"city": "X"}, "phone": "1", "store_email": "e"},
    "null": {"display_name": "Null centre"},
    "9": "not an object"})");
  struct Case {
    const char* name;
    Json routing;
    Json store_name;
  };
  const std::vector<Case> cases = {
      {"number", 2345, "Centre"},
      {"text id", "2345", "Centre"},
      {"null", nullptr, "Null centre"},
      {"not an object", 9, nullptr},
      {"unknown", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The nested braces become objects because each inner list is a pair that starts with a
    // string.
    Json details = {{"tasks", {{"registration", {{"orderDetails", {{"vehicleRoutingLocation", c.routing}}}}}}}};
    const Json view = build_order_view(Json::object(), details, {}, {}, &locations);
    EXPECT_EQ(view.at("storeName"), c.store_name);
    if (c.store_name == "Centre") {
      EXPECT_EQ(view.at("storeAddress"), parse(R"({"city": "X"})"));
      EXPECT_EQ(view.at("storePhone"), "1");
      EXPECT_EQ(view.at("storeEmail"), "e");
    }
    // Without a locations table the name is null for every routing value, including those that
    // match above.
    EXPECT_EQ(build_order_view(Json::object(), details, {}, {}, nullptr).at("storeName"), nullptr);
  }
}

TEST(OrderView, ModelLabelAndOptionLabels) {
  // The label texts drive the choice: one containing "model" in either case can name the model,
  // and an interior code gets its prefix from the category.
  const LabelMap labels = {{"M1", "Model One"},      {"M2", "Some model car"},
                           {"CAT", "Category model"}, {"NOL", "Model without label?"},
                           {"IN1", "Black seats"},    {"IN2", "White seats"}};
  // "interiors" and "Interiors" differ in case on purpose: only the lower-case one adds the
  // "Interior: " prefix below. NOLABEL has a category but no label, so it cannot name the model.
  const LabelMap categories = {{"CAT", "models"}, {"IN1", "interiors"}, {"IN2", "Interiors"},
                               {"NOLABEL", "models"}};
  struct Case {
    const char* name;
    Json options;
    std::optional<std::string> label;
  };
  // Codes are trimmed and upper-cased before the lookup. A built-in code gives its own name; a
  // code in category "models" beats an earlier one whose label merely contains "model", so
  // "M1,CAT" gives "Category model"; otherwise the order of the codes decides, so "M2,M1" gives
  // the label of M2.
  const std::vector<Case> cases = {
      {"no options", nullptr, std::nullopt},
      {"built-in model code", " mdly, $PPSW ,,MDLY", "Model Y"},
      {"first label with model", "M2,M1", "Some model car"},
      {"category models wins", "M1,CAT", "Category model"},
      {"category without label passed over", "NOLABEL,M1", "Model One"},
      {"nothing", "IN1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json order = Json::object();
    // A null case leaves mktOptions out of the order altogether.
    if (!c.options.is_null()) order["mktOptions"] = c.options;
    const Json view = build_order_view(order, Json::object(), labels, categories, nullptr);
    if (c.label) {
      EXPECT_EQ(view.at("modelLabel"), *c.label);
    } else {
      // With no model found the member is absent, unlike the financing members, which are null.
      EXPECT_FALSE(view.contains("modelLabel"));
    }
  }
  const Json view = build_order_view(parse(R"({"mktOptions": " mdly, $ppsw ,,MDLY,in1,IN2"})"),
                                     Json::object(), labels, categories, nullptr);
  // Blank pieces vanish, the model code MDLY is not listed among the options, and a code without a
  // label is still listed, with a fixed text.
  EXPECT_EQ(view.at("decodedOptions"),
            parse(R"([["$PPSW", "Unknown option code"], ["IN1", "Interior: Black seats"],
                      ["IN2", "White seats"]])"));
  EXPECT_EQ(build_order_view(Json::object(), Json::object(), {}, {}, nullptr).at("decodedOptions"),
            Json::array());
}

TEST(OrderView, DecodesTheFirstCodesUpToTheCap) {
  // Listed from C00799 down, the model code last: the first codes of the list are decoded, in
  // order, and the model code past the cap is not read.
  std::string codes;
  // With a cap of 500 this writes C00799 down to C00000, 800 codes. The first 500 are C00799 to
  // C00300, and the view lists them in ascending order, hence C00300 in front. Zero padding makes
  // text order agree with number order. The counter is signed because the loop ends by going below
  // zero.
  for (int k = static_cast<int>(kMaxOptionCodes) + 299; k >= 0; --k) codes += fmt::format("C{:05},", k);
  codes += "MDLY";
  const Json view = build_order_view(Json{{"mktOptions", codes}}, Json::object(), {}, {}, nullptr);
  const Json& decoded = view.at("decodedOptions");
  ASSERT_EQ(decoded.size(), kMaxOptionCodes);
  EXPECT_EQ(decoded.front(), Json::array({"C00300", "Unknown option code"}));
  EXPECT_EQ(decoded.back(), Json::array({"C00799", "Unknown option code"}));
  EXPECT_FALSE(view.contains("modelLabel"));
  // The pairs a vehicle description reads from a view are held to the same cap.
  Json pairs = Json::array();
  // Fills positions 0 to 499, so the model pair appended next sits at position 500, just past the
  // cap, and the description comes back empty.
  for (std::size_t k = 0; k < kMaxOptionCodes; ++k)
    pairs.push_back(Json::array({fmt::format("C{:05}", k), "x"}));
  const Json model = Json::array({"NEW", "Model Y Dual Motor AWD LR"});
  pairs.push_back(model);
  const OptionLabelMaps maps;
  EXPECT_EQ(describe_vehicle(Json{{"view", {{"decodedOptions", pairs}}}}, maps),
            VehicleDescription{});
  // Dropping one pair moves the model pair to position 499, the last one read, and the model is
  // found.
  pairs.erase(0);
  EXPECT_EQ(describe_vehicle(Json{{"view", {{"decodedOptions", pairs}}}}, maps).model,
            "Model Y - AWD LR");
}

TEST(OrderEntries, StoredValues) {
  // Missing or unusable details become an object with empty tasks, while an explicit null stays
  // null. The view depends on the order alone: without one it is null, and with an empty order it
  // is still an object even if the details are null.
  const Json entries = build_order_entries(
      parse(R"([{"order": {"a": 1}}, {"details": {"tasks": 1}}, 7, {"order": {}, "details": null}])")
          .get<std::vector<Json>>(),
      {}, {}, nullptr);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].at("details"), parse(R"({"tasks": {}})"));
  // at() throws on a missing member, so this also checks that the delivery window is present as
  // null.
  EXPECT_EQ(entries[0].at("view").at("deliveryWindow"), nullptr);
  EXPECT_EQ(entries[1].at("order"), nullptr);
  EXPECT_EQ(entries[1].at("view"), nullptr);
  EXPECT_EQ(entries[2], parse(R"({"details": {"tasks": {}}, "order": null, "view": null})"));
  EXPECT_EQ(entries[3].at("details"), nullptr);
  EXPECT_TRUE(entries[3].at("view").is_object());
  // Records without a locale, with a number or with blanks only are passed over; the first usable
  // text is returned trimmed.
  EXPECT_EQ(find_locale_value(parse(R"([{"x": 1}, {"locale": 5}, {"locale": "  "}, {"locale": " de_DE "}])")
                                  .get<std::vector<Json>>()),
            "de_DE");
  EXPECT_EQ(find_locale_value({}), std::nullopt);
}

}  // namespace
}  // namespace velk
