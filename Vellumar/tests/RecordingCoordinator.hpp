#pragma once
// A runner coordinator that records what it is asked.

#include <string>
#include <vector>

#include "Platform/Dispatch/Task.hpp"
#include "VellumarKit/Runners/RunnerCoordinating.hpp"

namespace {

using namespace vellumar;
using platform::dispatch::Task;

// Records every call; stopAll takes an hour of virtual time.
class RecordingCoordinator final : public kit::RunnerCoordinating {
public:
    Task<void> apply(kit::GitHubRunnerConfig config, bool forceRestart) override {
        calls.push_back(std::string("apply ") + (config.enabled ? "enabled" : "disabled") +
                        (forceRestart ? " restart" : ""));
        co_return;
    }
    Task<void> evaluatePowerSource() override {
        calls.push_back("power");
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
        co_return;
    }
    Task<std::optional<std::string>> unregisterAll() override { co_return std::nullopt; }
    std::vector<std::string> calls;
};

}  // namespace
