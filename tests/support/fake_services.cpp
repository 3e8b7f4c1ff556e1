/*
 * Runs an HTTP server on a loopback port and answers from tables that tests can change at run
 * time. Each request is recorded first, then answered by the next scripted answer for its method
 * and path, else by the registered handler, else with 404; delays, drops and held-back bodies are
 * applied to the result at the end. Sign-in keeps its codes and tokens in the same object, so a
 * code from the authorize page can be exchanged later and a token can be revoked. mutex_ guards
 * the tables and is released before a handler is called, since handlers lock it themselves; a
 * second mutex serves only the held-back answers.
 */
#include "support/fake_services.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "commands/auth.hpp"
#include "support/zip_builder.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace velk::test {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value of a query or form. A '%' without two hex digits after it is kept as
// it stands: "a%20b+c" gives "a b c", while "50%" and "%zz" come out unchanged.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays part of its value. emplace keeps the
// first of repeated names, and a name without '=' gets an empty value: "a=1&&a=2&b" gives a = "1"
// and b = "".
std::map<std::string, std::string> parse_pairs(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    out.emplace(form_decode(pair.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Shuts the server side of the connection the request came on, so the client gets no answer.
void drop_connection(int server_port, int client_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and also the "." and ".." entries, which atoi turns into 0.
    if (fd <= 2) continue;
    // The port pair identifies the server's end. When the client runs in the same process, its own
    // socket is in this list too, but with the two ports the other way round, so it does not
    // match.
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != server_port) {
      continue;
    }
    // The size is both input and output of these calls, so it is set again before the second one.
    // The listening socket has the right local port but no peer, so getpeername fails and it is
    // left open.
    size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        ntohs(peer.sin_port) != client_port) {
      continue;
    }
    ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(dir);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::map<std::string, std::string> RecordedRequest::form() const { return parse_pairs(body); }

FakeAnswer FakeAnswer::json(const Json& value, int status) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = compact_json(value);
  return answer;
}

FakeAnswer FakeAnswer::text(int status, std::string body) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = "text/plain";
  return answer;
}

// The status stays at its default of 200, but it is not sent: the server looks at `drop` before it
// uses the status.
FakeAnswer FakeAnswer::dropped() {
  FakeAnswer answer;
  answer.drop = true;
  return answer;
}

FakeServices::FakeServices(int port) : server_(std::make_unique<httplib::Server>()) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    // The query is taken from the raw target so that tests can also check how the client encoded
    // it.
    if (auto q = req.target.find('?'); q != std::string::npos) {
      recorded.query = req.target.substr(q + 1);
      recorded.params = parse_pairs(recorded.query);
    }
    for (const auto& [name, value] : req.headers) recorded.headers.emplace(lower(name), value);
    recorded.body = req.body;
    {
      // Recorded before the answer is made, so requests() also shows requests that are still
      // delayed, held back or dropped.
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    // Must run without mutex_, which handle and many handlers lock.
    FakeAnswer answer = handle(recorded);
    std::chrono::milliseconds delay = answer.delay;
    {
      // The general delay is added to the answer's own: 200 ms and 50 ms hold it for 250 ms. The
      // sleep comes after the lock is released, so other requests are not held up by it.
      std::lock_guard lock(mutex_);
      delay += answer_delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (answer.drop) {
      // The connection is already shut down when the handler returns, so the status set next does
      // not reach the client.
      drop_connection(port_, req.remote_port);
      res.status = 500;
      return;
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.stall_after || answer.trickle_every) {
      hold_answer(res, std::move(answer));
      return;
    }
    res.set_content(answer.body, answer.content_type);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Delete(".*", serve);
  // One request per connection: the client never reuses one, so a dropped connection is always
  // seen as the failure of exactly one request.
  server_->set_keep_alive_max_count(1);
  // bind_to_any_port returns the port it chose. A fixed port that is taken becomes -1, and the
  // check below turns it into an exception before any thread is started.
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("the fake services could not listen");
  // Has to follow the bind, because the manifest it publishes contains a URL with port_.
  install_web_service();
  // The socket is already bound, so the thread only has to listen. The loop below waits for it, so
  // that the constructor returns with a server that takes requests and that the destructor can
  // stop.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  install_sign_in();
  install_telemetry();
}

FakeServices::~FakeServices() {
  // Comes first because a held-back answer can wait up to 10 seconds, and the join below would
  // wait with it.
  release_stalls();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeServices::set_answer_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  answer_delay_ = delay;
}

std::string FakeServices::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

ServiceUrls FakeServices::urls() const {
  const std::string base = base_url();
  // All services can share one address because requests are told apart by method and path alone.
  return ServiceUrls{base, base, base, base, base};
}

// May be called while the server runs. A request already being answered keeps its own copy of the
// old handler.
void FakeServices::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[method + " " + path] = std::move(handler);
}

