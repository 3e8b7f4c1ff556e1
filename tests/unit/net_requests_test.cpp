// The request functions against a real loopback server: the bodies and headers they send, URLs
// refused before sending, the kind each failure carries, and answers held to their byte and
// value limits and to the budget of their task.
#include <gtest/gtest.h>

#include "net.hpp"
#include "net_fixture.hpp"

namespace velk {
namespace {

using test::FakeAnswer;
using test::NetTest;

TEST_F(NetTest, RequestBodiesAndHeaders) {
  fake.route("POST", "/echo",
             [](const test::RecordedRequest&) { return FakeAnswer::json(Json::object()); });
  fake.route("GET", "/echo",
             [](const test::RecordedRequest&) { return FakeAnswer::json(Json::object()); });

  ASSERT_TRUE(post_json(url("/echo"), labels::kBannerFetch, std::nullopt,
                        Json::parse(R"({"b":1,"a":[1, 2],"c":"é"})")));
  ASSERT_TRUE(post_form(url("/echo"), labels::kAuthExchange,
                        HeaderMap{{"Content-Type", "text/plain"}},
                        {{"a b", "x+y&z"}, {"c", "é~*-._"}, {"empty", ""}}));
  ASSERT_TRUE(post_json(url("/echo"), labels::kBannerFetch,
                        HeaderMap{{"content-type", "application/vnd.velk+json"}}, Json::object()));
  ASSERT_TRUE(get_json(url("/echo"), labels::kOrdersFetch,
                       HeaderMap{{"X-Good", "yes\tand \x80"},
                                 {"X-Bad-Value", "line\nfeed"},
                                 {"Bad Name", "v"},
                                 {"Authorization", "Bearer abc"}}));
  const auto sent = fake.requests_to("/echo");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].body, R"({"a":[1,2],"b":1,"c":"é"})");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(sent[1].body, "a+b=x%2By%26z&c=%C3%A9%7E*-._&empty=");
  EXPECT_EQ(sent[1].headers.at("content-type"), "application/x-www-form-urlencoded");
  // A JSON body keeps the content type its caller gave; a form body never does.
  EXPECT_EQ(sent[2].headers.at("content-type"), "application/vnd.velk+json");
  EXPECT_EQ(sent[3].headers.at("x-good"), "yes\tand \x80");
  EXPECT_EQ(sent[3].headers.at("authorization"), "Bearer abc");
  EXPECT_FALSE(sent[3].headers.contains("x-bad-value"));
  EXPECT_FALSE(sent[3].headers.contains("bad name"));
  EXPECT_FALSE(sent[3].headers.contains("accept-encoding"));
  EXPECT_FALSE(sent[3].headers.contains("user-agent"));
}

