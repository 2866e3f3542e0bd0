// The Linux engine's one-job runs, stop, image rebuild, cache prune and removal of registrations against a
// private Docker daemon, with the stand-in runner package inside the test image.
#include <random>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "VellumarKit/Account/HomeFolder.hpp"
#include "VellumarKit/Runners/tests/LinuxDockerFixture.hpp"

using namespace vellumar::kit;
using namespace vellumar::kit::testing;
using Spec = LinuxDockerSpec;

namespace {

const std::string listenForever = "[*]\nconnect\nlisten\nstep while :; do sleep 1; done\n";

// Any other kind of event gives false. The match is on a part of the line, so a target prefix
// before the text does not matter.
bool isLog(const RunnerEngineEvent& event, const std::string& part) {
    auto log = std::get_if<RunnerEngineEvent::Log>(&event.value);
    return log && log->line.find(part) != std::string::npos;
}

std::size_t countOf(const Args& list, const std::string& value) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), value));
}

// The subcommands without the checks that wait for a removed container's name to be free (after "rm").
Args withoutRemovalWaits(Args subcommands) {
    // How many of those checks appear depends on timing, so they cannot be compared exactly. An
    // inspect before the first rm is a real step and stays: info, inspect, stop, rm, inspect,
    // inspect becomes info, inspect, stop, rm.
    auto rm = std::find(subcommands.begin(), subcommands.end(), "rm");
    if (rm != subcommands.end()) subcommands.erase(std::remove(rm, subcommands.end(), "inspect"), subcommands.end());
    return subcommands;
}

// A file that cannot be opened reads as an empty string, so callers see "nothing recorded" instead
// of an error.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// ---- one-job runs in the standby container ---------------------------------------------------------------------

class LinuxDockerJobs : public LinuxDockerTest {
protected:
    void SetUp() override {
        LinuxDockerTest::SetUp();
        // A skip in the base SetUp returns from that function only. Without this check the code
        // below would go on with no recorder and no engine.
        if (!daemon) return;
        // This needs the engine the base class made, which runs on the system dispatcher; it is
        // replaced only afterwards.
        ensureImage();
        // The idle timeout runs on a virtual clock that the test moves.
        engine = makeEngine({}, runnerImageContext, &clock);
        // The standby start reports into its own log, so the fixture's events hold nothing but
        // what the test itself causes.
        EventLog standby;
        await(engine->startStandby(config(), standby.handler()));
        recorder->clear();
    }
    void TearDown() override {
        // The stop comes first, then the clock runs whatever is still queued on it. The clock
        // belongs to this class and is destroyed before the engine in the base class, so this is
        // the last point where such work can run.
        LinuxDockerTest::TearDown();
        clock.runUntilIdle();
    }
    bool jobRunnerGone() {
        // Polls the container's process list, because the runner's processes need not have
        // vanished at the moment the run returns its result.
        return waitFor([&] { return containerProcesses().find("run.sh") == std::string::npos; });
    }
    bool noJobManifest() {
        // Other files in the secrets folder do not count, and a missing folder counts as having no
        // manifest, since secretFiles() ignores the listing error.
        auto files = secretFiles();
        return std::none_of(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("job-"); });
    }

    dispatch::VirtualDispatcher clock;
};

