#include "VellumarKit/Runners/GitHubRunnersState.hpp"

#include <algorithm>
#include <vector>

namespace vellumar::kit {

namespace {
template <class Phase>
bool is(const RunnerSnapshot& snapshot) {
    return std::holds_alternative<Phase>(snapshot.phase.value);
}
}  // namespace

std::string GitHubRunnersState::summary(const GitHubRunnerConfig& config) const {
    if (!config.enabled) return "Off";
    if (config.pauseOnBattery && !onACPower)
        return is<RunnerPhase::RunningJob>(linux) || is<RunnerPhase::RunningJob>(macos) ? "Draining (battery)"
                                                                                         : "Paused (battery)";
    std::vector<const RunnerSnapshot*> selected;
    if (config.linuxEnabled) selected.push_back(&linux);
    if (config.macOSEnabled) selected.push_back(&macos);
    if (selected.empty()) return "No runners selected";
    auto any = [&](auto test) { return std::any_of(selected.begin(), selected.end(), [&](auto* s) { return test(*s); }); };
    std::string jobs;
    for (const auto* snapshot : selected)
        if (const auto* job = std::get_if<RunnerPhase::RunningJob>(&snapshot->phase.value))
            jobs += (jobs.empty() ? "" : ", ") + job->name;
    if (!jobs.empty()) return "Running " + jobs;
    if (any(is<RunnerPhase::Preparing>)) return "Starting\u2026";
    if (std::all_of(selected.begin(), selected.end(), [](auto* s) { return is<RunnerPhase::Idle>(*s); })) return "Ready";
    if (any(is<RunnerPhase::Failed>)) return "Needs attention";
    return "Idle";
}

}  // namespace vellumar::kit
