#include "net.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/encoding.hpp"
#include "util/text.hpp"

namespace velk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAttemptBudget = std::chrono::seconds(10);
constexpr int kMaxRedirects = 10;
constexpr std::string_view kBodyTooLarge = "answer body too large";
// Error bodies go into messages and the status registry: keep them small.
constexpr std::size_t kErrorBodyLimit = 1 << 20;
// The part of an error body that becomes the message the page shows and the status keeps.
constexpr std::size_t kErrorTextLimit = 400;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// --- URL parsing on curl's parser ---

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

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(handle, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// The scheme of a URL text in lower case, when it starts with one.
std::optional<std::string> leading_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return ascii_lower(text.substr(0, colon));
}

// Browsers read a URL of a web scheme this way: a backslash before the query is a slash, and
// whatever run of slashes follows "scheme:" (none included) introduces the host. curl reads
// such texts differently ("https://a.example\@b.example/" goes to b.example), so they are put in
// the standard's form before curl sees them. A relative reference (a redirect) keeps its
// slashes: "http:x" against an http base names a path.
std::string standard_web_form(std::string text, bool absolute) {
  const auto scheme = leading_scheme(text);
  if (!scheme || (*scheme != "http" && *scheme != "https" && *scheme != "ws" &&
                  *scheme != "wss" && *scheme != "ftp")) {
    return text;
  }
  const std::size_t end = std::min(text.find_first_of("?#"), text.size());
  std::replace(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
  if (!absolute) return text;
  const std::size_t after = scheme->size() + 1;
  const std::size_t host = std::min(text.find_first_not_of('/', after), text.size());
  return text.substr(0, after) + "//" + text.substr(host);
}

// The standard writes a blank in the user info, path, query or fragment as "%20" (an address
// with a blank in a file name works in a browser); curl refuses it. A blank in the host stays,
// and leaves the text without a host.
std::string encode_blanks(const std::string& text) {
  if (text.find(' ') == std::string::npos) return text;
  const auto scheme = leading_scheme(text);
  if (scheme && *scheme != "http" && *scheme != "https" && *scheme != "ws" && *scheme != "wss" &&
      *scheme != "ftp") {
    return text;
  }
  std::size_t host_begin = 0, host_end = 0;
  const std::size_t start = scheme ? scheme->size() + 1 : 0;
  if (text.compare(start, 2, "//") == 0) {
    const std::size_t authority = start + 2;
    host_end = std::min(text.find_first_of("/?#", authority), text.size());
    const auto at = text.rfind('@', host_end);
    host_begin = at != std::string::npos && at >= authority ? at + 1 : authority;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && (i < host_begin || i >= host_end)) {
      out += "%20";
    } else {
      out += text[i];
    }
  }
  return out;
}

// What a URL parser reads of a text: no C0 controls or blanks at either end, no tab or line
// break anywhere, no blank outside the host, and a web scheme's URL in the standard's form.
std::string url_text(std::string_view text, bool absolute = true) {
  const auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && edge(text.front())) text.remove_prefix(1);
  while (!text.empty() && edge(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return encode_blanks(standard_web_form(std::move(out), absolute));
}

// One part of an IPv4 address as the URL standard reads it: decimal, "0x" hex or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const auto digit = hex_digit_value(c);
    if (!digit || *digit >= radix) return std::nullopt;
    // Anything past 32 bits is too large alike: stop growing there.
    value = std::min<std::uint64_t>(value * radix + *digit, std::uint64_t{1} << 33);
  }
  return value;
}

std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// A host whose last label is a number is an IPv4 address, or no host at all.
bool ends_in_number(std::string_view host) {
  const std::string_view last = host_labels(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) {
    return true;
  }
  return last.starts_with("0x") || last.starts_with("0X") ? ipv4_number(last).has_value() : false;
}

