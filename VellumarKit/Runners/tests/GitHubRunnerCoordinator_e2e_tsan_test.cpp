// The runner coordinator against vellumar-devserver's broker (real HTTP on real threads), the real power-source
// checker over a power-supply tree the test rewrites, and scripted engines. Most suites run the coordinator's
// actor and its sleeps on a virtual dispatcher that the test pumps until a condition holds; the dispatch suite
// runs it on the system dispatcher, with short claims, retries and idle timeouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Account/tests/AccountFiles.hpp"
#include "VellumarKit/Account/tests/AccountTasks.hpp"
#include "VellumarKit/Runners/GitHubRunnerCoordinator.hpp"
#include "VellumarKit/Runners/tests/ScriptedEngine.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using devserver::testing::DevServer;
using devserver::testing::json;
using platform::dispatch::Seconds;
using platform::dispatch::SystemDispatcher;
using platform::dispatch::Task;
using platform::dispatch::VirtualDispatcher;
using Event = RunnerEngineEvent;
using namespace std::chrono_literals;

namespace {

// Builders for the phases the tests expect: each puts one alternative into the variant that
// RunnerPhase keeps in `value`, so that an assertion can compare a whole phase, its text included,
// and not just its kind.
RunnerPhase idle() { return {RunnerPhase::Idle{}}; }
RunnerPhase stopping() { return {RunnerPhase::Stopping{}}; }
RunnerPhase paused() { return {RunnerPhase::PausedBattery{}}; }
RunnerPhase preparing(std::string text) { return {RunnerPhase::Preparing{std::move(text)}}; }
RunnerPhase failed(std::string text) { return {RunnerPhase::Failed{std::move(text)}}; }
RunnerPhase running(std::string name) { return {RunnerPhase::RunningJob{std::move(name), {}}}; }

// Gives the broker's form of a target list: {"acme/a", "acme/b"} becomes [{"target": "acme/a"},
// {"target": "acme/b"}]. It begins as an explicit array so that an empty list is sent as [] and
// not as null.
json targetsJSON(const std::vector<std::string>& names) {
    json out = json::array();
    for (const auto& n : names) out.push_back({{"target", n}});
    return out;
}

// The real client, noting the dispatcher's time of every claim and how many claims returned; the next claim
// can be held before it is sent, as a claim the broker keeps open.
class RecordingBroker final : public GitHubRunnerTokenBrokering {
public:
    // The dispatcher is held by reference and must outlive this object. In the harness it is a
    // member of a base class, so it is built before the recorder and destroyed after it.
    RecordingBroker(std::shared_ptr<GitHubRunnerTokenBrokering> real, platform::dispatch::Dispatcher& clock)
        : real_(std::move(real)), clock_(clock) {}

    // Returns a copy taken under the lock, since claims may be added on another thread while the
    // test looks at the list. The list grows when a claim begins, so it can be longer than
    // claimsReturned().
    std::vector<platform::dispatch::Date> claimTimes() const {
        std::lock_guard lock(mutex_);
        return claims_;
    }
    // Counts claims that have ended, whether with a job, without one or with an exception. A claim
    // that is still parked or still open on the server is not in it.
    std::size_t claimsReturned() const {
        std::lock_guard lock(mutex_);
        return returned_;
    }
    // Arms one hold. The next claimJob takes the flag and clears it, so the claims after that one
    // pass straight through until this is called again.
    void holdNextClaim() {
        std::lock_guard lock(mutex_);
        holdNext_ = true;
    }
    // Becomes true only when a claim has actually parked, not when the hold is armed. A test has
    // to wait for it before it changes anything, because an earlier claim may still be open on the
    // server at that moment.
    bool holdingClaim() const {
        std::lock_guard lock(mutex_);
        return held_.has_value();
    }
    // Lets the parked claim go on to the broker, or does nothing if none is parked. It also
    // disarms a hold that no claim has taken yet, so a teardown that calls this repeatedly does
    // not leave a later claim stuck.
    void releaseClaim() {
        std::optional<platform::dispatch::Continuation<void>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
            holdNext_ = false;
        }
        // Resumed after the lock is given up: the claim takes the same mutex when it ends, and a
        // std::mutex must not be locked twice by one thread, which could happen if the claim ran
        // on within this call.
        if (held) held->resume();
    }

    Task<GitHubRunnerBrokerConfig> fetchConfig() override { return real_->fetchConfig(); }
    Task<GitHubRunnerToken> requestRegistrationToken(std::string repo) override {
        return real_->requestRegistrationToken(std::move(repo));
    }
    Task<GitHubRunnerToken> requestRemoveToken(std::string repo) override {
        return real_->requestRemoveToken(std::move(repo));
    }
    Task<std::vector<RemoteGitHubRunner>> listRunners(std::string repo) override {
        return real_->listRunners(std::move(repo));
    }
    Task<void> releaseJob(std::int64_t jobId) override { return real_->releaseJob(jobId); }
    // Notes the time, parks if a hold was armed, then forwards to the real client. The time is
    // taken before the hold, so a parked claim already shows in claimTimes() although the server
    // has not heard of it.
    Task<std::optional<ClaimedRunnerJob>> claimJob(std::vector<RunnerPlatform> platforms, RunnerLabels labels,
                                                   std::int64_t waitSeconds) override {
        bool hold;
        {
            std::lock_guard lock(mutex_);
            claims_.push_back(clock_.now());
            // The flag is read and cleared in one step under the lock, so one armed hold catches
            // exactly one claim.
            hold = std::exchange(holdNext_, false);
        }
        if (hold) {
            // Stores the continuation for releaseClaim, which the test calls from its own thread,
            // hence the lock. The platforms and labels were fixed by the caller before this point;
            // changes made while the claim is parked do not alter what it asks for.
            auto park = [this](platform::dispatch::Continuation<void> c) {
                std::lock_guard lock(mutex_);
                held_ = c;
            };
            co_await platform::dispatch::withContinuation<void>(std::move(park));
        }
        // Counts in a destructor so that a claim that throws is counted too; the back-off test
        // counts claims answered with HTTP 503. It is created after the hold, so a parked claim
        // does not count as returned.
        struct Count {
            RecordingBroker& broker;
            ~Count() {
                std::lock_guard lock(broker.mutex_);
                ++broker.returned_;
            }
        } count{*this};
        co_return co_await real_->claimJob(std::move(platforms), std::move(labels), waitSeconds);
    }

private:
    const std::shared_ptr<GitHubRunnerTokenBrokering> real_;
    platform::dispatch::Dispatcher& clock_;
    // Guards the four fields below, which the coordinator's side writes and the test's thread
    // reads.
    mutable std::mutex mutex_;
    std::vector<platform::dispatch::Date> claims_;
    std::size_t returned_ = 0;
    bool holdNext_ = false;
    // Set while a claim is parked and empty otherwise, so it serves both as the thing to resume
    // and as the answer of holdingClaim().
    std::optional<platform::dispatch::Continuation<void>> held_;
};

}  // namespace

namespace vellumar::kit {

// Reads, on the actor, the mode and dispatch bookkeeping that no published state shows, and marks a platform
// as running a claimed job.
struct CoordinatorTestAccess {
    // A snapshot by value: once it has been returned the test can read it on its own thread, but
    // it does not follow later changes. A test that waits for a change must call mode() again on
    // each pass.
    struct Mode {
        bool onDemandActive = false;
        std::set<RunnerPlatform> standbyReady;
        std::set<RunnerPlatform> busyJobPlatforms;
        std::set<RunnerPlatform> pendingTargetSync;
        // A copy of the handle, with which a test can cancel the loop or wait for its end even
        // after the coordinator has cleared its own.
        std::optional<platform::dispatch::TaskHandle<void>> dispatchTask;
        bool parked = false;  // the loop waits for a wake-up
    };
    static Task<Mode> mode(std::shared_ptr<GitHubRunnerCoordinator> coordinator) {
        // The fields belong to the actor, so the read moves there first. Nothing suspends between
        // the copies, which makes them one consistent moment. The shared pointer is taken by value
        // and keeps the coordinator alive while this waits for its turn.
        co_await platform::dispatch::switchTo(coordinator->actor_);
        Mode out;
        out.onDemandActive = coordinator->onDemandActive_;
        out.standbyReady = coordinator->standbyReady_;
        out.busyJobPlatforms = coordinator->busyJobPlatforms_;
        out.pendingTargetSync = coordinator->pendingTargetSync_;
        out.dispatchTask = coordinator->dispatchTask_;
        out.parked = coordinator->dispatchWakeup_.has_value();
        co_return out;
    }
    static Task<void> markRunningClaimedJob(std::shared_ptr<GitHubRunnerCoordinator> coordinator,
                                            RunnerPlatform platform) {
        co_await platform::dispatch::switchTo(coordinator->actor_);
        // Changes the bookkeeping alone: no engine is called, no phase changes and nothing is
        // published. That isolates the case where a platform looks idle but must be treated as
        // busy.
        coordinator->busyJobPlatforms_.insert(platform);
    }
};

}  // namespace vellumar::kit

using Access = CoordinatorTestAccess;
using Mode = Access::Mode;
using Platforms = std::set<RunnerPlatform>;

// Where the coordinator runs: the virtual dispatcher, pumped by the test, or the system one.
template <class D>
struct Clock;
template <>
struct Clock<VirtualDispatcher> {
    // Declared before the queue, which is taken from it during initialisation.
    VirtualDispatcher dispatcher;
    platform::dispatch::QueuePtr queue = dispatcher.main();
    // Runs what is ready without moving the clock. Tests depend on this: sleeping retries stay
    // asleep through any number of pumps, and only an explicit advance() lets them run.
    void pump() { dispatcher.runUntilIdle(); }
};
template <>
struct Clock<SystemDispatcher> {
    // A reference to the shared dispatcher, whose sleeps take real time. That is why the suite
    // that uses it works with delays of about a second or less.
    SystemDispatcher& dispatcher = SystemDispatcher::shared();
    platform::dispatch::QueuePtr queue = dispatcher.serialQueue("coordinator-test");
    // Empty because the system dispatcher's threads make progress by themselves; pumpUntil then
    // only polls.
    void pump() {}
};

template <class D>
class Harness : public ::testing::Test, protected Clock<D> {
protected:
    using Clock<D>::dispatcher;
    using Clock<D>::pump;

    // The order of these members matters. The account comes from the server, the store lies inside
    // the temporary home, and the credentials are built from the account and the server's address,
    // so each is initialised after what it needs.
    DevServer server;
    devserver::testing::Account account = server.create_account();
    TempHome home;
    CredentialsStore store = CredentialsStore::inDirectory(home / "secrets");
    Credentials credentials{account.credential, server.url(), account.sub, account.email};
    std::filesystem::path supplies = home / "power_supply";
    // Shared with the coordinator. The fixture keeps one reference to each engine, so a use count
    // of 1 means that the coordinator and its running work have let go; dropCoordinator waits for
    // that.
    std::shared_ptr<ScriptedEngine> linux = std::make_shared<ScriptedEngine>(RunnerPlatform::linux);
    std::shared_ptr<ScriptedEngine> macos = std::make_shared<ScriptedEngine>(RunnerPlatform::macos);
    std::shared_ptr<RecordingBroker> claims;
    // Guards `states`, which the coordinator's callback fills, on the system dispatcher from
    // another thread. Both are declared before the coordinator and so outlive it.
    std::mutex statesMutex;
    std::vector<GitHubRunnersState> states;
    std::shared_ptr<GitHubRunnerCoordinator> coordinator;
    // The test's own copy. Changing it has an effect only through a later make() or apply(), so a
    // test can alter it while the coordinator still works with the earlier settings.
    GitHubRunnerConfig config = enabledConfig();

