#pragma once
// Text helpers shared by the order views, the history and the timeline: Unicode white space,
// full Unicode case mapping, and the one-line display text of JSON values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace velk {

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at both ends (a view into `text`).
std::string_view trim_unicode(std::string_view text);
// Owning form of trim_unicode.
std::string trimmed(std::string_view text);
// The pieces between runs of Unicode white space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);
// The pieces of split_white_space joined with single blanks.
std::string collapse_white_space(std::string_view text);

// Full Unicode lower/upper case mapping (ß becomes SS), independent of the desktop locale.
// Invalid UTF-8 is replaced by U+FFFD first.
std::string to_lower_unicode(std::string_view text);
std::string to_upper_unicode(std::string_view text);

// True for the ASCII digits '0' to '9' only, whatever the locale.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// True for a non-empty text of ASCII digits only.
constexpr bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// ASCII-only case-insensitive equality ("N/A" equals "n/a").
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// Outside text made fit for one line of a message: valid UTF-8, line breaks and tabs as blanks,
// other control characters as U+FFFD, cut at a character boundary to at most `max_bytes` bytes
// followed by "…" when it was longer.
std::string printable_excerpt(std::string_view text, std::size_t max_bytes);

// The text as HTML character data or a quoted attribute value: valid UTF-8 with "&", "<", ">",
// '"' and "'" written as character references.
std::string html_escaped(std::string_view text);

// The normal form of labels: words joined with single blanks, lower-cased; blank gives "".
std::string normalize_spaces(std::string_view text);

// How a byte count is written: a limit as it is stated, whole MiB or KiB where they divide it,
// else bytes ("64 KiB", "1000 bytes"); an amount measured, bytes below 1 MiB, else MiB with one
// decimal ("200.0 MiB").
enum class SizeForm { Limit, Amount };
std::string size_text(std::uint64_t bytes, SizeForm form);

// The shortest decimal text that reads back to the same double: 30.0, 0.5, 1e16, 1e-6.
std::string shortest_double_text(double value);

// One-line text of a JSON value: none for null and blank texts, trimmed texts, compact JSON
// for arrays and objects with numbers written as by shortest_double_text.
std::optional<std::string> value_display_text(const Json& value);

}  // namespace velk
