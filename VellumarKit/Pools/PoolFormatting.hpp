#pragma once
// The pool views' time texts: the countdown to a quota window's reset and the wall-clock time of an event.

#include <cstdint>
#include <optional>
#include <string>

namespace vellumar::kit {

struct PoolFormatting {
    // "—" when there is no reset or it is not after `now`; "Nm" below an hour (never 0), else "Hh Mm".
    static std::string resetCountdown(std::optional<std::uint64_t> resetAt, std::uint64_t now);
    // "HH:mm" in the default locale and time zone.
    static std::string timeHHMM(std::uint64_t unix);
};

}  // namespace vellumar::kit