    static GitHubRunnerConfig enabledConfig() {
        GitHubRunnerConfig c;
        c.enabled = true;
        c.repo = "acme/widget";
        c.runnerNamePrefix = "box";
        return c;
    }

    // Leaves a computer on mains power and a broker with one target and no webhook, which means
    // persistent mode. The coordinator is not made here, so that a test can first change the
    // configuration, the broker, the faults or the engine scripts.
    void SetUp() override {
        store.save(credentials);
        setPower(true);
        broker({{"targets", targetsJSON({"acme/widget"})}});
    }
    void TearDown() override { dropCoordinator(); }
    // Nothing may stay suspended: lets held engine calls and claims go, drops the coordinator and runs until
    // it is freed.
    void dropCoordinator() {
        // The fixture's reference goes first; what remains is held by running work. The releases
        // are repeated on each pass because letting one call go can lead to another that is held
        // as well. Without a coordinator, as on the first pass of the back-off test, this ends at
        // once.
        coordinator.reset();
        EXPECT_TRUE(pumpUntil([&] {
            linux->release();
            macos->release();
            if (claims) claims->releaseClaim();
            return linux.use_count() == 1 && macos.use_count() == 1;
        })) << "the coordinator was not freed";
        // Runs whatever was still queued when the last engine reference went away, before the
        // fixture's members are destroyed.
        pump();
    }

    // Completes the view with the account's id and installs it. Tests rely on a new view replacing
    // the old one: a view without webhookConfigured that follows onDemand() takes the broker out
    // of on-demand mode.
    void broker(json view) {
        view["sub"] = account.sub;
        server.set_runner_broker(view);
    }
    // The same broker with the webhook configured, which makes the coordinator use standbys and
    // job claims in place of persistent listeners.
    void onDemand(const std::vector<std::string>& targets = {"acme/widget"}) {
        broker({{"webhookConfigured", true}, {"targets", targetsJSON(targets)}});
    }
    // Writes a tree like the one Linux has for power supplies: a mains adapter with its online
    // flag and a battery with its status. Each stream is a temporary that is closed at the end of
    // its statement, so the files are complete on return. Nothing notifies the coordinator; it
    // finds out when it next checks.
    void setPower(bool onAC) {
        std::filesystem::create_directories(supplies / "AC");
        std::filesystem::create_directories(supplies / "BAT0");
        std::ofstream(supplies / "AC" / "type") << "Mains\n";
        std::ofstream(supplies / "AC" / "online") << (onAC ? "1\n" : "0\n");
        std::ofstream(supplies / "BAT0" / "type") << "Battery\n";
        std::ofstream(supplies / "BAT0" / "status") << (onAC ? "Charging\n" : "Discharging\n");
    }
    // The delays handed to the coordinator. The retry delay is slept on the dispatcher, so it is
    // virtual in most suites, while the claim wait is sent to the real server and passes in real
    // time. The idle timeout is given to the engine with a claimed job.
    struct Timing {
        double baseRetryDelay = 3.0;
        std::int64_t claimWaitSeconds = 1;
        double ephemeralIdleTimeout = 45.0;
    };
    // Wires the real client behind the recorder and the recorder into a new coordinator. The host
    // is described as macOS by default so that both platforms can be served wherever the test
    // runs; "linux" gives the host on which macOS runners are refused.
    void make(Timing timing, std::string hostOS = "macos") {
        auto client = std::make_shared<GitHubRunnerBrokerClient>(
            [this]() -> std::optional<Credentials> {
                // A store that cannot be read counts as having no credentials, so the exception
                // does not leave the callback and enter the client.
                try {
                    return store.load();
                } catch (const std::exception&) {
                    return std::nullopt;
                }
            },
            std::nullopt, agentTrusting());
        // A new recorder for each coordinator, so claim times and counts begin at zero after every
        // make().
        claims = std::make_shared<RecordingBroker>(client, dispatcher);
        coordinator = GitHubRunnerCoordinator::make(
            dispatcher, "test.app", HostResources(4, 8, RunnerArch::x64, std::move(hostOS)),
            {config, claims, linux, macos, std::make_shared<SystemPowerSourceChecker>(supplies), timing.baseRetryDelay,
             timing.claimWaitSeconds, timing.ephemeralIdleTimeout, [this](GitHubRunnersState s) {
                 // Each published state is kept in order, which lets tests check the steps on the
                 // way and not only the end. The callback uses the fixture through `this`;
                 // TearDown waits until the coordinator is freed, before the fixture goes.
                 std::lock_guard lock(statesMutex);
                 states.push_back(std::move(s));
             }});
    }
    void make(double baseRetryDelay = 3.0, std::string hostOS = "macos") {
        make(Timing{baseRetryDelay}, std::move(hostOS));
    }

    // Runs the dispatcher (real replies arrive meanwhile) until the condition holds; false after a minute.
    template <class F>
    bool pumpUntil(F condition) {
        // A real clock, because the virtual one stands still here and would never reach a
        // deadline.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (true) {
            // The pump comes before the check, so a condition that the queued work already fulfils
            // succeeds on the first pass. A condition may itself call state() or mode(), which
            // pump in a nested loop.
            pump();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Gives the server's threads time to answer; their replies are picked up by the next
            // pump.
            std::this_thread::sleep_for(1ms);
        }
    }
    template <class T>
    platform::dispatch::TaskHandle<T> spawn(Task<T> task) {
        // The queue comes from a base class that depends on the template parameter, so it has to
        // be named through `this`.
        return platform::dispatch::spawn(this->queue, std::move(task));
    }
    template <class T>
    T run(Task<T> task) {
        // Pumps until the task is finished and only then asks for its result. On the virtual
        // dispatcher this thread is the one that moves the task along, so blocking on the result
        // straight away would wait forever.
        auto handle = spawn(std::move(task));
        EXPECT_TRUE(pumpUntil([&] { return handle.isFinished(); })) << "the operation did not end";
        return handle.get();
    }
    // Asks the coordinator for its state instead of taking the last published one. As it pumps,
    // the call also lets pending work go on, though it does not move the virtual clock.
    GitHubRunnersState state() { return run(coordinator->currentState()); }
    Mode mode() { return run(Access::mode(coordinator)); }
    // Taken before an operation, the count serves as the starting index for publishedSince().
    std::size_t published() {
        std::lock_guard lock(statesMutex);
        return states.size();
    }
    // The index must come from an earlier published(). The list only grows, so such an index stays
    // within it.
    std::vector<GitHubRunnersState> publishedSince(std::size_t from) {
        std::lock_guard lock(statesMutex);
        return {states.begin() + static_cast<std::ptrdiff_t>(from), states.end()};
    }
    // Broker requests in the server's log (job claims, which the dispatch loop sends on its own, left out).
    int brokerRequests() {
        // Counts what has been logged since the test last cleared the log. A configuration request
        // and a token request make 2; a job claim adds nothing, so a running dispatch loop does
        // not disturb the number.
        int n = 0;
        const json log = server.control("GET", "requests");
        for (const auto& r : log["requests"]) {
            const auto path = r["path"].template get<std::string>();
            n += path.starts_with("/v1/runners/github/") && path != "/v1/runners/github/jobs/claim";
        }
        return n;
    }
    // Pumps until both platforms show the phase kind.
    template <class Kind>
    bool bothAre() {
        // Both phases are read from one state, so the two platforms are in the wanted phase at the
        // same moment. Only the kind is compared; a text or a job name inside the phase is
        // ignored.
        return pumpUntil([&] {
            auto s = state();
            return std::holds_alternative<Kind>(s.linux.phase.value) && std::holds_alternative<Kind>(s.macos.phase.value);
        });
    }
    template <class Kind>
    bool platformIs(RunnerPlatform p) {
        return pumpUntil([&] {
            auto s = state();
            return std::holds_alternative<Kind>((p == RunnerPlatform::linux ? s.linux : s.macos).phase.value);
        });
    }
    // Reduces a list of states to the changes of one platform's phase. Neighbours with the same
    // label are merged, because a log line or a change of the other platform publishes this one's
    // phase again: Idle, Idle, Stopping, Idle gives Idle, Stopping, Idle.
    static std::vector<std::string> phaseLabels(const std::vector<GitHubRunnersState>& list, RunnerPlatform p) {
        std::vector<std::string> out;
        for (const auto& s : list) {
            auto label = (p == RunnerPlatform::linux ? s.linux : s.macos).phase.shortLabel();
            if (out.empty() || out.back() != label) out.push_back(label);
        }
        return out;
    }
    static std::vector<std::string> logOf(const GitHubRunnersState& s, RunnerPlatform p) {
        return (p == RunnerPlatform::linux ? s.linux : s.macos).recentLogs;
    }
    // Compares whole lines, so the expected text has to be complete, with its status and seconds.
    static bool hasLine(const GitHubRunnersState& s, RunnerPlatform p, const std::string& line) {
        auto log = logOf(s, p);
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // A queued job of the platform for acme/widget; its record on the server.
    std::int64_t queueJob(const std::string& platform) {
        return server.queue_runner_job({{"sub", account.sub},
                                        {"target", "acme/widget"},
                                        {"platform", platform},
                                        {"jobName", "build"},
                                        {"labels", json::array({"self-hosted", platform})}});
    }
    json jobOf(std::int64_t id) {
        for (const auto& job : server.runner_jobs())
            if (job["jobId"] == id) return job;
        // Null when the server has no job with that number.
        return json();
    }
    // Whether a claim the server holds open names exactly these platforms.
    bool claimOpenFor(const std::vector<std::string>& platforms) {
        // The lists must be equal, order included: a claim for Linux alone does not match
        // {"linux", "macos"}. A test can thus wait for the claim that follows a change instead of
        // taking one opened before it.
        for (const auto& claim : server.runner_claims())
            if (claim["platforms"] == json(platforms)) return true;
        return false;
    }
    // Starts both platforms and waits until both are idle.
    void startBoth(Timing timing = {}) {
        // Works for both modes, since a platform with a ready standby is idle just like one with
        // persistent listeners; the broker view set beforehand decides. The calls are cleared at
        // the end, so a test sees only what it causes itself.
        make(timing);
        run(coordinator->apply(config, false));
        ASSERT_TRUE(bothAre<RunnerPhase::Idle>());
        linux->clearCalls();
        macos->clearCalls();
    }
};

using Coordinator = Harness<VirtualDispatcher>;

// ---- apply ------------------------------------------------------------------------------------------------------