// The scenario holds the job open until the file "go" appears. That gives the checks on processes
// and the manifest a steady moment in the middle of the job, and the phases are compared once the
// run has returned.
TEST_F(LinuxDockerJobs, AJobRunsToItsEndAndReportsItsPhases) {
    const std::string secret = "reg-job-5Tq8z";
    scenario("[*]\nconnect\nlisten\njob build\n" + waitForFile("go") + "\ndone build Succeeded\n");
    // The run proceeds on a global queue while this thread watches it; awaiting it here would
    // block before "go" could be created.
    auto run = begin(engine->runEphemeralJob(config(), job(7, "build", secret), 45, events.handler()));
    ASSERT_TRUE(events.waitUntil([](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const RunnerEngineEvent& e) {
            auto phase = std::get_if<RunnerEngineEvent::Phase>(&e.value);
            return phase && std::holds_alternative<RunnerPhase::RunningJob>(phase->phase.value);
        });
    }));
    // While the job runs: the token in no process's arguments, inside the container or outside.
    const std::string processes = containerProcesses();
    // Finding run.sh first shows that the listing works. Without that, the missing token on the
    // next line would prove nothing.
    EXPECT_NE(processes.find("run.sh"), std::string::npos) << processes;
    EXPECT_EQ(processes.find(secret), std::string::npos);
    EXPECT_FALSE(anyHostProcessArguments(secret));
    auto files = secretFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("job-7-")) << files[0];
    // The name is "job-7-" (6 characters), 8 random-looking characters and ".json" (5), 19 in all.
    EXPECT_EQ(files[0].size(), std::string("job-7-0123ABCD.json").size());
    // Eight uppercase hex digits fill positions 6 to 13, so the first other character is the dot
    // at position 14.
    EXPECT_EQ(files[0].find_first_not_of("0123456789ABCDEF", 6), 14u) << files[0];
    // The manifest is readable and writable by its owner alone, and the mask in modeOf() also
    // covers the special bits.
    EXPECT_EQ(modeOf(secretsDirectory() / files[0]), 0600u);
    clock.advance(dispatch::Seconds(60));  // a started job is never given up

    signal("go");
    EXPECT_TRUE(run.get());
    std::vector<std::string> phases;
    for (const auto& event : events.all()) {
        // Log lines are left out so that the list below compares just the phases and the
        // completion.
        if (std::holds_alternative<RunnerEngineEvent::Log>(event.value)) continue;
        auto phase = std::get_if<RunnerEngineEvent::Phase>(&event.value);
        // Two variants are opened in turn, first the event and then the phase inside it. A running
        // job and a completed one are reduced to their name and result; the rest are compared by
        // their description.
        auto running = phase ? std::get_if<RunnerPhase::RunningJob>(&phase->phase.value) : nullptr;
        auto done = std::get_if<RunnerEngineEvent::JobCompleted>(&event.value);
        phases.push_back(running ? "running " + running->name
                         : done  ? "completed " + done->job.name + " " + done->job.result
                                 : event.description());
    }
    // The order is part of the check: idle is reported before the completion event and once more
    // after it.
    EXPECT_EQ(phases, (std::vector<std::string>{preparingEvent("Starting [acme/widget] build\u2026").description(),
                                                preparingEvent("Connected [acme/widget]\u2026").description(),
                                                "running build", idleEvent().description(),
                                                "completed build Succeeded", idleEvent().description()}));
    // Index 1 is the log line that directly follows the first preparing phase.
    EXPECT_EQ(events.all()[1], RunnerEngineEvent::log("[acme/widget] starting on-demand Linux job: build"));
    EXPECT_TRUE(noJobManifest());
    // The token must not have been passed on a docker command line either, nor appear in any
    // reported event.
    EXPECT_FALSE(recordedAnywhere(recorder->calls(), secret));
    for (const auto& event : events.all()) EXPECT_EQ(event.description().find(secret), std::string::npos);
}

TEST_F(LinuxDockerJobs, TheIdleTimeoutReleasesARunnerThatGetsNoJob) {
    scenario(listenForever);
    auto run = begin(engine->runEphemeralJob(config(), job(8, "build", "reg-idle"), 45, events.handler()));
    ASSERT_TRUE(events.waitUntil([](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const auto& e) { return isLog(e, "Listening for Jobs"); });
    }));
    // The watchdog armed by the listening line counts from there.
    ASSERT_TRUE(waitFor([&] { return clock.pending() > 0; }));
    // The wait above is needed because advancing the clock before the watchdog is armed would move
    // it past nothing, and the run would then wait forever. Exactly 45 s is enough to fire it.
    clock.advance(dispatch::Seconds(45));
    EXPECT_FALSE(run.get());
    // The release is announced exactly once, with the limit that was passed in as part of the
    // text.
    EXPECT_EQ(events.count(RunnerEngineEvent::log(
                  "[acme/widget] no job picked up within 45s (likely cancelled); releasing runner.")),
              1u);
    EXPECT_TRUE(jobRunnerGone()) << containerProcesses();
    EXPECT_TRUE(noJobManifest());
}

