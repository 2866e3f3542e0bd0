// The Linux engine's image, container and standby against a private Docker daemon, with the stand-in runner
// package inside the test image.
#include "VellumarKit/Runners/tests/LinuxDockerFixture.hpp"

using namespace vellumar::kit;
using namespace vellumar::kit::testing;
using Spec = LinuxDockerSpec;

namespace {

// Listens until the test ends.
const std::string keepListening = "[*]\nconnect\nlisten\nstep while :; do sleep 1; done\n";

// Compares whole elements, so a value that is only part of a longer argument, such as the tag
// inside "a:tag", does not count.
bool contains(const Args& args, const std::string& value) {
    return std::find(args.begin(), args.end(), value) != args.end();
}

// Keeps overwriting the result, so the last matching call wins; null when there is none. The
// pointer points into the caller's vector, which must stay alive and unchanged while it is used.
const Args* lastCallOf(const std::vector<Args>& calls, const std::string& first) {
    const Args* found = nullptr;
    for (const auto& call : calls)
        if (!call.empty() && call.front() == first) found = &call;
    return found;
}

}  // namespace

// Adds nothing to LinuxDockerTest; it exists to give these tests a suite name of their own.
class LinuxDockerContainer : public LinuxDockerTest {};

// Drives the longest path through a start: image missing, build, container, log follower. It
// checks the events and the recorded docker commands against each other, so a change in the order
// of either shows here.
TEST_F(LinuxDockerContainer, AMissingImageIsBuiltWithItsLinesThenTheContainerRuns) {
    // An image left under this tag by another test would make the engine skip the build, and then
    // neither the events nor the six commands below would match.
    docker({"rmi", "-f", imageTag()});
    scenario(keepListening);
    await(engine->start(config(), {token("acme/widget", "reg-widget-1")}, events.handler()));

    const auto all = events.all();
    // The indexing below and the iterator at begin() + 2 need these elements, so the test ends
    // here when they are missing.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0], preparingEvent("Building Linux runner image\u2026"));
    EXPECT_EQ(all[1], RunnerEngineEvent::log("Building " + imageTag() + " (first time only, may take several minutes)\u2026"));
    // The number of build lines is not fixed, so the second phase is searched for instead of being
    // expected at an index.
    auto starting = std::find(all.begin(), all.end(), preparingEvent("Starting Linux container (1 target)\u2026"));
    ASSERT_NE(starting, all.end());
    // Every build line came as a log event between the two phases.
    bool sawStep = false;
    // Starts after the phase and the "Building" line already checked. The fatal check on the
    // variant keeps `log` from being dereferenced as null when some other event stands among the
    // build lines.
    for (auto it = all.begin() + 2; it != starting; ++it) {
        auto log = std::get_if<RunnerEngineEvent::Log>(&it->value);
        ASSERT_TRUE(log) << it->description();
        // Docker's classic builder prints "Step 1/5 : ..." lines. One such line proves that the
        // build's own output is passed on, and not just messages from the engine.
        sawStep = sawStep || log->line.find("Step ") != std::string::npos;
    }
    EXPECT_TRUE(sawStep);
    EXPECT_EQ(*(starting + 1), preparingEvent("Connecting to GitHub\u2026"));

    // The log follower is a process of its own and may be recorded only after the start has
    // returned, so the sixth command is waited for.
    ASSERT_TRUE(waitFor([&] { return recorder->subcommands().size() == 6; }));
    // The daemon is probed first, then the image is looked up, and the lookup's failure leads to
    // the build. The rm before the run clears a container that still holds the fixed name, which
    // would make the run fail.
    EXPECT_EQ(recorder->subcommands(), (Args{"info", "image", "build", "rm", "run", "logs"}));
    const auto calls = recorder->calls();
    Args expectedBuild = Spec::buildArguments(imageTag(), runnerImageContext, currentRunnerArch());
    // The context folder is the last element of the build list, so inserting at end() - 1 puts the
    // extra option in front of it: build, platform, tag, --build-arg, BASE_IMAGE, context.
    expectedBuild.insert(expectedBuild.end() - 1, {"--build-arg", "BASE_IMAGE=" + baseImage});
    EXPECT_EQ(calls[2], expectedBuild);
    // With a single token the target's URL is passed to the container directly; the test with two
    // targets checks that it is left out there.
    EXPECT_EQ(calls[4], Spec::runArguments(imageTag(), config(), "https://github.com/acme/widget", secretsDirectory(),
                                           stateDirectory(), currentRunnerArch()));
    EXPECT_EQ(calls[5], (Args{"logs", "-f", "vellumar-gha-linux"}));
    EXPECT_TRUE(events.waitFor(idleEvent()));
    EXPECT_TRUE(containerRunning());
}

