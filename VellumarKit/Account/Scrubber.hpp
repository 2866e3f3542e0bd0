#pragma once
// Removes credentials and the user's home path from a text before it is sent or shown: every token of a known
// shape becomes "<redacted>", then the home path, where "/" or the end of the text follows it, becomes "~".
// Linear time in the text (RE2), so runner and container output of any length is safe to pass through.

#include <string>
#include <string_view>

namespace vellumar::kit {

struct Scrubber {
    // With the process's home folder (homeDirectory()).
    static std::string scrub(std::string_view text);
    // With the given home folder; an empty home or "/" leaves paths alone.
    static std::string scrub(std::string_view text, std::string_view home);
};

}  // namespace vellumar::kit