// Two runs end by themselves without a job. Exit status 0 is an ordinary false, while status 1
// becomes an exception carrying the runner's output.
TEST_F(LinuxDockerJobs, ARunEndingWithoutAJobGivesFalseOrItsFailure) {
    // No timeout: the run waits for the runner however long the clock runs; status 0 without a job is false.
    scenario("[*]\nconnect\nlisten\n" + waitForFile("go") + "\nexit 0\n");
    auto run = begin(engine->runEphemeralJob(config(), job(9, "build", "reg-zero"), 0, events.handler()));
    ASSERT_TRUE(events.waitUntil([](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const auto& e) { return isLog(e, "Listening for Jobs"); });
    }));
    // An hour is eighty times the 45 s used elsewhere and takes no real time. The run must still
    // be waiting afterwards.
    clock.advance(dispatch::Seconds(3600));
    EXPECT_FALSE(run.isFinished());
    signal("go");
    EXPECT_FALSE(run.get());
    EXPECT_TRUE(noJobManifest());

    // Status 1 without a job: the scrubbed last lines.
    const std::string secret = "reg-fail-3Wm1p";
    // The home folder is put into the output on purpose: the message must show it as "~", just as
    // it must replace the token with "<redacted>".
    const std::string home = homeDirectory();
    scenario("[*]\nconnect\nsay could not write " + home + "/work/cache with " + secret + "\nexit 1\n");
    const std::string message = errorOf<LinuxDockerRunnerError>(
        [&] { await(engine->runEphemeralJob(config(), job(10, "build", secret), 45, events.handler())); });
    // The number in parentheses is the runner's exit status.
    EXPECT_TRUE(message.starts_with("Linux ephemeral runner failed (1): ")) << message;
    EXPECT_NE(message.find("could not write ~/work/cache with <redacted>"), std::string::npos) << message;
    EXPECT_EQ(message.find(secret), std::string::npos);
    EXPECT_TRUE(noJobManifest());
}

// Each case stops the engine once a given log line has appeared. The result tells whether a job
// had been picked up by then, not whether it finished, so the second case gives true although its
// job never ends.
TEST_F(LinuxDockerJobs, AStopEndsARunWithoutFailure) {
    struct Case {
        std::string name, scenario;
        std::string waitFor;  // the log line after which the stop comes
        bool result;
    };
    for (const Case& c : std::vector<Case>{
             {"before a job", listenForever, "Listening for Jobs", false},
             {"during a job", "[*]\nconnect\nlisten\njob build\nstep while :; do sleep 1; done\n", "Running job", true},
         }) {
        SCOPED_TRACE(c.name);
        EventLog standby, log;
        // The stop at the end of a case removes the container, so the next case needs a standby
        // container of its own.
        await(engine->startStandby(config(), standby.handler()));
        scenario(c.scenario);
        auto run = begin(engine->runEphemeralJob(config(), job(11, "build", "reg-stop"), 0, log.handler()));
        ASSERT_TRUE(log.waitUntil([&](const auto& all) {
            return std::any_of(all.begin(), all.end(), [&](const auto& e) { return isLog(e, c.waitFor); });
        }));
        // Idle events seen so far are counted before the stop, so the comparison below notices one
        // that the ending run would add.
        const std::size_t before = log.count(idleEvent());
        await(engine->stop());
        EXPECT_EQ(run.get(), c.result);
        EXPECT_EQ(log.count(idleEvent()), before);  // no idle after the stop
        EXPECT_TRUE(noJobManifest());
        EXPECT_FALSE(containerExists());
    }

    // A run begun while stopping launches nothing.
    recorder->clear();
    EXPECT_THROW(await(engine->runEphemeralJob(config(), job(12, "build", "reg-late"), 45, events.handler())),
                 dispatch::CancellationError);
    // A launched runner would show up as an exec subcommand, so a count of zero means the
    // cancellation came before the launch.
    EXPECT_EQ(countOf(recorder->subcommands(), "exec"), 0u);
    EXPECT_TRUE(noJobManifest());
}

