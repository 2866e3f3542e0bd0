#pragma once
// The host-native runner (platform macos): GitHub Actions runners run straight on this computer as the
// logged-in user, from the release the installer unpacks into <runners>/macos/bin. Persistent mode keeps one
// registered listener ("run.sh") per target in its own instance folder (a copy of the release); standby only
// makes sure the release is installed, and each claimed job then runs on a one-job runner registered for it
// in its target's instance folder.
//
// Every runner and tool process is a WatchedChild in a process group of its own, with standard error merged
// into its output; stopping ends whole groups, so job steps go with their runner. Registration and removal
// tokens reach "config.sh" only in its environment (ACTIONS_RUNNER_INPUT_TOKEN), never a command line, a
// listener's or a job runner's environment; tool and runner output passes through the call's SecretMask
// before it enters an event, a message or the unified log ("runner-macos").
//
// One lock guards the process table, the start-up process, the start token and the stopping flag; an async
// lock keeps two calls from working on the instance folders at once. A start or standby takes a new start
// token; a call that finds its token gone (stop(), or a newer start) ends with CancellationError, stopping
// the engine only when the stop was real or the cancellation its own, else ending only what it launched.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Dispatch/AsyncMutex.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Dispatch/Task.hpp"
#include "Platform/Net/Agent.hpp"
#include "Platform/Process/ChildWatcher.hpp"
#include "VellumarKit/Runners/GitHubRunnerEngine.hpp"
#include "VellumarKit/Runners/GitHubRunnerInstaller.hpp"
#include "VellumarKit/Runners/MacOSRunnerSpec.hpp"
#include "VellumarKit/Runners/RunnerOutput.hpp"
#include "VellumarKit/Runners/SecretMask.hpp"

namespace vellumar::kit {

class MacOSNativeRunnerError : public std::runtime_error {
public:
    enum class Case { commandFailed };

    // The message is the description.
    static MacOSNativeRunnerError commandFailed(std::string message);

    Case kind() const { return case_; }
    const std::string& message() const { return message_; }
    bool operator==(const MacOSNativeRunnerError& other) const {
        return case_ == other.case_ && message_ == other.message_;
    }

private:
    MacOSNativeRunnerError(Case kind, std::string message);
    Case case_;
    std::string message_;
};

class MacOSNativeRunner final : public GitHubRunnerEngine, public std::enable_shared_from_this<MacOSNativeRunner> {
public:
    struct ToolResult {
        std::int32_t status = 0;
        std::string output;  // trimmed, standard error merged in
        bool operator==(const ToolResult&) const = default;
    };

    // The application passes <home>/.vl/runners, PinnedRunnerArtifact::macOS(host arch) and its agent. The
    // dispatcher gives the queue operations run on and the clock of the stop's grace period; `home` is the
    // user's home folder (MacOSRunnerSpec::home()).
    static std::shared_ptr<MacOSNativeRunner> make(std::filesystem::path runnersDirectory,
                                                   PinnedRunnerArtifact artifact,
                                                   std::shared_ptr<platform::net::Agent> agent,
                                                   platform::dispatch::Dispatcher& dispatcher,
                                                   std::string home = MacOSRunnerSpec::home());

    // How long stop() waits after SIGTERM before SIGKILL.
    static constexpr platform::dispatch::Seconds stopGracePeriod{5.0};

    RunnerPlatform platform() const override { return RunnerPlatform::macos; }
    platform::dispatch::Task<void> start(GitHubRunnerConfig config, std::vector<GitHubRunnerToken> tokens,
                                         RunnerEventHandler onEvent) override;
    platform::dispatch::Task<void> startStandby(GitHubRunnerConfig config, RunnerEventHandler onEvent) override;
    platform::dispatch::Task<bool> runEphemeralJob(GitHubRunnerConfig config, ClaimedRunnerJob job, double idleTimeout,
                                                   RunnerEventHandler onEvent) override;
    platform::dispatch::Task<void> stop() override;
    platform::dispatch::Task<void> unregister(GitHubRunnerConfig config,
                                              std::vector<GitHubRunnerToken> removeTokens) override;
    using GitHubRunnerEngine::start;
    using GitHubRunnerEngine::unregister;

    // Runs a tool to its end with HOME, PATH and (when given) the token in ACTIONS_RUNNER_INPUT_TOKEN; never
    // throws: a launch failure is (1, its description). Tracked as the start-up process, stop() ends it, and
    // a stopping engine gives (1, "cancelled") without launching.
    platform::dispatch::Task<ToolResult> runTool(std::filesystem::path executable, std::vector<std::string> arguments,
                                                 std::filesystem::path workingDirectory, std::string path,
                                                 bool trackAsStartup, std::string token = {});
    // Fills the instance folder (made 0700) with a copy of the bin folder without the copy exclusions:
    // "/bin/cp -pR" per entry, a file copy where cp fails.
    platform::dispatch::Task<void> prepareInstance(std::filesystem::path instance, std::filesystem::path bin);

