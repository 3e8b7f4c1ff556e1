/*
 * Sends requests through the HTTP client to servers on the loopback interface and checks the value
 * or error that comes back, the waits between attempts and the entry left in the network status.
 * Fixture tests set up answers on a fake service under a method and path, call a request function
 * and then read the requests the service recorded. A raw socket server takes its place where the
 * reply has to be malformed. Rows of a table share the fake, the list of waits and the registry,
 * so a row has to reset what it compares and use up its queued answers before the next one runs.
 * The tests after the fixture ones mostly call the URL, query and body helpers directly.
 */
#include "net.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <httplib.h>
#include <thread>

#include <tuple>
#include <variant>

#include "support/fake_services.hpp"
#include "support/retry_time.hpp"
#include "support/test_env.hpp"
#include "support/zip_builder.hpp"

namespace velk {
namespace {

using test::FakeAnswer;
using test::FakeServices;
using Waits = std::vector<std::int64_t>;

std::string gzip(std::string_view text) {
  return test::deflate_bytes(text, test::Wrapping::Gzip);
}

// Works on its own copy and appends, so headers the answer already has stay in place and the call
// can wrap an answer inside a table row.
FakeAnswer with_header(FakeAnswer answer, std::string name, std::string value) {
  answer.headers.emplace_back(std::move(name), std::move(value));
  return answer;
}

// A port nobody listens on.
std::string closed_url() {
  // Declared outside the block so that the number outlives the probe.
  int port;
  {
    // The probe holds a real port only until the block ends. Its destructor runs before the URL is
    // returned, so a connection to that port is refused instead of being accepted and dropped.
    FakeServices probe;
    port = probe.port();
  }
  return fmt::format("http://127.0.0.1:{}/x", port);
}


// Answers every connection with the same raw bytes and closes it: for answers no HTTP library
// would write, such as a body cut short.
class RawServer {
 public:
  // The socket is bound, listening and its port known before the thread starts, so a client may
  // connect as soon as the constructor returns: the kernel queues the connection until accept
  // takes it.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname reads back the choice below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    // Serves one connection at a time. A single recv of up to 4096 bytes takes the request in
    // before the reply goes out, and MSG_NOSIGNAL keeps a client that has already gone from ending
    // the process with SIGPIPE.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        // The only way out of the loop: accept fails once the destructor has shut the listening
        // socket down.
        if (client < 0) return;
        char buffer[4096];
        (void)::recv(client, buffer, sizeof buffer, 0);
        (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // Closing a listening socket does not by itself wake a thread blocked in accept on Linux, so
  // shutdown comes first. Without it the join could wait forever, and without the join the
  // destructor of a running std::thread would terminate the process.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/raw", port_); }

 private:
  // Read by the serving thread for each connection and not changed after construction, so it needs
  // no lock.
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_network_status(); }
  void TearDown() override { clear_network_status(); }
  std::string url(std::string_view path) const { return fake.base_url() + std::string(path); }