// The counterpart of the build test: the lookup succeeds, so info, image, rm and run are followed
// directly by logs, five commands in all.
TEST_F(LinuxDockerContainer, WithTheImagePresentAStartRunsFourCommandsThenFollowsTheLogs) {
    ensureImage();
    scenario(keepListening);
    await(engine->start(config(), {token("acme/widget", "reg-widget-2")}, events.handler()));
    ASSERT_TRUE(waitFor([&] { return recorder->subcommands().size() == 5; }));
    const auto calls = recorder->calls();
    EXPECT_EQ(calls[0], Spec::infoArguments());
    EXPECT_EQ(calls[1], Spec::imageInspectArguments(imageTag()));
    EXPECT_EQ(calls[2], Spec::removeContainerArguments());
    EXPECT_EQ(calls[3].front(), "run");
    EXPECT_EQ(calls[4], (Args{"logs", "-f", "vellumar-gha-linux"}));
    // No building phase may come first, which shows that the image lookup alone decides whether a
    // build is announced.
    EXPECT_EQ(events.all().front(), preparingEvent("Starting Linux container (1 target)\u2026"));
}

// Follows one container with two targets through its whole life: one registration fails, the other
// target runs a job, then its listener ends and takes the container with it.
TEST_F(LinuxDockerContainer, TwoTargetsReportTheirOwnFailuresAndTheContainerEndingOnce) {
    ensureImage();
    // Each section is chosen by the target's URL. The first target's config.sh ends with status 1;
    // the second finishes a job and then blocks until the test creates "release", so all checks on
    // the live container run before its exit with 3.
    scenario("[https://github.com/acme/one]\nconfig-output registering one\nconfig-status 1\n"
             "[https://github.com/acme/two]\nconnect\nlisten\njob build\ndone build Succeeded\n" +
             waitForFile("release") + "\nexit 3\n");
    // Unusual texts, so that finding one in a command, an event or a process list can only mean
    // that the token got there.
    const std::string one = "reg-one-7Hq2x", two = "reg-two-9Kd4w";
    await(engine->start(config(), {token("acme/one", one), token("acme/two", two)}, events.handler()));

    const std::string job = "[repo-acme__two] build";
    // The phases are read once, without another wait, so the test first waits for the job's
    // completion; the idle phase that closes the job must have been reported by then.
    ASSERT_TRUE(events.waitUntil([&](const auto& all) {
        return std::any_of(all.begin(), all.end(), [&](const RunnerEngineEvent& e) {
            auto done = std::get_if<RunnerEngineEvent::JobCompleted>(&e.value);
            return done && done->job.name == job && done->job.result == "Succeeded";
        });
    })) << ::testing::PrintToString(events.descriptions());
    std::vector<std::string> phases;
    for (const auto& event : events.all())
        if (auto phase = std::get_if<RunnerEngineEvent::Phase>(&event.value)) {
            // A running phase is reduced to its job name, which keeps the expected list free of
            // whatever else its description holds. Other phases are compared by their full
            // description.
            auto running = std::get_if<RunnerPhase::RunningJob>(&phase->phase.value);
            phases.push_back(running ? "running " + running->name : event.description());
        }
    EXPECT_EQ(phases, (std::vector<std::string>{
                          preparingEvent("Starting Linux container (2 targets)\u2026").description(),
                          preparingEvent("Connecting to GitHub\u2026").description(),
                          preparingEvent("Connected to GitHub\u2026").description(), idleEvent().description(),
                          "running " + job, idleEvent().description()}));
    // One target's failed registration is reported for that target alone and does not keep the
    // other from connecting.
    EXPECT_EQ(events.count(RunnerEngineEvent::targetRegistrationFailed("repo-acme__one")), 1u);

    // Two tokens: no RUNNER_URL. The tokens only in the 0600 manifest of the 0700 folder.
    const auto calls = recorder->calls();
    const Args* run = lastCallOf(calls, "run");
    ASSERT_TRUE(run);
    EXPECT_FALSE(std::any_of(run->begin(), run->end(), [](const std::string& a) { return a.starts_with("RUNNER_URL="); }));
    EXPECT_EQ(modeOf(secretsDirectory()), 0700u);
    EXPECT_EQ(modeOf(secretsDirectory() / "targets.json"), 0600u);
    EXPECT_EQ(modeOf(stateDirectory()), 0700u);
    for (const auto& secret : {one, two}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(recordedAnywhere(calls, secret));
        // The inspect output includes the container's environment and command line, so a token
        // handed over either way would show up here.
        EXPECT_EQ(docker({"inspect", "vellumar-gha-linux"}).output.find(secret), std::string::npos);
        const std::string processes = containerProcesses();
        // An empty process list would let the next check pass without having looked at anything,
        // so run.sh must be seen in it first.
        EXPECT_NE(processes.find("run.sh"), std::string::npos) << processes;
        EXPECT_EQ(processes.find(secret), std::string::npos);
        for (const auto& event : events.all()) EXPECT_EQ(event.description().find(secret), std::string::npos);
    }
    // The registration saved for the user who owns linux-state.
    const fs::path saved = stateDirectory() / "repo-acme__two";
    EXPECT_EQ(modeOf(saved), 0700u);
    EXPECT_EQ(ownerOf(saved), stateOwner);
    EXPECT_EQ(modeOf(saved / ".runner"), 0600u);
    EXPECT_EQ(ownerOf(saved / ".runner"), stateOwner);
    // A target whose registration failed must leave no folder behind in the saved state.
    EXPECT_FALSE(fs::exists(stateDirectory() / "repo-acme__one"));

    // The listener ends with 3; with no listener left the container ends by itself: one exit event.
    signal("release");
    EXPECT_TRUE(events.waitFor(RunnerEngineEvent::targetExitedUnexpectedly("repo-acme__two", 3)));
    ASSERT_TRUE(events.waitUntil([](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const RunnerEngineEvent& e) {
            return std::holds_alternative<RunnerEngineEvent::ExitedUnexpectedly>(e.value);
        });
    }));
    // The container runs with --rm, so Docker removes it when its main process ends and no command
    // of the engine is needed.
    EXPECT_TRUE(waitFor([&] { return !containerExists(); }));
    // Counted only after the container is gone, so that a second report made on the way there
    // would be included.
    EXPECT_EQ(events.of<RunnerEngineEvent::ExitedUnexpectedly>().size(), 1u);
}

