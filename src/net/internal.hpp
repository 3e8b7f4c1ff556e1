#pragma once
// What the files of the HTTP sender share: the parsed URL and its host rules, a prepared
// request, the record of one transfer, one attempt and the retries around it, and the making of
// errors. Only the files of this folder include it; the rest of the program sees the sender
// through net.hpp.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net.hpp"

namespace velk {
namespace net_detail {

using Clock = std::chrono::steady_clock;

// Error bodies go into messages and the status registry: keep them small.
inline constexpr std::size_t kErrorBodyLimit = 1 << 20;

// ASCII letters in lower case, every other byte as it is.
std::string ascii_lower(std::string_view s);

// --- URL parsing on curl's parser (url.cpp) ---

struct ParsedUrl {
  std::string scheme;
  std::string host;  // lower case; IPv6 in brackets
  std::string port;  // the scheme's default when none is written
  std::string full;
  std::string written_port;  // empty when none is written or it is the scheme's default
  std::string path;
  std::optional<std::string> user;  // user info as written ("user" or "user:password")
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool has_extras = false;  // user info, query or fragment
};

// The text a URL parser reads: trimmed, without tabs and line breaks, in the standard's form.
std::string url_text(std::string_view text, bool absolute = true);
// The URL as the standard reads it, resolved against `base` when one is given (a redirect).
std::optional<ParsedUrl> parse_url(std::string_view raw, std::string_view base = {});
// "localhost", a name under it, [::1] or an address in 127.0.0.0/8.
bool is_loopback_host(std::string_view host);
// Where a request may go: https anywhere, http only to this machine.
bool allowed_target(const ParsedUrl& url);

// --- one prepared request ---

struct PreparedRequest {
  std::string method;  // GET or POST
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // Set for a streamed download: no total budget, a connect timeout and a stall limit instead.
  std::optional<StreamLimits> stream;
};

// One thread's connection cache (transfer.cpp).
struct ThreadShare;

}  // namespace net_detail

// --- one transfer: a curl easy handle driven by its own multi handle, so the caller sees the
// status and headers before it reads the body ---

struct HttpResponse::Transfer {
  std::shared_ptr<net_detail::ThreadShare> share;  // outlives the easy handle that uses it
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  std::string body_copy;  // the bytes curl sends; alive for the transfer

  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string pending;  // body bytes received and not yet handed out
  // A streamed transfer ends when no byte arrives for this long while it is being driven, or
  // when a rate window brings fewer bytes than its floor.
  std::optional<std::chrono::milliseconds> stall_limit;
  net_detail::Clock::time_point last_activity = net_detail::Clock::now();
  std::string limit_message;
  std::optional<StreamLimits> rate_floor;
  net_detail::Clock::time_point window_start = net_detail::Clock::now();
  std::uint64_t window_bytes = 0;

  ~Transfer();

  // curl's header and body callbacks; `user` is the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);

  // Drives the transfer until `done()` holds or the transfer has ended.
  template <class Pred>
  void drive(Pred done);

  // Checks the window that has ended, if one has, and starts the next.
  bool too_slow();

  // True when curl reports that the request never left this machine.
  bool nothing_sent() const;

  // The first value of a header (name compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The next piece of the body; empty when the body is complete.
  Result<std::string> next_chunk();

  // Reads the rest of an error body; past `limit` the transfer stops and the result is cut at
  // `limit`. A body that fails while being read counts as empty.
  std::string read_error_body(std::size_t limit);
};

namespace net_detail {

using Transfer = HttpResponse::Transfer;

// --- one attempt (transfer.cpp) ---

// The outcome of one attempt.
struct Attempt {
  std::unique_ptr<Transfer> answer;  // status and headers read
  bool transport_failure = false;
  bool may_have_arrived = true;  // the request may have reached a server
};

// One attempt: sends the request and follows redirects to allowed targets, within the budget.
Attempt send_once(PreparedRequest request, Resend resend);

// --- errors (status.cpp) ---

// An error of this request, named by the URL's host.
NetError make_error(std::string_view label, std::string_view url, NetFailure kind,
                    std::string message);
// The error, once its message is in the network status.
NetError recorded(NetError error);

// --- retries (retry.cpp) ---

// Attempts until a 2xx answer (its body unread) or a failure to give up on, waiting between
// attempts as `retry` and `resend` allow; a failure is recorded.
NetResult<std::unique_ptr<Transfer>> send_with_retry(const PreparedRequest& request,
                                                     std::string_view label, std::string_view url,
                                                     const RetryLimits& retry, Resend resend);

}  // namespace net_detail
}  // namespace velk
