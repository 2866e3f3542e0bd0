#pragma once
// Two names of this computer, each with the same last fallback, so no caller ever sends or stores an empty
// name: the host name goes with the sign-in request, the computer name is the label users see.

#include <array>
#include <filesystem>
#include <string>

namespace vellumar::kit {

struct DeviceName {
    static constexpr const char* fallback = "Mac";

    // gethostname's name as UTF-8 (invalid sequences as U+FFFD), or "Mac".
    static std::string hostName();
    // The name in a zero-filled 257-byte buffer that gethostname filled with room for 256 bytes.
    static std::string hostName(const std::array<char, 257>& buffer);

    // PRETTY_HOSTNAME of the machine-info file (what `hostnamectl --pretty` sets), else hostName().
    static std::string computerName(const std::filesystem::path& machineInfo = "/etc/machine-info");
    // The value of PRETTY_HOSTNAME in the file's text (shell-style quoting), or empty.
    static std::string prettyHostName(std::string_view machineInfo);
};

}  // namespace vellumar::kit