// Standby starts the container without any token, so no target is registered; the ready line has
// to come before the idle phase.
TEST_F(LinuxDockerContainer, StandbyReportsReadyBeforeIdleAndRunsInStandbyMode) {
    ensureImage();
    await(engine->startStandby(config(), events.handler()));
    const auto all = events.all();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0], preparingEvent("Starting Linux standby container\u2026"));
    EXPECT_EQ(all[1], RunnerEngineEvent::log("Linux standby container ready (on-demand, 0 idle listeners)."));
    EXPECT_EQ(all[2], idleEvent());
    const auto calls = recorder->calls();
    const Args* run = lastCallOf(calls, "run");
    ASSERT_TRUE(run);
    EXPECT_EQ(*run, Spec::standbyArguments(imageTag(), config(), secretsDirectory(), stateDirectory(),
                                           currentRunnerArch()));
    // Asks the daemon for the environment the container really received, in addition to the
    // arguments the engine meant to pass.
    EXPECT_NE(docker({"inspect", "-f", "{{json .Config.Env}}", "vellumar-gha-linux"}).output.find("RUNNER_MODE=standby"),
              std::string::npos);
    EXPECT_TRUE(containerRunning());

    // A stop is no unexpected end.
    await(engine->stop());
    EXPECT_FALSE(containerExists());
    EXPECT_TRUE(contains(recorder->subcommands(), "rm"));
    EXPECT_TRUE(events.of<RunnerEngineEvent::ExitedUnexpectedly>().empty());
}

// Cancelling does not interrupt a running build: the image is still completed, but the start ends
// as cancelled and never gets to its run command.
TEST_F(LinuxDockerContainer, AStartCancelledDuringItsBuildEndsCancelledWhenTheBuildEnds) {
    // A context of its own: its tag differs, so its image is missing.
    TempFolder context;
    fs::copy(runnerImageContext, context.path(), fs::copy_options::recursive);
    // The tag is a hash over the Dockerfile's bytes, so one added comment line gives a new tag
    // while the build instructions stay the same.
    std::ofstream(context / "Dockerfile", std::ios::app) << "# cancelled-build test\n";
    engine = makeEngine({}, context.path());
    // The copied folder holds both files the tag is made from, so the optional has a value here.
    const std::string tag = *Spec::imageTag(context.path());
    docker({"rmi", "-f", tag});

    // Holding the command makes the timing certain: the cancel falls inside the build however fast
    // the build would be.
    recorder->hold("build");
    auto handle = begin(engine->start(config(), {token("acme/widget", "reg-3")}, events.handler()));
    ASSERT_TRUE(waitFor([&] { return recorder->held("build"); }));
    handle.cancel();
    recorder->release("build");
    EXPECT_THROW(handle.get(), dispatch::CancellationError);
    EXPECT_FALSE(contains(recorder->subcommands(), "run"));
    EXPECT_EQ(docker(Spec::imageInspectArguments(tag)).status, 0);  // the build itself went on to its end
    EXPECT_FALSE(containerExists());
    // Nothing else uses this one-off tag, so the test removes the image itself.
    docker({"rmi", "-f", tag});
}

