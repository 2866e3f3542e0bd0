// The host-native runner over real processes: the stand-in runner release, installed by the real installer from
// vellumar-devserver into a temporary home, its config.sh and run.sh playing scenarios. The engine's queues,
// idle timeouts and stop grace period run on a virtual dispatcher that the test pumps until a condition holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/tests/Forked.hpp"
#include "VellumarKit/Account/tests/AccountFiles.hpp"
#include "VellumarKit/Account/tests/AccountTasks.hpp"
#include "VellumarKit/Runners/MacOSNativeRunner.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using devserver::testing::DevServer;
using platform::dispatch::CancellationError;
using platform::dispatch::CancellationToken;
using platform::dispatch::Task;
using platform::dispatch::VirtualDispatcher;
using Event = RunnerEngineEvent;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// Used both to publish the package and to build the artifact's URL, so the two cannot drift apart.
// The version in it also appears in the expected download messages.
const std::string releasePath = "/actions/runner/releases/download/v2.339.1/actions-runner-linux-x64-2.339.1.tar.gz";
const std::string widget = "acme/widget", gadget = "acme/gadget";
const std::string widgetURL = "https://github.com/acme/widget", gadgetURL = "https://github.com/acme/gadget";
// Tokens without a known prefix: only the engine's mask hides them.
const std::string widgetToken = "RWIDGET7QX2", gadgetToken = "RGADGET9ZK4", jobToken = "RJOB5TT81";

// The thread-safe list of what an operation reported.
class Recorder {
public:
    // The handler keeps a bare pointer to this recorder, so the recorder must outlive every
    // operation that was given the handler.
    RunnerEventHandler handler() {
        return [this](const Event& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        };
    }
    // Returns a copy taken under the lock, so the helpers below can walk the list while more
    // events arrive.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    Strings descriptions() const {
        Strings out;
        for (const auto& e : events()) out.push_back(e.description());
        return out;
    }
    // The descriptions of events other than run.sh's timestamped lines.
    Strings withoutRunnerLines() const {
        // The runner's lines carry a UTC timestamp ending in "Z: " before their text. They arrive
        // whenever the process writes them, so tests on the exact order of the engine's own events
        // drop them.
        Strings out;
        for (const auto& d : descriptions())
            if (d.find("Z: ") == std::string::npos) out.push_back(d);
        return out;
    }
    // Compares the whole description; `contains` and `count` look for a part of it.
    bool has(const std::string& description) const {
        auto all = descriptions();
        return std::find(all.begin(), all.end(), description) != all.end();
    }
    bool contains(const std::string& text) const {
        for (const auto& d : descriptions())
            if (d.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts events, not occurrences: a description holding the text twice adds one.
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& d : descriptions()) n += d.find(text) != std::string::npos;
        return n;
    }
    // Lets a test look only at what comes after a certain point, provided it has waited for the
    // earlier events first.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// One config.sh call as the stand-in recorded it.
struct ConfigCall {
    Strings arguments;
    Strings environment;  // names
    // Just the names are recorded, so this shows that the token variable was passed but not what
    // it held.
    bool hasVariable(const std::string& name) const {
        return std::find(environment.begin(), environment.end(), name) != environment.end();
    }
};

// Callers such as `gone` take an empty text to mean that the file is missing.
std::string readText(const fs::path& path) { return get(path); }

// Whether the process is gone (or a zombie nobody reaped).
bool gone(pid_t pid) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The stat line reads "12 (name) S ...", and the name itself may hold spaces and brackets. The
    // last bracket therefore ends the name, and the state letter stands two places after it.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Every process's NUL-separated command line and environment, by pid.
struct ProcessText {
    pid_t pid;
    std::string cmdline;
    std::string environ;
};
std::vector<ProcessText> processes() {
    std::vector<ProcessText> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; entries such as "self" or "meminfo" are
        // skipped, which also keeps the stoi below from throwing.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        out.push_back({std::stoi(name), readText(entry.path() / "cmdline"), readText(entry.path() / "environ")});
    }
    return out;
}

}  // namespace

// Gives each test a fresh home, release server, virtual clock and engine. The helpers start an
// operation, pump the dispatcher until a condition holds, and read back its result or failure
// text. Members are built in order, so `home` must stay ahead of the paths made from it.
class NativeRunner : public ::testing::Test {
protected:
    TempHome home;
    DevServer server;
    VirtualDispatcher dispatcher;
    fs::path runners = home / ".vl/runners";
    fs::path scenario = home / "scenario";
    fs::path record = home / "config-calls";
    fs::path cache = home / ".cache";
    std::shared_ptr<MacOSNativeRunner> engine;
    Recorder events;

