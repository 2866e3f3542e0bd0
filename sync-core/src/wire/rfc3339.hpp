#pragma once
// RFC 3339 date-times: reading (whole or fractional seconds, "Z" or a numeric offset) and writing in UTC.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wire {

// A point in time: seconds since the Unix epoch (negative before it) plus nanoseconds in [0, 1e9).
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  bool operator==(const Timestamp&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" and "z" are accepted in place of "T" and "Z".
// Fraction digits beyond nanoseconds are dropped. A leap second (:60) reads as the following second.
// None when the text is not such a date-time or names an impossible date.
std::optional<Timestamp> parse_rfc3339(std::string_view text);
// The same as signed nanoseconds since the epoch; none also when that does not fit 64 bits.
std::optional<std::int64_t> parse_rfc3339_nanos(std::string_view text);

// UTC with exactly `fraction_digits` (0 to 9) fractional digits, truncated, and "Z":
// format_rfc3339({0, 5000}, 6) is "1970-01-01T00:00:00.000005Z".
std::string format_rfc3339(Timestamp time, int fraction_digits);
// Signed nanoseconds since the epoch as UTC with six fractional digits and "Z" (the mtime of a commit).
std::string format_rfc3339_micros(std::int64_t unix_nanos);
// Whole seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ".
std::string format_rfc3339_seconds(std::int64_t unix_seconds);

}  // namespace wire
