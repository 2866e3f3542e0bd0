/*
 * Runs GitHub's runner directly on the Mac, as lasting listeners for several targets or as one-job
 * runs. Both paths fill an instance folder from the shared installation, register it with
 * config.sh, launch the runner and follow its output and exit. The process table, the start token,
 * the stopping flag and the stop count are shared under lock_, while folders_ keeps two calls from
 * changing the folders at once. stop() may run at any point of a launch, so calls check for it
 * after they suspend and again after a child starts. A one-job run begins no call of its own and
 * is refused after stop() until start or startStandby has run.
 */
#include "VellumarKit/Runners/MacOSNativeRunner.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Runners/RunnerText.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {

namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;
namespace files = platform::files;
namespace process = platform::process;
using dispatch::CancellationError;
using dispatch::Task;
using Event = RunnerEngineEvent;
using Strings = std::vector<std::string>;

// Bases are initialised before members, so runtime_error has its copy before message is moved into
// message_.
MacOSNativeRunnerError::MacOSNativeRunnerError(Case kind, std::string message)
    : std::runtime_error(message), case_(kind), message_(std::move(message)) {}

MacOSNativeRunnerError MacOSNativeRunnerError::commandFailed(std::string message) {
    return {Case::commandFailed, std::move(message)};
}

namespace {

// config.sh takes option values from variables with this prefix, so this one stands in for --token
// and keeps the value out of the argument list.
constexpr const char* tokenVariable = "ACTIONS_RUNNER_INPUT_TOKEN";

// The logger is built on first use, and C++ makes that initialisation happen once even when
// several threads arrive together.
const platform::log::Logger& logger() {
    static const platform::log::Logger log(platform::bundle::Bundle::main().identifier(), "runner-macos");
    return log;
}

RunnerPhase idle() { return {RunnerPhase::Idle{}}; }
RunnerPhase preparing(std::string message) { return {RunnerPhase::Preparing{std::move(message)}}; }

std::string joinedLabels(const GitHubRunnerConfig& config) {
    std::string out;
    for (const auto& label : config.macOSLabels()) {
        if (!out.empty()) out += ',';
        out += label;
    }
    return out;
}

// config.sh's registration arguments; the token travels in its environment.
std::vector<std::string> registrationArguments(const std::string& url, const GitHubRunnerConfig& config,
                                               const fs::path& instance, bool ephemeral) {
    // --unattended keeps config.sh from waiting for answers nobody can give. --replace takes over
    // a registration of the same name instead of failing, which matters when an earlier run left
    // one behind.
    std::vector<std::string> args{"--unattended", "--replace"};
    if (ephemeral) args.emplace_back("--ephemeral");
    args.insert(args.end(), {"--url", url, "--name", config.macOSRunnerName(), "--labels", joinedLabels(config),
                             "--work", (instance / "_work").string()});
    return args;
}

// Passed to buildJobPath as its test; a path that cannot be examined counts as no directory
// instead of throwing.
bool isDirectory(const std::string& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

// The instance folder itself (not a link) and private to the user.
void checkOwnFolder(const fs::path& folder) {
    // lstat describes a link itself, so a link to a folder also fails the S_ISDIR test and ends as
    // ENOTDIR.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) throw files::FileError("can't open", folder, errno);
    if (!S_ISDIR(info.st_mode)) throw files::FileError("can't use", folder, ENOTDIR);
    // The mask 07777 takes in the set-id and sticky bits too, so 01700 is also brought back to
    // 0700. A folder already at 0700 is left alone.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        throw files::FileError("can't protect", folder, errno);
}

// Compares whole names, and prepareInstance passes it top-level entries only, so a file of the
// same name deeper in a folder is still copied.
bool excludedFromCopy(const std::string& name) {
    for (auto excluded : MacOSRunnerSpec::copyExclusions)
        if (name == excluded) return true;
    return false;
}

// The environment of a tool or runner: this process's, without a token, with HOME and PATH.
process::Environment baseEnvironment(const std::string& home, const std::string& path) {
    // A token variable inherited by this process would otherwise reach the runners and tools.
    // runTool puts one back just for a call that was given a token.
    process::Environment environment = process::currentEnvironment();
    environment.erase(tokenVariable);
    environment["HOME"] = home;
    environment["PATH"] = path;
    return environment;
}

// Both parameters are taken by value, so the coroutine's frame keeps them alive while it waits,
// after the caller's lambda has gone.
Task<void> notifyExit(std::shared_ptr<process::WatchedChild> child, std::function<void()> then) {
    co_await child->exited();
    then();
}

}  // namespace

// A listener or job runner in the process table.
struct MacOSNativeRunner::Process {
    explicit Process(std::string target) : target(std::move(target)) {}
    const std::string target;
    // Ended by its own call (superseded, replaced): its exit reports nothing. Under the engine's lock.
    bool ending = false;

