#pragma once
// What the coordinator asks of a runner engine (the Linux container and the macOS host runner alike). An
// engine is one long-lived object, held by std::shared_ptr, whose operations may run concurrently from
// several tasks. Arguments are taken by value: they live in the operation's coroutine frame.
//
// Every operation reports through its onEvent callback (any thread, never under a lock); events an operation
// emits before it returns reach the callback before the caller resumes. An operation of a start that was
// stopped or cancelled meanwhile throws platform::dispatch::CancellationError; any other failure is an
// exception whose what() is the line shown to the user (describeError reads it). An engine with nothing of its
// own for standby reports phase(idle) once and returns; one with nothing for on-demand jobs returns true.

#include <vector>

#include "Platform/Dispatch/Task.hpp"
#include "VellumarKit/Runners/GitHubRunnerBrokerRecords.hpp"
#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"
#include "VellumarKit/Runners/RunnerEngineEvent.hpp"
#include "VellumarKit/Runners/RunnerPlatform.hpp"

namespace vellumar::kit {

class GitHubRunnerEngine {
public:
    virtual ~GitHubRunnerEngine() = default;

    // linux for the Linux engine, macos for the macOS engine.
    virtual RunnerPlatform platform() const = 0;

    // Brings up one persistent listener per token's target and returns once they are started; reports
    // through onEvent until stop(). Throws when the runner cannot be started at all.
    virtual platform::dispatch::Task<void> start(GitHubRunnerConfig config, std::vector<GitHubRunnerToken> tokens,
                                                 RunnerEventHandler onEvent) = 0;
    // Makes the engine ready to run on-demand jobs, without an idle listener.
    virtual platform::dispatch::Task<void> startStandby(GitHubRunnerConfig config, RunnerEventHandler onEvent) = 0;
    // Registers and runs one job-scoped runner for the claimed job and returns when it has ended: true when it
    // picked up a job, false when the idle timeout (seconds; 0 or less: none) fired first or it ended without
    // one. Throws when the runner could not be set up, or ended with a non-zero status before any job, before
    // the timeout and without a stop request.
    virtual platform::dispatch::Task<bool> runEphemeralJob(GitHubRunnerConfig config, ClaimedRunnerJob job,
                                                           double idleTimeout, RunnerEventHandler onEvent) = 0;
    // Stops everything the engine runs. Never throws.
    virtual platform::dispatch::Task<void> stop() = 0;
    // Removes the tokens' targets' registrations from the code host with the removal tokens and forgets the
    // engine's saved registration state for them.
    virtual platform::dispatch::Task<void> unregister(GitHubRunnerConfig config,
                                                      std::vector<GitHubRunnerToken> removeTokens) = 0;

    // The one-token forms.
    platform::dispatch::Task<void> start(GitHubRunnerConfig config, GitHubRunnerToken token,
                                         RunnerEventHandler onEvent) {
        std::vector<GitHubRunnerToken> tokens;
        tokens.push_back(std::move(token));
        co_await start(std::move(config), std::move(tokens), std::move(onEvent));
    }
    platform::dispatch::Task<void> unregister(GitHubRunnerConfig config, GitHubRunnerToken removeToken) {
        std::vector<GitHubRunnerToken> tokens;
        tokens.push_back(std::move(removeToken));
        co_await unregister(std::move(config), std::move(tokens));
    }
};

}  // namespace vellumar::kit