  FakeServices fake;
  test::FakeRetryTime retry_time;
  // Refers to the list inside retry_time, so it must be declared after it. Clearing it through
  // this name clears the recorder's own list. The entries are seconds, in the order the waits were
  // asked for.
  Waits& waits = retry_time.waits;
};

// Lets a table row name the request function it wants, since the functions differ in arguments and
// result type.
enum class Call { GetJson, PostJson, PostForm, GetBytes };

// Brings the four request functions to one result type. JSON, form and GET calls pass through
// unchanged, with an empty object or empty form as the body of a POST.
NetResult<Json> call(Call kind, const std::string& url, std::uint32_t attempts) {
  switch (kind) {
    case Call::GetJson:
      return get_json(url, labels::kTelemetry, std::nullopt, attempts);
    case Call::PostJson:
      return post_json(url, labels::kTelemetry, std::nullopt, Json::object(), attempts);
    case Call::PostForm:
      return post_form(url, labels::kTelemetry, std::nullopt, {}, attempts);
    case Call::GetBytes: {
      // The bytes are wrapped as a JSON string so that a row can compare them like any other
      // value: the body "ok" becomes Json("ok"). An error is handed on untouched, which keeps its
      // message, host and label comparable too.
      auto bytes = get_bytes(url, labels::kTelemetry, std::nullopt, attempts);
      if (!bytes) return std::unexpected(bytes.error());
      return Json(*bytes);
    }
  }
  // Reached only by a value outside the enumeration; the switch returns for each named one.
  return Json();
}

// Each row fixes what the server answers and how often the caller may try, and checks four results
// together: the value or message, the waits, the number of requests and the registry.
TEST_F(NetTest, RetryMatrix) {
  struct Case {
    const char* name;
    Call kind;
    std::vector<FakeAnswer> answers;
    std::uint32_t attempts;
    // The alternative held decides whether success or failure is expected. JSON can be built from
    // text as well, so rows spell out std::string for a message and Json for a value.
    std::variant<Json, std::string> outcome;  // the value, or the error message
    // Seconds between attempts, one entry fewer than the requests sent.
    Waits waits;
    std::size_t requests;
  };
  // The first two bytes are the gzip magic number, but the third is no valid compression method,
  // so unpacking fails and the raw bytes are used. The control byte and the two stray bytes each
  // turn into one replacement character, which gives three before "oops".
  const std::string bad_gzip = std::string("\x1f\x8b") + "\xff" + "oops";
  // A wait depends on the latest failure and on the attempt's number: 1 then 2 after dropped
  // connections, 1 then 5 after a 503. In the mixed row the second attempt met the 503, so its
  // wait is 5 although the first failure was a drop. The 4xx rows and the 200 rows that are not
  // one JSON value end after a single request. That includes 405, whose message starts with 5xx,
  // so the retry follows the status and not the message.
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
      {"200 empty", Call::PostForm, {FakeAnswer::text(200, "")}, 3, std::string("5xx"), {}, 1},
      {"200 words",
       Call::GetJson,
       {FakeAnswer::text(200, "hello there")},
       3,
       std::string("5xx"),
       {},
       1},
      {"200 two values",
       Call::GetJson,
       {FakeAnswer::text(200, "1 2")},
       3,
       std::string("5xx"),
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
    // Rows use the same path and host, so the waits, the recorded requests and the registry all
    // have to start empty for the exact comparisons below.
    waits.clear();
    fake.clear_requests();
    clear_network_status();
    const std::string method =
        c.kind == Call::PostJson || c.kind == Call::PostForm ? "POST" : "GET";
    // Each row lists exactly as many answers as the requests it expects, so nothing stays queued
    // for the next row.
    fake.script(method, "/matrix", c.answers);
    auto result = call(c.kind, url("/matrix"), c.attempts);
    if (const Json* value = std::get_if<Json>(&c.outcome)) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, *value);
      // A success after failed attempts leaves no trace: the row with a drop and a 503 before its
      // answer must end with an empty registry as well.
      EXPECT_EQ(network_status(), Json::object());
    } else {
      const std::string& message = std::get<std::string>(c.outcome);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, message);
      EXPECT_EQ(result.error().host, "127.0.0.1");
      EXPECT_EQ(result.error().label, "telemetry");
      // The registry keeps the same text as the returned error, body included, under the host
      // without its port.
      EXPECT_EQ(network_status(), (Json{{"127.0.0.1", {{"telemetry", message}}}}));
    }
    EXPECT_EQ(waits, c.waits);
    // Asking for zero attempts still sends one request.
    EXPECT_EQ(fake.requests_to("/matrix").size(), c.requests);
  }
}

// However many attempts a caller asks for, a request ends: attempts are clamped, each wait is
// capped, and no wait ends past the caller's deadline.
TEST_F(NetTest, AttemptsWaitsAndDeadlinesAreBounded) {
  struct Case {
    const char* name;
    // Given to each request by a route instead of a queue, because the number of attempts is what
    // the test wants to find out.
    FakeAnswer answer;  // every attempt's
    std::uint32_t attempts;
    // Kept relative, because the clock's reading is not known until the row runs; none means no
    // deadline.
    std::optional<std::chrono::seconds> deadline;  // from now
    std::string message;
    Waits waits;
  };
  // The clamp is ten attempts, hence nine waits. After a 5xx they are 1, 5, 25, and the next
  // power, 125, is capped at 30; after a drop they double up to 16, and 32 is capped at 30. With
  // 60 seconds, 1 + 5 + 25 = 31 is spent and another 30 would end at 61, so the retries stop. With
  // 10 seconds, 1 + 2 + 4 = 7 is spent and another 8 would end at 15.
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
    // The handler refers to the current row, so each row installs its own before it sends
    // anything.
    fake.route("GET", "/busy", [&](const test::RecordedRequest&) { return c.answer; });
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Read from the retry clock just before the request, so that time spent on earlier rows does
    // not count against this row's limit.
    if (c.deadline) deadline = retry_clock_now() + *c.deadline;
    auto result = get_json(url("/busy"), labels::kTelemetry, std::nullopt,
                           RetryLimits{c.attempts, deadline});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(waits, c.waits);
    // Each wait is followed by another attempt: no wait is made after the last failure, and no
    // retry goes out without one.
    EXPECT_EQ(fake.requests_to("/busy").size(), c.waits.size() + 1);
  }
}

