
/*
 * Takes the model through whole onboarding runs, with a fake vl tool that logs its calls and can
 * be told to fail at a chosen command. A test writes the bundled tool first, then launch builds
 * and starts the model, and runOnboarding begins a run that settleRun waits for. What happened is
 * read from the step results, the tool log and the count of opened settings. The log grows across
 * runs, so a test that asks what one run did deletes it before that run. The last test needs no
 * model and calls the static template refresh directly.
 */
#include "Vellumar/tests/AppModelE2E.hpp"
#include "VellumarKit/Setup/tests/FakeTool.hpp"

namespace {

using Kind = kit::OnboardingStepStatus::Kind;

struct OnboardingE2E : AppModelE2E {
    std::filesystem::path toolLog = home / "vl.log";
    std::filesystem::path bundled = home / "Vellumar.app" / "Resources" / "cli" / "vl";
    std::unique_ptr<app::AppModel> model;

    // A working tool is there by default. A test that wants a failing one overwrites this file
    // before launch.
    OnboardingE2E() { FakeTool{}.write(bundled, toolLog); }
    // A failed assertion can leave a run or the push link active. Both are ended and the queue is
    // emptied while the model still exists, because members are destroyed only after this body.
    ~OnboardingE2E() override {
        if (model) {
            model->onboardingTask.cancel();
            model->stopPush();
            dispatcher.runUntilIdle();
        }
    }

    void launch(std::vector<std::string> arguments = {"vellumar"}) {
        model = std::make_unique<app::AppModel>(env);
        model->start(arguments);
        // Three lines are the personal namespace and the account's orgs. With a switch among the
        // arguments the wait ends at once, since a launch without Finder may never list them.
        ASSERT_TRUE(pumpUntil([&] { return model->domains.get().size() == 3 || arguments.size() > 1; }));
    }

    bool settleRun() {
        return pumpUntil([&] { return !model->onboardingRunning.get(); }, 20s, 1s);
    }

    std::vector<Kind> kinds() const {
        std::vector<Kind> out;
        // The order is that of allOnboardingSteps, so results can be compared by position. at()
        // throws for a missing step, so even a pending step needs an entry.
        for (auto step : kit::allOnboardingSteps) out.push_back(model->onboardingResults.get().at(step).kind);
        return out;
    }
};

}  // namespace

TEST_F(OnboardingE2E, ARunCompletesTheFourStepsAndAFailedOneResumesWhereItStopped) {
    FakeTool failing;
    // The tool fails at its files command, which belongs to the second step. The first is
    // therefore complete and the last two are never reached.
    failing.failOn = "files";
    failing.failStderr = "no space";
    failing.write(bundled, toolLog);
    launch();
    model->runOnboarding();
    EXPECT_FALSE(model->onboardingPrompt.get());
    ASSERT_TRUE(settleRun());
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::complete, Kind::failed, Kind::pending, Kind::pending}));
    EXPECT_FALSE(model->onboardingComplete.get());
    // Kept to tell a resumed run from a new one: the same workflow after a failure, another one
    // after a complete run.
    auto first = model->onboardingWorkflow;

    // Mended tool: the same workflow goes on from the failed step.
    FakeTool{}.write(bundled, toolLog);
    // The managed copy is mended too. The resumed run skips the completed tool step, so nothing
    // would replace that copy from the bundle.
    FakeTool{}.write(kit::AppGroupLayout(data()).container() / "bin" / "vl", toolLog);
    // The first run logged its version call. Without this removal, that old line would look like a
    // repeated tool step.
    std::filesystem::remove(toolLog);
    model->runOnboarding();
    ASSERT_TRUE(settleRun());
    EXPECT_EQ(model->onboardingWorkflow, first);
    EXPECT_EQ(kinds(), (std::vector<Kind>(4, Kind::complete))) << model->onboardingResults.get().at(kit::OnboardingStep::sync).text;
    EXPECT_EQ(slurp(toolLog).find("version\t"), std::string::npos) << "the tool step ran again";
    EXPECT_TRUE(model->onboardingComplete.get());
    EXPECT_TRUE(env.defaults->boolean("onboardingComplete"));
    EXPECT_TRUE(model->cliPath.get().has_value());
    EXPECT_EQ(workspace->settingsOpened(), 0);

    // After a complete run, a new one runs every step again.
    std::filesystem::remove(toolLog);
    model->runOnboarding();
    // Checked before settleRun because runOnboarding replaces the workflow before it returns.
    EXPECT_NE(model->onboardingWorkflow, first);
    ASSERT_TRUE(settleRun());
    EXPECT_NE(slurp(toolLog).find("version\t"), std::string::npos);
    EXPECT_EQ(kinds(), (std::vector<Kind>(4, Kind::complete)));
}