    // The entry is in the table before its child exists, so stop() may read child_ on another
    // thread while the launching call sets it. Hence the separate mutex; a null child means the
    // launch has not got this far.
    void setChild(ChildPtr child) {
        std::lock_guard lock(mutex_);
        child_ = std::move(child);
    }
    ChildPtr child() const {
        std::lock_guard lock(mutex_);
        return child_;
    }

private:
    mutable std::mutex mutex_;
    ChildPtr child_;  // none until launched
};

std::shared_ptr<MacOSNativeRunner> MacOSNativeRunner::make(fs::path runnersDirectory, PinnedRunnerArtifact artifact,
                                                           std::shared_ptr<platform::net::Agent> agent,
                                                           dispatch::Dispatcher& dispatcher, std::string home) {
    // The engine must be owned by a shared_ptr, because the exit handlers get hold of it through
    // weak_from_this().
    return std::make_shared<MacOSNativeRunner>(std::move(runnersDirectory), std::move(artifact), std::move(agent),
                                               dispatcher, std::move(home));
}

MacOSNativeRunner::MacOSNativeRunner(fs::path runnersDirectory, PinnedRunnerArtifact artifact,
                                     std::shared_ptr<platform::net::Agent> agent, dispatch::Dispatcher& dispatcher,
                                     std::string home)
    : runnersDirectory_(std::move(runnersDirectory)),
      artifact_(std::move(artifact)),
      agent_(std::move(agent)),
      dispatcher_(dispatcher),
      queue_(dispatcher.global(dispatch::QoS::utility)),
      home_(std::move(home)) {}

std::optional<std::uint64_t> MacOSNativeRunner::currentStartToken() const {
    std::lock_guard lock(lock_);
    return startToken_;
}

std::vector<std::string> MacOSNativeRunner::runningTargets() const {
    std::lock_guard lock(lock_);
    // An entry is made just before its launch, so a target whose child is still starting is listed
    // too.
    std::vector<std::string> out;
    for (const auto& [target, process] : processes_) out.push_back(target);
    return out;
}

// ---- shared steps ----------------------------------------------------------------------------------------------

std::uint64_t MacOSNativeRunner::beginCall() {
    // Each new call outdates the one before, as tokens only grow. If call 1 is waiting in
    // install() when call 2 begins, startToken_ becomes 2 and isStale(1) turns true. Clearing
    // stopping_ lets the engine work again after stop().
    std::lock_guard lock(lock_);
    stopping_ = false;
    startToken_ = ++lastToken_;
    return *startToken_;
}

// The caller holds lock_. After stop() the token is empty, which differs from every number, so
// older calls stay stale even when a later beginCall() clears stopping_.
bool MacOSNativeRunner::isStaleLocked(std::uint64_t call) const { return stopping_ || startToken_ != call; }

bool MacOSNativeRunner::isStale(std::uint64_t call) const {
    std::lock_guard lock(lock_);
    return isStaleLocked(call);
}

bool MacOSNativeRunner::isStopping() const {
    std::lock_guard lock(lock_);
    return stopping_;
}

Task<void> MacOSNativeRunner::install(const RunnerEventHandler& onEvent) {
    files::createDirectories(binDirectory(), 0700);
    files::createDirectories(instancesDirectory(), 0700);
    // Each installer message goes out twice, as the current phase and as a log line.
    co_await GitHubRunnerInstaller::ensureInstalled(
        binDirectory(), artifact_, agent_,
        [onEvent](const std::string& message) {
            onEvent(Event::phase(preparing(message)));
            onEvent(Event::log(message));
        },
        queue_);
}

MacOSNativeRunner::Setup MacOSNativeRunner::setUp(const GitHubRunnerConfig& config) const {
    std::error_code ignored;
    const auto cacheHome = MacOSRunnerSpec::currentCacheHome();
    // The folder is made before buildJobPath runs, so that its isDirectory test can find it. A
    // failure here is ignored and does not keep the runner from starting.
    fs::create_directories(MacOSRunnerSpec::cacheDirectory(home_, cacheHome) + "/gha-macos-cargo/bin", ignored);
    return {MacOSRunnerSpec::buildJobPath(home_, {}, isDirectory, cacheHome),
            MacOSRunnerSpec::jobEnvironment(config, home_, cacheHome)};
}

// Called before registration and again after config.sh has succeeded, so the runner starts with
// this path whatever config.sh left in the file.
void MacOSNativeRunner::writePath(const fs::path& instance, const Setup& setup) const {
    files::writeAtomically(instance / ".path", setup.path + "\n", 0600);
}

Task<void> MacOSNativeRunner::fillInstance(fs::path instance, Setup setup) {
    // The callers hold folders_. prepareInstance comes first because it creates and checks the
    // folder that the later steps write to. Old registration state goes last, since config.sh
    // refuses a folder that is already configured.
    co_await prepareInstance(instance, binDirectory());
    files::createDirectories(instance / "_work");
    writePath(instance, setup);
    files::writeAtomically(instance / ".env", MacOSRunnerSpec::renderEnvFile(setup.environment), 0600);
    removeRegistrationState(instance);
}

// Deletes local files only; GitHub is not told. A missing file is no error, so this can run after
// a registration that got only part of the way.
void MacOSNativeRunner::removeRegistrationState(const fs::path& folder) {
    for (auto name : MacOSRunnerSpec::registrationStateFiles) {
        std::error_code ignored;
        fs::remove(folder / name, ignored);  // a link goes, not what it points to
    }
}

// Takes the lock inside the coroutine, so that a caller can shield the wait and the removal
// together. With the lock taken outside, a cancelled caller could leave the files behind.
Task<void> MacOSNativeRunner::removeStateUnderLock(fs::path instance) {
    auto guard = co_await folders_.lock();
    removeRegistrationState(instance);
}

process::Options MacOSNativeRunner::runnerOptions(const fs::path& instance, const GitHubRunnerConfig& config,
                                                  const Setup& setup) const {
    const auto command = MacOSRunnerSpec::launchCommand(instance, config.macOSPriority);
    process::Options options;
    options.executable = command.executable.string();
    options.arguments = command.arguments;
    options.environment = baseEnvironment(home_, setup.path);
    // The job's settings go in last, so they win over an inherited value of the same name.
    for (const auto& [key, value] : setup.environment) (*options.environment)[key] = value;
    options.workingDirectory = instance.string();
    options.mergeOutput = true;
    return options;
}

// Ends a child without making the caller wait out the grace period; a null child is ignored.
void MacOSNativeRunner::endDetached(ChildPtr child) {
    if (child) dispatch::spawn(queue_, endGroups(dispatcher_, {std::move(child)}));
}

// Puts the process in the table and returns the stop count of that moment, which the launching
// call compares later. Say it is 4: a stop() during the launch finds an entry without a child and
// raises the count to 5, so the launching call sees the change and has to end the child itself.
std::uint64_t MacOSNativeRunner::enter(const ProcessPtr& process) {
    ProcessPtr replaced;
    std::uint64_t stops;
    {
        std::lock_guard lock(lock_);
        // For a new target, operator[] makes a null entry and exchange returns null. Otherwise the
        // older process is marked as ending, which keeps its exit quiet.
        replaced = std::exchange(processes_[process->target], process);
        if (replaced) replaced->ending = true;
        stops = stops_;
    }
    // An entry out of the table is out of stop()'s reach: it must not run on.
    if (replaced) endDetached(replaced->child());
    return stops;
}

void MacOSNativeRunner::leave(const ProcessPtr& process) {
    std::lock_guard lock(lock_);
    auto entry = processes_.find(process->target);
    // A later call may have put its own process under this target, so the entry goes only if it is
    // still this one.
    if (entry != processes_.end() && entry->second == process) processes_.erase(entry);
}

// Compares the count instead of reading stopping_, because the next beginCall() clears that flag
// and a stop() followed by a start would go unnoticed.
bool MacOSNativeRunner::stopsSince(std::uint64_t stops) const {
    std::lock_guard lock(lock_);
    return stops_ != stops;
}

Task<MacOSNativeRunner::ToolResult> MacOSNativeRunner::runTool(fs::path executable, std::vector<std::string> arguments,
                                                               fs::path workingDirectory, std::string path,
                                                               bool trackAsStartup, std::string token) {
    // Runs a tool to its end and returns its status with the trimmed output. A launch that fails
    // becomes status 1 with the reason as output, so callers have one failure path. With
    // trackAsStartup, stop() can end the tool; without it, the tool is out of stop()'s reach.
    co_await dispatch::switchTo(queue_);
    process::Options options;
    options.executable = executable.string();
    options.arguments = std::move(arguments);
    options.environment = baseEnvironment(home_, path);
    if (!token.empty()) (*options.environment)[tokenVariable] = token;
    options.workingDirectory = workingDirectory.string();
    options.mergeOutput = true;

    std::uint64_t stops = 0;
    if (trackAsStartup) {
        std::lock_guard lock(lock_);
        // Read under the same lock as the count, so a stop() either refuses the tool here or shows
        // up as a changed count after the launch.
        if (stopping_) co_return ToolResult{1, "cancelled"};
        stops = stops_;
    }
    struct Output {
        std::mutex mutex;
        std::string bytes;
    };
    // The handler shares ownership of the buffer, so output that arrives late never writes to a
    // destroyed frame.
    auto output = std::make_shared<Output>();
    ChildPtr child;
    try {
        child = process::ChildWatcher::shared().launch(
            options, {.onOutput =
                          [output](std::string_view chunk) {
                              std::lock_guard lock(output->mutex);
                              output->bytes.append(chunk);
                          },
                      .onExit = [](int) {}});
    } catch (const std::exception& e) {
        co_return ToolResult{1, e.what()};
    }
    if (trackAsStartup) {
        bool missed;
        {
            std::lock_guard lock(lock_);
            missed = stops_ != stops;  // a stop() began while it launched and could not see it
            if (!missed) startupProcess_ = child;
        }
        // The call still waits below: the child now being ended supplies the status.
        if (missed) endDetached(child);
    }
    const int status = co_await child->exited();
    if (trackAsStartup) {
        std::lock_guard lock(lock_);
        // stop() may have taken the child already, or another tool may have taken its place, so
        // only this call's own child is cleared.
        if (startupProcess_ == child) startupProcess_.reset();
    }
    std::string bytes;
    {
        std::lock_guard lock(output->mutex);
        bytes = std::move(output->bytes);
    }
    co_return ToolResult{status, std::string(detail::trimmed(paths::lossy_utf8(bytes)))};
}

Task<void> MacOSNativeRunner::prepareInstance(fs::path instance, fs::path bin) {
    co_await dispatch::switchTo(queue_);
    files::createDirectories(instance, 0700);
    checkOwnFolder(instance);
    // The names are gathered before any copying, so a listing that fails leaves the instance's
    // entries untouched.
    std::vector<std::string> names;
    std::error_code error;
    // The loop ends both at the last entry and on an error; the test after it tells the two apart.
    for (fs::directory_iterator entry(bin, error), end; !error && entry != end; entry.increment(error))
        names.push_back(entry->path().filename().string());
    if (error) throw files::FileError("can't list", bin, error.value());

    for (const auto& name : names) {
        // An excluded entry is neither copied nor removed, so what the instance holds under that
        // name stays.
        if (excludedFromCopy(name)) continue;
        const fs::path from = bin / name, to = instance / name;
        std::error_code ignored;
        // The old copy has to go first: cp -R onto an existing folder copies into it, so "bin"
        // would end up as "bin/bin".
        fs::remove_all(to, ignored);
        Strings arguments{"-pR", from.string(), to.string()};
        ToolResult copied = co_await runTool("/bin/cp", std::move(arguments), instance, "/bin:/usr/bin", false);
        if (copied.status == 0) continue;
        std::error_code failed;
        // A failed cp may have left part of the entry, so that is cleared before the library tries
        // the copy. Links stay links, and only a second failure is thrown.
        fs::remove_all(to, ignored);
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, failed);
        if (failed) throw files::FileError("can't copy", from, failed.value());
    }
}