// An error body is outside text that reaches the page and stays in the network status: it
// becomes one short printable line, however large or strange the body.
TEST_F(NetTest, ErrorTextsAreShortPrintableLines) {
  // Builds runs of characters that take several bytes, which the fill constructor of std::string
  // cannot do.
  const auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // The UTF-8 forms of U+FFFD and U+2026, three bytes each; the size matters for the counts below.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string ellipsis = "\xE2\x80\xA6";
  // The text after the status is limited to 400 bytes, not counting the ellipsis. A NUL becomes a
  // three-byte replacement character: 133 of them make 399 bytes and one more would make 402, so
  // the cut comes there. The two-byte letter fits exactly 200 times. A body of exactly 400 bytes
  // stays whole and gets no ellipsis. Line breaks and tabs turn into one blank each, other control
  // characters into the replacement character.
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
    // A single attempt, so that the 503 row is not retried and its one queued answer is enough.
    auto result = get_json(url("/error"), labels::kTelemetry, std::nullopt, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
    // The shortened text is what gets stored, so a large body does not stay in memory through the
    // registry.
    EXPECT_EQ(network_status(), (Json{{"127.0.0.1", {{"telemetry", message}}}}));
  }
}

TEST_F(NetTest, ErrorBodyThatFailsWhileReadingCountsAsEmpty) {
  // The first reply announces 100 bytes and closes after 7. The status line did arrive, so the
  // error stays a 404 and does not become "not reachable", but the fragment is dropped. The second
  // reply announces the 8 bytes it sends and shows that a whole body is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\npartial", "404"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\ncomplete", "404:complete"},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(message);
    // One server per row, since its reply is fixed at construction; it is stopped at the end of
    // the iteration.
    RawServer server(reply);
    auto result = get_json(server.url(), labels::kTelemetry, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
  }
}

TEST_F(NetTest, ProxyTunnelAnswerIsNotTheServersAnswer) {
  // The proxy accepts the tunnel and then goes away: no answer ever came from the server.
  RawServer proxy("HTTP/1.1 200 Connection established\r\n\r\n");
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  // Both spellings are set because HTTP libraries differ in which one they read.
  test::EnvGuard https_proxy("https_proxy", proxy_url);
  test::EnvGuard upper("HTTPS_PROXY", proxy_url);
  // An exemption list inherited from the environment could send the request past the proxy, so
  // neither spelling may carry one.
  test::EnvGuard no_proxy("no_proxy", std::nullopt);
  test::EnvGuard no_proxy_upper("NO_PROXY", std::nullopt);
  // Names under .invalid never resolve in the public DNS, so the proxy is the only party that can
  // answer. If its 200 were taken for the server's, the empty body would give "5xx", as in the
  // retry matrix, instead of "not reachable".
  auto result = get_json("https://velk-proxy-test.invalid/x", labels::kTelemetry, std::nullopt, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "not reachable");
}

TEST_F(NetTest, RefusedConnectionIsRetriedAndNamesTheCallersHost) {
  auto result = get_json(closed_url(), labels::kOrdersFetch, std::nullopt);
  ASSERT_FALSE(result);
  // The text form is the message followed by host and label; the port is not part of the host.
  EXPECT_EQ(to_string(result.error()), "not reachable (127.0.0.1/orders_fetch)");
  // Two waits mean three attempts, which is the default when the caller names no number.
  EXPECT_EQ(waits, (Waits{1, 2}));
}

// A single-use request may have taken effect although no good answer came back, so neither a
// dropped connection nor a 503 may lead to a second sending. The refused connection at the end is
// the contrast: there the retries go on.
TEST_F(NetTest, SingleUseRequestsAreNotResentOnceTheyMayHaveArrived) {
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;
    std::string message;
  };
  // The second answer of each row is a success, so a request that was wrongly sent again would
  // show up as a good result and not just as a higher count.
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
    // Also removes the draining request of the previous row, which went to the same path and would
    // spoil the count of one.
    fake.clear_requests();
    fake.script("POST", "/once", c.answers);
    auto result = post_form(url("/once"), labels::kAuthRefresh, std::nullopt, {{"a", "b"}},
                            kDefaultAttempts, Resend::OnlyUnsent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(fake.requests_to("/once").size(), 1u);
    EXPECT_TRUE(waits.empty());
    // Otherwise the second row's first request would be given the success left over from the first
    // row and never see its 503.
    fake.script("POST", "/once", {});  // the unused answer stays queued; drain it
    (void)post_form(url("/once"), labels::kAuthRefresh, std::nullopt, {}, 1);
  }
  // Nothing reached a server: connecting again is safe.
  waits.clear();
  auto refused = post_form(closed_url(), labels::kAuthRefresh, std::nullopt, {}, kDefaultAttempts,
                           Resend::OnlyUnsent);
  ASSERT_FALSE(refused);
  // The same two waits as for a request without the restriction: OnlyUnsent leaves the retries of
  // a refused connection alone.
  EXPECT_EQ(waits, (Waits{1, 2}));
}

