/*
 * Drives one named Linux container through the docker command line: it checks or builds the image,
 * starts the container, follows its log, runs single jobs inside it and removes it again. Two
 * things keep overlapping calls apart. The container lock serialises the work on the container
 * itself, while the run token and the stopping flag, both under the mutex, tell a start after each
 * wait that a newer start or a stop has overtaken it. Registration data passes through owner-only
 * files in the secrets folder or through standard input.
 */
#include "VellumarKit/Runners/LinuxDockerRunner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Account/FileSupport.hpp"
#include "VellumarKit/Account/Scrubber.hpp"
#include "VellumarKit/Runners/LinuxDockerRunnerError.hpp"
#include "VellumarKit/Runners/LinuxDockerSpec.hpp"
#include "VellumarKit/Runners/MacOSRunnerSpec.hpp"
#include "VellumarKit/Runners/RunnerOutput.hpp"
#include "VellumarKit/Runners/RunnerText.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {

namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;
namespace process = platform::process;
using dispatch::CancellationError;
using dispatch::Task;
using Event = RunnerEngineEvent;
using Spec = LinuxDockerSpec;

namespace {

const platform::log::Logger& logger() {
    static const platform::log::Logger log(platform::bundle::Bundle::main().identifier(), "runner-linux");
    return log;
}

RunnerPhase preparing(std::string message) { return {RunnerPhase::Preparing{std::move(message)}}; }
RunnerPhase failed(std::string message) { return {RunnerPhase::Failed{std::move(message)}}; }
RunnerPhase idle() { return {RunnerPhase::Idle{}}; }

// The regular-file test matters because a directory can pass the X_OK check too. stat() follows
// symbolic links, so a link to the tool is accepted.
bool isExecutableFile(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

process::Options dockerCommand(const std::string& docker, std::vector<std::string> args) {
    process::Options options;
    options.executable = docker;
    options.arguments = std::move(args);
    // Error text arrives in the same stream as normal output, which removeContainer() relies on
    // when it searches for "No such container" and which the failure messages quote.
    options.mergeOutput = true;
    return options;
}

// Output collected from the watcher thread.
struct Collected {
    std::mutex mutex;
    // Kept as raw bytes and decoded once in text(): a chunk may end in the middle of a multi-byte
    // character, and decoding chunk by chunk would damage it.
    std::string bytes;
    void append(std::string_view chunk) {
        std::lock_guard lock(mutex);
        bytes.append(chunk);
    }
    std::string text() {
        std::lock_guard lock(mutex);
        return std::string(detail::trimmed(paths::lossy_utf8(bytes)));
    }
};

// Deletes a secret file on every way out of the scope.
struct RemovedAtExit {
    fs::path path;
    ~RemovedAtExit() {
        // The error_code overload does not report a failed removal by throwing, which matters when
        // this runs while another exception unwinds the scope.
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

void removeIgnoringFailure(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A slug names exactly one folder of linux-state.
bool usableSlug(const std::string& slug) {
    // "" and "." would name the state folder itself, ".." its parent, and a slash something deeper
    // or outside. Since the slug folders get deleted, such names must not get through.
    return !slug.empty() && slug != "." && slug != ".." && slug.find('/') == std::string::npos;
}

}  // namespace

// ---- creation --------------------------------------------------------------------------------------------------

LinuxDockerRunner::LinuxDockerRunner(fs::path runnersDirectory, ContextDirectoryProvider contextDirectoryProvider,
                                     RunnerArch arch, dispatch::Dispatcher& dispatcher, Options options)
    : runnersDirectory_(std::move(runnersDirectory)),
      contextDirectoryProvider_(std::move(contextDirectoryProvider)),
      arch_(arch),
      dispatcher_(dispatcher),
      options_(std::move(options)) {}

std::shared_ptr<LinuxDockerRunner> LinuxDockerRunner::make(fs::path runnersDirectory,
                                                           ContextDirectoryProvider contextDirectoryProvider,
                                                           RunnerArch arch, dispatch::Dispatcher& dispatcher,
                                                           Options options) {
    // The object has to be owned by a shared_ptr: the coroutines call shared_from_this(), which
    // throws on an object that is not.
    return std::make_shared<LinuxDockerRunner>(std::move(runnersDirectory), std::move(contextDirectoryProvider), arch,
                                               dispatcher, std::move(options));
}

// ---- the docker tool and the run token -------------------------------------------------------------------------

std::optional<std::string> LinuxDockerRunner::findDocker() const {
    // A configured path is the only candidate: if it is not an executable file the result is
    // empty, and the usual places are not searched.
    if (options_.dockerPath) {
        if (isExecutableFile(*options_.dockerPath)) return options_.dockerPath;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // getenv() may give null, which must not become a string; an unset PATH is passed on as empty
    // text.
    return Spec::locateDocker(MacOSRunnerSpec::home(), path ? path : "", isExecutableFile);
}

std::string LinuxDockerRunner::docker() const {
    auto found = findDocker();
    if (!found) throw LinuxDockerRunnerError::dockerNotFound();
    return *found;
}

// Begins a new run: it lifts the effect of an earlier stop and makes each start still under way
// stale, because their tokens no longer match. Called before waiting for the container lock, so
// that the most recent caller wins and not the one that gets the lock last.
std::uint64_t LinuxDockerRunner::takeRunToken() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    startToken_ = ++lastToken_;
    return *startToken_;
}

bool LinuxDockerRunner::isStale(std::uint64_t token) const {
    std::lock_guard lock(mutex_);
    // After a stop startToken_ is empty, and an empty optional differs from every token, so the
    // start stays stale even if a later run clears stopping_.
    return stopping_ || startToken_ != token;
}

// Called after the waits of a start, since a stop or a newer start can come in during any of them.
// Cancelling the task has the same effect as being overtaken.
Task<void> LinuxDockerRunner::checkCurrent(std::uint64_t token) const {
    const bool cancelled = co_await dispatch::isCancelled();
    if (cancelled || isStale(token)) throw CancellationError();
}

// ---- the command functions -------------------------------------------------------------------------------------

LinuxDockerRunner::ChildPtr LinuxDockerRunner::launchTracked(Slot slot, const process::Options& options,
                                                             process::ChildHandlers handlers) {
    {
        std::lock_guard lock(mutex_);
        // Null means that a stop is in force and nothing was launched; callers treat it as a
        // cancellation.
        if (stopping_) return nullptr;
    }
    ChildPtr child = process::ChildWatcher::shared().launch(options, std::move(handlers));
    bool stoppedMeanwhile;
    {
        std::lock_guard lock(mutex_);
        // The launch happens outside the mutex, so a stop may have run in between and found the
        // slot still empty. Testing again under the mutex that stores the child leaves no gap:
        // either the stop sees the child, or this code sees the stop.
        stoppedMeanwhile = stopping_;
        if (!stoppedMeanwhile) {
            if (slot == Slot::ephemeral) {
                activeEphemeralProcess_ = child;
            } else {
                startupProcess_ = child;
                // Both startup kinds share one slot. The flag tells stopNow() whether it may end
                // the process: an image build yes, a container run no.
                startupEndsOnStop_ = slot == Slot::startup;
            }
        }
    }
    // Does here what the stop could not do for a child it never saw. The child is still returned,
    // so the caller waits for its exit as usual.
    if (stoppedMeanwhile && slot != Slot::containerRun) {
        child->closeInput();
        child->terminate();
    }
    return child;
}

void LinuxDockerRunner::release(Slot slot, const ChildPtr& child) {
    std::lock_guard lock(mutex_);
    ChildPtr& held = slot == Slot::ephemeral ? activeEphemeralProcess_ : startupProcess_;
    // Clears the slot only if it still holds this child; a stop may have emptied it, or a later
    // launch may have filled it again.
    if (held == child) held.reset();
}

// Runs one docker command to its end and gives its status with the trimmed output. It does not
// throw for a command that fails or cannot be launched: both come back as a non-zero status, so
// callers need a single test. With `trackAsStartup` the command counts as a container run, which a
// stop lets finish.
Task<LinuxDockerRunner::Captured> LinuxDockerRunner::runDockerCapture(std::string docker,
                                                                      std::vector<std::string> args,
                                                                      bool trackAsStartup) {
    // Holds the runner alive while the coroutine is suspended; the other coroutines do the same.
    auto self = shared_from_this();
    auto output = std::make_shared<Collected>();
    process::ChildHandlers handlers{[output](std::string_view chunk) { output->append(chunk); }, {}};
    const auto options = dockerCommand(docker, std::move(args));
    ChildPtr child;
    try {
        if (trackAsStartup) {
            child = launchTracked(Slot::containerRun, options, std::move(handlers));
            if (!child) co_return Captured{1, "cancelled"};
        } else {
            child = process::ChildWatcher::shared().launch(options, std::move(handlers));
        }
    } catch (const process::LaunchError& e) {
        co_return Captured{1, e.what()};
    }
    const int status = co_await child->exited();
    if (trackAsStartup) release(Slot::containerRun, child);
    co_return Captured{status, output->text()};
}

// Runs a long docker command and passes on each complete line as it arrives. Failure is thrown,
// unlike in runDockerCapture(), and a tracked command that fails after a stop counts as cancelled,
// because the stop itself ends it.
Task<void> LinuxDockerRunner::runDockerStreaming(std::string docker, std::vector<std::string> args,
                                                 bool trackAsStartup, std::function<void(const std::string&)> onLine) {
    auto self = shared_from_this();
    const std::string first = args.empty() ? std::string() : args.front();
    auto lines = std::make_shared<LineAccumulator>();
    // Keeps the end of the output for the error message, since the lines have already been handed
    // out by the time the exit status is known.
    auto tail = std::make_shared<TailBox>(8);
    process::ChildHandlers handlers{[lines, tail, onLine](std::string_view chunk) {
                                        auto complete = lines->append(chunk);
                                        tail->push(complete);
                                        for (const auto& line : complete) onLine(line);
                                    },
                                    {}};
    const auto options = dockerCommand(docker, std::move(args));
    ChildPtr child;
    try {
        if (trackAsStartup) {
            child = launchTracked(Slot::startup, options, std::move(handlers));
            if (!child) throw CancellationError();
        } else {
            child = process::ChildWatcher::shared().launch(options, std::move(handlers));
        }
    } catch (const process::LaunchError& e) {
        throw LinuxDockerRunnerError::commandFailed(e.what());
    }
    const int status = co_await child->exited();
    if (trackAsStartup) release(Slot::startup, child);
    if (status == 0) co_return;
    if (trackAsStartup) {
        // The non-zero status may just be the SIGTERM sent by stopNow(), so the flag is looked at
        // before the failure is reported.
        std::lock_guard lock(mutex_);
        if (stopping_) throw CancellationError();
    }
    std::string text = tail->text();
    if (text.empty()) text = "docker " + first + " failed with status " + std::to_string(status);
    throw LinuxDockerRunnerError::commandFailed(text);
}

// Feeds `input` to a docker command and gives only a status. process::run() blocks until the
// command ends, so it is moved to a global queue while the coroutine waits.
Task<int> LinuxDockerRunner::runDockerWithStdin(std::string docker, std::vector<std::string> args,
                                                std::string input) {
    auto self = shared_from_this();
    // Named: GCC 12 mishandles temporaries inside co_await expressions.
    auto run = [docker = std::move(docker), args = std::move(args), input = std::move(input)]() -> int {
        process::Options options;
        options.executable = docker;
        options.arguments = args;
        options.input = input;
        options.discardOutput = true;
        try {
            auto result = process::run(options);
            // A negative exit code is replaced by the signal number, so a killed command still
            // reads as failed.
            return result.exitCode >= 0 ? result.exitCode : result.signal;
        } catch (const process::LaunchError&) {
            return 1;
        }
    };
    auto queue = dispatcher_.global(dispatch::QoS::utility);
    const int status = co_await dispatch::offload(queue, std::move(run));
    co_return status;
}

// ---- the image and the container -------------------------------------------------------------------------------

std::vector<std::string> LinuxDockerRunner::buildArguments(const std::string& tag, const fs::path& context) const {
    auto args = Spec::buildArguments(tag, context, arch_);
    // Inserted before the final argument, so whatever the specification puts last stays last.
    if (options_.baseImage) args.insert(args.end() - 1, {"--build-arg", "BASE_IMAGE=" + *options_.baseImage});
    return args;
}

// Prepares everything a container run needs and gives the image tag: the daemon answers, the build
// folder is there, the image exists or is built, and the container name is free. Both starts call
// it with the container lock held, as it removes the existing container. It gives up with
// CancellationError as soon as the token is stale.
Task<std::string> LinuxDockerRunner::imageCheck(std::string docker, std::uint64_t token, RunnerEventHandler onEvent,
                                                SecretMask mask) {
    const auto infoArgs = Spec::infoArguments();
    const auto info = co_await runDockerCapture(docker, infoArgs, false);
    if (info.status != 0) throw LinuxDockerRunnerError::dockerDaemonUnavailable();
    co_await checkCurrent(token);
    auto context = contextDirectoryProvider_ ? contextDirectoryProvider_() : std::nullopt;
    if (!context) throw LinuxDockerRunnerError::missingBundleAssets();
    auto tag = Spec::imageTag(*context);
    if (!tag) throw LinuxDockerRunnerError::missingBundleAssets();
    const auto inspectArgs = Spec::imageInspectArguments(*tag);
    const auto inspection = co_await runDockerCapture(docker, inspectArgs, false);
    const int inspected = inspection.status;
    co_await checkCurrent(token);
    // A failed inspection is read as "no such image" and leads to a build. The build is the slow
    // part, so it is tracked in a way that lets a stop end it.
    if (inspected != 0) {
        onEvent(Event::phase(preparing("Building Linux runner image\u2026")));
        onEvent(Event::log("Building " + *tag + " (first time only, may take several minutes)\u2026"));
        const auto buildArgs = buildArguments(*tag, *context);
        const std::function<void(const std::string&)> onLine = [onEvent, mask](const std::string& line) {
            onEvent(Event::log(mask.apply(line)));
        };
        co_await runDockerStreaming(docker, buildArgs, true, onLine);
    }
    co_await checkCurrent(token);
    // A container left from an earlier run would keep the name taken and make the new run fail.
    // The result is ignored because there is often nothing to remove.
    const auto removeArgs = Spec::removeContainerArguments();
    co_await runDockerCapture(docker, removeArgs, false);
    co_await checkCurrent(token);
    co_return *tag;
}

// Stops and deletes the container, where one that is already gone counts as success. Callers hold
// the container lock, so that no start can create a new container under the same name in between.
Task<void> LinuxDockerRunner::removeContainer(std::string docker) {
    const auto stopArgs = Spec::stopArguments(5), removeArgs = Spec::removeContainerArguments();
    co_await runDockerCapture(docker, stopArgs, false);
    const auto removed = co_await runDockerCapture(docker, removeArgs, false);
    if (removed.status == 0 || removed.output.find("No such container") != std::string::npos) co_return;
    // A stopped container that removes itself (the run's "--rm") is still being removed when "docker stop"
    // returns, and "rm -f" then fails: wait until its name is free, so that the next start can take it.
    const auto checkArgs = Spec::runningCheckArguments();
    // At most 200 pauses of 0.05 s, so 10 s plus the time of the checks. When they run out the
    // method returns normally, without an error.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto check = co_await runDockerCapture(docker, checkArgs, false);
        if (check.status != 0) co_return;
        co_await dispatch::sleep(dispatch::Seconds(0.05));
    }
}

void LinuxDockerRunner::makePrivateFolder(const fs::path& folder) const {
    fs::create_directories(folder);
    std::error_code ignored;
    // Replaces the mode with 0700 on a folder that already existed as well. A failure here is
    // ignored, whereas one in create_directories() throws.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

// Starts "docker logs -f" and returns at once; from then on events come from the watcher's
// callbacks. With `parse` the lines drive the phase through the tracker, without it they are only
// masked and logged. The end of this command is also how the end of the container is noticed.
void LinuxDockerRunner::followContainerLogs(const std::string& docker, RunnerEventHandler onEvent, bool parse,
                                            SecretMask mask) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++lastToken_;
        // Set before the launch because the command may exit, and its handler run, before launch()
        // has returned.
        logId_ = id;
    }
    auto lines = std::make_shared<LineAccumulator>();
    auto tracker = std::make_shared<MultiTargetPhaseTracker>(dispatcher_);
    // A weak reference, so that a log command which runs for hours does not keep the runner alive.
    std::weak_ptr<LinuxDockerRunner> weak = weak_from_this();
    process::ChildHandlers handlers{
        [lines, tracker, onEvent, parse, mask](std::string_view chunk) {
            if (parse) {
                readListenerOutput(chunk, "", *lines, *tracker, mask, onEvent);
                return;
            }
            for (const auto& line : lines->append(chunk)) onEvent(Event::log(mask.apply(line)));
        },
        [weak, id, onEvent](int status) {
            auto self = weak.lock();
            if (!self) return;
            bool stopping;
            {
                std::lock_guard lock(self->mutex_);
                // Only the follower that is still the current one clears the fields; a later one
                // has its own id.
                if (self->logId_ == id) {
                    self->logProcess_.reset();
                    self->logId_ = 0;
                }
                stopping = self->stopping_;
            }
            // A stop ends the container on purpose, so the exit is reported only when none is in
            // force.
            if (!stopping) onEvent(Event::exitedUnexpectedly(status));
        }};
    try {
        auto child = process::ChildWatcher::shared().launch(
            dockerCommand(docker, {"logs", "-f", std::string(Spec::containerName)}), std::move(handlers));
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
            // If the exit handler has already run, logId_ is 0 by now and the finished child is
            // not stored.
            if (logId_ == id && !stopping) logProcess_ = child;
        }
        // The stop came while the command was being launched and found no log process to end, so
        // it is ended here.
        if (stopping) child->terminate();
    } catch (const process::LaunchError& e) {
        {
            std::lock_guard lock(mutex_);
            if (logId_ == id) logId_ = 0;
        }
        onEvent(Event::phase(failed((parse ? "Could not follow Linux runner logs: "
                                           : "Could not monitor Linux standby container: ") +
                                    std::string(e.what()))));
    }
}

// ---- the starts ------------------------------------------------------------------------------------------------

Task<void> LinuxDockerRunner::start(GitHubRunnerConfig config, std::vector<GitHubRunnerToken> tokens,
                                    RunnerEventHandler onEvent) {
    auto self = shared_from_this();
    if (tokens.empty())
        throw LinuxDockerRunnerError::commandFailed(
            "No GitHub repositories or organizations available for the Linux runner.");
    // Taken before the tool is looked up and before the lock is awaited: a stop during the wait
    // then makes this start stale, which imageCheck() finds at its first check.
    const std::uint64_t token = takeRunToken();
    const std::string tool = docker();
    const SecretMask mask = SecretMask::of(tokens);
    // Held until the method ends, so the check, the run and a possible clean-up form one unit
    // towards other starts and stops.
    auto guard = co_await containerLock_.lock();
    const std::string tag = co_await imageCheck(tool, token, onEvent, mask);

    const fs::path secrets = secretsDirectory(), state = stateDirectory();
    makePrivateFolder(secrets);
    makePrivateFolder(state);
    removeIgnoringFailure(secrets / "reg-token");
    const std::string manifest = Spec::encodeTargetsManifest(tokens);
    const fs::path targets = secrets / "targets.json";
    try {
        // Mode 0600 from the moment the file appears. After a successful start it stays for the
        // container to read, and stopNow() deletes it; the failing paths below delete it
        // themselves.
        platform::files::writeAtomically(targets, manifest, 0600);
    } catch (const std::exception&) {
        throw LinuxDockerRunnerError::commandFailed("Could not write temporary runner registration manifest.");
    }

    const std::size_t count = tokens.size();
    onEvent(Event::phase(preparing("Starting Linux container (" + std::to_string(count) + " " +
                                   (count == 1 ? "target" : "targets") + ")\u2026")));
    std::optional<std::string> url;
    // Only a single target has its address passed on; with two or more the manifest alone names
    // them.
    if (count == 1) url = tokens.front().repositoryURL();
    const auto runArgs = Spec::runArguments(tag, config, url, secrets, state, arch_);
    const auto run = co_await runDockerCapture(tool, runArgs, true);
    const bool cancelled = co_await dispatch::isCancelled();
    // Worked out once, after the run has ended, because it decides both how a failure is reported
    // and whether a container that did start may stay.
    const bool current = !cancelled && !isStale(token);
    if (run.status != 0) {
        // The failure is shown only to a start that is still wanted, with the tokens masked in
        // docker's output. An overtaken one ends as cancelled.
        removeIgnoringFailure(targets);
        if (current)
            throw LinuxDockerRunnerError::commandFailed("Failed to start Linux runner container: " +
                                                        mask.apply(run.output));
        throw CancellationError();
    }
    if (!current) {
        removeIgnoringFailure(targets);
        // The run was allowed to finish although a stop or newer start came in, so the container
        // exists and must go. This happens while the lock is still held; the waiting stop or start
        // gets its turn afterwards.
        co_await removeContainer(tool);
        throw CancellationError();
    }
    logger().notice("started Linux runner container %{public}s for %ld target(s)", std::string(Spec::containerName),
                    static_cast<long>(count));
    onEvent(Event::phase(preparing("Connecting to GitHub\u2026")));
    // Comes last, so the log events follow the "Connecting" phase reported by the line above.
    followContainerLogs(tool, onEvent, true, mask);
}

// The same sequence as start(), but without tokens: no manifest is written and nothing has to be
// masked. The container then waits for jobs that runEphemeralJob() brings into it.
Task<void> LinuxDockerRunner::startStandby(GitHubRunnerConfig config, RunnerEventHandler onEvent) {
    auto self = shared_from_this();
    const std::uint64_t token = takeRunToken();
    const std::string tool = docker();
    auto guard = co_await containerLock_.lock();
    const SecretMask noSecrets;
    const std::string tag = co_await imageCheck(tool, token, onEvent, noSecrets);

    const fs::path secrets = secretsDirectory(), state = stateDirectory();
    makePrivateFolder(secrets);
    makePrivateFolder(state);
    onEvent(Event::phase(preparing("Starting Linux standby container\u2026")));
    const auto runArgs = Spec::standbyArguments(tag, config, secrets, state, arch_);
    const auto run = co_await runDockerCapture(tool, runArgs, true);
    const bool cancelled = co_await dispatch::isCancelled();
    const bool current = !cancelled && !isStale(token);
    if (run.status != 0) {
        if (current)
            throw LinuxDockerRunnerError::commandFailed("Failed to start Linux standby container: " +
                                                        Scrubber::scrub(run.output));
        throw CancellationError();
    }
    if (!current) {
        co_await removeContainer(tool);
        throw CancellationError();
    }
    logger().notice("started Linux standby container %{public}s (on-demand)", std::string(Spec::containerName));
    onEvent(Event::log("Linux standby container ready (on-demand, 0 idle listeners)."));
    // The phase is set here by hand, because the log is followed without parsing and so never
    // moves it.
    onEvent(Event::phase(idle()));
    followContainerLogs(tool, onEvent, false, SecretMask());
}

// ---- one-job runs ----------------------------------------------------------------------------------------------

Task<bool> LinuxDockerRunner::runEphemeralJob(GitHubRunnerConfig config, ClaimedRunnerJob job, double idleTimeout,
                                              RunnerEventHandler onEvent) {
    // Runs one claimed job through a docker exec in the container and waits for its end. It takes
    // neither a run token nor the container lock, so several waits of a start do not hold it up;
    // after a stop launchTracked() refuses it.
    auto self = shared_from_this();
    const std::string tool = docker();
    const fs::path secrets = secretsDirectory();
    makePrivateFolder(secrets);
    // The random part keeps two attempts at the same job apart: job 42 gives "job-42-" plus eight
    // characters plus ".json".
    const std::string fileName = "job-" + std::to_string(job.jobId) + "-" + detail::uuidString().substr(0, 8) + ".json";
    const std::string manifest = Spec::encodeEphemeralJob(job, config);
    try {
        platform::files::writeAtomically(secrets / fileName, manifest, 0600);
    } catch (const std::exception&) {
        throw LinuxDockerRunnerError::commandFailed("Could not write temporary ephemeral job secret.");
    }
    // Declared only after the write has succeeded; from here each exit, thrown or not, removes the
    // file with the registration token.
    RemovedAtExit removeManifest{secrets / fileName};

    onEvent(Event::phase(preparing("Starting [" + job.target + "] " + job.jobName + "\u2026")));
    onEvent(Event::log("[" + job.target + "] starting on-demand Linux job: " + job.jobName));

    // The timeout ends the run as stop() does: the client's input closed, its group terminated.
    auto running = std::make_shared<std::pair<std::mutex, std::weak_ptr<process::WatchedChild>>>();
    EphemeralJobOutput::Options outputOptions;
    outputOptions.target = job.target;
    outputOptions.idleTimeout = idleTimeout;
    outputOptions.mask = SecretMask({job.registrationToken});
    outputOptions.onEvent = onEvent;
    // Needed before the child exists, so it reaches the child through a shared slot filled after
    // the launch. The slot is weak: the output object owns this callback and must not keep the
    // process alive through it.
    outputOptions.terminate = [running] {
        ChildPtr child;
        {
            std::lock_guard lock(running->first);
            // The child is copied out under the lock and ended outside it, so the mutex is not
            // held during the calls.
            child = running->second.lock();
        }
        if (child && child->isRunning()) {
            child->closeInput();
            child->terminate();
        }
    };
    auto output = EphemeralJobOutput::make(dispatcher_, std::move(outputOptions));

    auto options = dockerCommand(tool, Spec::execEphemeralArguments(fileName));
    // The input stays open for the whole run, because closing it is the first step when the
    // timeout or a stop ends the job.
    options.keepInputOpen = true;
    ChildPtr child;
    try {
        child = launchTracked(Slot::ephemeral, options,
                              {[output](std::string_view chunk) { output->read(chunk); }, {}});
    } catch (const process::LaunchError& e) {
        // finish() is called on the paths without a process too, so the output object is closed
        // however the launch turns out.
        output->finish();
        throw LinuxDockerRunnerError::commandFailed(e.what());
    }
    if (!child) {
        output->finish();
        throw CancellationError();
    }
    {
        std::lock_guard lock(running->first);
        running->second = child;
    }
    const int status = co_await child->exited();
    output->finish();
    release(Slot::ephemeral, child);

    // Read after the exit, as a stop may have been what ended the job. It suppresses the idle
    // phase and is passed to result(), which needs it to judge the status.
    bool stopping;
    {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
    }
    if (!stopping) onEvent(Event::phase(idle()));
    removeIgnoringFailure(secrets / fileName);
    auto result = output->result(status, stopping);
    // No result means that the run counts as failed; the message then carries the scrubbed end of
    // the output.
    if (!result)
        throw LinuxDockerRunnerError::commandFailed("Linux ephemeral runner failed (" + std::to_string(status) +
                                                    "): " + Scrubber::scrub(output->tailText()));
    co_return *result;
}

// ---- stop and maintenance --------------------------------------------------------------------------------------

Task<void> LinuxDockerRunner::stop() {
    // The whole stop is in stopNow(), which is handed to dispatch::shielded and not awaited
    // directly.
    auto stopping = stopNow();
    co_await dispatch::shielded(std::move(stopping));
}

// Works in three steps: mark the runner as stopping and take over the tracked processes, end
// those, then remove the container and the secret files. It waits for the container lock, so a
// caller that holds the lock must release it first or would wait for itself.
Task<void> LinuxDockerRunner::stopNow() {
    auto self = shared_from_this();
    ChildPtr startup, ephemeral, log;
    {
        std::lock_guard lock(mutex_);
        // Stays set after the stop has finished, so tracked launches are refused until
        // takeRunToken() begins another run.
        stopping_ = true;
        startToken_.reset();
        // A container run command is left to finish: killing the client would not stop the daemon from
        // making the container, perhaps only after this stop removed the name. The start, now stale,
        // removes what it made before it lets go of the container lock, which this stop takes next.
        if (startupEndsOnStop_) startup = std::move(startupProcess_);
        ephemeral = std::move(activeEphemeralProcess_);
        log = std::move(logProcess_);
        // Also lets go of a container run that is left running; the start that launched it holds
        // its own reference.
        startupProcess_.reset();
        activeEphemeralProcess_.reset();
        logProcess_.reset();
        logId_ = 0;
    }
    // A process still alive 5 s after its SIGTERM gets SIGKILL: the stop never waits on one for ever.
    for (const ChildPtr& child : {startup, ephemeral, log}) {
        if (!child || !child->isRunning()) continue;
        child->closeInput();
        child->terminate();
        // The timer's copy of the child keeps it alive for the check, and the stop goes on without
        // waiting for these 5 s.
        dispatcher_.global(dispatch::QoS::utility)->after(dispatch::Seconds(5), [child] {
            if (child->isRunning()) child->kill();
        });
    }
    auto tool = findDocker();
    if (!tool) co_return;
    {
        // A start in progress holds this lock until it has noticed that it is stale and cleaned
        // up, so the removal comes after it.
        auto guard = co_await containerLock_.lock();
        co_await removeContainer(*tool);
    }
    std::error_code error;
    // A missing folder sets `error` and ends the loop before the first pass. An entry that cannot
    // be deleted is skipped so that the rest still go.
    for (fs::directory_iterator it(secretsDirectory(), error), end; !error && it != end; it.increment(error)) {
        try {
            detail::removeItem(it->path());
        } catch (const std::exception&) {
        }
    }
}

// Forgets the saved registrations: the files of a single registration directly in the state
// folder, and one folder for each slug. Called only after a removal has succeeded, because the
// files are what a repeated attempt needs.
void LinuxDockerRunner::clearSavedRegistrationState(const std::vector<std::string>& slugs) {
    const fs::path state = stateDirectory();
    auto forget = [&](const std::string& name) {
        try {
            detail::removeItem(state / name);
        } catch (const std::exception&) {
        }
    };
    for (auto name : MacOSRunnerSpec::registrationStateFiles) forget(std::string(name));
    for (const auto& slug : slugs)
        if (usableSlug(slug)) forget(slug);
}

// Builds the image afresh even if it exists. The build is not tracked as a startup process, so a
// stop does not end it, and it takes no container lock.
Task<void> LinuxDockerRunner::rebuildImage(std::function<void(const std::string&)> onLine) {
    auto self = shared_from_this();
    const std::string tool = docker();
    const auto infoArgs = Spec::infoArguments();
    const auto info = co_await runDockerCapture(tool, infoArgs, false);
    if (info.status != 0) throw LinuxDockerRunnerError::dockerDaemonUnavailable();
    auto context = contextDirectoryProvider_ ? contextDirectoryProvider_() : std::nullopt;
    auto tag = context ? Spec::imageTag(*context) : std::nullopt;
    if (!tag) throw LinuxDockerRunnerError::missingBundleAssets();
    auto args = buildArguments(*tag, *context);
    // Goes right behind the first argument, the subcommand, and makes docker ignore its cached
    // layers.
    args.insert(args.begin() + 1, "--no-cache");
    const std::function<void(const std::string&)> scrubbed = [onLine](const std::string& line) {
        // The callback may be empty; the build then runs without reporting its lines.
        if (onLine) onLine(Scrubber::scrub(line));
    };
    co_await runDockerStreaming(tool, args, false, scrubbed);
}

Task<void> LinuxDockerRunner::pruneCaches() {
    auto self = shared_from_this();
    // Looked up before the stop, so that a missing tool throws while the runner is still running.
    const std::string tool = docker();
    // Docker refuses to remove a volume that a container uses, so the container goes first. stop()
    // takes the container lock itself, which is why it is taken here only afterwards.
    co_await stop();
    auto guard = co_await containerLock_.lock();
    for (auto volume : Spec::cacheVolumes) {
        const auto volumeArgs = Spec::volumeRemoveArguments(volume);
        // The outcome is ignored: a volume may not exist yet, and one that fails does not keep the
        // others from being tried.
        co_await runDockerCapture(tool, volumeArgs, false);
    }
}

// ---- removing registrations ------------------------------------------------------------------------------------

const std::string& LinuxDockerRunner::removalScript() {
    // Runs inside the container and removes each registration listed in the JSON on its standard
    // input. The loop reads from a process substitution and not from a pipe, which would run it in
    // a subshell and lose `failed`. One failing target does not stop the others but makes the exit
    // status 1. The token goes to config.sh in its environment, not among its arguments, and a
    // slug without a saved registration is passed over.
    static const std::string script = R"SCRIPT(set -eu
manifest=$(cat)
failed=0
while IFS=$'\t' read -r slug tok; do
  [ -n "$slug" ] || continue
  case $slug in
    . | .. | */*) failed=1; continue ;;
  esac
  dir="/opt/actions-runner-instances/$slug"
  if [ ! -f "$dir/.runner" ] && [ -f /opt/actions-runner/.runner ]; then dir=/opt/actions-runner; fi
  if [ -f "$dir/.runner" ]; then
    if ! (cd "$dir" && ACTIONS_RUNNER_INPUT_TOKEN="$tok" gosu runner ./config.sh remove); then failed=1; fi
  fi
done < <(printf '%s' "$manifest" | jq -r '.[] | [.slug, .token] | @tsv')
exit "$failed"
)SCRIPT";
    return script;
}

// Removes the registrations in one of two ways: inside the running container, or, when it is
// stopped, in a separate container that mounts the saved state. Saved state is cleared only after
// success. Without tokens it is just a stop.
Task<void> LinuxDockerRunner::unregister(GitHubRunnerConfig, std::vector<GitHubRunnerToken> removeTokens) {
    auto self = shared_from_this();
    if (removeTokens.empty()) {
        co_await stop();
        co_return;
    }
    const std::string tool = docker();
    const SecretMask mask = SecretMask::of(removeTokens);
    std::vector<std::string> slugs;
    for (const auto& token : removeTokens) slugs.push_back(token.slug());

    // Keeps starts and stops away while the container's state is examined and used.
    auto guard = co_await containerLock_.lock();
    const auto infoArgs = Spec::infoArguments();
    const auto info = co_await runDockerCapture(tool, infoArgs, false);
    if (info.status != 0) throw LinuxDockerRunnerError::dockerDaemonUnavailable();
    const std::string manifest = Spec::encodeRemoveManifest(removeTokens);
    const auto checkArgs = Spec::runningCheckArguments();
    const auto check = co_await runDockerCapture(tool, checkArgs, false);
    if (Spec::isRunning(check.status, check.output)) {
        const auto execArgs = Spec::execScriptArguments(removalScript());
        // The manifest with its tokens goes in through standard input, so this way needs no secret
        // file.
        const std::string input = paths::lossy_utf8(manifest) + "\n";
        const int status = co_await runDockerWithStdin(tool, execArgs, input);
        // stop() needs the container lock, so it has to be released first. The stop also comes
        // before the status is judged: the runner ends up stopped even if the removal failed.
        guard.unlock();
        co_await stop();
        if (status != 0)
            throw LinuxDockerRunnerError::commandFailed("Linux runner removal failed (exit " + std::to_string(status) +
                                                        ").");
        clearSavedRegistrationState(slugs);
        co_return;
    }

    const fs::path secrets = secretsDirectory(), state = stateDirectory();
    // A ".runner" file is the sign of a saved registration, either directly in the state folder or
    // in a target's own folder. One is enough to go on.
    bool saved = detail::exists(state / ".runner");
    for (const auto& slug : slugs) saved = saved || (usableSlug(slug) && detail::exists(state / slug / ".runner"));
    if (!saved) {
        // There is nothing to unregister with, but the stop still runs before the error is thrown.
        guard.unlock();
        co_await stop();
        throw LinuxDockerRunnerError::commandFailed("Linux runner is stopped and has no saved registration state.");
    }
    const std::string unavailable = "Linux runner image is not available to unregister stopped runner.";
    auto context = contextDirectoryProvider_ ? contextDirectoryProvider_() : std::nullopt;
    auto tag = context ? Spec::imageTag(*context) : std::nullopt;
    if (!tag) throw LinuxDockerRunnerError::commandFailed(unavailable);
    const auto inspectArgs = Spec::imageInspectArguments(*tag);
    const auto inspection = co_await runDockerCapture(tool, inspectArgs, false);
    // The image is not built here; without it the removal is refused.
    if (inspection.status != 0) throw LinuxDockerRunnerError::commandFailed(unavailable);
    makePrivateFolder(secrets);
    const fs::path file = secrets / "remove-targets.json";
    try {
        platform::files::writeAtomically(file, manifest, 0600);
    } catch (const std::exception&) {
        throw LinuxDockerRunnerError::commandFailed("Could not write temporary remove manifest file.");
    }
    // The manifest is needed only during the removal below and goes afterwards, whether that
    // succeeds or throws.
    RemovedAtExit removeManifest{file};
    const auto removalArgs = Spec::removeArguments(*tag, secrets, state, arch_);
    const auto removal = co_await runDockerCapture(tool, removalArgs, false);
    if (removal.status != 0)
        throw LinuxDockerRunnerError::commandFailed("Stopped Linux runner removal failed: " + mask.apply(removal.output));
    // Reached only with status 0; after a failure the saved files stay, so the removal can be
    // tried again.
    clearSavedRegistrationState(slugs);
}

}  // namespace vellumar::kit