// ---- stopping --------------------------------------------------------------------------------------------------

Task<void> MacOSNativeRunner::endGroups(dispatch::Dispatcher& dispatcher, std::vector<ChildPtr> children) {
    // Null children come from entries that had not launched yet and from an engine without a
    // startup tool.
    std::erase(children, nullptr);
    if (children.empty()) co_return;
    // All children are asked to end before any is waited for, so they share one grace period
    // instead of using one each.
    for (const auto& child : children) child->terminate();
    auto queue = dispatcher.global(dispatch::QoS::utility);
    co_await dispatch::withContinuation<void>([&children, &queue](dispatch::Continuation<void> done) {
        // fetch_sub returns the value before the step: three children see 3, 2 and 1, and the one
        // that sees 1 cancels the timer and resumes the wait. If a child hangs, the timer resumes
        // it instead.
        auto left = std::make_shared<std::atomic<std::size_t>>(children.size());
        dispatch::Cancellable timer = queue->after(stopGracePeriod, [done] { done.resume(); });
        for (const auto& child : children) {
            dispatch::spawn(queue, notifyExit(child, [left, done, timer] {
                                if (left->fetch_sub(1) != 1) return;
                                timer.cancel();
                                done.resume();
                            }));
        }
    });
    // Nothing reaches a child whose exit was reported.
    for (const auto& child : children) child->kill();
    // Returns only after each exit has been reported, so callers can go on to change the folders
    // the children used.
    for (const auto& child : children) co_await child->exited();
}