TEST_F(NetTest, RequestBodiesAndHeaders) {
  fake.route("POST", "/echo",
             [](const test::RecordedRequest&) { return FakeAnswer::json(Json::object()); });
  fake.route("GET", "/echo",
             [](const test::RecordedRequest&) { return FakeAnswer::json(Json::object()); });

  // The body is written anew from the parsed value: keys come out sorted, the blank in the array
  // disappears and the accented letter stays as UTF-8 instead of an escape.
  ASSERT_TRUE(post_json(url("/echo"), labels::kBannerFetch, std::nullopt,
                        Json::parse(R"({"b":1,"a":[1, 2],"c":"é"})")));
  // The pairs cover each form rule: a blank becomes a plus, while a plus, an ampersand, a tilde
  // and non-ASCII bytes are percent-encoded; the characters *-._ stay, and an empty value keeps
  // its equals sign. The caller's text/plain is there to be overruled.
  ASSERT_TRUE(post_form(url("/echo"), labels::kAuthExchange,
                        HeaderMap{{"Content-Type", "text/plain"}},
                        {{"a b", "x+y&z"}, {"c", "é~*-._"}, {"empty", ""}}));
  ASSERT_TRUE(post_json(url("/echo"), labels::kBannerFetch,
                        HeaderMap{{"content-type", "application/vnd.velk+json"}}, Json::object()));
  // A line feed in a value could start a new header line and a blank is not allowed in a name, so
  // those two headers are left out while the request itself still goes through. A tab and a byte
  // above 0x7F are allowed in a value.
  ASSERT_TRUE(get_json(url("/echo"), labels::kOrdersFetch,
                       HeaderMap{{"X-Good", "yes\tand \x80"},
                                 {"X-Bad-Value", "line\nfeed"},
                                 {"Bad Name", "v"},
                                 {"Authorization", "Bearer abc"}}));
  const auto sent = fake.requests_to("/echo");
  // The checks below index by sending order, so a missing request has to stop the test here.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].body, R"({"a":[1,2],"b":1,"c":"é"})");
  // Names are looked up in lower case, whatever spelling the caller used.
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(sent[1].body, "a+b=x%2By%26z&c=%C3%A9%7E*-._&empty=");
  EXPECT_EQ(sent[1].headers.at("content-type"), "application/x-www-form-urlencoded");
  // A JSON body keeps the content type its caller gave; a form body never does.
  EXPECT_EQ(sent[2].headers.at("content-type"), "application/vnd.velk+json");
  EXPECT_EQ(sent[3].headers.at("x-good"), "yes\tand \x80");
  EXPECT_EQ(sent[3].headers.at("authorization"), "Bearer abc");
  EXPECT_FALSE(sent[3].headers.contains("x-bad-value"));
  EXPECT_FALSE(sent[3].headers.contains("bad name"));
  // The client adds neither of these of its own accord, so they appear only if a caller passes
  // them.
  EXPECT_FALSE(sent[3].headers.contains("accept-encoding"));
  EXPECT_FALSE(sent[3].headers.contains("user-agent"));
}

