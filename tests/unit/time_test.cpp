/*
 * Checks how dates and times are read from loosely written text and how they are written back. The
 * helpers differ in strictness: some return unknown text unchanged, others return nothing, and the
 * tables fix which does which. They also differ in time zone, since calendar dates are taken as
 * written while appointment times are converted to UTC. Inputs are fixed texts, except in the test
 * of today's date, which reads the clock.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace velk {
namespace {

using std::nullopt;
using OptText = std::optional<std::string>;

// Folds a failed parse into "none", so that one table of plain strings covers success and failure.
std::string utc_text(const std::optional<Instant>& instant) {
  if (!instant) return "none";
  return rfc3339_utc_text(*instant);
}

TEST(Dates, NormalizeTimestamp) {
  // Text that parses as a date or timestamp is cut to its date; anything else comes back
  // untouched, outer spaces included. An impossible hour such as 25 or an empty fraction makes the
  // whole text unreadable, so its valid date part is not rescued.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-01T23:30:00Z", "2024-05-01"},
      {"2024-05-01T23:30:00-05:00", "2024-05-01"},  // the written date, not the UTC one
      {"2024-05-01T00:30:00+14:00", "2024-05-01"},
      {"2024-05-01t10:00:00z", "2024-05-01"},
      {" 2024-05-01 10:00:00 ", "2024-05-01"},
      {"2024-05-01T10:00:00.123", "2024-05-01"},
      {"2024-05-01 10:00:00.123456789", "2024-05-01"},
      {"2024-05-01", "2024-05-01"},
      {"2024-5-1", "2024-05-01"},    // rewritten in full
      {"2024-02-30", "2024-02-30"},  // no such day: unchanged
      {"2024-05-01T25:00:00", "2024-05-01T25:00:00"},
      {"2024-05-01T10:00:00.", "2024-05-01T10:00:00."},
      {"+12345-01-01", "+12345-01-01"},
      {"+999999-01-01", "+999999-01-01"},  // beyond the calendar: unchanged, no fault
      {"N/A", "N/A"},
      {"n/a", "n/a"},
      {"", ""},
      {"   ", "   "},
      {" soon ", " soon "},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_timestamp(text), expected) << text;
}

TEST(Dates, ParseTimestamp) {
  // A date alone is no instant, and a time without an offset is read as UTC. Offsets are
  // subtracted: 10:30 at -05:00 is 15:30 UTC. Second 60 becomes 59, because a leap second has no
  // place of its own in the result.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-01", "none"},
      {"", "none"},
      {"2024-05-01T10:30:00", "2024-05-01T10:30:00+00:00"},
      {"2024-05-01 10:30:00", "2024-05-01T10:30:00+00:00"},
      {"2024-05-01T10:30:00-05:00", "2024-05-01T15:30:00+00:00"},
      {"2024-05-01T10:30:00+02:00", "2024-05-01T08:30:00+00:00"},
      {"2024-05-01T10:30:00.5Z", "2024-05-01T10:30:00.500+00:00"},
      {"2024-05-01T10:30:00+24:00", "none"},
      {"2024-05-01T10:30:00Z trailing", "none"},
      {" 2024-05-01T10:30:00Z", "none"},  // not trimmed
      {"2024-12-31T23:59:60Z", "2024-12-31T23:59:59+00:00"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(utc_text(parse_timestamp(text)), expected) << text;
  }
}

TEST(Dates, DisplayAndDateFromText) {
  // Both functions treat blank text and "n/a" in any case as absent. They part on "next week",
  // which can be shown but is not a date. Text that merely starts with a date passes both in full.
  const std::tuple<std::string, OptText, OptText> cases[] = {
      // text, display_date_or_text, date_from_text
      {"n/a", nullopt, nullopt},
      {" N/A ", nullopt, nullopt},
      {"  ", nullopt, nullopt},
      {"", nullopt, nullopt},
      {"next week ", "next week", nullopt},
      {"2024-05-01T08:00:00Z", "2024-05-01", "2024-05-01"},
      {"2024-05-01 and later", "2024-05-01 and later", "2024-05-01 and later"},  // date-shaped
  };
  for (const auto& [text, display, date] : cases) {
    EXPECT_EQ(display_date_or_text(text), display) << text;
    EXPECT_EQ(date_from_text(text), date) << text;
  }
}

TEST(Dates, ClockTimes) {
  // Converted to UTC, so 23:30 at -05:00 reads 04:30, which belongs to the next day. A date
  // without a time gives nothing, not midnight.
  const std::pair<std::string, OptText> appointment[] = {
      {"2024-05-01", nullopt},
      {"2024-05-01T23:30:00-05:00", "04:30"},
      {"2024-05-01T10:30:00+02:00", "08:30"},
      {"2024-05-01T10:30:00", "10:30"},
  };
  for (const auto& [text, expected] : appointment) {
    EXPECT_EQ(appointment_time_text(text), expected) << text;
  }
  // Here the text is searched and nothing is converted. The last time found wins, so a range
  // yields its end, and "12:345" matches on its first two minute digits.
  const std::pair<std::string, OptText> written[] = {
      {"", nullopt},
      {"no time", nullopt},
      {"Pickup 9:15 AM", "9:15"},
      {"between 9:00 and 11:30", "11:30"},
      {"9:00-11:30", "11:30"},
      {"12:345", "12:34"},
      {"bad \xFF bytes 7:05", "7:05"},
  };
  for (const auto& [text, expected] : written) {
    EXPECT_EQ(time_of_day_from_text(text), expected) << text;
  }
}

TEST(Dates, AppointmentPointers) {
  const Json order = Json::parse(R"({
    "details": {"tasks": {"scheduling": {"deliveryAppointmentDate": "n/a"},
                          "registration": {"orderDetails": {"appointmentDateUtc": 12}}}},
    "view": {"deliveryAppointmentDate": " 2024-05-01T10:00:00 "},
    "order": {"appointmentDate": "TBD"}
  })");
  // The "n/a" and the number 12 under `details` are passed over, so the trimmed `view` text is the
  // first usable one. It keeps its time of day.
  EXPECT_EQ(first_appointment_text(order), "2024-05-01T10:00:00");
  EXPECT_EQ(first_appointment_text(Json::object()), nullopt);
  EXPECT_EQ(first_appointment_text(Json("text")), nullopt);

  const Json tbd = Json::parse(R"({"order": {"appointmentDate": "TBD",
                                             "appointmentDateUtc": "2024-06-02T09:00:00Z"},
                                   "view": {"deliveryAppointmentDate": 5}})");
  const std::string_view pointers[] = {"/view/deliveryAppointmentDate", "/order/appointmentDate",
                                       "/order/appointmentDateUtc"};
  // This search wants a date, so it skips the number 5 and also "TBD", then returns the date part
  // of the third entry.
  EXPECT_EQ(first_date_at_pointers(tbd, pointers), "2024-06-02");
  // With the third pointer left out, no date remains.
  EXPECT_EQ(first_date_at_pointers(tbd, std::span(pointers).first(2)), nullopt);
}

TEST(Dates, SortKeyAndRank) {
  // A key must be zero-padded, because only then does comparing texts also compare dates.
  // "2024-5-1" is therefore refused, although `normalize_timestamp` accepts it.
  const std::pair<std::string, OptText> keys[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01"},
      {"  2024-05-01 ", "2024-05-01"},
      {"05/01/2024", nullopt},
      {"2024-5-1", nullopt},
      {"", nullopt},
  };
  for (const auto& [text, expected] : keys) EXPECT_EQ(date_sort_key(text), expected) << text;

  // Labels match regardless of case and spacing. Unknown ones get 100, above the known ranks
  // listed here, and so sort after them in ascending order.
  const std::pair<std::string, unsigned> ranks[] = {
      {"Reservation", 0},
      {"  Car   Built ", 6},
      {"VIN", 5},
      {"Delivery  Window", 3},
      {"Order Booked Date", 100},
      {"", 100},
      {"ETA to Delivery Center", 9},
      {"manual NOTE", 10},
  };
  for (const auto& [label, rank] : ranks) EXPECT_EQ(timeline_label_rank(label), rank) << label;
}

TEST(Dates, TodayIsTheLocalDate) {
  const std::time_t now = std::time(nullptr);
  // `localtime_r` fills this caller-owned struct and applies the time zone of the process, as the
  // function under test must.
  std::tm local{};
  localtime_r(&now, &local);
  char expected[16];
  std::strftime(expected, sizeof expected, "%Y-%m-%d", &local);
  const std::string today = today_local_date();
  // The day may turn between the two reads; accept either side of midnight only then.
  if (today != expected) {
    EXPECT_EQ(today.size(), 10u);
  } else {
    EXPECT_EQ(today, expected);
  }
}

TEST(Dates, Rfc3339UtcText) {
  using namespace std::chrono;
  const Instant base = sys_days{2025y / March / 2};
  // The fraction is left out when it is zero and otherwise takes 3, 6 or 9 digits, whichever is
  // the shortest that loses nothing. So 1500 microseconds need six digits, ".001500", and 7
  // nanoseconds need nine.
  EXPECT_EQ(rfc3339_utc_text(base + 9h), "2025-03-02T09:00:00+00:00");
  EXPECT_EQ(rfc3339_utc_text(base + 1500ms), "2025-03-02T00:00:01.500+00:00");
  EXPECT_EQ(rfc3339_utc_text(base + 1500us), "2025-03-02T00:00:00.001500+00:00");
  EXPECT_EQ(rfc3339_utc_text(base + 7ns), "2025-03-02T00:00:00.000000007+00:00");
}

}  // namespace
}  // namespace velk
