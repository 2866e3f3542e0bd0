/*
 * Drives the application model's runner actions against recording doubles and checks three things:
 * the calls that reach the coordinator and the engine, the message and in-flight flag the user
 * sees, and the configuration left on disk. The factory in the fixture hands the model the same
 * two shared doubles the test holds, so calls stay readable after the model has dropped its
 * coordinator. Actions set their message and flag at once, while their work runs later on the
 * virtual clock. A test therefore checks the model right after the call, then settles or advances
 * the clock, then checks the recorded calls. A configuration has to be written before the launch
 * that is to read it.
 */
#include <gtest/gtest.h>

#include "Vellumar/AppModel.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "Vellumar/tests/RecordingCoordinator.hpp"

namespace {

using platform::dispatch::Task;

// The Linux engine: records its calls; the image work takes a second and fails with `failure` when set.
class RecordingEngine final : public kit::LinuxRunnerControl {
public:
    Task<void> stop() override {
        calls.push_back("stop");
        co_return;
    }
    Task<void> rebuildImage(std::function<void(const std::string&)> onLine) override {
        // Recorded before the sleep and the throw, so a failing rebuild still appears in calls.
        calls.push_back("rebuild");
        onLine("Step 1/9 : FROM ubuntu");
        // The virtual second keeps the action in flight long enough for a test to see its running
        // message before it settles.
        co_await platform::dispatch::sleep(1s);
        if (failure) throw std::runtime_error(*failure);
    }
    Task<void> pruneCaches() override {
        calls.push_back("prune");
        co_await platform::dispatch::sleep(1s);
        if (failure) throw std::runtime_error(*failure);
    }
    std::vector<std::string> calls;
    std::optional<std::string> failure;
};

// The base's env stays in the test's hands after the launch: changing runnerAllowedEmails later
// opens or closes the gate for a model that is already running.
struct AppRunnersTest : AppFixture {
    std::shared_ptr<RecordingCoordinator> coordinator = std::make_shared<RecordingCoordinator>();
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
    bool withParts = true;
    // Counts factory calls over the whole test. Unlike the coordinator's calls it is not reset by
    // launch(), so a test with several launches compares it with an earlier value.
    int built = 0;

    AppRunnersTest() {
        env.runnerAllowedEmails = {"dev@example.com"};
        env.runnerFactory = [this](const kit::RunnerFactoryInputs& inputs) {
            ++built;
            // The state callback is handed over before withParts is looked at, but with empty
            // parts the model never receives the coordinator itself.
            coordinator->publish = inputs.onStateChange;
            if (!withParts) return kit::RunnerParts{};
            return kit::RunnerParts{coordinator, engine};
        };
        // The stored email differs from the allowed one in its capitals, so every test that
        // expects a built coordinator also needs the two to be compared without regard to case.
        write(data() / "credentials.json",
              R"({"token": "vlc_t", "apiUrl": "http://127.0.0.1:9", "uid": "u1", "email": "Dev@Example.com"})");
    }

    std::filesystem::path configFile() const { return data() / "runners" / "config.json"; }

    // Writes the file directly, behind the model's back. A running model learns of it when it
    // loads the configuration again, as startRunners() does.
    void configure(bool enabled, bool linuxEnabled = true) {
        kit::GitHubRunnerConfig config = kit::GitHubRunnerConfig::defaults(kit::HostResources::current(), "box");
        config.enabled = enabled;
        config.linuxEnabled = linuxEnabled;
        config.repo = "acme/widget";
        nlohmann::json json = config;
        write(configFile(), json.dump());
    }

    // Goes through a fresh store, so a comparison with it shows what was saved and not what the
    // model remembers.
    kit::GitHubRunnerConfig stored() const {
        return kit::GitHubRunnerConfigStore(data() / "runners").load(kit::HostResources::current(), "other");
    }

    // Starts a model and then forgets the calls the start itself caused, such as the broker
    // refresh, so a test's expected list holds just what its own actions did.
    std::unique_ptr<app::AppModel> launch() {
        auto model = std::make_unique<app::AppModel>(env);
        model->start({"vellumar", "--disable-finder"});
        settle();
        coordinator->calls.clear();
        return model;
    }
};
}  // namespace

TEST_F(AppRunnersTest, AnAllowedAccountGetsOneCoordinatorThatAppliesOnlyAnEnabledConfiguration) {
    configure(false);
    app::AppModel model(env);
    model.start({"vellumar", "--disable-finder"});
    settle();
    EXPECT_EQ(built, 1);
    // A disabled configuration still asks the broker about its repository, but nothing is applied.
    EXPECT_EQ(coordinator->calls, std::vector<std::string>{"broker acme/widget"});

    configure(true);
    model.startRunners();
    settle();
    EXPECT_EQ(built, 1);  // kept, not rebuilt
    // The list was not cleared after the start: the first broker call is from start(), the second
    // and the apply are from startRunners(), which read the file that is enabled by now.
    EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"broker acme/widget", "broker acme/widget", "apply enabled"}));
    settle(0s);
}

