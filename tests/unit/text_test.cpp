/*
 * Checks the text helpers: white space, case mapping, excerpts, HTML escaping, size labels and the
 * display form of JSON values. Most tests walk a table of inputs and expected results and print
 * the input on failure. Many tables include ill-formed UTF-8, because the helpers must cope with
 * it rather than fail: trimming keeps such bytes, while case mapping, excerpts and escaping put
 * U+FFFD in their place. The Turkish test changes the process locale and has to restore it.
 */
#include "util/text.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <tuple>

#include "support/test_env.hpp"

namespace velk {
namespace {

TEST(Text, TrimsAndCollapsesUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::string collapsed;
  };
  // Trimming leaves inner white space as it was, while collapsing also turns each inner run into
  // one ASCII space, so the ideographic space survives only in the second column.
  const Case cases[] = {
      {"", "", ""},
      {" \t\n ", "", ""},
      {"  a  b ", "a  b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80y\xE2\x80\xA8", "x\xE3\x80\x80y", "x y"},  // no-break, ideographic
      {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},  // zero-width space is not white space
      {"a\xFF ", "a\xFF", "a\xFF"},                         // ill-formed bytes stay text
      {" \xE2\x80", "\xE2\x80", "\xE2\x80"},                // cut-off sequence at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed(c.text), c.trimmed) << c.text;
    EXPECT_EQ(collapse_white_space(c.text), c.collapsed) << c.text;
  }
}

TEST(Text, FullUnicodeCaseMapping) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"VIN mdly", "vin mdly", "VIN MDLY"},
      {"Straße", "straße", "STRASSE"},
      {"ÀÉÎ", "àéî", "ÀÉÎ"},
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},  // capital I with dot above
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
      {"a\xFF", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD"},
      {std::string("A\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower_unicode(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper_unicode(c.text), c.upper) << c.text;
  }
}

TEST(Text, CapitalSigmaLowersToTheFinalFormOnlyAtTheEndOfAWord) {
  struct Case {
    std::string text;
    std::string lower;
  };
  // The final form needs a letter before the sigma and none after it. Digits and full stops do not
  // count as letters, but an apostrophe or accent is looked past, so "ΑΣ'Α" keeps the ordinary
  // form.
  const Case cases[] = {
      {"ΟΔΟΣ", "οδος"},         // after a letter, nothing cased follows: final form
      {"ΟΔΟΣ.", "οδος."},
      {"ΑΣ1", "ας1"},
      {"Σ", "σ"},               // no letter before it: not the end of a word
      {"A Σ B", "a σ b"},
      {"ΑΣΑ", "ασα"},
      {"ΑΣ'Α", "ασ'α"},         // an apostrophe inside a word does not end it
      {"ΆΣ", "άς"},  // a combining accent between letter and sigma
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.text), c.lower) << c.text;
}

TEST(Text, CaseMappingIgnoresATurkishDesktop) {
  // A Turkish LC_CTYPE makes GLib lower "I" to a dotless i; labels must not change with it.
  test::TempDir dir;
  const std::string command =
      "localedef -i tr_TR -f UTF-8 '" + (dir / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "cannot build a Turkish locale here";
  test::EnvGuard locpath("LOCPATH", dir.path().string());
  // Copied into a string, because a later `setlocale` call may overwrite the returned buffer.
  const std::string previous = std::setlocale(LC_CTYPE, nullptr);
  if (!std::setlocale(LC_CTYPE, "tr_TR.UTF-8")) GTEST_SKIP() << "Turkish locale not loadable";
  // Asks GLib directly while the locale is active. Without this probe the test could pass merely
  // because the locale had no effect.
  gchar* glib_lower = g_utf8_strdown("I", -1);
  const std::string turkic = glib_lower;
  g_free(glib_lower);
  EXPECT_EQ(to_lower_unicode("VIN \xC3\x84 \xC4\xB0"), "vin \xC3\xA4 i\xCC\x87");
  EXPECT_EQ(to_upper_unicode("mdli \xC3\xA9"), "MDLI \xC3\x89");
  EXPECT_EQ(normalize_spaces("Vehicle  Odometer"), "vehicle odometer");
  // The checks above are expectations, which do not leave the function, so this line runs even
  // when one fails and later tests get their locale back.
  std::setlocale(LC_CTYPE, previous.c_str());
  EXPECT_EQ(turkic, "\xC4\xB1") << "the locale did not switch GLib to Turkic rules";
}

TEST(Text, PrintableExcerpt) {
  // The limit counts bytes of the input, and the ellipsis comes on top. Two euro signs take six
  // bytes; with a limit of 5 the cut moves back to 3, the end of the first sign. The literals are
  // split because a hex escape would otherwise swallow the "b" or "c" after it.
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"fits exactly", 12, "fits exactly"},
      {"one too long", 11, "one too lon\xE2\x80\xA6"},
      {"a\xC2\x85" "b\xFF" "c", 20, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},  // C1 control, bad byte
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC\xE2\x80\xA6"},          // no half a euro sign
      {"", 3, ""},
  };
  for (const auto& [text, limit, excerpt] : cases) {
    EXPECT_EQ(printable_excerpt(text, limit), excerpt) << text;
  }
}