TEST_F(OnboardingE2E, WithTheFinderOffItsStepIsOnAtOnce) {
    launch({"vellumar", "--disable-finder"});
    model->runOnboarding();
    ASSERT_TRUE(settleRun());
    // The whole status is compared, text included: with Finder off the step must say "On" and not
    // merely be complete.
    EXPECT_EQ(model->onboardingResults.get().at(kit::OnboardingStep::finder), kit::OnboardingStepStatus::complete("On"));
    EXPECT_EQ(workspace->settingsOpened(), 0);
}

TEST_F(OnboardingE2E, UntilTheUserTurnsTheLocationOnTheStepAsksOnceAndLooksEveryTwoSeconds) {
    launch();
    // Turned off only after launch, which needs the three domain lines to appear first.
    registry->setUserEnabled("VL-Vellumar", false);
    auto listings = [&] {
        auto lines = logs->messages("app");
        // Each listing writes one log line that begins with "domains: ", so counting these lines
        // counts the looks at the registry.
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("domains: "); });
    };
    model->runOnboarding();
    ASSERT_TRUE(pumpUntil([&] { return workspace->settingsOpened() == 1; }))
        << model->onboardingResults.get().at(kit::OnboardingStep::finder).text;
    const auto asked = listings();
    // The steps pin the period from both sides: nothing by 1.9 s, one listing at 2.0 s and the
    // next at 4.0 s. A look that came early would fail the first check.
    dispatcher.advance(1.9s);
    EXPECT_EQ(listings(), asked);
    dispatcher.advance(0.1s);
    EXPECT_EQ(listings(), asked + 1);
    dispatcher.advance(2s);
    EXPECT_EQ(listings(), asked + 2);
    EXPECT_TRUE(model->onboardingRunning.get());

    registry->setUserEnabled("VL-Vellumar", true);
    dispatcher.advance(2s);
    ASSERT_TRUE(settleRun());
    EXPECT_EQ(model->onboardingResults.get().at(kit::OnboardingStep::finder).kind, Kind::complete);
    // Still one: the later looks did not open the settings again.
    EXPECT_EQ(workspace->settingsOpened(), 1);
    EXPECT_TRUE(model->onboardingComplete.get());
}