    // The variables come first because the processes the engine launches later find the scenario
    // and the record file through them.
    void SetUp() override {
        ::setenv("VL_RUNNER_SCENARIO", scenario.c_str(), 1);
        ::setenv("VL_RUNNER_RECORD", record.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        ::setenv("HOME", home.path().c_str(), 1);  // the Scrubber's home
        server.publish_file(releasePath, get(VL_RUNNER_PACKAGE));
        auto artifact = PinnedRunnerArtifact::macOS(RunnerArch::x64);
        artifact.url = server.url() + releasePath;
        // Hashes the very package being served, so the installer's checksum step runs for real and
        // passes for it.
        artifact.sha256 = GitHubRunnerInstaller::sha256Hex(VL_RUNNER_PACKAGE);
        engine = MacOSNativeRunner::make(runners, artifact, agentTrusting(), dispatcher, home.path().string());
        writeScenario("");
    }
    // Stops the engine before the temporary home and the recorder go away, so that no listener
    // keeps running in a deleted folder.
    void TearDown() override {
        run(engine->stop());
        std::weak_ptr<MacOSNativeRunner> weak = engine;
        engine.reset();
        // Work still queued may hold a reference, so the dispatcher is pumped until the last one
        // is dropped. An engine that never expires points to a reference cycle or a task that did
        // not end.
        EXPECT_TRUE(pumpUntil([&] { return weak.expired(); })) << "the engine was not freed";
        dispatcher.runUntilIdle();
        for (const char* name : {"VL_RUNNER_SCENARIO", "VL_RUNNER_RECORD", "XDG_CACHE_HOME"}) ::unsetenv(name);
    }

    void writeScenario(const std::string& text) { put(scenario, text); }

    template <class F>
    bool pumpUntil(F condition) {
        // The deadline is on the real clock because real processes are being waited for. Virtual
        // time moves only where a test calls advance, so no idle timeout or grace period can pass
        // while pumping.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (true) {
            dispatcher.runUntilIdle();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The processes need real time to write their output, and the short sleep keeps this
            // loop from using a whole CPU meanwhile.
            std::this_thread::sleep_for(1ms);
        }
    }
    template <class T>
    platform::dispatch::TaskHandle<T> begin(Task<T> task, CancellationToken token = {}) {
        // The task runs on the dispatcher's main queue and moves on only while the test pumps, so
        // a test can stop at a chosen point between two steps.
        return platform::dispatch::spawn(dispatcher.main(), std::move(task), std::move(token));
    }
    template <class T>
    T finish(const platform::dispatch::TaskHandle<T>& handle) {
        // A fatal assertion cannot be used in a function that returns a value, so a timeout is
        // recorded as a failure here and get() follows; get() also rethrows the operation's own
        // error.
        EXPECT_TRUE(pumpUntil([&] { return handle.isFinished(); })) << "the operation did not end";
        return handle.get();
    }
    template <class T>
    T run(Task<T> task) {
        return finish(begin(std::move(task)));
    }
    // The operation's failure text ("cancelled" for CancellationError); a test failure when it succeeds.
    template <class T>
    std::string failure(const platform::dispatch::TaskHandle<T>& handle) {
        EXPECT_TRUE(pumpUntil([&] { return handle.isFinished(); })) << "the operation did not end";
        try {
            handle.get();
        } catch (const CancellationError&) {
            // Caught ahead of std::exception, so a cancelled operation gives this fixed word
            // whatever its own message says.
            return "cancelled";
        } catch (const std::exception& e) {
            return e.what();
        }
        // Reached only when get() returned normally, which a caller asking for a failure does not
        // expect.
        ADD_FAILURE() << "the operation succeeded";
        return {};
    }
    template <class T>
    std::string failure(Task<T> task) {
        return failure(begin(std::move(task)));
    }

    // Two starts in one test take different prefixes, so the runner name tells which of them
    // registered.
    static GitHubRunnerConfig config(std::string prefix = "box") {
        GitHubRunnerConfig c;
        c.enabled = true;
        c.repo = widget;
        c.runnerNamePrefix = std::move(prefix);
        c.macOSPriority = RunnerPriority::normal;
        return c;
    }
    // No URL is set; the engine has to form it from the repository name, as the recorded --url
    // arguments confirm.
    static GitHubRunnerToken token(const std::string& repo, const std::string& text) {
        GitHubRunnerToken t;
        t.repo = repo;
        t.token = text;
        return t;
    }
    // The order matters: targets are registered in this order, and when both fail the tests expect
    // gadget's message, the last one.
    static std::vector<GitHubRunnerToken> both() { return {token(widget, widgetToken), token(gadget, gadgetToken)}; }
    static ClaimedRunnerJob job(const std::string& name = "build") {
        return ClaimedRunnerJob(7, 8, widget, std::nullopt, std::nullopt, RunnerPlatform::macos, name, {"vellumar"},
                                std::nullopt, jobToken, std::nullopt);
    }

    // The record is a line format: "call" opens an entry, and "arg x" and "env NAME" add to the
    // latest one. So "call", "arg remove", "env HOME" gives one call with one argument and one
    // name. An argument or name line needs a "call" line before it.
    std::vector<ConfigCall> configCalls() const {
        std::vector<ConfigCall> calls;
        std::istringstream in(readText(record));
        for (std::string line; std::getline(in, line);) {
            if (line == "call") calls.emplace_back();
            else if (line.starts_with("arg ")) calls.back().arguments.push_back(line.substr(4));
            else if (line.starts_with("env ")) calls.back().environment.push_back(line.substr(4));
        }
        return calls;
    }
    fs::path instance(const std::string& target) const { return engine->instanceDirectory(target); }
    // One leftover file is enough to count, so a false result means that all of them are gone.
    bool hasRegistrationState(const fs::path& folder) const {
        for (auto name : MacOSRunnerSpec::registrationStateFiles)
            if (present(folder / name)) return true;
        return false;
    }
    // The pid a job step wrote into the file, once it is there.
    pid_t pidIn(const fs::path& file) {
        // The step writes the pid with echo, so the newline comes last. Waiting for it avoids
        // reading "12" out of a half-written "1234".
        EXPECT_TRUE(pumpUntil([&] { return !readText(file).empty() && readText(file).back() == '\n'; }));
        // Parsing ends at the first line break, so with several pids in the file the oldest is
        // returned.
        return std::stoi(readText(file));
    }
    // Uses standby for its side effect, the installation, and throws its events away, so the
    // test's own events begin without the download phases.
    void installRelease() {
        run(engine->startStandby(config(), [](const Event&) {}));
    }
};

