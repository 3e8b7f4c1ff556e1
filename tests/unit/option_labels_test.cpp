#include "util/option_labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace velk {
namespace {

using std::nullopt;

// ----- the cache file ------------------------------------------------------------------------

constexpr const char* kEntry = R"({"code":"PWHT","category":"paints","label_en":"White"})";

std::string cache_with(const std::string& entries, const std::string& extra = "") {
  return R"({"fetched_at":"2025-01-01T00:00:00+00:00",)" + extra + R"("option_codes":[)" + entries +
         "]}";
}

TEST(OptionCodesCache, ReaderIsStrict) {
  struct Case {
    const char* label;
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"minimal entry", cache_with(kEntry), true},
      {"optionals null",
       cache_with(R"({"code":"A","category":"c","label_en":"l",)"
                  R"("label_en_short":null,"updated_at":null})"),
       true},
      {"empty list", cache_with(""), true},
      {"extra members skipped",
       cache_with(R"({"code":"A","category":"c","label_en":"l","x":[1]})",
                  R"("ok":true,"ok":false,)"),
       true},
      {"trailing line feed", cache_with(kEntry) + "\n", true},
      {"array forms", R"(["2025-01-01",null,[["A","c","l"],["B","c","l","s",null]]])", true},
      {"no fetched_at", R"({"option_codes":[]})", false},
      {"no option_codes", R"({"fetched_at":"x"})", false},
      {"code is a number", cache_with(R"({"code":1,"category":"c","label_en":"l"})"), false},
      {"category null", cache_with(R"({"code":"A","category":null,"label_en":"l"})"), false},
      {"short label a number",
       cache_with(R"({"code":"A","category":"c","label_en":"l",)"
                  R"("label_en_short":5})"),
       false},
      {"last_updated a number", cache_with(kEntry, R"("last_updated":3,)"), false},
      {"second fetched_at", cache_with(kEntry, R"("fetched_at":"again",)"), false},
      {"repeated entry member",
       cache_with(R"({"code":"A","code":"B","category":"c",)"
                  R"("label_en":"l"})"),
       false},
      {"one bad entry among good", cache_with(std::string(kEntry) + ",5"), false},
      {"characters after the document", cache_with(kEntry) + " x", false},
      {"byte-order mark", "\xEF\xBB\xBF" + cache_with(kEntry), false},
      {"not UTF-8", cache_with(R"({"code":"A","category":"c","label_en":"l"})") + "\xFF", false},
      {"entry array too long", R"(["f",null,[["A","c","l","s","u","x"]]])", false},
      {"cache array too short", R"(["f",[]])", false},
      {"top level a string", R"("cache")", false},
      {"deep nesting", std::string(200000, '['), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_option_codes_cache(c.text).has_value(), c.readable) << c.label;
  }
}

TEST(OptionCodesCache, ReadsValuesAsWritten) {
  auto cache = parse_option_codes_cache(
      cache_with(std::string(kEntry) +
                     R"(,{"code":" x ","category":"c","label_en":"l","label_en_short":"  "})",
                 R"("last_updated":"yesterday",)"));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->fetched_at, "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(cache->last_updated, "yesterday");
  ASSERT_EQ(cache->option_codes.size(), 2u);
  EXPECT_EQ(cache->option_codes[0], (OptionCodeEntry{"PWHT", "paints", "White", nullopt, nullopt}));
  EXPECT_EQ(cache->option_codes[1].code, " x ");           // not trimmed
  EXPECT_EQ(cache->option_codes[1].label_en_short, "  ");  // blank kept by the reader
  EXPECT_EQ(parse_option_codes_cache(cache_with(""))->last_updated, nullopt);
}