TEST_F(NetTest, RedirectsKeepCredentialsWithTheirHost) {
  fake.route("GET", "/landing", [](const test::RecordedRequest&) {
    return FakeAnswer::json(Json{{"at", "landing"}});
  });
  // Builds an empty answer with a Location header; the target may be a bare path, which is
  // resolved against the URL that was asked.
  const auto redirect_to = [](std::string target, int status = 302) {
    return with_header(FakeAnswer::text(status, ""), "Location", std::move(target));
  };
  const HeaderMap auth{{"Authorization", "Bearer secret"}};

  fake.script("GET", "/same", {redirect_to("/landing")});
  auto same = get_json(url("/same"), labels::kOrdersFetch, auth);
  ASSERT_TRUE(same) << same.error().message;
  // The target is on the same host, so the header goes along. The last recorded request is read
  // because /landing is asked several times in this test.
  EXPECT_EQ(fake.requests_to("/landing").back().headers.at("authorization"), "Bearer secret");

  // The same server and port under another name. Hosts are compared as written in the URL and not
  // by the address they lead to, so this counts as leaving the host and the credentials stay
  // behind.
  const std::string other = fmt::format("http://localhost:{}/landing", fake.port());
  fake.script("GET", "/other", {redirect_to(other, 307)});
  auto moved = get_json(url("/other"), labels::kOrdersFetch, auth);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_FALSE(fake.requests_to("/landing").back().headers.contains("authorization"));

  // A POST answered with 303 goes on as a GET without its body.
  fake.script("POST", "/post", {redirect_to("/landing", 303)});
  ASSERT_TRUE(post_json(url("/post"), labels::kTelemetry, std::nullopt, Json{{"a", 1}}));
  EXPECT_EQ(fake.requests_to("/landing").back().method, "GET");

  // Never to plain http outside this machine; the failure is recorded under the caller's host.
  fake.script("GET", "/leave", {redirect_to("http://example.com/steal")});
  // One attempt, because a refused redirect is reported as "not reachable", a failure that is
  // otherwise retried. The error names the host the caller asked and not example.com.
  auto refused = get_json(url("/leave"), labels::kOrdersFetch, auth, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not reachable");
  EXPECT_EQ(refused.error().host, "127.0.0.1");

  // Ten redirects are followed: the first request plus ten more make 11, and the eleventh redirect
  // ends the chain. Twelve answers are queued so that the count shows the limit and not an empty
  // queue.
  std::vector<FakeAnswer> loop(12, redirect_to("/loop"));
  fake.script("GET", "/loop", loop);
  auto looping = get_json(url("/loop"), labels::kOrdersFetch, std::nullopt, 1);
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().message, "not reachable");
  EXPECT_EQ(fake.requests_to("/loop").size(), 11u);
}

TEST_F(NetTest, UnusableUrlsFailBeforeSending) {
  struct Case {
    const char* url;
    const char* host;
    const char* message;
  };
  // The host is reported as far as the URL has one, even when its scheme cannot be used. Plain
  // http is turned down here because of the host; the other tests use it with 127.0.0.1.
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
    // The default number of attempts applies, yet nothing is waited for: a URL that cannot be used
    // will not improve by trying again.
    EXPECT_TRUE(waits.empty());
  }
}

TEST_F(NetTest, GetResponseHandsOverTheBodyUnread) {
  // Long enough that reading it is worth a loop; the pieces must join up to exactly these bytes.
  const std::string big(300000, 'z');
  fake.script("GET", "/file", {FakeAnswer::text(200, big)});
  auto response = get_response(url("/file"), labels::kUpdateDownload, std::nullopt);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("Content-Type"), "text/plain");
  std::string body;
  for (;;) {
    // An empty chunk marks the end of the body, while a failed read is an error in the result, so
    // the two have to be told apart before the loop stops.
    auto chunk = response->read_chunk();
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    body += *chunk;
  }
  EXPECT_EQ(body, big);

  // A success is the caller's to record; a failure is recorded at once.
  record_host_error({"update_download", "127.0.0.1", "earlier failure", NetFailure::NotAsked, 0, {}});
  fake.script("GET", "/file", {FakeAnswer::text(200, "x")});
  ASSERT_TRUE(get_response(url("/file"), labels::kUpdateDownload, std::nullopt));
  // The earlier failure survives a good response because the body is still to be read and may yet
  // fail. The functions that read the whole body themselves clear it on success.
  EXPECT_EQ(network_status(), (Json{{"127.0.0.1", {{"update_download", "earlier failure"}}}}));
}

