/*
 * Assembles the published runner state and derives from it the flat runner list and the one-line
 * status. Runners are stored only by target key; a list that arrives without targets goes under
 * the fallback key, which depends on the active targets and the broker configuration, so those
 * must be set first. The status text is chosen by a chain of tests in which the earlier one wins.
 */
#include "VellumarKit/Runners/GitHubRunnersState.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace vellumar::kit {

namespace {
// Used both as a direct test and as a predicate handed to the searches in summary().
template <class Phase>
bool is(const RunnerSnapshot& snapshot) {
    return std::holds_alternative<Phase>(snapshot.phase.value);
}
}  // namespace

GitHubRunnersState GitHubRunnersState::make(RunnerSnapshot linux, RunnerSnapshot macos, bool onACPower,
                                            std::optional<GitHubRunnerBrokerConfig> brokerConfig,
                                            std::optional<std::string> brokerError,
                                            std::vector<GitHubRunnerTarget> activeTargets,
                                            std::vector<RemoteGitHubRunner> remoteRunners,
                                            std::map<std::string, std::vector<RemoteGitHubRunner>> byTarget) {
    GitHubRunnersState state;
    state.linux = std::move(linux);
    state.macos = std::move(macos);
    state.onACPower = onACPower;
    state.brokerConfig = std::move(brokerConfig);
    state.brokerError = std::move(brokerError);
    state.activeTargets = std::move(activeTargets);
    // A non-empty map wins and the flat list is then ignored. The flat list has to come after
    // activeTargets and brokerConfig are assigned, since setRemoteRunners() picks its key from
    // them.
    if (!byTarget.empty())
        state.remoteRunnersByTarget = std::move(byTarget);
    else
        state.setRemoteRunners(std::move(remoteRunners));
    return state;
}

std::string GitHubRunnersState::fallbackTargetKey() const {
    if (!activeTargets.empty()) return activeTargets.front().target;
    if (brokerConfig) return brokerConfig->defaultRepo;
    return std::string(GitHubRunnerConfig::defaultRepo);
}

std::vector<RemoteGitHubRunner> GitHubRunnersState::remoteRunners() const {
    std::vector<RemoteGitHubRunner> out;
    // Keys already added are remembered, so a target listed twice, or one that is both active and
    // in the map, contributes its runners once. With active targets "b", "a" and map keys "a",
    // "b", "c" the order is b, a, c.
    std::set<std::string> seen;
    auto add = [&](const std::string& key) {
        if (!seen.insert(key).second) return;
        if (auto it = remoteRunnersByTarget.find(key); it != remoteRunnersByTarget.end())
            out.insert(out.end(), it->second.begin(), it->second.end());
    };
    for (const auto& target : activeTargets) add(target.target);
    for (const auto& [key, runners] : remoteRunnersByTarget) add(key);
    return out;
}

void GitHubRunnersState::setRemoteRunners(std::vector<RemoteGitHubRunner> runners) {
    // The map is emptied even for an empty list, so no runners of an earlier report remain under
    // another key.
    remoteRunnersByTarget.clear();
    if (!runners.empty()) remoteRunnersByTarget.emplace(fallbackTargetKey(), std::move(runners));
}

std::string GitHubRunnersState::summary(const GitHubRunnerConfig& config) const {
    if (!config.enabled) return "Off";
    // The battery test looks at both snapshots, whether or not their platform is selected: a job
    // still running shows as draining instead of paused.
    if (config.pauseOnBattery && !onACPower)
        return is<RunnerPhase::RunningJob>(linux) || is<RunnerPhase::RunningJob>(macos) ? "Draining (battery)"
                                                                                         : "Paused (battery)";
    std::vector<const RunnerSnapshot*> selected;
    if (config.linuxEnabled) selected.push_back(&linux);
    if (config.macOSEnabled) selected.push_back(&macos);
    if (selected.empty()) return "No runners selected";
    auto any = [&](auto test) { return std::any_of(selected.begin(), selected.end(), [&](auto* s) { return test(*s); }); };
    // Jobs are joined in selection order, Linux first: "build" and "test" give "Running build,
    // test". A running job hides a failure or a start on the other platform.
    std::string jobs;
    for (const auto* snapshot : selected)
        if (const auto* job = std::get_if<RunnerPhase::RunningJob>(&snapshot->phase.value))
            jobs += (jobs.empty() ? "" : ", ") + job->name;
    if (!jobs.empty()) return "Running " + jobs;
    // A start in progress outranks a failure, and "Ready" needs every selected runner idle. One
    // idle and one stopped runner therefore reach the last line and give "Idle".
    if (any(is<RunnerPhase::Preparing>)) return "Starting\u2026";
    if (std::all_of(selected.begin(), selected.end(), [](auto* s) { return is<RunnerPhase::Idle>(*s); })) return "Ready";
    if (any(is<RunnerPhase::Failed>)) return "Needs attention";
    return "Idle";
}

}  // namespace vellumar::kit
