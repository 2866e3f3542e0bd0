#pragma once
// The runner state the coordinator publishes to the application: one snapshot per platform, the power source,
// the broker's last status and error, the targets the runners serve and the runners the broker lists for each.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VellumarKit/Runners/GitHubRunnerBrokerRecords.hpp"
#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"
#include "VellumarKit/Runners/RunnerPhase.hpp"

namespace vellumar::kit {

struct GitHubRunnersState {
    RunnerSnapshot linux{RunnerPlatform::linux, RunnerPhase::stopped(), std::nullopt, {}};
    RunnerSnapshot macos{RunnerPlatform::macos, RunnerPhase::stopped(), std::nullopt, {}};
    bool onACPower = true;
    std::optional<GitHubRunnerBrokerConfig> brokerConfig;  // the broker's last reported status
    std::optional<std::string> brokerError;                 // the last broker error shown to the user
    std::vector<GitHubRunnerTarget> activeTargets;          // the targets served, in the coordinator's order
    // The runners the broker listed, by GitHubRunnerTarget::target (in ascending text order).
    std::map<std::string, std::vector<RemoteGitHubRunner>> remoteRunnersByTarget;

    // Both platforms stopped with no job and no log lines, on AC power, nothing from the broker: what the
    // application shows while no coordinator runs.
    static GitHubRunnersState stopped() { return {}; }

    // The state with these values; a non-empty map is kept as it is, else a non-empty flat list is stored
    // under the fallback key.
    static GitHubRunnersState make(RunnerSnapshot linux, RunnerSnapshot macos, bool onACPower,
                                   std::optional<GitHubRunnerBrokerConfig> brokerConfig,
                                   std::optional<std::string> brokerError = std::nullopt,
                                   std::vector<GitHubRunnerTarget> activeTargets = {},
                                   std::vector<RemoteGitHubRunner> remoteRunners = {},
                                   std::map<std::string, std::vector<RemoteGitHubRunner>> remoteRunnersByTarget = {});

    // Where runners that came without a target are kept: the first active target, else the broker's default
    // repository, else GitHubRunnerConfig::defaultRepo.
    std::string fallbackTargetKey() const;
    // Every listed runner: the active targets' in their order (all keys in text order when there are none),
    // then those of the other keys in text order.
    std::vector<RemoteGitHubRunner> remoteRunners() const;
    // Replaces the map: empty for an empty list, else the list under the fallback key.
    void setRemoteRunners(std::vector<RemoteGitHubRunner> runners);

    // The menu's one-line runner status for the configuration: "Off", the battery pause, "No runners
    // selected", the running jobs, "Starting…", "Ready", "Needs attention" or "Idle".
    std::string summary(const GitHubRunnerConfig& config) const;

    bool operator==(const GitHubRunnersState&) const = default;
};

}  // namespace vellumar::kit