Task<void> MacOSNativeRunner::stop() {
    co_await dispatch::switchTo(queue_);
    std::vector<ProcessPtr> taken;
    ChildPtr startup;
    {
        // These changes belong in one locked step: the flag refuses new startup tools, the empty
        // token outdates running calls, and the count tells a launch under way that this stop()
        // could not see its child.
        std::lock_guard lock(lock_);
        stopping_ = true;
        startToken_.reset();
        ++stops_;
        for (auto& [target, process] : processes_) taken.push_back(std::move(process));
        processes_.clear();
        startup = std::exchange(startupProcess_, nullptr);
    }
    std::vector<ChildPtr> children{startup};
    for (const auto& process : taken) children.push_back(process->child());
    // Shielded, so that cancelling the caller does not leave children asked to end but never
    // killed.
    co_await dispatch::shielded(endGroups(dispatcher_, std::move(children)));
}

Task<void> MacOSNativeRunner::abandon(std::uint64_t call, std::vector<ProcessPtr> launched) {
    bool own;
    {
        std::lock_guard lock(lock_);
        // When a newer call has taken over, stop() would end that call's work too. So a stale call
        // removes and ends just the processes it launched itself, while the current call stops the
        // whole engine.
        own = stopping_ || startToken_ == call;
    }
    if (own) co_await dispatch::shielded(stop());
    {
        std::lock_guard lock(lock_);
        for (const auto& process : launched) {
            process->ending = true;
            auto entry = processes_.find(process->target);
            if (entry != processes_.end() && entry->second == process) processes_.erase(entry);
        }
    }
    std::vector<ChildPtr> children;
    for (const auto& process : launched) children.push_back(process->child());
    co_await dispatch::shielded(endGroups(dispatcher_, std::move(children)));
}