TEST_F(NetTest, BodyLimitAndByteBudget) {
  // A JSON text of exactly n bytes.
  const auto body_of = [](std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };
  // Each row: the body's length, the limit, what the budget has left (none: no budget), and
  // the message it is refused with (null: taken). A refusal names the limit, never "5xx".
  const std::string past_budget = "too large: the answer is larger than what the task may still receive";
  // The limit belongs to one answer, the budget is shared and shrinks with use; whichever is
  // broken decides the wording. A limit of whole KiB is written that way, so 2048 reads "2 KiB"
  // while 1000 stays in bytes.
  const struct {
    const char* name;
    std::size_t length;
    std::size_t max_bytes;
    // None also means that no budget is passed at all, which differs from a budget with nothing
    // left.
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
    // Built anew for each row, because a request writes to it. The value 0 for a row without a
    // budget is never used, as that row passes a null pointer.
    ByteBudget budget{c.budget.value_or(0)};
    auto answer = get_json(url("/doc"), labels::kOrderDetails, std::nullopt, 1,
                           BodyLimit{c.max_bytes, c.budget ? &budget : nullptr});
    const bool taken = c.refused == nullptr;
    EXPECT_EQ(answer.has_value(), taken);
    if (!taken) {
      EXPECT_EQ(answer.error().message, c.refused);
      // Limit and budget share one kind; only the message tells them apart.
      EXPECT_EQ(answer.error().kind, NetFailure::TooManyBytes);
      // The network status tells the same.
      EXPECT_EQ(network_status().at("127.0.0.1").at("order_details"), c.refused);
    }
    if (c.budget) {
      // Taken: the budget pays for it. Refused for the budget: it is spent.
      const bool over_budget = !taken && c.length <= c.max_bytes;
      // Three outcomes: 800 bytes taken from 900 leave 100; 901 bytes against 900 leave 0 and set
      // the flag; 1001 bytes past the limit of 1000 leave a budget of 5000 as it was, because that
      // refusal is not the budget's doing.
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
    // The exact code, such as 503, where the message only says 5xx; 0 when the failure is not
    // about a status.
    long status;
    // The body text as it stands in the message, without the status before it, and with the same
    // cut and ellipsis.
    std::string body;
    std::string message;
  };
  const std::string long_body(600, 'b');
  // A 200 answer that is not JSON has the bare message "5xx", like an empty server error, so only
  // its kind and its status of 0 tell them apart. The two unusable URLs queue no answers, since
  // their requests never leave and the queue would spill into a later row.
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
       NetFailure::NotAsked, 0, "", "5xx"},
      {"a URL that does not parse", "nonsense", {}, NetFailure::NotSent, 0, "", "invalid url"},
      {"a URL in the clear", "http://example.com/x", {}, NetFailure::NotSent, 0, "",
       "https required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("GET", "/kind", c.answers);
    // A single attempt, so that the one answer queued for a row decides its result.
    auto result = get_json(c.url, labels::kOrderDetails, std::nullopt, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().body, c.body);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST_F(NetTest, ValueLimitAndValueBudget) {
  // A JSON text of exactly n values: an array of n - 1 zeros.
  const auto body_of = [](std::size_t n) {
    // The array counts as a value itself, so the loop starts at 1 and adds n - 1 zeros: for n = 3
    // the text is [0,0].
    std::string text = "[";
    for (std::size_t i = 1; i < n; ++i) text += i == 1 ? "0" : ",0";
    return text + "]";
  };
  // The limit of 80,000 bytes allows 10,000 values; each row: the values, what the budget has
  // left of values (none: no budget), and whether the answer is taken.
  constexpr std::size_t kMaxBytes = 10'000 * kBytesPerValue;
  // Zeros keep the text short: 10,001 values take 20,001 bytes, well within the 80,000 allowed, so
  // a refusal can only come from the count of values.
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
    // The byte part is a full MiB, more than any row needs, so that only the part for values can
    // run out.
    ByteBudget budget{1u << 20, c.budget.value_or(0)};
    auto answer = get_json(url("/doc"), labels::kOrderDetails, std::nullopt, 1,
                           BodyLimit{kMaxBytes, c.budget ? &budget : nullptr});
    EXPECT_EQ(answer.has_value(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(answer.error().message, c.refusal);
      // Too many values have a kind of their own, apart from too many bytes.
      EXPECT_EQ(answer.error().kind, NetFailure::TooManyValues);
    }
    if (c.budget) {
      const bool over_budget = !c.taken && c.values <= 10'000;
      // Taking 900 of 900 leaves 0 without setting the flag, while 901 of 900 leaves 0 and sets
      // it; so an empty budget alone does not mean that it was exceeded. A refusal by the limit
      // costs nothing.
      EXPECT_EQ(budget.values_left,
                c.taken ? *c.budget - c.values : over_budget ? 0 : *c.budget);
      EXPECT_EQ(budget.exceeded, over_budget);
    }
  }
}

// The client's port identifies the TCP connection: two requests that report the same port used the
// same one. The promises force an order in which the first connection is idle and open while a
// second thread sends its request.
TEST(HttpConnections, ReusedWithinOneThreadOnly) {
  // A server that keeps connections open and answers with the client's port.
  httplib::Server server;
  server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "application/json");
  });
  // Binding before the serving thread starts makes the port known here, and the loop below holds
  // back the first request until the server runs.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string url = fmt::format("http://127.0.0.1:{}/port", port);
  const auto port_of_next_request = [&] {
    auto answer = get_json(url, labels::kTelemetry, std::nullopt);
    EXPECT_TRUE(answer);
    // A failed request gives -1, which is no port. The check above cannot be an ASSERT, since that
    // returns without a value and this function has one.
    return answer ? answer->get<int>() : -1;
  };
  // Written by other threads without a lock; each is read only after its thread has been joined.
  int first = 0, again = 0, other = 0;
  std::promise<void> first_done, other_done;
  // Both requests have to come from one thread that stays alive in between, as the connection
  // belongs to the thread.
  std::thread worker([&] {
    first = port_of_next_request();
    first_done.set_value();
    other_done.get_future().wait();
    again = port_of_next_request();
  });
  // The first thread's connection lies idle meanwhile; another thread must not take it.
  first_done.get_future().wait();
  // Joined at once, so the second thread's request is over before the worker is allowed to go on.
  std::thread([&] { other = port_of_next_request(); }).join();
  other_done.set_value();
  worker.join();
  // Stopping makes the listening call return; without it the join of the serving thread would not
  // end.
  server.stop();
  serving.join();
  EXPECT_EQ(again, first);  // sequential requests of a thread keep their connection
  EXPECT_NE(other, first);
}

