#pragma once
// A runner coordinator that records what it is asked.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Dispatch/Task.hpp"
#include "VellumarKit/Runners/RunnerCoordinating.hpp"

namespace {

using namespace vellumar;
using namespace std::chrono_literals;
using platform::dispatch::Task;

// Records every call; stopAll takes an hour of virtual time, a sync one second (after publishing `targets`
// as the active targets) and an unregistration gives `summary` after `unregistering`; the power check throws
// `failure` when set.
class RecordingCoordinator final : public kit::RunnerCoordinating {
public:
    Task<void> apply(kit::GitHubRunnerConfig config, bool forceRestart) override {
        calls.push_back(std::string("apply ") + (config.enabled ? "enabled" : "disabled") +
                        (forceRestart ? " restart" : ""));
        applied.push_back(config);
        co_return;
    }
    Task<void> evaluatePowerSource() override {
        calls.push_back("power");
        if (failure) throw std::runtime_error(*failure);
        co_return;
    }
    Task<void> refreshBrokerStatus(std::optional<std::string> repo) override {
        calls.push_back("broker " + repo.value_or("-"));
        co_return;
    }
    Task<void> stopAll(kit::RunnerPhase) override {
        calls.push_back("stop");
        co_await platform::dispatch::sleep(std::chrono::hours(1));
        calls.push_back("stopped");
    }
    Task<void> syncTargetsIfNeeded() override {
        calls.push_back("sync");
        kit::GitHubRunnersState state;
        state.activeTargets = targets;
        if (publish) publish(state);
        co_await platform::dispatch::sleep(1s);
    }
    Task<std::optional<std::string>> unregisterAll() override {
        calls.push_back("unregister");
        if (unregistering > 0s) co_await platform::dispatch::sleep(unregistering);
        co_return summary;
    }
    std::vector<std::string> calls;
    std::vector<kit::GitHubRunnerConfig> applied;
    std::vector<kit::GitHubRunnerTarget> targets;
    std::optional<std::string> summary;
    std::chrono::seconds unregistering{0};  // how long an unregistration takes
    std::function<void(kit::GitHubRunnersState)> publish;
    std::optional<std::string> failure;  // what evaluatePowerSource throws
};

}  // namespace
