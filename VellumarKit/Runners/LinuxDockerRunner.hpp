#pragma once
// The Linux engine: every Linux runner of this computer in one shared Docker container
// ("vellumar-gha-linux"), started from the runner image it builds from the application's "RunnerLinux"
// folder. Every Docker action is a run of the docker command-line tool (the daemon is reached as the tool
// reaches it, DOCKER_HOST included).
//
// Persistent mode: one container holding one listener per target, followed through "docker logs -f".
// On-demand mode: a standby container into which each claimed job is run through "docker exec".
//
// One lock guards the tracked processes, the run token and the stopping flag; it is never held while a
// process starts or is waited for. An engine-wide task lock keeps containers from outliving a stop or
// fighting over the name: each start holds it from its image check until it returns, and the stop, removal
// and prune steps hold it for their docker commands. Handlers hold the engine weakly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/AsyncMutex.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Dispatch/Task.hpp"
#include "Platform/Process/ChildWatcher.hpp"
#include "VellumarKit/Runners/GitHubRunnerEngine.hpp"
#include "VellumarKit/Runners/HostResources.hpp"
#include "VellumarKit/Runners/RunnerCoordinating.hpp"
#include "VellumarKit/Runners/SecretMask.hpp"

namespace vellumar::kit {

class LinuxDockerRunner final : public GitHubRunnerEngine,
                                public LinuxRunnerControl,
                                public std::enable_shared_from_this<LinuxDockerRunner> {
public:
    // The image build context (a folder holding "Dockerfile" and "entrypoint.sh"), asked afresh at every
    // image check; none when the application lacks it. Callable from any thread.
    using ContextDirectoryProvider = std::function<std::optional<std::filesystem::path>()>;

    // For tests.
    struct Options {
        // The docker tool instead of the search; one that is no executable counts as none found.
        std::optional<std::string> dockerPath;
        // Built upon instead of the Dockerfile's default base ("--build-arg" "BASE_IMAGE=<value>").
        std::optional<std::string> baseImage;
    };

    // runnersDirectory: the data folder's runners folder (linux-secrets and linux-state live in it). The
    // dispatcher gives the clock and the global utility queue of timeouts. Runs nothing, touches no file.
    static std::shared_ptr<LinuxDockerRunner> make(std::filesystem::path runnersDirectory,
                                                   ContextDirectoryProvider contextDirectoryProvider, RunnerArch arch,
                                                   platform::dispatch::Dispatcher& dispatcher, Options options = {});

    RunnerPlatform platform() const override { return RunnerPlatform::linux; }

    using GitHubRunnerEngine::start;
    using GitHubRunnerEngine::unregister;
    platform::dispatch::Task<void> start(GitHubRunnerConfig config, std::vector<GitHubRunnerToken> tokens,
                                         RunnerEventHandler onEvent) override;
    platform::dispatch::Task<void> startStandby(GitHubRunnerConfig config, RunnerEventHandler onEvent) override;
    platform::dispatch::Task<bool> runEphemeralJob(GitHubRunnerConfig config, ClaimedRunnerJob job, double idleTimeout,
                                                   RunnerEventHandler onEvent) override;
    // Serves both interfaces. Shielded: a cancelled caller does not cut it short.
    platform::dispatch::Task<void> stop() override;
    platform::dispatch::Task<void> unregister(GitHubRunnerConfig config,
                                              std::vector<GitHubRunnerToken> removeTokens) override;
    platform::dispatch::Task<void> rebuildImage(std::function<void(const std::string&)> onLine) override;
    platform::dispatch::Task<void> pruneCaches() override;

    // Forgets saved registrations: linux-state's top-level registration files, then each slug's folder.
    // Never fails.
    void clearSavedRegistrationState(const std::vector<std::string>& slugs);

    const std::filesystem::path& runnersDirectory() const { return runnersDirectory_; }
    std::filesystem::path secretsDirectory() const { return runnersDirectory_ / "linux-secrets"; }
    std::filesystem::path stateDirectory() const { return runnersDirectory_ / "linux-state"; }

    // The removal script run by bash in a running container; the manifest arrives on standard input.
    static const std::string& removalScript();

    LinuxDockerRunner(std::filesystem::path runnersDirectory, ContextDirectoryProvider contextDirectoryProvider,
                      RunnerArch arch, platform::dispatch::Dispatcher& dispatcher, Options options);

private:
    using ChildPtr = std::shared_ptr<platform::process::WatchedChild>;
    struct Captured {
        int status = 0;
        std::string output;  // both streams, trimmed
    };
    // startup: a start's build, ended by stop(); containerRun: a start's container run, left to finish;
    // ephemeral: a job's exec command.
    enum class Slot { startup, containerRun, ephemeral };

    // The docker tool, or dockerNotFound.
    std::string docker() const;
    std::optional<std::string> findDocker() const;

    // The run token.
    std::uint64_t takeRunToken();
    bool isStale(std::uint64_t token) const;
    platform::dispatch::Task<void> checkCurrent(std::uint64_t token) const;

    // The command functions. A tracked command is the start's startupProcess: while stopping none is
    // launched, and stop() terminates a tracked build (runDockerStreaming); a tracked container run
    // (runDockerCapture) is left to finish, and the stale start then removes its container.
    platform::dispatch::Task<Captured> runDockerCapture(std::string docker, std::vector<std::string> args,
                                                        bool trackAsStartup);
    platform::dispatch::Task<void> runDockerStreaming(std::string docker, std::vector<std::string> args,
                                                      bool trackAsStartup,
                                                      std::function<void(const std::string&)> onLine);
    platform::dispatch::Task<int> runDockerWithStdin(std::string docker, std::vector<std::string> args,
                                                     std::string input);

    // Launches the child into the slot; none (nothing launched) while stopping. A stop that came while it
    // was launching finds it gone from the slot: the child is terminated at once. Throws LaunchError.
    ChildPtr launchTracked(Slot slot, const platform::process::Options& options,
                           platform::process::ChildHandlers handlers);
    void release(Slot slot, const ChildPtr& child);

    // The daemon check, the image (built when missing), the old container removed; gives the tag.
    platform::dispatch::Task<std::string> imageCheck(std::string docker, std::uint64_t token,
                                                     RunnerEventHandler onEvent, SecretMask mask);
    std::vector<std::string> buildArguments(const std::string& tag, const std::filesystem::path& context) const;
    // Stops and removes the container a start made after it turned stale.
    platform::dispatch::Task<void> removeContainer(std::string docker);
    void makePrivateFolder(const std::filesystem::path& folder) const;
    // "docker logs -f" of the container: each line a log event, parsed (persistent) or not (standby).
    void followContainerLogs(const std::string& docker, RunnerEventHandler onEvent, bool parse, SecretMask mask);
    platform::dispatch::Task<void> stopNow();

    const std::filesystem::path runnersDirectory_;
    const ContextDirectoryProvider contextDirectoryProvider_;
    const RunnerArch arch_;
    platform::dispatch::Dispatcher& dispatcher_;
    const Options options_;

    mutable std::mutex mutex_;  // guards the fields below
    ChildPtr logProcess_;
    std::uint64_t logId_ = 0;  // the follower whose process logProcess_ is (0: none)
    ChildPtr startupProcess_;
    bool startupEndsOnStop_ = true;  // false while startupProcess_ is a container run
    ChildPtr activeEphemeralProcess_;
    std::optional<std::uint64_t> startToken_;
    std::uint64_t lastToken_ = 0;
    bool stopping_ = false;

    platform::dispatch::AsyncMutex containerLock_;
};

}  // namespace vellumar::kit