TEST_F(AppRunnersTest, TicksAndWakesReachTheCoordinator) {
    configure(false);
    app::AppModel model(env);
    model.start({"vellumar", "--disable-finder"});
    settle();
    coordinator->calls.clear();
    workspace->wake();
    dispatcher.runUntilIdle();
    EXPECT_EQ(coordinator->calls, std::vector<std::string>{"power"});
    coordinator->calls.clear();
    // 300 s spans ten 30 s ticks and reaches the first 300 s tick, so the list is mixed and the
    // checks look for a call's presence instead of comparing the whole list.
    dispatcher.advance(300s);
    auto called = [&](const char* call) {
        return std::find(coordinator->calls.begin(), coordinator->calls.end(), call) != coordinator->calls.end();
    };
    EXPECT_TRUE(called("power"));  // the 30 s tick
    EXPECT_TRUE(called("sync"));   // the 300 s tick
}

TEST_F(AppRunnersTest, AClosedGateBuildsNothingAndShowsStoppedRunners) {
    // An empty list allows nobody, so even an enabled configuration must not reach the factory.
    env.runnerAllowedEmails = {};
    configure(true);
    app::AppModel model(env);
    model.start({"vellumar", "--disable-finder"});
    settle();
    EXPECT_EQ(built, 0);
    EXPECT_EQ(model.runnerCoordinator(), nullptr);
    EXPECT_EQ(model.runnersState.get(), kit::GitHubRunnersState::stopped());
    EXPECT_EQ(model.runnerActionMessage.get(), std::nullopt);
    // Both timers' periods pass here, and neither may reach a coordinator.
    dispatcher.advance(300s);
    EXPECT_TRUE(coordinator->calls.empty());
}

TEST_F(AppRunnersTest, StopGivesUpOnACoordinatorThatDoesNotFinishInTime) {
    configure(false);
    app::AppModel model(env);
    model.start({"vellumar", "--disable-finder"});
    settle();
    // The coordinator needs longer than this to stop. The model lets go of it when the 0.2 s are
    // over instead of holding up the quit.
    model.stop(0.2s);
    EXPECT_EQ(model.runnerCoordinator(), nullptr);
    auto stopped = [&] {
        return std::find(coordinator->calls.begin(), coordinator->calls.end(), "stopped") != coordinator->calls.end();
    };
    EXPECT_FALSE(stopped());                    // returned before the runners had stopped
    dispatcher.advance(std::chrono::hours(2));  // the abandoned stop still finishes
    EXPECT_TRUE(stopped());
}

TEST_F(AppRunnersTest, ASyncReportsTheActiveTargetsWithTheRightWord) {
    configure(true);
    const kit::GitHubRunnerTarget repo("acme/widget"), org("org:acme");
    // Just the count of one takes the singular; zero is plural like two.
    const struct {
        std::vector<kit::GitHubRunnerTarget> targets;
        const char* shown;
    } cases[] = {{{repo}, "Synced 1 GitHub target."}, {{}, "Synced 0 GitHub targets."},
                 {{repo, org}, "Synced 2 GitHub targets."}};
    auto model = launch();
    for (const auto& c : cases) {
        coordinator->targets = c.targets;
        model->syncRunnerRepos();
        // Checked before the dispatcher runs again, so the flag and the message must be set within
        // the call itself. That is what lets the pane react to the click at once.
        EXPECT_TRUE(model->runnerActionInFlight.get());
        EXPECT_EQ(model->runnerActionMessage.get(), "Syncing repositories from GitHub App installation\u2026");
        settle(2s);
        EXPECT_FALSE(model->runnerActionInFlight.get());
        EXPECT_EQ(model->runnerActionMessage.get(), c.shown);
    }
}

