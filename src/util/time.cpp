/*
 * Turns the date and time texts of order data into calendar fields, instants and display strings.
 * A text goes through a fixed-position RFC 3339 reader or a format-driven one; both fill a
 * ParsedDateTime and accept it only after the same range check. The fields are then either
 * converted to a UTC instant, which applies the offset, or printed as they stand, which keeps the
 * date as written. Searches over order documents skip values that are absent or not strings and
 * move on to the next pointer.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <ctime>

#include "util/pcre_regex.hpp"
#include "util/text.hpp"

namespace velk {

namespace {

// The month has to be 1 to 12 already, since it indexes the table. Century years leap only when
// divisible by 400: 2000 has 29 days in February, 1900 has 28.
unsigned days_in_month(int year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

bool valid_fields(const ParsedDateTime& v) {
  // The month range is tested before days_in_month runs, so the short-circuit keeps the table
  // index in bounds.
  return v.month >= 1 && v.month <= 12 && v.day >= 1 && v.day <= days_in_month(v.year, v.month) &&
         v.hour <= 23 && v.minute <= 59 && v.second <= 60;  // 60: a leap second
}

// Exactly `count` ASCII digits at `pos`.
bool fixed_digits(std::string_view s, std::size_t pos, std::size_t count, unsigned& out) {
  // The length test comes before any indexing, so callers may pass a position near the end of a
  // short text. On a later failure `out` may hold a partial number.
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_ascii_digit(s[i])) return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// A fraction of a second: one or more digits, the first nine significant.
std::size_t read_fraction(std::string_view s, std::size_t pos, std::uint32_t& nanos) {
  std::size_t i = pos;
  nanos = 0;
  std::uint32_t scale = 100000000;
  // Each digit is worth a tenth of the one before: "25" gives 200000000 + 50000000 nanoseconds.
  // After nine digits the scale has fallen to 0, so further digits add nothing but still count as
  // consumed. A result of 0 tells the caller that no digit followed the dot.
  while (i < s.size() && is_ascii_digit(s[i])) {
    nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
    scale /= 10;
    ++i;
  }
  return i - pos;
}

// Reads one strftime-style format over the whole text. Numeric fields take one digit up to
// their width and may be preceded by white space; a blank in the format matches any run of
// white space, also none.
class FormatReader {
 public:
  // The position only moves forward and is not reset, so every format tried needs a new reader.
  explicit FormatReader(std::string_view text) : s_(text) {}

  bool read(std::string_view format, ParsedDateTime& out) {
    for (std::size_t f = 0; f < format.size(); ++f) {
      if (format[f] == ' ') {
        skip_white_space();
        continue;
      }
      if (format[f] != '%') {
        if (pos_ >= s_.size() || s_[pos_] != format[f]) return false;
        ++pos_;
        continue;
      }
      // Moves on to the letter after the percent sign; a format ending in a lone "%" fails.
      if (++f >= format.size()) return false;
      unsigned value = 0;
      switch (format[f]) {
        case 'Y': {
          if (!year(out.year)) return false;
          break;
        }
        case 'm':
          if (!number(2, value)) return false;
          out.month = value;
          break;
        case 'd':
          if (!number(2, value)) return false;
          out.day = value;
          break;
        case 'H':
          if (!number(2, value)) return false;
          out.hour = value;
          break;
        case 'M':
          if (!number(2, value)) return false;
          out.minute = value;
          break;
        case 'S':
          if (!number(2, value)) return false;
          out.second = value;
          break;
        // "%.f" makes the fraction optional: with no dot the nanoseconds stay as they were, but a
        // dot without a digit after it fails. Formats ending in "%S%.f" therefore accept whole
        // seconds too.
        case '.':
          if (++f >= format.size() || format[f] != 'f') return false;
          if (pos_ < s_.size() && s_[pos_] == '.') {
            const std::size_t digits = read_fraction(s_, pos_ + 1, out.nanos);
            if (digits == 0) return false;
            pos_ += 1 + digits;
          }
          break;
        default:
          return false;
      }
    }
    // Text left over is a failure. Fields the format doesn't mention keep their defaults, which is
    // how a date-only format passes the range check with a time of 00:00:00.
    return pos_ == s_.size() && valid_fields(out);
  }

 private:
  void skip_white_space() {
    const std::string_view rest = s_.substr(pos_);
    // The trimmed view points into the same buffer, so the distance between the two starts is the
    // length of the leading white space.
    pos_ += static_cast<std::size_t>(trim_unicode(rest).data() - rest.data());
  }

  // Stops at `width` digits even when more follow, leaving the rest for the next part of the
  // format: width 2 on "123" reads 12, and the 3 then has to match something else.
  bool number(std::size_t width, unsigned& out) {
    skip_white_space();
    std::size_t digits = 0;
    out = 0;
    while (digits < width && pos_ < s_.size() && is_ascii_digit(s_[pos_])) {
      out = out * 10 + static_cast<unsigned>(s_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    return digits > 0;
  }

  bool year(int& out) {
    skip_white_space();
    int sign = 1;
    // Without a sign exactly four digits at most are taken, so "12024-01-01" reads 1202 and then
    // fails on the 4 where the format wants a dash.
    std::size_t width = 4;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      sign = s_[pos_] == '-' ? -1 : 1;
      ++pos_;
      width = 6;  // signed years may be longer; six digits are plenty
    }
    unsigned value = 0;
    if (!number(width, value) || value > 32767) return false;  // the calendar's year range
    out = sign * static_cast<int>(value);
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

const PcreRegex& clock_time_pattern() {
  // Compiled at the first call and reused after that. Group 1 spans the whole clock time.
  static const PcreRegex pattern(R"((\d{1,2}:\d{2}))", "clock-time pattern does not compile");
  return pattern;
}

}  // namespace

std::optional<ParsedDateTime> parse_rfc3339(std::string_view s) {
  ParsedDateTime v;
  unsigned year = 0;
  // The size test stands before the fixed indexes so that none of them can run past the end.
  // Twenty is the shortest full form: 19 characters up to the seconds plus a "Z".
  if (!fixed_digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' ||
      s[16] != ':' || !(s[10] == 'T' || s[10] == 't' || s[10] == ' ')) {
    return std::nullopt;
  }
  v.year = static_cast<int>(year);
  if (!fixed_digits(s, 5, 2, v.month) || !fixed_digits(s, 8, 2, v.day) ||
      !fixed_digits(s, 11, 2, v.hour) || !fixed_digits(s, 14, 2, v.minute) ||
      !fixed_digits(s, 17, 2, v.second)) {
    return std::nullopt;
  }
  // Position 19 is the first character after the seconds, where a fraction or the offset starts.
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t digits = read_fraction(s, pos + 1, v.nanos);
    if (digits == 0) return std::nullopt;
    pos += 1 + digits;
  }
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned hours = 0, minutes = 0;
    if (!fixed_digits(s, pos + 1, 2, hours) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !fixed_digits(s, pos + 4, 2, minutes) || hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    const int sign = s[pos] == '-' ? -1 : 1;
    // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800.
    v.offset_seconds = sign * static_cast<std::int32_t>(hours * 3600 + minutes * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size() || !valid_fields(v)) return std::nullopt;
  return v;
}

std::optional<ParsedDateTime> parse_naive_timestamp(std::string_view text) {
  for (std::string_view format : NAIVE_TIMESTAMP_FORMATS) {
    // Fresh fields for each format, so values from a failed attempt can't leak into the next one.
    ParsedDateTime v;
    if (FormatReader(text).read(format, v)) return v;
  }
  return std::nullopt;
}

// Expects fields that passed the range check. Subtracting the offset leads to UTC: 10:00 at +02:00
// becomes 08:00.
Instant to_instant(const ParsedDateTime& v) {
  using namespace std::chrono;
  const sys_days day = year{v.year} / month{v.month} / std::chrono::day{v.day};
  const unsigned second = v.second > 59 ? 59 : v.second;  // a leap second counts as :59
  return Instant(day) + hours(v.hour) + minutes(v.minute) + seconds(second) + nanoseconds(v.nanos) -
         seconds(v.offset_seconds);
}

std::int64_t unix_seconds(const ParsedDateTime& v) {
  using namespace std::chrono;
  const sys_days day = year{v.year} / month{v.month} / std::chrono::day{v.day};
  const unsigned second = v.second > 59 ? 59 : v.second;  // a leap second counts as :59
  // Computed in whole seconds rather than through to_instant, whose nanosecond count can't span
  // all the years accepted here.
  const sys_seconds at = day + hours(v.hour) + minutes(v.minute) + seconds(second) -
                         seconds(v.offset_seconds);
  return at.time_since_epoch().count();
}

std::string format_date(int year, unsigned month, unsigned day) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}-{:02}-{:02}", year, month, day);
  // The sign is printed apart from the number so that it doesn't use up one of the four padded
  // digits: -5 gives "-0005", and 12024 gives "+12024".
  return fmt::format("{}{:04}-{:02}-{:02}", year < 0 ? '-' : '+', year < 0 ? -year : year, month,
                     day);
}

std::optional<Instant> parse_timestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto v = parse_rfc3339(text)) return to_instant(*v);
  // A "Z" is tried only on texts that seem to lack an offset. Dashes can't be used for that test,
  // as the date has them too; a text with a negative offset that gets here just fails again with
  // the extra "Z".
  if (text.back() != 'Z' && text.find('+') == std::string_view::npos) {
    if (auto v = parse_rfc3339(std::string(text) + "Z")) return to_instant(*v);
  }
  if (auto v = parse_naive_timestamp(text)) return to_instant(*v);
  return std::nullopt;
}

std::string normalize_timestamp(std::string_view text) {
  if (text.empty()) return {};
  if (equals_ignore_ascii_case(text, "n/a")) return std::string(text);
  const std::string_view kept = trim_unicode(text);
  if (kept.empty()) return std::string(text);
  std::string candidate(kept);
  if (candidate.back() == 'Z' || candidate.back() == 'z') {
    candidate.pop_back();
    candidate += "+00:00";
  }
  // The offset is parsed but not applied: "2024-03-05T23:30:00-08:00" stays 2024-03-05, although
  // it is already the 6th in UTC.
  if (auto v = parse_rfc3339(candidate)) return format_date(v->year, v->month, v->day);
  if (auto v = parse_naive_timestamp(kept)) return format_date(v->year, v->month, v->day);
  ParsedDateTime date;
  // Bare dates come last. Fields may be one digit long, so "2024-3-5" becomes "2024-03-05".
  if (FormatReader(kept).read("%Y-%m-%d", date)) {
    return format_date(date.year, date.month, date.day);
  }
  // Unrecognised text goes back untrimmed, so callers that need a date have to check the shape of
  // the result.
  return std::string(text);
}

bool is_date_shaped(std::string_view t) {
  if (t.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? t[i] != '-' : !is_ascii_digit(t[i])) return false;
  }
  return true;
}

std::optional<std::string> date_from_text(std::string_view text) {
  std::string n = normalize_timestamp(text);
  // normalize_timestamp has no failure value, so the shape of its result decides. Years printed
  // with a sign don't have this shape and give none.
  if (!is_date_shaped(trim_unicode(n))) return std::nullopt;
  return n;
}

std::optional<std::string> display_date_or_text(std::string_view text) {
  if (auto date = date_from_text(text)) return date;
  const std::string_view kept = trim_unicode(text);
  if (kept.empty() || equals_ignore_ascii_case(kept, "n/a")) return std::nullopt;
  return std::string(kept);
}

std::optional<std::string> appointment_time_text(std::string_view text) {
  const auto instant = parse_timestamp(text);
  if (!instant) return std::nullopt;
  // Floor rather than truncation keeps the time of day positive before 1970: 30 minutes before the
  // epoch falls on the previous day at 23:30. Seconds are then dropped, not rounded.
  const auto since_midnight = *instant - std::chrono::floor<std::chrono::days>(*instant);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(since_midnight).count();
  return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

std::optional<std::string> time_of_day_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Ill-formed bytes would stop the search; a replacement character never looks like a time.
  const std::string valid = to_valid_utf8(text);
  const auto matches = clock_time_pattern().find_all(valid);
  if (matches.empty()) return std::nullopt;
  // The last match wins: "between 9:00 and 11:30" gives "11:30". The pattern checks digits only,
  // not the range of hours or minutes.
  return std::string(matches.back().group(valid, 1));
}

std::optional<std::string> first_appointment_text(const Json& order) {
  for (std::string_view pointer : APPOINTMENT_DATE_POINTERS) {
    const Json* value = json_at_pointer(order, pointer);
    if (!value || !value->is_string()) continue;
    const std::string_view kept = trim_unicode(value->get_ref<const std::string&>());
    if (kept.empty() || equals_ignore_ascii_case(kept, "n/a")) continue;
    // The text is returned without being parsed, so it may be any wording, not just a date.
    return std::string(kept);
  }
  return std::nullopt;
}

std::optional<std::string> first_date_at_pointers(const Json& order,
                                                  std::span<const std::string_view> pointers) {
  for (std::string_view pointer : pointers) {
    const Json* value = json_at_pointer(order, pointer);
    if (!value || !value->is_string()) continue;
    // A string that holds no date doesn't end the search.
    if (auto date = date_from_text(value->get_ref<const std::string&>())) return date;
  }
  return std::nullopt;
}

std::optional<std::string> date_sort_key(std::string_view text) {
  const std::string_view kept = trim_unicode(text);
  if (!is_date_shaped(kept)) return std::nullopt;
  // With year, month and day at fixed widths, comparing these keys as text orders them by date.
  return std::string(kept.substr(0, 10));
}

unsigned timeline_label_rank(std::string_view label) {
  static constexpr std::pair<std::string_view, unsigned> kRanks[] = {
      {"reservation", 0},
      {"order booked", 1},
      {"order status", 2},
      {"delivery window", 3},
      {"delivery appointment date", 4},
      {"vin", 5},
      {"car built", 6},
      {"vehicle odometer", 7},
      {"expected registration date", 8},
      {"eta to delivery center", 9},
      {"manual note", 10},
  };
  // Names are compared exactly with the normalised label, so table entries have to be written in
  // the form normalize_spaces returns.
  const std::string normal = normalize_spaces(label);
  for (const auto& [name, rank] : kRanks) {
    if (normal == name) return rank;
  }
  return 100;
}

std::string today_local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0.
  return format_date(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                     static_cast<unsigned>(local.tm_mday));
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would turn into a huge number in the unsigned cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string rfc3339_utc_text(Instant instant) {
  using namespace std::chrono;
  // Splitting at the floored day keeps the remainder non-negative, so the divisions below also
  // hold for instants before 1970.
  const auto day = floor<days>(instant);
  const year_month_day ymd(day);
  const auto in_day = instant - day;
  const auto secs = duration_cast<seconds>(in_day).count();
  const auto nanos = static_cast<std::uint32_t>((in_day - seconds(secs)).count());
  std::string text =
      fmt::format("{}T{:02}:{:02}:{:02}",
                  format_date(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day())),
                  secs / 3600, (secs / 60) % 60, secs % 60);
  // Picks the shortest group of three digits that loses nothing: 250000000 gives ".250", 1500000
  // gives ".001500" and 1500 gives ".000001500".
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      text += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      text += fmt::format(".{:06}", nanos / 1000);
    else
      text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

}  // namespace velk