// ---- stop --------------------------------------------------------------------------------------------------

class LinuxDockerStop : public LinuxDockerTest {};

// The recorder holds a docker command at a chosen point, the stop is begun meanwhile, and then the
// command is let go. The start must end in a cancellation, with no container and no secret file
// left.
TEST_F(LinuxDockerStop, AStopDuringTheBuildOrTheRunCommandCancelsTheStartAndLeavesNothing) {
    TempFolder context;
    fs::copy(runnerImageContext, context.path(), fs::copy_options::recursive);
    // The added line gives this copy of the context an image tag of its own, so deleting the image
    // does not affect the one other tests use.
    std::ofstream(context / "Dockerfile", std::ios::app) << "# stopped-build test\n";
    engine = makeEngine({}, context.path());
    const std::string tag = *Spec::imageTag(context.path());
    // An image left by an earlier run would let the start skip the build, and the "build" case
    // would then wait for a command that never comes.
    docker({"rmi", "-f", tag});
    scenario(listenForever);
    const std::string secret = "reg-stop-8Pn2c";

    struct Case {
        std::string held;
    };
    // The order matters: "build" needs the image to be missing, while "run" needs it to exist, so
    // the first case builds it at its end.
    for (const Case& c : std::vector<Case>{{"build"}, {"run"}}) {
        SCOPED_TRACE(c.held);
        EventLog log;
        // The hold must be in place before the start begins, or the command could pass before
        // anyone waits for it.
        recorder->hold(c.held);
        auto start = begin(engine->start(config(), {token("acme/widget", secret)}, log.handler()));
        ASSERT_TRUE(waitFor([&] { return recorder->held(c.held); }));
        // The stop has begun (it runs up to its wait for the container lock) before the command goes on.
        auto queue = dispatch::SystemDispatcher::shared().serialQueue("stop");
        auto stopping = dispatch::spawn(queue, engine->stop());
        // The queue is serial, so this empty block returns only after the part of the stop queued
        // before it has run.
        queue->sync([] {});
        recorder->release(c.held);
        EXPECT_THROW(start.get(), dispatch::CancellationError);
        stopping.get();
        EXPECT_FALSE(containerExists());
        // At the run command the secrets folder must already exist; a start cancelled during the
        // build may not have got as far as creating it.
        EXPECT_TRUE(fs::is_directory(secretsDirectory()) || c.held == "build");
        EXPECT_TRUE(secretFiles().empty());
        for (const auto& event : log.all()) EXPECT_EQ(event.description().find(secret), std::string::npos);
        if (c.held == "build") {
            // The build never ran; build the image for the next case.
            EXPECT_NE(docker(Spec::imageInspectArguments(tag)).status, 0);
            EventLog ignored;
            await(engine->startStandby(config(), ignored.handler()));
            await(engine->stop());
        }
    }
    // Removes the image that belongs to this test's changed context.
    docker({"rmi", "-f", tag});
}

// With the tool gone the engine cannot reach the container any more. The stop must still end its
// own follower process, and must leave the container and the secrets folder as they are.
TEST_F(LinuxDockerStop, WithoutTheDockerToolAStopEndsTheProcessesAndLeavesTheRest) {
    ensureImage();
    // The tool is copied so that the test can delete it while the recorder keeps its own.
    const fs::path tool = home.path() / "docker";
    fs::copy_file(recorder->tool(), tool);
    // The base image is left unset here, and makeEngine() fills it in.
    engine = makeEngine({tool.string(), std::nullopt});
    await(engine->startStandby(config(), events.handler()));
    std::ofstream(secretsDirectory() / "left") << "x";
    // The arguments in /proc are separated by NUL bytes. The length is given explicitly (4 + 1 + 2
    // + 1 + 18 = 26), because the text would otherwise end at the first NUL and match any "logs".
    auto following = [] { return anyHostProcessArguments(std::string("logs\0-f\0vellumar-gha-linux", 26)); };
    ASSERT_TRUE(waitFor(following));
    fs::remove(tool);
    await(engine->stop());
    EXPECT_TRUE(waitFor([&] { return !following(); }));
    EXPECT_TRUE(containerRunning());
    EXPECT_EQ(secretFiles(), (std::vector<std::string>{"left"}));
    // A follower ended by the stop must not be reported as a container that exited by itself.
    EXPECT_TRUE(events.of<RunnerEngineEvent::ExitedUnexpectedly>().empty());
    // TearDown stops the current engine, so it gets one whose docker tool exists.
    engine = makeEngine();
}