// The model's configuration, the file and the coordinator must all end up with the same clamped
// value, not with what the caller passed in.
TEST_F(AppRunnersTest, AppliedSettingsAreClampedSavedAndApplied) {
    configure(false);
    auto model = launch();
    kit::GitHubRunnerConfig wanted = model->runnerConfig.get();
    wanted.enabled = true;
    // Values outside the range on both ends: 4096 CPUs come down to the host's maximum and a disk
    // limit of 0 rises to 10. The spaces around the repository are gone when the broker is asked
    // for "acme/tools".
    wanted.linuxCPUs = 4096;
    wanted.linuxDiskLimitGB = 0;
    wanted.repo = " acme/tools ";
    // The second argument asks for a restart: true is recorded as "apply enabled restart", false
    // further down as plain "apply enabled".
    model->applyRunnerSettings(wanted, true);
    const kit::GitHubRunnerConfig clamped = wanted.clamped(model->hostResources());
    EXPECT_EQ(model->runnerConfig.get(), clamped);
    EXPECT_EQ(model->runnerConfig.get().linuxCPUs, model->hostResources().maxRunnerCPUs());
    EXPECT_EQ(model->runnerConfig.get().linuxDiskLimitGB, 10);
    // No settle has happened yet, so the save is part of the call and not of the work it starts.
    EXPECT_EQ(stored(), clamped);
    EXPECT_EQ(model->runnerActionMessage.get(), std::nullopt);
    settle();
    EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"apply enabled restart", "broker acme/tools"}));
    EXPECT_EQ(coordinator->applied.back(), clamped);
    EXPECT_EQ(built, 1);

    // A file that cannot be written: said, and the settings still go to the runners.
    std::filesystem::remove_all(data() / "runners");
    // A plain file where the folder belongs makes the save fail for any user, even for root, whom
    // missing permissions would not hold back.
    write(data() / "runners", "not a folder");
    coordinator->calls.clear();
    wanted.repo = "acme/other";
    model->applyRunnerSettings(wanted, false);
    const std::string shown = model->runnerActionMessage.get().value_or("");
    // Only the prefix is compared, since the rest is the reason for the failed write.
    EXPECT_TRUE(shown.starts_with("Could not save runner settings: ")) << shown;
    EXPECT_EQ(model->runnerConfig.get().repo, "acme/other");
    settle();
    EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"apply enabled", "broker acme/other"}));
}

TEST_F(AppRunnersTest, ApplyingWithoutACoordinatorBuildsOne) {
    env.runnerAllowedEmails = {};
    configure(false);
    auto model = launch();
    EXPECT_EQ(built, 0);
    // The running model must look at the list again when the settings are applied, and not keep
    // the answer it got at its start.
    env.runnerAllowedEmails = {"dev@example.com"};  // the gate opens
    kit::GitHubRunnerConfig wanted = model->runnerConfig.get();
    wanted.enabled = true;
    model->applyRunnerSettings(wanted, false);
    // Building happens inside the call; only the new coordinator's own work waits for the settle.
    // Its order differs from that of a kept coordinator: broker first, then apply.
    EXPECT_EQ(built, 1);
    EXPECT_NE(model->runnerCoordinator(), nullptr);
    settle();
    // The new coordinator refreshes and applies what was just saved.
    EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"broker acme/widget", "apply enabled"}));
}

TEST_F(AppRunnersTest, ARefreshAsksForTheGivenOrTheConfiguredRepository) {
    configure(false);
    auto model = launch();
    // Without an argument the configured "acme/widget" is used; an argument takes its place for
    // that one request.
    model->refreshRunnerState();
    model->refreshRunnerState("acme/other");
    settle();
    EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"broker acme/widget", "broker acme/other"}));
}