// The main path for two targets, from download to stop. It looks at real process data at two
// moments, while config.sh runs and once the listeners are up, because the token may be visible in
// the first one's environment only.
TEST_F(NativeRunner, PersistentStartRegistersAndListensPerTargetWithTheTokenOnlyInConfigShsEnvironment) {
    const fs::path gate = home / "gate";
    // Widget's config.sh blocks until the gate file appears, which holds the registration still
    // while /proc is read. Targets register one after another, so gadget's call is not made yet.
    writeScenario("[" + widgetURL + "]\nconfig-wait " + gate.string() +
                  "\nconnect\nlisten\nstep sleep 1000\n"
                  "[" + gadgetURL + "]\nconnect\nlisten\nstep sleep 1000\n");
    platform::log::CaptureLogs logs;
    auto started = begin(engine->start(config(), both(), events.handler()));

    // While widget's config.sh waits: its environment holds the token, no command line anywhere does.
    ASSERT_TRUE(pumpUntil([&] { return configCalls().size() == 1; }));
    // The full path of the script in the instance folder picks out this test's config.sh among all
    // processes.
    const std::string script = (instance(widget) / "config.sh").string();
    bool sawConfig = false;
    for (const auto& p : processes()) {
        EXPECT_EQ(p.cmdline.find(widgetToken), std::string::npos) << p.pid;
        EXPECT_EQ(p.cmdline.find(gadgetToken), std::string::npos) << p.pid;
        if (p.cmdline.find(script) == std::string::npos) continue;
        sawConfig = true;
        EXPECT_NE(p.environ.find("ACTIONS_RUNNER_INPUT_TOKEN=" + widgetToken), std::string::npos);
    }
    // Without this the loop would also pass if no config.sh had been found at all.
    EXPECT_TRUE(sawConfig);
    put(gate);
    finish(started);
    // A start returns once the listeners are launched; their first output comes later and has to
    // be waited for.
    ASSERT_TRUE(pumpUntil([&] { return events.count("Listening for Jobs") == 2; }));

    // The package is installed once for both targets, each of its phases being repeated as a log
    // line, and only then does each target register.
    const Strings expected{
        "phase(Downloading actions/runner v2.339.1…)", "log(Downloading actions/runner v2.339.1…)",
        "phase(Verifying actions/runner checksum…)",   "log(Verifying actions/runner checksum…)",
        "phase(Extracting actions/runner…)",           "log(Extracting actions/runner…)",
        "phase(Registering macOS runner (acme/widget)…)", "phase(Registering macOS runner (acme/gadget)…)",
    };
    Strings head = events.descriptions();
    // Cutting to the smaller size keeps a list that is too short from being padded with empty
    // strings, so a mismatch prints the real events.
    head.resize(std::min(head.size(), expected.size()));
    EXPECT_EQ(head, expected);
    EXPECT_TRUE(events.has("log([acme/widget] √ Connected to GitHub)"));
    EXPECT_TRUE(events.has("log([acme/gadget] √ Connected to GitHub)"));
    EXPECT_TRUE(events.has("phase(Connected to GitHub…)"));
    EXPECT_EQ(events.descriptions().back(), "phase(Idle)");
    // The table does not give back the order of the start, which was widget first.
    EXPECT_EQ(engine->runningTargets(), (Strings{gadget, widget}));
    EXPECT_EQ(logs->messages("runner-macos"), (Strings{"started 2 native macOS runner listener(s)"}));

    const std::string path = MacOSRunnerSpec::buildJobPath(
        home.path().string(), {}, [](const std::string& p) { return fs::is_directory(p); }, cache.string());
    // The loop below only compares two results of the same function, so this checks the computed
    // path itself for the cache's bin folder.
    EXPECT_NE(path.find(cache.string() + "/vellumar/gha-macos-cargo/bin"), std::string::npos);
    for (const auto& target : {widget, gadget}) {
        // Owner only, as the folder holds the registration of this runner.
        EXPECT_EQ(modeOf(instance(target)), 0700);
        EXPECT_EQ(readText(instance(target) / ".path"), path + "\n");
        EXPECT_EQ(readText(instance(target) / ".env"),
                  MacOSRunnerSpec::renderEnvFile(
                      MacOSRunnerSpec::jobEnvironment(config(), home.path().string(), cache.string())));
        EXPECT_TRUE(present(instance(target) / "_work"));
        EXPECT_FALSE(present(instance(target) / ".config-calls"));
    }

    auto calls = configCalls();
    ASSERT_EQ(calls.size(), 2u);
    const std::string name = config().macOSRunnerName();
    // The list is exact, so the token cannot have slipped in as an argument. URL and name sit at
    // index 3 and 5, which other checks rely on.
    EXPECT_EQ(calls[0].arguments, (Strings{"--unattended", "--replace", "--url", widgetURL, "--name", name, "--labels",
                                           "vellumar,vellumar-macos", "--work", (instance(widget) / "_work").string()}));
    EXPECT_EQ(calls[1].arguments[3], gadgetURL);
    for (const auto& call : calls) EXPECT_TRUE(call.hasVariable("ACTIONS_RUNNER_INPUT_TOKEN"));

    // The listeners: neither their command lines nor their environments hold a token.
    int listeners = 0;
    for (const auto& p : processes()) {
        // Both config.sh runs are over by now, so the processes whose command line names the
        // runners folder are the listeners.
        if (p.cmdline.find(runners.string()) == std::string::npos) continue;
        ++listeners;
        for (const auto& secret : {widgetToken, gadgetToken}) {
            EXPECT_EQ(p.cmdline.find(secret), std::string::npos);
            EXPECT_EQ(p.environ.find(secret), std::string::npos);
        }
        EXPECT_EQ(p.environ.find("ACTIONS_RUNNER_INPUT_TOKEN"), std::string::npos);
        // The job environment reaches the listener process itself and is not just written to the
        // .env file.
        EXPECT_NE(p.environ.find("GOMEMLIMIT="), std::string::npos);
    }
    // One process per target; this also proves that the checks in the loop ran.
    EXPECT_EQ(listeners, 2);

    // A stop ends them without an event.
    events.clear();
    run(engine->stop());
    EXPECT_TRUE(engine->runningTargets().empty());
    // After a stop no start is current any more, so a late step of an earlier start finds no token
    // equal to its own.
    EXPECT_FALSE(engine->currentStartToken());
    EXPECT_TRUE(events.descriptions().empty());
}

