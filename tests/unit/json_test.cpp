#include "util/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

Json parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

TEST(ParseJson, RefusesWhatOneDocumentIsNot) {
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", "{} x"},
      {"second value", "{} {}"},
      {"empty", ""},
      {"invalid UTF-8 in a string", "\"a\xFF\""},
      {"number beyond double", "1e400"},
      {"nesting deeper than the limit",
       std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')},
      {"very deep nesting", std::string(100000, '[')},
      // The library's reader stops at a raw NUL: what follows one must still be checked.
      {"text after a NUL byte", std::string("{}\0anything", 11)},
      {"NUL byte after a value", std::string("[1]\0", 4)},
      {"NUL byte inside a string", std::string("\"a\0b\"", 5)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_json(c.text).has_value()) << c.label;
}

TEST(ParseJson, AcceptsTheEdgesOfValidInput) {
  EXPECT_TRUE(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
  EXPECT_TRUE(parse_json(" \t\r\n{\"a\":1}\n"));
  EXPECT_EQ(parse_json_allow_bom("\xEF\xBB\xBF{\"a\":1}").value(), Json({{"a", 1}}));
  // A huge integer is read as a float, not refused.
  EXPECT_TRUE(parsed("123456789012345678901234567890").is_number_float());
  EXPECT_EQ(parsed(R"({"a":1,"a":2})")["a"], 2);  // last member wins
}

TEST(ParseJson, KeepsNumberKinds) {
  EXPECT_EQ(number_kind(parsed("1")), NumberKind::NonNegativeInteger);
  EXPECT_EQ(number_kind(parsed("-1")), NumberKind::NegativeInteger);
  EXPECT_EQ(number_kind(parsed("1.0")), NumberKind::Float);
  EXPECT_EQ(number_kind(Json(5)), NumberKind::NonNegativeInteger);  // made from a signed int
  EXPECT_EQ(number_kind(Json("1")), std::nullopt);
}

TEST(ParseJson, ReportsRepeatedMembersWithTheirObject) {
  auto result = parse_json_tracking_duplicates(
      R"({"a":1,"list":[{"x":1},{"x":2,"x":3}],"a":{"c/d":{"k":1,"k":2}}})");
  ASSERT_TRUE(result);
  const std::vector<DuplicateMember> expected = {{"/list/1", "x"}, {"", "a"}, {"/a/c~1d", "k"}};
  EXPECT_EQ(result->duplicates, expected);
  EXPECT_EQ(result->value["list"][1]["x"], 3);
  EXPECT_EQ(result->value["a"]["c/d"]["k"], 2);
  EXPECT_TRUE(parse_json_tracking_duplicates(R"({"a":{"a":1}})")->duplicates.empty());
}

TEST(JsonEqual, KeepsNumberKindsApart) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1.0", false},
      {"2.50", "2.5", true},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {"0", "-0", true},
      {"1", "\"1\"", false},
      {"null", "null", true},
      {"true", "false", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1.0]", false},
      {R"({"a":1})", R"({"a":1})", true},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"("a ")", R"("a")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(json_equal(Json(3), parsed("3")));  // signed-made 3 is the same kind as parsed 3
  EXPECT_FALSE(json_equal(Json(-3), Json(-3.0)));
}

TEST(JsonAtPointer, TellsAbsentFromNull) {
  const Json doc = parsed(R"({"a":{"b":null,"list":[10,20],"x/y":1,"m~n":2,"":3},"s":"t"})");
  struct Case {
    const char* pointer;
    std::optional<Json> expected;  // none = absent
  };
  const Case cases[] = {
      {"/a/b", Json(nullptr)},      {"/a/list/1", Json(20)},
      {"/a/list/01", std::nullopt}, {"/a/list/2", std::nullopt},
      {"/a/list/-", std::nullopt},  {"/a/x~1y", Json(1)},
      {"/a/m~0n", Json(2)},         {"/a/", Json(3)},
      {"/a/missing", std::nullopt}, {"/s/t", std::nullopt},
      {"a", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json* found = json_at_pointer(doc, c.pointer);
    if (!c.expected) {
      EXPECT_EQ(found, nullptr) << c.pointer;
    } else {
      ASSERT_NE(found, nullptr) << c.pointer;
      EXPECT_EQ(*found, *c.expected) << c.pointer;
    }
  }
  EXPECT_EQ(json_at_pointer(doc, ""), &doc);
}

TEST(JsonWriters, ByteOrderedAndDeclaredOrder) {
  Json untyped;
  untyped["b"] = 1;
  untyped["a"] = 2;
  EXPECT_EQ(compact_json(untyped), R"({"a":2,"b":1})");
  OrderedJson record;
  record["z"] = 1;
  record["inner"] = to_ordered_json(untyped);
  EXPECT_EQ(compact_json(record), R"({"z":1,"inner":{"a":2,"b":1}})");
  EXPECT_EQ(pretty_json(Json{{"k", "v"}}), "{\n  \"k\": \"v\"\n}\n");
  // Invalid UTF-8 from outside is replaced, never thrown on.
  EXPECT_EQ(compact_json(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
  // The ASCII form of answers: the same value with every other character escaped.
  EXPECT_EQ(ascii_json(Json{{"\u00e9", "a\xFF\u20ac\U0001F600"}}),
            R"({"\u00e9":"a\ufffd\u20ac\ud83d\ude00"})");
  EXPECT_EQ(ascii_json(record), compact_json(record));
}

// The writer that never holds a whole text (an answer written in pieces) gives the same bytes as
// the whole value's text, made at its size.
TEST(JsonWriters, TextWrittenInPiecesIsTheWholeValuesText) {
  Json many = Json::array();
  for (int i = 0; i < 3000; ++i) many.push_back(Json{{"n", i}, {"s", "x\xFF"}});
  const Json cases[] = {Json(nullptr), Json("a\xFF\u00fc\U0001F600"), Json(std::string(20000, 'q')), many,
                        Json{{"long", std::string(9000, 'z')}, {"many", many}}};
  for (const Json& value : cases) {
    const std::string text = compact_json_text([&](CompactJsonWriter& out) {
      out.text(R"({"a":1,"v":)");
      out.value(value);
      out.text("}");
    });
    EXPECT_EQ(text, ascii_json(Json{{"a", 1}, {"v", value}}));
    // made at its size, not grown to it (a short string has a small room of its own)
    if (text.size() > 64) {
      EXPECT_EQ(text.capacity(), text.size());
    }
  }
}

TEST(JsonDepth, WritersRefuseWhatTheParserRefuses) {
  const auto nested = [](std::size_t levels) {
    Json value = 1;
    for (std::size_t i = 0; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
  };
  EXPECT_EQ(json_depth(Json(1)), 0u);
  EXPECT_EQ(json_depth(Json::object()), 1u);
  EXPECT_EQ(json_depth(Json{{"a", Json::array({Json::object()})}}), 3u);
  EXPECT_EQ(json_depth(nested(100000)), 100000u);  // no recursion on the way
  for (std::size_t enclosing : {0u, 1u, 5u}) {
    SCOPED_TRACE(enclosing);
    const Json at_limit = nested(kMaxJsonDepth - enclosing);
    EXPECT_TRUE(check_json_depth(at_limit, enclosing));
    const Json over = nested(kMaxJsonDepth - enclosing + 1);
    auto refused = check_json_depth(over, enclosing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the value is nested more than 128 levels deep");
    // The bound is the parser's own: text of the same depth is refused by it too.
    std::string text = compact_json(over);
    for (std::size_t i = 0; i < enclosing; ++i) text = "[" + text + "]";
    EXPECT_FALSE(parse_json(text));
  }
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(JsonCounted, EveryValueCountsAndTheLimitHoldsBeforeBuilding) {
  // Each row: the text, the values it holds, and a limit one short of them is refused.
  const struct {
    const char* text;
    std::size_t values;
  } cases[] = {
      {"1", 1},
      {"[]", 1},
      {"{}", 1},
      {R"({"a":1,"b":[true,null,"x"]})", 6},
      {R"([{"n":1},{"n":2},{}])", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json_counted(c.text, c.values);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->values, c.values);
    EXPECT_TRUE(json_equal(parsed->value, parse_json(c.text).value()));
    auto refused = parse_json_counted(c.text, c.values - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, JsonRefusal::Kind::TooManyValues);
    EXPECT_EQ(refused.error().message, fmt::format("invalid JSON: JSON has more than {} values",
                                                   c.values - 1));
  }
  // Other refusals are told apart from the count, with parse_json's own message.
  auto broken = parse_json_counted("[1,", 100);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, JsonRefusal::Kind::Invalid);
  EXPECT_EQ(broken.error().message, parse_json("[1,").error());
}

}  // namespace

// What a parsed value holds is counted in heap bytes as it is built: long member names and long
// texts cost what they are, not one value each, and a bound on them refuses the text before the
// value is made.
TEST(JsonCountedParse, HeldBytesWeighNamesAndTexts) {
  const std::string long_name(1000, 'n');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a scalar", "1"},
      {"small members", R"({"a":1,"b":[true,null,"x"]})"},
      {"a list", "[1,2,3,4,5]"},
      {"a long member name", fmt::format(R"({{"{}":1}})", long_name)},
      {"a long text", fmt::format(R"(["{}"])", long_name)},
      {"names of 16 digits", R"({"0000000000000001":1,"0000000000000002":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_counted(c.text, 1000);
    ASSERT_TRUE(parsed) << parsed.error().message;
    // The parse's count and a walk of the value built agree.
    EXPECT_EQ(parsed->held, json_held_bytes(parsed->value));
    auto refused = parse_json_counted(c.text, 1000, parsed->held - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, JsonRefusal::Kind::TooManyBytes);
    EXPECT_TRUE(parse_json_counted(c.text, 1000, parsed->held));
  }
  // A value of two values under a long name holds more than a thousand small ones count as.
  const auto named = parse_json_counted(fmt::format(R"({{"{}":1}})", long_name), 1000);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->values, 2u);
  EXPECT_GE(named->held, long_name.size());
}

// A text's length as a JSON string, counted without writing it, in both forms the program writes.
TEST(JsonStringSize, CountsEscapesInBothForms) {
  const char* cases[] = {
      "",
      "plain",
      "quote \" and back\\slash",
      "control \n\t\x01",
      "\xC3\xA9 two bytes",
      "\xE2\x82\xAC three bytes",
      "\xF0\x9F\x9A\x97 four bytes",
      "broken \xC3 byte",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json_string_size(text, true), ascii_json(Json(text)).size());
    EXPECT_EQ(json_string_size(text, false), compact_json(Json(text)).size());
    EXPECT_EQ(ascii_json_size(Json(text)), ascii_json(Json(text)).size());
  }
}

// An answer's text is counted before it is made: past the bound nothing is made and its length
// is told.
TEST(CompactJsonText, WithinABoundOrItsLength) {
  const auto write = [](CompactJsonWriter& out) {
    out.text("[");
    out.value(Json("\xF0\x9F\x9A\x97"));
    out.text("]");
  };
  EXPECT_EQ(compact_json_text_within(write, 16), "[\"\\ud83d\\ude97\"]");
  auto refused = compact_json_text_within(write, 15);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 16u);
}

}  // namespace velk
