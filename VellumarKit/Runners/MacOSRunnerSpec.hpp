#pragma once
// How the host-native runner lays out its folders and starts its runner processes: the instance folder of
// each target, the launch command of each priority, the PATH of runner processes, the build environment
// of their jobs and the ".env" text. Pure functions; nothing here starts a process or writes a file.
//
// Layout under the runners folder (<home>/.vl/runners): macos/bin/ holds the installed runner release and
// its version marker; macos/instances/<target slug>/ a copy of it per target, with _work/, ".path", ".env"
// and the registration-state files config.sh writes. Build caches live in $XDG_CACHE_HOME/vellumar
// (default <home>/.cache/vellumar).

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"

namespace vellumar::kit {

struct MacOSRunnerSpec {
    struct LaunchCommand {
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        bool operator==(const LaunchCommand&) const = default;
    };

    // The registration state config.sh writes into an instance folder, in this order. Both engines remove
    // these before every registration, after every removal and after every one-job run.
    static constexpr std::array<std::string_view, 5> registrationStateFiles{
        ".runner", ".runner_migrated", ".credentials", ".credentials_migrated", ".credentials_rsaparams"};
    // Names in macos/bin/ never copied into an instance folder.
    static constexpr std::array<std::string_view, 9> copyExclusions{
        "_work", "_diag", ".runner", ".runner_migrated", ".credentials", ".credentials_migrated",
        ".credentials_rsaparams", ".path", ".env"};

    // The user's home folder: the password database's entry for the real user id, else homeDirectory().
    static std::string home();
    // $XDG_CACHE_HOME of this process when it is an absolute path.
    static std::optional<std::string> currentCacheHome();
    // The build caches' folder: the cache home (default <home>/.cache) + "/vellumar".
    static std::string cacheDirectory(const std::string& home, const std::optional<std::string>& cacheHome);

    // <runners>/macos, <runners>/macos/bin, <runners>/macos/instances.
    static std::filesystem::path macosDirectory(const std::filesystem::path& runnersDirectory);
    static std::filesystem::path binDirectory(const std::filesystem::path& runnersDirectory);
    static std::filesystem::path instancesDirectory(const std::filesystem::path& runnersDirectory);
    // <runners>/macos/instances/<targetSlug(target)>: targets differing only in letter case share it.
    static std::filesystem::path instanceDirectory(const std::filesystem::path& runnersDirectory,
                                                   std::string_view target);

    // run.sh of the folder: at idle I/O class and nice 10 (background), nice 5 (utility) or as it is.
    static LaunchCommand launchCommand(const std::filesystem::path& runnerDir, RunnerPriority priority);

    // The PATH of runner processes: the cargo cache's bin, the usual tool folders and `existing`, then the
    // system folders; folders outside /usr/ (and other than /bin, /sbin, /opt/homebrew/bin, /usr/local/bin)
    // only when `isDirectory` says they exist; empty entries skipped, each entry once at its first place.
    static std::string buildJobPath(const std::string& home, const std::vector<std::string>& existing,
                                    const std::function<bool(const std::string&)>& isDirectory,
                                    const std::optional<std::string>& cacheHome = currentCacheHome());

    // The nine variables that cap a job's parallelism and memory and place its caches.
    static std::map<std::string, std::string> jobEnvironment(const GitHubRunnerConfig& config, const std::string& home,
                                                             const std::optional<std::string>& cacheHome = currentCacheHome());

    // "KEY=value" lines in key order, each ended by "\n"; "\n" for none.
    static std::string renderEnvFile(const std::map<std::string, std::string>& environment);
};

}  // namespace vellumar::kit
