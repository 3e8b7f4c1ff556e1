// The retries of the request functions against a real loopback server: which failures are
// tried again and how often, the waits between attempts and the caller's deadline, requests that
// may be sent only once, and the short error text made of an answer outside 2xx.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <variant>

#include "net.hpp"
#include "net_fixture.hpp"

namespace velk {
namespace {

using test::FakeAnswer;
using test::FakeServices;
using test::gzip;
using test::NetTest;
using test::Waits;
using test::with_header;

// A port nobody listens on.
std::string closed_url() {
  // Declared outside the block because the number is needed after the probe is gone.
  int port;
  {
    // The probe lives just long enough to be given a port; leaving the block destroys it, so that
    // connecting to the port is then refused.
    FakeServices probe;
    port = probe.port();
  }
  return fmt::format("http://127.0.0.1:{}/x", port);
}

enum class Call { GetJson, PostJson, PostForm, GetBytes };

// Brings the four request functions to one signature and one result type, so that a single loop
// can run every row of the matrix.
NetResult<Json> call(Call kind, const std::string& url, std::uint32_t attempts) {
  switch (kind) {
    case Call::GetJson:
      return get_json(url, labels::kTelemetry, std::nullopt, attempts);
    case Call::PostJson:
      return post_json(url, labels::kTelemetry, std::nullopt, Json::object(), attempts);
    case Call::PostForm:
      return post_form(url, labels::kTelemetry, std::nullopt, {}, attempts);
    case Call::GetBytes: {
      auto bytes = get_bytes(url, labels::kTelemetry, std::nullopt, attempts);
      if (!bytes) return std::unexpected(bytes.error());
      // Wraps the bytes as a JSON string without parsing them, so a row expects Json("raw bytes").
      return Json(*bytes);
    }
  }
  // Reached just for a value outside the enumerators, since each case above returns.
  return Json();
}

TEST_F(NetTest, RetryMatrix) {
  struct Case {
    const char* name;
    Call kind;
    std::vector<FakeAnswer> answers;
    std::uint32_t attempts;
    // The alternative held decides which checks the row gets. Rows spell out std::string for an
    // error, which keeps it apart from an answer that is itself a JSON string.
    std::variant<Json, std::string> outcome;  // the value, or the error message
    Waits waits;
    std::size_t requests;
  };
  // Starts with the two gzip magic bytes but cannot be unpacked, so the raw bytes are used. The
  // control byte 0x1f and the invalid bytes 0x8b and 0xff each turn into U+FFFD, hence the three
  // before "oops".
  const std::string bad_gzip = std::string("\x1f\x8b") + "\xff" + "oops";
  // The wait depends on the kind of the latest failure and on the attempt: no answer gives 1 then
  // 2, a server error 1 then 5. A dropped connection followed by a 503 therefore waits 1, then 5.
  // Three attempts have two waits, as none follows the last. Retrying goes by the real status and
  // not by its text: 405 reads "5xx" in the message, yet is sent once.
  const std::vector<Case> cases = {
      {"transport failures",
       Call::GetJson,
       {FakeAnswer::dropped(), FakeAnswer::dropped(), FakeAnswer::dropped()},
       3,
       std::string("not reachable"),
       {1, 2},
       3},
      {"503 three times",
       Call::GetJson,
       {FakeAnswer::text(503, "a"), FakeAnswer::text(503, "b"), FakeAnswer::text(503, "c")},
       3,
       std::string("5xx:c"),
       {1, 5},
       3},
      {"503 empty",
       Call::PostJson,
       {FakeAnswer::text(503, ""), FakeAnswer::text(503, ""), FakeAnswer::text(503, "")},
       3,
       std::string("5xx"),
       {1, 5},
       3},
      {"transport then 503 then ok",
       Call::GetJson,
       {FakeAnswer::dropped(), FakeAnswer::text(503, "busy"), FakeAnswer::json(Json{{"ok", true}})},
       3,
       Json{{"ok", true}},
       {1, 5},
       3},
      {"404 with body",
       Call::GetJson,
       {FakeAnswer::text(404, "missing")},
       3,
       std::string("404:missing"),
       {},
       1},
      {"401 empty", Call::PostForm, {FakeAnswer::text(401, "")}, 3, std::string("401"), {}, 1},
      {"405 is not retried",
       Call::GetJson,
       {FakeAnswer::text(405, "nope")},
       3,
       std::string("5xx:nope"),
       {},
       1},
      {"422",
       Call::PostJson,
       {FakeAnswer::text(422, "bad field")},
       3,
       std::string("422:bad field"),
       {},
       1},
      {"200 empty",
       Call::PostForm,
       {FakeAnswer::text(200, "")},
       3,
       std::string("the answer is not JSON"),
       {},
       1},
      {"200 words",
       Call::GetJson,
       {FakeAnswer::text(200, "hello there")},
       3,
       std::string("the answer is not JSON"),
       {},
       1},
      {"200 two values",
       Call::GetJson,
       {FakeAnswer::text(200, "1 2")},
       3,
       std::string("the answer is not JSON"),
       {},
       1},
      {"200 bare number", Call::GetJson, {FakeAnswer::text(200, " 42 ")}, 3, Json(42), {}, 1},
      {"200 bare string", Call::PostJson, {FakeAnswer::text(200, "\"x\"")}, 3, Json("x"), {}, 1},
      {"gzip error body without header",
       Call::GetJson,
       {FakeAnswer::text(400, gzip("packed"))},
       3,
       std::string("400:packed"),
       {},
       1},
      {"x-gzip counts as gzip",
       Call::GetJson,
       {with_header(FakeAnswer::text(429, gzip("slow down")), "Content-Encoding", "x-gzip")},
       3,
       std::string("429:slow down"),
       {},
       1},
      {"magic bytes but not gzip",
       Call::GetJson,
       {FakeAnswer::text(403, bad_gzip)},
       3,
       std::string("403:\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdoops"),
       {},
       1},
      {"one attempt when zero asked",
       Call::GetJson,
       {FakeAnswer::dropped()},
       0,
       std::string("not reachable"),
       {},
       1},
      {"one attempt", Call::GetJson, {FakeAnswer::text(500, "x")}, 1, std::string("5xx:x"), {}, 1},
      {"bytes", Call::GetBytes, {FakeAnswer::text(200, "raw bytes")}, 3, Json("raw bytes"), {}, 1},
      {"bytes after 502",
       Call::GetBytes,
       {FakeAnswer::text(502, ""), FakeAnswer::text(200, "ok")},
       3,
       Json("ok"),
       {1},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is set up once for the whole test, so waits, requests and network status from
    // the previous row must be cleared here.
    waits.clear();
    fake.clear_requests();
    clear_network_status();
    // Has to match the method that call() sends for this kind, because the answers are scripted
    // per method and path.
    const std::string method =
        c.kind == Call::PostJson || c.kind == Call::PostForm ? "POST" : "GET";
    fake.script(method, "/matrix", c.answers);
    auto result = call(c.kind, url("/matrix"), c.attempts);
    if (const Json* value = std::get_if<Json>(&c.outcome)) {
      // Must be an ASSERT: the next check dereferences the result, which holds no value after a
      // failure.
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, *value);
      // A success leaves no entry behind, even when earlier attempts of the same request failed.
      EXPECT_EQ(network_status(), Json::object());
    } else {
      const std::string& message = std::get<std::string>(c.outcome);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, message);
      EXPECT_EQ(result.error().host, "127.0.0.1");
      EXPECT_EQ(result.error().label, "telemetry");
      EXPECT_EQ(network_status(), (Json{{"127.0.0.1", {{"telemetry", message}}}}));
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(fake.requests_to("/matrix").size(), c.requests);
  }
}

// However many attempts a caller asks for, a request ends: attempts are clamped, each wait is
// capped, and no wait ends past the caller's deadline.
TEST_F(NetTest, AttemptsWaitsAndDeadlinesAreBounded) {
  struct Case {
    const char* name;
    FakeAnswer answer;  // every attempt's
    std::uint32_t attempts;
    std::optional<std::chrono::seconds> deadline;  // from now
    std::string message;
    Waits waits;
  };
  // Server errors multiply the wait by 5, so 125 would follow 25 and is capped at 30; failures
  // without an answer double it, and 32 becomes 30. Nine waits mean that attempts are clamped to
  // ten. With a deadline of 60 seconds, 1+5+25 makes 31 and another 30 would end at 61, so the
  // retries stop. With 10 seconds, 1+2+4 makes 7 and the next 8 would end at 15.
  const std::vector<Case> cases = {
      {"5xx, attempts asked without end", FakeAnswer::text(503, "busy"), UINT32_MAX, std::nullopt,
       "5xx:busy", {1, 5, 25, 30, 30, 30, 30, 30, 30}},
      {"transport, attempts asked without end", FakeAnswer::dropped(), UINT32_MAX, std::nullopt,
       "not reachable", {1, 2, 4, 8, 16, 30, 30, 30, 30}},
      {"5xx, the next wait would end past the deadline", FakeAnswer::text(503, "busy"), 10,
       std::chrono::seconds(60), "5xx:busy", {1, 5, 25}},
      {"transport, the deadline cuts the retries", FakeAnswer::dropped(), 10,
       std::chrono::seconds(10), "not reachable", {1, 2, 4}},
      {"deadline passed: one attempt", FakeAnswer::text(503, "busy"), 3, std::chrono::seconds(0),
       "5xx:busy", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    fake.clear_requests();
    // A route answers however many requests arrive, which suits rows that ask for attempts without
    // end; a script would need one answer for each.
    fake.route("GET", "/busy", [&](const test::RecordedRequest&) { return c.answer; });
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Counted from the start of the row and read from the clock the retries use, so that the
    // deadline and the waits are measured alike.
    if (c.deadline) deadline = retry_clock_now() + *c.deadline;
    auto result = get_json(url("/busy"), labels::kTelemetry, std::nullopt,
                           RetryLimits{c.attempts, deadline});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(waits, c.waits);
    // Every wait lies between two attempts, so there is one request more than there are waits. The
    // row with the passed deadline still sends one.
    EXPECT_EQ(fake.requests_to("/busy").size(), c.waits.size() + 1);
  }
}

// An error body is outside text that reaches the page and stays in the network status: it
// becomes one short printable line, however large or strange the body.
TEST_F(NetTest, ErrorTextsAreShortPrintableLines) {
  const auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string ellipsis = "\xE2\x80\xA6";
  // The text is cut at 400 bytes, and the prefix and the ellipsis come on top. A replacement
  // character takes 3 bytes, so 133 of them fill 399 and another would pass the limit; "é" takes
  // 2, so 200 fit exactly. A body of exactly 400 bytes gets no ellipsis. In the second row CR, LF
  // and tab each become a space, while 0x01 and 0x7f become U+FFFD.
  const std::pair<FakeAnswer, std::string> cases[] = {
      // A decompression bomb of NUL characters.
      {FakeAnswer::text(503, gzip(std::string(2 << 20, '\0'))),
       "5xx:" + repeat(replacement, 133) + ellipsis},
      {FakeAnswer::text(404, "line one\r\nline\x01two\x7f\tend"),
       "404:line one  line" + replacement + "two" + replacement + " end"},
      // Cut at a character boundary.
      {FakeAnswer::text(400, repeat("\xC3\xA9", 1000)), "400:" + repeat("\xC3\xA9", 200) + ellipsis},
      {FakeAnswer::text(422, std::string(400, 'x')), "422:" + std::string(400, 'x')},
  };
  for (const auto& [answer, message] : cases) {
    SCOPED_TRACE(message.substr(0, 20));
    clear_network_status();
    fake.script("GET", "/error", {answer});
    // One attempt, since each row scripts a single answer and the 503 would otherwise be tried
    // again.
    auto result = get_json(url("/error"), labels::kTelemetry, std::nullopt, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(network_status(), (Json{{"127.0.0.1", {{"telemetry", message}}}}));
  }
}

TEST_F(NetTest, RefusedConnectionIsRetriedAndNamesTheCallersHost) {
  auto result = get_json(closed_url(), labels::kOrdersFetch, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "not reachable (127.0.0.1/orders_fetch)");
  // The call names no number of attempts, so two waits show that the default is three.
  EXPECT_EQ(waits, (Waits{1, 2}));
}

TEST_F(NetTest, SingleUseRequestsAreNotResentOnceTheyMayHaveArrived) {
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;
    std::string message;
  };
  // Each row queues a success behind the failure, so a request sent a second time would succeed
  // and fail the test.
  const Case cases[] = {
      {"dropped after sending",
       {FakeAnswer::dropped(), FakeAnswer::json(Json::object())},
       "not reachable"},
      {"server error",
       {FakeAnswer::text(503, "down"), FakeAnswer::json(Json::object())},
       "5xx:down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    fake.clear_requests();
    fake.script("POST", "/once", c.answers);
    // Asks for the usual number of attempts, so it is the resend rule alone that holds the request
    // to one. After a drop the server may already have acted on it, and a 503 proves that it
    // arrived.
    auto result = post_form(url("/once"), labels::kAuthRefresh, std::nullopt, {{"a", "b"}},
                            kDefaultAttempts, Resend::OnlyUnsent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(fake.requests_to("/once").size(), 1u);
    EXPECT_TRUE(waits.empty());
    fake.script("POST", "/once", {});  // the unused answer stays queued; drain it
    (void)post_form(url("/once"), labels::kAuthRefresh, std::nullopt, {}, 1);
  }
  // Nothing reached a server: connecting again is safe.
  waits.clear();
  // Uses the same attempts and the same resend rule as the rows above, so the retries seen here
  // come from the kind of failure: a refused connection carried no request.
  auto refused = post_form(closed_url(), labels::kAuthRefresh, std::nullopt, {}, kDefaultAttempts,
                           Resend::OnlyUnsent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(waits, (Waits{1, 2}));
}

}  // namespace
}  // namespace velk