TEST(Text, HtmlEscaped) {
  // The ampersand of an entity must not be escaped a second time: "<" gives "&lt;", not
  // "&amp;lt;".
  const std::pair<std::string, std::string> cases[] = {
      {"Erneut versuchen", "Erneut versuchen"},
      {"<b>\"Tom\" & 'Jerry'</b>", "&lt;b&gt;&quot;Tom&quot; &amp; &#39;Jerry&#39;&lt;/b&gt;"},
      {"https://x/a?b=1&c=2", "https://x/a?b=1&amp;c=2"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(html_escaped(text), escaped) << text;
  }
}

TEST(Text, SizeTextInBothForms) {
  // `Limit` takes the largest unit up to MiB that divides the size exactly, so 1 MiB plus 1024
  // bytes is 1025 KiB and 1000 stays in bytes. `Amount` gives exact bytes below 1 MiB and one
  // decimal from there on, so one byte less than 1 MiB is still 1048575 bytes.
  const std::tuple<std::uint64_t, SizeForm, std::string> cases[] = {
      {0, SizeForm::Limit, "0 bytes"},
      {1000, SizeForm::Limit, "1000 bytes"},
      {2048, SizeForm::Limit, "2 KiB"},
      {64u << 20, SizeForm::Limit, "64 MiB"},
      {(1u << 20) + 1024, SizeForm::Limit, "1025 KiB"},
      {std::uint64_t{5} << 40, SizeForm::Limit, "5242880 MiB"},
      {0, SizeForm::Amount, "0 bytes"},
      {(1u << 20) - 1, SizeForm::Amount, "1048575 bytes"},
      {1u << 20, SizeForm::Amount, "1.0 MiB"},
      {(1u << 20) * 3 / 2, SizeForm::Amount, "1.5 MiB"},
      {200u << 20, SizeForm::Amount, "200.0 MiB"},
  };
  for (const auto& [bytes, form, text] : cases) {
    EXPECT_EQ(size_text(bytes, form), text) << bytes;
  }
}

// Trims, collapses and lower-cases in one go, so labels that differ only in spacing or case
// compare equal.
TEST(Text, NormalizeSpaces) {
  EXPECT_EQ(normalize_spaces(""), "");
  EXPECT_EQ(normalize_spaces("   "), "");
  EXPECT_EQ(normalize_spaces("CAR  BUILT"), "car built");
  EXPECT_EQ(normalize_spaces(" Delivery \tWindow "), "delivery window");
  EXPECT_EQ(normalize_spaces("VIN"), "vin");
}

TEST(Text, ValueDisplayText) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  };
  // Null and blank text have no display form, and other text is trimmed. Floats keep a ".0" to
  // differ from integers, and switch to an exponent from 1e16 upwards and below 1e-5. Inside
  // arrays and objects, null is written out, texts keep their quotes and spaces, and keys are
  // sorted.
  const Case cases[] = {
      {"null", std::nullopt},
      {"\"   \"", std::nullopt},
      {"\" Paid \"", "Paid"},
      {"true", "true"},
      {"0", "0"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"30.0", "30.0"},
      {"0.5", "0.5"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"1.5e16", "1.5e16"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.25e-7", "1.25e-7"},
      {"-0.0", "-0.0"},
      {"123.456", "123.456"},
      {"0.1", "0.1"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"([1.0,1e16,"x y",null,{"k":[true]}])", R"([1.0,1e16,"x y",null,{"k":[true]}])"},
      {R"(["q\"\\\n\t\u0001\u007f é"])", "[\"q\\\"\\\\\\n\\t\\u0001\x7f é\"]"},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.json);
    // Has to stop the test here, since the next line dereferences the value.
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(value_display_text(*value), c.text) << c.json;
  }
}

TEST(Text, ShortestDoubleTextRoundTrips) {
  // The values include the largest double and the smallest one above zero; equality is exact, so
  // losing a single digit that matters would fail.
  for (double d : {0.1, 1.0 / 3.0, 2.5e-300, 1.7976931348623157e308, 123456789.125, 5e-324}) {
    const std::string text = shortest_double_text(d);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

}  // namespace
}  // namespace velk