// The dotted form of such a host; none when the standard refuses it.
std::optional<std::string> ipv4_host(std::string_view host) {
  const auto labels = host_labels(host);
  if (labels.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view label : labels) {
    auto number = ipv4_number(label);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  std::uint64_t address = numbers.back();
  if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
    address += numbers[i] << (8 * (3 - i));
  }
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

// An IPv6 host in the URL standard's form: lower-case hex groups without leading zeros, the
// first longest run of two or more zero groups written "::", in brackets. Nothing for an
// address inet_pton does not accept.
std::string canonical_host(const std::string& host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
  const std::string inner = host.substr(1, host.size() - 2);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET6, inner.c_str(), bytes) != 1) {
    return {};
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  std::size_t best_start = 8, best_length = 1, run_start = 0, run_length = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (groups[i] != 0) {
      run_length = 0;
      continue;
    }
    if (run_length++ == 0) run_start = i;
    if (run_length > best_length) {
      best_start = run_start;
      best_length = run_length;
    }
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", groups[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// A domain in its ASCII form (international labels as punycode, case folded); nothing for a
// name that has no such form. Done here rather than by curl, whose conversion follows the
// process locale.
std::string ascii_domain(const std::string& host) {
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return host;
  }
  char* out = nullptr;
  if (idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK ||
      !out) {
    return {};
  }
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

std::optional<ParsedUrl> parse_url(std::string_view raw, std::string_view base = {}) {
  const std::string text = url_text(raw, base.empty());
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (!base.empty() &&
      curl_url_set(handle.get(), CURLUPART_URL, std::string(base).c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl parsed;
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  auto host = url_part(handle.get(), CURLUPART_HOST);
  auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parsed.written_port = url_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  parsed.path = url_part(handle.get(), CURLUPART_PATH).value_or("/");
  if (auto user = url_part(handle.get(), CURLUPART_USER)) {
    auto password = url_part(handle.get(), CURLUPART_PASSWORD);
    parsed.user = password ? *user + ":" + *password : *user;
  }
  parsed.query = url_part(handle.get(), CURLUPART_QUERY);
  parsed.fragment = url_part(handle.get(), CURLUPART_FRAGMENT);
  parsed.has_extras = parsed.user || parsed.query || parsed.fragment;
  auto full = url_part(handle.get(), CURLUPART_URL);
  if (!scheme || !full) return std::nullopt;
  parsed.scheme = ascii_lower(*scheme);
  // The standard has no zone ids in hosts (curl keeps them apart from the address).
  if (url_part(handle.get(), CURLUPART_ZONEID)) return std::nullopt;
  parsed.host = host ? canonical_host(ascii_lower(ascii_domain(*host))) : std::string();
  if (!parsed.host.empty() && parsed.host.front() != '[' && ends_in_number(parsed.host)) {
    auto address = ipv4_host(parsed.host);
    if (!address) return std::nullopt;
    parsed.host = std::move(*address);
  }
  parsed.port = port.value_or("");
  parsed.full = *full;
  return parsed;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host == "[::1]") return true;
  // 127.0.0.0/8 in the parser's dotted form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool allowed_target(const ParsedUrl& url) {
  if (url.host.empty()) return false;
  if (url.scheme == "https") return true;
  return url.scheme == "http" && is_loopback_host(url.host);
}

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

std::shared_ptr<ThreadShare> thread_share() {
  thread_local const auto share = std::make_shared<ThreadShare>();
  return share;
}

// --- back-off ---

std::mutex& sleeper_mutex() {
  static std::mutex m;
  return m;
}
RetrySleeper& sleeper_slot() {
  static RetrySleeper s;
  return s;
}
RetryClock& clock_slot() {
  static RetryClock c;
  return c;
}

void back_off(std::chrono::seconds wait) {
  RetrySleeper sleeper;
  {
    std::lock_guard lock(sleeper_mutex());
    sleeper = sleeper_slot();
  }
  if (sleeper) {
    sleeper(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

std::uint64_t saturating_pow(std::uint64_t base, std::uint32_t exponent) {
  std::uint64_t out = 1;
  for (std::uint32_t i = 0; i < exponent; ++i) {
    if (out > UINT64_MAX / base) return UINT64_MAX;
    out *= base;
  }
  return out;
}

std::chrono::seconds wait_of(std::uint64_t base, std::uint32_t attempt) {
  const std::uint64_t secs = saturating_pow(base, attempt);
  const auto max = static_cast<std::uint64_t>(kMaxBackoff.count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, max)));
}

// --- one prepared request ---

struct PreparedRequest {
  std::string method;  // GET or POST
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // Set for a streamed download: no total budget, a connect timeout and a stall limit instead.
  std::optional<StreamLimits> stream;
};

bool is_authorization_line(std::string_view line) {
  const auto colon = line.find(':');
  return colon != std::string_view::npos &&
         equals_ignore_ascii_case(line.substr(0, colon), "authorization");
}

}  // namespace

// --- one transfer: a curl easy handle driven by its own multi handle, so the caller sees the
// status and headers before it reads the body ---

struct HttpResponse::Transfer {
  std::shared_ptr<ThreadShare> share;  // outlives the easy handle that uses it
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
  Clock::time_point last_activity = Clock::now();
  std::string limit_message;
  std::optional<StreamLimits> rate_floor;
  Clock::time_point window_start = Clock::now();
  std::uint64_t window_bytes = 0;

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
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

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    t->window_bytes += size * count;
    t->headers_done = true;
    t->pending.append(data, size * count);
    return size * count;
  }

  // Drives the transfer until `done()` holds or the transfer has ended.
  template <class Pred>
  void drive(Pred done) {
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

  // Checks the window that has ended, if one has, and starts the next.
  bool too_slow() {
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

  // True when curl reports that the request never left this machine.
  bool nothing_sent() const {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return pretransfer == 0;
  }

  std::optional<std::string> header(std::string_view name) const {
    const std::string wanted = ascii_lower(name);
    for (const auto& [key, value] : headers) {
      if (key == wanted) return value;
    }
    return std::nullopt;
  }

  Result<std::string> next_chunk() {
    drive([&] { return !pending.empty(); });
    if (!pending.empty()) return std::exchange(pending, {});
    if (!limit_message.empty()) return fail(limit_message);
    if (result != CURLE_OK) return fail(curl_easy_strerror(result));
    return std::string();
  }

  // Reads the rest of an error body; past `limit` the transfer stops and the result is cut at
  // `limit`. A body that fails while being read counts as empty.
  std::string read_error_body(std::size_t limit) {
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
};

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
    if (end != length->c_str() && *end == '\0') out.reserve(std::min<unsigned long long>(announced, limit));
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

using Transfer = HttpResponse::Transfer;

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

// The outcome of one attempt.
struct Attempt {
  std::unique_ptr<Transfer> answer;  // status and headers read
  bool transport_failure = false;
  bool may_have_arrived = true;  // the request may have reached a server
};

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

NetError make_error(std::string_view label, std::string_view url, NetFailure kind,
                    std::string message) {
  return NetError{std::string(label), url_host(url), std::move(message), kind, 0, {}};
}

NetError recorded(NetError error) {
  record_host_error(error);
  return error;
}

NetResult<std::unique_ptr<Transfer>> send_with_retry(const PreparedRequest& request,
                                                     std::string_view label, std::string_view url,
                                                     const RetryLimits& retry, Resend resend) {
  const std::uint32_t attempts = std::clamp<std::uint32_t>(retry.attempts, 1, kMaxAttempts);
  // A retry happens only when its wait ends before the caller's deadline.
  const auto may_wait = [&](std::chrono::seconds wait) {
    return !retry.deadline || retry_clock_now() + wait < *retry.deadline;
  };
  for (std::uint32_t attempt = 0;; ++attempt) {
    const bool last = attempt + 1 >= attempts;
    Attempt outcome = send_once(request, resend);
    if (outcome.transport_failure) {
      const bool may_resend = resend == Resend::Allowed || !outcome.may_have_arrived;
      const auto wait = wait_of(2, attempt);
      if (last || !may_resend || !may_wait(wait))
        return std::unexpected(recorded(make_error(label, url, NetFailure::NoAnswer, "not reachable")));
      back_off(wait);
      continue;
    }
    Transfer& t = *outcome.answer;
    if (t.status >= 200 && t.status <= 299) return std::move(outcome.answer);
    const auto encoding = t.header("content-encoding");
    const std::string bytes = t.read_error_body(kErrorBodyLimit);
    const auto wait = wait_of(5, attempt);
    if (t.status >= 500 && t.status <= 599 && !last && resend == Resend::Allowed &&
        may_wait(wait)) {
      outcome.answer.reset();
      back_off(wait);
      continue;
    }
    std::string message = status_code_text(t.status);
    const std::string text = decode_body(encoding, bytes);
    std::string excerpt = text.empty() ? std::string() : printable_excerpt(text, kErrorTextLimit);
    if (!text.empty()) message += ":" + excerpt;
    NetError error = make_error(label, url, NetFailure::Status, std::move(message));
    error.status = t.status;
    error.body = std::move(excerpt);
    return std::unexpected(recorded(std::move(error)));
  }
}

NetResult<PreparedRequest> prepare(std::string_view method, std::string_view url,
                                   std::string_view label,
                                   const std::optional<HeaderMap>& headers) {
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return std::unexpected(recorded(make_error(label, url, NetFailure::NotSent, "invalid url")));
  }
  if (!allowed_target(*parsed)) {
    return std::unexpected(recorded(make_error(label, url, NetFailure::NotSent, "https required")));
  }
  return PreparedRequest{std::string(method), url_text(url), build_header_map(headers), {}, {}};
}

bool is_content_type_line(std::string_view line) {
  const auto colon = line.find_first_of(":;");
  return colon != std::string_view::npos &&
         equals_ignore_ascii_case(line.substr(0, colon), "content-type");
}

// A form body always says what it is; a JSON body leaves a content type the caller chose.
enum class GivenType { Replace, Keep };
void set_content_type(PreparedRequest& request, std::string_view type, GivenType given) {
  const auto given_line = [](const std::string& line) { return is_content_type_line(line); };
  if (given == GivenType::Keep &&
      std::any_of(request.headers.begin(), request.headers.end(), given_line)) {
    return;
  }
  std::erase_if(request.headers, given_line);
  request.headers.push_back(fmt::format("Content-Type: {}", type));
}

// The whole body within the limit, taken from the budget when there is one.
std::expected<std::string, HttpResponse::ReadError> read_body(HttpResponse& response,
                                                            const BodyLimit& limit) {
  ByteBudget* budget = limit.budget;
  const std::size_t most = budget ? std::min(limit.max_bytes, budget->left) : limit.max_bytes;
  auto body = response.read_all(most);
  if (!body) {
    // Refused for what the budget had left: what was read of it spends the rest.
    if (budget && most < limit.max_bytes && body.error().too_long) {
      budget->left = 0;
      budget->exceeded = true;
    }
    return body;
  }
  if (budget) budget->left -= body->size();
  return body;
}

// The error of a 2xx answer whose body could not be taken: one refused for its length says so
// and names the limit, so the user is not told the service failed; any other failure is "5xx".
NetError body_error(std::string_view label, std::string_view url,
                    const HttpResponse::ReadError& error, const BodyLimit& limit) {
  if (!error.too_long) return make_error(label, url, NetFailure::NotAsked, "5xx");
  if (limit.budget && limit.budget->exceeded) {
    return make_error(
        label, url, NetFailure::TooManyBytes,
        fmt::format("{}: the answer is larger than what the task may still receive", kTooLarge));
  }
  return make_error(label, url, NetFailure::TooManyBytes,
                    fmt::format("{}: the answer is larger than {}", kTooLarge,
                                size_text(limit.max_bytes, SizeForm::Limit)));
}

NetResult<Json> json_answer(NetResult<std::unique_ptr<Transfer>> sent, std::string_view label,
                            std::string_view url, const BodyLimit& limit = {},
                            const JsonAnswerParser* parse = nullptr) {
  if (!sent) return std::unexpected(std::move(sent).error());
  HttpResponse response(std::move(*sent));
  auto body = read_body(response, limit);
  if (!body) {
    return std::unexpected(recorded(body_error(label, url, body.error(), limit)));
  }
  ByteBudget* budget = limit.budget;
  const std::size_t own_values = limit.max_bytes / kBytesPerValue;
  const std::size_t most = budget ? std::min(own_values, budget->values_left) : own_values;
  auto value = parse ? (*parse)(*body, most) : parse_json_counted(*body, most);
  *body = std::string();  // the text goes before the value is handed on
  if (!value) {
    if (value.error().kind != JsonRefusal::Kind::TooManyValues) {
      return std::unexpected(recorded(make_error(label, url, NetFailure::NotAsked, "5xx")));
    }
    // Refused for what the budget had left: the budget is spent, as for bytes.
    if (budget && most < own_values) {
      budget->values_left = 0;
      budget->exceeded = true;
      return std::unexpected(recorded(make_error(
          label, url, NetFailure::TooManyValues,
          fmt::format("{}: the answer holds more values than the task may still parse", kTooLarge))));
    }
    return std::unexpected(recorded(make_error(
        label, url, NetFailure::TooManyValues,
        fmt::format("{}: the answer holds more than {} values", kTooLarge, own_values))));
  }
  if (budget) budget->values_left -= value->values;
  record_host_ok(label, url);
  return std::move(value->value);
}

// --- network status registry ---

struct StatusRegistry {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, std::string>> hosts;
};

StatusRegistry& registry() {
  static StatusRegistry r;
  return r;
}

// --- service base URLs ---

struct UrlsSlot {
  std::mutex mutex;
  std::optional<ServiceUrls> urls;
};

UrlsSlot& urls_slot() {
  static UrlsSlot slot;
  return slot;
}

std::string base_from_env(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return canonical_base_url(value).value_or(std::move(fallback));
}

}  // namespace

std::string to_string(const NetError& error) {
  return fmt::format("{} ({}/{})", error.message, error.host, error.label);
}

ServiceUrls service_urls() {
  UrlsSlot& slot = urls_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.urls) {
    slot.urls = ServiceUrls{
        .sign_in = base_from_env("VELK_SIGN_IN_BASE_URL", "https://auth.zezuv.com"),
        .owner_api = base_from_env("VELK_OWNER_API_BASE_URL", "https://owner-api.zezuv.com"),
        .task_gateway = base_from_env("VELK_TASK_GATEWAY_BASE_URL", "https://tasks.zezuv.com"),
        .compositor = base_from_env("VELK_COMPOSITOR_BASE_URL", "https://static-assets.zezuv.com"),
        .web_service = base_from_env("VELK_WEB_SERVICE_BASE_URL", "https://velk.varno.com"),
    };
  }
  return *slot.urls;
}

ServiceUrls set_service_urls(ServiceUrls urls) {
  ServiceUrls previous = service_urls();
  UrlsSlot& slot = urls_slot();
  std::lock_guard lock(slot.mutex);
  slot.urls = std::move(urls);
  return previous;
}

std::optional<std::string> canonical_base_url(std::string_view url) {
  auto parsed = parse_url(url);
  // A base that would send tokens in the clear, or that carries more than a place, is refused.
  if (!parsed || !allowed_target(*parsed) || parsed->has_extras) return std::nullopt;
  std::string base = parsed->scheme + "://" + parsed->host;
  if (!parsed->written_port.empty()) base += ":" + parsed->written_port;
  std::string_view path = parsed->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  return base + std::string(path);
}

std::optional<std::string> serialize_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  std::string out = parsed->scheme + ":";
  if (!parsed->host.empty()) {
    out += "//";
    if (parsed->user) out += *parsed->user + "@";
    out += parsed->host;
    if (!parsed->written_port.empty()) out += ":" + parsed->written_port;
  }
  out += parsed->path;
  if (parsed->query) out += "?" + *parsed->query;
  if (parsed->fragment) out += "#" + *parsed->fragment;
  return out;
}