// Covers how failures add up: one failed target is reported beside a running one, while failures
// of all targets make the start itself fail.
TEST_F(NativeRunner, RegistrationFailuresCountPerTargetAndAnEmptyListStartsNothing) {
    // One target fails: the start returns with the other's listener; its failure ends the events.
    writeScenario("[" + widgetURL + "]\nconfig-output cannot reach " + home.path().string() + "/x with " + widgetToken +
                  "\nconfig-status 2\n[" + gadgetURL + "]\nlisten\nstep sleep 1000\n");
    run(engine->start(config(), both(), events.handler()));
    // The output named the home folder and the token. The message must show "~" for the one and a
    // mask for the other.
    const std::string widgetFailure = "[acme/widget] macOS runner registration failed: cannot reach ~/x with <redacted>";
    // Gadget's listener may print at any moment, so its lines are dropped before the last event is
    // checked.
    auto all = events.withoutRunnerLines();
    ASSERT_FALSE(all.empty());
    // The failed target is announced last, after the other target's listener has been launched.
    EXPECT_EQ(all.back(), "targetRegistrationFailed(acme/widget)");
    auto failedLine = std::find(all.begin(), all.end(), "log(" + widgetFailure + ")");
    EXPECT_NE(failedLine, all.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), "targetRegistrationFailed(acme/widget)"), 1);
    EXPECT_EQ(engine->runningTargets(), (Strings{gadget}));
    run(engine->stop());

    // Both fail: the second's message.
    writeScenario("[*]\nconfig-output no\nconfig-status 1\n");
    events.clear();
    // With no listener left the start throws, using the failure of the last target in the list.
    EXPECT_EQ(failure(engine->start(config(), both(), events.handler())),
              "[acme/gadget] macOS runner registration failed: no");
    // The thrown error already covers every target, so no separate event is sent for each.
    EXPECT_FALSE(events.contains("targetRegistrationFailed"));
    EXPECT_TRUE(engine->runningTargets().empty());
}

TEST_F(NativeRunner, TargetsSharingAnInstanceFolderStartOneRunner) {
    writeScenario("[*]\nlisten\nstep sleep 1000\n");
    // Both names lead to the folder "repo-acme__widget", since case is dropped. Two runners in one
    // folder would overwrite each other's registration, so the first entry wins and the second is
    // left out.
    run(engine->start(config(), {token(widget, widgetToken), token("Acme/Widget", gadgetToken)}, events.handler()));
    EXPECT_EQ(engine->runningTargets(), (Strings{widget}));
    EXPECT_EQ(configCalls().size(), 1u);
    EXPECT_EQ(events.count("Registering macOS runner"), 1u);
}

// The list is checked before anything else, so a failed call leaves no folder on disk and nothing
// for the caller to undo.
TEST_F(NativeRunner, AnEmptyTokenListFailsBeforeAnyFolderOrEvent) {
    EXPECT_EQ(failure(engine->start(config(), std::vector<GitHubRunnerToken>{}, events.handler())),
              "No GitHub repositories or organizations available for the macOS runner.");
    EXPECT_FALSE(present(runners));
    EXPECT_TRUE(events.descriptions().empty());
}