// Thirty rounds each interrupt a start after a different delay, then check that neither a
// container nor a secret file remains.
TEST_F(LinuxDockerStop, StartsAndStopsAtRandomMomentsLeaveNoContainer) {
    ensureImage();
    scenario(listenForever);
    // The fixed seed gives the same sequence of delays on each run, though what the start is doing
    // at those moments still varies.
    std::mt19937 random(57);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        EventLog log;
        // Odd rounds start a runner with a target and even rounds a standby container, beginning
        // with standby in round 0.
        auto start = round % 2 ? begin(engine->start(config(), {token("acme/widget", "reg-round")}, log.handler()))
                               : begin(engine->startStandby(config(), log.handler()));
        // The stop comes at a random moment of the start, once it has begun: the moment is what this test
        // varies.
        ASSERT_TRUE(waitFor([&] { return !recorder->calls().empty(); }));
        // The delay lies between 0 and 1199 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1200));
        await(engine->stop());
        // The wait is bounded so that a hanging start fails the test instead of blocking it. The
        // result is not read, because a start may have either finished or been cancelled by the
        // stop.
        start.waitFor(dispatch::Seconds(60));
        ASSERT_TRUE(start.isFinished());
        // This lists all containers of the private daemon, stopped ones included, so the output
        // must be empty.
        EXPECT_EQ(docker({"ps", "-a", "-q"}).output, "");
        EXPECT_TRUE(secretFiles().empty());
        // The next round waits for the first recorded call, which would be satisfied at once by
        // calls left from this one.
        recorder->clear();
    }
}

// ---- maintenance -----------------------------------------------------------------------------------------------

class LinuxDockerMaintenance : public LinuxDockerTest {};

TEST_F(LinuxDockerMaintenance, RebuildBuildsWithoutCacheAndLeavesTheContainerAlone) {
    ensureImage();
    await(engine->startStandby(config(), events.handler()));
    // The id identifies this very container; a replacement under the same name would have a
    // different one.
    const std::string id = docker({"inspect", "-f", "{{.Id}}", "vellumar-gha-linux"}).output;
    recorder->clear();
    // The line handler may be called from another thread, so the list is guarded.
    std::mutex mutex;
    std::vector<std::string> lines;
    await(engine->rebuildImage([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }));
    // Neither a stop nor an rm appears: the rebuild checks the daemon and builds, and nothing
    // more.
    ASSERT_EQ(recorder->subcommands(), (Args{"info", "build"}));
    Args expected = Spec::buildArguments(imageTag(), runnerImageContext, currentRunnerArch());
    // The expected list is the normal build with two additions: "--no-cache" directly after the
    // first argument, and the base image pair just before the last one.
    expected.insert(expected.begin() + 1, "--no-cache");
    expected.insert(expected.end() - 1, {"--build-arg", "BASE_IMAGE=" + baseImage});
    EXPECT_EQ(recorder->calls()[1], expected);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Step "); }));
    EXPECT_EQ(docker({"inspect", "-f", "{{.Id}}", "vellumar-gha-linux"}).output, id);
    EXPECT_TRUE(containerRunning());

    // A context folder without the image's files and a docker path that does not exist must give
    // two different errors.
    TempFolder empty;
    EXPECT_EQ(errorOf<LinuxDockerRunnerError>([&] { await(makeEngine({}, empty.path())->rebuildImage({})); }),
              LinuxDockerRunnerError::missingBundleAssets().what());
    EXPECT_EQ(errorOf<LinuxDockerRunnerError>(
                  [&] { await(makeEngine({"/nonexistent/docker", std::nullopt})->rebuildImage({})); }),
              LinuxDockerRunnerError::dockerNotFound().what());
}

