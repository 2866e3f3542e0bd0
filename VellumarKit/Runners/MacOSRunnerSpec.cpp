/*
 * Turns a home folder, a runners folder and a job configuration into the paths, launch command,
 * search path and variables a host runner starts with. The folder functions build on one another,
 * so moving the macos folder moves the bin and instance folders with it. The cache root likewise
 * feeds both the search path and the build variables, so callers should give both the same home
 * and cache home. No state is kept between calls.
 */
#include "VellumarKit/Runners/MacOSRunnerSpec.hpp"

#include <cstdlib>
#include <set>

#include "VellumarKit/Account/HomeFolder.hpp"

namespace vellumar::kit {

namespace fs = std::filesystem;

std::string MacOSRunnerSpec::home() {
    std::string home = passwordDatabaseHome();
    return home.empty() ? homeDirectory() : home;
}

// An unset, empty or relative value gives nullopt, which makes cacheDirectory fall back to the
// home folder's .cache.
std::optional<std::string> MacOSRunnerSpec::currentCacheHome() {
    const char* value = std::getenv("XDG_CACHE_HOME");
    if (!value || value[0] != '/') return std::nullopt;
    return std::string(value);
}

std::string MacOSRunnerSpec::cacheDirectory(const std::string& home, const std::optional<std::string>& cacheHome) {
    // The absolute-path test is repeated because the cache home is an argument and need not come
    // from currentCacheHome().
    std::string root = cacheHome && cacheHome->starts_with('/') ? *cacheHome : home + "/.cache";
    return root + "/vellumar";
}

fs::path MacOSRunnerSpec::macosDirectory(const fs::path& runnersDirectory) { return runnersDirectory / "macos"; }
fs::path MacOSRunnerSpec::binDirectory(const fs::path& runnersDirectory) { return macosDirectory(runnersDirectory) / "bin"; }
fs::path MacOSRunnerSpec::instancesDirectory(const fs::path& runnersDirectory) {
    return macosDirectory(runnersDirectory) / "instances";
}
fs::path MacOSRunnerSpec::instanceDirectory(const fs::path& runnersDirectory, std::string_view target) {
    return instancesDirectory(runnersDirectory) / GitHubRunnerConfig::targetSlug(target);
}

MacOSRunnerSpec::LaunchCommand MacOSRunnerSpec::launchCommand(const fs::path& runnerDir, RunnerPriority priority) {
    std::string script = (runnerDir / "run.sh").string();
    switch (priority) {
        // The tools nest: ionice runs nice, which runs the script, so the argument order matters.
        case RunnerPriority::background:
            // No scheduling-class tool here: the idle I/O class, then nice 10.
            return {"/usr/bin/ionice", {"-c3", "/usr/bin/nice", "-n", "10", script}};
        case RunnerPriority::utility:
            return {"/usr/bin/nice", {"-n", "5", script}};
        case RunnerPriority::normal:
            break;
    }
    return {script, {}};
}

std::string MacOSRunnerSpec::buildJobPath(const std::string& home, const std::vector<std::string>& existing,
                                          const std::function<bool(const std::string&)>& isDirectory,
                                          const std::optional<std::string>& cacheHome) {
    // Order is precedence, as the first folder holding a tool wins. The first entry must stay the
    // bin folder of the CARGO_HOME set in jobEnvironment, or tools installed there by cargo are
    // not found.
    std::vector<std::string> candidates{
        cacheDirectory(home, cacheHome) + "/gha-macos-cargo/bin",
        home + "/.cargo/bin",
        "/opt/homebrew/bin",
        "/opt/homebrew/sbin",
        "/usr/local/bin",
        home + "/.local/bin",
        home + "/go/bin",
        "/usr/local/go/bin",
        home + "/.volta/bin",
        home + "/.npm-global/bin",
    };
    candidates.insert(candidates.end(), existing.begin(), existing.end());
    for (const char* system : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) candidates.emplace_back(system);

    std::set<std::string> seen;
    std::string path;
    for (const std::string& entry : candidates) {
        if (entry.empty()) continue;
        // These are exact text tests: "/usr/local/go/bin" is kept even when absent, while
        // "/opt/homebrew/sbin" or "/bin/" must pass isDirectory.
        bool trusted = entry.starts_with("/usr/") || entry == "/bin" || entry == "/sbin" ||
                       entry == "/opt/homebrew/bin" || entry == "/usr/local/bin";
        if (!trusted && !isDirectory(entry)) continue;
        // An inherited "/usr/local/bin" is dropped here because the fixed list already placed it
        // earlier.
        if (!seen.insert(entry).second) continue;
        if (!path.empty()) path += ':';
        path += entry;
    }
    return path;
}

std::map<std::string, std::string> MacOSRunnerSpec::jobEnvironment(const GitHubRunnerConfig& config,
                                                                   const std::string& home,
                                                                   const std::optional<std::string>& cacheHome) {
    const std::string n = std::to_string(config.macOSCPUs);
    const std::int64_t g = config.macOSMemorySoftLimitGB;
    // Node takes its heap limit in MiB, so 768 per GiB is three quarters of the soft limit, with a
    // floor of 1024: 8 gives 6144, while 1 gives 768 and is raised to 1024.
    const std::int64_t heap = 768 * g > 1024 ? 768 * g : 1024;
    const std::string cache = cacheDirectory(home, cacheHome);
    return {
        {"CARGO_BUILD_JOBS", n},
        {"CARGO_HOME", cache + "/gha-macos-cargo"},
        {"CARGO_TARGET_DIR", cache + "/gha-macos-target"},
        {"GOMAXPROCS", n},
        {"GOMEMLIMIT", std::to_string(g) + "GiB"},
        {"MAKEFLAGS", "-j" + n},
        {"NODE_OPTIONS", "--max-old-space-size=" + std::to_string(heap)},
        {"RUSTUP_HOME", home + "/.rustup"},
        {"SWIFT_BUILD_JOBS", n},
    };
}

std::string MacOSRunnerSpec::renderEnvFile(const std::map<std::string, std::string>& environment) {
    std::string text;
    for (const auto& [key, value] : environment) {
        if (!text.empty()) text += '\n';
        // Values are written without quoting or escaping, so one containing a line break would
        // spill onto a further line.
        text += key + "=" + value;
    }
    return text + "\n";
}

}  // namespace vellumar::kit
