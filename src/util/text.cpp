/*
 * Cleans, splits, case-maps and formats text for display. Most functions walk the bytes with
 * decode_at, which marks ill-formed UTF-8 with kInvalid; trimming and splitting leave such bytes
 * in place, while the case mapping, HTML and excerpt functions first pass the text through
 * to_valid_utf8. Case mapping settles the letters that depend on locale or context itself and
 * hands the rest to GLib through glib_map. JSON values are written by a recursive writer that
 * shares shortest_double_text with the public number format.
 */
#include "util/text.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "util/utf8.hpp"

namespace velk {

namespace {

// Lies above 0x10FFFF, the last code point, so it cannot be mistaken for a decoded character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one well-formed UTF-8 sequence at `pos`; kInvalid with length 1 for an ill-formed one.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  // Stays 1 on each failure path, so a caller that adds length to its position still moves
  // forward.
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // need is the number of continuation bytes and min the smallest code point that deserves this
  // length. 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up would exceed 0x10FFFF,
  // so they fall to the last branch together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // The last byte needed is at pos + need, so a sequence cut off by the end of the text is refused
  // before it is read.
  if (pos + need >= text.size()) return kInvalid;
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out these cases: E0 80 80 decodes to 0, below 0x800; ED A0
  // 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  length = need + 1;
  return cp;
}

// Bytes that start a well-formed sequence but do not finish it, at least one: the maximal
// subpart that the Unicode standard replaces by a single U+FFFD.
std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t need = 0;
  // The narrower bounds apply to the second byte alone and shut out overlong forms, surrogates and
  // values above 0x10FFFF. E2 82 before a letter has length 2, but E0 80 has length 1, because 80
  // is below A0 and is then judged on its own.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k <= need && pos + k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  return k;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Runs a GLib case mapping over each NUL-free stretch (GLib stops at a NUL byte).
std::string glib_map(std::string_view text, gchar* (*map)(const gchar*, gssize)) {
  std::string out;
  std::size_t start = 0;
  // The bound includes text.size() because a text that ends in a NUL leaves start there; that last
  // round adds nothing and breaks.
  while (start <= text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      gchar* mapped = map(text.data() + start, static_cast<gssize>(end - start));
      // GLib returns a newly allocated string, which is copied into out and must be released with
      // g_free.
      if (mapped) {
        out += mapped;
        g_free(mapped);
      }
    }
    if (end == text.size()) break;
    out += '\0';
    start = end + 1;
  }
  return out;
}

