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

    // The stored settings; the host's defaults when the file is missing, unreadable or does not decode.
    GitHubRunnerConfig load(const HostResources& host, std::string_view deviceName) const;
};

}  // namespace vellumar::kit
