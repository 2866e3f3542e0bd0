#pragma once
// The user's runner settings, their first values for a host, and the file that keeps them
// (<data folder>/runners/config.json, every key required).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumarKit/Runners/HostResources.hpp"
#include "VellumarKit/Runners/RunnerPlatform.hpp"

namespace vellumar::kit {

// The macOS runner's scheduling class.
enum class RunnerPriority { background, utility, normal };

// The settings pane's picker order.
inline constexpr std::array<RunnerPriority, 3> allRunnerPriorities{RunnerPriority::background,
                                                                   RunnerPriority::utility, RunnerPriority::normal};

// "background", "utility", "normal" (also the file's text).
std::string_view rawValue(RunnerPriority priority);
// "Background (Recommended)", "Utility", "Normal".
std::string_view title(RunnerPriority priority);
// The raw text.
std::string_view shortTitle(RunnerPriority priority);

struct GitHubRunnerConfig {
    bool enabled = false;
    std::string repo;
    std::string runnerNamePrefix;
    bool linuxEnabled = true;
    bool macOSEnabled = true;
    std::int64_t linuxCPUs = 1;
    std::int64_t linuxMemoryGB = 2;
    std::int64_t linuxDiskLimitGB = 40;
    std::int64_t macOSCPUs = 1;
    std::int64_t macOSMemorySoftLimitGB = 2;
    RunnerPriority macOSPriority = RunnerPriority::background;
    bool pauseOnBattery = true;
    std::vector<std::string> extraLabels;

    static constexpr std::string_view defaultRepo = "vellumar/runners";
    static constexpr std::string_view defaultNamePrefix = "vellumar-mac";
    static inline const std::vector<std::string> defaultLabels{"vellumar"};

    // Feature off, the default repository, the prefix from the computer's name, both platforms on, CPU and
    // memory shares of the host, 40 GB of disk, background priority, paused on battery, the label "vellumar".
    static GitHubRunnerConfig defaults(const HostResources& host, std::string_view deviceName);
    // The copy the runners may be given on this host: the target trimmed (the default repository when it is
    // not one), the name prefix sanitised, CPUs and memory within the host's shares, disk 10..500 GB, the
    // labels normalised. Clamping a clamped configuration changes nothing.
    GitHubRunnerConfig clamped(const HostResources& host) const;
    // "owner/name", both valid name parts (letters, marks, digits, "_", "." and "-"; at most 100; one that
    // starts with a letter, mark or digit, and no ".."). No trimming.
    static bool isValidRepo(std::string_view text);
    // "org:" and a valid name part, or else a valid repository. No trimming.
    static bool isValidTarget(std::string_view text);
    // The name of a target's folders, files and registrations: trimmed and lower-cased; "org-" and the
    // login, or "repo-" and owner "__" name; other scalars than letters, marks, digits, "_", "." and "-"
    // as "_", no leading or trailing "."; "default" for an empty rest. "Acme/Widget" -> "repo-acme__widget".
    static std::string targetSlug(std::string_view target);
    // Trimmed and lower-cased; kept when 1..64 characters of letters, marks, digits, "_", "." and "-", and
    // not kept already.
    static std::vector<std::string> normalizeLabels(const std::vector<std::string>& labels);
    // Lower-case ASCII letters and digits, other runs as one "-", at most 48 characters, no trailing "-";
    // "vellumar-mac" when nothing is left.
    static std::string sanitizeName(std::string_view text);

    // The sanitised prefix and "-linux" or "-macos".
    std::string linuxRunnerName() const;
    std::string macOSRunnerName() const;
    // "vellumar", "vellumar-linux" (or "vellumar-macos") and the extra labels, normalised.
    std::vector<std::string> linuxLabels() const;
    std::vector<std::string> macOSLabels() const;
    // "self-hosted", the platform's and the architecture's words, then the platform's labels, normalised.
    std::vector<std::string> effectiveLabels(RunnerPlatform platform, RunnerArch arch) const;

    bool operator==(const GitHubRunnerConfig&) const = default;
};

void to_json(nlohmann::json& json, const GitHubRunnerConfig& config);
// Throws (nlohmann::json::exception or std::invalid_argument) when a key is missing, has the wrong type, or
// holds a number outside the signed 64-bit range or an unknown priority.
void from_json(const nlohmann::json& json, GitHubRunnerConfig& config);

struct GitHubRunnerConfigStore {
    std::filesystem::path url;

    explicit GitHubRunnerConfigStore(const std::filesystem::path& runnersDirectory)
        : url(runnersDirectory / "config.json") {}

    // The stored settings, clamped; the host's defaults when the file is missing, unreadable or does not decode.
    GitHubRunnerConfig load(const HostResources& host, std::string_view deviceName) const;
    // Writes the clamped settings (pretty-printed, sorted keys, mode 0600) through a temporary file that
    // replaces the old one, creating the folder. Throws platform::files::FileError.
    void save(const GitHubRunnerConfig& config, const HostResources& host) const;
};

}  // namespace vellumar::kit
