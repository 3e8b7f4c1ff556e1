#pragma once
// Dates and times in order data: RFC 3339 texts, date-times without a zone, bare dates,
// placeholders such as "n/a" and appointment texts with a clock time inside.
// A displayed date is the date written in the text (in its own offset), never converted to
// the machine's zone; appointment clock times are in UTC; history stamps use the local date.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velk {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The date-time formats tried, in this order, on texts that are not RFC 3339.
inline constexpr std::array<std::string_view, 4> NAIVE_TIMESTAMP_FORMATS = {
    "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S"};

// Where an order document may hold its delivery appointment, most specific first.
inline constexpr std::array<std::string_view, 15> APPOINTMENT_DATE_POINTERS = {
    "/details/tasks/scheduling/deliveryAppointmentDate",
    "/view/deliveryAppointmentDate",
    "/details/tasks/registration/orderDetails/appointmentDateUtc",
    "/details/tasks/registration/orderDetails/appointmentDate",
    "/details/tasks/registration/regData/deliveryAppointment/appointmentDateUtc",
    "/details/tasks/registration/regData/deliveryAppointment/appointmentDate",
    "/details/tasks/deliveryDetails/regData/deliveryAppointment/appointmentDateUtc",
    "/details/tasks/deliveryDetails/regData/deliveryAppointment/appointmentDate",
    "/details/tasks/finalPayment/data/appointmentDateUtc",
    "/details/tasks/finalPayment/data/appointmentDate",
    "/details/tasks/finalPayment/data/agreementDetails/deliveryAppointment/appointmentDate",
    "/details/tasks/finalPayment/data/deliveryAppointment/deliveryAppointment/appointmentDate",
    "/details/tasks/deliveryAcceptance/appointmentDate",
    "/order/appointmentDateUtc",
    "/order/appointmentDate",
};

// A calendar date and time of day as written in a text, with its offset from UTC.
struct ParsedDateTime {
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset_seconds = 0;
};

// RFC 3339: date, "T"/"t"/blank, hh:mm:ss[.fraction], "Z"/"z" or ±hh:mm; nothing after.
std::optional<ParsedDateTime> parse_rfc3339(std::string_view text);
// A date-time in one of NAIVE_TIMESTAMP_FORMATS, consuming the whole text (offset 0).
std::optional<ParsedDateTime> parse_naive_timestamp(std::string_view text);
// The instant of a parsed date-time (nanoseconds: years 1678 to 2261 only).
Instant to_instant(const ParsedDateTime& value);
// Whole seconds since 1970-01-01 00:00:00 UTC, the fraction dropped; every year 0000 to 9999.
std::int64_t unix_seconds(const ParsedDateTime& value);
// "%Y-%m-%d" of a calendar date.
std::string format_date(int year, unsigned month, unsigned day);

// The instant of a text: RFC 3339, then with "Z" added, then the naive formats read as UTC.
std::optional<Instant> parse_timestamp(std::string_view text);
// YYYY-MM-DD of a recognised date or date-time (in its own offset), else the text unchanged.
std::string normalize_timestamp(std::string_view text);
// The normalised date, else the trimmed text; none for a blank text or "n/a".
std::optional<std::string> display_date_or_text(std::string_view text);
// The normalised date, or none.
std::optional<std::string> date_from_text(std::string_view text);
// HH:MM of the text's instant in UTC, or none.
std::optional<std::string> appointment_time_text(std::string_view text);
// The last clock time (h:mm or hh:mm) written in the text, or none.
std::optional<std::string> time_of_day_from_text(std::string_view text);
// The first usable appointment text of APPOINTMENT_DATE_POINTERS, trimmed, or none.
std::optional<std::string> first_appointment_text(const Json& order);
// The first date found at the pointers, in order, or none.
std::optional<std::string> first_date_at_pointers(const Json& order,
                                                  std::span<const std::string_view> pointers);
// The first ten characters of a trimmed date-shaped text, or none.
std::optional<std::string> date_sort_key(std::string_view text);
// Rank of a timeline label: 0 to 10 for the known labels, 100 for any other.
unsigned timeline_label_rank(std::string_view label);
// The machine's local date, "%Y-%m-%d".
std::string today_local_date();

// True when the first ten characters are dddd-dd-dd (shape only).
bool is_date_shaped(std::string_view text);
// Milliseconds since 1970-01-01 00:00:00 UTC by the system clock; 0 for a clock set before then.
std::uint64_t now_ms();
// UTC now as RFC 3339 with a fraction of 0, 3, 6 or 9 digits and the offset "+00:00".
std::string rfc3339_utc_text(Instant instant);

}  // namespace velk