TEST_F(LinuxDockerMaintenance, PruneStopsTheContainerAndRemovesTheFourVolumes) {
    ensureImage();
    await(engine->startStandby(config(), events.handler()));
    auto volumes = [] { return docker({"volume", "ls", "-q"}).output; };
    // The volumes must be seen to exist first, or their absence after the prune would prove
    // nothing.
    for (auto volume : Spec::cacheVolumes) EXPECT_NE(volumes().find(volume), std::string::npos) << volume;
    await(engine->pruneCaches());
    EXPECT_FALSE(containerExists());
    for (auto volume : Spec::cacheVolumes) EXPECT_EQ(volumes().find(volume), std::string::npos) << volume;
    // Missing volumes are no error.
    EXPECT_NO_THROW(await(engine->pruneCaches()));
    // Two prunes with one volume command for each of the four volumes make 2 × 4 = 8, so the
    // second prune tried them all again.
    EXPECT_EQ(countOf(recorder->subcommands(), "volume"), 8u);
}

TEST_F(LinuxDockerMaintenance, WithoutADaemonPruneReturnsAndRebuildFails) {
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string socket = std::getenv("DOCKER_HOST");
    ::setenv("DOCKER_HOST", ("unix://" + (home.path() / "dead.sock").string()).c_str(), 1);
    bool pruned = false;
    std::string rebuild;
    // An exception must not skip restoring DOCKER_HOST, which later tests depend on. It is
    // swallowed here and still shows below, since pruned then stays false or rebuild stays empty.
    try {
        await(engine->pruneCaches());
        pruned = true;
        rebuild = errorOf<LinuxDockerRunnerError>([&] { await(engine->rebuildImage({})); });
    } catch (...) {
    }
    ::setenv("DOCKER_HOST", socket.c_str(), 1);
    EXPECT_TRUE(pruned);
    EXPECT_EQ(rebuild, LinuxDockerRunnerError::dockerDaemonUnavailable().what());
}

// ---- removing registrations ------------------------------------------------------------------------------------

class LinuxDockerUnregister : public LinuxDockerTest {
protected:
    void SetUp() override {
        LinuxDockerTest::SetUp();
        if (daemon) ensureImage();
    }
    // The folders config.sh was asked to remove a registration in, in order.
    std::vector<std::string> removedIn() const {
        // The file has a "dir" line for a call, followed by its "arg" lines, so a removal belongs
        // to the last folder read. "dir /opt/actions-runner" and then "arg remove" adds
        // "/opt/actions-runner"; calls without "remove" add nothing.
        std::vector<std::string> out;
        std::istringstream in(readText(stateDirectory() / "config-calls"));
        std::string line, dir;
        while (std::getline(in, line)) {
            if (line.starts_with("dir ")) dir = line.substr(4);
            if (line == "arg remove") out.push_back(dir);
        }
        return out;
    }
    static std::vector<GitHubRunnerToken> removal(const std::vector<std::string>& repos) {
        std::vector<GitHubRunnerToken> out;
        // Each token contains its repository's slug, so tokens differ and a search for one cannot
        // match another repository's.
        for (const auto& repo : repos) out.push_back(token(repo, "rm-" + GitHubRunnerConfig::targetSlug(repo) + "-Q7"));
        return out;
    }
    void startPersistent(const std::vector<std::string>& repos) {
        std::vector<GitHubRunnerToken> tokens;
        for (const auto& repo : repos) tokens.push_back(token(repo, "reg-" + repo));
        await(engine->start(config(), tokens, events.handler()));
        // The listening lines are counted over the whole event log and must equal the number of
        // repositories, so this can be called only once in a test.
        ASSERT_TRUE(events.waitUntil([&](const auto& all) {
            return std::count_if(all.begin(), all.end(),
                                 [](const auto& e) { return isLog(e, "Listening for Jobs"); }) ==
                   static_cast<long>(repos.size());
        }));
    }
    bool noRemovalTokenRecorded(const std::vector<GitHubRunnerToken>& tokens) const {
        // This covers the arguments of docker commands; messages and files are checked separately
        // by the tests.
        for (const auto& t : tokens)
            if (recordedAnywhere(recorder->calls(), t.token)) return false;
        return true;
    }
};

