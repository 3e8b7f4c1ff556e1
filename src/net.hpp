#pragma once
// The one HTTP sender of the program: every request goes through the request functions below,
// which retry transport failures and 5xx answers with back-off and keep the per-host network
// status up to date. Also the service base URLs and the network status registry.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace velk {

// Request labels: the kind of request, in errors and in the network status.
namespace labels {
inline constexpr std::string_view kAuthExchange = "auth_exchange";
inline constexpr std::string_view kAuthRefresh = "auth_refresh";
inline constexpr std::string_view kOrdersFetch = "orders_fetch";
inline constexpr std::string_view kOrderDetails = "order_details";
inline constexpr std::string_view kOptionCodesSync = "option_codes_sync";
inline constexpr std::string_view kAppProfileSync = "zezuv_app_profile_sync";
inline constexpr std::string_view kOptionCodesReport = "option_codes_report";
inline constexpr std::string_view kBannerFetch = "banner_fetch";
inline constexpr std::string_view kBannerClick = "banner_click";
inline constexpr std::string_view kTelemetry = "telemetry";
inline constexpr std::string_view kUpdateManifest = "update_manifest";
inline constexpr std::string_view kUpdateDownload = "update_download";
}  // namespace labels

// What ended a request, set where its error is made: callers decide on this, never on the
// message, which is for the page, the debug list and the network status.
enum class NetFailure {
  NotSent,        // the URL cannot be requested: it does not parse, or it is not https
  NoAnswer,       // no answer came ("not reachable")
  Status,         // an answer outside 2xx: `status` holds its code
  TooManyBytes,   // a 2xx body longer than the request may read
  TooManyValues,  // a JSON answer holding more values (or heap bytes) than the request may parse
  CutOff,         // a 2xx answer whose body ended before it was complete
  NotJson,        // a 2xx answer of a JSON request whose body is not one JSON value
  Refused,        // a 2xx answer its reader refused: it lacks what was asked for
  NotSaved,       // an answer taken in full that could not be kept on this machine
};
// The messages of a 2xx answer that could not be taken: what happened, not a server error.
inline constexpr std::string_view kNotJson = "the answer is not JSON";
inline constexpr std::string_view kCutOff = "the answer was cut off";

// The error of every request function.
struct NetError {
  std::string label;
  std::string host;
  std::string message;
  NetFailure kind = NetFailure::NotSent;
  long status = 0;   // the answer's status code, for NetFailure::Status
  std::string body;  // what the message carries of that answer's body (may be empty)
};
// "message (host/label)", the form used inside longer error texts.
[[nodiscard]] std::string to_string(const NetError& error);

template <class T>
using NetResult = std::expected<T, NetError>;

// Extra request headers, name -> value.
using HeaderMap = std::map<std::string, std::string>;
// Form fields in the order they are sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::uint32_t kDefaultAttempts = 3;
// Whatever a caller asks for, a request makes at most this many attempts...
inline constexpr std::uint32_t kMaxAttempts = 10;
// ...and waits at most this long between two of them.
inline constexpr std::chrono::seconds kMaxBackoff{30};

