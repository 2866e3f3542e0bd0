/*
 * Drives the application delegate through construction, launch and quit, and checks what reached
 * the fakes: the login service's calls, the workspace's launches, the requests to terminate and
 * the updater's calls. The fixture tests first give the bundle a name, because the folder's name
 * decides whether the launch moves it, and only then build the delegate, some of whose effects,
 * such as the crash reporter's start, come from construction alone. applicationDidFinishLaunching
 * and settle follow where the launch itself is under test. One test without a fixture covers the
 * scrubbing of crash events.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "Vellumar/AppDelegate.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "Vellumar/tests/FakeUpdateController.hpp"
#include "VellumarKit/Account/AppRename.hpp"
#include "VellumarKit/Account/HomeFolder.hpp"
#include "VellumarKit/Account/Scrubber.hpp"

namespace {

// Adds a folder for the bundle and two records to the shared fakes. A delegate local to a test
// body is destroyed before these members, so callbacks that write to them through `this` still
// find them alive.
struct AppDelegateTest : AppFixture {
    TempFolder apps;
    int terminations = 0;
    std::vector<std::string> updaterCalls;

    AppDelegateTest() {
        // Counts the requests instead of ending the process, so that a test can go on after the
        // launch has asked to quit.
        env.requestTerminate = [this] { ++terminations; };
    }

    // A bundle folder with the given name in its own temporary folder.
    void bundleNamed(const std::string& name, nlohmann::json info = {{"CFBundleIdentifier", "dev.vellumar.test"}}) {
        // The folder has to exist on disk: the rename moves it, and tests look for the old and the
        // new name afterwards.
        std::filesystem::create_directories(apps / name);
        // Takes the place of the bundle the base fixture set; a second call within one test
        // replaces the first.
        env.bundle = platform::bundle::Bundle(apps / name, std::move(info));
    }
};

}  // namespace

TEST_F(AppDelegateTest, LaunchStartsTheModelThePoolPollAndTheUpdater) {
    nlohmann::json info = release();
    // Passing info replaces bundleNamed's default argument, which carried the identifier, so it is
    // set here.
    info["CFBundleIdentifier"] = "dev.vellumar.test";
    bundleNamed("Vellumar.app", info);
    // The fake writes to updaterCalls, so one list shows both what was called and in which order.
    env.makeUpdateController = [this](platform::update::UpdaterDelegate&) {
        return std::make_unique<FakeController>(updaterCalls);
    };
    app::AppDelegate delegate(env, {"/apps/Vellumar.app/vellumar"});
    delegate.applicationDidFinishLaunching();
    settle();
    EXPECT_EQ(loginService->calls, std::vector<std::string>{"register"});  // the first launch registers it
    EXPECT_TRUE(delegate.model().hasPathMonitor());
    EXPECT_TRUE(delegate.poolStore().polling());
    EXPECT_EQ(updaterCalls, (std::vector<std::string>{"start", "background check"}));
    EXPECT_EQ(terminations, 0);

    // Nothing settles after this call, so the poll and the spawn server must already be gone when
    // it returns.
    delegate.applicationWillTerminate(0.1s);
    EXPECT_FALSE(delegate.poolStore().polling());
    EXPECT_FALSE(delegate.model().hasPoolSpawnServer());
}

TEST_F(AppDelegateTest, WithoutAnUpdateControllerNothingOfTheUpdaterRuns) {
    bundleNamed("Vellumar.app");
    app::AppDelegate delegate(env, {"vellumar"});
    delegate.applicationDidFinishLaunching();
    settle();
    // The updater exists even so; only its controller is null, and the rest of the launch, here
    // the pool poll, goes on.
    EXPECT_EQ(delegate.updater().controller(), nullptr);
    EXPECT_TRUE(updaterCalls.empty());
    EXPECT_TRUE(delegate.poolStore().polling());
}

TEST_F(AppDelegateTest, AFailedRenameGivesTheLoginItemBackAndTheLaunchGoesOn) {
    bundleNamed("VL.app");
    // Enabled beforehand, so that there is a registration to give up before the move and to
    // restore when the move fails.
    loginService->current = kit::LoginItemStatus::enabled;
    // Something appears at the new name between the check and the move.
    loginService->onUnregister = [this] { std::filesystem::create_directories(apps / "Vellumar.app"); };
    app::AppDelegate delegate(env, {"vellumar"});
    delegate.applicationDidFinishLaunching();
    settle();
    // Ends the test if there are fewer calls, since the next two lines index the list; further
    // calls are allowed.
    ASSERT_GE(loginService->calls.size(), 2u);
    EXPECT_EQ(loginService->calls[0], "unregister");
    EXPECT_EQ(loginService->calls[1], "register");
    // The move failed, so the bundle keeps its old name, and the monitor and the poll below show
    // an ordinary launch under it.
    EXPECT_TRUE(std::filesystem::exists(apps / "VL.app"));
    EXPECT_TRUE(delegate.model().hasPathMonitor());
    EXPECT_TRUE(delegate.poolStore().polling());
    EXPECT_EQ(terminations, 0);
}

TEST_F(AppDelegateTest, ASuccessfulRenameReopensTheNewBundleWithTheArgumentsAndQuits) {
    bundleNamed("VL.app");
    // The first argument is the program's own path and is not handed on. "a b" checks that an
    // argument with a space stays one argument.
    app::AppDelegate delegate(env, {"/apps/VL.app/vellumar", "--push-off", "a b"});
    delegate.applicationDidFinishLaunching();
    settle();
    EXPECT_TRUE(std::filesystem::is_directory(apps / "Vellumar.app"));
    EXPECT_FALSE(std::filesystem::exists(apps / "VL.app"));
    // Built by AppRename itself from this process's id, so the test compares what the delegate
    // passed in and does not depend on how the command is worded.
    auto expected = kit::AppRename::relaunch(::getpid(), apps / "Vellumar.app", {"--push-off", "a b"},
                                             (apps / "Vellumar.app" / "vellumar").string());
    ASSERT_EQ(workspace->launches().size(), 1u);
    EXPECT_EQ(workspace->launches()[0].executable, expected.executable);
    EXPECT_EQ(workspace->launches()[0].arguments, expected.arguments);
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(delegate.model().hasPathMonitor());  // never started
    EXPECT_FALSE(delegate.poolStore().polling());
    delegate.applicationWillTerminate(0.1s);  // returns at once: nothing to stop
}

TEST_F(AppDelegateTest, WhenTheRelaunchCannotStartTheNewExecutableIsStartedDirectly) {
    bundleNamed("VL.app");
    workspace->failLaunches = true;
    app::AppDelegate delegate(env, {"/apps/VL.app/vellumar", "--disable-finder"});
    delegate.applicationDidFinishLaunching();
    // Failed launches are recorded too: entry 0 is the relaunch, entry 1 the direct start of the
    // new executable, with the arguments that followed the program's path.
    ASSERT_EQ(workspace->launches().size(), 2u);
    EXPECT_EQ(workspace->launches()[1].executable, apps / "Vellumar.app" / "vellumar");
    EXPECT_EQ(workspace->launches()[1].arguments, std::vector<std::string>{"--disable-finder"});
    // Two launches were tried, but the request to quit comes once.
    EXPECT_EQ(terminations, 1);
}

TEST_F(AppDelegateTest, TheReporterStartsOnlyWithAnEndpointAndWithItsOptions) {
    auto reporter = std::make_shared<platform::crashreport::RecordingCrashReporter>();
    // Set before the first delegate is built, because construction alone starts the reporter;
    // applicationDidFinishLaunching is not called in this test.
    env.crashReporter = reporter;
    bundleNamed("Vellumar.app");
    { app::AppDelegate delegate(env, {"vellumar"}); }
    EXPECT_TRUE(reporter->starts().empty());

    bundleNamed("Vellumar.app", {{"CFBundleIdentifier", "dev.vellumar.test"},
                                 {"VLCrashReportingDSN", "https://key@reports.example/1"},
                                 {"CFBundleShortVersionString", "2.1"},
                                 {"CFBundleVersion", "210"}});
    { app::AppDelegate delegate(env, {"vellumar"}); }
    auto starts = reporter->starts();
    ASSERT_EQ(starts.size(), 1u);
    const auto& options = starts[0];
    EXPECT_EQ(options.dsn, "https://key@reports.example/1");
    EXPECT_EQ(options.environment, "production");
    EXPECT_EQ(options.releaseName, "dev.vellumar.test@2.1+210");
    EXPECT_FALSE(options.sendDefaultPii);
    EXPECT_FALSE(options.enableAppHangTracking);
    EXPECT_FALSE(options.enableAutoPerformanceTracing);
    EXPECT_EQ(options.tracesSampleRate, 0.0);
    // Checked before the call below, since calling an empty std::function throws.
    ASSERT_TRUE(options.beforeSend);
    EXPECT_TRUE(options.beforeSend(platform::crashreport::Event{}).has_value());  // never dropped
}

TEST(ScrubEvent, NoTokenOrHomePathSurvivesInAnyText) {
    const std::string home = kit::homeDirectory();  // what the scrubber takes for the home path
    // Holds a token and the home path at once, so a single text tests both rules in whatever field
    // it is put.
    const std::string secret = "vlc_AbC-12_z at " + home + "/notes";
    using platform::crashreport::Breadcrumb;
    using platform::crashreport::Event;
    using platform::crashreport::ExceptionInfo;
    // The secret sits in one kind of field per event, so a failure points at that field. The third
    // event has no secret but an exception without a value, which is looked at again after the
    // loop.
    std::vector<Event> events = {
        {secret, {}, {}, {}, {}},
        {std::nullopt, {{secret, secret}}, {}, {}, {}},
        {std::nullopt, {{"Error", std::nullopt}}, {}, {}, {}},
        {std::nullopt, {}, {{secret, secret, {{secret, secret}}}}, {}, {}},
        {std::nullopt, {}, {}, {{"where", secret}}, {}},
        {std::nullopt, {}, {}, {}, {{secret, secret}}},
    };
    auto leaks = [&](const std::string& text) {
        // The home path counts only when it is neither empty nor "/": find matches an empty text
        // everywhere, and a lone slash would match any path, so both would report leaks that are
        // none.
        return text.find("vlc_AbC") != std::string::npos || (!home.empty() && home != "/" && text.find(home) != std::string::npos);
    };
    for (const Event& original : events) {
        Event e = app::AppDelegate::scrubEvent(original);
        EXPECT_FALSE(leaks(e.message.value_or(""))) << e.message.value_or("");
        for (const auto& x : e.exceptions) {
            EXPECT_FALSE(leaks(x.type));
            EXPECT_FALSE(leaks(x.value.value_or("")));
        }
        for (const auto& b : e.breadcrumbs) {
            EXPECT_FALSE(leaks(b.message.value_or("")));
            EXPECT_FALSE(leaks(b.category));
            for (const auto& [k, v] : b.data) EXPECT_FALSE(leaks(k) || leaks(v));
        }
        for (const auto& map : {e.tags, e.extra})
            for (const auto& [k, v] : map) EXPECT_FALSE(leaks(k) || leaks(v)) << k << "=" << v;
    }
    // An absent value must stay absent instead of turning into an empty text, and an event without
    // content must come back unchanged.
    EXPECT_EQ(app::AppDelegate::scrubEvent(events[2]).exceptions[0].value, std::nullopt);
    EXPECT_EQ(app::AppDelegate::scrubEvent(Event{}), Event{});
}

TEST_F(AppDelegateTest, AReadyUpdateInstallsAtQuitAndNoneIsInstalledWhenNoneIsReady) {
    nlohmann::json info = release();
    info["CFBundleIdentifier"] = "dev.vellumar.test";
    bundleNamed("Vellumar.app", info);
    env.makeUpdateController = [this](platform::update::UpdaterDelegate&) {
        return std::make_unique<FakeController>(updaterCalls);
    };
    {
        // Lives in a block of its own, so that it is gone before the second delegate is built on
        // the same environment and call list.
        app::AppDelegate delegate(env, {"vellumar"});
        delegate.applicationDidFinishLaunching();
        settle();
        // Drops the calls made at launch, so that what the list holds afterwards comes from
        // quitting alone.
        updaterCalls.clear();
        delegate.applicationWillTerminate(0.1s);
        EXPECT_TRUE(updaterCalls.empty());  // nothing ready
    }
    app::AppDelegate delegate(env, {"vellumar"});
    delegate.applicationDidFinishLaunching();
    settle();
    // Plays the report of an update that waits for the quit. The ready status carries 2.1, the
    // second field, and not the build 210.
    delegate.updater().updateWillInstallOnQuit({"210", "2.1", "https://h/a", 1, "c2ln"}, [] {});
    ASSERT_EQ(delegate.updater().status(), kit::UpdateStatus::ready("2.1"));
    updaterCalls.clear();
    delegate.applicationWillTerminate(0.1s);
    EXPECT_EQ(updaterCalls, std::vector<std::string>{"install on quit"});
}