TEST(OptionCodesCache, WrittenInDeclaredOrderWithNulls) {
  test::TempDir dir;
  AppPaths paths;
  paths.option_codes_cache_path = dir / "public" / "option_codes_cache.json";
  const OptionCodesCache cache{
      "2025-01-01T00:00:00+00:00",
      nullopt,
      {{"ZZ", "paints", "Rot", nullopt, nullopt}, {"AA", "models", "Model", "M", ""}}};
  ASSERT_TRUE(save_option_codes_cache(paths, cache));
  EXPECT_EQ(test::read_file(paths.option_codes_cache_path),
            "{\n"
            "  \"fetched_at\": \"2025-01-01T00:00:00+00:00\",\n"
            "  \"last_updated\": null,\n"
            "  \"option_codes\": [\n"
            "    {\n"
            "      \"code\": \"ZZ\",\n"
            "      \"category\": \"paints\",\n"
            "      \"label_en\": \"Rot\",\n"
            "      \"label_en_short\": null,\n"
            "      \"updated_at\": null\n"
            "    },\n"
            "    {\n"
            "      \"code\": \"AA\",\n"
            "      \"category\": \"models\",\n"
            "      \"label_en\": \"Model\",\n"
            "      \"label_en_short\": \"M\",\n"
            "      \"updated_at\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(load_option_codes_cache(paths), cache);
  EXPECT_EQ(pretty_json(option_codes_cache_to_json({"t", "u", {}})),
            "{\n  \"fetched_at\": \"t\",\n  \"last_updated\": \"u\",\n  \"option_codes\": []\n}\n");
}

// ----- label maps ----------------------------------------------------------------------------

class LabelMaps : public ::testing::Test {
 protected:
  LabelMaps() {
    paths_.option_codes_dir = dir_ / "option-codes";
    paths_.option_codes_cache_path = dir_ / "public" / "option_codes_cache.json";
  }
  void folder_file(const std::string& name, const std::string& text) {
    test::write_file(paths_.option_codes_dir / name, text);
  }
  void cache(const std::string& entries) {
    test::write_file(paths_.option_codes_cache_path, cache_with(entries));
  }
  test::TempDir dir_;
  AppPaths paths_;
};

TEST_F(LabelMaps, NothingToReadGivesEmptyMapsAndUnknownLabels) {
  const auto maps = load_option_label_maps(paths_);
  EXPECT_TRUE(maps.label_en.empty() && maps.label_en_short.empty() && maps.category.empty());
  EXPECT_EQ(
      option_labels_or_unknown({"B", "A"}, maps.label_en),
      (std::vector<OptionLabelPair>{{"B", "Unknown option code"}, {"A", "Unknown option code"}}));
}

TEST_F(LabelMaps, EachMapChoosesItsSource) {
  folder_file("entries.json", R"({"option_codes":[
      {"code":"PWHT","category":"folder","label_en":"Folder white","label_en_short":" White "},
      {"code":"ONLY","category":"folder","label_en":"Folder only"}]})");
  cache(R"({"code":"PWHT","category":"paints","label_en":"Cache white","label_en_short":"  "},)"
        R"({"code":"IBLK","category":"interiors","label_en":"Black","label_en_short":null})");
  const auto maps = load_option_label_maps(paths_);
  EXPECT_EQ(maps.label_en, (LabelMap{{"PWHT", "Cache white"}, {"IBLK", "Black"}}));
  EXPECT_EQ(maps.category, (LabelMap{{"PWHT", "paints"}, {"IBLK", "interiors"}}));
  EXPECT_EQ(maps.label_en_short, (LabelMap{{"PWHT", "White"}}));  // from the folder, trimmed
  EXPECT_EQ(load_label_en_map(paths_), maps.label_en);
  EXPECT_EQ(load_label_en_short_map(paths_), maps.label_en_short);
  EXPECT_EQ(load_category_map(paths_), maps.category);
}

// Maps of only the codes the orders look up hold those codes alone, each map still choosing its
// source by what the whole cache has: a cache that labels none of the codes is still the source.
TEST_F(LabelMaps, OnlyTheCodesAskedFor) {
  folder_file("entries.json", R"({"option_codes":[
      {"code":"PWHT","category":"folder","label_en":"Folder white","label_en_short":" White "},
      {"code":"ONLY","category":"folder","label_en":"Folder only"}]})");
  cache(R"({"code":"PWHT","category":"paints","label_en":"Cache white","label_en_short":"  "},)"
        R"({"code":"IBLK","category":"interiors","label_en":"Black","label_en_short":null})");
  OptionCodeSet codes;
  add_lookup_codes(" pwht , ONLY,,MDLY", codes, 10);
  EXPECT_EQ(codes, (OptionCodeSet{"PWHT", "ONLY", "MDLY"}));
  const auto maps = load_option_label_maps(paths_, &codes);
  EXPECT_EQ(maps.label_en, (LabelMap{{"PWHT", "Cache white"}}));
  EXPECT_EQ(maps.category, (LabelMap{{"PWHT", "paints"}}));
  EXPECT_EQ(maps.label_en_short, (LabelMap{{"PWHT", "White"}}));
  const OptionCodeSet folder_only{"ONLY"};
  EXPECT_TRUE(load_option_label_maps(paths_, &folder_only).label_en.empty());
  // At most the number asked for of one text.
  OptionCodeSet first;
  add_lookup_codes("A,B,C,D", first, 2);
  EXPECT_EQ(first, (OptionCodeSet{"A", "B"}));
}

TEST_F(LabelMaps, EmptyCacheFallsBackToTheFolder) {
  folder_file("wheels.json", R"({"WH18":"18 inch","WH19":19})");
  cache("");
  const auto maps = load_option_label_maps(paths_);
  EXPECT_EQ(maps.label_en, (LabelMap{{"WH18", "18 inch"}}));
  EXPECT_EQ(maps.category, (LabelMap{{"WH18", "wheels"}, {"WH19", "wheels"}}));
  EXPECT_TRUE(maps.label_en_short.empty());
}

