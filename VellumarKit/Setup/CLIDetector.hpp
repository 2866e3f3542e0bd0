#pragma once
// Finding a usable copy of the `vl` command-line tool: the announcement the tool writes about itself, then the
// candidate paths built from the environment and well-known folders. Nothing here installs or changes
// anything; every function may be called from any thread and blocks on file-system calls only.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VellumarKit/Account/AppGroupLayout.hpp"

namespace vellumar::kit {

// No candidate to probe. Domain "Vellumar.CLI", code 1.
class CLINotFoundError : public std::runtime_error {
public:
    static constexpr std::string_view domain = "Vellumar.CLI";
    static constexpr int code = 1;
    CLINotFoundError() : std::runtime_error("vl CLI not found") {}
};

struct CLIDetector {
    using Path = std::filesystem::path;
    using Environment = std::map<std::string, std::string>;
    // Checks a path the way access(path, F_OK) does: 0, or the errno of the failure.
    using AccessProbe = std::function<int(const std::string& path)>;

    static constexpr std::string_view announceFile = "cli.json";

    // The announcement file's content: {"path": the tool's absolute path}.
    struct Announcement {
        std::string path;
        // None when the text is not a JSON object with a string "path".
        static std::optional<Announcement> decode(std::string_view json);
    };

    // The user's real home folder: the current user id's password entry's, or the process's home folder
    // (homeDirectory()) when there is no entry or it names none.
    static std::string realHome();

    // The ordered candidate list: PATH, NPM_CONFIG_PREFIX, the fixed folders, the version manager's
    // versions newest first, the npm configuration's prefixes; each folder + "/vl", without duplicates.
    // Relative PATH pieces and prefixes are left out: they would name a folder relative to wherever the
    // application happens to run. Never fails.
    static std::vector<std::string> candidatePaths(const Environment& environment, const std::string& home);

    // The "prefix" values of an npm configuration text, with quotes removed and ${HOME}, $HOME and ~
    // expanded at their start; relative values are left out.
    static std::vector<std::string> npmrcPrefixes(std::string_view text, const std::string& home);

    // The first usable announced path: the data folder's announcement, then the legacy folder's.
    static std::optional<std::string> announced(const std::optional<AppGroupLayout>& layout,
                                                const std::optional<Path>& legacy);

    // An absolute path at which something other than a folder exists. A path whose check fails for another
    // reason than its absence (a folder the application may not search) is trusted, with a log line.
    static bool isUsableAnnouncement(const std::string& path, const AccessProbe& probe = accessExists);
    static int accessExists(const std::string& path);

    // The announced path, else the first candidate that is an executable file.
    static std::optional<std::string> locate(const std::optional<AppGroupLayout>& layout,
                                             const std::optional<Path>& legacy,
                                             const std::vector<std::string>& candidates);

    // Probes each distinct candidate in order and returns the first path whose probe returns, with its value.
    // When every probe throws, the last error is rethrown; an empty list throws CLINotFoundError.
    template <class Probe>
    static auto firstResponding(const std::vector<std::string>& candidates, Probe&& probe)
        -> std::pair<std::string, std::invoke_result_t<Probe&, const std::string&>> {
        std::vector<std::string_view> probed;
        std::exception_ptr last;
        for (const auto& path : candidates) {
            if (std::find(probed.begin(), probed.end(), path) != probed.end()) continue;
            probed.push_back(path);
            try {
                return {path, probe(path)};
            } catch (...) {
                last = std::current_exception();
            }
        }
        if (last) std::rethrow_exception(last);
        throw CLINotFoundError();
    }

    // Whether a regular file (after links) is at the path and may be executed.
    static bool isExecutableFile(const Path& path);
};

}  // namespace vellumar::kit
