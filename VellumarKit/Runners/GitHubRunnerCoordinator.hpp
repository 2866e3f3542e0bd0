#pragma once
// The runner feature while the application runs: the configuration in force, the published runner state, the
// broker client, both engines, the power source and every task that starts, restarts or retries runners.
// An actor: one serial queue of the dispatcher (labelled with the application identifier + ".runners"); every
// operation first moves there, and operations interleave only where they wait (broker, engines, child tasks,
// sleeps on the dispatcher's clock). Stale work is recognised by each platform's generation. No operation
// fails: failures end as a platform's failed phase, a log line and an error in the unified log ("runners"), or
// as the state's broker error. An unregistration is never cut short: while it runs, apply, the target sync and
// the power check wait for it to end, and nothing starts a platform (stopAll does not wait).
//
// The factory's pointer is the outside reference: when the last copy goes, the dispatch loop and every pending
// start, retry and job are cancelled (runners already up are left to the application's stopAll), and the
// coordinator is freed once the work still running has noticed (a claim in flight, when it returns).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Dispatch/AsyncMutex.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Dispatch/Task.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Runners/GitHubRunnerBrokerClient.hpp"
#include "VellumarKit/Runners/GitHubRunnerEngine.hpp"
#include "VellumarKit/Runners/HostResources.hpp"
#include "VellumarKit/Runners/PowerSource.hpp"
#include "VellumarKit/Runners/RunnerCoordinating.hpp"

