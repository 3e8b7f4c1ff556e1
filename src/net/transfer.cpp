// One attempt of a request: a curl easy handle driven by its own multi handle, so the caller
// sees the status and headers before it reads the body; the connection cache of each thread;
// redirects followed hop by hop, each target checked, credentials kept with their host.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "net/internal.hpp"
#include "util/text.hpp"

namespace velk {

using net_detail::allowed_target;
using net_detail::ascii_lower;
using net_detail::Attempt;
using net_detail::Clock;
using net_detail::is_loopback_host;
using net_detail::parse_url;
using net_detail::ParsedUrl;
using net_detail::PreparedRequest;
using net_detail::ThreadShare;
using net_detail::Transfer;

namespace {

constexpr auto kAttemptBudget = std::chrono::seconds(10);
constexpr int kMaxRedirects = 10;
constexpr std::string_view kBodyTooLarge = "answer body too large";

// --- the client: connection reuse per thread ---

void init_curl_once() {
  static const bool done = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fprintf(stderr, "http client\n");
      std::abort();
    }
    return true;
  }();
  (void)done;
}

}  // namespace

namespace net_detail {

// The connection cache, name lookups and TLS sessions of one thread. libcurl does not support
// one connection cache used by concurrent threads, so each thread gets its own: sequential
// requests of a thread reuse connections, concurrent ones never share one. A transfer keeps its
// thread's share alive, and the locks cover a transfer whose body another thread reads.
struct ThreadShare {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ThreadShare() {
    init_curl_once();
    handle = curl_share_init();
    if (!handle) {
      std::fprintf(stderr, "http client\n");
      std::abort();
    }
    curl_share_setopt(
        handle, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<ThreadShare*>(user)->locks[data].lock();
        });
    curl_share_setopt(
        handle, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
          static_cast<ThreadShare*>(user)->locks[data].unlock();
        });
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~ThreadShare() { curl_share_cleanup(handle); }
  ThreadShare(const ThreadShare&) = delete;
  ThreadShare& operator=(const ThreadShare&) = delete;
};

}  // namespace net_detail

namespace {

std::shared_ptr<ThreadShare> thread_share() {
  thread_local const auto share = std::make_shared<ThreadShare>();
  return share;
}

bool is_authorization_line(std::string_view line) {
  const auto colon = line.find(':');
  return colon != std::string_view::npos &&
         equals_ignore_ascii_case(line.substr(0, colon), "authorization");
}

}  // namespace

HttpResponse::Transfer::~Transfer() {
  if (multi && easy) curl_multi_remove_handle(multi, easy);
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
  if (header_list) curl_slist_free_all(header_list);
}

size_t HttpResponse::Transfer::on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  t->window_bytes += size * count;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block (after an interim 1xx answer the final one follows).
    t->headers.clear();
    const auto space = line.find(' ');
    t->status = space == std::string_view::npos
                    ? 0
                    : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->status >= 200) t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    t->headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

size_t HttpResponse::Transfer::on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  t->window_bytes += size * count;
  t->headers_done = true;
  t->pending.append(data, size * count);
  return size * count;
}

template <class Pred>
void HttpResponse::Transfer::drive(Pred done) {
  // Time spent by the caller between two reads is not the server's stall.
  last_activity = Clock::now();
  while (!finished && !done()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      finished = true;
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished || done()) break;
    if (stall_limit && Clock::now() - last_activity > *stall_limit) {
      finished = true;
      result = CURLE_OPERATION_TIMEDOUT;
      limit_message = fmt::format("no data received for {} ms", stall_limit->count());
      break;
    }
    if (too_slow()) {
      finished = true;
      result = CURLE_OPERATION_TIMEDOUT;
      limit_message = fmt::format("less than {} bytes/s over {} ms", rate_floor->min_rate,
                                  rate_floor->rate_window.count());
      break;
    }
    const auto poll_ms = stall_limit ? std::clamp<long>(stall_limit->count() / 4, 1, 100) : 100;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(poll_ms), nullptr);
  }
}

bool HttpResponse::Transfer::too_slow() {
  if (!rate_floor) return false;
  const auto now = Clock::now();
  const auto window = rate_floor->rate_window;
  if (now - window_start < window) return false;
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, window.count()));
  if (window_bytes < rate_floor->min_rate * ms / 1000) return true;
  window_start = now;
  window_bytes = 0;
  return false;
}

bool HttpResponse::Transfer::nothing_sent() const {
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  return pretransfer == 0;
}

std::optional<std::string> HttpResponse::Transfer::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

