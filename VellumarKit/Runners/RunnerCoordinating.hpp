#pragma once
// What the application asks of the runner coordinator and of its Linux engine, and the factory that builds
// them (broker client, both engines and the coordinator) for a signed-in layout. The runner code supplies the
// implementations; the application holds only these.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Dispatch/Task.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Account/TokenHandoff.hpp"
#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"
#include "VellumarKit/Runners/GitHubRunnersState.hpp"
#include "VellumarKit/Runners/HostResources.hpp"

namespace vellumar::kit {

class RunnerCoordinating {
public:
    virtual ~RunnerCoordinating() = default;
    // Brings both platforms in line with the configuration; with forceRestart, restarts the running ones.
    virtual platform::dispatch::Task<void> apply(GitHubRunnerConfig config, bool forceRestart) = 0;
    // Re-reads the power source and pauses or resumes when pausing on battery is set.
    virtual platform::dispatch::Task<void> evaluatePowerSource() = 0;
    // Re-reads the broker's status for the repository and publishes the new state.
    virtual platform::dispatch::Task<void> refreshBrokerStatus(std::optional<std::string> repo) = 0;
    // Stops both platforms and leaves their snapshots in the given phase.
    virtual platform::dispatch::Task<void> stopAll(RunnerPhase targetPhase) = 0;
    // Re-reads the broker's targets and re-syncs the running ones.
    virtual platform::dispatch::Task<void> syncTargetsIfNeeded() = 0;
    // Stops both platforms and removes their registrations: none when every removal worked, else a text
    // beginning "Could not unregister: ".
    virtual platform::dispatch::Task<std::optional<std::string>> unregisterAll() = 0;
};

class LinuxRunnerControl {
public:
    virtual ~LinuxRunnerControl() = default;
    virtual platform::dispatch::Task<void> stop() = 0;
    // Throws when the container tool is missing or the build fails.
    virtual platform::dispatch::Task<void> rebuildImage(std::function<void(const std::string&)> onLine) = 0;
    // Throws when the container tool is missing or a removal fails.
    virtual platform::dispatch::Task<void> pruneCaches() = 0;
};

struct RunnerParts {
    std::shared_ptr<RunnerCoordinating> coordinator;
    std::shared_ptr<LinuxRunnerControl> linux;
};

struct RunnerFactoryInputs {
    const AppGroupLayout& layout;
    CredentialsStore store;              // the signed-in account's credentials file
    TokenHandoff handoff;                // over the layout's secrets
    HostResources host;
    GitHubRunnerConfig config;           // the configuration the coordinator starts with
    std::filesystem::path realHome;      // the macOS engine's runners live under <home>/.vl/runners
    std::function<void(GitHubRunnersState)> onStateChange;  // called with every new state
};

using RunnerFactory = std::function<RunnerParts(const RunnerFactoryInputs&)>;

}  // namespace vellumar::kit