TEST_F(AppRunnersTest, UnregisteringTurnsTheRunnersOffForGood) {
    // Without a summary from the coordinator the model shows its own success text; a summary is
    // shown word for word.
    const struct {
        std::optional<std::string> summary;
        std::string shown;
    } cases[] = {{std::nullopt, "Runners unregistered."},
                 {"Could not unregister: box-linux (403)", "Could not unregister: box-linux (403)"}};
    for (const auto& c : cases) {
        // The previous round left the file disabled, so it has to be enabled again before each
        // launch.
        configure(true);
        auto model = launch();
        coordinator->summary = c.summary;
        model->unregisterAllRunners();
        EXPECT_TRUE(model->runnerActionInFlight.get());
        EXPECT_EQ(model->runnerActionMessage.get(), "Unregistering runners from GitHub\u2026");
        // Already off in the model and on disk while the request to GitHub is still to run, so a
        // failed request, as in the second case, leaves the runners off too. The repository stays
        // configured.
        EXPECT_FALSE(model->runnerConfig.get().enabled);
        EXPECT_FALSE(stored().enabled);
        EXPECT_EQ(stored().repo, "acme/widget");
        settle();
        // Switching off this way sends no separate apply: unregister is the one call the
        // coordinator gets.
        EXPECT_EQ(coordinator->calls, std::vector<std::string>{"unregister"});
        EXPECT_FALSE(model->runnerActionInFlight.get());
        EXPECT_EQ(model->runnerActionMessage.get(), c.shown);
    }
}

