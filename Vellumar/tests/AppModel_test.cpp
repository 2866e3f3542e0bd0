/*
 * Runs AppModel against the replaceable services that AppFixture puts in env, and checks what the
 * model publishes and which calls those services recorded. A test first puts files, the fake
 * domain manager and env into the wanted state, since the model is built from env. It then calls
 * start, loadCredentials or a spawned refreshDomains and lets settle run the queued work before it
 * reads a result. Timers move only through dispatcher.advance, so half an hour of ticks passes
 * without waiting. Each test has its own fixture, but loops inside a test share one and must reset
 * what an earlier case left.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/SystemEnvironment.hpp"
#include "VellumarKit/Account/AppGroup.hpp"
#include "VellumarKit/Account/Orgs.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "VellumarKit/Setup/DomainListing.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "VellumarKit/Setup/tests/FakeTool.hpp"

using AppModelTest = AppFixture;

using namespace vellumar;
using namespace std::chrono_literals;
using platform::fileprovider::Domain;
using platform::fileprovider::ProviderError;

TEST_F(AppModelTest, SignedOutStartListsTurnsFinderOffAndMakesNoPushLink) {
    app::AppModel model(env);
    model.start({"/opt/Vellumar/vellumar"});
    settle();
    EXPECT_EQ(loginService->registrations, 1);  // first launch
    EXPECT_TRUE(model.hasPathMonitor());
    // The follow-up finds no credentials and turns Finder off, which drops the watcher the start made.
    EXPECT_EQ(model.evictionRequestWatcher(), nullptr);
    EXPECT_EQ(model.push(), nullptr);
    EXPECT_EQ(model.message.get(), std::nullopt);
    EXPECT_GE(domainManager->listings, 1);
    EXPECT_TRUE(domainManager->removed.empty());
    EXPECT_TRUE(domainManager->added.empty());
    // The fixture records the folder of each spawn server it is asked for, so this also proves
    // that exactly one was made, even while signed out.
    EXPECT_EQ(spawnServers, std::vector<std::filesystem::path>{data() / "claude-pools"});
    EXPECT_EQ(model.runnerCoordinator(), nullptr);
    EXPECT_EQ(model.runnersState.get(), kit::GitHubRunnersState::stopped());
    EXPECT_EQ(model.runnerActionMessage.get(), std::nullopt);
}

// The third case puts one letter after each switch: a prefix match would take --push-offx for
// --push-off and wrongly turn push off.
TEST_F(AppModelTest, SwitchesCountOnlyAsWholeArguments) {
    struct Case {
        std::vector<std::string> arguments;
        bool finderOff, pushOff;
    } cases[] = {
        {{"vellumar", "--disable-finder"}, true, false},
        {{"vellumar", "--push-off"}, false, true},
        {{"vellumar", "--push-offx", "--disable-finderx"}, false, false},
    };
    for (const Case& c : cases) {
        // The fake manager outlives the model of each case. Without this reset, the second case
        // would leave serving true, and the third could pass without starting any server.
        domainManager->serving = false;
        app::AppModel model(env);
        model.start(c.arguments);
        settle();
        EXPECT_EQ(model.finderOff(), c.finderOff);
        EXPECT_EQ(model.pushOff(), c.pushOff);
        EXPECT_EQ(model.message.get(), std::nullopt);
        // Crashed domain servers are started again unless the Finder location is off for this launch.
        EXPECT_EQ(domainManager->serving, !c.finderOff);
    }
}

TEST_F(AppModelTest, WithoutADataFolderTheMessageSaysSoAndOnlyTheLayoutFreeWorkRuns) {
    // A file where the data folder's parent must be.
    write(home / ".local" / "share", "not a folder");
    // The message is already there after construction, before start runs, so the failed folder is
    // found by the constructor.
    app::AppModel model(env);
    EXPECT_EQ(model.message.get(), "Can't create the data directory " + data().string() + ".");
    model.start({"vellumar"});
    settle();
    EXPECT_FALSE(model.layout().has_value());
    // Spawn server, eviction watcher and push link depend on the data folder and are absent here.
    // Login registration and the path monitor do not, and still happen.
    EXPECT_TRUE(spawnServers.empty());
    EXPECT_EQ(loginService->registrations, 1);
    EXPECT_TRUE(model.hasPathMonitor());
    EXPECT_EQ(model.evictionRequestWatcher(), nullptr);
    EXPECT_EQ(model.push(), nullptr);
}

TEST_F(AppModelTest, UndecodableCredentialsAreReportedAndMakeNoPushLink) {
    // This is valid JSON, but the token is a number where text is expected, so the failure comes
    // from decoding and not from parsing.
    write(data() / "credentials.json", "{\"token\": 5}");
    app::AppModel model(env);
    model.start({"vellumar"});
    settle();
    ASSERT_TRUE(model.message.get().has_value());
    // rfind with position 0 matches only at the start, which makes it a prefix test. The decoder's
    // own words after the prefix are left open.
    EXPECT_EQ(model.message.get()->rfind("Can't read the credentials: ", 0), 0u) << *model.message.get();
    EXPECT_EQ(model.credentials.get(), std::nullopt);
    EXPECT_EQ(model.push(), nullptr);
}

// The orgs are saved as zeta, acme but expected as me, acme, zeta: the personal namespace comes
// first and the orgs are sorted, whatever their order in the file.
TEST_F(AppModelTest, StatusLinesNameEveryNamespaceOfTheSingleDomainInOrder) {
    domainManager->registered = {{"VL-Vellumar", "Vellumar", true}};
    std::filesystem::create_directories(data());
    kit::AppGroupLayout layout(data());
    kit::OrgList{{{"zeta", "Zeta Team"}, {"acme", "Acme"}}, std::nullopt}.save(layout.orgs());
    auto now = dispatcher.now();
    // The times come from the dispatcher's clock, not the system's, so the status is exactly 120 s
    // old for the model. Only "me" gets a status file, which is why the marker must show in the
    // first line and not in the second.
    kit::StatusFile status(now - 120s, kit::EngineReport{}, std::nullopt, now - 120s);
    status.save(layout.status("me"));
    app::AppModel model(env);
    // refreshDomains does its work as a task on the main queue. The lines may be read only after
    // settle has run that task to its end.
    platform::dispatch::spawn(dispatcher.main(), model.refreshDomains());
    settle();
    const auto& lines = model.domains.get();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].ns, "me");
    EXPECT_EQ(lines[0].name, "Personal");
    EXPECT_EQ(lines[1].ns, "acme");
    EXPECT_EQ(lines[2].ns, "zeta");
    const std::string marker = ") \u00b7 Do-not-sync marker ignored: a stamped folder is being offered for sync";
    EXPECT_NE(lines[0].line.find(marker), std::string::npos) << lines[0].line;
    EXPECT_EQ(lines[1].line.find(marker), std::string::npos);

    domainManager->registered.clear();  // the single domain gone: no lines, whatever the cache says
    platform::dispatch::spawn(dispatcher.main(), model.refreshDomains());
    settle();
    EXPECT_TRUE(model.domains.get().empty());
}

// The first refresh sees the domain without approval and must not signal it. The second sees
// userEnabled change to true and signals, so one entry in signals covers both refreshes.
TEST_F(AppModelTest, ApprovalGivenSignalsEachAppliedDomainOnce) {
    domainManager->registered = {{"VL-Vellumar", "Vellumar", false}};
    app::AppModel model(env);
    platform::dispatch::spawn(dispatcher.main(), model.refreshDomains());
    settle();
    EXPECT_TRUE(model.needsUserApproval.get());
    domainManager->registered[0].userEnabled = true;
    platform::dispatch::spawn(dispatcher.main(), model.refreshDomains());
    settle();
    EXPECT_FALSE(model.needsUserApproval.get());
    EXPECT_EQ(signals, std::vector<std::string>{"VL-Vellumar"});
}

TEST_F(AppModelTest, AFailedListingShowsTheRecoveryMessageAndKeepsTheLastListing) {
    domainManager->registered = {{"VL-Vellumar", "Vellumar", true}};
    app::AppModel model(env);
    platform::dispatch::spawn(dispatcher.main(), model.refreshDomains());
    settle();
    ProviderError error("NSCocoaErrorDomain", 4099, "The connection was interrupted");
    // The failure is set only after one good refresh, so there is an earlier listing to keep.
    // existing() must still hold it although the second refresh brought nothing.
    domainManager->failure = error;
    platform::dispatch::spawn(dispatcher.main(), model.refreshDomains());
    settle();
    EXPECT_EQ(model.message.get(), kit::DomainListingRecovery::message(error));
    ASSERT_EQ(model.existing().size(), 1u);
    EXPECT_EQ(model.existing()[0].identifier, "VL-Vellumar");
}

TEST_F(AppModelTest, SignedOutTicksThatNeedAnAccountDoNothing) {
    domainManager->registered = {{"VL-Vellumar", "Vellumar", false}};
    app::AppModel model(env);
    platform::dispatch::spawn(dispatcher.main(), model.refreshDomains());
    settle();
    // The count is taken after the refresh made by hand, so any later increase could come only
    // from a timer.
    int listings = domainManager->listings;
    // In 1800 s the approval period fits 120 times, the org period three times and the cold period
    // once. The domain still awaits approval, so the missing account is what keeps the approval
    // tick from listing.
    dispatcher.advance(1800s);  // approval (15 s), org (600 s) and cold (1800 s) ticks, signed out
    EXPECT_EQ(domainManager->listings, listings);
    EXPECT_TRUE(domainManager->added.empty());
    EXPECT_TRUE(signals.empty());
}

TEST_F(AppModelTest, TheEvictionWatcherIsMadeOnceAndDroppedWhenOff) {
    app::AppModel model(env);
    model.setEvictionWatcher(true);
    auto first = model.evictionRequestWatcher();
    model.setEvictionWatcher(true);
    // Comparing the pointers shows that a second request to turn the watcher on keeps the running
    // one and does not replace it with an equal one.
    EXPECT_EQ(model.evictionRequestWatcher(), first);
    model.setEvictionWatcher(false);
    EXPECT_EQ(model.evictionRequestWatcher(), nullptr);
    // Work that the watcher queued runs here, while the model still exists.
    settle();
}

TEST_F(AppModelTest, StopEndsTheSpawnServerAndReturnsAtOnceWithoutACoordinator) {
    app::AppModel model(env);
    model.start({"vellumar"});
    settle();
    // Checked before stop, so that the false below is the effect of stop and not of a server that
    // was never made.
    EXPECT_TRUE(model.hasPoolSpawnServer());
    model.stop(0.1s);
    EXPECT_FALSE(model.hasPoolSpawnServer());
}

TEST_F(AppModelTest, TheApplicationsSpawnServerAnnouncesThisProcessUntilTheModelStops) {
    // This replaces the fixture's recording maker with the application's own, so real files appear
    // under the pools folder. It must happen before the model is built from env.
    env.makePoolSpawnServer = app::poolSpawnServerMaker(dispatcher, env.bundle.identifier(), env.defaults);
    const std::filesystem::path pools = data() / "claude-pools";
    std::filesystem::create_directories(pools);  // the vl tool makes it
    const std::filesystem::path appJson = pools / "app-spawn" / "app.json";
    app::AppModel model(env);
    model.start({"vellumar"});
    settle();
    // The whole file is compared: for process 4321 it would be {"pid":4321}, with no spaces and no
    // line end.
    EXPECT_EQ(slurp(appJson), "{\"pid\":" + std::to_string(::getpid()) + "}");
    model.stop(0.1s);
    EXPECT_FALSE(model.hasPoolSpawnServer());
    // Stopping removes the announcement but leaves its folder. The presence of app.json, not of
    // app-spawn, is what tells that the application is there.
    EXPECT_FALSE(std::filesystem::exists(appJson));
    EXPECT_TRUE(std::filesystem::is_directory(pools / "app-spawn"));
}

// Both cases end at 2.0.0 for opposite reasons: in the first the bundled copy replaces 1.0.0, in
// the second the managed 2.0.0 survives an older bundle.
TEST_F(AppModelTest, TheManagedToolIsReinstalledAtStartOnlyFromANewerBundleCopy) {
    struct Case {
        const char* bundled;
        const char* managed;
        const char* after;
    } cases[] = {
        {"2.0.0", "1.0.0", "2.0.0"},
        {"1.0.0", "2.0.0", "2.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bundled) + " over " + c.managed);
        // Each case gets its own bundle folder, such as Vellumar-2.0.0-1.0.0.app. The managed copy
        // lives in the shared data folder and is written anew by each case.
        std::filesystem::path bundle = home / (std::string("Vellumar-") + c.bundled + "-" + c.managed + ".app");
        env.bundle = platform::bundle::Bundle(bundle, {{"CFBundleIdentifier", "dev.vellumar.test"}});
        FakeTool bundled, managed;
        bundled.version = c.bundled;
        managed.version = c.managed;
        bundled.write(bundle / "Resources" / "cli" / "vl", home / "tool.log");
        managed.write(data() / "bin" / "vl", home / "tool.log");
        app::AppModel model(env);
        model.start({"vellumar"});
        settle();
        platform::process::Options version;
        version.executable = (data() / "bin" / "vl").string();
        version.arguments = {"--version"};
        // The managed tool is run and asked for its version, which shows that the file is in
        // place, can be executed and is the expected copy.
        auto result = platform::process::run(version);
        EXPECT_EQ(result.standardOutput, std::string("vl ") + c.after + "\n");
    }
}

namespace {

// A scheduler that cannot take work: every coalesced signal fails where it is requested.
class BrokenScheduler final : public kit::EnumeratorSignalScheduler {
public:
    // The exception leaves through the caller that asked for the signal, not later from a queue.
    // That lets a test make the timer tick itself fail.
    void after(double, std::function<void()>) override { throw std::runtime_error("the signal queue is gone"); }
};

}  // namespace

TEST_F(AppModelTest, AFailedSignalIsLoggedAtDebugLevelAndNothingElse) {
    domainManager->registered = {{"VL-Vellumar", "Vellumar", true}};
    // The error is thrown by the signal call itself, after scheduling has succeeded. The model has
    // to catch it where the delayed signal runs.
    env.signalWorkingSet = [](const std::string& identifier) {
        throw ProviderError("NSPOSIXErrorDomain", ENAMETOOLONG, "can't signal " + identifier + ": File name too long");
    };
    app::AppModel model(env);
    platform::dispatch::spawn(dispatcher.main(), model.refreshDomains());
    settle();
    ASSERT_EQ(model.existing().size(), 1u);
    model.signalAppliedDomains();
    // The signal runs inside settle, so an exception the model let through would surface here.
    ASSERT_NO_THROW(settle());
    EXPECT_EQ(model.message.get(), std::nullopt);
    std::vector<std::string> debug;
    // The filter takes only debug entries of the app category. A size of one then shows that the
    // failure was logged, and not repeated.
    for (const auto& entry : logs->entries())
        if (entry.level == platform::log::Level::debug && entry.category == "app") debug.push_back(entry.message);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("signal: can't signal VL-Vellumar: File name too long", 0), 0u) << debug[0];
}

TEST_F(AppModelTest, ATimerTickThatThrowsIsReportedAndTheOtherTimersGoOn) {
    domainManager->registered = {{"VL-Vellumar", "Vellumar", true}};
    write(data() / "credentials.json", R"({"token": "vlc_t", "apiUrl": "http://127.0.0.1:9", "uid": "u1", "email": "a@b.c"})");
    // The coalescer is replaced before the model is built, and the throwing scheduler makes each
    // signal request fail at once.
    env.signalCoalescer = kit::EnumeratorSignalCoalescer::make(0.5, std::make_shared<BrokenScheduler>());
    app::AppModel model(env);
    // No refresh is spawned by hand here: the domain found in existing() below shows that loading
    // a credential also leads to a listing.
    model.loadCredentials();
    settle();
    ASSERT_TRUE(model.credentials.get().has_value());
    ASSERT_EQ(model.existing().size(), 1u);
    // The exception must stop at the tick: it does not reach the dispatcher, and its text becomes
    // the model's message.
    ASSERT_NO_THROW(dispatcher.advance(1800s));  // the cold tick signals the domain
    EXPECT_EQ(model.message.get(), "the signal queue is gone");
    // The other timers go on: the approval tick still lists.
    model.needsUserApproval = true;
    // The half hour above may have listed already, so the count is taken anew. One approval period
    // of 15 s must then raise it.
    const int listings = domainManager->listings;
    ASSERT_NO_THROW(dispatcher.advance(15s));
    EXPECT_GT(domainManager->listings, listings);
    // The org list refreshes of those 30 minutes ask a real (closed) port: they end before the model does.
    dispatcher.drain();
}
