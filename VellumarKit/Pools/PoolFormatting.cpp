/*
 * Turns Unix seconds into the short texts of the pool views, with integer division for the
 * countdown and ICU for the clock time.
 */
#include "VellumarKit/Pools/PoolFormatting.hpp"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

namespace vellumar::kit {

std::string PoolFormatting::resetCountdown(std::optional<std::uint64_t> resetAt, std::uint64_t now) {
    if (!resetAt || *resetAt <= now) return "\u2014";
    const std::uint64_t s = *resetAt - now;
    // Minutes round down, except that 1 to 59 s show as 1m; 3599 s gives 59m.
    if (s < 3600) return std::to_string(s < 60 ? 1 : s / 60) + "m";
    return std::to_string(s / 3600) + "h " + std::to_string((s / 60) % 60) + "m";
}

std::string PoolFormatting::timeHHMM(std::uint64_t unix) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString("HH:mm"), icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    // UDate counts milliseconds.
    formatter.format(static_cast<UDate>(static_cast<double>(unix) * 1000.0), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace vellumar::kit