TEST(DecodeBody, GzipDetection) {
  struct Case {
    const char* name;
    // The Content-Encoding header as received, or none if there was no such header.
    std::optional<std::string> encoding;
    std::string body;
    std::string text;
  };
  const std::string packed = gzip("inner");
  // The bytes decide along with the header: a packed body is unpacked even under a header in
  // capitals, and a plain body comes through although the header says gzip. Some literals are
  // split because a following b would be read as one more digit of the hex escape.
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
    // An empty text marks the row whose exact result is not spelled out. Its unpacked content is
    // one invalid byte, so the unpacked form is given up; had it been kept, the result would be a
    // single replacement character.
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
  // The first pair with exactly this name wins, so "codes" does not match and the second "code" is
  // ignored. A name without an equals sign gives an empty string, which is different from a
  // missing one. The search stops at the fragment. A plus becomes a blank, a byte that is not
  // UTF-8 becomes a replacement character, and a broken escape such as %zz stays as written.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"https://h/void/callback?code=abc&state=", "code", "abc"},
      {"https://h/void/callback?state=&code=a%2Fb+c&code=second", "code", "a/b c"},
      {"https://h/void/callback?codes=1&code", "code", ""},
      {"https://h/void/callback?x=1#code=2", "code", std::nullopt},
      {"https://h/void/callback#frag?code=3", "code", std::nullopt},
      {"https://h/void/callback", "code", std::nullopt},
      {"https://h/void/callback?code=a%FFb%zz", "code", "a\xef\xbf\xbd" "b%zz"},
  };
  for (const auto& [url, key, value] : cases) EXPECT_EQ(query_value(url, key), value) << url;
}

TEST(StatusCodeText, Table) {
  // Six codes have a text of their own. The rest fall back to "5xx" even when they are no server
  // errors, as 405 and 304 show.
  const std::pair<long, const char*> cases[] = {{400, "400"}, {401, "401"}, {403, "403"},
                                                {404, "404"}, {422, "422"}, {429, "429"},
                                                {405, "5xx"}, {304, "5xx"}, {503, "5xx"}};
  for (auto [status, text] : cases) EXPECT_EQ(status_code_text(status), text) << status;
}

