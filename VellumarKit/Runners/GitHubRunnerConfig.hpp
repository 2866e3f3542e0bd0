#pragma once
// The user's runner settings, their first values for a host, and the file that keeps them
// (<data folder>/runners/config.json, every key required).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumarKit/Runners/HostResources.hpp"

namespace vellumar::kit {

enum class RunnerPriority { background, utility, normal };

std::string_view rawValue(RunnerPriority priority);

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
    // Trimmed and lower-cased; kept when 1..64 characters of letters, marks, digits, "_", "." and "-", and
    // not kept already.
    static std::vector<std::string> normalizeLabels(const std::vector<std::string>& labels);
    // Lower-case ASCII letters and digits, other runs as one "-", at most 48 characters, no trailing "-";
    // "vellumar-mac" when nothing is left.
    static std::string sanitizeName(std::string_view text);

    bool operator==(const GitHubRunnerConfig&) const = default;
};

void to_json(nlohmann::json& json, const GitHubRunnerConfig& config);
// Throws nlohmann::json::exception when a key is missing or has the wrong type.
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
