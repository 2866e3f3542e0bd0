/*
 * Converts between time points and ISO 8601 text by calendar arithmetic in UTC, without the
 * process's locale or time zone. The formatters share one path, the millisecond form inserting its
 * fraction into the whole-second stamp. Parsing moves left to right through date, time, fraction
 * and zone, and gives none as soon as a part doesn't fit.
 */
#include "Platform/Files/Iso8601.hpp"

#include <cstdio>

namespace platform::files {

using namespace std::chrono;

std::string formatIso8601(Date date) {
    // floor rounds towards the past, so half a second before the epoch becomes
    // 1969-12-31T23:59:59Z and the time of day is never negative.
    auto secs = floor<seconds>(date);
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd{days};
    hh_mm_ss<seconds> time{secs - days};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::string formatIso8601Milliseconds(Date date) {
    // Both floors go the same way, keeping this within 0 to 999: at -0.25 s it is -250 - (-1000) =
    // 750.
    auto ms = floor<milliseconds>(date) - floor<seconds>(date);
    std::string stamp = formatIso8601(date);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms.count()));
    stamp.insert(stamp.size() - 1, fraction);
    return stamp;
}

namespace {
// Reads exactly `count` decimal digits; signs and spaces are refused, and a field running past the
// end fails before any character is read.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}
}  // namespace

std::optional<Date> parseIso8601(std::string_view t) {
    int y, mo, d, h, mi, s;
    // The length test precedes the indexed characters, so none of them is read out of bounds.
    if (!digits(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
        !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, h) || t[13] != ':' ||
        !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
        return std::nullopt;
    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // ok() knows month lengths and leap years, so 30 February is refused; so is a leap second
    // written as 60.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    std::size_t at = 19;
    nanoseconds fraction{0};
    if (at < t.size() && t[at] == '.') {
        ++at;
        std::size_t start = at;
        // The first digit counts 100000000 ns: ".25" gives 200000000 + 50000000. After nine digits
        // the scale is 0, so further digits are accepted but add nothing.
        long long scale = 100000000;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            fraction += nanoseconds((t[at] - '0') * scale);
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    minutes offset{0};
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
        // UTC
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        int oh, om;
        // The colon shifts the minutes by one: in "+05:30" they start at at + 4 and the text must
        // end at at + 6, in "+0530" at + 3 and at + 5.
        bool colon = at + 3 < t.size() && t[at + 3] == ':';
        if (!digits(t, at + 1, 2, oh) || !digits(t, at + (colon ? 4 : 3), 2, om) ||
            at + (colon ? 6 : 5) != t.size() || oh > 23 || om > 59)
            return std::nullopt;
        offset = hours(oh) + minutes(om);
        if (t[at] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + fraction;
    // The offset is how far local time runs ahead of UTC, hence the subtraction: 12:00+05:30 is
    // 06:30Z.
    return time_point_cast<Date::duration>(local - offset);
}

std::optional<Date> parseIso8601Strict(std::string_view t) {
    // With exactly 20 characters and Z as the last, no room remains for a fraction or an offset.
    if (t.size() != 20 || t[10] != 'T' || t[19] != 'Z') return std::nullopt;
    return parseIso8601(t);
}

}  // namespace platform::files
