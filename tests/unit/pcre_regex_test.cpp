#include "util/pcre_regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

// The patterns of the program are written for an engine where "$" is the very end of the text
// and "." stops only at a line feed; PCRE2's defaults differ on both.
TEST(PcreRegex, EndAnchorAndDotFollowTheProgramsRules) {
  struct Case {
    const char* pattern;
    std::string subject;
    bool matches;
  };
  const Case cases[] = {
      {"a$", "a", true},
      {"a$", "a\n", false},          // not before a final line feed
      {"^a.b$", "a\rb", true},       // a carriage return is an ordinary character
      {"^a.b$", "a\nb", false},      // a line feed is not
      {"(\\d{1,2}:\\d{2})", "\xD9\xA1:\xD9\xA2\xD9\xA3", true},  // Unicode digits
      {"^x\\sy$", "x\xC2\xA0y", true},                              // Unicode white space
  };
  for (const auto& c : cases) {
    const PcreRegex re(c.pattern, "test pattern");
    EXPECT_EQ(re.find(c.subject).has_value(), c.matches) << c.pattern << " on " << c.subject;
  }
}

}  // namespace
}  // namespace velk
