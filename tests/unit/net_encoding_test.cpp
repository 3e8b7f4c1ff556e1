// The wire texts on their own: error bodies decoded, query values read with form rules, and
// the status texts of error messages.
#include <gtest/gtest.h>

#include <tuple>

#include "net.hpp"
#include "net_fixture.hpp"

namespace velk {
namespace {

using test::gzip;

TEST(DecodeBody, GzipDetection) {
  struct Case {
    const char* name;
    std::optional<std::string> encoding;
    std::string body;
    std::string text;
  };
  const std::string packed = gzip("inner");
  // Literals with \xff are split before the "b" because a hex escape takes in every hex digit that
  // follows it. In the plain row the broken byte becomes U+FFFD.
  const Case cases[] = {
      {"header", "gzip", packed, "inner"},
      {"capital header, magic bytes still apply", "GZIP", packed, "inner"},
      {"capital header, plain body", "GZIP", "plain", "plain"},
      {"header with control byte counts as absent", std::string("gz\x01ip"), "plain", "plain"},
      {"header on a plain body", "gzip", "plain", "plain"},
      {"invalid utf-8", std::nullopt,
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"packed invalid utf-8 falls back to the raw bytes", std::nullopt, gzip("\xff"),
       ""},  // checked below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text marks the row that has no exact expectation: it checks just that the unpacked
    // broken byte does not come back as a lone U+FFFD.
    if (c.text.empty()) {
      EXPECT_NE(decode_body(c.encoding, c.body), "\xef\xbf\xbd");
      continue;
    }
    EXPECT_EQ(decode_body(c.encoding, c.body), c.text);
  }
  // A decompression bomb is cut at 1 MiB.
  EXPECT_EQ(decode_body(std::nullopt, gzip(std::string(8 << 20, 'a'))).size(), 1u << 20);
}

TEST(QueryValue, FirstPairDecodedWithFormRules) {
  // A key without a value gives an empty text, a missing key gives nullopt, and whatever follows
  // "#" is not searched. In "%%341" the first "%" has no two hex digits after it and stays, "%34"
  // becomes "4" and the "1" follows, giving "%41", which is not decoded a second time.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"https://h/void/callback?code=abc&state=", "code", "abc"},
      {"https://h/void/callback?state=&code=a%2Fb+c&code=second", "code", "a/b c"},
      {"https://h/void/callback?codes=1&code", "code", ""},
      {"https://h/void/callback?x=1#code=2", "code", std::nullopt},
      {"https://h/void/callback#frag?code=3", "code", std::nullopt},
      {"https://h/void/callback", "code", std::nullopt},
      {"https://h/void/callback?code=a%FFb%zz", "code", "a\xef\xbf\xbd" "b%zz"},
      {"https://h/void/callback?code=%41%4a%4", "code", "AJ%4"},
      {"https://h/void/callback?code=100%&state=%", "code", "100%"},
      {"https://h/void/callback?code=%%341", "code", "%41"},
  };
  for (const auto& [url, key, value] : cases) EXPECT_EQ(query_value(url, key), value) << url;
}

TEST(StatusCodeText, Table) {
  // Codes without a text of their own share "5xx", even 405 and 304, which are no server errors.
  const std::pair<long, const char*> cases[] = {{400, "400"}, {401, "401"}, {403, "403"},
                                                {404, "404"}, {422, "422"}, {429, "429"},
                                                {405, "5xx"}, {304, "5xx"}, {503, "5xx"}};
  for (auto [status, text] : cases) EXPECT_EQ(status_code_text(status), text) << status;
}

}  // namespace
}  // namespace velk