bool is_secure_or_loopback_url(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && allowed_target(*parsed);
}

RetrySleeper set_retry_sleeper(RetrySleeper sleeper) {
  std::lock_guard lock(sleeper_mutex());
  return std::exchange(sleeper_slot(), std::move(sleeper));
}

RetryClock set_retry_clock(RetryClock clock) {
  std::lock_guard lock(sleeper_mutex());
  return std::exchange(clock_slot(), std::move(clock));
}

std::chrono::steady_clock::time_point retry_clock_now() {
  RetryClock clock;
  {
    std::lock_guard lock(sleeper_mutex());
    clock = clock_slot();
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

// --- request functions ---

NetResult<Json> get_json(std::string_view url, std::string_view label,
                         const std::optional<HeaderMap>& headers, RetryLimits retry,
                         BodyLimit limit) {
  auto request = prepare("GET", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  return json_answer(send_with_retry(*request, label, url, retry, Resend::Allowed), label, url,
                     limit);
}

NetResult<Json> get_json(std::string_view url, std::string_view label,
                         const std::optional<HeaderMap>& headers, RetryLimits retry,
                         BodyLimit limit, const JsonAnswerParser& parse) {
  auto request = prepare("GET", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  return json_answer(send_with_retry(*request, label, url, retry, Resend::Allowed), label, url,
                     limit, &parse);
}

NetResult<Json> post_json(std::string_view url, std::string_view label,
                          const std::optional<HeaderMap>& headers, const Json& body,
                          RetryLimits retry, BodyLimit limit) {
  auto request = prepare("POST", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  set_content_type(*request, "application/json", GivenType::Keep);
  request->body = compact_json(body);
  return json_answer(send_with_retry(*request, label, url, retry, Resend::Allowed), label, url,
                     limit);
}

NetResult<Json> post_form(std::string_view url, std::string_view label,
                          const std::optional<HeaderMap>& headers, const FormFields& fields,
                          RetryLimits retry, Resend resend, BodyLimit limit) {
  auto request = prepare("POST", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  set_content_type(*request, "application/x-www-form-urlencoded", GivenType::Replace);
  request->body = form_urlencode(fields);
  return json_answer(send_with_retry(*request, label, url, retry, resend), label, url, limit);
}

NetResult<HttpResponse> get_response(std::string_view url, std::string_view label,
                                     const std::optional<HeaderMap>& headers,
                                     RetryLimits retry) {
  auto request = prepare("GET", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  auto sent = send_with_retry(*request, label, url, retry, Resend::Allowed);
  if (!sent) return std::unexpected(std::move(sent).error());
  return HttpResponse(std::move(*sent));
}

NetResult<HttpResponse> get_stream(std::string_view url, std::string_view label,
                                   const std::optional<HeaderMap>& headers,
                                   RetryLimits retry, StreamLimits limits) {
  auto request = prepare("GET", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  request->stream = limits;
  auto sent = send_with_retry(*request, label, url, retry, Resend::Allowed);
  if (!sent) return std::unexpected(std::move(sent).error());
  return HttpResponse(std::move(*sent));
}

NetResult<std::string> get_bytes(std::string_view url, std::string_view label,
                                 const std::optional<HeaderMap>& headers,
                                 RetryLimits retry) {
  auto response = get_response(url, label, headers, retry);
  if (!response) return std::unexpected(std::move(response).error());
  auto body = read_body(*response, BodyLimit{});
  if (!body) {
    return std::unexpected(recorded(body_error(label, url, body.error(), BodyLimit{})));
  }
  record_host_ok(label, url);
  return std::move(*body);
}

// --- pieces ---

std::string status_code_text(long status) {
  switch (status) {
    case 400:
      return "400";
    case 401:
      return "401";
    case 403:
      return "403";
    case 404:
      return "404";
    case 422:
      return "422";
    case 429:
      return "429";
    default:
      return "5xx";
  }
}

std::string decode_body(const std::optional<std::string>& content_encoding, std::string_view body) {
  std::optional<std::string> encoding = content_encoding;
  if (encoding && std::any_of(encoding->begin(), encoding->end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b != '\t' && (b < 32 || b > 126);
      })) {
    encoding.reset();
  }
  const bool gzip = (encoding && encoding->find("gzip") != std::string::npos) ||
                    (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
                     static_cast<unsigned char>(body[1]) == 0x8b);
  if (gzip) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) == Z_OK) {
      std::string out;
      char buffer[16384];
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
      z.avail_in = static_cast<uInt>(body.size());
      int rc = Z_OK;
      while (rc == Z_OK && out.size() < kErrorBodyLimit) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;
      }
      inflateEnd(&z);
      if (out.size() >= kErrorBodyLimit) {
        // A bomb: keep the first part only.
        out.resize(kErrorBodyLimit);
        return to_valid_utf8(out);
      }
      if (rc == Z_STREAM_END && is_valid_utf8(out)) return out;
    }
  }
  return to_valid_utf8(body);
}

bool is_safe_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 8 || (b >= 10 && b <= 31) || b == 127;
  });
}