TEST_F(Coordinator, ApplyStartsWhatIsNeededAndLeavesTheRestAlone) {
    startBoth();
    // Unchanged: nothing started or stopped, nothing published.
    const auto before = published();
    run(coordinator->apply(config, false));
    // An apply may return while work it began is still queued. Running that first makes the
    // absence of calls mean something.
    dispatcher.runUntilIdle();
    EXPECT_EQ(published(), before);
    EXPECT_TRUE(linux->calls().empty());
    EXPECT_TRUE(macos->calls().empty());

    // macOS failed: only it starts, without a stop first.
    macos->emit(Event::phase(failed("boom")));
    // The failure has to reach the coordinator before the apply looks at the phases. Otherwise the
    // apply would still find macOS idle and have nothing to start.
    ASSERT_TRUE(platformIs<RunnerPhase::Failed>(RunnerPlatform::macos));
    run(coordinator->apply(config, false));
    ASSERT_TRUE(bothAre<RunnerPhase::Idle>());
    EXPECT_TRUE(linux->calls().empty());
    EXPECT_EQ(macos->operations(), (std::vector<std::string>{"start"}));
    macos->clearCalls();

    // forceRestart: an idle platform restarts (stop first), a failed one only starts.
    macos->emit(Event::phase(failed("boom")));
    ASSERT_TRUE(platformIs<RunnerPhase::Failed>(RunnerPlatform::macos));
    run(coordinator->apply(config, true));
    ASSERT_TRUE(bothAre<RunnerPhase::Idle>());
    EXPECT_EQ(linux->operations(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(macos->operations(), (std::vector<std::string>{"start"}));
    // The last call is the start that followed the stop. One target means one token, and the token
    // names the repository it belongs to.
    const auto tokens = linux->calls().back().tokens;
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].repo, "acme/widget");
    // The token the server issued goes to the engine unchanged.
    bool issued = false;
    // The server's record gives a digest of each issued token, so the one the engine received is
    // hashed in the same way for the comparison.
    for (const auto& t : server.runner_tokens()) issued = issued || t["digest"] == TokenHandoff::credentialDigest(tokens[0].token);
    EXPECT_TRUE(issued);

    // forceRestart with macOS stopped: it starts without a stop first and never shows stopping.
    run(coordinator->stopPlatform(RunnerPlatform::macos, RunnerPhase::stopped()));
    linux->clearCalls();
    macos->clearCalls();
    // Taken after the stop, so the first label below is Stopped: it comes from publications for
    // Linux that show macOS unchanged. A needless stop of macOS would add a Stopping label between
    // it and the discovery.
    const auto from = published();
    run(coordinator->apply(config, true));
    ASSERT_TRUE(bothAre<RunnerPhase::Idle>());
    EXPECT_EQ(linux->operations(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(macos->operations(), (std::vector<std::string>{"start"}));
    EXPECT_EQ(phaseLabels(publishedSince(from), RunnerPlatform::macos),
              (std::vector<std::string>{"Stopped", "Discovering repositories\u2026", "Requesting runner token (1)\u2026",
                                        "Idle"}));
}

TEST_F(Coordinator, SwitchedOffStopsBothWithoutTheBroker) {
    startBoth();
    // Empties the request log, so that the count at the end covers the switch-off alone.
    server.control("DELETE", "requests");
    const auto from = published();
    config.enabled = false;
    run(coordinator->apply(config, false));
    const auto list = publishedSince(from);
    // The four publications fix the order: both platforms show stopping before either has stopped.
    // Had they been stopped one after the other, Linux would be stopped before macOS showed
    // anything.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].linux.phase, stopping());
    EXPECT_EQ(list[1].macos.phase, stopping());
    EXPECT_EQ(list[2].linux.phase, RunnerPhase::stopped());
    EXPECT_EQ(list[3].macos.phase, RunnerPhase::stopped());
    EXPECT_EQ(linux->operations(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(macos->operations(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(brokerRequests(), 0);
}

TEST_F(Coordinator, OnBatteryOnlyTheIdlePlatformsPause) {
    // Keeps macOS stopped from the start, so the test has one busy platform and one that is not
    // running at all.
    config.macOSEnabled = false;
    make();
    run(coordinator->apply(config, false));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    linux->emit(Event::phase(running("build")));
    // The job must be known before the power changes, since the pause spares only platforms that
    // are busy when the apply looks.
    ASSERT_TRUE(platformIs<RunnerPhase::RunningJob>(RunnerPlatform::linux));
    linux->clearCalls();
    server.control("DELETE", "requests");
    setPower(false);
    const auto from = published();
    run(coordinator->apply(config, false));
    // The job keeps running; macOS, disabled and stopped, goes through stopping to the pause.
    auto s = state();
    EXPECT_TRUE(s.linux.phase.isBusy());
    EXPECT_FALSE(s.onACPower);
    // The list begins with Stopping, not with Stopped: during an apply, the first publication
    // already shows macOS on its way to the pause. evaluatePowerSource differs and publishes the
    // power change by itself first.
    EXPECT_EQ(phaseLabels(publishedSince(from), RunnerPlatform::macos),
              (std::vector<std::string>{"Stopping\u2026", "Paused (battery)"}));
    EXPECT_TRUE(linux->calls().empty());
    EXPECT_EQ(brokerRequests(), 0);
}

TEST_F(Coordinator, OnBatteryAPlatformRunningAClaimedJobKeepsRunning) {
    broker({{"webhookConfigured", true}, {"targets", targetsJSON({"acme/widget"})}});
    startBoth();
    // Linux has claimed a job: its standby is idle, and only the claim's bookkeeping says it is busy.
    run(Access::markRunningClaimedJob(coordinator, RunnerPlatform::linux));
    server.control("DELETE", "requests");
    setPower(false);
    const auto from = published();
    run(coordinator->apply(config, false));
    auto list = publishedSince(from);
    // A single label for the whole list means that Linux never left Idle in any publication,
    // although its phase alone gives no sign of a job.
    EXPECT_EQ(phaseLabels(list, RunnerPlatform::linux), (std::vector<std::string>{"Idle"}));
    EXPECT_EQ(phaseLabels(list, RunnerPlatform::macos),
              (std::vector<std::string>{"Stopping\u2026", "Paused (battery)"}));
    EXPECT_TRUE(linux->calls().empty());
    EXPECT_EQ(macos->operations(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(brokerRequests(), 0);
    // Its runner going idle does not pause it either while the claimed job is counted.
    linux->emit(Event::phase(idle()));
    // Nothing visible is expected to happen, so there is no condition to wait for. Flushing the
    // engine's events and then running the dispatcher makes sure the event was handled before the
    // checks below.
    linux->flush();
    dispatcher.runUntilIdle();
    EXPECT_EQ(state().linux.phase, idle());
    EXPECT_TRUE(linux->calls().empty());
    const Mode m = mode();
    EXPECT_TRUE(m.onDemandActive);
    // macOS lost its standby with the pause, while Linux keeps its own for the work after the job.
    EXPECT_EQ(m.standbyReady, Platforms{RunnerPlatform::linux});
}

TEST_F(Coordinator, TheWebhookSwitchesEveryEnabledPlatformToItsStandby) {
    startBoth();
    // Starts from persistent mode, so that the switch below is a real change. The configuration
    // passed to the next apply is the same as before; only the broker's view differs.
    Mode m = mode();
    EXPECT_FALSE(m.onDemandActive);
    EXPECT_TRUE(m.standbyReady.empty());
    broker({{"webhookConfigured", true}, {"targets", targetsJSON({"acme/widget"})}});
    run(coordinator->apply(config, false));
    ASSERT_TRUE(bothAre<RunnerPhase::Idle>());
    EXPECT_EQ(linux->operations(), (std::vector<std::string>{"stop", "startStandby"}));
    EXPECT_EQ(macos->operations(), (std::vector<std::string>{"stop", "startStandby"}));
    m = mode();
    EXPECT_TRUE(m.onDemandActive);
    EXPECT_EQ(m.standbyReady, (Platforms{RunnerPlatform::linux, RunnerPlatform::macos}));
    // The mode stays: an unchanged apply starts nothing.
    linux->clearCalls();
    run(coordinator->apply(config, false));
    EXPECT_TRUE(linux->calls().empty());
}

TEST_F(Coordinator, TwelveTargetsServeOnlyTheConfiguredOne) {
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) names.push_back("acme/r" + std::to_string(i));
    names[6] = "Acme/Widget";
    broker({{"targets", targetsJSON(names)}});
    config.macOSEnabled = false;
    make();
    // The configured repository in other letter case is served as the broker names it; one the broker does
    // not list leaves the first target.
    struct Case {
        std::string repo, served;
        std::vector<std::string> operations;
    };
    // The first case finds nothing running, so it only starts. The second no longer matches any
    // listed name and moves the platform from Acme/Widget to acme/r0, the first target, which
    // needs a stop as well.
    const Case cases[] = {{"acme/widget", "Acme/Widget", {"start"}}, {"acme/elsewhere", "acme/r0", {"stop", "start"}}};
    std::size_t issued = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo);
        config.repo = c.repo;
        linux->clearCalls();
        run(coordinator->apply(config, false));
        // Waits for the calls first. In the second case the platform is still Idle from the case
        // before, so the phase alone would not show that a restart took place.
        ASSERT_TRUE(pumpUntil([&] { return linux->operations() == c.operations; }));
        ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
        const auto s = state();
        EXPECT_EQ(s.activeTargets.size(), 12u);
        const auto start = linux->calls().back();
        ASSERT_EQ(start.tokens.size(), 1u);
        EXPECT_EQ(start.tokens[0].repo, c.served);
        // One more token for each case, 1 and then 2, although twelve targets are known: no tokens
        // are requested for targets that are not served.
        EXPECT_EQ(server.runner_tokens().size(), ++issued);
        EXPECT_TRUE(hasLine(s, RunnerPlatform::linux,
                            "Discovered 12 repos; capping persistent mode to " + c.served +
                                ". Configure the GitHub App webhook to serve all 12 repos on demand."));
        // The identity list is the one served: an unchanged apply restarts nothing.
        linux->clearCalls();
        run(coordinator->apply(config, false));
        EXPECT_TRUE(linux->calls().empty());
    }
}

// ---- targets ----------------------------------------------------------------------------------------------------

TEST_F(Coordinator, ResolvingTargetsFallsBackAndRecovers) {
    make();
    // Two failures, one for each of the next two calls; the third call reaches the broker's real
    // answer.
    server.control("POST", "faults", {{"method", "GET"}, {"path", "/v1/runners/github/config"}, {"status", 503},
                                       {"detail", "later"}, {"times", 2}});
    auto targets = run(coordinator->resolveTargets(true, std::nullopt));
    ASSERT_EQ(targets.size(), 1u);
    // With no name given, the fallback is a target built from the configured repository, with its
    // kind and its web address derived from the name.
    EXPECT_EQ(targets[0], GitHubRunnerTarget("acme/widget", "repo", "https://github.com/acme/widget", true));
    // The fallback hides the failure from the caller, so the state keeps the reason, made of the
    // HTTP status and the broker's detail.
    EXPECT_EQ(state().brokerError, "Runner broker failed (HTTP 503): later");
    targets = run(coordinator->resolveTargets(true, std::string("not a repo")));
    // A name that is not an owner and a repository cannot become a target, so the built-in default
    // takes its place. The result still holds a usable target.
    EXPECT_EQ(targets[0].target, GitHubRunnerConfig::defaultRepo);

    // No targets but a list of repositories: the coordinator builds the targets itself. "org:acme"
    // becomes an organisation's target with the account's address, and the entry that is not a
    // valid name is dropped.
    broker({{"repos", {"org:acme", "bad entry", "acme/tool"}}, {"targets", json::array()}});
    targets = run(coordinator->resolveTargets(true, std::nullopt));
    EXPECT_EQ(targets, (std::vector<GitHubRunnerTarget>{
                           GitHubRunnerTarget("org:acme", "org", "https://github.com/acme", true),
                           GitHubRunnerTarget("acme/tool", "repo", "https://github.com/acme/tool", true)}));
    // A successful answer clears the error that the failed ones left.
    EXPECT_EQ(state().brokerError, std::nullopt);
}

// ---- platform start ---------------------------------------------------------------------------------------------

TEST_F(Coordinator, PersistentStartsRequestOneTokenPerTarget) {
    config.macOSEnabled = false;
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back("acme/r" + std::to_string(i));
    broker({{"targets", targetsJSON(ten)}});
    make();
    const auto from = published();
    run(coordinator->apply(config, false));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    // Ten targets are all served, one token each, while twelve in an earlier test were cut to one.
    // That is why no line about discovered repositories may appear here.
    EXPECT_EQ(linux->calls().back().tokens.size(), 10u);
    for (const auto& line : state().linux.recentLogs) EXPECT_FALSE(line.starts_with("Discovered")) << line;
    EXPECT_EQ(phaseLabels(publishedSince(from), RunnerPlatform::linux),
              (std::vector<std::string>{"Discovering repositories\u2026", "Requesting runner tokens (10)\u2026", "Idle"}));

    broker({{"targets", targetsJSON({"acme/widget"})}});
    const auto again = published();
    // Forced, because the test is about the texts shown by a restart; the text for one token is in
    // the singular.
    run(coordinator->apply(config, true));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    EXPECT_EQ(phaseLabels(publishedSince(again), RunnerPlatform::linux),
              (std::vector<std::string>{"Stopping\u2026", "Discovering repositories\u2026",
                                        "Requesting runner token (1)\u2026", "Idle"}));
}

TEST_F(Coordinator, FailedTokenRequestsAreRetriedThreeTimes) {
    config.macOSEnabled = false;
    broker({{"targets", targetsJSON({"acme/a", "acme/b", "acme/c"})}});
    // The tokens are requested in the order of the targets, so two failures hit acme/a and acme/b
    // and leave acme/c. One usable token is enough for the platform to start.
    server.control("POST", "faults", {{"method", "POST"}, {"path", "/v1/runners/github/registration-token"},
                                       {"status", 503}, {"detail", "busy"}, {"times", 2}});
    make();
    run(coordinator->apply(config, false));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    EXPECT_EQ(phaseLabels(publishedSince(0), RunnerPlatform::linux),
              (std::vector<std::string>{"Discovering repositories\u2026", "Requesting runner tokens (3)\u2026", "Idle"}));
    ASSERT_EQ(linux->calls().size(), 1u);
    // The engine gets the one token that was issued; the targets that failed are left out of the
    // start and not passed on empty.
    EXPECT_EQ(linux->calls()[0].tokens.size(), 1u);
    EXPECT_EQ(linux->calls()[0].tokens[0].repo, "acme/c");
    auto s = state();
    EXPECT_TRUE(hasLine(s, RunnerPlatform::linux, "[acme/a] token request failed: Runner broker failed (HTTP 503): busy"));
    EXPECT_TRUE(hasLine(s, RunnerPlatform::linux, "[acme/b] token request failed: Runner broker failed (HTTP 503): busy"));
    EXPECT_TRUE(hasLine(s, RunnerPlatform::linux, "Some targets failed token registration; retrying in 3s."));

    // Each retry restarts the platform after 3, 6 and 12 s; every start fails the same two targets, and at
    // three counted attempts no retry follows.
    auto failTwo = [&] {
        // Set before the clock moves, so that the first two requests of the coming start fail
        // again and the partial result repeats.
        server.control("POST", "faults", {{"method", "POST"}, {"path", "/v1/runners/github/registration-token"},
                                           {"status", 503}, {"times", 2}});
    };
    for (int seconds : {3, 6, 12}) {
        const std::string line = "Some targets failed token registration; retrying in " + std::to_string(seconds) + "s.";
        // On the first pass the line is already there from the first start. On later passes it
        // appears once the restarted platform has come up with one target again.
        ASSERT_TRUE(pumpUntil([&] { return hasLine(state(), RunnerPlatform::linux, line); })) << line;
        failTwo();
        const auto n = linux->calls().size();
        // Goes to just before the retry is due, for example 2.9 of 3 s, and finds nothing called;
        // the remaining 0.1 s sets it off. This proves the delay from both sides.
        dispatcher.advance(Seconds(seconds - 0.1));
        linux->flush();
        dispatcher.runUntilIdle();
        EXPECT_EQ(linux->calls().size(), n);
        dispatcher.advance(Seconds(0.1));
        ASSERT_TRUE(pumpUntil([&] { return linux->calls().size() == n + 2; }));  // stop, start
        ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    }
    // Well past 24 s, which would be the next step of the doubling, so a fourth retry would have
    // shown itself.
    dispatcher.advance(Seconds(100));
    linux->flush();
    dispatcher.runUntilIdle();
    // One start and three restarts. Each start obtained one token, which gives the four tokens
    // counted next.
    EXPECT_EQ(linux->operations(), (std::vector<std::string>{"start", "stop", "start", "stop", "start", "stop", "start"}));
    EXPECT_EQ(server.runner_tokens().size(), 4u);
    for (const auto& call : linux->calls()) EXPECT_TRUE(call.operation != "start" || call.tokens.size() == 1u);
}

TEST_F(Coordinator, EveryTokenRequestFailing) {
    config.macOSEnabled = false;
    // With a single target, one failure means that no token at all was obtained. Unlike a partial
    // failure, this leaves nothing to start with.
    server.control("POST", "faults", {{"method", "POST"}, {"path", "/v1/runners/github/registration-token"},
                                       {"status", 503}, {"detail", "down"}, {"times", 1}});
    // Must exist before the start so that the message is captured.
    platform::log::CaptureLogs logs;
    make();
    run(coordinator->apply(config, false));
    auto s = state();
    // The broker's error is shown in three places: as the phase, as a line in the platform's log
    // and in the application's log. The engine is not called.
    EXPECT_EQ(s.linux.phase, failed("Runner broker failed (HTTP 503): down"));
    EXPECT_TRUE(hasLine(s, RunnerPlatform::linux, "Error: Runner broker failed (HTTP 503): down"));
    EXPECT_TRUE(linux->calls().empty());
    EXPECT_EQ(logs->messages("runners"),
              (std::vector<std::string>{"starting linux runner failed: Runner broker failed (HTTP 503): down"}));
}

TEST_F(Coordinator, ASecondStartWhileTheFirstWaitsOnTheBrokerOwnsThePlatform) {
    config.macOSEnabled = false;
    make();
    // Holds the configuration request back for a time, so that a second start can come in while
    // the first is suspended on it.
    server.control("POST", "faults", {{"method", "GET"}, {"path", "/v1/runners/github/config"}, {"delayMs", 1500}});
    auto first = platform::dispatch::spawn(dispatcher.main(), coordinator->startPlatform(RunnerPlatform::linux, false));
    // This phase shows that the first start has reached the broker. Starting the second before
    // that would not test the overlap.
    ASSERT_TRUE(pumpUntil([&] { return state().linux.phase == preparing("Discovering repositories\u2026"); }));
    auto second = platform::dispatch::spawn(dispatcher.main(), coordinator->startPlatform(RunnerPlatform::linux, false));
    ASSERT_TRUE(pumpUntil([&] { return first.isFinished() && second.isFinished(); }));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    // One engine start and one token in all: a start that finds, after its wait, that it no longer
    // owns the platform gives up before it requests a token.
    EXPECT_EQ(linux->operations(), (std::vector<std::string>{"start"}));
    EXPECT_EQ(server.runner_tokens().size(), 1u);
}

TEST_F(Coordinator, ARestartWhileDisabledOnlyStopsTheEngine) {
    startBoth();
    // Changes only the test's copy; the coordinator gets it with the apply below, in the middle of
    // the restart.
    config.enabled = false;
    // The configuration is switched off under a restart: the engine is stopped, nothing more.
    linux->script("stop", ScriptedEngine::Step::holding());
    auto restart = platform::dispatch::spawn(dispatcher.main(), coordinator->startPlatform(RunnerPlatform::linux, true));
    ASSERT_TRUE(pumpUntil([&] { return linux->held() == 1; }));
    auto off = platform::dispatch::spawn(dispatcher.main(), coordinator->apply(config, false));
    // The stop of macOS shows that the new configuration has taken effect while the stop of Linux
    // is still held. Releasing it earlier could let the restart go on under the old settings.
    ASSERT_TRUE(pumpUntil([&] { return linux->held() == 1 && macos->operations().size() == 1; }));
    linux->release();
    ASSERT_TRUE(pumpUntil([&] { return restart.isFinished() && off.isFinished(); }));
    // The number of stops is left open, as both the restart and the switch-off may ask for one.
    // What counts is that no start follows.
    for (const auto& op : linux->operations()) EXPECT_EQ(op, "stop");
    EXPECT_EQ(state().linux.phase, RunnerPhase::stopped());
}

TEST_F(Coordinator, AStandbyThatFails) {
    broker({{"webhookConfigured", true}, {"targets", targetsJSON({"acme/widget"})}});
    config.macOSEnabled = false;
    // A scripted step is used up by one call, so this makes the first standby fail and lets the
    // next one succeed.
    linux->script("startStandby", ScriptedEngine::Step::failing("Docker is not running."));
    make();
    run(coordinator->apply(config, false));
    auto s = state();
    EXPECT_EQ(s.linux.phase, failed("Docker is not running."));
    EXPECT_TRUE(hasLine(s, RunnerPlatform::linux, "Error: Docker is not running."));
    Mode m = mode();
    // The mode follows the broker, not the outcome of the standby. The empty ready set is what
    // keeps the dispatch loop from claiming for this platform.
    EXPECT_TRUE(m.onDemandActive);
    EXPECT_TRUE(m.standbyReady.empty());
    // Still on demand: an unchanged apply does not switch back to listeners.
    linux->clearCalls();
    run(coordinator->apply(config, false));
    EXPECT_EQ(linux->operations(), (std::vector<std::string>{"startStandby"}));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    EXPECT_EQ(mode().standbyReady, Platforms{RunnerPlatform::linux});

    // A ready standby that fails on its restart leaves the ready set; the mode stays on demand.
    linux->script("startStandby", ScriptedEngine::Step::failing("Docker is not running."));
    run(coordinator->apply(config, true));
    EXPECT_EQ(state().linux.phase, failed("Docker is not running."));
    m = mode();
    EXPECT_TRUE(m.onDemandActive);
    EXPECT_TRUE(m.standbyReady.empty());
}

// ---- engine events ----------------------------------------------------------------------------------------------

TEST_F(Coordinator, ARunnerThatExitsRestartsWithBackOff) {
    config.macOSEnabled = false;
    make();
    run(coordinator->apply(config, false));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    linux->clearCalls();
    // Three exits with no complete start between them: 3, 6 and 12 s, each shown as the phase and logged.
    for (int seconds : {3, 6, 12}) {
        linux->emit(Event::exitedUnexpectedly(1));
        // The delay doubles from the base of 3 s, since the count is not reset between the exits.
        // The clock stands still in this loop, so each exit arrives while the previous retry still
        // sleeps and replaces it.
        ASSERT_TRUE(pumpUntil([&] {
            return state().linux.phase == preparing("Restarting in " + std::to_string(seconds) + "s\u2026");
        }));
        EXPECT_TRUE(hasLine(state(), RunnerPlatform::linux,
                            "Runner exited (status 1); restarting in " + std::to_string(seconds) + "s."));
    }
    // Only the last retry runs, 12 s later, and starts without stopping the engine first.
    dispatcher.advance(Seconds(11.5));
    // The 11.5 s have passed the times of the replaced 3 s and 6 s retries, so either would have
    // called the engine by now.
    linux->flush();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(linux->calls().empty());
    dispatcher.advance(Seconds(0.5));
    ASSERT_TRUE(pumpUntil([&] { return linux->operations() == std::vector<std::string>{"start"}; }));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    // That start brought every target up: the next exit waits 3 s again.
    linux->emit(Event::exitedUnexpectedly(2));
    ASSERT_TRUE(pumpUntil([&] { return state().linux.phase == preparing("Restarting in 3s\u2026"); }));
}

TEST_F(Coordinator, ARetryBaseBelowOneSecondShowsOneSecond) {
    config.macOSEnabled = false;
    make(0.2);
    run(coordinator->apply(config, false));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    linux->clearCalls();
    linux->emit(Event::exitedUnexpectedly(1));
    // Only the text is raised to one second. The sleep itself stays at 0.2 s, as the start after
    // advancing by that much shows.
    ASSERT_TRUE(pumpUntil([&] { return state().linux.phase == preparing("Restarting in 1s\u2026"); }));
    dispatcher.advance(Seconds(0.2));
    ASSERT_TRUE(pumpUntil([&] { return linux->operations() == std::vector<std::string>{"start"}; }));
}

TEST_F(Coordinator, ListenerExits) {
    config.macOSEnabled = false;
    make();
    run(coordinator->apply(config, false));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    linux->clearCalls();

    // During a job: one line, no retry; the job's end restarts the platform.
    linux->emit(Event::phase(running("[acme/widget] build")));
    linux->emit(Event::targetExitedUnexpectedly("acme/widget", 3));
    ASSERT_TRUE(pumpUntil([&] {
        return hasLine(state(), RunnerPlatform::linux,
                       "[acme/widget] listener exited (status 3); will recover once current job finishes.");
    }));
    // Longer than any delay a retry could have here, so the empty call list means that none was
    // scheduled. A restart at this point would have cut off the running job.
    dispatcher.advance(Seconds(100));
    EXPECT_TRUE(linux->calls().empty());
    linux->emit(Event::jobCompleted({"[acme/widget] build", "Succeeded", {}}));
    // The engine is stopped first because only one listener ended and the rest of it may still
    // run. After an exit of the whole runner there is nothing to stop, and the platform only
    // starts.
    ASSERT_TRUE(pumpUntil([&] { return linux->operations() == std::vector<std::string>{"stop", "start"}; }));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    EXPECT_EQ(state().linux.lastJob->name, "[acme/widget] build");
    linux->clearCalls();

    // While idle: a retry with restart.
    linux->emit(Event::targetExitedUnexpectedly("acme/widget", 4));
    ASSERT_TRUE(pumpUntil([&] {
        return hasLine(state(), RunnerPlatform::linux, "[acme/widget] listener exited (status 4); recovering in 3s.");
    }));
    // The platform still serves its other listeners in principle, so the recovery appears only in
    // the log and the phase is not replaced by a countdown.
    EXPECT_EQ(state().linux.phase, idle());
    dispatcher.advance(Seconds(3));
    ASSERT_TRUE(pumpUntil([&] { return linux->operations() == std::vector<std::string>{"stop", "start"}; }));
}

TEST_F(Coordinator, ExitsOnBatteryAndAfterSwitchingOff) {
    startBoth();
    // Only the files change here. The coordinator has not been told, so the handling of the exit
    // has to read the power source itself.
    setPower(false);
    linux->emit(Event::exitedUnexpectedly(1));
    ASSERT_TRUE(platformIs<RunnerPhase::PausedBattery>(RunnerPlatform::linux));
    dispatcher.advance(Seconds(100));
    linux->flush();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(linux->calls().empty());  // no retry

    // macOS switched off while the apply waits on the broker, before its stop: its exit leaves it stopped.
    setPower(true);
    server.control("POST", "faults", {{"method", "GET"}, {"path", "/v1/runners/github/config"}, {"delayMs", 3000}});
    // The apply below takes over these settings before it waits for the broker. The exit that
    // arrives meanwhile is therefore judged by them and not by the earlier ones.
    config.macOSEnabled = false;
    const auto from = published();
    auto applying = platform::dispatch::spawn(dispatcher.main(), coordinator->apply(config, false));
    dispatcher.runUntilIdle();  // the apply now waits on the broker for 3 s
    macos->emit(Event::exitedUnexpectedly(1));
    ASSERT_TRUE(platformIs<RunnerPhase::Stopped>(RunnerPlatform::macos));
    // Confirms that the exit was handled during the wait. If the apply had already finished, its
    // own stop could have explained the stopped phase.
    EXPECT_FALSE(applying.isFinished());
    ASSERT_TRUE(pumpUntil([&] { return applying.isFinished(); }));
    // Stopped already, the apply has nothing left to stop.
    EXPECT_EQ(phaseLabels(publishedSince(from), RunnerPlatform::macos), (std::vector<std::string>{"Stopped"}));
    for (const auto& line : state().macos.recentLogs) EXPECT_EQ(line.find("restarting"), std::string::npos) << line;
}

TEST_F(Coordinator, EventsOfAnOldGenerationChangeNothing) {
    startBoth();
    // The retry back to back: only the second runs.
    linux->emit(Event::exitedUnexpectedly(1));
    linux->emit(Event::exitedUnexpectedly(2));
    // Six seconds show that both exits were counted, and the wait for them also makes sure that
    // the second has replaced the first retry.
    ASSERT_TRUE(pumpUntil([&] { return state().linux.phase == preparing("Restarting in 6s\u2026"); }));
    // The moment at which the first retry would have been due. Three more seconds complete the six
    // of the second.
    dispatcher.advance(Seconds(3));
    linux->flush();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(linux->calls().empty());
    dispatcher.advance(Seconds(3));
    ASSERT_TRUE(pumpUntil([&] { return linux->operations() == std::vector<std::string>{"start"}; }));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    dispatcher.advance(Seconds(100));
    EXPECT_EQ(linux->operations(), std::vector<std::string>{"start"});

    // Stopped: the old start's callback no longer counts, not even for the log.
    run(coordinator->stopPlatform(RunnerPlatform::macos, RunnerPhase::stopped()));
    const auto before = state();
    const auto count = published();
    macos->emit(Event::log("late line"));
    macos->emit(Event::exitedUnexpectedly(9));
    macos->flush();
    dispatcher.advance(Seconds(100));
    // Checks the number of publications as well as the state: an ignored event must not publish an
    // unchanged state either.
    EXPECT_EQ(published(), count);
    EXPECT_EQ(state().macos, before.macos);
}

TEST_F(Coordinator, ALinuxTargetThatFailsToRegisterLeavesTheRunningList) {
    config.macOSEnabled = false;
    broker({{"targets", targetsJSON({"acme/widget", "acme/tool"})}});
    make();
    // The running list then differs from the identity list: an unchanged apply, and the next sync, restart
    // the platform.
    const std::function<Task<void>()> operations[] = {[&] { return coordinator->apply(config, false); },
                                                      [&] { return coordinator->syncTargetsIfNeeded(); }};
    for (const auto& operation : operations) {
        // The container reports the failure by slug after its start returned.
        linux->script("start", ScriptedEngine::Step::emitting({Event::phase(idle())}));
        run(coordinator->apply(config, true));
        ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
        linux->clearCalls();
        // The engine names the target by its slug, "repo-acme__widget" for the repository
        // acme/widget, so the coordinator has to match the slug to the target before it can take
        // it out of its list.
        linux->emit(Event::targetRegistrationFailed("repo-acme__widget"));
        // Lets the coordinator handle the report first. Otherwise the operation below would find
        // the two lists equal and restart nothing.
        linux->flush();
        dispatcher.runUntilIdle();
        run(operation());
        ASSERT_TRUE(pumpUntil([&] { return linux->operations() == std::vector<std::string>{"stop", "start"}; }));
        // The restart asks for both targets again, so the one that failed gets another chance to
        // register.
        EXPECT_EQ(linux->calls().back().tokens.size(), 2u);
        ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    }
}

// ---- hosts, stopping and lifetime -------------------------------------------------------------------------------

TEST_F(Coordinator, MacOSRunnersNeedAMac) {
    // The engine for macOS is still handed over; it is the host's description that keeps the
    // coordinator from using it.
    make(3.0, "linux");
    run(coordinator->apply(config, false));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    auto s = state();
    EXPECT_EQ(s.macos.phase, RunnerPhase::stopped());
    EXPECT_EQ(s.macos.recentLogs, (std::vector<std::string>{"macOS runners need a Mac; this computer runs Linux."}));
    EXPECT_TRUE(macos->calls().empty());
    EXPECT_EQ(server.runner_tokens().size(), 1u);  // Linux's only
    // Again: no second line, nothing published for macOS.
    run(coordinator->apply(config, true));
    // Even a forced apply repeats neither the line nor the start, so regular applies do not fill
    // the log.
    EXPECT_EQ(state().macos.recentLogs.size(), 1u);
    EXPECT_TRUE(macos->calls().empty());
}

TEST_F(Coordinator, StopAllWhileAStartWaitsOnTheBroker) {
    make();
    server.control("POST", "faults", {{"method", "GET"}, {"path", "/v1/runners/github/config"}, {"delayMs", 1500}});
    server.control("DELETE", "requests");
    auto starting = platform::dispatch::spawn(dispatcher.main(), coordinator->startPlatform(RunnerPlatform::linux, false));
    ASSERT_TRUE(pumpUntil([&] { return state().linux.phase == preparing("Discovering repositories\u2026"); }));
    // The phase passed in is the one both platforms end in. A pause and a plain stop therefore
    // take the same path and differ only in what is shown.
    run(coordinator->stopAll(paused()));
    ASSERT_TRUE(pumpUntil([&] { return starting.isFinished(); }));
    dispatcher.advance(Seconds(10));
    auto s = state();
    // The start comes back from the broker after the stop and finds itself outdated. It must not
    // put its own phase over the pause or go on to request a token.
    EXPECT_EQ(s.linux.phase, paused());
    EXPECT_EQ(s.macos.phase, paused());
    // The engine is told to stop although its start never reached it: stopAll does not depend on
    // how far a start has come.
    EXPECT_EQ(linux->operations(), std::vector<std::string>{"stop"});
    EXPECT_EQ(server.runner_tokens().size(), 0u) << server.runner_tokens().dump() << ::testing::PrintToString(s.linux.recentLogs);
}

TEST_F(Coordinator, DroppingTheLastReferenceEndsItsWork) {
    config.macOSEnabled = false;
    make();
    run(coordinator->apply(config, false));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    linux->emit(Event::exitedUnexpectedly(1));  // a retry sleeps
    ASSERT_TRUE(pumpUntil([&] { return state().linux.phase == preparing("Restarting in 3s\u2026"); }));
    server.control("POST", "faults",
                   {{"method", "POST"}, {"path", "/v1/runners/github/registration-token"}, {"delayMs", 1000}});
    server.control("DELETE", "requests");
    auto starting = platform::dispatch::spawn(dispatcher.main(), coordinator->startPlatform(RunnerPlatform::macos, false));
    // Two kinds of work are now unfinished: a retry asleep on the clock and a start waiting for
    // the server's reply.
    ASSERT_TRUE(pumpUntil([&] { return state().macos.phase == preparing("Requesting runner token (1)\u2026"); }));
    linux->clearCalls();
    coordinator.reset();
    // The engines are freed although the clock has not moved, so the sleeping retry does not keep
    // the coordinator alive. No held call is released here either, unlike in the teardown.
    ASSERT_TRUE(pumpUntil([&] { return starting.isFinished() && linux.use_count() == 1 && macos.use_count() == 1; }));
    // Passes the time of the sleeping retry and shows that it finds nothing left to start.
    dispatcher.advance(Seconds(100));
    EXPECT_TRUE(linux->calls().empty());
    EXPECT_TRUE(macos->calls().empty());
}

// ---- power source and unregistering -----------------------------------------------------------------------------

TEST_F(Coordinator, ThePowerSourcePausesAndResumes) {
    config.macOSEnabled = false;
    make();
    run(coordinator->apply(config, false));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    // On battery: one publication for the power source, then each platform through stopping to the pause.
    setPower(false);
    auto from = published();
    run(coordinator->evaluatePowerSource());
    auto list = publishedSince(from);
    ASSERT_FALSE(list.empty());
    EXPECT_FALSE(list[0].onACPower);
    // The first publication carries the power change alone, with Linux still idle; the phases
    // follow in later ones. This also explains the leading Idle and Stopped labels below.
    EXPECT_EQ(list[0].linux.phase, idle());
    EXPECT_EQ(phaseLabels(list, RunnerPlatform::linux), (std::vector<std::string>{"Idle", "Stopping\u2026", "Paused (battery)"}));
    EXPECT_EQ(phaseLabels(list, RunnerPlatform::macos), (std::vector<std::string>{"Stopped", "Stopping\u2026", "Paused (battery)"}));
    // Still on battery: nothing published.
    from = published();
    run(coordinator->evaluatePowerSource());
    EXPECT_EQ(published(), from);
    // Back on AC: Linux starts again, macOS (disabled) stays paused.
    setPower(true);
    linux->clearCalls();
    run(coordinator->evaluatePowerSource());
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    // The pause had already stopped the engine, so coming back needs a start and no stop.
    EXPECT_EQ(linux->operations(), std::vector<std::string>{"start"});
    EXPECT_EQ(state().macos.phase, paused());
}

TEST_F(Coordinator, UnregisteringInPersistentMode) {
    broker({{"targets", targetsJSON({"acme/widget", "org:acme"})}});
    startBoth();
    // An empty result means there is nothing to tell the user; otherwise it holds the message.
    EXPECT_EQ(run(coordinator->unregisterAll()), std::nullopt);
    auto s = state();
    EXPECT_EQ(s.linux.phase, RunnerPhase::stopped());
    EXPECT_TRUE(hasLine(s, RunnerPlatform::linux, "Unregistered Linux runner from 2 target(s)."));
    EXPECT_TRUE(hasLine(s, RunnerPlatform::macos, "Unregistered macOS runner from 2 target(s)."));
    ASSERT_EQ(linux->calls().back().operation, "unregister");
    // One removal token for each target, handed over in a single call.
    EXPECT_EQ(linux->calls().back().tokens.size(), 2u);

    // Every removal token refused while the broker still lists the Linux runner: Linux fails.
    server.set_remote_runners(account.sub, "acme/widget",
                              json::array({{{"id", 1}, {"name", config.linuxRunnerName()}, {"os", "Linux"},
                                            {"status", "online"}, {"busy", false}, {"labels", json::array()}}}));
    server.control("POST", "faults", {{"method", "POST"}, {"path", "/v1/runners/github/remove-token"}, {"status", 503},
                                       {"detail", "down"}, {"times", 2}});
    auto text = run(coordinator->unregisterAll());
    ASSERT_TRUE(text.has_value());
    // The message names the platform, the target and the broker's reason. Only its beginning is
    // compared, which leaves open what follows for the second target.
    EXPECT_TRUE(text->starts_with("Could not unregister: Linux: acme/widget: Runner broker failed (HTTP 503): down")) << *text;
    EXPECT_TRUE(std::holds_alternative<RunnerPhase::Failed>(state().linux.phase.value));
}

TEST_F(Coordinator, UnregisteringForgivesTargetsWithoutThisRunner) {
    broker({{"targets", targetsJSON({"acme/a", "acme/b", "acme/c"})}});
    startBoth();
    // One of three removal tokens refused: not reported; Linux removes the other two.
    server.control("POST", "faults", {{"method", "POST"}, {"path", "/v1/runners/github/remove-token"}, {"status", 503},
                                       {"times", 1}});
    // Nothing is reported although one target failed: the broker lists no runner of this name
    // there, so there was nothing left to remove.
    EXPECT_EQ(run(coordinator->unregisterAll()), std::nullopt);
    auto s = state();
    // Linux is unregistered first and meets the only fault, which leaves it two tokens. macOS
    // finds the broker working again and gets all three.
    EXPECT_TRUE(hasLine(s, RunnerPlatform::linux, "Unregistered Linux runner from 2 target(s)."));
    EXPECT_TRUE(hasLine(s, RunnerPlatform::macos, "Unregistered macOS runner from 3 target(s)."));
    EXPECT_EQ(s.linux.phase, RunnerPhase::stopped());

    // Every one refused while the broker lists only runners of other names: both already absent, no message.
    for (const char* target : {"acme/a", "acme/b", "acme/c"})
        server.set_remote_runners(account.sub, target,
                                  json::array({{{"id", 7}, {"name", "elsewhere-linux"}, {"os", "Linux"},
                                                {"status", "online"}, {"busy", false}, {"labels", json::array()}}}));
    // Six failures cover three targets on each of the two platforms.
    server.control("POST", "faults", {{"method", "POST"}, {"path", "/v1/runners/github/remove-token"}, {"status", 503},
                                       {"times", 6}});
    linux->clearCalls();
    EXPECT_EQ(run(coordinator->unregisterAll()), std::nullopt);
    s = state();
    EXPECT_EQ(logOf(s, RunnerPlatform::linux).back(), "Linux runner already absent on GitHub.");
    EXPECT_EQ(logOf(s, RunnerPlatform::macos).back(), "macOS runner already absent on GitHub.");
    EXPECT_EQ(s.macos.phase, RunnerPhase::stopped());
    // Without a single token the engine has nothing to unregister with, so it is only stopped.
    EXPECT_EQ(linux->operations(), (std::vector<std::string>{"stop"}));
}

TEST_F(Coordinator, UnregisteringOnDemandOnlyStops) {
    onDemand();
    startBoth();
    server.control("DELETE", "requests");
    EXPECT_EQ(run(coordinator->unregisterAll()), std::nullopt);
    auto s = state();
    // On-demand runners leave GitHub by themselves after their job, so there is no registration to
    // take back and no removal token to request.
    EXPECT_EQ(logOf(s, RunnerPlatform::linux).back(),
              "Stopped on-demand Linux runner (ephemeral runners auto-unregister on GitHub).");
    EXPECT_EQ(logOf(s, RunnerPlatform::macos).back(),
              "Stopped on-demand macOS runner (ephemeral runners auto-unregister on GitHub).");
    EXPECT_EQ(s.linux.phase, RunnerPhase::stopped());
    EXPECT_EQ(linux->operations(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(macos->operations(), (std::vector<std::string>{"stop"}));
    // The list holds tokens of both kinds, so this shows that the standbys had not requested
    // registration tokens either; those come with a claimed job.
    EXPECT_TRUE(server.runner_tokens().empty());
    const Mode m = mode();
    // The broker still has its webhook, so the mode stays, but the loop is gone and no new job is
    // claimed after the stop.
    EXPECT_TRUE(m.onDemandActive);
    EXPECT_FALSE(m.dispatchTask.has_value());
}

// ---- an unregistration is not cut short -------------------------------------------------------------------------

TEST_F(Coordinator, AnUnregistrationIsNotCutShort) {
    startBoth();
    // "Unregister All" applies the disabled settings at once, and a sync tick comes while the removal runs.
    linux->script("unregister", ScriptedEngine::Step::holding());
    auto unregistering = spawn(coordinator->unregisterAll());
    ASSERT_TRUE(pumpUntil([&] { return linux->held() == 1; }));
    // A copy, so that the fixture's own configuration stays enabled.
    GitHubRunnerConfig off = config;
    off.enabled = false;
    auto applying = spawn(coordinator->apply(off, false));
    auto tick = spawn(coordinator->syncTargetsIfNeeded());
    auto power = spawn(coordinator->evaluatePowerSource());
    // Lets the three operations go as far as they can. That they are unfinished afterwards means
    // they wait for the unregistration, not merely that they had no turn.
    dispatcher.runUntilIdle();
    EXPECT_FALSE(applying.isFinished());
    EXPECT_FALSE(tick.isFinished());
    EXPECT_FALSE(power.isFinished());
    EXPECT_EQ(linux->operations(), (std::vector<std::string>{"unregister"}));
    // macOS has not been touched yet: the platforms are unregistered one after the other, and
    // Linux is still held.
    EXPECT_TRUE(macos->calls().empty());

    linux->release();
    ASSERT_TRUE(pumpUntil([&] { return unregistering.isFinished() && applying.isFinished() && tick.isFinished(); }));
    EXPECT_EQ(unregistering.get(), std::nullopt);
    // The removal ended before the stop that the disabled settings caused; nothing started.
    EXPECT_EQ(linux->finished(), (std::vector<std::string>{"unregister", "stop"}));
    // Uses the list of calls that have ended, not of those begun, since the point is that the
    // removal was complete before the stop.
    EXPECT_EQ(macos->finished(), (std::vector<std::string>{"unregister", "stop"}));
    const auto s = state();
    EXPECT_EQ(s.linux.phase, RunnerPhase::stopped());
    EXPECT_EQ(s.macos.phase, RunnerPhase::stopped());
}

TEST_F(Coordinator, ASyncThatBeganBeforeAnUnregistrationStartsNothing) {
    make();
    // The sync waits on the broker's configuration while the unregistration begins.
    server.control("POST", "faults", {{"method", "GET"}, {"path", "/v1/runners/github/config"}, {"delayMs", 1000}});
    auto tick = spawn(coordinator->syncTargetsIfNeeded());
    // Brings the sync to its wait for the broker, so that it really began before the
    // unregistration.
    dispatcher.runUntilIdle();
    linux->script("unregister", ScriptedEngine::Step::holding());
    auto unregistering = spawn(coordinator->unregisterAll());
    // The sync receives its targets and finishes while the removal is still held, which is when a
    // careless start would slip in between.
    ASSERT_TRUE(pumpUntil([&] { return linux->held() == 1 && tick.isFinished(); }));
    linux->release();
    ASSERT_TRUE(pumpUntil([&] { return unregistering.isFinished(); }));
    // Neither engine may have been started at any time, not even if a later stop covered it up.
    for (const auto& engine : {linux, macos})
        for (const auto& op : engine->operations()) EXPECT_NE(op, "start");
    EXPECT_EQ(state().linux.phase, RunnerPhase::stopped());
    // Afterwards a sync starts the platforms again.
    run(coordinator->syncTargetsIfNeeded());
    ASSERT_TRUE(bothAre<RunnerPhase::Idle>());
}

// ---- maintenance ------------------------------------------------------------------------------------------------

TEST_F(Coordinator, OnBatteryWithoutPausingOnlyThePowerChangeIsShown) {
    config.pauseOnBattery = false;
    startBoth();
    setPower(false);
    const auto from = published();
    run(coordinator->evaluatePowerSource());
    const auto list = publishedSince(from);
    // With pausing switched off the power source is still watched and shown, in exactly one
    // publication, and the platforms are left alone.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].onACPower);
    EXPECT_EQ(list[0].linux.phase, idle());
    EXPECT_TRUE(linux->calls().empty());
    EXPECT_TRUE(macos->calls().empty());
}

TEST_F(Coordinator, SyncFollowsTheBrokersTargets) {
    startBoth();
    // The same targets: one publication, nothing restarts.
    auto from = published();
    run(coordinator->syncTargetsIfNeeded());
    // The sync publishes once for what it fetched, even when nothing changed, and touches no
    // engine.
    EXPECT_EQ(published(), from + 1);
    EXPECT_TRUE(linux->calls().empty());
    EXPECT_TRUE(macos->calls().empty());

    // A target added while Linux runs a job: Linux waits for the job, macOS restarts.
    linux->emit(Event::phase(running("[acme/widget] build")));
    // The job must be known first, because the sync decides by the phase whether to restart a
    // platform now or later.
    ASSERT_TRUE(platformIs<RunnerPhase::RunningJob>(RunnerPlatform::linux));
    broker({{"targets", targetsJSON({"acme/widget", "acme/tool"})}});
    run(coordinator->syncTargetsIfNeeded());
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::macos));
    EXPECT_TRUE(hasLine(state(), RunnerPlatform::linux,
                        "Runner configuration changed on GitHub; will sync once current job finishes."));
    // The postponed sync is remembered here. Without this entry the end of the job would have no
    // reason to restart Linux.
    EXPECT_EQ(mode().pendingTargetSync, Platforms{RunnerPlatform::linux});
    EXPECT_TRUE(linux->calls().empty());
    EXPECT_EQ(macos->operations(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(macos->calls().back().tokens.size(), 2u);
    // The job's end carries out the sync.
    linux->emit(Event::jobCompleted({"[acme/widget] build", "Succeeded", {}}));
    ASSERT_TRUE(pumpUntil([&] { return linux->operations() == std::vector<std::string>{"stop", "start"}; }));
    // The restart after the job uses the new list with both targets, not the one known when the
    // job began.
    EXPECT_EQ(linux->calls().back().tokens.size(), 2u);
}

TEST_F(Coordinator, SyncSwitchesToOnDemandAndThenOnlyWakesTheLoop) {
    startBoth();
    linux->emit(Event::phase(running("[acme/widget] build")));
    ASSERT_TRUE(platformIs<RunnerPhase::RunningJob>(RunnerPlatform::linux));
    onDemand();
    run(coordinator->syncTargetsIfNeeded());
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::macos));
    // macOS is free and changes at once from its listeners to a standby. The loop can already run
    // for it while Linux is still finishing its job in the old mode.
    EXPECT_EQ(macos->operations(), (std::vector<std::string>{"stop", "startStandby"}));
    EXPECT_TRUE(linux->calls().empty());
    Mode m = mode();
    EXPECT_TRUE(m.onDemandActive);
    EXPECT_EQ(m.pendingTargetSync, Platforms{RunnerPlatform::linux});
    ASSERT_TRUE(m.dispatchTask.has_value());

    // Unchanged on demand: a sync only ensures the loop (here: starts it again after it ended) and wakes it.
    m.dispatchTask->cancel();
    // The loop clears its handle when it ends, so the handle is read afresh on each pass; the copy
    // in `m` would stay set.
    ASSERT_TRUE(pumpUntil([&] { return !mode().dispatchTask.has_value(); }));
    macos->clearCalls();
    const auto from = published();
    run(coordinator->syncTargetsIfNeeded());
    // One publication and no engine calls, so starting the loop again does not disturb a standby
    // that is ready.
    EXPECT_EQ(published(), from + 1);
    EXPECT_TRUE(mode().dispatchTask.has_value());
    EXPECT_TRUE(linux->calls().empty());
    EXPECT_TRUE(macos->calls().empty());
}

TEST_F(Coordinator, BrokerStatusAndRemoteRunners) {
    const json runner = {{"id", 1}, {"name", "box-linux"}, {"os", "Linux"}, {"status", "online"},
                         {"busy", false},  {"labels", json::array()}};
    server.set_remote_runners(account.sub, "acme/widget", json::array({runner}));
    make();
    run(coordinator->refreshBrokerStatus(std::nullopt));
    EXPECT_EQ(state().remoteRunnersByTarget.at("acme/widget").size(), 1u);
    // Not configured on the server: no runner lists.
    broker({{"configured", false}, {"targets", targetsJSON({"acme/widget"})}});
    run(coordinator->refreshBrokerStatus(std::nullopt));
    EXPECT_TRUE(state().remoteRunnersByTarget.empty());
    // On demand: no lists either, and none is asked for.
    onDemand();
    // Cleared after the earlier refreshes, which did ask for a runner list, so that only requests
    // of the on-demand refresh are examined.
    server.control("DELETE", "requests");
    run(coordinator->refreshBrokerStatus(std::nullopt));
    EXPECT_TRUE(state().remoteRunnersByTarget.empty());
    const json log = server.control("GET", "requests");
    for (const auto& r : log["requests"]) EXPECT_NE(r["path"], "/v1/runners/github/runners") << r.dump();
}

// ---- claim back-off and the loop's lifetime (virtual clock) -----------------------------------------------------

TEST_F(Coordinator, FailingClaimsBackOff) {
    onDemand();
    config.macOSEnabled = false;
    struct Case {
        double base;
        std::vector<double> waits;
    };
    // The waits double up to a limit of 30 s: after 16 comes 30 and not 32. A base of 3 s begins
    // at 2 s, a base of 1 s at 1 s.
    const Case cases[] = {{3.0, {2, 4, 8, 16, 30}}, {1.0, {1, 2, 4, 8, 16, 30}}};
    auto seconds = [](platform::dispatch::Date a, platform::dispatch::Date b) {
        return std::chrono::duration<double>(b - a).count();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        // Ends the loop of the case before, whose claims would otherwise use up the faults meant
        // for this one. On the first pass there is no coordinator yet.
        dropCoordinator();
        make(Timing{c.base, 1});
        run(coordinator->apply(config, false));
        ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
        // A claim is open on the server; every claim after it fails, as many times as there are waits.
        ASSERT_TRUE(pumpUntil([&] { return claimOpenFor({"linux"}); }));
        // The open claim has the index first - 1, so the first one to fail has the index `first`.
        // With one claim so far, the failures of the first case are claims 1 to 5.
        const std::size_t first = claims->claimTimes().size();
        server.control("POST", "faults", {{"method", "POST"}, {"path", "/v1/runners/github/jobs/claim"},
                                           {"status", 503}, {"times", c.waits.size()}});
        // Each failure waits its time on the clock, no less, then claims again.
        auto waitsAfter = [&](std::size_t failed, double wait) {
            // Claims are numbered from 0, so failed + 1 returned claims include the one with the
            // index `failed`. For claim 1 this waits until two have returned.
            ASSERT_TRUE(pumpUntil([&] { return claims->claimsReturned() == failed + 1; }));
            // Brings the loop to its sleep before the clock moves. A sleep that began after the
            // advance would end later than the test expects.
            dispatcher.runUntilIdle();
            dispatcher.advance(Seconds(wait - 0.01));
            EXPECT_EQ(claims->claimTimes().size(), failed + 1);
            dispatcher.advance(Seconds(0.01));
            ASSERT_TRUE(pumpUntil([&] { return claims->claimTimes().size() == failed + 2; }));
            // The distance on the virtual clock is exact apart from rounding, since no time passes
            // while the server answers.
            const auto times = claims->claimTimes();
            EXPECT_NEAR(seconds(times[failed], times[failed + 1]), wait, 0.001);
        };
        for (std::size_t i = 0; i < c.waits.size(); ++i) waitsAfter(first + i, c.waits[i]);
        // That claim returns: the count starts again.
        const std::size_t open = first + c.waits.size();
        // This claim got through and waits on the server. The fault is set while it is open, so it
        // hits the next claim and not this one, and that failure waits the shortest time again.
        ASSERT_TRUE(pumpUntil([&] { return claimOpenFor({"linux"}); }));
        server.control("POST", "faults", {{"method", "POST"}, {"path", "/v1/runners/github/jobs/claim"},
                                           {"status", 503}, {"times", 1}});
        waitsAfter(open + 1, c.waits[0]);
    }
}

TEST_F(Coordinator, TheParkedLoopEndsWhenCancelledAndMakesWayForNewLabels) {
    onDemand();
    config.macOSEnabled = false;
    // One failure for each of the three applies below, so no standby ever becomes ready and the
    // loop stays parked throughout.
    for (int i = 0; i < 3; ++i) linux->script("startStandby", ScriptedEngine::Step::failing("Docker is not running."));
    make();
    run(coordinator->apply(config, false));
    ASSERT_TRUE(pumpUntil([&] { return mode().parked; }));
    // Both views are checked: the coordinator made no claim, and the server received none.
    EXPECT_TRUE(claims->claimTimes().empty());
    EXPECT_TRUE(server.runner_claims().empty());

    // Cancelled while parked: the cancellation wakes it and it ends, clearing its handle.
    auto loop = *mode().dispatchTask;
    loop.cancel();
    // A parked loop waits for a wake-up and not for a time, so it would never end if the
    // cancellation did not wake it as well.
    ASSERT_TRUE(pumpUntil([&] { return loop.isFinished(); }));
    Mode m = mode();
    EXPECT_FALSE(m.dispatchTask.has_value());
    EXPECT_FALSE(m.parked);

    // New extra labels while parked: the old loop ends and the new one's handle stays.
    run(coordinator->apply(config, false));
    ASSERT_TRUE(pumpUntil([&] { return mode().parked; }));
    // Kept so that the old loop can be watched after the coordinator has replaced its handle.
    auto old = *mode().dispatchTask;
    config.extraLabels = {"gpu"};
    run(coordinator->apply(config, false));
    // Both are needed: the old loop has ended and its successor has parked. Only then could the
    // old one's clean-up have removed the wrong handle.
    ASSERT_TRUE(pumpUntil([&] { return old.isFinished() && mode().parked; }));
    m = mode();
    ASSERT_TRUE(m.dispatchTask.has_value());
    // The tokens tell the two loops apart. A loop that ends may clear the handle only if it is
    // still its own, or the new loop would run without anyone able to cancel it.
    EXPECT_FALSE(m.dispatchTask->token() == old.token());
    EXPECT_FALSE(m.dispatchTask->isFinished());
    EXPECT_TRUE(claims->claimTimes().empty());
}

// ---- on-demand dispatch (system dispatcher) ---------------------------------------------------------------------

class Dispatch : public Harness<SystemDispatcher> {
protected:
    // Retries after 0.2 s, claims that wait 1 s and an idle timeout of 1 s, all in real time, so
    // that the suite gets through several rounds quickly.
    static constexpr Timing fast{0.2, 1, 1.0};

    // Both standbys ready, the loop claiming for both.
    void startOnDemand() {
        onDemand();
        startBoth(fast);
        // The loop may first claim for the one platform that was ready earlier, so this waits for
        // a claim that names both.
        ASSERT_TRUE(pumpUntil([&] { return claimOpenFor({"linux", "macos"}); }));
    }
    static std::string runningName(const RunnerPhase& phase) {
        auto* job = std::get_if<RunnerPhase::RunningJob>(&phase.value);
        return job ? job->name : "";
    }
    // Counts the attempts to run a job, including those that failed or were cancelled.
    std::size_t runs() {
        auto ops = linux->operations();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), "runEphemeralJob"));
    }
    // A Linux job queued while the next claim is held open after `change` goes back to the queue.
    void expectReleased(const std::function<void()>& change) {
        startOnDemand();
        claims->holdNextClaim();
        // The claim open at this moment has to end before the next one can park, which takes up to
        // the claim's wait.
        ASSERT_TRUE(pumpUntil([&] { return claims->holdingClaim(); }));
        // The parked claim already asks for Linux. Whatever changes now makes the job unwanted
        // only after the request was fixed, so the coordinator has to check again when the job
        // arrives.
        change();
        const auto id = queueJob("linux");
        claims->releaseClaim();
        // A release is counted only after a claim handed the job out, so this proves that it was
        // received and given back, and not that it was never claimed.
        ASSERT_TRUE(pumpUntil([&] { return jobOf(id)["releases"] == 1; }));
        const json job = jobOf(id);
        EXPECT_EQ(job["state"], "queued");
        EXPECT_EQ(job["claims"], 1);
        EXPECT_EQ(runs(), 0u);
    }
};

TEST_F(Dispatch, NoClaimUntilAStandbyIsReady) {
    onDemand();
    config.macOSEnabled = false;
    // Capitals on purpose: the claim carries the labels in lower case, as the comparison below
    // shows.
    config.extraLabels = {"GPU", "big-disk"};
    linux->script("startStandby", ScriptedEngine::Step::failing("Docker is not running."));
    make(fast);
    run(coordinator->apply(config, false));
    // Parked means that the loop runs but has no ready platform to claim for. Waiting for it rules
    // out that the loop merely had not started.
    ASSERT_TRUE(pumpUntil([&] { return mode().parked; }));
    EXPECT_TRUE(server.runner_claims().empty());
    EXPECT_TRUE(claims->claimTimes().empty());
    // The failed standby is started again and becomes ready: the woken loop claims for Linux alone.
    run(coordinator->apply(config, false));
    ASSERT_TRUE(pumpUntil([&] { return !server.runner_claims().empty(); }));
    const json claim = server.runner_claims()[0];
    EXPECT_EQ(claim["platforms"], json::array({"linux"}));
    json labels = json::array();
    for (auto label : config.effectiveLabels(RunnerPlatform::linux, currentRunnerArch())) {
        // The conversion to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char can have.
        std::transform(label.begin(), label.end(), label.begin(), [](unsigned char ch) { return std::tolower(ch); });
        labels.push_back(label);
    }
    EXPECT_EQ(claim["labels"], json({{"linux", labels}}));
    EXPECT_EQ(claim["waitSeconds"], 1);
}

TEST_F(Dispatch, AClaimedJobRunsOnItsPlatform) {
    startOnDemand();
    auto job = ScriptedEngine::Step::emitting({Event::phase(running("build")), Event::log("Running job build")});
    // The run stays open after its events, so the test can look at the state in the middle of the
    // job.
    job.hold = true;
    linux->script("runEphemeralJob", job);
    const auto id = queueJob("linux");
    ASSERT_TRUE(pumpUntil([&] { return linux->held() == 1; }));
    const auto call = linux->calls().back();
    ASSERT_EQ(call.operation, "runEphemeralJob");
    ASSERT_TRUE(call.job.has_value());
    EXPECT_EQ(call.job->jobId, id);
    EXPECT_EQ(call.job->target, "acme/widget");
    EXPECT_EQ(call.job->platform, RunnerPlatform::linux);
    EXPECT_EQ(call.idleTimeout, 1.0);
    bool issued = false;
    // The job brings its own registration token. The server's record confirms that it was issued
    // for this purpose and this target.
    for (const auto& t : server.runner_tokens())
        issued = issued || (t["digest"] == TokenHandoff::credentialDigest(call.job->registrationToken) &&
                            t["kind"] == "registration" && t["target"] == "acme/widget");
    EXPECT_TRUE(issued);
    ASSERT_TRUE(pumpUntil([&] {
        auto s = state();
        return runningName(s.linux.phase) == "build" && hasLine(s, RunnerPlatform::linux, "Running job build");
    }));
    // The busy set is what takes Linux out of the next claims, as the claim for macOS alone then
    // shows.
    EXPECT_EQ(mode().busyJobPlatforms, Platforms{RunnerPlatform::linux});
    // While it runs the claims ask for macOS alone; after it, for both again.
    ASSERT_TRUE(pumpUntil([&] { return claimOpenFor({"macos"}); }));
    linux->emit(Event::phase(idle()));
    linux->emit(Event::jobCompleted({"build", "Succeeded", {}}));
    // The events are delivered before the run is allowed to return, so the job's result is known
    // when its platform is freed.
    linux->flush();
    linux->release();
    ASSERT_TRUE(pumpUntil([&] {
        auto s = state();
        return s.linux.lastJob && s.linux.lastJob->name == "build" && s.linux.phase == idle();
    }));
    ASSERT_TRUE(pumpUntil([&] { return claimOpenFor({"linux", "macos"}); }));
    EXPECT_TRUE(mode().busyJobPlatforms.empty());
    // A job that ran stays claimed. Giving it back would let it be claimed and run a second time.
    EXPECT_EQ(jobOf(id)["state"], "claimed");
    EXPECT_EQ(jobOf(id)["releases"], 0);
    // The token must not reach the log, which is part of the published state.
    for (const auto& line : state().linux.recentLogs)
        EXPECT_EQ(line.find(call.job->registrationToken), std::string::npos) << line;
}

TEST_F(Dispatch, AJobForADisabledPlatformIsReleased) {
    expectReleased([&] {
        config.linuxEnabled = false;
        run(coordinator->apply(config, false));
        // Waits until Linux has stopped, so the job arrives at a platform that is already switched
        // off.
        ASSERT_TRUE(platformIs<RunnerPhase::Stopped>(RunnerPlatform::linux));
    });
}

TEST_F(Dispatch, AJobForABusyPlatformIsReleased) {
    expectReleased([&] { run(Access::markRunningClaimedJob(coordinator, RunnerPlatform::linux)); });
}

TEST_F(Dispatch, AJobArrivingOnBatteryIsReleased) {
    // Only the files change and nobody tells the coordinator. It has to read the power source when
    // the job arrives, before it gives it to the engine.
    expectReleased([&] { setPower(false); });
    // Claiming on would fetch the same job again and again while on battery, so the loop waits for
    // a wake-up instead.
    ASSERT_TRUE(pumpUntil([&] { return mode().parked; }));
    // Giving the job back does not pause the platform; that is left to the power evaluation or an
    // apply.
    EXPECT_EQ(state().linux.phase, idle());
}

TEST_F(Dispatch, ARunThatFailsOrIsCancelledIsReleased) {
    startOnDemand();
    // The job comes back after each release: the first run fails, the second is cancelled, the third runs.
    linux->script("runEphemeralJob", ScriptedEngine::Step::failing("Runner registration failed."));
    ScriptedEngine::Step cancelled;
    cancelled.outcome = ScriptedEngine::Outcome::cancel;
    linux->script("runEphemeralJob", cancelled);
    // The third run is held so that the counts can be read while nothing changes.
    linux->script("runEphemeralJob", ScriptedEngine::Step::holding());
    const auto id = queueJob("linux");
    ASSERT_TRUE(pumpUntil([&] { return linux->held() == 1; }));
    EXPECT_EQ(runs(), 3u);
    const json job = jobOf(id);
    // Three claims and two releases: each unsuccessful run gave the job back once, and the third
    // still has it.
    EXPECT_EQ(job["releases"], 2);
    EXPECT_EQ(job["claims"], 3);
    const auto log = state().linux.recentLogs;
    // The failure is logged and the cancellation is not, although both release the job.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.find("on-demand job failed") != std::string::npos; }),
              1);
    EXPECT_TRUE(hasLine(state(), RunnerPlatform::linux,
                        "[acme/widget] on-demand job failed to start: Runner registration failed."));
    EXPECT_EQ(state().linux.phase, idle());
}

TEST_F(Dispatch, AfterAJobItsPlatformSyncsOrPauses) {
    startOnDemand();
    linux->script("runEphemeralJob", ScriptedEngine::Step::holding());
    queueJob("linux");
    ASSERT_TRUE(pumpUntil([&] { return linux->held() == 1; }));
    // Removes the start of the job from the list, so the empty list checked further down means
    // that nothing touched Linux during its run.
    linux->clearCalls();
    macos->clearCalls();
    // The broker leaves on-demand mode during the job: macOS restarts now, Linux once its job has ended.
    broker({{"targets", targetsJSON({"acme/widget"})}});
    // Linux shows no running job in its phase, as the script emits none. The sync spares it
    // because of the claim's bookkeeping.
    run(coordinator->syncTargetsIfNeeded());
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::macos));
    EXPECT_EQ(macos->operations(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_TRUE(hasLine(state(), RunnerPlatform::linux,
                        "Runner configuration changed on GitHub; will sync once current job finishes."));
    EXPECT_TRUE(linux->calls().empty());
    linux->release();
    ASSERT_TRUE(pumpUntil([&] { return linux->operations() == std::vector<std::string>{"stop", "start"}; }));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));

    // On demand again, and a job that ends on battery: its platform pauses, the other is left alone.
    onDemand();
    // Forced, to bring both platforms to their standbys again whatever state the first half left
    // them in.
    run(coordinator->apply(config, true));
    ASSERT_TRUE(pumpUntil([&] { return claimOpenFor({"linux", "macos"}); }));
    linux->script("runEphemeralJob", ScriptedEngine::Step::holding());
    queueJob("linux");
    ASSERT_TRUE(pumpUntil([&] { return linux->held() == 1; }));
    // Set during the job and not announced, so the pause can only come from the check made when
    // the job ends.
    setPower(false);
    linux->release();
    ASSERT_TRUE(platformIs<RunnerPhase::PausedBattery>(RunnerPlatform::linux));
    EXPECT_EQ(state().macos.phase, idle());
}