// Letters with case: upper, lower and title case, and the few others Unicode counts as cased.
bool is_cased(char32_t c) {
  if (g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c)) return true;
  static constexpr std::pair<char32_t, char32_t> kOther[] = {
      {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},
      {0x02E0, 0x02E4},   {0x0345, 0x0345},   {0x037A, 0x037A},   {0x1D2C, 0x1D6A},
      {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},
      {0x2090, 0x209C},   {0x2160, 0x217F},   {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},
      {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},
      {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
  };
  for (const auto& [lo, hi] : kOther) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// Marks, format characters, modifiers and the in-word punctuation that case mapping looks
// through when it decides whether a letter ends a word.
bool is_case_ignorable(char32_t c) {
  // These categories cover accents, format characters and modifiers; the second switch adds single
  // punctuation marks such as the apostrophe and the full stop, which belong to none of them.
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      break;
  }
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F:
    case 0x05F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13:
    case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// Capital sigma at `pos` (two bytes) of valid UTF-8 ends a word when a cased letter comes
// before it and none after it, looking through case-ignorable characters on both sides.
bool sigma_is_word_final(std::string_view text, std::size_t pos) {
  bool cased_before = false;
  // Walks back over ignorable characters to the first one that counts. g_utf8_prev_char does not
  // check its input, which is why the text must be valid UTF-8.
  for (const char* p = text.data() + pos; p > text.data();) {
    p = g_utf8_prev_char(p);
    const char32_t c = g_utf8_get_char(p);
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  // A sigma with no cased letter before it, such as one standing alone, is not final.
  if (!cased_before) return false;
  // Starts behind the two bytes of the sigma. In "ΑΣ." the full stop is looked through and the end
  // is reached, so the sigma is final; in "ΑΣΑ" the next letter is cased, so it is not.
  for (std::size_t i = pos + 2; i < text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_at(text, i, length);
    i += length;
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces from 0x2000 to 0x200A. The zero-width space 0x200B is not
      // part of it and so is not trimmed or split on.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    const char32_t cp = decode_at(text, begin, length);
    // An ill-formed byte counts as content and ends the trimming on this side, as it does at the
    // other end.
    if (cp == kInvalid || !is_unicode_white_space(cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes to find where the last character starts,
    // since a UTF-8 sequence has at most four bytes.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t length = 0;
    const char32_t cp = decode_at(text, start, length);
    // The decoded character must end exactly at end. For a blank followed by a stray 0x80, start
    // lands on the blank, but its length of 1 stops one byte short, so nothing is cut.
    if (cp == kInvalid || start + length != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// The pieces are views into text and are valid only as long as its bytes are. An ill-formed byte
// stays in its piece.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    const char32_t cp = decode_at(text, pos, length);
    if (cp != kInvalid && is_unicode_white_space(cp)) {
      // A second white space in a row finds pos equal to piece_start, so no empty piece is added.
      if (pos > piece_start) pieces.push_back(text.substr(piece_start, pos - piece_start));
      piece_start = pos + length;
    }
    pos += length;
  }
  if (text.size() > piece_start) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (std::string_view piece : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    // decode_at reports length 1 for a fault, so ill_formed_length sets the real step. After a
    // fault the walk resumes at the first byte that could not continue the sequence, and a letter
    // there is kept.
    if (decode_at(text, pos, length) == kInvalid) {
      // One replacement for each maximal ill-formed subpart ("\xE2\x82" is one, not two).
      out += "\xEF\xBF\xBD";
      length = ill_formed_length(text, pos);
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

std::string printable_excerpt(std::string_view text, std::size_t max_bytes) {
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Nothing below makes a text shorter, so a few bytes past the limit are all that can show.
  const std::string valid = to_valid_utf8(text.substr(0, std::min(text.size(), max_bytes + 4)));
  std::string out;
  for (std::size_t pos = 0; pos < valid.size();) {
    std::size_t length = 0;
    const char32_t cp = decode_at(valid, pos, length);
    std::string_view piece = std::string_view(valid).substr(pos, length);
    // Replaced one for one, so a carriage return with a line feed becomes two blanks.
    if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r') {
      piece = " ";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      piece = kReplacement;
    }
    // The limit does not count the ellipsis, so a shortened result can be max_bytes + 3 bytes
    // long.
    if (out.size() + piece.size() > max_bytes) {
      out += kEllipsis;
      return out;
    }
    out += piece;
    pos += length;
  }
  return out;
}

std::string html_escaped(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  // Going byte by byte is enough: the bytes of a multi-byte UTF-8 character are 0x80 or above and
  // cannot equal one of these ASCII characters.
  for (char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// GLib follows the C library's LC_CTYPE for Turkic and Lithuanian special cases (a desktop in
// Turkish would lower "VIN" to "vın"). The letters those rules touch are mapped here first, the
// locale-neutral way, so GLib never sees them and the result does not depend on the desktop.
std::string to_lower_unicode(std::string_view text) {
  std::string valid = to_valid_utf8(text);
  // Pure ASCII text is mapped in place and does not reach GLib.
  if (is_ascii(valid)) {
    for (char& c : valid) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return valid;
  }
  std::string premapped;
  premapped.reserve(valid.size() + 4);
  for (std::size_t pos = 0; pos < valid.size();) {
    std::size_t length = 0;
    const char32_t cp = decode_at(valid, pos, length);
    // Covers the capital I, which Turkic rules would turn into a dotless one, and J, which
    // Lithuanian rules treat specially.
    if (cp >= 'A' && cp <= 'Z') {
      premapped += static_cast<char>(cp - 'A' + 'a');
    } else if (cp == 0x0130) {
      premapped += "i\xCC\x87";  // i followed by U+0307, the full lower-case mapping
    } else if (cp == 0x00CC || cp == 0x00CD || cp == 0x0128 || cp == 0x012E) {
      append_utf8(premapped, g_unichar_tolower(cp));
    } else if (cp == 0x03A3) {
      // GLib picks the final form whenever no letter follows, even for a sigma standing alone.
      append_utf8(premapped, sigma_is_word_final(valid, pos) ? 0x03C2 : 0x03C3);
    } else {
      premapped.append(valid, pos, length);
    }
    pos += length;
  }
  // The letters mapped above are already lower case and pass through unchanged; GLib lowers the
  // remaining ones, such as É.
  return glib_map(premapped, g_utf8_strdown);
}

std::string to_upper_unicode(std::string_view text) {
  std::string valid = to_valid_utf8(text);
  if (is_ascii(valid)) {
    for (char& c : valid) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return valid;
  }
  std::string premapped;
  premapped.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    std::size_t length = 0;
    const char32_t cp = decode_at(valid, pos, length);
    // Turkic rules would give i a dotted capital, so the ASCII letters are raised here.
    if (cp >= 'a' && cp <= 'z') {
      premapped += static_cast<char>(cp - 'a' + 'A');
    } else if (cp == 0x012F) {
      append_utf8(premapped, 0x012E);
    } else {
      premapped.append(valid, pos, length);
    }
    pos += length;
  }
  // GLib's string mapping may turn one letter into several, which a mapping per code point could
  // not do: ß becomes SS.
  return glib_map(premapped, g_utf8_strup);
}

// Folds A to Z alone, so É and é differ; differing byte lengths settle the answer at once.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string normalize_spaces(std::string_view text) {
  // Collapsing runs first and drops blanks at both ends, so "  Rear  Axle " gives "rear axle".
  return to_lower_unicode(collapse_white_space(text));
}

std::string size_text(std::uint64_t bytes, SizeForm form) {
  if (form == SizeForm::Amount) {
    // 1048575 is written as "1048575 bytes" and 1048576 as "1.0 MiB".
    if (bytes < (1u << 20)) return fmt::format("{} bytes", bytes);
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1u << 20));
  }
  // MiB is tried before KiB because a multiple of the larger unit is one of the smaller too:
  // 1048576 gives "1 MiB", 1572864 gives "1536 KiB" and 1536 stays in bytes. Zero is kept out
  // because it divides evenly by both.
  if (bytes != 0 && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes != 0 && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

std::string shortest_double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, then laid out by position of the decimal point.
  std::array<char, 64> buf{};
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) return "0.0";
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus, and std::to_chars writes "3e+01" for 30.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and the exponent is 3, so k is -1 and kk is 4: the point goes
  // after the fourth digit.
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int kk = length + k;              // position of the decimal point
  // Whole numbers get zeros and ".0": 30 has digits 3, k 1 and kk 2. 1e15 still has kk 16 and is
  // written out, while 1e16 has kk 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // The exponent form has one digit before the point, hence one less than kk.
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// Appends text as a quoted JSON string. Characters outside ASCII are written as they are;
// ill-formed UTF-8 is replaced first, so the output is valid UTF-8 too.
void write_display_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : to_valid_utf8(text)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Appends value as JSON without blanks, calling itself for members and items, so the recursion is
// as deep as the value is nested.
void write_display_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_display_string(out, name);
        out += ':';
        write_display_json(out, member);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_display_json(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      write_display_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // JSON has no notation for NaN or infinity, so inside an array or object they become null.
      out += std::isfinite(d) ? shortest_double_text(d) : "null";
      break;
    }
    default:
      out += "null";
  }
}

}  // namespace

std::optional<std::string> value_display_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return std::nullopt;
    case Json::value_t::string: {
      // A text on its own is returned without quotes or escapes, unlike one inside an array or
      // object.
      std::string text = trimmed(value.get_ref<const std::string&>());
      if (text.empty()) return std::nullopt;
      return text;
    }
    case Json::value_t::number_float:
      // Bypasses the JSON writer, so a NaN standing alone shows as "NaN" and not as null.
      return shortest_double_text(value.get<double>());
    // Booleans and integers come through here as well as arrays and objects.
    default: {
      std::string out;
      write_display_json(out, value);
      return out;
    }
  }
}

}  // namespace velk