TEST_F(NetTest, UnusableUrlsFailBeforeSending) {
  struct Case {
    const char* url;
    const char* host;
    const char* message;
  };
  const Case cases[] = {
      {"not a url", "unknown-host", "invalid url"},
      {"ftp://example.com/file", "example.com", "invalid url"},
      {"http://example.com/api", "example.com", "https required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = get_json(c.url, labels::kTelemetry, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().host, c.host);
    EXPECT_TRUE(waits.empty());
  }
}

TEST_F(NetTest, BodyLimitAndByteBudget) {
  // A JSON text of exactly n bytes.
  const auto body_of = [](std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };
  // Each row: the body's length, the limit, what the budget has left (none: no budget), and
  // the message it is refused with (null: taken). A refusal names the limit, never "5xx".
  const std::string past_budget = "too large: the answer is larger than what the task may still receive";
  const struct {
    const char* name;
    std::size_t length;
    std::size_t max_bytes;
    std::optional<std::size_t> budget;
    const char* refused;
  } cases[] = {
      {"at the limit", 1000, 1000, std::nullopt, nullptr},
      {"past the limit", 1001, 1000, std::nullopt, "too large: the answer is larger than 1000 bytes"},
      {"past a limit of whole KiB", 2049, 2048, std::nullopt,
       "too large: the answer is larger than 2 KiB"},
      {"within limit and budget", 800, 1000, 900, nullptr},
      {"past what the budget has left", 901, 1000, 900, past_budget.c_str()},
      {"past the limit with budget to spare", 1001, 1000, 5000,
       "too large: the answer is larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("GET", "/doc", {FakeAnswer::text(200, body_of(c.length))});
    ByteBudget budget{c.budget.value_or(0)};
    auto answer = get_json(url("/doc"), labels::kOrderDetails, std::nullopt, 1,
                           BodyLimit{c.max_bytes, c.budget ? &budget : nullptr});
    const bool taken = c.refused == nullptr;
    EXPECT_EQ(answer.has_value(), taken);
    if (!taken) {
      EXPECT_EQ(answer.error().message, c.refused);
      EXPECT_EQ(answer.error().kind, NetFailure::TooManyBytes);
      // The network status tells the same.
      EXPECT_EQ(network_status().at("127.0.0.1").at("order_details"), c.refused);
    }
    if (c.budget) {
      // Taken: the budget pays for it. Refused for the budget: it is spent.
      const bool over_budget = !taken && c.length <= c.max_bytes;
      EXPECT_EQ(budget.left, taken ? *c.budget - c.length : over_budget ? 0 : *c.budget);
      EXPECT_EQ(budget.exceeded, over_budget);
    }
  }
}

// The cause of a failure is set where the error is made, beside the message the page shows.
TEST_F(NetTest, FailuresCarryTheirKind) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<FakeAnswer> answers;
    NetFailure kind;
    long status;
    std::string body;
    std::string message;
  };
  const std::string long_body(600, 'b');
  // Its first bytes, then the connection ends.
  FakeAnswer cut_off = FakeAnswer::json(Json{{"tasks", std::string(100, 't')}});
  cut_off.stall_after = 10;
  fake.release_stalls();
  const std::vector<Case> cases = {
      {"no answer", url("/kind"), {FakeAnswer::dropped()}, NetFailure::NoAnswer, 0, "",
       "not reachable"},
      {"a server error", url("/kind"), {FakeAnswer::text(503, "busy")}, NetFailure::Status, 503,
       "busy", "5xx:busy"},
      {"a refused order", url("/kind"), {FakeAnswer::text(422, "bad order")}, NetFailure::Status,
       422, "bad order", "422:bad order"},
      {"a status without a body", url("/kind"), {FakeAnswer::text(401, "")}, NetFailure::Status,
       401, "", "401"},
      {"a long body, as the message keeps it", url("/kind"), {FakeAnswer::text(404, long_body)},
       NetFailure::Status, 404, std::string(400, 'b') + "\xE2\x80\xA6",
       "404:" + std::string(400, 'b') + "\xE2\x80\xA6"},
      {"a 2xx answer that is no JSON", url("/kind"), {FakeAnswer::text(200, "nope")},
       NetFailure::NotJson, 0, "", "the answer is not JSON"},
      {"a maintenance page in place of the answer", url("/kind"),
       {FakeAnswer::text(200, "<html>maintenance</html>")}, NetFailure::NotJson, 0, "",
       "the answer is not JSON"},
      {"a 2xx answer cut off in the middle", url("/kind"), {cut_off}, NetFailure::CutOff, 0, "",
       "the answer was cut off: Transferred a partial file"},
      {"a URL that does not parse", "nonsense", {}, NetFailure::NotSent, 0, "", "invalid url"},
      {"a URL in the clear", "http://example.com/x", {}, NetFailure::NotSent, 0, "",
       "https required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("GET", "/kind", c.answers);
    auto result = get_json(c.url, labels::kOrderDetails, std::nullopt, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().body, c.body);
    EXPECT_EQ(result.error().message, c.message);
    // The network status tells the same.
    if (!c.answers.empty()) {
      EXPECT_EQ(network_status().at("127.0.0.1").at("order_details"), c.message);
    }
  }
  // The bytes of a download say the same as the JSON requests when they are cut off.
  fake.script("GET", "/kind", {cut_off});
  auto bytes = get_bytes(url("/kind"), labels::kOrderDetails, std::nullopt, 1);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, NetFailure::CutOff);
  EXPECT_EQ(bytes.error().message, "the answer was cut off: Transferred a partial file");
}

TEST_F(NetTest, ValueLimitAndValueBudget) {
  // A JSON text of exactly n values: an array of n - 1 zeros.
  const auto body_of = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 1; i < n; ++i) text += i == 1 ? "0" : ",0";
    return text + "]";
  };
  // The limit of 80,000 bytes allows 10,000 values; each row: the values, what the budget has
  // left of values (none: no budget), and whether the answer is taken.
  constexpr std::size_t kMaxBytes = 10'000 * kBytesPerValue;
  const struct {
    const char* name;
    std::size_t values;
    std::optional<std::size_t> budget;
    bool taken;
    const char* refusal;
  } cases[] = {
      {"at the limit", 10'000, std::nullopt, true, ""},
      {"past the limit", 10'001, std::nullopt, false,
       "too large: the answer holds more than 10000 values"},
      {"within limit and budget", 800, 900, true, ""},
      {"at what the budget has left", 900, 900, true, ""},
      {"past what the budget has left", 901, 900, false,
       "too large: the answer holds more values than the task may still parse"},
      {"past the limit with budget to spare", 10'001, 50'000, false,
       "too large: the answer holds more than 10000 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("GET", "/doc", {FakeAnswer::text(200, body_of(c.values))});
    ByteBudget budget{1u << 20, c.budget.value_or(0)};
    auto answer = get_json(url("/doc"), labels::kOrderDetails, std::nullopt, 1,
                           BodyLimit{kMaxBytes, c.budget ? &budget : nullptr});
    EXPECT_EQ(answer.has_value(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(answer.error().message, c.refusal);
      EXPECT_EQ(answer.error().kind, NetFailure::TooManyValues);
    }
    if (c.budget) {
      const bool over_budget = !c.taken && c.values <= 10'000;
      EXPECT_EQ(budget.values_left,
                c.taken ? *c.budget - c.values : over_budget ? 0 : *c.budget);
      EXPECT_EQ(budget.exceeded, over_budget);
    }
  }
}

}  // namespace
}  // namespace velk
