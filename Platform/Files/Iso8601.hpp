#pragma once
// ISO 8601 dates in UTC, as the shared JSON files store them: "2026-03-01T12:00:05Z".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::files {

using Date = std::chrono::system_clock::time_point;

// Whole seconds (any fraction is dropped), UTC, "Z".
std::string formatIso8601(Date date);
// With milliseconds: "2026-03-01T12:00:05.250Z".
std::string formatIso8601Milliseconds(Date date);

// Reads "YYYY-MM-DDTHH:MM:SS" with an optional fraction and a zone of "Z" or "+HH:MM" / "-HH:MM" (also
// "+HHMM"). Anything else gives none.
std::optional<Date> parseIso8601(std::string_view text);

// Reads only the form formatIso8601 writes: "YYYY-MM-DDTHH:MM:SSZ", no fraction, no offset, upper-case T and Z.
std::optional<Date> parseIso8601Strict(std::string_view text);

}  // namespace platform::files
