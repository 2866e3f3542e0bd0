#pragma once
// A date relative to now as the user reads it ("2 minutes ago", "in 3 hours"), in the default locale, in the
// largest whole unit (seconds up to years) of the distance.

#include <chrono>
#include <string>

namespace platform::text {

std::string relativeTime(std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point now);

}  // namespace platform::text