// ---- persistent listeners --------------------------------------------------------------------------------------

Task<void> MacOSNativeRunner::start(GitHubRunnerConfig config, std::vector<GitHubRunnerToken> tokens,
                                    RunnerEventHandler onEvent) {
    // Works in two passes: it registers the targets one by one, then launches a listener for each
    // that succeeded. A failing target is logged and passed over; the call itself fails when no
    // target registers or no listener starts.
    co_await dispatch::switchTo(queue_);
    if (tokens.empty())
        throw MacOSNativeRunnerError::commandFailed(
            "No GitHub repositories or organizations available for the macOS runner.");
    // Comes after the empty-list test, so a call with nothing to do does not outdate one that is
    // running.
    const std::uint64_t call = beginCall();
    const SecretMask mask = SecretMask::of(tokens);
    co_await install(onEvent);
    // A stop() or a newer call can run while this one is suspended, so the test is repeated after
    // the waits.
    if (co_await dispatch::isCancelled() || isStale(call)) throw CancellationError();
    const Setup setup = setUp(config);
    auto tracker = std::make_shared<MultiTargetPhaseTracker>(dispatcher_);

    std::vector<std::string> failed;
    std::optional<std::string> lastFailure;
    auto fail = [&](const std::string& target, const std::string& message) {
        onEvent(Event::log(message));
        failed.push_back(target);
        lastFailure = message;
    };

    // Registration, one runner per instance folder (targets differing only in case share one).
    std::vector<std::pair<std::string, fs::path>> registered;
    std::set<std::string> slugs;
    // Held from the first registration until the last launch, so that no other call refills a
    // folder between its config.sh and its listener.
    dispatch::AsyncMutex::Guard folders;
    // C++ does not allow co_await in a catch handler, so the handlers only set this flag and
    // abandon() is awaited after the loop.
    bool cancelled = false;
    for (const auto& token : tokens) {
        // The first token for a slug is used; later ones are skipped without an event.
        if (!slugs.insert(GitHubRunnerConfig::targetSlug(token.repo)).second) continue;
        const std::string& target = token.repo;
        if (co_await dispatch::isCancelled() || isStale(call)) throw CancellationError();
        const fs::path instance = instanceDirectory(target);
        onEvent(Event::phase(preparing("Registering macOS runner (" + target + ")\u2026")));
        std::optional<std::string> failure;
        try {
            if (!folders.ownsLock()) folders = co_await folders_.lock();
            if (co_await dispatch::isCancelled() || isStale(call)) throw CancellationError();
            co_await fillInstance(instance, setup);
            if (co_await dispatch::isCancelled() || isStale(call)) throw CancellationError();
            ToolResult tool = co_await runTool(instance / "config.sh",
                                               registrationArguments(token.repositoryURL(), config, instance, false),
                                               instance, setup.path, true, token.token);
            // Tested before the status: a config.sh ended by stop() also fails, and would
            // otherwise be reported as a registration failure.
            if (co_await dispatch::isCancelled() || isStale(call)) throw CancellationError();
            if (tool.status != 0) {
                failure = "[" + target + "] macOS runner registration failed: " + mask.apply(tool.output);
            } else {
                writePath(instance, setup);
                registered.emplace_back(target, instance);
            }
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (const std::exception& e) {
            failure = "[" + target + "] " + mask.apply(e.what());
        }
        if (cancelled) break;
        if (failure) fail(target, *failure);
    }
    if (cancelled) {
        // Released before the cleanup, since ending children can take the whole grace period and
        // another call may be waiting for the folders.
        folders.unlock();
        co_await abandon(call, {});
        throw CancellationError();
    }
    if (registered.empty())
        throw MacOSNativeRunnerError::commandFailed(lastFailure.value_or("Failed to start any macOS runner listener."));

    std::vector<ProcessPtr> launched;
    long started = 0;
    for (const auto& [target, instance] : registered) {
        if (co_await dispatch::isCancelled() || isStale(call)) {
            cancelled = true;
            break;
        }
        std::optional<std::string> failure;
        try {
            launchListener(target, instance, config, call, setup, tracker, mask, onEvent, launched);
            ++started;
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (const std::exception& e) {
            failure = "[" + target + "] " + mask.apply(e.what());
        }
        if (cancelled) break;
        if (failure) fail(target, *failure);
    }
    folders.unlock();
    if (cancelled) {
        co_await abandon(call, std::move(launched));
        throw CancellationError();
    }
    if (started == 0)
        throw MacOSNativeRunnerError::commandFailed(lastFailure.value_or("Failed to start any macOS runner listener."));
    // Sent only once a listener is up; when the call throws, the exception carries the last
    // failure instead.
    for (const auto& target : failed) onEvent(Event::targetRegistrationFailed(target));
    logger().notice("started %ld native macOS runner listener(s)", started);
}

void MacOSNativeRunner::launchListener(const std::string& target, const fs::path& instance,
                                       const GitHubRunnerConfig& config, std::uint64_t call, const Setup& setup,
                                       std::shared_ptr<MultiTargetPhaseTracker> tracker, const SecretMask& mask,
                                       const RunnerEventHandler& onEvent, std::vector<ProcessPtr>& launched) {
    const process::Options options = runnerOptions(instance, config, setup);

    auto entry = std::make_shared<Process>(target);
    {
        std::lock_guard lock(lock_);
        if (isStaleLocked(call)) throw CancellationError();
    }
    // Entered before the launch because a child may exit at once. Its exit handler must find the
    // entry, or a dead process would be added afterwards and counted as running.
    const std::uint64_t stops = enter(entry);

    process::ChildHandlers handlers;
    // The handlers outlive this function, so they capture by value or by shared pointer.
    handlers.onOutput = [lines = std::make_shared<LineAccumulator>(), tracker, mask, onEvent,
                         prefix = "[" + target + "] "](std::string_view chunk) {
        readListenerOutput(chunk, prefix, *lines, *tracker, mask, onEvent);
    };
    // A weak pointer keeps a running child from holding the engine alive; once the engine is gone,
    // the exit is dropped.
    handlers.onExit = [weak = weak_from_this(), entry, tracker, onEvent](int status) {
        if (auto self = weak.lock()) self->listenerExited(entry, status, *tracker, onEvent);
    };
    ChildPtr child;
    try {
        child = process::ChildWatcher::shared().launch(options, std::move(handlers));
    } catch (...) {
        // Counted as running, it would turn the last real listener's exit into one target's.
        leave(entry);
        throw;
    }
    entry->setChild(std::move(child));
    // Recorded before the stale test, so that abandon() also ends the child whose launch is about
    // to throw.
    launched.push_back(entry);
    bool stale;
    {
        std::lock_guard lock(lock_);
        // The count reveals a stop() since enter(). The token reveals one that fell between the
        // first test and enter(), as well as a newer call.
        stale = stops_ != stops || isStaleLocked(call);
    }
    if (stale) throw CancellationError();
}

void MacOSNativeRunner::listenerExited(const ProcessPtr& entry, std::int32_t status, MultiTargetPhaseTracker& tracker,
                                       const RunnerEventHandler& onEvent) {
    bool quiet;
    std::size_t left;
    {
        // Removal, quiet test and count share one lock, so two listeners exiting together cannot
        // both see themselves as the last.
        std::lock_guard lock(lock_);
        auto found = processes_.find(entry->target);
        if (found != processes_.end() && found->second == entry) processes_.erase(found);
        quiet = stopping_ || entry->ending;
        left = processes_.size();
    }
    if (quiet) return;  // stop() or its own call ended it
    onEvent(Event::log("[" + entry->target + "] listener exited (status " + std::to_string(status) + ")"));
    // With two entries, the first exit leaves 1 and is reported through the tracker for that
    // target; the second leaves 0 and is reported as the engine's own unexpected exit. One-job
    // runs in the table count as well.
    if (left > 0) {
        for (const auto& event : tracker.listenerExited(entry->target, status)) onEvent(event);
    } else {
        onEvent(Event::exitedUnexpectedly(status));
    }
}

Task<void> MacOSNativeRunner::startStandby(GitHubRunnerConfig, RunnerEventHandler onEvent) {
    co_await dispatch::switchTo(queue_);
    // Registers nothing, but clears stopping_, which one-job runs depend on.
    const std::uint64_t call = beginCall();
    co_await install(onEvent);
    if (co_await dispatch::isCancelled() || isStale(call)) throw CancellationError();
    std::error_code ignored;
    fs::create_directories(
        MacOSRunnerSpec::cacheDirectory(home_, MacOSRunnerSpec::currentCacheHome()) + "/gha-macos-cargo/bin", ignored);
    logger().notice("macOS native runner standby ready (on-demand, 0 idle listeners)");
    onEvent(Event::log("macOS native runner ready (on-demand, 0 idle listeners)."));
    onEvent(Event::phase(idle()));
}

// ---- one-job runs ----------------------------------------------------------------------------------------------

Task<bool> MacOSNativeRunner::runEphemeralJob(GitHubRunnerConfig config, ClaimedRunnerJob job, double idleTimeout,
                                              RunnerEventHandler onEvent) {
    // Registers a runner for the claimed job, launches it and waits for its exit. It takes no
    // start token, so it does not outdate other calls and watches stopping_ and the stop count
    // instead.
    co_await dispatch::switchTo(queue_);
    const SecretMask mask({job.registrationToken});
    const Setup setup = setUp(config);
    const std::string target = job.target;
    const fs::path instance = instanceDirectory(target);
    onEvent(Event::phase(preparing("Starting [" + target + "] " + job.jobName + "\u2026")));
    onEvent(Event::log("[" + target + "] starting on-demand macOS job: " + job.jobName));

    auto folders = co_await folders_.lock();
    co_await fillInstance(instance, setup);
    ToolResult tool = co_await runTool(instance / "config.sh", registrationArguments(job.url, config, instance, true),
                                       instance, setup.path, true, job.registrationToken);
    // Tested before the status, as a tool ended by stop() fails too. The state files go because
    // config.sh may have written them before it ended.
    if (isStopping()) {
        removeRegistrationState(instance);
        throw CancellationError();
    }
    if (tool.status != 0) {
        removeRegistrationState(instance);
        throw MacOSNativeRunnerError::commandFailed("[" + target + "] macOS ephemeral registration failed: " +
                                                    mask.apply(tool.output));
    }
    try {
        writePath(instance, setup);
    } catch (...) {
        removeRegistrationState(instance);
        throw;
    }

    const process::Options options = runnerOptions(instance, config, setup);

    auto entry = std::make_shared<Process>(target);
    // The output reader is made before the child, since the launch needs its read(). Until
    // setChild() runs, its terminate callback finds no child and does nothing.
    auto output = EphemeralJobOutput::make(dispatcher_, {.target = target,
                                                         .linePrefix = "[" + target + "] ",
                                                         .idleTimeout = idleTimeout,
                                                         .mask = mask,
                                                         .onEvent = onEvent,
                                                         .terminate = [entry] {
                                                             if (auto child = entry->child()) child->terminate();
                                                         }});
    if (isStopping()) {
        removeRegistrationState(instance);
        throw CancellationError();
    }
    const std::uint64_t stops = enter(entry);
    ChildPtr child;
    std::optional<std::string> launchFailure;
    try {
        child = process::ChildWatcher::shared().launch(
            options, {.onOutput = [output](std::string_view chunk) { output->read(chunk); }, .onExit = [](int) {}});
    } catch (const std::exception& e) {
        launchFailure = mask.apply(e.what());
    }
    if (launchFailure) {
        leave(entry);
        output->finish();
        removeRegistrationState(instance);
        throw MacOSNativeRunnerError::commandFailed(*launchFailure);
    }
    entry->setChild(child);
    // A stop() since enter() found no child to end, so this call ends it; the wait below then sees
    // it exit.
    if (stopsSince(stops)) endDetached(child);
    // From here the job may run for long, and other calls need the folders meanwhile.
    folders.unlock();

    const int status = co_await child->exited();
    output->finish();
    leave(entry);
    // Read once, so that the idle event and the result rest on the same answer even if stop()
    // begins in between.
    const bool stopping = isStopping();
    if (!stopping) onEvent(Event::phase(idle()));
    const std::optional<bool> outcome = output->result(status, stopping);
    co_await dispatch::shielded(removeStateUnderLock(instance));
    if (!outcome)
        throw MacOSNativeRunnerError::commandFailed("[" + target + "] macOS ephemeral runner failed (" +
                                                    std::to_string(status) + "): " + output->tailText());
    co_return *outcome;
}

// ---- removal ---------------------------------------------------------------------------------------------------

Task<void> MacOSNativeRunner::unregister(GitHubRunnerConfig config, std::vector<GitHubRunnerToken> removeTokens) {
    co_await dispatch::switchTo(queue_);
    // The runners are ended before their folders are unregistered, and this happens even when
    // there are no tokens.
    co_await dispatch::shielded(stop());
    if (removeTokens.empty()) co_return;
    const SecretMask mask = SecretMask::of(removeTokens);
    const Setup setup = setUp(config);
    std::vector<std::string> failures;
    auto folders = co_await folders_.lock();
    for (const auto& token : removeTokens) {
        const std::string& target = token.repo;
        std::error_code ignored;
        fs::path folder = instanceDirectory(target);
        if (!fs::exists(folder / ".runner", ignored)) {
            // Without state in the instance folder, the shared installation is tried, in case the
            // registration was made there.
            folder = binDirectory();
            if (!fs::exists(folder / ".runner", ignored)) {
                failures.push_back(target + ": no local registration state");
                // A target that fails is noted and the rest are still tried; the failures are
                // thrown together at the end.
                continue;
            }
        }
        if (!fs::exists(folder / "config.sh", ignored)) {
            failures.push_back(target + ": missing config.sh");
            continue;
        }
        Strings arguments{"remove"};
        // Not tracked: stop() above has set stopping_, so a tracked tool would be refused with
        // "cancelled".
        ToolResult tool = co_await runTool(folder / "config.sh", std::move(arguments), folder, setup.path, false,
                                           token.token);
        if (tool.status != 0) {
            failures.push_back(target + ": " + mask.apply(tool.output));
        } else {
            // After a failed removal the state files stay, so that it can be tried again.
            removeRegistrationState(folder);
        }
    }
    if (failures.empty()) co_return;
    std::string joined;
    for (const auto& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
    throw MacOSNativeRunnerError::commandFailed("macOS runner removal failed: " + joined);
}

}  // namespace vellumar::kit
