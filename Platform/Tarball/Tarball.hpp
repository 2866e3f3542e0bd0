#pragma once
// Unpacking a gzip tarball that came from elsewhere without letting it write outside its folder: the member
// list (names as stored) is read first and a member that is absolute or has a ".." component, or a link
// whose target is absolute or leads out, refuses the whole package before anything is written; then
// /usr/bin/tar unpacks it (not keeping owners) into a fresh private folder, and the links it made are
// checked again as the file system resolves them. tar's output is drained while it runs.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Platform/Process/Process.hpp"

namespace platform::tarball {

class UnpackError : public std::runtime_error {
public:
    enum class Kind {
        unreadable,     // tar could not list it; detail: tar's standard error, trimmed
        memberOutside,  // detail: the member's name
        linkOutside,    // detail: the link's name
        unpackFailed,   // tar could not unpack it; detail: tar's standard error, trimmed
        folder,         // the folder could not be made or read; detail: the system's message
    };
    UnpackError(Kind kind, std::string detail);
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

// Unpacks the archive into a new folder made from `folderPattern` (a path ending in "XXXXXX", mode 0700)
// and returns it. Throws UnpackError (the folder removed again) or process::LaunchError.
std::filesystem::path unpackChecked(const std::filesystem::path& archive, const std::string& folderPattern,
                                    process::Seconds timeLimit);

// Moves each top-level entry of `from` over the entry of that name in `into` (replacing it whole); what
// `into` holds besides stays. `from` is left empty. Throws std::filesystem::filesystem_error.
void moveEntriesOver(const std::filesystem::path& from, const std::filesystem::path& into);

}  // namespace platform::tarball