TEST_F(Dispatch, StopAllWhileAClaimIsOpen) {
    startOnDemand();
    claims->holdNextClaim();
    ASSERT_TRUE(pumpUntil([&] { return claims->holdingClaim(); }));
    // Taken before the stop, which clears the coordinator's own handle; the end of the loop could
    // not be watched otherwise.
    auto loop = *mode().dispatchTask;
    // Stopping does not wait for the claim.
    run(coordinator->stopAll(RunnerPhase::stopped()));
    EXPECT_TRUE(claims->holdingClaim());
    EXPECT_FALSE(mode().dispatchTask.has_value());
    // The claim then returns a job: the ended loop gives it back.
    const auto id = queueJob("linux");
    claims->releaseClaim();
    ASSERT_TRUE(pumpUntil([&] { return loop.isFinished(); }));
    const json job = jobOf(id);
    // Stopping did not abandon the claim: the job that came in late was given back for another
    // runner to take, and no engine ran it.
    EXPECT_EQ(job["releases"], 1);
    EXPECT_EQ(job["state"], "queued");
    EXPECT_EQ(runs(), 0u);
}

TEST_F(Dispatch, OnALinuxHostNoClaimAsksForMacOS) {
    onDemand();
    make(fast, "linux");
    run(coordinator->apply(config, false));
    ASSERT_TRUE(platformIs<RunnerPhase::Idle>(RunnerPlatform::linux));
    ASSERT_TRUE(pumpUntil([&] { return claimOpenFor({"linux"}); }));
    // Although macOS is enabled in the configuration, it is missing from the claims, because the
    // host cannot run it and it never becomes ready.
    for (const auto& claim : server.runner_claims()) EXPECT_EQ(claim["platforms"], json::array({"linux"}));
    EXPECT_EQ(state().macos.phase, RunnerPhase::stopped());
    EXPECT_TRUE(macos->calls().empty());
}