TEST_F(AppRunnersTest, ImageWorkRestartsOnlyALinuxRunnerThatWasOn) {
    // A restart needs three things: the runners enabled, Linux enabled and the image work done
    // without an error. The first row has all three, so the engine is stopped, the image rebuilt
    // and the settings applied with a restart. With Linux off the engine is not stopped either,
    // and nothing is applied. Pruning does not call the engine's stop in any row.
    const struct {
        const char* what;
        bool prune, enabled, linuxEnabled;
        std::optional<std::string> failure;
        std::string running, shown;
        std::vector<std::string> engineCalls, coordinatorCalls;
    } cases[] = {
        {"rebuild, Linux on", false, true, true, std::nullopt, "Rebuilding Linux runner Docker image\u2026",
         "Linux runner image rebuilt.", {"stop", "rebuild"}, {"apply enabled restart"}},
        {"rebuild, Linux off", false, true, false, std::nullopt, "Rebuilding Linux runner Docker image\u2026",
         "Linux runner image rebuilt.", {"rebuild"}, {}},
        {"rebuild, runners off", false, false, true, std::nullopt, "Rebuilding Linux runner Docker image\u2026",
         "Linux runner image rebuilt.", {"rebuild"}, {}},
        {"rebuild fails", false, true, true, "docker: not found", "Rebuilding Linux runner Docker image\u2026",
         "Image rebuild failed: docker: not found", {"stop", "rebuild"}, {}},
        {"prune, Linux on", true, true, true, std::nullopt, "Pruning Linux runner cache volumes\u2026",
         "Linux runner caches cleared.", {"prune"}, {"apply enabled restart"}},
        {"prune, Linux off", true, true, false, std::nullopt, "Pruning Linux runner cache volumes\u2026",
         "Linux runner caches cleared.", {"prune"}, {}},
        {"prune fails", true, true, true, "volume in use", "Pruning Linux runner cache volumes\u2026",
         "Prune failed: volume in use", {"prune"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.enabled, c.linuxEnabled);
        auto model = launch();
        // The engine is shared by all the cases, so its calls are cleared here; launch() clears
        // the coordinator's alone.
        engine->calls.clear();
        // Assigned in every round, so a failure from one case does not carry over to the next.
        engine->failure = c.failure;
        if (c.prune)
            model->pruneLinuxRunnerCaches();
        else
            model->rebuildLinuxRunnerImage();
        EXPECT_TRUE(model->runnerActionInFlight.get());
        EXPECT_EQ(model->runnerActionMessage.get(), c.running);
        // Two seconds cover the one second that the engine's image work sleeps.
        settle(2s);
        EXPECT_FALSE(model->runnerActionInFlight.get());
        EXPECT_EQ(model->runnerActionMessage.get(), c.shown);
        EXPECT_EQ(engine->calls, c.engineCalls);
        EXPECT_EQ(coordinator->calls, c.coordinatorCalls);
        // Lines from the build reach the application log with a prefix of their own; pruning has
        // no line callback.
        if (!c.prune) {
            auto lines = logs->messages("app");
            EXPECT_NE(std::find(lines.begin(), lines.end(), "runner-linux-build: Step 1/9 : FROM ubuntu"), lines.end());
        }
    }
}

TEST_F(AppRunnersTest, NoActionDoesAnythingWhenTheGateIsClosedOrNothingIsBuilt) {
    // Two ways to have nothing to act on: the coordinator exists but the account is no longer
    // allowed, or the account is allowed but the factory returned empty parts.
    const struct {
        const char* what;
        bool closeGate, withParts;
    } cases[] = {{"gate closed after the start", true, true}, {"no coordinator and no engine", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        withParts = c.withParts;
        configure(true);
        auto model = launch();
        if (c.closeGate) env.runnerAllowedEmails = {};
        // A marker text: an action that got past its first check would replace it, or clear it.
        model->runnerActionMessage = "before";
        const kit::GitHubRunnerConfig config = model->runnerConfig.get();
        const std::string file = slurp(configFile());
        // The launch has already called the factory, so what counts is that no action calls it
        // again.
        const int builds = built;
        kit::GitHubRunnerConfig changed = config;
        changed.enabled = false;
        // Left out of the second case, where the gate is open: applying settings would then save
        // them and call the factory again, as ApplyingWithoutACoordinatorBuildsOne shows.
        if (c.closeGate) model->applyRunnerSettings(changed, true);
        model->refreshRunnerState();
        model->syncRunnerRepos();
        model->unregisterAllRunners();
        model->rebuildLinuxRunnerImage();
        model->pruneLinuxRunnerCaches();
        settle(5s);
        // The streamed front() is evaluated only when the expectation fails, and then the list has
        // an element.
        EXPECT_TRUE(coordinator->calls.empty()) << coordinator->calls.front();
        EXPECT_TRUE(engine->calls.empty());
        EXPECT_EQ(built, builds);
        EXPECT_EQ(model->runnerActionMessage.get(), "before");
        EXPECT_FALSE(model->runnerActionInFlight.get());
        EXPECT_EQ(model->runnerConfig.get(), config);
        EXPECT_EQ(slurp(configFile()), file);
        // The next case needs an open gate, since it is about the missing parts alone.
        env.runnerAllowedEmails = {"dev@example.com"};
    }
}

TEST_F(AppRunnersTest, PublishingTheRunnerLinesDropsAndStopsTheCoordinator) {
    configure(true);
    auto model = launch();
    model->runnerActionMessage = "Linux runner image rebuilt.";
    model->publishRunnerLines();
    // The model forgets the coordinator within the call, but the stop is a task: it is recorded
    // once the dispatcher has run.
    EXPECT_EQ(model->runnerCoordinator(), nullptr);
    EXPECT_EQ(model->runnersState.get(), kit::GitHubRunnersState::stopped());
    EXPECT_EQ(model->runnerActionMessage.get(), std::nullopt);
    dispatcher.runUntilIdle();
    EXPECT_EQ(coordinator->calls, std::vector<std::string>{"stop"});
    model->rebuildLinuxRunnerImage();  // the engine went with it
    EXPECT_EQ(model->runnerActionMessage.get(), std::nullopt);
    // Lets the stop that was started above run to its end before the model and the dispatcher go
    // away.
    dispatcher.advance(std::chrono::hours(2));
}

TEST_F(AppRunnersTest, ATaskThatThrowsIsReportedWhetherATimerOrAWakeStartedIt) {
    configure(false);
    auto model = launch();
    coordinator->failure = "can't read the power source";
    // 30 s is exactly one power tick. The error must end up in the model's message and not come
    // out of the dispatcher's advance().
    ASSERT_NO_THROW(dispatcher.advance(30s));  // the power tick
    EXPECT_EQ(model->message.get(), "can't read the power source");
    // Cleared so that the second check cannot pass on the message the timer left.
    model->message = std::nullopt;
    workspace->wake();
    ASSERT_NO_THROW(dispatcher.runUntilIdle());
    EXPECT_EQ(model->message.get(), "can't read the power source");
}
