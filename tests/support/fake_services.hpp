#pragma once
// A loopback fake of the remote services: the sign-in service (authorize page that redirects to
// the callback with a code, token endpoint for both grants) and whatever routes later tests add.
// It records every request and can answer scripted failures: statuses, bodies, delays and
// dropped connections. Runs in-process for tests, or standalone (fake_services_main.cpp).
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net.hpp"
#include "util/json.hpp"

namespace httplib {
class Server;
}

namespace velk::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;                           // raw, without "?"
  std::map<std::string, std::string> params;   // decoded query pairs (first of each name)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Decoded pairs of an application/x-www-form-urlencoded body.
  [[nodiscard]] std::map<std::string, std::string> form() const;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  // Close the connection after reading the request, without any answer.
  bool drop = false;

  static FakeAnswer json(const Json& value, int status = 200);
  static FakeAnswer text(int status, std::string body);
  static FakeAnswer dropped();
};

// What the fake sign-in service hands out.
struct FakeAccount {
  std::string subject = "fake-user-1";
  std::int64_t lifetime_seconds = 3600;
  bool rotate_refresh_tokens = true;
};

class FakeServices {
 public:
  using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

  // Listens on 127.0.0.1 (port 0 picks a free one).
  explicit FakeServices(int port = 0);
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string base_url() const;
  // Every service base URL pointed at this server.
  [[nodiscard]] ServiceUrls urls() const;

  // Adds or replaces the handler of an exact method and path.
  void route(const std::string& method, const std::string& path, Handler handler);
  // Queues answers for a method and path; they are used up in order before the route answers.
  void script(const std::string& method, const std::string& path, std::vector<FakeAnswer> answers);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();

  // --- the sign-in service ---
  void set_account(FakeAccount account);
  // The state the authorize page sends back instead of the one it was given.
  void set_authorize_state_override(std::optional<std::string> state);
  // A refresh token the token endpoint accepts.
  [[nodiscard]] std::string issue_refresh_token();
  // A signed-looking JWT with the given payload.
  [[nodiscard]] static std::string make_jwt(const Json& payload);

 private:
  FakeAnswer handle(const RecordedRequest& request);
  void install_sign_in();
  void install_telemetry();
  Json token_answer();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, Handler> routes_;                   // "METHOD path"
  std::map<std::string, std::deque<FakeAnswer>> scripted_;  // "METHOD path"
  FakeAccount account_;
  std::optional<std::string> state_override_;
  std::map<std::string, std::string> codes_;  // code -> challenge
  std::set<std::string> refresh_tokens_;
  int counter_ = 0;
};

}  // namespace velk::test