// Appends to what is still queued. With two answers queued, the first two requests get them and
// the third reaches the route; the path needs no route for this to work.
void FakeServices::script(const std::string& method, const std::string& path,
                          std::vector<FakeAnswer> answers) {
  std::lock_guard lock(mutex_);
  auto& queue = scripted_[method + " " + path];
  for (auto& answer : answers) queue.push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeServices::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeServices::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeServices::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Affects tokens issued from now on; those already handed out keep the subject and expiry written
// into them.
void FakeServices::set_account(FakeAccount account) {
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
}

void FakeServices::set_authorize_state_override(std::optional<std::string> state) {
  std::lock_guard lock(mutex_);
  state_override_ = std::move(state);
}

// The counter is shared with the codes and the token endpoint, so no number is used twice.
std::string FakeServices::issue_refresh_token() {
  std::lock_guard lock(mutex_);
  std::string token = fmt::format("fake-refresh-{}", ++counter_);
  refresh_tokens_.insert(token);
  return token;
}

// The third part is a fixed text, so the token can be split and its payload read, but its
// signature cannot be verified.
std::string FakeServices::make_jwt(const Json& payload) {
  return base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         base64url_encode(compact_json(payload)) + "." + base64url_encode("not-a-signature");
}

void FakeServices::revoke_tokens(bool refresh_too) {
  std::lock_guard lock(mutex_);
  // merge moves the tokens over, which leaves tokens issued later valid. Unused authorization
  // codes are not touched, so a sign-in under way can still finish.
  revoked_access_tokens_.merge(access_tokens_);
  access_tokens_.clear();
  if (refresh_too) refresh_tokens_.clear();
}

bool FakeServices::access_token_revoked(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return revoked_access_tokens_.contains(token);
}

FakeAnswer FakeServices::handle(const RecordedRequest& request) {
  // The handler is copied out so that it can be called after the lock ends; calling it under the
  // lock would deadlock in handlers that take mutex_, such as the authorize page.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    const std::string key = request.method + " " + request.path;
    // A used-up queue stays in the map, so emptiness is checked as well as presence.
    if (auto it = scripted_.find(key); it != scripted_.end() && !it->second.empty()) {
      FakeAnswer answer = std::move(it->second.front());
      it->second.pop_front();
      return answer;
    }
    if (auto it = routes_.find(key); it != routes_.end()) handler = it->second;
  }
  if (!handler) return FakeAnswer::text(404, "no such route");
  return handler(request);
}

// Called with mutex_ held.
Json FakeServices::token_answer() {
  const std::int64_t now = unix_now();
  std::string refresh = fmt::format("fake-refresh-{}", ++counter_);
  refresh_tokens_.insert(refresh);
  // The "n" claim makes tokens issued within the same second differ. Without it they could be
  // identical, and revoking one would also refuse its successor.
  std::string access = make_jwt(Json{{"sub", account_.subject},
                                     {"iat", now},
                                     {"exp", now + account_.lifetime_seconds},
                                     {"n", counter_}});
  access_tokens_.insert(access);
  return Json{{"access_token", std::move(access)},
              {"refresh_token", refresh},
              {"id_token", make_jwt(Json{{"sub", account_.subject}})},
              {"expires_in", account_.lifetime_seconds},
              {"token_type", "Bearer"}};
}