namespace vellumar::kit {

class GitHubRunnerCoordinator final : public RunnerCoordinating,
                                      public std::enable_shared_from_this<GitHubRunnerCoordinator> {
public:
    struct Parts {
        GitHubRunnerConfig config;
        std::shared_ptr<GitHubRunnerTokenBrokering> broker;
        std::shared_ptr<GitHubRunnerEngine> linux;
        std::shared_ptr<GitHubRunnerEngine> macos;
        std::shared_ptr<PowerSourceChecking> power;
        double baseRetryDelay = 3.0;         // seconds: the restart back-off's base
        std::int64_t claimWaitSeconds = 20;  // the long poll of a job claim
        double ephemeralIdleTimeout = 45.0;  // seconds an on-demand runner may wait for its job
        std::function<void(GitHubRunnersState)> onStateChange;  // every publication, on the actor
    };

    static constexpr std::int64_t maxPersistentTargets = 10;

    // Asks the power source once; does not publish. `host` says which platforms this computer can serve.
    static std::shared_ptr<GitHubRunnerCoordinator> make(platform::dispatch::Dispatcher& dispatcher,
                                                         const std::string& applicationIdentifier, HostResources host,
                                                         Parts parts);

    // A copy of the state.
    platform::dispatch::Task<GitHubRunnersState> currentState();

    platform::dispatch::Task<void> apply(GitHubRunnerConfig config, bool forceRestart) override;
    platform::dispatch::Task<void> evaluatePowerSource() override;
    platform::dispatch::Task<void> refreshBrokerStatus(std::optional<std::string> repo) override;
    platform::dispatch::Task<void> stopAll(RunnerPhase targetPhase) override;
    platform::dispatch::Task<void> syncTargetsIfNeeded() override;
    platform::dispatch::Task<std::optional<std::string>> unregisterAll() override;

    // The broker's targets (refreshing its configuration when asked or when none was fetched yet); never
    // empty: without broker targets, its valid repos, else the given or configured repository, else the
    // default one.
    platform::dispatch::Task<std::vector<GitHubRunnerTarget>> resolveTargets(bool refresh,
                                                                            std::optional<std::string> repo);
    // (Re)starts the platform in a task of its own and waits for that start to end.
    platform::dispatch::Task<void> startPlatform(RunnerPlatform platform, bool restart);
    // Stops the platform's engine and leaves its snapshot in the phase.
    platform::dispatch::Task<void> stopPlatform(RunnerPlatform platform, RunnerPhase phase);

    // At most maxPersistentTargets unchanged; a longer list shrinks to the target equal to the configured
    // repository ignoring case, else to its first target.
    static std::vector<GitHubRunnerTarget> cappedTargets(const std::vector<GitHubRunnerTarget>& targets,
                                                         const GitHubRunnerConfig& config);
    // min(2^attempts × base, 60) seconds, without overflow for any count.
    static double retryDelay(std::int64_t attempts, double base);
    // The wait after a failed job claim: min(2^failures × min(base, 2), 30) seconds, without overflow.
    static double claimRetryDelay(std::int64_t failures, double base);

    GitHubRunnerCoordinator(platform::dispatch::Dispatcher& dispatcher, const std::string& applicationIdentifier,
                            HostResources host, Parts parts);
    ~GitHubRunnerCoordinator() override;

private:
    using TaskHandle = platform::dispatch::TaskHandle<void>;
    using VoidTask = platform::dispatch::Task<void>;

    // Engine callbacks and the tasks started from them.
    RunnerEventHandler eventHandler(RunnerPlatform platform, std::int64_t generation);
    static VoidTask deliverEvent(std::shared_ptr<GitHubRunnerCoordinator> self, RunnerEngineEvent event,
                             RunnerPlatform platform, std::int64_t generation);
    static VoidTask startTask(std::weak_ptr<GitHubRunnerCoordinator> weak, RunnerPlatform platform,
                          GitHubRunnerConfig config, std::int64_t generation, bool restart);
    static VoidTask retryTask(std::weak_ptr<GitHubRunnerCoordinator> weak, double delay, RunnerPlatform platform,
                          std::int64_t generation, bool restart);

    VoidTask runPlatformStart(RunnerPlatform platform, std::shared_ptr<GitHubRunnerEngine> engine,
                          GitHubRunnerConfig config, std::int64_t generation, bool restart);
    VoidTask runOnDemandStart(RunnerPlatform platform, std::shared_ptr<GitHubRunnerEngine> engine,
                          GitHubRunnerConfig config, std::int64_t generation);
    VoidTask runPersistentStart(RunnerPlatform platform, std::shared_ptr<GitHubRunnerEngine> engine,
                            GitHubRunnerConfig config, std::int64_t generation, std::vector<GitHubRunnerTarget> targets);
    VoidTask handleEngineEvent(RunnerEngineEvent event, RunnerPlatform platform, std::int64_t generation);
    void scheduleRetry(RunnerPlatform platform, std::int64_t generation, bool restart, bool showPhase,
                       const std::string& message);
    VoidTask performRetry(RunnerPlatform platform, std::int64_t generation, bool restart);
    VoidTask stopEngine(RunnerPlatform platform);
    static VoidTask stopQuietly(std::shared_ptr<GitHubRunnerEngine> engine);
    VoidTask pauseIdlePlatforms();
    // Rebuilds the broker's runner lists of the capped targets (empty on demand); does not publish.
    VoidTask refreshRemoteRunners(std::vector<GitHubRunnerTarget> targets);
    // The on-demand dispatch loop, its parking place and the claimed jobs it starts.
    static VoidTask dispatchLoopTask(std::weak_ptr<GitHubRunnerCoordinator> weak);
    static VoidTask jobTask(std::weak_ptr<GitHubRunnerCoordinator> weak, ClaimedRunnerJob job);
    static VoidTask wakeTask(std::shared_ptr<GitHubRunnerCoordinator> self);
    static VoidTask afterJobTask(std::shared_ptr<GitHubRunnerCoordinator> self, RunnerPlatform platform, bool pause);
    VoidTask runDispatchLoop();
    VoidTask waitForDispatchWakeup();
    VoidTask runClaimedJob(ClaimedRunnerJob job);
    void finishClaimedJob(RunnerPlatform platform, std::int64_t generation);
    // Gives the job back to the broker, also from a cancelled task; a failed release is ignored.
    VoidTask releaseJob(std::int64_t jobId);
    // The platforms a claim may ask for now, Linux first.
    std::vector<RunnerPlatform> claimablePlatforms();
    // Waits while an unregistration runs; false when the caller was cancelled meanwhile.
    platform::dispatch::Task<bool> awaitUnregistration();
    // Cancels what is left when the outside reference goes.
    static VoidTask retire(std::shared_ptr<GitHubRunnerCoordinator> self);
    friend struct CoordinatorOwner;
    // The tests' window on the mode bookkeeping that no published state shows (defined only in the tests).
    friend struct CoordinatorTestAccess;

    std::int64_t nextGeneration(RunnerPlatform platform);
    void cancelPlatformTasks(RunnerPlatform platform);
    void cancelAllPlatformTasks();
    void retireAllAndShowStopping();
    void ensureDispatchLoop();
    void wakeDispatch();
    void cancelDispatch();

    bool isCurrent(RunnerPlatform platform, std::int64_t generation) const;
    bool isEnabled(RunnerPlatform platform) const;
    bool powerAllowed();
    // A platform this computer can't serve stays stopped with one line saying so.
    bool refuseUnavailable(RunnerPlatform platform);
    // The sorted identities (names lower-cased) of the capped targets.
    std::vector<std::string> identityList(const std::vector<GitHubRunnerTarget>& targets) const;
    // Removes the running identities a reported target names: equal to it lower-cased, or (the Linux
    // container's lines) whose slug it is.
    void removeRunningTarget(RunnerPlatform platform, const std::string& target);

    RunnerSnapshot& snapshot(RunnerPlatform platform);
    const std::shared_ptr<GitHubRunnerEngine>& engine(RunnerPlatform platform) const;
    void setPhase(RunnerPlatform platform, RunnerPhase phase);
    void publish();

    platform::dispatch::Dispatcher& dispatcher_;
    const platform::dispatch::QueuePtr actor_;
    const platform::log::Logger log_;
    const HostResources host_;

    const std::shared_ptr<GitHubRunnerTokenBrokering> broker_;
    const std::shared_ptr<GitHubRunnerEngine> linux_;
    const std::shared_ptr<GitHubRunnerEngine> macos_;
    const std::shared_ptr<PowerSourceChecking> power_;
    const double baseRetryDelay_;
    const std::int64_t claimWaitSeconds_;
    const double ephemeralIdleTimeout_;
    const std::function<void(GitHubRunnersState)> onStateChange_;

    GitHubRunnerConfig config_;
    GitHubRunnersState state_;
    std::map<RunnerPlatform, std::int64_t> platformGeneration_{{RunnerPlatform::linux, 0}, {RunnerPlatform::macos, 0}};
    std::map<RunnerPlatform, TaskHandle> startTasks_;
    std::map<RunnerPlatform, TaskHandle> retryTasks_;
    std::map<RunnerPlatform, std::int64_t> retryAttempts_;
    std::map<RunnerPlatform, std::vector<std::string>> runningTargetIDs_;
    std::set<RunnerPlatform> pendingTargetSync_;
    bool onDemandActive_ = false;
    std::set<RunnerPlatform> standbyReady_;
    std::set<RunnerPlatform> busyJobPlatforms_;
    std::map<RunnerPlatform, TaskHandle> jobTasks_;
    std::optional<TaskHandle> dispatchTask_;
    std::optional<platform::dispatch::Continuation<void>> dispatchWakeup_;
    // Held for the whole of unregisterAll; `unregistering_` says so to the operations that must not start.
    platform::dispatch::AsyncMutex unregistration_;
    bool unregistering_ = false;
};

}  // namespace vellumar::kit