// The kind of exit event depends on what is left: while another listener runs only the target is
// reported, and the last one to go ends the whole runner.
TEST_F(NativeRunner, ListenerExitsBecomeOneTargetsExitThenTheWholeRunnersExit) {
    const fs::path widgetGo = home / "widget-go", gadgetGo = home / "gadget-go";
    // Builds a step that polls for a file, so the test decides which listener ends and when.
    auto waitFor = [](const fs::path& file) { return "step while [ ! -e " + file.string() + " ]; do sleep 0.05; done"; };
    writeScenario("[" + widgetURL + "]\nlisten\njob build\n" + waitFor(widgetGo) + "\nexit 3\n[" + gadgetURL +
                  "]\nlisten\n" + waitFor(gadgetGo) + "\nexit 3\n");
    run(engine->start(config(), both(), events.handler()));
    // Both listeners must be up and the job must have started before the events are cleared, or
    // late lines would land in the exact lists below.
    ASSERT_TRUE(pumpUntil(
        [&] { return events.contains("Running job: build") && events.count("Listening for Jobs") == 2; }));

    events.clear();
    put(widgetGo);
    ASSERT_TRUE(pumpUntil([&] { return events.contains("targetExitedUnexpectedly"); }));
    // Widget ends in the middle of a job, so the phase goes back to idle before the target's exit
    // is reported; gadget keeps listening.
    EXPECT_EQ(events.descriptions(), (Strings{"log([acme/widget] listener exited (status 3))", "phase(Idle)",
                                              "targetExitedUnexpectedly(acme/widget, 3)"}));

    events.clear();
    put(gadgetGo);
    ASSERT_TRUE(pumpUntil([&] { return events.contains("exitedUnexpectedly(3)"); }));
    // Nothing is left now: one exit for the whole runner, with neither an idle phase nor another
    // event for the target.
    EXPECT_EQ(events.descriptions(),
              (Strings{"log([acme/gadget] listener exited (status 3))", "exitedUnexpectedly(3)"}));
    EXPECT_TRUE(engine->runningTargets().empty());
}

// A second start for the same target replaces its listener without a stop in between. The old
// listener's end is intended and must not be reported as an exit.
TEST_F(NativeRunner, ANewerListenerOfATargetEndsTheOneItReplacesQuietly) {
    const fs::path stepPid = home / "step.pid", go = home / "go";
    // Both listeners append to the same file, so the first line stays the first one's pid even
    // after the second has written its own.
    writeScenario("[*]\nlisten\nstep echo $$ >> " + stepPid.string() + "; while [ ! -e " + go.string() +
                  " ]; do sleep 0.05; done\nexit 3\n");
    run(engine->start(config("first"), {token(widget, widgetToken)}, events.handler()));
    const pid_t first = pidIn(stepPid);
    run(engine->start(config("second"), {token(widget, gadgetToken)}, events.handler()));
    // This is the pid of the job step, not of the listener, so it shows that the replaced
    // listener's children end with it.
    EXPECT_TRUE(pumpUntil([&] { return gone(first); }));
    EXPECT_EQ(engine->runningTargets(), (Strings{widget}));

    // The newer one's own exit is the only one reported (the watcher reports exits in the order they came).
    put(go);
    ASSERT_TRUE(pumpUntil([&] { return events.contains("exitedUnexpectedly(3)"); }));
    // Exactly one line: had the replaced listener's end been reported as well, there would be two.
    EXPECT_EQ(events.count("listener exited"), 1u);
    EXPECT_TRUE(events.has("log([acme/widget] listener exited (status 3))"));
}

TEST_F(NativeRunner, ListenersThatCannotBeLaunchedLeaveTheTableAndFailTheStart) {
    installRelease();
    // Without any execute bit the launch is refused even to root, so the test gives the same
    // result under either user.
    ASSERT_EQ(::chmod((engine->binDirectory() / "run.sh").c_str(), 0600), 0);  // copied with its mode
    // Registration worked and the launch failed. The last target's error becomes the start's own,
    // while widget's is only logged, both with the home folder shortened.
    EXPECT_EQ(failure(engine->start(config(), both(), events.handler())),
              "[acme/gadget] can't run ~/.vl/runners/macos/instances/repo-acme__gadget/run.sh: Permission denied");
    EXPECT_TRUE(events.has(
        "log([acme/widget] can't run ~/.vl/runners/macos/instances/repo-acme__widget/run.sh: Permission denied)"));
    // An entry left behind would make the engine report a listener that never ran.
    EXPECT_TRUE(engine->runningTargets().empty());
}

// The file config.sh waits for never appears, so only the stop can end it. That must count as a
// cancellation and not as a failed registration.
TEST_F(NativeRunner, StopDuringConfigShCancelsTheStartWithoutAFailedTarget) {
    writeScenario("[*]\nconfig-wait " + (home / "never").string() + "\n");
    auto started = begin(engine->start(config(), both(), events.handler()));
    ASSERT_TRUE(pumpUntil([&] { return configCalls().size() == 1; }));
    // Begun without waiting, because the stop and the interrupted start need the dispatcher at the
    // same time.
    auto stopped = begin(engine->stop());
    EXPECT_EQ(failure(started), "cancelled");
    finish(stopped);
    EXPECT_FALSE(events.contains("targetRegistrationFailed"));
    EXPECT_FALSE(events.contains("registration failed"));
    // Still one call: gadget's registration was not begun after the stop.
    EXPECT_EQ(configCalls().size(), 1u);
    EXPECT_TRUE(engine->runningTargets().empty());
}