TEST_F(LabelMaps, FolderRules) {
  folder_file("b.json", R"({"option_codes":[{"code":"X","category":"b","label_en":"from b"}]})");
  folder_file("a.json", R"({"option_codes":[{"code":"X","category":"a","label_en":"from a"},
      {"code":"Y","category":"a","label_en":"first"},{"code":"Y","category":"a","label_en":"second"},
      "not an object",{"code":7,"label_en":"numeric code"},
      {"code":"Z","category":"a","label_en":"z","label_en_short":"   "}], "other": {"Q":"q"}})");
  folder_file("lower.json",
              R"({"option_codes":[{"code":"pwht","category":"l","label_en":"low"}]})");
  folder_file("upper.JSON", R"({"U1":"upper extension"})");
  folder_file(".json", R"({"D1":"dot only"})");
  folder_file("list.json", R"([{"code":"L1","label_en":"array"}])");
  folder_file("broken.json", R"({"B1":)");
  folder_file("bom.json", "\xEF\xBB\xBF{\"M1\":\"bom\"}");
  folder_file("notes.txt", R"({"T1":"text file"})");
  folder_file("sub.json/inner.json", R"({"S1":"sub folder"})");
  const auto maps = load_option_label_maps(paths_);
  // Files are visited in name order, whatever the listing order: b.json comes after a.json.
  EXPECT_EQ(maps.label_en,
            (LabelMap{{"X", "from b"}, {"Y", "second"}, {"Z", "z"}, {"pwht", "low"}}));
  EXPECT_TRUE(maps.label_en_short.empty());
  EXPECT_EQ(maps.category.at("X"), "b");
  EXPECT_FALSE(maps.label_en.contains("PWHT"));
}