void FakeServices::install_telemetry() {
  // Usage reports: any JSON body is taken; the answer is not read by the program.
  route("POST", "/push/telemetry.php", [](const RecordedRequest& r) {
    if (!parse_json(r.body)) return FakeAnswer::text(400, "invalid JSON");
    return FakeAnswer::json(Json{{"ok", true}});
  });
}

// The two halves of sign-in meet in codes_: the authorize page stores the PKCE challenge under a
// new code, and the token endpoint looks it up and compares it with the hash of the verifier.
void FakeServices::install_sign_in() {
  route("GET", "/oauth2/v3/authorize", [this](const RecordedRequest& r) {
    const auto param = [&](const char* name) {
      auto it = r.params.find(name);
      return it == r.params.end() ? std::string() : it->second;
    };
    if (param("client_id") != OAUTH_CLIENT_ID || param("response_type") != "code" ||
        param("code_challenge_method") != "S256" || param("code_challenge").empty()) {
      return FakeAnswer::text(400, "invalid authorize request");
    }
    std::string state;
    std::string code;
    {
      std::lock_guard lock(mutex_);
      code = fmt::format("fake-code-{}", ++counter_);
      codes_[code] = param("code_challenge");
      // The override replaces even a state that was sent, which lets a test check that the client
      // refuses a mismatch.
      state = state_override_.value_or(param("state"));
    }
    FakeAnswer answer;
    answer.status = 302;
    answer.content_type = "text/html";
    answer.body = "<html><body>Signing in…</body></html>";
    answer.headers.emplace_back(
        "Location", fmt::format("{}?code={}&state={}", param("redirect_uri"), code, state));
    return answer;
  });
  route("GET", "/void/callback", [](const RecordedRequest&) {
    FakeAnswer answer = FakeAnswer::text(200, "<html><body>callback reached</body></html>");
    answer.content_type = "text/html";
    return answer;
  });
  route("POST", "/oauth2/v3/token", [this](const RecordedRequest& r) {
    const auto form = r.form();
    const auto field = [&](const char* name) {
      auto it = form.find(name);
      return it == form.end() ? std::string() : it->second;
    };
    const auto invalid = [](const char* description) {
      return FakeAnswer::json(Json{{"error", "invalid_grant"}, {"error_description", description}},
                              400);
    };
    if (field("client_id") != OAUTH_CLIENT_ID) {
      return FakeAnswer::json(Json{{"error", "invalid_client"}}, 401);
    }
    // Held to the end, because token_answer needs it and because finding, erasing and issuing must
    // be one step: of two requests with the same code, only one can succeed.
    std::lock_guard lock(mutex_);
    if (field("grant_type") == "authorization_code") {
      auto it = codes_.find(field("code"));
      if (it == codes_.end()) return invalid("code is invalid or used");
      // Copied because the erase destroys the entry. As the erase comes before the PKCE check, a
      // wrong verifier uses up the code too.
      const std::string challenge = it->second;
      codes_.erase(it);  // a code is good once
      if (pkce_challenge(field("code_verifier")) != challenge) return invalid("PKCE mismatch");
      return FakeAnswer::json(token_answer());
    }
    if (field("grant_type") == "refresh_token") {
      auto it = refresh_tokens_.find(field("refresh_token"));
      if (it == refresh_tokens_.end()) return invalid("refresh_token is invalid");
      // With rotation the old refresh token works once. Without it the old one stays valid beside
      // the new one that token_answer adds.
      if (account_.rotate_refresh_tokens) refresh_tokens_.erase(it);
      return FakeAnswer::json(token_answer());
    }
    return FakeAnswer::json(Json{{"error", "unsupported_grant_type"}}, 400);
  });
}

}  // namespace velk::test

// --- answers held back, and the project's web service ---

