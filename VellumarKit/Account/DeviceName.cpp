/*
 * Finds a name for this computer, going from the machine-info file to the system host name to a
 * fixed fallback. computerName reads the file and lets prettyHostName pick out the assignment,
 * whose value unquote resolves character by character. An empty result at one stage means the next
 * is tried, so a missing file and an empty assignment end the same way. Names are made valid UTF-8
 * before they are returned.
 */
#include "VellumarKit/Account/DeviceName.hpp"

#include <unistd.h>

#include <cstring>

#include "Platform/Files/SharedFile.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {

std::string DeviceName::hostName(const std::array<char, 257>& buffer) {
    // The length is bounded by the buffer, so a name without a terminating zero is not read past
    // its end.
    auto name = paths::lossy_utf8(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
    return name.empty() ? fallback : name;
}

std::string DeviceName::hostName() {
    std::array<char, 257> buffer{};
    // One byte less than the buffer holds is offered, so the last zero stays as terminator even
    // when the name is cut off.
    if (::gethostname(buffer.data(), 256) != 0) return fallback;
    return hostName(buffer);
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One assignment's value in the environment-file syntax of machine-info: '…' literal, "…" with \" \\ \` \$
// escaped, a backslash outside quotes escaping the next character; unquoted blanks at the ends dropped.
std::string unquote(std::string_view text) {
    std::string value;
    std::size_t keep = 0;  // value's length without trailing unquoted blanks
    enum { plain, single, quoted } state = plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (state == single) {
            if (c == '\'') {
                state = plain;
            } else {
                value += c;
            }
        } else if (state == quoted) {
            if (c == '"') {
                state = plain;
            } else if (c == '\\' && i + 1 < text.size() && std::strchr("\"\\`$", text[i + 1])) {
                value += text[++i];
            } else {
                // Inside double quotes a backslash before any other character stays in the value:
                // "a\b" gives a\b, while the same text unquoted gives ab.
                value += c;
            }
        } else if (c == '\'') {
            state = single;
        } else if (c == '"') {
            state = quoted;
        } else if (c == '\\' && i + 1 < text.size()) {
            value += text[++i];
        } else {
            if (isBlank(c) && value.empty()) continue;
            value += c;
            // The blank is stored but not yet counted in keep. In Ann PC followed by a blank, the
            // P moves keep past the inner blank, and the final resize to 6 drops only the last
            // one.
            if (isBlank(c)) continue;
        }
        // Quoted and escaped characters get here even when they are blanks, so those survive at
        // the end of the value.
        keep = value.size();
    }
    value.resize(keep);
    return value;
}

}  // namespace

std::string DeviceName::prettyHostName(std::string_view machineInfo) {
    std::string found;
    while (!machineInfo.empty()) {
        auto end = machineInfo.find('\n');
        std::string_view line = machineInfo.substr(0, end);
        // The last line may have no newline; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        machineInfo.remove_prefix(end == std::string_view::npos ? machineInfo.size() : end + 1);
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
        if (key == "PRETTY_HOSTNAME") found = unquote(line.substr(equals + 1));  // the last one holds
    }
    return paths::lossy_utf8(found);
}

std::string DeviceName::computerName(const std::filesystem::path& machineInfo) {
    std::string name;
    try {
        // A file that can't be read is treated like one without the name, so this never fails
        // because of it.
        if (auto text = platform::files::readFile(machineInfo)) name = prettyHostName(*text);
    } catch (const platform::files::FileError&) {
    }
    return name.empty() ? hostName() : name;
}

}  // namespace vellumar::kit