// Checks both sides of the grace period in virtual time: nothing is killed shortly before it ends,
// and the listener goes together with its step just after.
TEST_F(NativeRunner, AListenerIgnoringSigtermIsKilledWithItsJobStepOnceTheGracePeriodPasses) {
    const fs::path stepPid = home / "step.pid";
    // `exec` replaces the shell, so the pid written before it is that of the sleep itself, which
    // is the process that must be gone at the end.
    writeScenario("[*]\nlisten\nignore-term\nstep echo $$ > " + stepPid.string() + "; exec sleep 1000\n");
    run(engine->start(config(), {token(widget, widgetToken)}, events.handler()));
    const pid_t step = pidIn(stepPid);

    // Awaited from a cancelled task, the stop still gives the grace period.
    CancellationToken cancelled;
    cancelled.cancel();
    auto stopped = begin(engine->stop(), cancelled);
    // Runs the stop up to its wait, so the grace period starts counting before the clock is moved.
    dispatcher.runUntilIdle();
    const auto from = dispatcher.elapsed();
    // Stops 0.1 s short of the limit; the 0.2 s further down then goes 0.1 s past it.
    dispatcher.advance(MacOSNativeRunner::stopGracePeriod - 0.1s);
    dispatcher.runUntilIdle();
    EXPECT_FALSE(stopped.isFinished());
    EXPECT_FALSE(gone(step));
    dispatcher.advance(0.2s);
    finish(stopped);
    EXPECT_GE(dispatcher.elapsed() - from, MacOSNativeRunner::stopGracePeriod);
    EXPECT_TRUE(pumpUntil([&] { return gone(step); }));
    // The kill was asked for, so it is not reported as an unexpected exit.
    EXPECT_FALSE(events.contains("listener exited"));
}

// The cancelled start still has to clean up after the newer one has taken over. It must leave the
// newer one's token, table entry and registration alone.
TEST_F(NativeRunner, AStartCancelledWhileTheNextWaitsForTheFoldersLeavesTheNextOneRunning) {
    const fs::path gate = home / "gate";
    writeScenario("[*]\nconfig-wait " + gate.string() + "\nlisten\nstep sleep 1000\n");
    // Separate recorders, because both starts report the same target and the lines could not be
    // told apart.
    Recorder first, second;
    auto one = begin(engine->start(config("first"), {token(widget, widgetToken)}, first.handler()));
    ASSERT_TRUE(pumpUntil([&] { return configCalls().size() == 1; }));
    auto two = begin(engine->start(config("second"), {token(widget, gadgetToken)}, second.handler()));
    // The second start announces its registration while the first one's config.sh still holds the
    // folder, so from here on it is waiting.
    ASSERT_TRUE(pumpUntil([&] { return second.contains("Registering macOS runner"); }));
    const auto secondToken = engine->currentStartToken();

    // Cancelled before the gate opens, so the first start can no longer go on to launch a
    // listener.
    one.cancel();
    put(gate);
    EXPECT_EQ(failure(one), "cancelled");
    finish(two);
    EXPECT_TRUE(pumpUntil([&] { return second.contains("Listening for Jobs"); }));
    // The first start may clear the current token only if it is its own; by now it belongs to the
    // second.
    EXPECT_EQ(engine->currentStartToken(), secondToken);
    EXPECT_EQ(engine->runningTargets(), (Strings{widget}));
    // The registration on disk must be the later one, since the running listener uses it.
    EXPECT_NE(readText(instance(widget) / ".runner").find("name=" + config("second").macOSRunnerName()),
              std::string::npos);
    auto calls = configCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].arguments[5], config("second").macOSRunnerName());
    EXPECT_FALSE(first.contains("Listening"));
}

// With the release in place there is nothing to download, so the ready line and the idle phase are
// the only events.
TEST_F(NativeRunner, StandbyWithTheReleaseInstalledOnlyReportsReady) {
    installRelease();
    platform::log::CaptureLogs logs;
    run(engine->startStandby(config(), events.handler()));
    EXPECT_EQ(events.descriptions(),
              (Strings{"log(macOS native runner ready (on-demand, 0 idle listeners).)", "phase(Idle)"}));
    EXPECT_EQ(logs->messages("runner-macos"), (Strings{"macOS native runner standby ready (on-demand, 0 idle listeners)"}));
    // Standby prepares no target; a folder is made only when a start or a job needs it.
    EXPECT_FALSE(present(runners / "macos/instances/repo-acme__widget"));
}

// A runner registered for a single job must not wait forever when that job was cancelled
// meanwhile. After 45 virtual seconds without a job it is ended, and the call returns false
// instead of failing.
TEST_F(NativeRunner, AOneJobRunnerWithoutAJobIsReleasedAtTheIdleTimeout) {
    installRelease();
    const fs::path stepPid = home / "step.pid";
    writeScenario("[*]\nlisten\nstep echo $$ > " + stepPid.string() + "; exec sleep 1000\n");
    auto ran = begin(engine->runEphemeralJob(config(), job(), 45, events.handler()));
    const pid_t step = pidIn(stepPid);
    // The timeout counts from the listening line. Moving the clock before that line was seen would
    // leave the timer unset or still running.
    ASSERT_TRUE(pumpUntil([&] { return events.contains("Listening for Jobs"); }));
    dispatcher.advance(45s);
    EXPECT_FALSE(finish(ran));
    EXPECT_EQ(events.count("no job picked up"), 1u);
    EXPECT_TRUE(events.has("log([acme/widget] no job picked up within 45s (likely cancelled); releasing runner.)"));
    EXPECT_EQ(events.descriptions().back(), "phase(Idle)");
    EXPECT_TRUE(pumpUntil([&] { return gone(step); }));
    // The registration files go too, so the next job in this folder starts from an unregistered
    // state.
    EXPECT_FALSE(hasRegistrationState(instance(widget)));

    auto calls = configCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The same arguments as for a lasting listener with --ephemeral added, which makes GitHub drop
    // the runner after one job.
    EXPECT_EQ(calls[0].arguments,
              (Strings{"--unattended", "--replace", "--ephemeral", "--url", widgetURL, "--name",
                       config().macOSRunnerName(), "--labels", "vellumar,vellumar-macos", "--work",
                       (instance(widget) / "_work").string()}));
    EXPECT_TRUE(calls[0].hasVariable("ACTIONS_RUNNER_INPUT_TOKEN"));
    EXPECT_EQ(events.descriptions().front(), "phase(Starting [acme/widget] build…)");
    EXPECT_EQ(events.descriptions()[1], "log([acme/widget] starting on-demand macOS job: build)");
}