namespace velk::test {

// Sends the first bytes of the body, then holds the connection until the stalls are released;
// or sends the body a byte at a time until then.
void FakeServices::hold_answer(httplib::Response& res, FakeAnswer answer) {
  // The providers below run after this method has returned, so they share ownership of the body.
  auto body = std::make_shared<std::string>(std::move(answer.body));
  if (answer.trickle_every) {
    const auto every = *answer.trickle_every;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The full size is announced, so a client can tell that a body cut off early is incomplete. If
    // both kinds of holding are set, this one wins.
    res.set_content_provider(
        body->size(), answer.content_type,
        [this, body, every, until](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          {
            std::unique_lock lock(stall_mutex_);
            // Serves as a sleep that release_stalls can interrupt; the wait comes before each
            // byte, the first included. At 50 ms a byte, 100 bytes take about 5 seconds, while 300
            // would need 15 and are cut off at 10.
            if (stall_released_.wait_for(lock, every, [this] { return stalls_released_; })) {
              return false;
            }
          }
          if (std::chrono::steady_clock::now() > until) return false;
          // The server calls again with the offset moved on by one until the announced size is
          // reached.
          return sink.write(body->data() + offset, 1);
        });
    return;
  }
  // Capped at the body's size: with 500 asked for and a body of 20 bytes, all 20 are sent and
  // nothing is left to hold back. With 0, the wait comes before the first byte of the body.
  const std::size_t first = std::min(*answer.stall_after, body->size());
  res.set_content_provider(
      body->size(), answer.content_type,
      [this, body, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < first) return sink.write(body->data() + offset, first - offset);
        std::unique_lock lock(stall_mutex_);
        // Release and timeout end the same way, so the result of the wait is not needed.
        stall_released_.wait_for(lock, std::chrono::seconds(10),
                                 [this] { return stalls_released_; });
        return false;  // the connection ends without the rest
      });
}

void FakeServices::release_stalls() {
  {
    std::lock_guard lock(stall_mutex_);
    // Set under the mutex so that a provider about to wait cannot miss it. It is not reset: later
    // stalled answers send their first part and then end at once.
    stalls_released_ = true;
  }
  stall_released_.notify_all();
}

std::string FakeServices::download_url(const std::string& file) const {
  return base_url() + "/downloads/" + file;
}

void FakeServices::publish_update(const std::string& latest, const std::string& file,
                                  std::string archive) {
  // Size and digest are taken here because the archive is moved away below.
  const Json asset{{"file", file},
                   {"size", archive.size()},
                   {"sha256", hex_lower(sha256(archive))},
                   {"url", download_url(file)}};
  // Registered before the lock below, since route takes the same mutex. The handler looks the
  // bytes up by name for each request, so publishing the same name again serves the new archive;
  // archives under other names stay available.
  route("GET", "/downloads/" + file, [this, file](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    FakeAnswer answer = FakeAnswer::text(200, downloads_[file]);
    answer.content_type = "application/zip";
    return answer;
  });
  std::lock_guard lock(mutex_);
  downloads_[file] = std::move(archive);
  manifest_ = Json{{"latest", latest},
                   {"assets", {{"macos", asset}, {"windows", asset}, {"linux", asset}}},
                   {"message", "A new release"},
                   {"downgrade_reason", nullptr}};
}

Json FakeServices::update_manifest() const {
  std::lock_guard lock(mutex_);
  return manifest_;
}

void FakeServices::set_update_manifest(Json manifest) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(manifest);
}

void FakeServices::set_banner(Json banner) {
  std::lock_guard lock(mutex_);
  banner_ = std::move(banner);
}

void FakeServices::install_web_service() {
  publish_update("1.5.0", "velkapp-update.zip",
                 make_zip({{.name = "velkapp-installer.run",
                            .data = "#!/bin/sh\necho 'fake installer'\n"}}));
  // Written without the lock because the constructor calls this before it starts the server
  // thread.
  banner_ = Json{{"id", 1},
                 {"title", "Welcome"},
                 {"text", "A banner from the fake web service"},
                 {"url", "https://example.org/news"},
                 {"created_at", "2026-01-01T12:00:00Z"}};
  route("GET", "/downloads/manifest.json", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return FakeAnswer::json(manifest_);
  });
  route("POST", "/get/banner.php", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return FakeAnswer::json(banner_);
  });
  route("POST", "/push/banner_clicked.php",
        [](const RecordedRequest&) { return FakeAnswer::json(Json{{"ok", true}}); });
}

}  // namespace velk::test
