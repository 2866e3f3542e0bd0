/*
 * Takes the signed distance from now to the date, picks the largest unit that fits into it at
 * least once, and lets ICU word the number.
 */
#include "Platform/Text/RelativeTime.hpp"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace platform::text {

std::string relativeTime(std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point now) {
    // Negative for a date in the past; the sign is what picks "ago" or "in".
    const double seconds = std::chrono::duration<double>(date - now).count();
    struct Unit {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // Must run from largest to smallest, as the first match wins. A month counts as 30 days, a
    // year as 365.
    static constexpr Unit units[] = {
        {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH}, {7.0 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},          {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
    };
    double value = std::trunc(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const Unit& u : units) {
        if (std::fabs(seconds) >= u.seconds) {
            // -7199 seconds are -1.99 hours, cut to -1: "1 hour ago".
            value = std::trunc(seconds / u.seconds);
            unit = u.unit;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), status);
    // When ICU fails, the caller gets an empty string.
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    formatter.formatNumeric(value, unit, text, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace platform::text
