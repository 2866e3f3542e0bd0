/*
 * Converts between RFC 3339 text and counts of seconds or nanoseconds since the Unix epoch.
 * Parsing walks the text once with a shared position, checks the ranges, turns the date into a day
 * number and subtracts the offset. Formatting splits the seconds into days and time of day and
 * turns the day number back into a date. Divisions that may meet a negative value are adjusted to
 * round down, so times before 1970 work as well.
 */
#include "wire/rfc3339.hpp"

#include <cstdint>
#include <cstdio>

namespace wire {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // thus belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years: -1 gives era -1, where plain division would give 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Numbers the months from March = 0 to February = 11 and adds the days before them: 1 March
  // gives 0, 1 January gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and the epoch. For
  // 1970-01-01: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil: the same shift and the same 400-year eras, taken apart again.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365, so the last day of an era,
  // 146096, gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: day 306 gives 10, which becomes January below, in the next calendar
  // year.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table. February has 29 days in 2000 but 28 in 1900.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t n, unsigned& out) {
  // On failure `pos` stays where it was; it moves just after all `n` digits were read.
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return true;
}

// A `b` of 0 means there is no second accepted character.
bool expect(std::string_view text, std::size_t& pos, char a, char b = 0) {
  if (pos >= text.size() || (text[pos] != a && (b == 0 || text[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day) || !expect(text, pos, 'T', 't') ||
      !digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // The month is checked first, because days_in_month may be called just with a valid one.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Worth of the next digit in nanoseconds: ".5" adds 5 * 100000000. After nine digits it has
    // dropped to 0, so further digits are consumed but add nothing.
    std::uint32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point without a digit after it is refused.
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    unsigned oh, om;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // The offset says how far local time is ahead of UTC, hence the subtraction: 01:00:00+02:00 is
  // 23:00:00 UTC on the day before.
  std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Timestamp{seconds, nanos};
}

std::optional<std::int64_t> parse_rfc3339_nanos(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  // Computed in 128 bits because a four-digit year can exceed 64 bits of nanoseconds; the range is
  // checked before narrowing.
  __int128 total = static_cast<__int128>(t->seconds) * 1000000000 + t->nanos;
  if (total < INT64_MIN || total > INT64_MAX) return std::nullopt;
  auto out = static_cast<std::int64_t>(total);
  return out;
}

std::string format_rfc3339(Timestamp time, int fraction_digits) {
  std::int64_t days = time.seconds / 86400;
  std::int64_t rest = time.seconds % 86400;
  // Division rounds toward zero, so a negative remainder borrows a day: -1 second becomes day -1
  // with 86399 seconds, 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  Civil c = civil_from_days(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                        c.day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                        static_cast<int>(rest % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (fraction_digits > 0) {
    if (fraction_digits > 9) fraction_digits = 9;
    // Nine zero-padded digits are cut to the wanted length: 5000 ns is "000005000", of which six
    // digits are "000005". This relies on nanos being below one billion.
    std::snprintf(buf, sizeof buf, "%09u", time.nanos);
    out += '.';
    out.append(buf, static_cast<std::size_t>(fraction_digits));
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339_micros(std::int64_t unix_nanos) {
  std::int64_t seconds = unix_nanos / 1000000000;
  std::int64_t nanos = unix_nanos % 1000000000;
  // The same borrow for nanoseconds: -1 becomes second -1 with 999999999 ns, as Timestamp needs
  // nanos that are not negative.
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  return format_rfc3339({seconds, static_cast<std::uint32_t>(nanos)}, 6);
}

std::string format_rfc3339_seconds(std::int64_t unix_seconds) { return format_rfc3339({unix_seconds, 0}, 0); }

}  // namespace wire