TEST_F(LinuxDockerUnregister, AnEmptyListOnlyStops) {
    await(engine->startStandby(config(), events.handler()));
    // The log follower starts on its own schedule. Without this wait its "logs" call could be
    // recorded after the clear and upset the exact list below.
    ASSERT_TRUE(waitFor([&] { return countOf(recorder->subcommands(), "logs") == 1; }));
    recorder->clear();
    await(engine->unregister(config(), std::vector<GitHubRunnerToken>{}));
    EXPECT_EQ(withoutRemovalWaits(recorder->subcommands()), (Args{"stop", "rm"}));
    EXPECT_FALSE(containerExists());
}

// Only acme/c is given a failing removal status. All three removals are still attempted, the
// failure is reported at the end, and the container is removed regardless.
TEST_F(LinuxDockerUnregister, InARunningContainerAFailedRemovalKeepsTheState) {
    scenario(listenForever + "[https://github.com/acme/c]\nconnect\nlisten\nstep while :; do sleep 1; done\n"
                             "remove-status 1\n");
    startPersistent({"acme/a", "acme/b", "acme/c"});
    const auto tokens = removal({"acme/a", "acme/b", "acme/c"});
    EXPECT_EQ(errorOf<LinuxDockerRunnerError>([&] { await(engine->unregister(config(), tokens)); }),
              "Linux runner removal failed (exit 1).");
    EXPECT_FALSE(containerExists());
    // The state is kept for all three, including the two targets that were given no failing
    // status.
    for (const auto& slug : {"repo-acme__a", "repo-acme__b", "repo-acme__c"})
        EXPECT_TRUE(fs::exists(stateDirectory() / slug / ".runner")) << slug;
    EXPECT_EQ(removedIn().size(), 3u);
    EXPECT_TRUE(noRemovalTokenRecorded(tokens));
}

TEST_F(LinuxDockerUnregister, InARunningContainerEveryKindOfRunnerIsRemoved) {
    scenario(listenForever);
    startPersistent({"acme/a"});
    // A registration of an older single-target container at the release's top.
    ASSERT_EQ(docker({"exec", "-u", "runner", "vellumar-gha-linux", "sh", "-c",
                      "printf 'url=https://github.com/acme/old\\n' > /opt/actions-runner/.runner"})
                  .status,
              0);
    const auto tokens = removal({"acme/a", "acme/old"});
    // acme/none has no runner anywhere once the old one is gone: skipped, and still a success.
    auto all = tokens;
    all.push_back(removal({"acme/none"}).front());
    std::ofstream(stateDirectory() / ".runner") << "url=https://github.com/acme/old\n";
    await(engine->unregister(config(), all));
    // The target's own instance folder is handled before the release's top folder, and acme/none
    // leaves no entry.
    EXPECT_EQ(removedIn(), (std::vector<std::string>{"/opt/actions-runner-instances/repo-acme__a",
                                                     "/opt/actions-runner"}));
    EXPECT_FALSE(containerExists());
    EXPECT_FALSE(fs::exists(stateDirectory() / "repo-acme__a"));
    EXPECT_FALSE(fs::exists(stateDirectory() / ".runner"));
    // Only the runners' saved state is deleted; an unrelated file in the same folder stays.
    EXPECT_TRUE(fs::exists(stateDirectory() / "test-scenario"));
    EXPECT_TRUE(noRemovalTokenRecorded(all));
}

