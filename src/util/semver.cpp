/*
 * Reads, writes and orders semantic versions. parse_semver walks the text once with a position
 * that read_number and read_identifiers move forward, and the first fault ends the parse with a
 * message. compare_semver_with_build goes from major to build and stops at the first difference,
 * using compare_identifiers for both the pre-release and the build lists. Identifiers stay
 * strings, so numeric ones may be longer than 64 bits can hold.
 */
#include "util/semver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "util/text.hpp"

namespace velk {
namespace {

bool is_ident_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string char_text(char c) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed. Those bytes and
  // control characters are shown in hex, so a line feed gives "byte 0x0a".
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", b);
}

// One number of the version core; `pos` moves past it.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, std::string_view what) {
  if (pos >= text.size()) {
    return fail(fmt::format("unexpected end of input while parsing {} version number", what));
  }
  if (!is_ascii_digit(text[pos])) {
    return fail(fmt::format("unexpected character {} while parsing {} version number",
                            char_text(text[pos]), what));
  }
  const std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && is_ascii_digit(text[pos])) {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tested before multiplying, so value cannot wrap. 18446744073709551615 still passes: at its
    // last digit, 5, the bound is 1844674407370955161, equal to value. A last digit of 6 lowers
    // the bound by one and fails.
    if (value > (UINT64_MAX - digit) / 10) {
      return fail(fmt::format("value of {} version number exceeds u64::MAX", what));
    }
    value = value * 10 + digit;
    ++pos;
  }
  // A single 0 is a valid number; 01 and 00 are not.
  if (pos - start > 1 && text[start] == '0') {
    return fail(fmt::format("invalid leading zero in {} version number", what));
  }
  return value;
}

// Reads dot-separated identifiers from pos up to a character that cannot continue the list, which
// is left for the caller to judge. On success the list has at least one entry. numeric_rule turns
// on the ban on leading zeros, which applies to pre-release identifiers but not to build metadata.
Result<std::vector<std::string>> read_identifiers(std::string_view text, std::size_t& pos,
                                                  std::string_view what, bool numeric_rule) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t start = pos;
    while (pos < text.size() && is_ident_char(text[pos])) ++pos;
    const std::string_view ident = text.substr(start, pos - start);
    // "1.0.0-", "1.0.0-a..b" and "1.0.0-+x" report an empty segment, while "1.0.0-$" names the
    // character.
    if (ident.empty()) {
      if (pos < text.size() && text[pos] != '.' && text[pos] != '+') {
        return fail(fmt::format("unexpected character {} while parsing {}", char_text(text[pos]),
                                what));
      }
      return fail(fmt::format("empty identifier segment in {}", what));
    }
    // 01 is refused, while 0 and 01a pass.
    if (numeric_rule && ident.size() > 1 && ident[0] == '0' &&
        std::all_of(ident.begin(), ident.end(), is_ascii_digit)) {
      return fail(fmt::format("invalid leading zero in {}", what));
    }
    out.emplace_back(ident);
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    return out;
  }
}

bool all_digits(const std::string& s) { return std::all_of(s.begin(), s.end(), is_ascii_digit); }

// Numeric identifiers by value (then by length, for leading zeros), below alphanumeric ones,
// which compare byte by byte; with equal shared identifiers the longer list is greater.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c = 0;
    if (na && nb) {
      auto strip = [](const std::string& s) {
        const auto first = s.find_first_not_of('0');
        return first == std::string::npos ? std::string_view() : std::string_view(s).substr(first);
      };
      const auto sa = strip(a[i]), sb = strip(b[i]);
      // With the zeros stripped, more digits mean a larger number, so 10 is above 9 without a
      // conversion that could overflow. Equal values are then ordered by text length, which puts
      // 007 above 7.
      if (sa.size() != sb.size()) {
        c = sa.size() < sb.size() ? -1 : 1;
      } else if (sa != sb) {
        c = sa < sb ? -1 : 1;
      } else if (a[i].size() != b[i].size()) {
        c = a[i].size() < b[i].size() ? -1 : 1;
      }
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else if (a[i] != b[i]) {
      c = a[i] < b[i] ? -1 : 1;
    }
    if (c != 0) return c;
  }
  // The shared identifiers are equal here, so alpha is below alpha.1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  SemVer v;
  std::size_t pos = 0;
  VELK_TRY(v.major, read_number(text, pos, "major"));
  // Running out of text and meeting a wrong character get different messages: "1" lacks its minor
  // number, "1x" has an unexpected 'x' after the major one.
  if (pos >= text.size() || text[pos] != '.') {
    if (pos >= text.size())
      return fail("unexpected end of input while parsing minor version number");
    return fail(fmt::format("unexpected character {} after major version number",
                            char_text(text[pos])));
  }
  ++pos;
  VELK_TRY(v.minor, read_number(text, pos, "minor"));
  if (pos >= text.size() || text[pos] != '.') {
    if (pos >= text.size())
      return fail("unexpected end of input while parsing patch version number");
    return fail(fmt::format("unexpected character {} after minor version number",
                            char_text(text[pos])));
  }
  ++pos;
  VELK_TRY(v.patch, read_number(text, pos, "patch"));
  // The hyphen is tested before the plus, so in 1.0.0+a-b the hyphen belongs to the build
  // identifier a-b and there is no pre-release.
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    VELK_TRY(v.pre, read_identifiers(text, pos, "pre-release identifier", true));
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    VELK_TRY(v.build, read_identifiers(text, pos, "build metadata", false));
  }
  // The whole text must be used up, so a trailing blank is an error. The last list that was filled
  // tells which part came before the fault, since a list read with success is not empty.
  if (pos < text.size()) {
    return fail(fmt::format("unexpected character {} after {}", char_text(text[pos]),
                            v.build.empty() ? (v.pre.empty() ? "patch version number"
                                                             : "pre-release identifier")
                                            : "build metadata"));
  }
  return v;
}

std::string to_string(const SemVer& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) out += "-" + fmt::format("{}", fmt::join(v.pre, "."));
  if (!v.build.empty()) out += "+" + fmt::format("{}", fmt::join(v.build, "."));
  return out;
}

int compare_semver_with_build(const SemVer& a, const SemVer& b) {
  if (int c = compare_numbers(a.major, b.major)) return c;
  if (int c = compare_numbers(a.minor, b.minor)) return c;
  if (int c = compare_numbers(a.patch, b.patch)) return c;
  // A release is greater than any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Here both lists are empty or both are filled; two empty ones compare as 0 and leave the
  // decision to the build part.
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  // The build part counts too: none is below any.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

}  // namespace velk