// How long a request keeps trying: `attempts` (at least one, at most kMaxAttempts), and no
// back-off wait that would end after `deadline` (the attempt under way still ends on its own
// limit). Converts from a bare number of attempts.
struct RetryLimits {
  RetryLimits(std::uint32_t attempts = kDefaultAttempts,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
      : attempts(attempts), deadline(deadline) {}
  std::uint32_t attempts;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The most of a successful answer's body a request reads unless its caller says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 64u << 20;
// Zezuv's order list and task details and the web service's reference data: real answers are a
// few KB to a few hundred KB.
inline constexpr std::size_t kApiAnswerLimit = 4u << 20;
// Answers of a few fields: the sign-in service's tokens, a banner, the acknowledgement of a
// usage, click or option-code report. Real ones are well under 10 KB.
inline constexpr std::size_t kSmallAnswerLimit = 64u << 10;
// A parsed answer costs memory for every value it holds, not for every byte: a JSON answer may
// hold at most one value for every this many bytes of its limit.
inline constexpr std::size_t kBytesPerValue = 8;

// What a task may still receive over several requests: bytes of the answers, values of the
// parsed JSON answers, and the heap bytes those values take (see json_held_bytes), which the task
// may draw on for what it makes of them too.
struct ByteBudget {
  std::size_t left = 0;
  std::size_t values_left = std::numeric_limits<std::size_t>::max();
  bool exceeded = false;  // set when an answer was refused for going past what was left
  std::size_t held_left = std::numeric_limits<std::size_t>::max();
};
// The start of the message of a successful answer refused for being longer than its limit, or
// for holding more values than it may: "too large: the answer is larger than <limit>".
inline constexpr std::string_view kTooLarge = "too large";
// What one request may read of a successful answer's body (and, for the JSON request functions,
// hold once parsed: max_bytes / kBytesPerValue values); a longer body fails with the message
// above (a budget that runs out is the caller's to tell, see ByteBudget::exceeded).
struct BodyLimit {
  std::size_t max_bytes = kDefaultBodyLimit;
  ByteBudget* budget = nullptr;  // when set, each body read and each parse is taken from it
};

// Whether an attempt that may have reached the server is sent again. Requests that spend a
// single-use value (an authorization code, a rotating refresh token) retry only failures to
// connect.
enum class Resend { Allowed, OnlyUnsent };

// --- service endpoints ---

// The base URLs (scheme and host, no trailing slash) of every remote service.
struct ServiceUrls {
  std::string sign_in;
  std::string owner_api;
  std::string task_gateway;
  std::string compositor;
  std::string web_service;
};
// The record the environment gives: the defaults, overridden by the VELK_*_BASE_URL variables
// that are set and not empty; or the first variable whose value cannot be used, named with why.
[[nodiscard]] Result<ServiceUrls> service_urls_from_environment();
// The record in use: service_urls_from_environment, or the record of set_service_urls. A
// variable whose value cannot be used leaves its service with no address, which no request
// reaches, never the default (the start refuses such a value before anything is sent).
[[nodiscard]] ServiceUrls service_urls();
// Replaces the record (tests and the offline fake); returns the previous one.
ServiceUrls set_service_urls(ServiceUrls urls);

// A base URL as the web view writes it (lower-case scheme and host, no default port, no trailing
// slash), so that URLs built on it compare with the pages' own; why it cannot be a base when it
// is not https (or http to this machine) or carries user info, a query or a fragment.
[[nodiscard]] Result<std::string> canonical_base_url(std::string_view url);
// The URL as the URL parser writes it (scheme and host in lower case, no default port); none
// for a text that does not parse.
[[nodiscard]] std::optional<std::string> serialize_url(std::string_view url);
// True for an https URL, or an http URL whose host is a loopback address or "localhost".
[[nodiscard]] bool is_secure_or_loopback_url(std::string_view url);

// --- the back-off ---

using RetrySleeper = std::function<void(std::chrono::seconds)>;
// Replaces the back-off wait (tests record waits instead of sleeping); empty restores the real
// one. Returns the previous sleeper.
RetrySleeper set_retry_sleeper(RetrySleeper sleeper);
using RetryClock = std::function<std::chrono::steady_clock::time_point()>;
// Replaces the clock that deadlines are read on (tests move it with their sleeper); empty
// restores the steady clock. Returns the previous clock.
RetryClock set_retry_clock(RetryClock clock);
// Now, on that clock: the start of every deadline given to the request functions.
[[nodiscard]] std::chrono::steady_clock::time_point retry_clock_now();

// --- the answer of get_response: status and headers known, body not read yet ---

class HttpResponse {
 public:
  struct Transfer;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  [[nodiscard]] long status() const;
  // The first value of a header (name compared without regard to case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The next piece of the body; an empty piece means the body is complete.
  [[nodiscard]] Result<std::string> read_chunk();
  // Why read_all gave no body: it was longer than its limit, or the transfer failed.
  struct ReadError {
    bool too_long = false;
    std::string message;
  };
  // The rest of the body; fails when it is longer than `limit` bytes or the transfer fails.
  [[nodiscard]] std::expected<std::string, ReadError> read_all(std::size_t limit);

 private:
  std::unique_ptr<Transfer> transfer_;
};

// --- request functions ---

// GET; the body parsed as one JSON value.
[[nodiscard]] NetResult<Json> get_json(std::string_view url, std::string_view label,
                                       const std::optional<HeaderMap>& headers,
                                       RetryLimits retry = {}, BodyLimit limit = {});
// A parse of a JSON answer's text of the reader's own (parse_json_streamed, say), held to the
// answer's values as parse_json_counted is.
using JsonAnswerParser =
    std::function<CountedResult(std::string_view text, std::size_t max_values)>;
// get_json whose answer `parse` reads: a long answer taken in as it is read, never built whole.
[[nodiscard]] NetResult<Json> get_json(std::string_view url, std::string_view label,
                                       const std::optional<HeaderMap>& headers, RetryLimits retry,
                                       BodyLimit limit, const JsonAnswerParser& parse);
// POST of compact JSON ("application/json"); the answer parsed as one JSON value.
[[nodiscard]] NetResult<Json> post_json(std::string_view url, std::string_view label,
                                        const std::optional<HeaderMap>& headers, const Json& body,
                                        RetryLimits retry = {}, BodyLimit limit = {});
// POST of urlencoded form fields; the answer parsed as one JSON value.
[[nodiscard]] NetResult<Json> post_form(std::string_view url, std::string_view label,
                                        const std::optional<HeaderMap>& headers,
                                        const FormFields& fields,
                                        RetryLimits retry = {},
                                        Resend resend = Resend::Allowed, BodyLimit limit = {});
// GET; a 2xx answer with its body unread. A success is not recorded: the caller reads the body
// and records the outcome with record_host_ok or record_host_error.
[[nodiscard]] NetResult<HttpResponse> get_response(std::string_view url, std::string_view label,
                                                   const std::optional<HeaderMap>& headers,
                                                   RetryLimits retry = {});
// Time limits of a streamed download: the connection must stand within `connect`, no more than
// `stall` may pass without a byte, and every `rate_window` must bring at least `min_rate` bytes
// a second (a slow drip is not progress). The whole transfer has no fixed limit.
struct StreamLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  std::chrono::milliseconds stall{std::chrono::seconds(30)};
  std::uint64_t min_rate = 4096;
  std::chrono::milliseconds rate_window{std::chrono::seconds(60)};
};
// GET for a large body read piece by piece (read_chunk); like get_response, but bounded by
// `limits` instead of the 10-second budget of every other request.
[[nodiscard]] NetResult<HttpResponse> get_stream(std::string_view url, std::string_view label,
                                                 const std::optional<HeaderMap>& headers,
                                                 RetryLimits retry, StreamLimits limits);
// GET; the whole body as bytes.
[[nodiscard]] NetResult<std::string> get_bytes(std::string_view url, std::string_view label,
                                               const std::optional<HeaderMap>& headers,
                                               RetryLimits retry = {});

// --- pieces of the sender, exposed for their own tests ---

// "400" ... "429" for the statuses with a text of their own, "5xx" for every other.
[[nodiscard]] std::string status_code_text(long status);
// The text of an error body: gzip undone (by header or magic bytes), else lossy UTF-8.
[[nodiscard]] std::string decode_body(const std::optional<std::string>& content_encoding,
                                      std::string_view body);
// True when the value holds no control character but the tab, so it cannot end a header line.
[[nodiscard]] bool is_safe_header_value(std::string_view value);
// The valid pairs of a header map as "Name: value" lines.
[[nodiscard]] std::vector<std::string> build_header_map(const std::optional<HeaderMap>& headers);
// application/x-www-form-urlencoded serialisation of the fields.
[[nodiscard]] std::string form_urlencode(const FormFields& fields);
// Percent-decoded value of the first query pair named `key` (form rules: "+" is a blank).
[[nodiscard]] std::optional<std::string> query_value(std::string_view url, std::string_view key);

// --- network status registry ---

// The host of a URL as the URL parser serialises it, or "unknown-host".
[[nodiscard]] std::string url_host(std::string_view url);
// Stores the error's message under its host and label.
void record_host_error(const NetError& error);
// Clears the label's entry for the URL's host.
void record_host_ok(std::string_view label, std::string_view url);
// Host -> label -> last error message.
[[nodiscard]] Json network_status();
// Forgets every entry (tests).
void clear_network_status();

}  // namespace velk
