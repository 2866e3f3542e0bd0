#pragma once
// The runner state the coordinator publishes to the application: one snapshot per platform, the power source,
// the broker's last error and the number of targets the broker lists as active.

#include <cstdint>
#include <optional>
#include <string>

#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"
#include "VellumarKit/Runners/RunnerPhase.hpp"

namespace vellumar::kit {

struct GitHubRunnersState {
    RunnerSnapshot linux{RunnerPlatform::linux, RunnerPhase::stopped(), std::nullopt, {}};
    RunnerSnapshot macos{RunnerPlatform::macos, RunnerPhase::stopped(), std::nullopt, {}};
    bool onACPower = true;
    std::optional<std::string> brokerError;
    std::int64_t activeTargets = 0;

    // Both platforms stopped with no job and no log lines, on AC power, nothing from the broker: what the
    // application shows while no coordinator runs.
    static GitHubRunnersState stopped() { return {}; }

    // The menu's one-line runner status for the configuration: "Off", the battery pause, "No runners
    // selected", the running jobs, "Starting…", "Ready", "Needs attention" or "Idle".
    std::string summary(const GitHubRunnerConfig& config) const;

    bool operator==(const GitHubRunnersState&) const = default;
};

}  // namespace vellumar::kit