// Runs the same call through each way a one-job runner can end, and checks after each that the
// folder and the table are left empty for the next.
TEST_F(NativeRunner, OneJobRunOutcomes) {
    installRelease();
    const fs::path go = home / "go";
    struct Case {
        std::string name;
        std::string scenario;
        std::optional<bool> outcome;  // none: fails with `message`
        std::string message;
    };
    // Puts the home folder and the token into ordinary output, since the error quotes the last
    // lines and has to mask both.
    const std::string tokenLine = "say at " + home.path().string() + "/work token " + jobToken;
    // Once a job has run the result is true, even with exit status 1. Without a job, status 0
    // gives false and another status is an error that quotes the output.
    const std::vector<Case> cases{
        {"a job, then status 1", "listen\njob build\ndone build Failed\nexit 1\n", true, ""},
        {"a later listening line arms nothing",
         "listen\njob build\ndone build Succeeded\nlisten\nstep while [ ! -e " + go.string() +
             " ]; do sleep 0.05; done\nexit 0\n",
         true, ""},
        {"status 0 without a job", "listen\nexit 0\n", false, ""},
        {"status 1 without a job", "connect\n" + tokenLine + "\nexit 1\n", std::nullopt,
         "[acme/widget] macOS ephemeral runner failed (1): [acme/widget] √ Connected to GitHub\n"
         "[acme/widget] at ~/work token <redacted>"},
        {"a failed registration", "config-output denied for " + jobToken + "\nconfig-status 5\n", std::nullopt,
         "[acme/widget] macOS ephemeral registration failed: denied for <redacted>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeScenario("[*]\n" + c.scenario);
        std::error_code ignored;
        // The file may remain from an earlier case and would let the waiting step pass at once.
        fs::remove(go, ignored);
        events.clear();
        auto ran = begin(engine->runEphemeralJob(config(), job(), 45, events.handler()));
        if (c.name == "a later listening line arms nothing") {
            // The second listening line must have arrived before the clock moves, or the case
            // would not show that it sets no timer.
            ASSERT_TRUE(pumpUntil([&] { return events.count("Listening for Jobs") == 2; }));
            // Well beyond the 45 s limit, so a timer set by the second line would certainly have
            // fired.
            dispatcher.advance(100s);
            dispatcher.runUntilIdle();
            EXPECT_FALSE(ran.isFinished());
            put(go);
        }
        if (c.outcome) {
            EXPECT_EQ(finish(ran), *c.outcome);
            EXPECT_EQ(events.descriptions().back(), "phase(Idle)");
        } else {
            EXPECT_EQ(failure(ran), c.message);
        }
        EXPECT_FALSE(events.contains("no job picked up"));
        // Holds for failed runs too: a failed registration or run must not leave state that
        // hinders the next job.
        EXPECT_FALSE(hasRegistrationState(instance(widget)));
        EXPECT_TRUE(engine->runningTargets().empty());
    }
}

// A stop has two results for a one-job run: in config.sh the call is cancelled, and once the
// listener runs it returns normally, telling whether a job had started.
TEST_F(NativeRunner, StopEndsAOneJobRunInConfigShWithCancellationAndInItsRunWithItsStartedFlag) {
    installRelease();
    writeScenario("[*]\nconfig-wait " + (home / "never").string() + "\n");
    auto ran = begin(engine->runEphemeralJob(config(), job(), 45, events.handler()));
    ASSERT_TRUE(pumpUntil([&] { return configCalls().size() == 1; }));
    run(engine->stop());
    EXPECT_EQ(failure(ran), "cancelled");
    // An interrupted registration may have written some of its files already, so they are checked
    // as well.
    EXPECT_FALSE(hasRegistrationState(instance(widget)));

    for (bool withJob : {true, false}) {
        SCOPED_TRACE(withJob ? "with a job" : "without a job");
        installRelease();  // the coordinator's standby after a stop
        writeScenario(std::string("[*]\nlisten\n") + (withJob ? "job build\n" : "") + "step sleep 1000\n");
        events.clear();
        // With an idle timeout of 0 the listener is not released for want of a job, so the stop is
        // what ends it.
        auto running = begin(engine->runEphemeralJob(config(), job(), 0, events.handler()));
        ASSERT_TRUE(pumpUntil([&] { return events.contains(withJob ? "Running job: build" : "Listening for Jobs"); }));
        EXPECT_EQ(engine->runningTargets(), (Strings{widget}));
        run(engine->stop());
        EXPECT_EQ(finish(running), withJob);
        // The stop belongs to the caller, who decides the next phase; the run itself adds no idle
        // phase.
        EXPECT_NE(events.descriptions().back(), "phase(Idle)");
        EXPECT_FALSE(hasRegistrationState(instance(widget)));
    }
}

// Builds five targets that differ in where their registration lies and checks that each is handled
// on its own, with all failures gathered in one message.
TEST_F(NativeRunner, UnregisterRemovesEachTargetWhereItsRegistrationIsAndJoinsTheFailures) {
    // An empty list only stops.
    writeScenario("[*]\nlisten\nstep sleep 1000\n");
    run(engine->start(config(), {token(widget, widgetToken)}, events.handler()));
    // Without tokens nothing can be removed at GitHub, so the listener is stopped, the local
    // registration stays, and config.sh is not called again.
    run(engine->unregister(config(), std::vector<GitHubRunnerToken>{}));
    EXPECT_TRUE(engine->runningTargets().empty());
    EXPECT_TRUE(present(instance(widget) / ".runner"));
    EXPECT_EQ(configCalls().size(), 1u);

    // widget: in its instance folder; gadget: the bin folder's own registration; then org:none has nothing;
    // acme/bare has state but no config.sh; acme/stuck's removal fails.
    const fs::path bin = engine->binDirectory();
    // Gadget has no instance folder here. Its URL in the bin folder's own registration is how the
    // engine finds where to remove it.
    put(bin / ".runner", "url=" + gadgetURL + "\n");
    put(bin / ".credentials", "x");
    put(instance("acme/bare") / ".runner", "url=x\n");
    put(instance("acme/stuck") / ".runner", "url=https://github.com/acme/stuck\n");
    // Gives this folder a working config.sh, so that its removal really runs and fails with status
    // 4 instead of being reported as missing the script like acme/bare.
    fs::copy_file(bin / "config.sh", instance("acme/stuck") / "config.sh");
    fs::copy_file(bin / "scenario.sh", instance("acme/stuck") / "scenario.sh");
    writeScenario("[https://github.com/acme/stuck]\nremove-status 4\n");
    const std::vector<GitHubRunnerToken> removals{token(widget, "RMW1"), token(gadget, "RMG5"),
                                                  token("org:none", "RMN2"), token("acme/bare", "RMB3"),
                                                  token("acme/stuck", "RMS4")};
    // The failures stand in the order of the list, and the two targets that succeeded are not
    // named. An early failure does not keep the later targets from being tried.
    EXPECT_EQ(failure(engine->unregister(config(), removals)),
              "macOS runner removal failed: org:none: no local registration state; acme/bare: missing config.sh; "
              "acme/stuck: Failed: removing the runner from https://github.com/acme/stuck");
    EXPECT_FALSE(hasRegistrationState(instance(widget)));
    EXPECT_FALSE(hasRegistrationState(bin));
    // A failed removal keeps its state, so that it can be tried again.
    EXPECT_TRUE(present(instance("acme/stuck") / ".runner"));

    auto calls = configCalls();
    // One registration from the beginning plus the removals of widget, gadget and stuck; the other
    // two failed before config.sh could run.
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 1; i < calls.size(); ++i) {
        // The command is the single word; the removal token travels in the environment, just as at
        // registration.
        EXPECT_EQ(calls[i].arguments, (Strings{"remove"}));
        EXPECT_TRUE(calls[i].hasVariable("ACTIONS_RUNNER_INPUT_TOKEN"));
    }
}