    const std::filesystem::path& runnersDirectory() const { return runnersDirectory_; }
    std::filesystem::path binDirectory() const { return MacOSRunnerSpec::binDirectory(runnersDirectory_); }
    std::filesystem::path instancesDirectory() const { return MacOSRunnerSpec::instancesDirectory(runnersDirectory_); }
    std::filesystem::path instanceDirectory(std::string_view target) const {
        return MacOSRunnerSpec::instanceDirectory(runnersDirectory_, target);
    }
    const std::string& home() const { return home_; }

    // For tests: the token of the latest start or standby (none after stop()), and the targets in the
    // process table.
    std::optional<std::uint64_t> currentStartToken() const;
    std::vector<std::string> runningTargets() const;

    MacOSNativeRunner(std::filesystem::path runnersDirectory, PinnedRunnerArtifact artifact,
                      std::shared_ptr<platform::net::Agent> agent, platform::dispatch::Dispatcher& dispatcher,
                      std::string home);

private:
    struct Process;
    using ProcessPtr = std::shared_ptr<Process>;
    using ChildPtr = std::shared_ptr<platform::process::WatchedChild>;
    // What every registration and runner of one call shares.
    struct Setup {
        std::string path;
        std::map<std::string, std::string> environment;
    };

    // Clears stopping and takes a new start token.
    std::uint64_t beginCall();
    // stopping is set or the start token is no longer the call's (under lock_).
    bool isStaleLocked(std::uint64_t call) const;
    bool isStale(std::uint64_t call) const;
    platform::dispatch::Task<void> install(const RunnerEventHandler& onEvent);
    // The cargo cache's bin folder made, then the PATH and the build environment.
    Setup setUp(const GitHubRunnerConfig& config) const;
    // prepareInstance, _work, ".path" and ".env", and no registration state.
    platform::dispatch::Task<void> fillInstance(std::filesystem::path instance, Setup setup);
    void writePath(const std::filesystem::path& instance, const Setup& setup) const;
    // How a listener or job runner starts: run.sh of the instance at the configured priority, in the instance
    // folder, with this process's environment, HOME, PATH and the build environment; output merged.
    platform::process::Options runnerOptions(const std::filesystem::path& instance, const GitHubRunnerConfig& config,
                                             const Setup& setup) const;
    bool isStopping() const;
    // Enters the process under its target; an entry it replaces has its group ended. Gives the count of
    // stop() calls begun so far.
    std::uint64_t enter(const ProcessPtr& process);
    // Removes the process's entry when it is still its own.
    void leave(const ProcessPtr& process);
    // A stop() began after `stops` was taken (it could not see a child launched meanwhile).
    bool stopsSince(std::uint64_t stops) const;
    // endGroups of one child, in a task of its own.
    void endDetached(ChildPtr child);
    // Starts one listener; it joins `launched` once it runs. Throws CancellationError when the call is stale.
    void launchListener(const std::string& target, const std::filesystem::path& instance,
                        const GitHubRunnerConfig& config, std::uint64_t call, const Setup& setup,
                        std::shared_ptr<MultiTargetPhaseTracker> tracker, const SecretMask& mask,
                        const RunnerEventHandler& onEvent, std::vector<ProcessPtr>& launched);
    void listenerExited(const ProcessPtr& process, std::int32_t status, MultiTargetPhaseTracker& tracker,
                        const RunnerEventHandler& onEvent);
    // A cancelled or stale start: stops the engine when the stop was real or the cancellation the call's
    // own, and ends the processes the call launched.
    platform::dispatch::Task<void> abandon(std::uint64_t call, std::vector<ProcessPtr> launched);
    // SIGTERM to each group, SIGKILL at the grace period to those whose exit was not reported, then waits
    // for every report.
    static platform::dispatch::Task<void> endGroups(platform::dispatch::Dispatcher& dispatcher,
                                                    std::vector<ChildPtr> children);
    platform::dispatch::Task<void> removeStateUnderLock(std::filesystem::path instance);
    static void removeRegistrationState(const std::filesystem::path& folder);

    const std::filesystem::path runnersDirectory_;
    const PinnedRunnerArtifact artifact_;
    const std::shared_ptr<platform::net::Agent> agent_;
    platform::dispatch::Dispatcher& dispatcher_;
    const platform::dispatch::QueuePtr queue_;  // the global utility queue
    const std::string home_;
    platform::dispatch::AsyncMutex folders_;  // the instance folders' work

    mutable std::mutex lock_;  // guards everything below
    std::map<std::string, ProcessPtr> processes_;
    ChildPtr startupProcess_;
    std::optional<std::uint64_t> startToken_;
    bool stopping_ = false;
    std::uint64_t lastToken_ = 0;
    std::uint64_t stops_ = 0;  // how many stop() calls began: a launch that overlapped one ends its child
};

}  // namespace vellumar::kit
