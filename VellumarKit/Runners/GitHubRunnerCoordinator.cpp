/*
 * Steers the Linux and macOS runner engines by the user's configuration, the broker's replies and
 * the power source. Entry calls such as apply and syncTargetsIfNeeded move onto one serial queue,
 * where the shared state is changed; since other work can run at each co_await, a generation
 * number per platform tells resumed work whether it still counts. A start resolves targets, then
 * either registers persistent runners or readies a standby whose jobs a dispatch loop claims.
 * Engine events come back through handleEngineEvent, which may pause, restart or schedule a retry.
 * Unregistering holds a lock that apply, power checks and target syncs wait for.
 */
#include "VellumarKit/Runners/GitHubRunnerCoordinator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VellumarKit/Account/AccessToken.hpp"
#include "VellumarKit/Runners/CodeHost.hpp"
#include "VellumarKit/Runners/RunnerText.hpp"

namespace vellumar::kit {

namespace dispatch = platform::dispatch;
using dispatch::Task;
using Coordinator = GitHubRunnerCoordinator;

namespace {

constexpr std::string_view needsAMac = "macOS runners need a Mac; this computer runs Linux.";

RunnerPhase preparing(std::string message) { return {RunnerPhase::Preparing{std::move(message)}}; }
RunnerPhase failed(std::string message) { return {RunnerPhase::Failed{std::move(message)}}; }
RunnerPhase stopping() { return {RunnerPhase::Stopping{}}; }
RunnerPhase pausedBattery() { return {RunnerPhase::PausedBattery{}}; }
// Named, for the calls inside co_await expressions (GCC 12 mishandles temporaries there).
const RunnerPhase batteryPause = pausedBattery();

template <class Phase>
bool is(const RunnerPhase& phase) {
    return std::holds_alternative<Phase>(phase.value);
}

using dispatch::isCancellation;

// The message with its "%d" (the last one: the target names before it are the engine's text) as the seconds.
std::string withSeconds(std::string message, long long seconds) {
    if (auto at = message.rfind("%d"); at != std::string::npos) message.replace(at, 2, std::to_string(seconds));
    return message;
}

// Sorted, without repeats.
std::vector<std::string> sortedUnique(std::vector<std::string> ids) {
    // std::unique removes only neighbouring repeats, so the sort must come first. The fixed order
    // also lets two target lists be compared with a plain ==.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

// ---- creation and the outside reference ------------------------------------------------------------------------

// What the factory's pointer shares: when the last outside copy goes, the coordinator's pending work is retired.
struct CoordinatorOwner {
    std::shared_ptr<Coordinator> core;
    ~CoordinatorOwner() {
        // The queue is copied out first because core is moved away in the next call. The
        // destructor can run on any thread, so the retiring itself is handed to the queue.
        auto actor = core->actor_;
        dispatch::spawn(actor, Coordinator::retire(std::move(core)));
    }
};

std::shared_ptr<Coordinator> Coordinator::make(dispatch::Dispatcher& dispatcher, const std::string& applicationIdentifier,
                                               HostResources host, Parts parts) {
    auto core = std::make_shared<Coordinator>(dispatcher, applicationIdentifier, std::move(host), std::move(parts));
    Coordinator* raw = core.get();
    auto owner = std::make_shared<CoordinatorOwner>(CoordinatorOwner{std::move(core)});
    // The returned pointer shares the owner's reference count but points at the coordinator.
    // References taken inside through shared_from_this count on core instead, so work in progress
    // does not hold back the owner's destructor.
    return std::shared_ptr<Coordinator>(std::move(owner), raw);
}

// Stores the parts and reads the power source, so parts.power must not be null. No engine is
// started here; the given configuration first serves as the old one that apply compares with.
Coordinator::GitHubRunnerCoordinator(dispatch::Dispatcher& dispatcher, const std::string& applicationIdentifier,
                                     HostResources host, Parts parts)
    : dispatcher_(dispatcher),
      actor_(dispatcher.serialQueue(applicationIdentifier + ".runners")),
      log_(applicationIdentifier, "runners"),
      host_(std::move(host)),
      broker_(std::move(parts.broker)),
      linux_(std::move(parts.linux)),
      macos_(std::move(parts.macos)),
      power_(std::move(parts.power)),
      baseRetryDelay_(parts.baseRetryDelay),
      claimWaitSeconds_(parts.claimWaitSeconds),
      ephemeralIdleTimeout_(parts.ephemeralIdleTimeout),
      onStateChange_(std::move(parts.onStateChange)),
      config_(std::move(parts.config)) {
    state_.onACPower = power_->isOnACPower();
}

// By now no reference is left, so the tables are emptied directly without moving to the queue. The
// tasks are cancelled but not waited for.
Coordinator::~GitHubRunnerCoordinator() {
    cancelAllPlatformTasks();
    if (dispatchTask_) dispatchTask_->cancel();
}

// New generations come before the cancelling, so that a step resuming later finds itself outdated
// even if it misses the cancellation. The parameter keeps the coordinator alive until this ends.
// No engine is told to stop from here.
Task<void> Coordinator::retire(std::shared_ptr<Coordinator> self) {
    co_await dispatch::switchTo(self->actor_);
    for (RunnerPlatform platform : allRunnerPlatforms) self->nextGeneration(platform);
    self->cancelDispatch();
    self->cancelAllPlatformTasks();
}

// The state is copied on the queue, so a caller on another thread never sees it half changed.
Task<GitHubRunnersState> Coordinator::currentState() {
    const auto keep = shared_from_this();  // for the whole call, whoever started it
    co_await dispatch::switchTo(actor_);
    co_return state_;
}

// ---- small helpers ----------------------------------------------------------------------------------------------

RunnerSnapshot& Coordinator::snapshot(RunnerPlatform platform) {
    return platform == RunnerPlatform::linux ? state_.linux : state_.macos;
}

const std::shared_ptr<GitHubRunnerEngine>& Coordinator::engine(RunnerPlatform platform) const {
    return platform == RunnerPlatform::linux ? linux_ : macos_;
}

// Changes the state without telling the observer; callers follow it with publish(), often after
// adding a log line so that both arrive together.
void Coordinator::setPhase(RunnerPlatform platform, RunnerPhase phase) { snapshot(platform).phase = std::move(phase); }

// The observer is called directly, inside the current step of the queue, so a slow one holds up
// the coordinator's other work.
void Coordinator::publish() {
    if (onStateChange_) onStateChange_(state_);
}

// A platform without an entry counts as generation 0, and the first nextGeneration makes it 1.
// Work that noted 0 is therefore outdated from the first start or stop on.
bool Coordinator::isCurrent(RunnerPlatform platform, std::int64_t generation) const {
    auto it = platformGeneration_.find(platform);
    return (it == platformGeneration_.end() ? 0 : it->second) == generation;
}

bool Coordinator::isEnabled(RunnerPlatform platform) const {
    return config_.enabled && (platform == RunnerPlatform::linux ? config_.linuxEnabled : config_.macOSEnabled);
}

// Asks the power source itself rather than state_.onACPower, which is only as recent as the last
// apply or power check.
bool Coordinator::powerAllowed() { return !config_.pauseOnBattery || power_->isOnACPower(); }

// True means the platform can't run here and the caller must leave it alone. The observer is told
// only when the phase or the last log line changed, so repeated calls neither fill the log nor
// cause needless updates.
bool Coordinator::refuseUnavailable(RunnerPlatform platform) {
    if (isAvailable(platform, host_)) return false;
    RunnerSnapshot& shown = snapshot(platform);
    bool changed = false;
    if (!is<RunnerPhase::Stopped>(shown.phase)) {
        shown.phase = RunnerPhase::stopped();
        changed = true;
    }
    if (shown.recentLogs.empty() || shown.recentLogs.back() != needsAMac) {
        shown.appendLog(needsAMac);
        changed = true;
    }
    if (changed) publish();
    return true;
}

// Caps the targets before listing them, so the result names what a persistent start would really
// serve and can be compared with runningTargetIDs_.
std::vector<std::string> Coordinator::identityList(const std::vector<GitHubRunnerTarget>& targets) const {
    std::vector<std::string> ids;
    for (const auto& target : cappedTargets(targets, config_)) ids.push_back(target.id());
    return sortedUnique(std::move(ids));
}

// The engine may name a target by its identity or its slug, so "acme/widget" and
// "repo-acme__widget" both match. The shortened list then differs from the wanted one, which is
// how a later apply or sync notices the loss.
void Coordinator::removeRunningTarget(RunnerPlatform platform, const std::string& target) {
    auto it = runningTargetIDs_.find(platform);
    if (it == runningTargetIDs_.end()) return;
    const std::string reported = detail::lowercased(target);
    std::erase_if(it->second, [&](const std::string& id) {
        return id == reported || GitHubRunnerConfig::targetSlug(id) == reported;
    });
}

// Above the limit a single target remains, not the first few: the one named in the settings,
// compared without letter case, or else the first. Front is valid there because the list is longer
// than the limit.
std::vector<GitHubRunnerTarget> Coordinator::cappedTargets(const std::vector<GitHubRunnerTarget>& targets,
                                                           const GitHubRunnerConfig& config) {
    if (targets.size() <= static_cast<std::size_t>(maxPersistentTargets)) return targets;
    const std::string wanted = detail::lowercased(config.repo);
    auto match = std::find_if(targets.begin(), targets.end(),
                              [&](const GitHubRunnerTarget& t) { return detail::lowercased(t.target) == wanted; });
    return {match != targets.end() ? *match : targets.front()};
}

namespace {

// min(2^attempts × base, limit), the exponent capped so that no count overflows.
double backOff(std::int64_t attempts, double base, double limit) {
    // A base that is infinite, NaN or negative means no delay at all, not the longest one.
    if (!std::isfinite(base) || base < 0) base = 0;
    const int exponent = static_cast<int>(std::clamp<std::int64_t>(attempts, 0, 64));
    return std::min(std::ldexp(1.0, exponent) * base, limit);
}

}  // namespace

// With a base of 2 seconds, attempts 0 to 5 wait 2, 4, 8, 16, 32 and 60 seconds; the last would be
// 64 without the limit.
double Coordinator::retryDelay(std::int64_t attempts, double base) { return backOff(attempts, base, 60.0); }

// The base is held to 2 seconds here, so claims resume sooner than runner restarts: a base of 5
// gives 2, 4, 8, 16 and then 30 seconds.
double Coordinator::claimRetryDelay(std::int64_t failures, double base) {
    return backOff(failures, std::min(base, 2.0), 30.0);
}

// ---- generations and task tables --------------------------------------------------------------------------------

std::int64_t Coordinator::nextGeneration(RunnerPlatform platform) { return ++platformGeneration_[platform]; }

// Cancelling does not wait, and a task may run on until its next check. Callers therefore also
// take a new generation, which makes the rest of its work void.
void Coordinator::cancelPlatformTasks(RunnerPlatform platform) {
    for (auto* tasks : {&startTasks_, &retryTasks_, &jobTasks_}) {
        if (auto it = tasks->find(platform); it != tasks->end()) {
            it->second.cancel();
            tasks->erase(it);
        }
    }
}

void Coordinator::cancelAllPlatformTasks() {
    for (auto* tasks : {&startTasks_, &retryTasks_, &jobTasks_}) {
        for (auto& [platform, task] : *tasks) task.cancel();
        tasks->clear();
    }
}

// The handle is dropped at once, so a new loop can start while the old one still waits for the
// broker. The wake-up comes after the cancel, so a parked loop resumes, sees the cancellation and
// ends.
void Coordinator::cancelDispatch() {
    if (dispatchTask_) {
        dispatchTask_->cancel();
        dispatchTask_.reset();
    }
    wakeDispatch();
}

// ---- applying a configuration -----------------------------------------------------------------------------------

Task<bool> Coordinator::awaitUnregistration() {
    try {
        // The guard is released at the end of this block: the caller only waits for a running
        // unregistration and does not hold the lock afterwards. startPlatform checks
        // unregistering_ for work that had already passed this point.
        auto turn = co_await unregistration_.lock();
    } catch (...) {
        co_return false;  // cancelled while an unregistration ran
    }
    co_return true;
}

// Puts a new configuration in force and changes only what it touches. A disabled or battery-paused
// configuration returns early, before the broker is asked; otherwise each platform is stopped,
// restarted, started or left running on its own.
Task<void> Coordinator::apply(GitHubRunnerConfig config, bool forceRestart) {
    const auto keep = shared_from_this();  // for the whole call, whoever started it
    co_await dispatch::switchTo(actor_);
    if (!(co_await awaitUnregistration())) co_return;
    // The new configuration is in force from here, before the next wait, so resumed work already
    // sees it; old is kept for the comparisons below.
    const GitHubRunnerConfig old = std::exchange(config_, std::move(config));
    state_.onACPower = power_->isOnACPower();

    if (!config_.enabled) {
        const RunnerPhase off = RunnerPhase::stopped();
        co_await stopAll(off);
        co_return;
    }
    // On battery nothing is started, and a platform with a job is left to finish it;
    // handleEngineEvent or finishClaimedJob pauses it afterwards.
    if (config_.pauseOnBattery && !state_.onACPower) {
        co_await pauseIdlePlatforms();
        co_return;
    }

    const std::optional<std::string> noRepo;
    const auto targets = co_await resolveTargets(true, noRepo);
    // Read after resolveTargets. When the broker can't be reached the last good reply is still
    // there, so an outage does not switch the mode.
    const bool mode = state_.brokerConfig && state_.brokerConfig->webhookConfigured;
    const bool modeChanged = std::exchange(onDemandActive_, mode) != mode;
    if (!mode) cancelDispatch();
    const auto identities = identityList(targets);

    std::vector<Task<void>> decisions;
    for (RunnerPlatform platform : allRunnerPlatforms) {
        const bool linux = platform == RunnerPlatform::linux;
        const RunnerPhase phase = snapshot(platform).phase;
        if (!(linux ? config_.linuxEnabled : config_.macOSEnabled)) {
            if (!is<RunnerPhase::Stopped>(phase)) decisions.push_back(stopPlatform(platform, RunnerPhase::stopped()));
            continue;
        }
        bool changed = old.runnerNamePrefix != config_.runnerNamePrefix;
        if (linux)
            changed = changed || old.linuxCPUs != config_.linuxCPUs || old.linuxMemoryGB != config_.linuxMemoryGB ||
                      old.linuxDiskLimitGB != config_.linuxDiskLimitGB;
        else
            changed = changed || old.macOSCPUs != config_.macOSCPUs ||
                      old.macOSMemorySoftLimitGB != config_.macOSMemorySoftLimitGB ||
                      old.macOSPriority != config_.macOSPriority;
        // A persistent runner has its repository and labels fixed when it registers, so a change
        // needs a restart. On demand, each claim sends the labels in force, so the engine can stay
        // up.
        if (!onDemandActive_) {
            auto running = runningTargetIDs_.find(platform);
            changed = changed || old.repo != config_.repo || old.extraLabels != config_.extraLabels ||
                      (phase.isActive() && (running == runningTargetIDs_.end() || running->second != identities));
        }
        // An active platform is restarted only for a reason, an inactive one is started in either
        // case. Raising linuxCPUs from 2 to 4, say, restarts Linux and leaves a running macOS
        // runner alone.
        if (forceRestart || modeChanged || changed)
            decisions.push_back(startPlatform(platform, phase.isActive()));
        else if (!phase.isActive())
            decisions.push_back(startPlatform(platform, false));
    }
    co_await dispatch::whenAll(std::move(decisions));

    if (onDemandActive_) {
        // A claim already waiting at the broker carries the old labels, so its loop is retired and
        // a new one asks with the new labels.
        if (old.extraLabels != config_.extraLabels) cancelDispatch();
        ensureDispatchLoop();
        wakeDispatch();
    }
}

// Each platform that is not running a job, busy or already paused goes through stopping to pausedBattery.
Task<void> Coordinator::pauseIdlePlatforms() {
    for (RunnerPlatform platform : allRunnerPlatforms) {
        const RunnerPhase& phase = snapshot(platform).phase;
        // The table is checked as well as the phase because a claimed job is entered there before
        // its engine has reported anything.
        if (phase.isBusy() || busyJobPlatforms_.contains(platform) || is<RunnerPhase::PausedBattery>(phase)) continue;
        co_await stopPlatform(platform, batteryPause);
    }
}

// Retires all work of both platforms (new generations, tasks cancelled, tables emptied) and shows them stopping.
void Coordinator::retireAllAndShowStopping() {
    // All of this happens without a wait in between, so no other step sees the tables half
    // cleared. A running job gives no protection here; callers use it when everything has to go.
    for (RunnerPlatform platform : allRunnerPlatforms) nextGeneration(platform);
    cancelDispatch();
    cancelAllPlatformTasks();
    retryAttempts_.clear();
    runningTargetIDs_.clear();
    pendingTargetSync_.clear();
    standbyReady_.clear();
    busyJobPlatforms_.clear();
    for (RunnerPlatform platform : allRunnerPlatforms) {
        setPhase(platform, stopping());
        publish();
    }
}

Task<void> Coordinator::stopAll(RunnerPhase targetPhase) {
    const auto keep = shared_from_this();  // for the whole call, whoever started it
    co_await dispatch::switchTo(actor_);
    retireAllAndShowStopping();
    std::vector<Task<void>> stops;
    for (RunnerPlatform platform : allRunnerPlatforms) stops.push_back(stopEngine(platform));
    // The engines stop side by side, and the final phase is shown only once both have returned.
    co_await dispatch::whenAll(std::move(stops));
    for (RunnerPlatform platform : allRunnerPlatforms) {
        setPhase(platform, targetPhase);
        publish();
    }
}

// Takes the shared pointer by value so that the engine outlives the wait even if nobody else holds
// it.
Task<void> Coordinator::stopQuietly(std::shared_ptr<GitHubRunnerEngine> engine) {
    try {
        co_await engine->stop();
    } catch (...) {
        // An engine's stop does not fail; nothing is left to do when one does.
    }
}

// A platform this computer can't serve was never started: its engine is left alone.
Task<void> Coordinator::stopEngine(RunnerPlatform platform) {
    if (!isAvailable(platform, host_)) co_return;
    co_await stopQuietly(engine(platform));
}

// The new generation is taken before the engine is stopped, so events it sends while shutting down
// are ignored and can't overwrite the phase. The retry count starts again from 0. A job is not
// spared here, so callers that want it finished check first.
Task<void> Coordinator::stopPlatform(RunnerPlatform platform, RunnerPhase phase) {
    const auto keep = shared_from_this();  // for the whole call, whoever started it
    co_await dispatch::switchTo(actor_);
    nextGeneration(platform);
    cancelPlatformTasks(platform);
    retryAttempts_[platform] = 0;
    runningTargetIDs_.erase(platform);
    pendingTargetSync_.erase(platform);
    standbyReady_.erase(platform);
    busyJobPlatforms_.erase(platform);
    setPhase(platform, stopping());
    publish();
    co_await stopEngine(platform);
    setPhase(platform, std::move(phase));
    publish();
}

// ---- targets ----------------------------------------------------------------------------------------------------

Task<std::vector<GitHubRunnerTarget>> Coordinator::resolveTargets(bool refresh, std::optional<std::string> repo) {
    const auto keep = shared_from_this();  // for the whole call, whoever started it
    co_await dispatch::switchTo(actor_);
    // Without a refresh the last reply is used again; the broker is asked anyway if there has been
    // none.
    if (refresh || !state_.brokerConfig) {
        std::optional<GitHubRunnerBrokerConfig> fetched;
        std::exception_ptr error;
        try {
            fetched = co_await broker_->fetchConfig();
        } catch (...) {
            error = std::current_exception();
        }
        if (fetched) {
            // The discovery error is copied before the reply is moved away. A failed request
            // leaves the former reply in place, so its targets stay in use while the error is
            // shown.
            state_.brokerError = fetched->discoveryError;
            state_.brokerConfig = std::move(fetched);
        } else if (!isCancellation(error)) {  // a cancelled caller is no broker failure
            state_.brokerError = describeError(error);
        }
    }
    // Turns a plain name into a full target: "org:acme" gets the kind "org" and the address of
    // "acme". Such a target is marked private.
    auto target = [](const std::string& entry) {
        const bool org = entry.starts_with("org:");
        return GitHubRunnerTarget(entry, org ? "org" : "repo", CodeHost::url(org ? entry.substr(4) : entry), true);
    };
    // Full targets from the broker win, then its plain repository names that are valid, then the
    // fallback. One of these yields at least one target, and the persistent start relies on a list
    // that is not empty.
    if (state_.brokerConfig && !state_.brokerConfig->targets.empty()) {
        state_.activeTargets = state_.brokerConfig->targets;
        co_return state_.activeTargets;
    }
    if (state_.brokerConfig) {
        std::vector<GitHubRunnerTarget> kept;
        for (const auto& entry : state_.brokerConfig->repos)
            if (GitHubRunnerConfig::isValidTarget(entry)) kept.push_back(target(entry));
        if (!kept.empty()) {
            state_.activeTargets = kept;
            co_return kept;
        }
    }
    // The caller's repository is only a last resort and replaces the configured one; if it is no
    // valid target, the default repository is used, not the configured one.
    std::string fallback = repo ? *repo : config_.repo;
    if (!GitHubRunnerConfig::isValidTarget(fallback)) fallback = GitHubRunnerConfig::defaultRepo;
    state_.activeTargets = {target(fallback)};
    co_return state_.activeTargets;
}

// ---- starting a platform ----------------------------------------------------------------------------------------

Task<void> Coordinator::startPlatform(RunnerPlatform platform, bool restart) {
    const auto keep = shared_from_this();  // for the whole call, whoever started it
    co_await dispatch::switchTo(actor_);
    // Work that began before an unregistration would register runners while they are being removed.
    if (unregistering_ || refuseUnavailable(platform)) co_return;
    cancelPlatformTasks(platform);
    // Taken after the older tasks are cancelled and before the new one is spawned, so the new
    // start is the only one that holds the current number.
    const std::int64_t generation = nextGeneration(platform);
    // The start runs as a task of its own. The caller may be the retry task that was cancelled two
    // lines above; run inside it, the start would find itself cancelled and give up.
    TaskHandle task = dispatch::spawn(actor_, startTask(weak_from_this(), platform, config_, generation, restart));
    startTasks_[platform] = task;
    co_await task.value();
    // If a newer start or stop came meanwhile, the entry is no longer this call's to remove.
    if (isCurrent(platform, generation)) startTasks_.erase(platform);
}

Task<void> Coordinator::startTask(std::weak_ptr<Coordinator> weak, RunnerPlatform platform, GitHubRunnerConfig config,
                                  std::int64_t generation, bool restart) {
    auto self = weak.lock();
    if (!self) co_return;
    try {
        co_await self->runPlatformStart(platform, self->engine(platform), std::move(config), generation, restart);
    } catch (...) {
        // Every failure of a start ends in the platform's state; nothing reaches here.
    }
}

Task<void> Coordinator::runPlatformStart(RunnerPlatform platform, std::shared_ptr<GitHubRunnerEngine> engine,
                                         GitHubRunnerConfig config, std::int64_t generation, bool restart) {
    // Taken off the ready list before anything else, so the dispatch loop does not claim a job for
    // an engine that is about to stop.
    standbyReady_.erase(platform);
    if (restart) {
        setPhase(platform, stopping());
        publish();
        co_await stopQuietly(engine);
    }
    // Checked again after each wait: a newer start or stop, a disabled configuration or a
    // cancellation may have come in while the engine was stopping.
    if (!isCurrent(platform, generation) || !config_.enabled || co_await dispatch::isCancelled()) co_return;
    setPhase(platform, preparing("Discovering repositories\u2026"));
    publish();
    const std::optional<std::string> noRepo;
    // apply and syncTargetsIfNeeded have just asked the broker, so a new request is made only when
    // no targets are known yet.
    auto targets = co_await resolveTargets(state_.activeTargets.empty(), noRepo);
    if (!isCurrent(platform, generation) || !config_.enabled || co_await dispatch::isCancelled()) co_return;
    // The broker's current reply picks the mode, so a retry that starts long after the last apply
    // still follows it.
    if (state_.brokerConfig && state_.brokerConfig->webhookConfigured)
        co_await runOnDemandStart(platform, std::move(engine), std::move(config), generation);
    else
        co_await runPersistentStart(platform, std::move(engine), std::move(config), generation, std::move(targets));
}

Task<void> Coordinator::runOnDemandStart(RunnerPlatform platform, std::shared_ptr<GitHubRunnerEngine> engine,
                                         GitHubRunnerConfig config, std::int64_t generation) {
    onDemandActive_ = true;
    state_.brokerError = state_.brokerConfig->discoveryError;
    std::exception_ptr error;
    try {
        RunnerEventHandler onEvent = eventHandler(platform, generation);
        co_await engine->startStandby(std::move(config), std::move(onEvent));
    } catch (...) {
        error = std::current_exception();
    }
    const bool current = isCurrent(platform, generation) && config_.enabled && !(co_await dispatch::isCancelled());
    if (!error && current) {
        // Only now may the loop claim jobs for this platform. A restart that was put off is
        // dropped too, because this start has just done its work.
        standbyReady_.insert(platform);
        pendingTargetSync_.erase(platform);
        retryAttempts_[platform] = 0;
        ensureDispatchLoop();
        wakeDispatch();
        co_return;
    }
    if (error) standbyReady_.erase(platform);
    // A real failure is shown and no retry is scheduled from here. A cancelled or outdated start
    // shows nothing and stops the engine instead, so that no unwanted standby is left behind.
    if (error && !isCancellation(error) && current) {
        const std::string description = describeError(error);
        log_.error("starting on-demand %{public}s standby failed: %{public}s", rawValue(platform), description);
        setPhase(platform, failed(description));
        snapshot(platform).appendLog("Error: " + description);
        publish();
        co_return;
    }
    co_await stopQuietly(engine);
}

Task<void> Coordinator::runPersistentStart(RunnerPlatform platform, std::shared_ptr<GitHubRunnerEngine> engine,
                                           GitHubRunnerConfig config, std::int64_t generation,
                                           std::vector<GitHubRunnerTarget> targets) {
    const auto capped = cappedTargets(targets, config);
    if (targets.size() > static_cast<std::size_t>(maxPersistentTargets)) {
        const std::string n = std::to_string(targets.size());
        snapshot(platform).appendLog("Discovered " + n + " repos; capping persistent mode to " + capped.front().target +
                                     ". Configure the GitHub App webhook to serve all " + n + " repos on demand.");
        publish();
    }
    setPhase(platform, preparing(std::string("Requesting runner token") + (capped.size() == 1 ? "" : "s") + " (" +
                                 std::to_string(capped.size()) + ")\u2026"));
    publish();

    std::vector<GitHubRunnerToken> tokens;
    std::exception_ptr failure;
    // Tokens are asked for one at a time, and a refusal is logged without ending the start. With
    // three targets and one refusal, the runner starts for the other two; failure keeps the latest
    // error in case none succeeds.
    for (const auto& target : capped) {
        if (!isCurrent(platform, generation) || !config_.enabled || co_await dispatch::isCancelled()) co_return;
        try {
            tokens.push_back(co_await broker_->requestRegistrationToken(target.target));
        } catch (...) {
            failure = std::current_exception();
            snapshot(platform).appendLog("[" + target.target + "] token request failed: " + describeError(failure));
            publish();
        }
    }

    if (!tokens.empty()) {
        if (!isCurrent(platform, generation) || !config_.enabled || co_await dispatch::isCancelled()) co_return;
        failure = nullptr;
        std::vector<std::string> running, expected;
        for (const auto& token : tokens) running.push_back(detail::lowercased(token.repo));
        for (const auto& target : capped) expected.push_back(target.id());
        // Stored before the engine starts, because the engine can report a failed registration
        // during the start and that event must find the target here to remove it.
        runningTargetIDs_[platform] = sortedUnique(std::move(running));
        expected = sortedUnique(std::move(expected));
        state_.brokerError = state_.brokerConfig ? state_.brokerConfig->discoveryError : std::nullopt;
        try {
            RunnerEventHandler onEvent = eventHandler(platform, generation);
            co_await engine->start(std::move(config), std::move(tokens), std::move(onEvent));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            if (isCurrent(platform, generation) && config_.enabled && !(co_await dispatch::isCancelled())) {
                pendingTargetSync_.erase(platform);
                // Looked up again after the wait, since events may have shortened or removed the
                // list. If it still matches, the retry count is cleared; if not, a restart is
                // scheduled while fewer than three attempts are counted, and after that the runner
                // goes on with the targets it has.
                auto ids = runningTargetIDs_.find(platform);
                if (ids != runningTargetIDs_.end() && ids->second == expected)
                    retryAttempts_[platform] = 0;
                else if (retryAttempts_[platform] < 3)
                    scheduleRetry(platform, generation, true, false,
                                  "Some targets failed token registration; retrying in %ds.");
                co_return;
            }
            // The engine came up for a start that no longer counts, so it is stopped again.
            runningTargetIDs_.erase(platform);
            co_await stopQuietly(engine);
            co_return;
        }
    }

    // Every token request failed, or the engine did not start.
    runningTargetIDs_.erase(platform);
    const bool current = isCurrent(platform, generation) && config_.enabled && !(co_await dispatch::isCancelled());
    // failure is set at this point: there is at least one target, so an empty token list means a
    // request threw. A cancelled or outdated start stops the engine and leaves the shown phase
    // alone.
    if (isCancellation(failure) || !current) {
        co_await stopQuietly(engine);
        co_return;
    }
    const std::string description = describeError(failure);
    log_.error("starting %{public}s runner failed: %{public}s", rawValue(platform), description);
    setPhase(platform, failed(description));
    snapshot(platform).appendLog("Error: " + description);
    publish();
}

// ---- engine events and retries ----------------------------------------------------------------------------------

RunnerEventHandler Coordinator::eventHandler(RunnerPlatform platform, std::int64_t generation) {
    // The handler holds the coordinator weakly, so an engine that keeps it does not keep the
    // coordinator alive. The generation is fixed when the handler is made, which ties its events
    // to one start.
    return [weak = weak_from_this(), actor = actor_, platform, generation](const RunnerEngineEvent& event) {
        auto self = weak.lock();
        if (!self) return;
        // One task per event, handed to the actor in the order of the calls.
        dispatch::spawn(actor, deliverEvent(std::move(self), event, platform, generation));
    };
}

// The event is taken by value because the handler's reference need not outlive the handler's call.
Task<void> Coordinator::deliverEvent(std::shared_ptr<Coordinator> self, RunnerEngineEvent event,
                                     RunnerPlatform platform, std::int64_t generation) {
    co_await self->handleEngineEvent(std::move(event), platform, generation);
}

Task<void> Coordinator::handleEngineEvent(RunnerEngineEvent event, RunnerPlatform platform, std::int64_t generation) {
    co_await dispatch::switchTo(actor_);
    // Drops late events from an engine run that has since been stopped or restarted.
    if (!isCurrent(platform, generation)) co_return;
    RunnerSnapshot& shown = snapshot(platform);
    bool afterJob = false;  // a job ended or the runner went idle: pause, or carry out a deferred restart

    if (auto* e = std::get_if<RunnerEngineEvent::Phase>(&event.value)) {
        shown.phase = e->phase;
        publish();
        afterJob = is<RunnerPhase::Idle>(e->phase);
    } else if (auto* e = std::get_if<RunnerEngineEvent::Log>(&event.value)) {
        shown.appendLog(e->line);
        publish();
    } else if (auto* e = std::get_if<RunnerEngineEvent::JobCompleted>(&event.value)) {
        shown.lastJob = e->job;
        publish();
        auto* running = std::get_if<RunnerPhase::RunningJob>(&shown.phase.value);
        // If "test" is already running when the end of "build" is reported, the runner is not
        // free, so nothing is paused or restarted yet.
        afterJob = !(running && running->name != e->job.name);  // else a newer job already runs
    } else if (auto* e = std::get_if<RunnerEngineEvent::ExitedUnexpectedly>(&event.value)) {
        // The runner is gone, so its readiness and targets go too. What follows depends on the
        // order of the checks: disabled shows stopped, battery shows paused, and otherwise a start
        // is scheduled, without a stop first since nothing is running.
        standbyReady_.erase(platform);
        runningTargetIDs_.erase(platform);
        if (!isEnabled(platform)) {
            shown.phase = RunnerPhase::stopped();
            publish();
        } else if (!powerAllowed()) {
            shown.phase = pausedBattery();
            publish();
        } else {
            scheduleRetry(platform, generation, false, true,
                          "Runner exited (status " + std::to_string(e->exitCode) + "); restarting in %ds.");
        }
    } else if (auto* e = std::get_if<RunnerEngineEvent::TargetRegistrationFailed>(&event.value)) {
        removeRunningTarget(platform, e->target);
    } else if (auto* e = std::get_if<RunnerEngineEvent::TargetExitedUnexpectedly>(&event.value)) {
        removeRunningTarget(platform, e->target);
        // One listener of several has ended. With power, a busy runner defers its recovery and a
        // free one is scheduled for a restart; on battery a free one is paused, and a busy one
        // keeps going until its job ends.
        if (isEnabled(platform)) {
            const std::string exit = "[" + e->target + "] listener exited (status " + std::to_string(e->exitCode) + "); ";
            const bool power = powerAllowed();
            if (power && shown.phase.isBusy()) {
                pendingTargetSync_.insert(platform);
                shown.appendLog(exit + "will recover once current job finishes.");
                publish();
            } else if (power) {
                scheduleRetry(platform, generation, true, false, exit + "recovering in %ds.");
            } else if (!shown.phase.isBusy()) {
                co_await stopPlatform(platform, batteryPause);
            }
        }
    }

    // For a claimed job this waits for finishClaimedJob, which makes the same two decisions once
    // the engine call has returned. Doing it here would stop the engine under that call.
    if (afterJob && !busyJobPlatforms_.contains(platform)) {
        if (!powerAllowed())
            co_await stopPlatform(platform, batteryPause);
        else if (pendingTargetSync_.erase(platform) > 0)
            co_await startPlatform(platform, true);
    }
}

void Coordinator::scheduleRetry(RunnerPlatform platform, std::int64_t generation, bool restart, bool showPhase,
                                const std::string& message) {
    std::int64_t& attempts = retryAttempts_[platform];
    // The count before the increase sets the delay, so the first retry waits just the base time.
    const std::int64_t n = attempts;
    if (attempts < std::numeric_limits<std::int64_t>::max()) ++attempts;
    const double delay = retryDelay(n, baseRetryDelay_);
    long long seconds = std::llround(delay);
    // Affects the text only: a delay of 0.2 seconds is shown as 1s but still lasts 0.2.
    if (seconds == 0) seconds = 1;
    if (showPhase) setPhase(platform, preparing("Restarting in " + std::to_string(seconds) + "s\u2026"));
    snapshot(platform).appendLog(withSeconds(message, seconds));
    publish();
    // A platform has one pending retry at most; the newer one replaces the older.
    if (auto it = retryTasks_.find(platform); it != retryTasks_.end()) it->second.cancel();
    retryTasks_[platform] = dispatch::spawn(actor_, retryTask(weak_from_this(), delay, platform, generation, restart));
}

// The coordinator is locked only after the sleep, so a waiting retry does not keep it alive for up
// to a minute.
Task<void> Coordinator::retryTask(std::weak_ptr<Coordinator> weak, double delay, RunnerPlatform platform,
                                  std::int64_t generation, bool restart) {
    try {
        co_await dispatch::sleep(dispatch::Seconds(delay));
    } catch (...) {
        // Cancelled: looked at below.
    }
    if (co_await dispatch::isCancelled()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->performRetry(platform, generation, restart);
}

Task<void> Coordinator::performRetry(RunnerPlatform platform, std::int64_t generation, bool restart) {
    co_await dispatch::switchTo(actor_);
    // Things may have changed during the wait, so everything is looked at again. A restart that
    // meets a running job is put off until it ends; on battery a free platform is paused instead.
    if (!isCurrent(platform, generation) || !isEnabled(platform)) co_return;
    const bool busy = snapshot(platform).phase.isBusy();
    if (powerAllowed()) {
        if (restart && busy)
            pendingTargetSync_.insert(platform);
        else
            co_await startPlatform(platform, restart);
    } else if (!busy) {
        co_await stopPlatform(platform, batteryPause);
    }
}

// ---- on-demand dispatch and job claims --------------------------------------------------------------------------

void Coordinator::ensureDispatchLoop() {
    // Does nothing while a loop exists, so callers can use it freely. They follow it with
    // wakeDispatch, because an existing loop may be parked.
    if (!onDemandActive_ || !config_.enabled || dispatchTask_) return;
    dispatchTask_ = dispatch::spawn(actor_, dispatchLoopTask(weak_from_this()));
}

void Coordinator::wakeDispatch() {
    // The parked handle is taken out before it is resumed, so it can't be resumed twice. With no
    // loop parked the call has no effect, and a running loop looks at the platforms on its next
    // turn anyway.
    if (auto parked = std::exchange(dispatchWakeup_, std::nullopt)) parked->resume();
}

std::vector<RunnerPlatform> Coordinator::claimablePlatforms() {
    std::vector<RunnerPlatform> out;
    if (!onDemandActive_ || !config_.enabled || !powerAllowed()) return out;
    for (RunnerPlatform platform : allRunnerPlatforms) {
        // A platform this computer can't serve is never asked for.
        if (isEnabled(platform) && isAvailable(platform, host_) && standbyReady_.contains(platform) &&
            !busyJobPlatforms_.contains(platform))
            out.push_back(platform);
    }
    return out;
}

Task<void> Coordinator::dispatchLoopTask(std::weak_ptr<Coordinator> weak) {
    // From here the loop itself keeps the coordinator alive for as long as it runs. That is why
    // the last outside copy has to cancel it through retire.
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->runDispatchLoop();
}

Task<void> Coordinator::wakeTask(std::shared_ptr<Coordinator> self) {
    co_await dispatch::switchTo(self->actor_);
    self->wakeDispatch();
}

Task<void> Coordinator::runDispatchLoop() {
    co_await dispatch::switchTo(actor_);
    // Identifies this loop. At the end it is compared with the stored handle, which may by then
    // belong to a newer loop.
    const dispatch::CancellationToken loop = co_await dispatch::currentToken();
    std::int64_t failures = 0;
    while (!loop.isCancelled() && onDemandActive_ && config_.enabled) {
        const std::vector<RunnerPlatform> platforms = claimablePlatforms();
        if (platforms.empty()) {
            if (!loop.isCancelled()) co_await waitForDispatchWakeup();
            continue;
        }
        RunnerLabels labels;
        // Built for each claim from the configuration in force, so the next claim after a settings
        // change carries the new values.
        for (RunnerPlatform platform : platforms) labels[platform] = config_.effectiveLabels(platform, currentRunnerArch());

        // The request is not aborted by a cancellation: the loop ends when it returns.
        std::optional<ClaimedRunnerJob> job;
        std::exception_ptr error;
        try {
            job = co_await broker_->claimJob(platforms, std::move(labels), claimWaitSeconds_);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            if (isCancellation(error)) break;
            // Silent back-off; a cancelled sleep ends the loop at the top.
            const double delay = claimRetryDelay(failures, baseRetryDelay_);
            try {
                co_await dispatch::sleep(dispatch::Seconds(delay));
            } catch (...) {
            }
            if (failures < std::numeric_limits<std::int64_t>::max()) ++failures;
            continue;
        }
        // The broker handed over a job after this loop was cancelled, so it is given back at once
        // rather than staying claimed with nobody to run it.
        if (loop.isCancelled()) {
            if (job) co_await releaseJob(job->jobId);
            break;
        }
        // An answer without a job is still a success and clears the back-off.
        failures = 0;
        if (!job) continue;

        const RunnerPlatform platform = job->platform;
        // The request can take a while, so the platform is judged again: it may have been
        // disabled, put on battery or restarted since the claim was sent. A job it can't take is
        // given back.
        const bool accepted = onDemandActive_ && isEnabled(platform) && powerAllowed() &&
                              standbyReady_.contains(platform) && !busyJobPlatforms_.contains(platform);
        if (!accepted) {
            co_await releaseJob(job->jobId);
            continue;
        }
        // Marked busy in the same step as the claim is accepted, so the next turn can't claim a
        // second job for this platform. The loop does not wait for the job and goes on claiming
        // for the other one.
        busyJobPlatforms_.insert(platform);
        if (auto it = jobTasks_.find(platform); it != jobTasks_.end()) it->second.cancel();
        jobTasks_[platform] = dispatch::spawn(actor_, jobTask(weak_from_this(), std::move(*job)));
    }
    // A loop that was replaced leaves its successor's handle alone.
    if (dispatchTask_ && dispatchTask_->token() == loop) dispatchTask_.reset();
}

Task<void> Coordinator::waitForDispatchWakeup() {
    const dispatch::CancellationToken token = co_await dispatch::currentToken();
    dispatch::CancellationToken::Registration onCancel;
    // The loop resumes on the actor only after this returns, so the parking place is set before any wake-up.
    auto park = [&](dispatch::Continuation<void> parked) {
        // Parking after a cancellation would leave nobody to wake the loop, so it is resumed
        // straight away.
        if (token.isCancelled()) {
            parked.resume();
            return;
        }
        dispatchWakeup_ = parked;
        // A cancellation can come from any thread, so the callback sends the wake-up through the
        // queue instead of resuming the loop itself. The registration is a local of the waiting
        // call and goes when that call returns.
        onCancel = token.onCancel([weak = weak_from_this()] {
            if (auto self = weak.lock()) dispatch::spawn(self->actor_, wakeTask(self));
        });
    };
    co_await dispatch::withContinuation<void>(std::move(park));
}

Task<void> Coordinator::releaseJob(std::int64_t jobId) {
    try {
        // Shielded because the caller is often a task that was just cancelled, and the release
        // must still reach the broker.
        co_await dispatch::shielded(broker_->releaseJob(jobId));
    } catch (...) {
        // The broker hands the job out again once its claim lapses.
    }
}

Task<void> Coordinator::jobTask(std::weak_ptr<Coordinator> weak, ClaimedRunnerJob job) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->runClaimedJob(std::move(job));
}

Task<void> Coordinator::runClaimedJob(ClaimedRunnerJob job) {
    co_await dispatch::switchTo(actor_);
    const RunnerPlatform platform = job.platform;
    // The job runs under the number its platform already has and takes no new one. A stop or
    // restart during the job raises it, and the steps after the wait then leave the phase and log
    // alone.
    const std::int64_t generation = platformGeneration_[platform];
    // A copy, so the job keeps its settings to the end even if the user changes them while it
    // runs.
    const GitHubRunnerConfig inForce = config_;
    std::exception_ptr error;
    try {
        RunnerEventHandler onEvent = eventHandler(platform, generation);
        co_await engine(platform)->runEphemeralJob(inForce, job, ephemeralIdleTimeout_, std::move(onEvent));
    } catch (...) {
        error = std::current_exception();
    }
    // The job is given back so that it can be run elsewhere. The platform is shown as idle, not
    // failed, because its standby is still ready for the next job; a cancelled job leaves no
    // message.
    if (error) {
        co_await releaseJob(job.jobId);
        if (!isCancellation(error) && isCurrent(platform, generation) && config_.enabled) {
            setPhase(platform, {RunnerPhase::Idle{}});
            snapshot(platform).appendLog("[" + job.target + "] on-demand job failed to start: " + describeError(error));
            publish();
        }
    }
    finishClaimedJob(platform, generation);
}

// Frees the platform and decides what comes next: pause on battery, restart if one was put off, or
// wake the loop for another claim. Pausing and restarting run as new tasks, so this job's task can
// end without waiting for them.
void Coordinator::finishClaimedJob(RunnerPlatform platform, std::int64_t generation) {
    busyJobPlatforms_.erase(platform);
    if (!isCurrent(platform, generation)) return;
    jobTasks_.erase(platform);  // the running task itself: not cancelled
    if (!powerAllowed()) {
        dispatch::spawn(actor_, afterJobTask(shared_from_this(), platform, true));
    } else if (pendingTargetSync_.erase(platform) > 0) {
        dispatch::spawn(actor_, afterJobTask(shared_from_this(), platform, false));  // targets changed meanwhile
    } else {
        wakeDispatch();
    }
}

Task<void> Coordinator::afterJobTask(std::shared_ptr<Coordinator> self, RunnerPlatform platform, bool pause) {
    if (pause)
        co_await self->stopPlatform(platform, batteryPause);
    else
        co_await self->startPlatform(platform, true);
}

// ---- power source, broker status, target sync and unregistering -------------------------------------------------

Task<void> Coordinator::evaluatePowerSource() {
    const auto keep = shared_from_this();  // for the whole call, whoever started it
    co_await dispatch::switchTo(actor_);
    if (!(co_await awaitUnregistration())) co_return;
    const bool onAC = power_->isOnACPower();
    // The observer hears about the power source only when it really changed.
    if (std::exchange(state_.onACPower, onAC) != onAC) publish();
    if (!config_.enabled || (!onAC && !config_.pauseOnBattery)) co_return;
    if (!onAC) {
        co_await pauseIdlePlatforms();
        co_return;
    }
    // Only platforms paused for the battery are started again; a failed or stopped one is not
    // revived by plugging in.
    for (RunnerPlatform platform : allRunnerPlatforms) {
        const bool flag = platform == RunnerPlatform::linux ? config_.linuxEnabled : config_.macOSEnabled;
        if (flag && is<RunnerPhase::PausedBattery>(snapshot(platform).phase)) co_await startPlatform(platform, false);
    }
}

// Builds a new map and swaps it in at the end, so targets that are no longer served disappear
// while a failed listing keeps its old entry. With on-demand runners nothing is listed. Callers
// publish the result.
Task<void> Coordinator::refreshRemoteRunners(std::vector<GitHubRunnerTarget> targets) {
    if (state_.brokerConfig && state_.brokerConfig->webhookConfigured) {
        state_.remoteRunnersByTarget.clear();
        co_return;
    }
    std::map<std::string, std::vector<RemoteGitHubRunner>> fresh;
    for (const auto& target : cappedTargets(targets, config_)) {
        try {
            fresh[target.target] = co_await broker_->listRunners(target.target);
        } catch (...) {
            // A failed listing keeps the target's previous list.
            if (auto old = state_.remoteRunnersByTarget.find(target.target); old != state_.remoteRunnersByTarget.end())
                fresh[target.target] = old->second;
        }
    }
    state_.remoteRunnersByTarget = std::move(fresh);
}

// Brings the shown broker state up to date without starting or stopping a runner. The repository
// only matters as a fallback when the broker names no targets.
Task<void> Coordinator::refreshBrokerStatus(std::optional<std::string> repo) {
    const auto keep = shared_from_this();  // for the whole call, whoever started it
    co_await dispatch::switchTo(actor_);
    auto targets = co_await resolveTargets(true, repo);
    if (state_.brokerConfig && state_.brokerConfig->configured)
        co_await refreshRemoteRunners(std::move(targets));
    else
        state_.remoteRunnersByTarget.clear();
    publish();
}

Task<void> Coordinator::syncTargetsIfNeeded() {
    const auto keep = shared_from_this();  // for the whole call, whoever started it
    co_await dispatch::switchTo(actor_);
    if (!(co_await awaitUnregistration())) co_return;
    const std::optional<std::string> noRepo;
    const auto targets = co_await resolveTargets(true, noRepo);
    co_await refreshRemoteRunners(targets);
    // The new lists are shown even if the next line ends the sync because runners are disabled or
    // on battery.
    publish();
    if (!config_.enabled || (config_.pauseOnBattery && !power_->isOnACPower())) co_return;

    const bool mode = state_.brokerConfig && state_.brokerConfig->webhookConfigured;
    const bool modeChanged = mode != onDemandActive_;
    if (modeChanged) {
        onDemandActive_ = mode;
        if (!mode) cancelDispatch();
    } else if (mode) {
        // On demand, each claim names platforms rather than targets, so a changed target list
        // needs no restart; it is enough that a loop is running and awake.
        ensureDispatchLoop();
        wakeDispatch();
        co_return;
    }
    const auto identities = identityList(targets);
    std::vector<Task<void>> starts;
    for (RunnerPlatform platform : allRunnerPlatforms) {
        if (!(platform == RunnerPlatform::linux ? config_.linuxEnabled : config_.macOSEnabled)) continue;
        auto running = runningTargetIDs_.find(platform);
        // With the mode unchanged, a platform that already serves the wanted targets is left
        // alone. If it runs for "acme/a" and the list now also holds "acme/b", it goes on to a
        // restart.
        if (!modeChanged && running != runningTargetIDs_.end() && running->second == identities) continue;
        const RunnerPhase& phase = snapshot(platform).phase;
        if (phase.isBusy() || busyJobPlatforms_.contains(platform)) {
            // Noted for later, so that the job is not cut off: the restart is carried out when the
            // job ends.
            pendingTargetSync_.insert(platform);
            snapshot(platform).appendLog("Runner configuration changed on GitHub; will sync once current job finishes.");
            publish();
        } else {
            starts.push_back(startPlatform(platform, phase.isActive()));
        }
    }
    co_await dispatch::whenAll(std::move(starts));
}

Task<std::optional<std::string>> Coordinator::unregisterAll() {
    const auto keep = shared_from_this();  // for the whole call, whoever started it
    co_await dispatch::switchTo(actor_);
    // Declared outside the try block so that the lock is held until the whole unregistration is
    // over, unlike the short wait in awaitUnregistration.
    dispatch::AsyncMutex::Guard running;
    try {
        running = co_await unregistration_.lock();  // behind an unregistration already running
    } catch (...) {
        co_return std::nullopt;  // the caller gave up while it waited
    }
    unregistering_ = true;
    // Clears the flag on each way out, an exception included. It is destroyed before the lock is
    // released, so a waiting apply finds starts allowed again.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{unregistering_};
    const bool onDemand = onDemandActive_;
    retireAllAndShowStopping();
    const std::optional<std::string> noRepo;

    // One-job runners leave the code host by themselves, so stopping the engines is enough and no
    // removal tokens are requested.
    if (onDemand) {
        std::vector<Task<void>> stops;
        for (RunnerPlatform platform : allRunnerPlatforms) stops.push_back(stopEngine(platform));
        co_await dispatch::whenAll(std::move(stops));
        for (RunnerPlatform platform : allRunnerPlatforms) {
            setPhase(platform, RunnerPhase::stopped());
            snapshot(platform).appendLog("Stopped on-demand " + std::string(displayName(platform)) +
                                         " runner (ephemeral runners auto-unregister on GitHub).");
            publish();
        }
        co_await refreshBrokerStatus(noRepo);
        co_return std::nullopt;
    }

    const auto discovered = co_await resolveTargets(true, noRepo);
    const auto capped = cappedTargets(discovered, config_);
    // Fetched before any removal, because alreadyGone below judges by these lists.
    co_await refreshRemoteRunners(capped);
    std::vector<std::string> messages;
    for (RunnerPlatform platform : allRunnerPlatforms) {
        // A platform this computer can't serve never registered here.
        if (refuseUnavailable(platform)) continue;
        const std::string name(displayName(platform));
        const std::string runnerName =
            platform == RunnerPlatform::linux ? config_.linuxRunnerName() : config_.macOSRunnerName();
        // The broker lists runners for the repository and none of them is this platform's: nothing to remove.
        auto alreadyGone = [&](const std::string& repo) {
            // A missing or empty list is no proof that the runner is gone, so in that case a
            // failure is still reported.
            auto listed = state_.remoteRunnersByTarget.find(repo);
            return listed != state_.remoteRunnersByTarget.end() && !listed->second.empty() &&
                   std::none_of(listed->second.begin(), listed->second.end(),
                                [&](const RemoteGitHubRunner& r) { return r.name == runnerName; });
        };
        std::vector<GitHubRunnerToken> tokens;
        std::vector<std::string> failures;
        for (const auto& target : capped) {
            try {
                tokens.push_back(co_await broker_->requestRemoveToken(target.target));
            } catch (...) {
                // A refused removal token does not matter for a runner that is no longer
                // registered.
                if (!alreadyGone(target.target))
                    failures.push_back(target.target + ": " + describeError(std::current_exception()));
            }
        }
        auto absent = [&] {
            setPhase(platform, RunnerPhase::stopped());
            snapshot(platform).appendLog(name + " runner already absent on GitHub.");
            publish();
        };
        // Takes two texts: the first becomes the shown phase and part of the returned message, the
        // second goes to the log.
        auto fail = [&](const std::string& text, const std::string& line) {
            messages.push_back(name + ": " + text);
            setPhase(platform, failed(text));
            snapshot(platform).appendLog("Unregister failed: " + line);
            publish();
        };
        // Without a token the engine's unregister can't be called, so the engine is at least
        // stopped here. No failures then means that the runner was absent from each target.
        if (tokens.empty()) {
            co_await stopEngine(platform);
            if (failures.empty()) {
                absent();
            } else {
                std::string joined;
                for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
                fail(joined, name + ": " + joined);
            }
            continue;
        }
        std::exception_ptr error;
        const GitHubRunnerConfig inForce = config_;
        const std::size_t count = tokens.size();
        try {
            co_await engine(platform)->unregister(inForce, tokens);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            setPhase(platform, RunnerPhase::stopped());
            snapshot(platform).appendLog("Unregistered " + name + " runner from " + std::to_string(count) +
                                         " target(s).");
            publish();
            continue;
        }
        co_await stopEngine(platform);
        // The removal failed, but if the lists show that the runner was on none of these targets
        // there was nothing to remove, and the platform counts as stopped rather than failed.
        if (std::all_of(tokens.begin(), tokens.end(), [&](const GitHubRunnerToken& t) { return alreadyGone(t.repo); })) {
            absent();
        } else {
            const std::string description = describeError(error);
            fail(description, description);
        }
    }
    // Asks the broker again so that the shown lists reflect the removals, then joins the messages
    // of the failed platforms with "; ". No message means success and returns nothing.
    co_await refreshBrokerStatus(noRepo);
    if (messages.empty()) co_return std::nullopt;
    std::string text = "Could not unregister: ";
    for (std::size_t i = 0; i < messages.size(); ++i) text += (i ? "; " : "") + messages[i];
    co_return text;
}

}  // namespace vellumar::kit