std::vector<std::string> build_header_map(const std::optional<HeaderMap>& headers) {
  std::vector<std::pair<std::string, std::string>> kept;
  if (!headers) return {};
  static constexpr std::string_view kTokenChars = "!#$%&'*+-.^_`|~";
  const auto valid_name = [](std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             kTokenChars.find(c) != std::string_view::npos;
    });
  };
  const auto valid_value = [](std::string_view value) { return is_safe_header_value(value); };
  for (const auto& [name, value] : *headers) {
    if (!valid_name(name) || !valid_value(value)) continue;
    auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& p) {
      return equals_ignore_ascii_case(p.first, name);
    });
    if (same != kept.end()) {
      same->second = value;
    } else {
      kept.emplace_back(name, value);
    }
  }
  std::vector<std::string> lines;
  for (const auto& [name, value] : kept) {
    // curl drops a header given as "Name:" with nothing after; "Name;" sends it empty.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  return lines;
}

std::string form_urlencode(const FormFields& fields) {
  const auto encode = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '*' ||
          b == '-' || b == '.' || b == '_') {
        out += c;
      } else if (b == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", b);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += encode(name);
    out += '=';
    out += encode(value);
  }
  return out;
}

std::optional<std::string> query_value(std::string_view url, std::string_view key) {
  // The query lies between the first "?" and the fragment; a "?" inside the fragment starts none.
  url = url.substr(0, url.find('#'));
  const auto question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  const auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '+') {
        out += ' ';
      } else if (c == '%' && i + 2 < text.size() &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += c;
      }
    }
    // Decoded bytes that are not UTF-8 become replacement characters, as a form reader does.
    return to_valid_utf8(out);
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (decode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// --- network status registry ---

std::string url_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return "unknown-host";
  return parsed->host;
}

void record_host_error(const NetError& error) {
  StatusRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hosts[error.host][error.label] = error.message;
}

void record_host_ok(std::string_view label, std::string_view url) {
  StatusRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  auto host = r.hosts.find(url_host(url));
  if (host == r.hosts.end()) return;
  host->second.erase(std::string(label));
  if (host->second.empty()) r.hosts.erase(host);
}

void clear_network_status() {
  StatusRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hosts.clear();
}

Json network_status() {
  StatusRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  Json out = Json::object();
  for (const auto& [host, labels] : r.hosts) {
    Json entry = Json::object();
    for (const auto& [label, message] : labels) entry[label] = message;
    out[host] = std::move(entry);
  }
  return out;
}

}  // namespace velk