// The stop removes the container but keeps linux-state, so the registrations can still be removed
// later from that saved state. One removal that fails and one that succeeds are tried in turn.
TEST_F(LinuxDockerUnregister, AStoppedContainerIsRemovedThroughAThrowAwayOne) {
    scenario(listenForever + "[https://github.com/acme/broken]\nconnect\nlisten\n"
                             "step while :; do sleep 1; done\nremove-status 1\n");
    startPersistent({"acme/a", "acme/broken"});
    await(engine->stop());
    ASSERT_TRUE(fs::exists(stateDirectory() / "repo-acme__a" / ".runner"));

    // Its failure: the scrubbed output, the manifest gone, the state kept.
    auto broken = removal({"acme/broken"});
    recorder->clear();
    const std::string message =
        errorOf<LinuxDockerRunnerError>([&] { await(engine->unregister(config(), broken)); });
    EXPECT_TRUE(message.starts_with("Stopped Linux runner removal failed: ")) << message;
    EXPECT_NE(message.find("Failed: removing the runner from https://github.com/acme/broken"), std::string::npos)
        << message;
    EXPECT_EQ(message.find(broken.front().token), std::string::npos);
    EXPECT_TRUE(fs::exists(stateDirectory() / "repo-acme__broken" / ".runner"));
    EXPECT_TRUE(secretFiles().empty());
    const auto calls = recorder->calls();
    ASSERT_FALSE(calls.empty());
    // The last docker command is the throw-away container's. It is given the secrets and state
    // folders, and the token is not among its arguments.
    EXPECT_EQ(calls.back(), Spec::removeArguments(imageTag(), secretsDirectory(), stateDirectory(), currentRunnerArch()));

    // Success, also for the old single-target state at the top of linux-state.
    std::ofstream(stateDirectory() / ".runner") << "url=https://github.com/acme/legacy\n";
    const auto tokens = removal({"acme/a", "acme/legacy"});
    await(engine->unregister(config(), tokens));
    EXPECT_FALSE(fs::exists(stateDirectory() / "repo-acme__a"));
    EXPECT_FALSE(fs::exists(stateDirectory() / ".runner"));
    // This registration was not in the second list, so its state must survive a successful removal
    // of the others.
    EXPECT_TRUE(fs::exists(stateDirectory() / "repo-acme__broken" / ".runner"));
    EXPECT_TRUE(secretFiles().empty());
    EXPECT_FALSE(containerExists());
    EXPECT_TRUE(noRemovalTokenRecorded(tokens));
    EXPECT_TRUE(noRemovalTokenRecorded(broken));
}

// Two conditions are needed for a removal without a running container, saved state and an existing
// image, and each is missing once.
TEST_F(LinuxDockerUnregister, AStoppedContainerWithoutStateOrImageFails) {
    const auto tokens = removal({"acme/a"});
    EXPECT_EQ(errorOf<LinuxDockerRunnerError>([&] { await(engine->unregister(config(), tokens)); }),
              "Linux runner is stopped and has no saved registration state.");
    // Even though the removal fails for lack of state, the stop and rm are still carried out.
    EXPECT_EQ(withoutRemovalWaits(recorder->subcommands()), (Args{"info", "inspect", "stop", "rm"}));

    // Saved state but no image: nothing is started, and the image is not built.
    TempFolder context;
    fs::copy(runnerImageContext, context.path(), fs::copy_options::recursive);
    // The changed Dockerfile gives a tag for which no image was ever built, while the saved state
    // created below is present.
    std::ofstream(context / "Dockerfile", std::ios::app) << "# deleted-image test\n";
    engine = makeEngine({}, context.path());
    fs::create_directories(stateDirectory() / "repo-acme__a");
    std::ofstream(stateDirectory() / "repo-acme__a" / ".runner") << "url=https://github.com/acme/a\n";
    recorder->clear();
    EXPECT_EQ(errorOf<LinuxDockerRunnerError>([&] { await(engine->unregister(config(), tokens)); }),
              "Linux runner image is not available to unregister stopped runner.");
    // The commands end at the image check: no build or run follows, and this time no stop or rm
    // either.
    EXPECT_EQ(recorder->subcommands(), (Args{"info", "inspect", "image"}));
    // The saved state stays, so the removal can be tried again once an image exists.
    EXPECT_TRUE(fs::exists(stateDirectory() / "repo-acme__a" / ".runner"));
}