TEST_F(OnboardingE2E, NothingRunsWithoutTheBundledToolACredentialOrTheDataFolder) {
    const std::filesystem::path folder = data().parent_path();  // without the final "/"
    const struct {
        const char* what;
        std::function<void()> remove;
    } cases[] = {
        {"no bundled tool", [&] { std::filesystem::remove(bundled); }},
        {"signed out", [&] { std::filesystem::remove(data() / "credentials.json"); }},
        {"no data folder", [&] {
             std::filesystem::remove_all(folder);
             write(folder, "not a folder");
         }},
    };
    // Without a data folder a sign-in holds the credential in memory only.
    const kit::Credentials inMemory{account.credential, server.url(), account.sub, account.email};
    const std::string stored = slurp(data() / "credentials.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A plain file in the data folder's place would keep the credentials below from being
        // written.
        if (std::filesystem::is_regular_file(folder)) std::filesystem::remove(folder);
        // Credential and tool are restored before the case takes its one thing away, so no case
        // inherits an earlier removal.
        write(data() / "credentials.json", stored);
        FakeTool{}.write(bundled, toolLog);
        c.remove();
        launch({"vellumar", "--disable-finder"});
        // With no data folder the stored credential cannot be loaded either. Setting it in memory
        // leaves the folder as the only thing this case lacks.
        if (!model->layout()) model->credentials = inMemory;
        model->runOnboarding();
        // The three causes share one message. It is read without running the queue, so the refusal
        // happens inside runOnboarding itself.
        EXPECT_EQ(model->message.get(), "The bundled vl CLI is missing. Reinstall Vellumar.app or contact Vellumar support.");
        EXPECT_FALSE(model->onboardingRunning.get());
        EXPECT_EQ(model->onboardingWorkflow, nullptr);
        model.reset();
    }
}

TEST_F(OnboardingE2E, ARefusedCredentialRunsNoStep) {
    FakeTool refusing;
    refusing.failOn = "auth";
    refusing.failStderr = "read-only";
    refusing.write(bundled, toolLog);
    launch();
    model->runOnboarding();
    ASSERT_TRUE(settleRun());
    const std::string shown = model->message.get().value_or("");
    EXPECT_TRUE(shown.starts_with("vl could not save the CLI credential in ~/.vl: ")) << shown;
    // The credential is saved before the first step. Its failure is shown as the model's message
    // and marks no step as failed.
    EXPECT_EQ(kinds(), std::vector<Kind>(4, Kind::pending));
}

TEST_F(OnboardingE2E, SignOutDuringARunPublishesNothingMore) {
    launch();
    model->runOnboarding();
    // The task handle is copied before sign-out, so the wait below follows this very run whatever
    // the model does with its own handle.
    auto run = model->onboardingTask;
    model->signOut();
    ASSERT_TRUE(pumpUntil([&] { return run.isFinished() && !model->credentials.get(); }, 20s, 1s));
    EXPECT_FALSE(model->onboardingRunning.get());
    EXPECT_EQ(kinds(), std::vector<Kind>(4, Kind::pending));
}

TEST_F(OnboardingE2E, TheRootTemplateChildGetsOneArgumentAndAPreparedEnvironment) {
    const platform::process::Environment inherited{{"PATH", "/usr/bin:/bin"}, {"VL_HOME", "/elsewhere"},
                                                   {"VL_APP_GROUP_DIR", "/inherited"}};
    const struct {
        // A given folder replaces the inherited VL_APP_GROUP_DIR, and without one the inherited
        // value stays.
        std::optional<std::string> data;
        std::string seen;
    } cases[] = {{"/data/folder", "VL_APP_GROUP_DIR=/data/folder"}, {std::nullopt, "VL_APP_GROUP_DIR=/inherited"}};
    platform::log::Logger log("dev.vellumar.test", "app");
    for (const auto& c : cases) {
        std::filesystem::remove(toolLog);
        app::AppModel::refreshCLIRootTemplate(bundled.string(), c.data, inherited, home.path(), log);
        // The inherited environment has VL_HOME but no HOME. The child must see the reverse: HOME
        // from the argument and VL_HOME unset. Comparing the whole log also shows a single call
        // with a single argument.
        EXPECT_EQ(slurp(toolLog), "__refresh-template\tHOME=" + home.path().string() + "\tVL_HOME=<unset>\t" + c.seen + "\n");
    }
    // A tool that cannot be run must not throw out of the call: the failure appears only as the
    // last log line.
    app::AppModel::refreshCLIRootTemplate((home / "missing").string(), std::nullopt, inherited, home.path(), log);
    auto lines = logs->messages("app");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("Could not refresh root template via " + (home / "missing").string() + ": "))
        << lines.back();
}