// A user who may not write the instances folder: every target fails to prepare. As root (who may write
// anywhere), the test runs itself again as nobody.
TEST_F(NativeRunner, InstanceFoldersTheUserMayNotCreateFailEveryTarget) {
    if (::geteuid() == 0) {
        // The link resolves to this test binary, which is started again with a filter for this one
        // test; the second run is no longer root and takes the path below.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string filter = "--gtest_filter=NativeRunner.InstanceFoldersTheUserMayNotCreateFailEveryTarget";
        EXPECT_EQ(forked::runUnprivileged([&] {
                      // execv wants non-const pointers but does not change the strings, and the
                      // list must end with null.
                      char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
                      ::execv(argv[0], argv);
                      // execv returns only on failure, so this status makes the comparison with 0
                      // fail.
                      return 127;
                  }),
                  0)
            << "the run as nobody failed";
        return;
    }
    // Installs while the folders are still writable, so the later failure can only come from
    // creating an instance folder.
    installRelease();
    const fs::path instances = engine->instancesDirectory();
    // Reading and entering stay allowed, only creating entries is refused, which gives "Permission
    // denied" for each target's folder.
    ASSERT_EQ(::chmod(instances.c_str(), 0500), 0);
    // As with other failures of every target, the last one's message is thrown and the earlier one
    // is only logged.
    EXPECT_EQ(failure(engine->start(config(), both(), events.handler())),
              "[acme/gadget] can't create the folder ~/.vl/runners/macos/instances/repo-acme__gadget: Permission denied");
    EXPECT_TRUE(events.has(
        "log([acme/widget] can't create the folder ~/.vl/runners/macos/instances/repo-acme__widget: Permission denied)"));
    EXPECT_FALSE(events.contains("targetRegistrationFailed"));
    ::chmod(instances.c_str(), 0700);
}
