#pragma once
// A loopback fake of the remote services: the sign-in service (authorize page that redirects to
// the callback with a code, token endpoint for both grants) and whatever routes later tests add.
// It records every request and can answer scripted failures: statuses, bodies, delays and
// dropped connections. Runs in-process for tests, or standalone (fake_services_main.cpp).
#include <chrono>
#include <condition_variable>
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
struct Response;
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
  // Send this many bytes of the body, then nothing more until release_stalls() (or 10 s), then
  // close the connection.
  std::optional<std::size_t> stall_after;
  // Send the body one byte at a time, this long apart, until it ends or release_stalls() (or
  // 10 s) ends the connection.
  std::optional<std::chrono::milliseconds> trickle_every;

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

  // Lets every answer held by `stall_after` go on (to its end of connection).
  void release_stalls();
  // Holds every answer this long before it goes out, on top of its own delay: a slow service.
  void set_answer_delay(std::chrono::milliseconds delay);

  // --- the project's web service: update manifest and archive, banners ---
  // Publishes `archive` at "/downloads/<file>" and a manifest naming it, with its size and
  // digest, for all three platforms. The fake starts with version "1.5.0" of a small archive
  // holding an installer that does nothing.
  void publish_update(const std::string& latest, const std::string& file, std::string archive);
  // The URL of a published file.
  [[nodiscard]] std::string download_url(const std::string& file) const;
  // The manifest as published, to be changed and set again.
  [[nodiscard]] Json update_manifest() const;
  void set_update_manifest(Json manifest);
  // The banner that "/get/banner.php" answers (default: one banner with id 1); null answers null.
  void set_banner(Json banner);

  // --- the sign-in service ---
  void set_account(FakeAccount account);
  // The state the authorize page sends back instead of the one it was given.
  void set_authorize_state_override(std::optional<std::string> state);
  // A refresh token the token endpoint accepts.
  [[nodiscard]] std::string issue_refresh_token();
  // A signed-looking JWT with the given payload.
  [[nodiscard]] static std::string make_jwt(const Json& payload);
  // Every access token handed out so far is refused from now on (the owner API answers 401), as
  // when the account's session was ended elsewhere; with `refresh_too`, so are the refresh tokens.
  void revoke_tokens(bool refresh_too);
  // Whether the owner API refuses this access token.
  [[nodiscard]] bool access_token_revoked(const std::string& token) const;

 private:
  FakeAnswer handle(const RecordedRequest& request);
  void install_sign_in();
  void install_telemetry();
  void install_web_service();
  void hold_answer(httplib::Response& res, FakeAnswer answer);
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
  std::set<std::string> access_tokens_;
  std::set<std::string> revoked_access_tokens_;
  int counter_ = 0;
  std::chrono::milliseconds answer_delay_{0};
  // Answers held back by stall_after.
  std::mutex stall_mutex_;
  std::condition_variable stall_released_;
  bool stalls_released_ = false;
  // The web service.
  Json manifest_;
  std::map<std::string, std::string> downloads_;  // file -> bytes
  Json banner_;
};

}  // namespace velk::test
