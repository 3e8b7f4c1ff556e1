// URLs as the URL standard reads them, on curl's parser: the text put in the standard's form,
// hosts in their canonical form (IPv4 number forms, IPv6, international names), where a request
// may go, and the public forms built on them (base URLs, serialised URLs).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>

#include "net/internal.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace velk {

using net_detail::allowed_target;
using net_detail::ascii_lower;
using net_detail::parse_url;
using net_detail::ParsedUrl;

namespace {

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

}  // namespace

namespace net_detail {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What a URL parser reads of a text: no C0 controls or blanks at either end, no tab or line
// break anywhere, no blank outside the host, and a web scheme's URL in the standard's form.
std::string url_text(std::string_view text, bool absolute) {
  const auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && edge(text.front())) text.remove_prefix(1);
  while (!text.empty() && edge(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return encode_blanks(standard_web_form(std::move(out), absolute));
}

std::optional<ParsedUrl> parse_url(std::string_view raw, std::string_view base) {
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

}  // namespace net_detail

Result<std::string> canonical_base_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return fail("it is not an absolute URL with a host");
  // A base that would send tokens in the clear, or that carries more than a place, is refused.
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(fmt::format("its scheme is \"{}\", not https", parsed->scheme));
  }
  if (!allowed_target(*parsed)) {
    return fail("plain http is accepted only for this machine (localhost, 127.0.0.0/8 or [::1])");
  }
  if (parsed->has_extras) return fail("a base URL holds no user info, query or fragment");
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

}  // namespace velk