TEST(OptionLabels, FromCodes) {
  const LabelMap labels = {{"AB2", "Second"}, {"XY1", "First"}, {"XA", "Ex"}};
  struct Case {
    const char* codes;
    std::vector<OptionLabelPair> pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {",", {}},
      {"mdl3,MDLS", {}},
      {"mdly, XY1 ,,ab2,XY1", {{"AB2", "Second"}, {"XY1", "First"}}},
      {"XA,xa, XA ", {{"XA", "Ex"}}},
      {"ZZ9", {{"ZZ9", "Unknown option code"}}},
      {"stra\xC3\x9F"
       "e",
       {{"STRASSE", "Unknown option code"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(option_labels_from_codes(c.codes, labels), c.pairs) << c.codes;
  EXPECT_EQ(
      option_labels_from_codes("A,B", {}),
      (std::vector<OptionLabelPair>{{"A", "Unknown option code"}, {"B", "Unknown option code"}}));
}

// ----- vehicle description -------------------------------------------------------------------

TEST(VehicleDescription, StripLabelWords) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case paint[] = {
      {"Paint: Pearl White Multi-Coat", "Pearl White"},
      {"Deep Blue Metallic Paint", "Deep Blue"},
      {"Colour, Red;", "Red;"},
      {"Paint: Metallic", ""},
      {"  A:  b  PAINT c : d ", "b c : d"},
  };
  for (const auto& c : paint)
    EXPECT_EQ(strip_label_words(c.text, PAINT_LABEL_WORDS), c.expected) << c.text;
  EXPECT_EQ(strip_label_words("All Black Premium Interior", INTERIOR_LABEL_WORDS),
            "All Black Premium");
}

struct VehicleCase {
  const char* label;
  const char* entry;  // JSON
  VehicleDescription expected;
};

OptionLabelMaps vehicle_maps() {
  OptionLabelMaps maps;
  const std::tuple<const char*, const char*, const char*, const char*> rows[] = {
      // code, category, label_en, label_en_short ("" = none)
      {"P1", "paints", "Paint: Pearl White Multi-Coat", ""},
      {"P2", "paints", "Deep Blue Metallic Paint", ""},
      {"P3", "paints", "Paint: Metallic", ""},
      {"P4", "Paints", "Model Y Dual Motor AWD LR", ""},
      {"I1", "interiors", "All Black Premium Interior", ""},
      {"I2", "interiors", "   ", ""},
      {"I3", "interiors", "Cream Interior", " Cream  seats "},
      {"M1", "models", "Model 3 Performance AWD", ""},
      {"M2", "models", "Model Y AWD Long Range", ""},
      {"M3", "models", "Model S RWD SR extra", ""},
      {"M4", "models", "Model Y Long Range", ""},
      {"M5", "models", "Anything", " Model X  Plaid "},
      {"O1", "other", "Model Y Dual Motor AWD LR", ""},
      {"O2", "other", "Model Z AWD LR", ""},
      {"O3", "other", "Model Y LR", ""},  // 10 bytes: not tried
      {"O4", "other", "whatever", "Model Y LR"},
      {"O5", "other", "Model Y Dual Motor AWD LR", "Long Range"},
      {"O6", "other", "Model Y Dual Motor AWD LR", "   "},
  };
  for (const auto& [code, category, label, short_label] : rows) {
    maps.category[code] = category;
    maps.label_en[code] = label;
    if (*short_label) maps.label_en_short[code] = short_label;
  }
  return maps;
}

TEST(VehicleDescription, Cases) {
  using VD = VehicleDescription;
  const VehicleCase cases[] = {
      {"empty decodedOptions wins over mktOptions",
       R"({"order":{"mktOptions":"P1,M1"},"view":{"decodedOptions":[]}})", VD{}},
      {"bad decodedOptions elements skipped",
       R"({"view":{"decodedOptions":[["P1"],[5,"x"],"P2",["P2","Other label",3]]}})",
       VD{nullopt, "Deep Blue", nullopt}},
      {"map label beats the pair's label", R"({"view":{"decodedOptions":[["I1","Label"]]}})",
       VD{nullopt, nullopt, "All Black Premium"}},
      {"pair label used without a map entry",
       R"({"view":{"decodedOptions":[["NEW","Model Y Dual Motor AWD LR"]]}})",
       VD{"Model Y - AWD LR", nullopt, nullopt}},
      {"first paint wins, second not tried as model", R"({"order":{"mktOptions":"P2,P1"}})",
       VD{nullopt, "Pearl White", nullopt}},
      {"capitalised category goes to the model rule", R"({"mktOptions":"P4"})",
       VD{"Model Y - AWD LR", nullopt, nullopt}},
      {"stripping leaves nothing", R"({"mktOptions":"P3"})",
       VD{nullopt, "Paint: Metallic", nullopt}},
      {"blank interior", R"({"mktOptions":"I2"})", VD{nullopt, nullopt, ""}},
      {"short interior label", R"({"mktOptions":"I3"})", VD{nullopt, nullopt, "Cream seats"}},
      {"performance", R"({"mktOptions":"M1"})", VD{"Model 3 - P", nullopt, nullopt}},
      {"capital class", R"({"mktOptions":"M2"})", VD{"Model Y - AWD L", nullopt, nullopt}},
      {"collapsed group", R"({"mktOptions":"M3"})", VD{"Model S - RWD SR", nullopt, nullopt}},
      {"no drive word", R"({"mktOptions":"M4"})", VD{"Model Y Long Range", nullopt, nullopt}},
      {"models short label", R"({"mktOptions":"M5"})", VD{"Model X Plaid", nullopt, nullopt}},
      {"other category through the model regex", R"({"mktOptions":"O1"})",
       VD{"Model Y - AWD LR", nullopt, nullopt}},
      {"no model in the regex", R"({"mktOptions":"O2"})", VD{}},
      {"too short to try", R"({"mktOptions":"O3"})", VD{}},
      {"short label with the word model", R"({"mktOptions":"O4"})",
       VD{"Model Y LR", nullopt, nullopt}},
      {"short label without it sets nothing", R"({"mktOptions":"O5"})", VD{}},
      {"blank short label counts as absent", R"({"mktOptions":"O6"})",
       VD{"Model Y - AWD LR", nullopt, nullopt}},
      {"model set once, by the first qualifying code", R"({"mktOptions":"M4,M1"})",
       VD{"Model 3 - P", nullopt, nullopt}},
      {"not an object", R"("P1")", VD{}},
      {"mktOptions not text", R"({"order":{"mktOptions":["P1"]}})", VD{}},
  };
  const auto maps = vehicle_maps();
  for (const auto& c : cases) {
    EXPECT_EQ(describe_vehicle(parse_json(c.entry).value(), maps), c.expected) << c.label;
  }
}

TEST(VehicleDescription, ShippedLabels) {
  AppPaths paths;
  paths.option_codes_dir = std::filesystem::path(VELK_SOURCE_DIR) / "resources" / "option-codes";
  paths.option_codes_cache_path = "/nonexistent/option_codes_cache.json";
  const auto maps = load_option_label_maps(paths);
  EXPECT_GE(maps.label_en.size(), 30u);
  const Json order = Json::parse(R"({"order":{"mktOptions":"MDLY,MYLR,PWHT,IBLK,WH20P"}})");
  EXPECT_EQ(describe_vehicle(order, maps),
            (VehicleDescription{"Model Y - AWD LR", "Pearl White", "All Black Premium"}));
  EXPECT_EQ(maps.category.at("WH20P"), "wheels");
}

}  // namespace
}  // namespace velk
