/*
 * Follows a runner's raw output from chunks to events and pins the result at every stage.
 * LineAccumulator cuts chunks into lines, SecretMask hides tokens, MultiTargetPhaseTracker turns
 * parsed lines into phases, and readListenerOutput joins the three. EphemeralJobOutput does the
 * same for a single job and adds a watchdog that releases a runner which gets no work. Time comes
 * from a VirtualDispatcher, so timeouts pass without waiting and timestamps can be compared
 * exactly. Recorder collects the events, and each take() empties it, so the next check sees only
 * what came after.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "VellumarKit/Runners/GitHubRunnerEngine.hpp"
#include "VellumarKit/Runners/LinuxDockerRunnerError.hpp"
#include "VellumarKit/Runners/RunnerEngineEvent.hpp"
#include "VellumarKit/Runners/RunnerOutput.hpp"
#include "VellumarKit/Runners/SecretMask.hpp"

using namespace vellumar::kit;
using platform::dispatch::Seconds;
using platform::dispatch::VirtualDispatcher;
using Event = RunnerEngineEvent;
using LogEvent = GitHubRunnerLogEvent;
using Events = std::vector<Event>;

namespace vellumar::kit {
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in the event's own
// namespace; in the unnamed namespace below it would not be found. It also serves the elements of
// an Events vector in a failure message.
void PrintTo(const RunnerEngineEvent& event, std::ostream* out) { *out << event.description(); }
}  // namespace vellumar::kit

namespace {

RunnerPhase idle() { return {RunnerPhase::Idle{}}; }
RunnerPhase running(std::string name, platform::dispatch::Date at) { return {RunnerPhase::RunningJob{std::move(name), at}}; }
RunnerPhase preparing(std::string text) { return {RunnerPhase::Preparing{std::move(text)}}; }

// Records the events of one operation (the routines call it on the test's thread or the timer's).
struct Recorder {
    std::mutex mutex;
    Events events;
    // The handler captures this, so the Recorder must outlive every copy of it. The mutex member
    // already keeps a Recorder from being copied or moved away from under it.
    RunnerEventHandler handler() {
        return [this](const Event& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
    }
    // Swapping in an empty list under the lock returns and clears in one step, so no event is lost
    // or seen twice between two checks.
    Events take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
};

}  // namespace

TEST(LineAccumulator, SplitsChunksIntoLines) {
    using Lines = std::vector<std::string>;
    // lines[i] is what append must return for chunks[i], so both lists need the same length. In
    // the first row "ab" gives nothing, "c\r\nd" completes "abc" and holds "d" back, and the lone
    // "\n" releases "d".
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<Lines> lines;  // per chunk
    } cases[] = {
        {"a line across chunks", {"ab", "c\r\nd", "\n"}, {{}, {"abc"}, {"d"}}},
        {"empty lines stay", {"\n\n"}, {{"", ""}}},
        {"invalid UTF-8", {"a\xff" "b\n"}, {{"a\uFFFDb"}}},
        {"carriage returns off both ends only", {"\r\rx\ry\r\r\n"}, {{"x\ry"}}},
        {"a split UTF-8 sequence joins", {"\xE2\x9C", "\x93\n"}, {{}, {"\u2713"}}},
        {"no line feed yet", {"waiting"}, {{}}},
    };
    // One accumulator serves all chunks of a case, because the unfinished rest is carried from
    // call to call. The check mark row depends on it: its three bytes arrive as two and one, and
    // decoding each chunk alone would give replacement characters.
    for (const Case& c : cases) {
        LineAccumulator accumulator;
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(accumulator.append(c.chunks[i]), c.lines[i]) << c.name << " chunk " << i;
    }
}

// The limit counts lines across pushes, not pushes: with a limit of 2, "1", "2" and then "3" leave
// "2" and "3". text() joins them without a final line feed, and a limit of 0 keeps nothing.
TEST(TailBox, KeepsTheLastLines) {
    TailBox tail(2);
    tail.push({"1", "2"});
    tail.push({"3"});
    EXPECT_EQ(tail.lines(), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(tail.text(), "2\n3");
    TailBox none(0);
    none.push({"1"});
    EXPECT_TRUE(none.lines().empty());
}

TEST(MultiTargetPhaseTracker, OnePhaseForSeveralListeners) {
    VirtualDispatcher clock;
    // The clock is never advanced in this test, so each event the tracker stamps carries this same
    // time.
    const auto now = clock.now();
    // A step is a parsed line, or (exit set) a listener exit through listenerExited.
    struct Step {
        // Ignored when exit is set; the loop below then calls listenerExited instead of events.
        LogEvent line;
        std::optional<std::pair<std::string, std::int32_t>> exit = std::nullopt;
    };
    auto started = [](std::string name) { return Step{{LogEvent::JobStarted{std::move(name)}}}; };
    auto completed = [](std::string name) { return Step{{LogEvent::JobCompleted{std::move(name), "Succeeded"}}}; };
    const Step listening{{LogEvent::Listening{}}}, connected{{LogEvent::Connected{}}};
    // A listener's end can reach the tracker by two routes: this direct call, or the parsed line
    // that exitLine builds. The rows use both and expect the same kind of events.
    auto exited = [](std::string target, std::int32_t code) { return Step{{}, std::pair{std::move(target), code}}; };
    auto exitLine = [](std::string target, std::int32_t code) {
        return Step{{LogEvent::TargetListenerExited{std::move(target), code}}};
    };
    // The rows fix these rules. When a job ends, the phase falls back to a job still running, as
    // from "[b] test" to "[a] build", and to idle only when none is left; the phase event comes
    // before jobCompleted. A listener's exit drops all jobs with its bracketed target, ignoring
    // case, so "A" removes "[a] one" and "[a] three", while "a" leaves "[ab] x" alone. An exit
    // that drops the last job reports idle only if a Listening line came before.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Events events;
    } cases[] = {
        {"targets a and b",
         {started("[a] build"), started("[b] test"), completed("[b] test")},
         {Event::phase(running("[a] build", now)), Event::phase(running("[b] test", now)),
          Event::phase(running("[a] build", now)), Event::jobCompleted({"[b] test", "Succeeded", now})}},
        {"the last job done", {started("x"), completed("x")},
         {Event::phase(running("x", now)), Event::phase(idle()), Event::jobCompleted({"x", "Succeeded", now})}},
        {"a job started twice counts once", {started("x"), started("x"), completed("x")},
         {Event::phase(running("x", now)), Event::phase(running("x", now)), Event::phase(idle()),
          Event::jobCompleted({"x", "Succeeded", now})}},
        {"connected, then listening", {connected, listening},
         {Event::phase(preparing("Connected to GitHub\u2026")), Event::phase(idle())}},
        {"connected after listening", {listening, connected}, {Event::phase(idle())}},
        {"connected during a job", {started("x"), connected}, {Event::phase(running("x", now))}},
        {"listening during a job, then the listener exits",
         {started("[a] build"), listening, exited("a", 1)},
         {Event::phase(running("[a] build", now)), Event::phase(idle()), Event::targetExitedUnexpectedly("a", 1)}},
        {"upper-case A drops a's jobs; idle only after listening",
         {started("[a] one"), started("[b] two"), started("[a] three"), exitLine("A", 137)},
         {Event::phase(running("[a] one", now)), Event::phase(running("[b] two", now)),
          Event::phase(running("[a] three", now)), Event::phase(running("[b] two", now)),
          Event::targetExitedUnexpectedly("A", 137)}},
        {"upper-case A without listening: no idle",
         {started("[a] one"), exited("A", 2)},
         {Event::phase(running("[a] one", now)), Event::targetExitedUnexpectedly("A", 2)}},
        {"no matching job: only the exit", {listening, started("[b] two"), exited("A", 0)},
         {Event::phase(idle()), Event::phase(running("[b] two", now)), Event::targetExitedUnexpectedly("A", 0)}},
        {"a prefix is not a target", {listening, started("[ab] x"), exited("a", 0)},
         {Event::phase(idle()), Event::phase(running("[ab] x", now)), Event::targetExitedUnexpectedly("a", 0)}},
        {"registration failed", {Step{{LogEvent::TargetRegistrationFailed{"repo-acme__widget"}}}},
         {Event::targetRegistrationFailed("repo-acme__widget")}},
    };
    // A tracker remembers running jobs and whether it has listened, so each case needs its own.
    for (const Case& c : cases) {
        MultiTargetPhaseTracker tracker(clock);
        Events events;
        for (const Step& step : c.steps) {
            Events more = step.exit ? tracker.listenerExited(step.exit->first, step.exit->second)
                                    : tracker.events(step.line);
            // The events of all steps go into one list: a row checks their order, not which step
            // gave them.
            events.insert(events.end(), more.begin(), more.end());
        }
        EXPECT_EQ(events, c.events) << c.name;
    }
}

TEST(RunnerEngineEvent, EqualByCaseAndPayload) {
    const auto at = VirtualDispatcher().now();
    // Entries of the same case differ in one field, such as the exit code, the target or a single
    // second of time, so a comparison that skipped that field would make two of them equal. Log
    // and targetRegistrationFailed both carry "x", which shows that the case counts too.
    const Events distinct{
        Event::phase(idle()),
        Event::phase(running("x", at)),
        Event::phase(running("x", at + std::chrono::seconds(1))),
        Event::log("x"),
        Event::log("y"),
        Event::jobCompleted({"x", "Succeeded", at}),
        Event::jobCompleted({"x", "Failed", at}),
        Event::jobCompleted({"x", "Succeeded", at + std::chrono::seconds(1)}),
        Event::exitedUnexpectedly(1),
        Event::exitedUnexpectedly(2),
        Event::targetRegistrationFailed("x"),
        Event::targetExitedUnexpectedly("x", 1),
        Event::targetExitedUnexpectedly("x", 2),
        Event::targetExitedUnexpectedly("y", 1),
    };
    // Compares every pair in both orders, and each entry with itself. A new event case needs an
    // entry in the list above to be covered.
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        for (std::size_t j = 0; j < distinct.size(); ++j)
            EXPECT_EQ(distinct[i] == distinct[j], i == j) << distinct[i].description() << " / " << distinct[j].description();
        Event copy = distinct[i];
        EXPECT_EQ(copy, distinct[i]);
    }
}

TEST(LinuxDockerRunnerError, Descriptions) {
    using E = LinuxDockerRunnerError;
    // what() returns a C string, so EXPECT_STREQ is needed; EXPECT_EQ would compare the pointers.
    // The text of commandFailed comes out unchanged and takes part in equality, while the other
    // errors have fixed texts.
    EXPECT_STREQ(E::commandFailed("docker run failed: x").what(), "docker run failed: x");
    EXPECT_STREQ(E::dockerNotFound().what(),
                 "Docker CLI not found. Install and open Docker Desktop to run Linux GitHub Actions.");
    EXPECT_STREQ(E::dockerDaemonUnavailable().what(),
                 "Docker Desktop is not running. Start Docker Desktop to run Linux GitHub Actions.");
    EXPECT_STREQ(E::missingBundleAssets().what(), "Bundled Linux runner Dockerfile is missing from Vellumar.app.");
    EXPECT_EQ(E::commandFailed("a"), E::commandFailed("a"));
    EXPECT_FALSE(E::commandFailed("a") == E::commandFailed("b"));
    EXPECT_FALSE(E::dockerNotFound() == E::dockerDaemonUnavailable());
    EXPECT_EQ(E::commandFailed("a").kind(), E::Case::commandFailed);
}

TEST(SecretMask, HidesTheOperationsTokensAfterTheScrubber) {
    const char* savedHome = std::getenv("HOME");
    // The value is copied because setenv may invalidate the pointer getenv returned. After that,
    // savedHome serves only to tell whether HOME was set.
    const std::string restore = savedHome ? savedHome : "";
    ::setenv("HOME", "/home/tester", 1);

    const SecretMask mask = SecretMask::of({GitHubRunnerToken{"acme/widget", std::nullopt, "AABBCC112233XYZ", std::nullopt},
                                            GitHubRunnerToken{"org:acme", std::nullopt, "", std::nullopt}});
    // The ghp_ token is not in the mask's list, so the general scrubber hides it and shortens the
    // home folder to "~". The first token has no such prefix and is hidden only because the mask
    // was given it.
    EXPECT_EQ(mask.apply("token AABBCC112233XYZ and ghp_abc123 in /home/tester/runner"),
              "token <redacted> and <redacted> in ~/runner");
    // Two tokens with nothing between them are still two matches, each with its own replacement.
    EXPECT_EQ(mask.apply("AABBCC112233XYZAABBCC112233XYZ"), "<redacted><redacted>");
    EXPECT_EQ(mask.apply("nothing here"), "nothing here");

    // The longer of two overlapping tokens wins, and a replacement is never looked at again.
    const SecretMask overlapping({"abc", "abcdef", "red"});
    // Taking "abc" first would leave "x<redacted>defy", and a later pass for "red" would hit the
    // inside of "<redacted>".
    EXPECT_EQ(overlapping.apply("xabcdefy abc red"), "x<redacted>y <redacted> <redacted>");
    // A mask without tokens still runs the scrubber.
    EXPECT_EQ(SecretMask().apply("ghs_xyz at /home/tester"), "<redacted> at ~");

    // HOME belongs to the whole process, so later tests would see the changed value. If it was
    // unset before, it must be unset again, not left as an empty string.
    if (savedHome)
        ::setenv("HOME", restore.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(ReadListenerOutput, LogsEveryLineAndFeedsTheTracker) {
    VirtualDispatcher clock;
    Recorder recorder;
    LineAccumulator lines;
    MultiTargetPhaseTracker tracker(clock);
    const SecretMask mask({"S3CRET-TOKEN"});
    const auto onEvent = recorder.handler();

    // The chunk ends in the middle of "Listening for Jobs", so that line gives no event until the
    // next call brings its rest. The same accumulator and tracker must therefore be passed for the
    // whole stream.
    readListenerOutput("\u221a Connected to GitHub\nListening for Jo", "[acme/widget] ", lines, tracker, mask, onEvent);
    EXPECT_EQ(recorder.take(), (Events{Event::log("[acme/widget] \u221a Connected to GitHub"),
                                       Event::phase(preparing("Connected to GitHub\u2026"))}));
    readListenerOutput("bs\nconfig --token S3CRET-TOKEN\nRunning job: build\n", "[acme/widget] ", lines, tracker, mask,
                       onEvent);
    // Each line is logged before the phase it causes. The prefix is in the job name as well as in
    // the log, which is what lets the tracker tell targets apart, and the config line changes no
    // phase but is still logged with its token hidden.
    EXPECT_EQ(recorder.take(), (Events{Event::log("[acme/widget] Listening for Jobs"), Event::phase(idle()),
                                       Event::log("[acme/widget] config --token <redacted>"),
                                       Event::log("[acme/widget] Running job: build"),
                                       Event::phase(running("[acme/widget] build", clock.now()))}));

    // The Linux container's lines come without a prefix; the listener exit line drops its target's job.
    readListenerOutput("[acme/widget] listener exited (status 3)\n", "", lines, tracker, mask, onEvent);
    // Idle appears here because the Listening line came earlier and the dropped job was the last
    // one.
    EXPECT_EQ(recorder.take(), (Events{Event::log("[acme/widget] listener exited (status 3)"), Event::phase(idle()),
                                       Event::targetExitedUnexpectedly("acme/widget", 3)}));
}

namespace {

// One on-demand job's output on the virtual clock: the events, and how often the runner was terminated.
struct JobRun {
    VirtualDispatcher dispatcher;
    Recorder recorder;
    int terminated = 0;
    std::shared_ptr<EphemeralJobOutput> output;

    // The terminate callback and the handler point into this object, so a JobRun has to stay where
    // it was built.
    explicit JobRun(double idleTimeout, std::string prefix = "[acme/widget] ") {
        output = EphemeralJobOutput::make(
            dispatcher, {"acme/widget", std::move(prefix), idleTimeout, SecretMask({"JOB-TOKEN"}), recorder.handler(),
                         [this] { ++terminated; }});
    }
    // Finishing first disarms the watchdog; the dispatcher is then drained while the recorder and
    // the counter that the callbacks use still exist. The output is null when a test has already
    // released it.
    ~JobRun() {
        if (output) output->finish();
        dispatcher.runUntilIdle();
    }
    void feed(std::string_view chunk) { output->read(chunk); }
    void advance(double seconds) { dispatcher.advance(Seconds(seconds)); }
    // Counts without removing, so repeated calls give a running total since the last take().
    int releaseLines() {
        int n = 0;
        for (const auto& e : recorder.events)
            if (auto* log = std::get_if<Event::Log>(&e.value); log && log->line.find("no job picked up") != std::string::npos)
                ++n;
        return n;
    }
};

const std::string release45 = "[acme/widget] no job picked up within 45s (likely cancelled); releasing runner.";

}  // namespace

TEST(EphemeralJobOutput, ReleasesARunnerThatGetsNoJob) {
    JobRun run(45.0);
    run.feed("Connected to GitHub\n2026-01-02 10:00:00Z: Listening for Jobs\n");
    // The single-job output names its target in the Connected phase, and its Listening line gives
    // a log but no idle phase. That line also starts the 45 s watchdog.
    EXPECT_EQ(run.recorder.take(), (Events{Event::log("[acme/widget] Connected to GitHub"),
                                           Event::phase(preparing("Connected [acme/widget]\u2026")),
                                           Event::log("[acme/widget] 2026-01-02 10:00:00Z: Listening for Jobs")}));
    // 44.5 s is just short of the limit, and the next 0.5 s reaches it exactly, which is enough to
    // fire.
    run.advance(44.5);
    EXPECT_TRUE(run.recorder.take().empty());
    EXPECT_EQ(run.terminated, 0);
    run.advance(0.5);
    EXPECT_EQ(run.recorder.take(), (Events{Event::log(release45)}));
    EXPECT_EQ(run.terminated, 1);
    EXPECT_TRUE(run.output->watchdog().timedOut());
    // The watchdog fires once: much more time brings no second termination.
    run.advance(1000);
    EXPECT_EQ(run.terminated, 1);
    // The terminated runner's status does not make the run a failure.
    EXPECT_EQ(run.output->result(143, false), false);
}

TEST(EphemeralJobOutput, AJobBeforeTheTimeoutDisarmsIt) {
    JobRun run(45.0);
    run.feed("Listening for Jobs\n");
    run.advance(44);
    // The job line comes at 44 s, one second before the limit. The Connected line after it is only
    // logged, as a running job keeps its phase.
    run.feed("Running job: build\nConnected to GitHub\n");
    // Kept now because the clock moves 100 s before the check: the running phase carries the start
    // time, jobCompleted the time of completion. Those 100 s also carry the run past the old
    // deadline.
    const auto startedAt = run.dispatcher.now();
    run.advance(100);
    run.feed("Job build completed with result: Succeeded\n");
    EXPECT_EQ(run.recorder.take(),
              (Events{Event::log("[acme/widget] Listening for Jobs"), Event::log("[acme/widget] Running job: build"),
                      Event::phase(running("[acme/widget] build", startedAt)),
                      Event::log("[acme/widget] Connected to GitHub"),
                      Event::log("[acme/widget] Job build completed with result: Succeeded"), Event::phase(idle()),
                      Event::jobCompleted({"[acme/widget] build", "Succeeded", run.dispatcher.now()})}));
    EXPECT_EQ(run.terminated, 0);
    EXPECT_FALSE(run.output->watchdog().timedOut());
    EXPECT_EQ(run.output->result(0, false), true);
    EXPECT_EQ(run.output->result(1, false), true);  // a job ran: its status does not fail the run
}

TEST(EphemeralJobOutput, AJobLineAfterTheTimeoutStillGivesFalse) {
    JobRun run(45.0, "");
    run.feed("Listening for Jobs\n");
    run.advance(45);
    run.feed("Running job: build\n");
    // A late job line still sets started(), but timedOut() stays true and decides the result:
    // status 0 gives false here, where a job in time gives true.
    EXPECT_TRUE(run.output->watchdog().started());
    EXPECT_TRUE(run.output->watchdog().timedOut());
    EXPECT_EQ(run.output->result(0, false), false);
    EXPECT_EQ(run.releaseLines(), 1);
    EXPECT_EQ(run.terminated, 1);
}

TEST(EphemeralJobOutput, TimeoutsThatNeverArm) {
    // NaN needs its own entry because every ordered comparison with it is false, so a check for
    // "zero or less" alone would let it through.
    for (double timeout : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        JobRun run(timeout);
        run.feed("Listening for Jobs\n");
        // No timer may even be queued, which is stricter than one that never fires within the
        // test.
        EXPECT_EQ(run.dispatcher.pending(), 0u) << timeout;
        run.advance(1e6);
        EXPECT_EQ(run.releaseLines(), 0) << timeout;
        EXPECT_EQ(run.terminated, 0) << timeout;
        // Without a job: a clean exit gives false, a failing one is the engine's failure unless it was stopped.
        EXPECT_EQ(run.output->result(0, false), false);
        // An empty optional is the third answer beside true and false. With the second argument
        // true, the same status 1 gives false.
        EXPECT_EQ(run.output->result(1, false), std::nullopt);
        EXPECT_EQ(run.output->result(1, true), false);
    }
}

TEST(EphemeralJobOutput, ASecondListeningLineArmsNothing) {
    JobRun run(45.0);
    run.feed("Listening for Jobs\n");
    run.advance(30);
    run.feed("Listening for Jobs\n");
    run.advance(15);  // 45 s after the first line
    // If the second line restarted the timer, it would be due at 30 + 45 = 75 s and this count
    // would be 0. If it added another timer, the count after the next 100 s would be 2.
    EXPECT_EQ(run.releaseLines(), 1);
    run.advance(100);
    EXPECT_EQ(run.releaseLines(), 1);
    EXPECT_EQ(run.terminated, 1);
}

TEST(EphemeralJobOutput, TheReleaseLineDropsTheFractionAndAReleasedOutputNeverFires) {
    JobRun run(2.9);
    run.feed("Listening for Jobs\n");
    // 3 s is past the 2.9 s limit, though the line reports the limit as 2s.
    run.advance(3);
    EXPECT_EQ(run.recorder.take().back(),
              Event::log("[acme/widget] no job picked up within 2s (likely cancelled); releasing runner."));

    JobRun gone(45.0);
    gone.feed("Listening for Jobs\n");
    gone.recorder.take();
    // Drops the test's reference while the timer is still due. The take() before it clears the
    // Listening log, so an empty list afterwards proves that the deadline passed without any
    // event.
    gone.output.reset();
    gone.advance(100);
    EXPECT_TRUE(gone.recorder.take().empty());
    EXPECT_EQ(gone.terminated, 0);

    JobRun finished(45.0);
    finished.feed("Listening for Jobs\n");
    // finish() has the same effect while the output object is still alive.
    finished.output->finish();
    finished.advance(100);
    EXPECT_EQ(finished.releaseLines(), 0);
}

TEST(EphemeralJobOutput, KeepsTheMaskedTailOfSixteenLines) {
    // A timeout of 0 keeps the watchdog out of this test.
    JobRun run(0, "");
    std::string chunk;
    for (int i = 1; i <= 20; ++i) chunk += "line " + std::to_string(i) + (i == 20 ? " JOB-TOKEN" : "") + "\n";
    run.feed(chunk);
    std::string expected;
    for (int i = 5; i <= 20; ++i) expected += (i > 5 ? "\n" : "") + ("line " + std::to_string(i)) + (i == 20 ? " <redacted>" : "");
    EXPECT_EQ(run.output->tailText(), expected);
}

TEST(GitHubRunnerEngine, TheOneTokenFormsPassAListOfThatToken) {
    using platform::dispatch::Task;
    // Overriding the list forms of start and unregister hides the base's one-token overloads of
    // those names, and the using declarations bring them back. The remaining overrides only
    // complete the interface.
    struct Engine final : GitHubRunnerEngine {
        using GitHubRunnerEngine::start;
        using GitHubRunnerEngine::unregister;
        std::vector<std::string> seen;
        RunnerPlatform platform() const override { return RunnerPlatform::linux; }
        // The parameters are taken by value, so the coroutine frame owns them even after the
        // caller's temporaries are gone. One entry per token in seen also shows how long the list
        // was.
        Task<void> start(GitHubRunnerConfig, std::vector<GitHubRunnerToken> tokens, RunnerEventHandler onEvent) override {
            for (const auto& t : tokens) seen.push_back("start " + t.repo);
            onEvent(Event::phase(idle()));
            co_return;
        }
        Task<void> startStandby(GitHubRunnerConfig, RunnerEventHandler) override { co_return; }
        Task<bool> runEphemeralJob(GitHubRunnerConfig, ClaimedRunnerJob, double, RunnerEventHandler) override {
            co_return true;
        }
        Task<void> stop() override { co_return; }
        Task<void> unregister(GitHubRunnerConfig, std::vector<GitHubRunnerToken> tokens) override {
            for (const auto& t : tokens) seen.push_back("unregister " + t.repo);
            co_return;
        }
    };
    VirtualDispatcher dispatcher;
    auto engine = std::make_shared<Engine>();
    Recorder recorder;
    // Calling through the base picks its one-token overloads, which must then reach the virtual
    // list forms in Engine.
    GitHubRunnerEngine& contract = *engine;
    auto started = platform::dispatch::spawn(
        dispatcher.main(), contract.start({}, GitHubRunnerToken{"acme/widget", std::nullopt, "t", std::nullopt},
                                          recorder.handler()));
    auto removed = platform::dispatch::spawn(
        dispatcher.main(), contract.unregister({}, GitHubRunnerToken{"org:acme", std::nullopt, "r", std::nullopt}));
    // The results are read only after the dispatcher has run the spawned tasks. ASSERT stops the
    // test if either is unfinished, since seen would then be incomplete.
    dispatcher.runUntilIdle();
    ASSERT_TRUE(started.isFinished() && removed.isFinished());
    EXPECT_EQ(engine->seen, (std::vector<std::string>{"start acme/widget", "unregister org:acme"}));
    EXPECT_EQ(recorder.take(), (Events{Event::phase(idle())}));
}
