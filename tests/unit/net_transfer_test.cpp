// One transfer against real loopback servers: connections kept within a thread, redirects and
// the credentials they may carry, a proxy's tunnel answer, and bodies handed over unread or cut
// short while read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <httplib.h>
#include <thread>

#include "net.hpp"
#include "net_fixture.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {

using test::FakeAnswer;
using test::NetTest;
using test::with_header;

// Answers every connection with the same raw bytes and closes it: for answers no HTTP library
// would write, such as a body cut short.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[4096];
        (void)::recv(client, buffer, sizeof buffer, 0);
        (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/raw", port_); }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(NetTest, ErrorBodyThatFailsWhileReadingCountsAsEmpty) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\npartial", "404"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\ncomplete", "404:complete"},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(message);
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
  test::EnvGuard https_proxy("https_proxy", proxy_url);
  test::EnvGuard upper("HTTPS_PROXY", proxy_url);
  test::EnvGuard no_proxy("no_proxy", std::nullopt);
  test::EnvGuard no_proxy_upper("NO_PROXY", std::nullopt);
  auto result = get_json("https://velk-proxy-test.invalid/x", labels::kTelemetry, std::nullopt, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "not reachable");
}

TEST_F(NetTest, RedirectsKeepCredentialsWithTheirHost) {
  fake.route("GET", "/landing", [](const test::RecordedRequest&) {
    return FakeAnswer::json(Json{{"at", "landing"}});
  });
  const auto redirect_to = [](std::string target, int status = 302) {
    return with_header(FakeAnswer::text(status, ""), "Location", std::move(target));
  };
  const HeaderMap auth{{"Authorization", "Bearer secret"}};

  fake.script("GET", "/same", {redirect_to("/landing")});
  auto same = get_json(url("/same"), labels::kOrdersFetch, auth);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(fake.requests_to("/landing").back().headers.at("authorization"), "Bearer secret");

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
  auto refused = get_json(url("/leave"), labels::kOrdersFetch, auth, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not reachable");
  EXPECT_EQ(refused.error().host, "127.0.0.1");

  std::vector<FakeAnswer> loop(12, redirect_to("/loop"));
  fake.script("GET", "/loop", loop);
  auto looping = get_json(url("/loop"), labels::kOrdersFetch, std::nullopt, 1);
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().message, "not reachable");
  EXPECT_EQ(fake.requests_to("/loop").size(), 11u);
}

TEST_F(NetTest, GetResponseHandsOverTheBodyUnread) {
  const std::string big(300000, 'z');
  fake.script("GET", "/file", {FakeAnswer::text(200, big)});
  auto response = get_response(url("/file"), labels::kUpdateDownload, std::nullopt);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("Content-Type"), "text/plain");
  std::string body;
  for (;;) {
    auto chunk = response->read_chunk();
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    body += *chunk;
  }
  EXPECT_EQ(body, big);

  // A success is the caller's to record; a failure is recorded at once.
  record_host_error({"update_download", "127.0.0.1", "earlier failure", NetFailure::Refused, 0, {}});
  fake.script("GET", "/file", {FakeAnswer::text(200, "x")});
  ASSERT_TRUE(get_response(url("/file"), labels::kUpdateDownload, std::nullopt));
  EXPECT_EQ(network_status(), (Json{{"127.0.0.1", {{"update_download", "earlier failure"}}}}));
}

TEST(HttpConnections, ReusedWithinOneThreadOnly) {
  // A server that keeps connections open and answers with the client's port.
  httplib::Server server;
  server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string url = fmt::format("http://127.0.0.1:{}/port", port);
  const auto port_of_next_request = [&] {
    auto answer = get_json(url, labels::kTelemetry, std::nullopt);
    EXPECT_TRUE(answer);
    return answer ? answer->get<int>() : -1;
  };
  int first = 0, again = 0, other = 0;
  std::promise<void> first_done, other_done;
  std::thread worker([&] {
    first = port_of_next_request();
    first_done.set_value();
    other_done.get_future().wait();
    again = port_of_next_request();
  });
  // The first thread's connection lies idle meanwhile; another thread must not take it.
  first_done.get_future().wait();
  std::thread([&] { other = port_of_next_request(); }).join();
  other_done.set_value();
  worker.join();
  server.stop();
  serving.join();
  EXPECT_EQ(again, first);  // sequential requests of a thread keep their connection
  EXPECT_NE(other, first);
}

}  // namespace
}  // namespace velk