// Two starts overlap on one engine. The later one wins, and the earlier one must notice that
// before it runs a container.
TEST_F(LinuxDockerContainer, ASecondStartBeforeTheFirstRunsOvertakesIt) {
    ensureImage();
    scenario(keepListening);
    // Stops the first start between its daemon probe and its run command, the stretch in which it
    // can still be overtaken.
    recorder->hold("image");
    auto first = begin(engine->start(config(), {token("acme/first", "reg-f1"), token("acme/other", "reg-f2")},
                                     EventLog().handler()));
    ASSERT_TRUE(waitFor([&] { return recorder->held("image"); }));
    // The second start takes its run token before it waits for the first to let go.
    auto queue = dispatch::SystemDispatcher::shared().serialQueue("second-start");
    auto second = dispatch::spawn(queue, engine->start(config(), {token("acme/second", "reg-s")}, events.handler()));
    // The queue is serial, so this empty block runs only after the second start's first stretch,
    // in which it takes its token. Without it the first start could be released too early and
    // reach its run.
    queue->sync([] {});
    recorder->release("image");

    EXPECT_THROW(first.get(), dispatch::CancellationError);
    EXPECT_NO_THROW(second.get());
    Args runs;
    for (const auto& sub : recorder->subcommands())
        if (sub == "run") runs.push_back(sub);
    // Exactly one run command: the first start gave up before its own, rather than starting a
    // container that the second then replaced.
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_TRUE(containerRunning());
    std::ifstream manifest(secretsDirectory() / "targets.json");
    std::string text((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>());
    // The manifest is what the container reads its targets from, so it must name the second
    // start's target and hold nothing of the first's.
    EXPECT_NE(text.find("repo-acme__second"), std::string::npos);
    EXPECT_EQ(text.find("repo-acme__first"), std::string::npos);
}

TEST_F(LinuxDockerContainer, FailuresBeforeAnyContainer) {
    TempFolder empty;
    // Written without an execute bit, so the path exists but cannot be launched as docker.
    const fs::path notExecutable = home.path() / "docker-text";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    // `engine` is a factory so that each engine is made after the recorder was cleared.
    // `anyCommand` tells whether the daemon probe ran before the error.
    struct Case {
        std::string name;
        std::function<std::shared_ptr<LinuxDockerRunner>()> engine;
        std::vector<GitHubRunnerToken> tokens;
        std::string error;
        bool anyCommand;
    };
    const std::string noTargets = "No GitHub repositories or organizations available for the Linux runner.";
    const std::string notFound = LinuxDockerRunnerError::dockerNotFound().what();
    const std::string noAssets = LinuxDockerRunnerError::missingBundleAssets().what();
    // The order of the checks shows in the commands: missing tokens or a missing docker fail
    // before any command, while a missing build context is noticed only after `info` succeeded.
    for (const Case& c : std::vector<Case>{
             {"no tokens", [&] { return makeEngine(); }, {}, noTargets, false},
             {"no docker", [&] { return makeEngine({"/nonexistent/docker", std::nullopt}); },
              {token("acme/a", "t")}, notFound, false},
             {"docker not executable", [&] { return makeEngine({notExecutable.string(), std::nullopt}); },
              {token("acme/a", "t")}, notFound, false},
             {"no context", [&] { return makeEngine({}, std::nullopt); }, {token("acme/a", "t")}, noAssets, true},
             {"no Dockerfile", [&] { return makeEngine({}, empty.path()); }, {token("acme/a", "t")}, noAssets, true},
         }) {
        SCOPED_TRACE(c.name);
        recorder->clear();
        auto subject = c.engine();
        EXPECT_EQ(errorOf<LinuxDockerRunnerError>([&] { await(subject->start(config(), c.tokens, events.handler())); }),
                  c.error);
        EXPECT_EQ(recorder->subcommands(), c.anyCommand ? Args{"info"} : Args{});
    }
    EXPECT_TRUE(events.all().empty());

    // A daemon that does not answer.
    const std::string socket = std::getenv("DOCKER_HOST");
    ::setenv("DOCKER_HOST", ("unix://" + (home.path() / "dead.sock").string()).c_str(), 1);
    // Both errors are collected first and compared only after the variable is restored, so nothing
    // later runs against the dead socket.
    const std::string unavailable =
        errorOf<LinuxDockerRunnerError>([&] { await(engine->start(config(), {token("acme/a", "t")}, events.handler())); });
    const std::string standbyUnavailable =
        errorOf<LinuxDockerRunnerError>([&] { await(engine->startStandby(config(), events.handler())); });
    ::setenv("DOCKER_HOST", socket.c_str(), 1);
    EXPECT_EQ(unavailable, LinuxDockerRunnerError::dockerDaemonUnavailable().what());
    EXPECT_EQ(standbyUnavailable, LinuxDockerRunnerError::dockerDaemonUnavailable().what());
}