TEST(UrlHost, SerialisesHostsLikeTheUrlParser) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Auth.Zezuv.COM:8443/x?y", "auth.zezuv.com"},
      {"http://127.0.0.1:9/", "127.0.0.1"},
      {"http://[::1]:8080/a", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[::FFFF:1.2.3.4]/", "[::ffff:102:304]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"https://B\xc3\xbc" "cher.Example/", "xn--bcher-kva.example"},
      {"https://B\xc3\x9c" "CHER.example/", "xn--bcher-kva.example"},
      {"https://a%41.com/", "aa.com"},
      {"not a url", "unknown-host"},
      {"", "unknown-host"},
      {"file:///tmp/x", "unknown-host"},
      // Blanks and controls around a URL and tabs or line breaks inside it are not part of it.
      {" \thttps://A.example/x \n", "a.example"},
      {"https://a.exa\tmple/\r\n", "a.example"},
      // A backslash before the query is a slash, so what follows it is the path.
      {"https://example.com\\@evil.com/", "example.com"},
      {"https:\\\\example.com\\x", "example.com"},
      {"https://example.com/x?q=\\@evil.com", "example.com"},
      // Any run of slashes, none included, introduces the host of a web scheme.
      {"http:example.com", "example.com"},
      {"https:/example.com/x", "example.com"},
      {"https:///example.com", "example.com"},
      // A host ending in a number is an IPv4 address in one of its number forms, or nothing.
      {"http://1.2.3.4./", "1.2.3.4"},
      {"http://017700000001/", "127.0.0.1"},
      {"http://0x7F000001/", "127.0.0.1"},
      {"http://4294967295/", "255.255.255.255"},
      {"http://4294967296/", "unknown-host"},
      {"http://1.2.3.09/", "unknown-host"},
      {"http://256.0.0.1/", "unknown-host"},
      {"http://1.2.3.4.5/", "unknown-host"},
      {"http://foo.1/", "unknown-host"},
      {"http://foo.0x/", "unknown-host"},
      {"http://1.foo/", "1.foo"},
      // The standard has no IPv6 zone ids.
      {"http://[fe80::1%25eth0]/", "unknown-host"},
      // A blank after the host is percent-encoded; a blank inside the host leaves no host.
      {"https://Dl.example/velk update.zip", "dl.example"},
      {"https://dl.example?q=a b#c d", "dl.example"},
      {"https://user name@dl.example/", "dl.example"},
      {"https://d l.example/x", "unknown-host"},
  };
  for (auto [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
  // A blank becomes %20 in the path, the query and the fragment alike, unlike in a form body,
  // where it becomes a plus.
  EXPECT_EQ(serialize_url("https://dl.example/a b/c?d e#f g"),
            "https://dl.example/a%20b/c?d%20e#f%20g");
}

TEST(NetworkStatus, RecordsLastFailurePerHostAndLabel) {
  clear_network_status();
  EXPECT_EQ(network_status(), Json::object());
  record_host_error({"auth_exchange", "a.example", "400", NetFailure::NotAsked, 0, {}});
  record_host_error({"auth_refresh", "a.example", "5xx", NetFailure::NotAsked, 0, {}});
  // Overwrites the 5xx before it, since one message is kept per host and label.
  record_host_error({"auth_refresh", "a.example", "not reachable", NetFailure::NotAsked, 0, {}});
  record_host_error({"x", "B.example", "1", NetFailure::NotAsked, 0, {}});
  // Keys are ordered by byte value, which puts the capital B before a; errors keep the spelling of
  // the host they are given.
  EXPECT_EQ(
      compact_json(network_status()),
      R"({"B.example":{"x":"1"},"a.example":{"auth_exchange":"400","auth_refresh":"not reachable"}})");
  record_host_ok("auth_refresh", "https://A.EXAMPLE:444/token");
  EXPECT_EQ(network_status()["a.example"], (Json{{"auth_exchange", "400"}}));
  record_host_ok("auth_exchange", "https://a.example/");
  // Clearing an unknown host must not leave an empty entry behind, which the check on
  // nobody.example would find.
  record_host_ok("auth_exchange", "https://nobody.example/");
  EXPECT_FALSE(network_status().contains("a.example"));
  EXPECT_FALSE(network_status().contains("nobody.example"));
  record_host_error({"telemetry", url_host("nonsense"), "not reachable", NetFailure::NotAsked, 0, {}});
  record_host_ok("telemetry", "other nonsense");
  EXPECT_FALSE(network_status().contains("unknown-host"));
  clear_network_status();
}

TEST(ServiceUrls, OverridesAreWrittenAsTheWebViewWritesThem) {
  // The redirect URI is built on the sign-in base and compared with the web view's URLs.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://Auth.Example.COM", "https://auth.example.com"},
      {"HTTPS://auth.example.com:443/", "https://auth.example.com"},
      {"https://auth.example.com:8443/base//", "https://auth.example.com:8443/base"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"http://auth.example.com", std::nullopt},
      {"https://user@auth.example.com", std::nullopt},
      {"https://auth.example.com/?q=1", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, base] : cases) EXPECT_EQ(canonical_base_url(url), base) << url;
}

// Plain http passes for the loopback names whatever the port. The host must match as a whole:
// 127.0.0.1.example.com is an ordinary domain name that merely starts like the loopback address,
// so a prefix comparison would let it through.
TEST(ServiceUrls, OverridesMustBeSecureOrLoopback) {
  EXPECT_TRUE(is_secure_or_loopback_url("https://auth.example.com"));
  EXPECT_TRUE(is_secure_or_loopback_url("http://127.0.0.1:8787"));
  EXPECT_TRUE(is_secure_or_loopback_url("http://localhost:8787"));
  EXPECT_TRUE(is_secure_or_loopback_url("http://[::1]:1"));
  EXPECT_FALSE(is_secure_or_loopback_url("http://auth.example.com"));
  EXPECT_FALSE(is_secure_or_loopback_url("http://127.0.0.1.example.com"));
  EXPECT_FALSE(is_secure_or_loopback_url("http://localhost.example.com"));
}

}  // namespace
}  // namespace velk