Result<std::string> HttpResponse::Transfer::next_chunk() {
  drive([&] { return !pending.empty(); });
  if (!pending.empty()) return std::exchange(pending, {});
  if (!limit_message.empty()) return fail(limit_message);
  if (result != CURLE_OK) return fail(curl_easy_strerror(result));
  return std::string();
}

std::string HttpResponse::Transfer::read_error_body(std::size_t limit) {
  std::string out;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return {};
    if (chunk->empty()) return out;
    if (out.size() + chunk->size() > limit) {
      out.append(*chunk, 0, limit - out.size());
      return out;
    }
    out += *chunk;
  }
}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;
long HttpResponse::status() const { return transfer_->status; }
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return transfer_->header(name);
}
Result<std::string> HttpResponse::read_chunk() { return transfer_->next_chunk(); }
std::expected<std::string, HttpResponse::ReadError> HttpResponse::read_all(std::size_t limit) {
  std::string out;
  // Room for an announced length up front, so the text is not copied as it grows.
  if (const auto length = header("content-length"); length && is_ascii_digit(length->front())) {
    char* end = nullptr;
    const unsigned long long announced = std::strtoull(length->c_str(), &end, 10);
    if (end != length->c_str() && *end == '\0')
      out.reserve(std::min<unsigned long long>(announced, limit));
  }
  for (;;) {
    auto chunk = transfer_->next_chunk();
    if (!chunk) return std::unexpected(ReadError{false, std::move(chunk).error()});
    if (chunk->empty()) return out;
    if (out.size() + chunk->size() > limit) {
      return std::unexpected(ReadError{true, std::string(kBodyTooLarge)});
    }
    out += *chunk;
  }
}

namespace {

std::unique_ptr<Transfer> start_transfer(const PreparedRequest& request,
                                         std::chrono::milliseconds budget, Resend resend) {
  auto t = std::make_unique<Transfer>();
  t->share = thread_share();
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return nullptr;
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_SHARE, t->share->handle);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // curl silently sends a request again when a reused connection turns out dead; a single-use
  // request gets a connection of its own so that cannot happen.
  if (resend == Resend::OnlyUnsent) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // This machine's own services are never reached through a proxy.
  if (auto target = parse_url(request.url); target && is_loopback_host(target->host)) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (request.stream) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, request.stream->connect.count())));
    t->stall_limit = request.stream->stall;
    t->rate_floor = request.stream;
  } else {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, budget.count())));
  }
  // Redirects are followed by the sender itself, hop by hop, so each target can be checked.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A proxy's answer to CONNECT is not the server's answer: keep it away from the header parser,
  // which would otherwise take its "200" for the status of the request.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  for (const std::string& line : request.headers) {
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  if (request.method == "POST") {
    t->body_copy = request.body.value_or("");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_copy.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_copy.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return nullptr;
  return t;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

namespace net_detail {

// One attempt: sends the request and follows redirects to allowed targets, within the budget.
Attempt send_once(PreparedRequest request, Resend resend) {
  // A streamed download has no total budget: its connect timeout and stall limit bound it.
  const auto deadline =
      request.stream ? Clock::time_point::max() : Clock::now() + kAttemptBudget;
  const auto origin = [](const ParsedUrl& u) { return u.scheme + "://" + u.host + ":" + u.port; };
  const auto first = parse_url(request.url);
  const std::string first_origin = first ? origin(*first) : std::string();
  bool sent_anything = false;
  for (int hop = 0;; ++hop) {
    const auto left = request.stream ? std::chrono::milliseconds::max()
                                     : std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - Clock::now());
    if (left.count() <= 0) return {nullptr, true, sent_anything};
    auto t = start_transfer(request, left, resend);
    if (!t) return {nullptr, true, sent_anything};
    t->drive([&] { return t->headers_done; });
    if (!t->headers_done) {
      return {nullptr, true, sent_anything || !t->nothing_sent()};
    }
    sent_anything = true;
    const auto location = t->header("location");
    if (!is_redirect(t->status) || !location) return {std::move(t), false, true};
    if (hop + 1 > kMaxRedirects) return {nullptr, true, true};
    auto next = parse_url(*location, request.url);
    if (!next || !allowed_target(*next)) return {nullptr, true, true};
    if (t->status == 303 || ((t->status == 301 || t->status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
      std::erase_if(request.headers, [](const std::string& line) {
        const auto colon = line.find(':');
        return colon != std::string::npos &&
               equals_ignore_ascii_case(std::string_view(line).substr(0, colon), "content-type");
      });
    }
    // Credentials stay with the host they were meant for.
    if (origin(*next) != first_origin) std::erase_if(request.headers, is_authorization_line);
    request.url = next->full;
  }
}

}  // namespace net_detail
}  // namespace velk
