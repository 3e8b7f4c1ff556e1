/*
 * Converts raw bytes to base64url, Base32, hexadecimal and percent-encoded text, and reads the
 * first two back. The encoders take whatever bytes they are given, while both strict decoders
 * return none at the first character outside their alphabet and accept exactly one spelling for a
 * given byte string. Each decoder shifts the bits of a character into an accumulator and takes a
 * byte out once eight are waiting. Reading a token payload builds on this: it restores the padding
 * that the strict base64 decoder demands, then hands the bytes to the JSON parser.
 */
#include "util/encoding.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace velk {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts kAlphabet at compile time. Bytes outside it keep -1, so "=" and the "+" and "/" of
// ordinary base64 are refused by the lookup alone.
constexpr std::array<int, 256> decode_table() {
  std::array<int, 256> table{};
  for (int& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}
constexpr auto kDecode = decode_table();

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Four characters per three bytes, rounded up: one byte gives (4 + 2) / 3 = 2, two bytes give (8
  // + 2) / 3 = 3.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // The step through unsigned char matters where char is signed: a byte from 0x80 up would
  // otherwise set all the higher bits of v.
  const auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills 8 of the 12 bits of two characters and the last 4 stay zero, as the
  // strict decoder requires: 0xFF gives 63 and 48, "_w".
  if (bytes.size() - i == 1) {
    const std::uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  // Three "=" or a lone character in the last group cannot be canonical.
  if (body.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc: at most 6 + 6 = 12 low bits are still needed.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Two characters in the last group leave 4 bits over, three leave 2. They must be zero, or
  // several texts would decode to the same bytes: "_w==" passes, "_x==" does not.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32_encode_trimmed(std::string_view bytes, std::optional<std::size_t> cut) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    // At most 4 bits wait from the byte before, so 16 bits hold them and the new 8.
    acc = (acc << 8 | static_cast<unsigned char>(c)) & 0xFFFF;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[acc >> bits & 31];
    }
  }
  // The last group is filled with zero bits; the "=" padding would follow and is left off.
  if (bits > 0) out += kBase32Alphabet[acc << (5 - bits) & 31];
  // The cut only shortens: 0 gives an empty string, and a value past the end changes nothing.
  if (cut && *cut < out.size()) out.resize(*cut);
  return out;
}

std::optional<std::string> base32_decode_strict(std::string_view text) {
  if (text.size() % 8 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // The characters of a final group of 1 to 4 bytes are 2, 4, 5 or 7, so 6, 4, 3 or 1 "=".
  if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - pad);
  std::string out;
  out.reserve(body.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const int v = base32_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5 | static_cast<std::uint32_t>(v)) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Final groups of 2, 4, 5 or 7 characters leave 2, 4, 1 or 3 bits over, which must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<unsigned> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<Json> decode_jwt_payload(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  // Without a second dot, find gives npos and the rest of the token is taken. A length of 4n + 1
  // gets three "=" below, which the strict decoder rejects.
  std::string payload(rest.substr(0, rest.find('.')));
  while (payload.size() % 4 != 0) payload += '=';
  auto bytes = base64url_decode_strict(payload);
  if (!bytes) return std::nullopt;
  auto value = parse_json(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string percent_encode_unreserved(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Explicit ranges keep the result independent of the locale. "%" is itself encoded, so
    // encoding twice changes the text again: " " becomes "%20", then "%2520".
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

}  // namespace velk
