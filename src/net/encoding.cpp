// The texts of the wire: header lines and their values, form bodies, query values, and the
// text made of an error answer (its status and its body, gzip undone). Plain functions of their
// input, kept apart from the sending so that each can be tested alone.
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "net/internal.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velk {

using net_detail::kErrorBodyLimit;

// Six client-error codes keep their own text. Every other value falls to the default, not just
// server errors: 500 gives "5xx", and so do 418 and 302.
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

// Tries gzip when the header or the first two bytes call for it, and falls through to the raw
// bytes whenever inflating does not end in complete, valid UTF-8. Either way the caller gets a
// string and never an error.
std::string decode_body(const std::optional<std::string>& content_encoding, std::string_view body) {
  std::optional<std::string> encoding = content_encoding;
  // A header value with a byte outside tab and printable ASCII counts as absent, which leaves the
  // decision to the body's first two bytes.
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
    // Zeroed fields make zlib use its own allocator and start with no input.
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept a gzip wrapper only, so a body that merely
    // claims to be gzip fails in inflate and is returned as plain text.
    if (inflateInit2(&z, 16 + MAX_WBITS) == Z_OK) {
      std::string out;
      char buffer[16384];
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
      z.avail_in = static_cast<uInt>(body.size());
      int rc = Z_OK;
      // The size is checked between rounds, so the output can pass the limit by less than one
      // buffer before the loop stops.
      while (rc == Z_OK && out.size() < kErrorBodyLimit) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        // All input is used and the buffer still has room, yet the stream has not ended: the body
        // was cut short. The changed code ends the loop and keeps the partial text from being
        // returned below.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;
      }
      inflateEnd(&z);
      if (out.size() >= kErrorBodyLimit) {
        // A bomb: keep the first part only.
        out.resize(kErrorBodyLimit);
        // The cut may fall inside a multi-byte character, so the text is made valid again.
        return to_valid_utf8(out);
      }
      if (rc == Z_STREAM_END && is_valid_utf8(out)) return out;
    }
  }
  return to_valid_utf8(body);
}

bool is_safe_header_value(std::string_view value) {
  // Tab (9) passes, as do bytes from 128 up. CR and LF fall in the refused range, so "a\r\nX: 1"
  // is refused whole.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 8 || (b >= 10 && b <= 31) || b == 127;
  });
}

// Pairs with an invalid name or value are left out silently; the rest go on.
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
    // The map tells "Accept" from "accept", but header names ignore case. The later one in map
    // order gives the value, while the first one's spelling and place stay.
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

// Encodes byte by byte: "a b&c" becomes "a+b%26c", and a multi-byte character gets one escape per
// byte.
std::string form_urlencode(const FormFields& fields) {
  const auto encode = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      // Through unsigned char, a byte from 128 up formats as two hex digits, not as a negative
      // number.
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
    // Every field adds at least its "=", so the text is empty only before the first field.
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
        continue;
      }
      // Both digits must lie inside the text. An incomplete or non-hex escape stays as it is: "%4"
      // and "%zz" come out unchanged.
      const bool escape = c == '%' && i + 2 < text.size();
      const auto high = escape ? hex_digit_value(text[i + 1]) : std::nullopt;
      const auto low = escape ? hex_digit_value(text[i + 2]) : std::nullopt;
      if (high && low) {
        out += static_cast<char>(*high * 16 + *low);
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
    // Without the npos case, amp + 1 would wrap to 0 and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Names are compared once decoded, so "a%62=1" matches the key "ab". Only the first "="
    // splits: "k=a=b" gives "a=b", and a bare "k" gives an empty string, not nullopt.
    if (decode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

}  // namespace velk
