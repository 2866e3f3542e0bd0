/*
 * Drives the spawn server on a virtual clock, so that its periodic passes run just when a test
 * moves time on or drains the dispatcher. Requests go in as files in a temporary spawn folder.
 * What comes back is seen in three places: the result files, the announcement in app.json, and the
 * vectors that the injected run and report functions fill. No tmux is started, since the run
 * function only records the request and returns 0.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Process/Process.hpp"
#include "VellumarKit/Pools/PoolSpawnServer.hpp"
#include "VellumarKit/Pools/tests/SpawnFolder.hpp"

namespace {

using namespace spawntest;
using vellumar::kit::PoolSpawnRequest;
using vellumar::kit::PoolSpawnServer;
using namespace std::chrono_literals;

// The server is a local of each test that makes one, so it is destroyed before these members. That
// matters because its callbacks hold the fixture's this pointer and it uses the dispatcher.
struct PoolSpawnServerTest : ::testing::Test {
    SpawnFolder folder;
    platform::dispatch::VirtualDispatcher dispatcher;
    std::vector<std::string> reports;
    std::vector<PoolSpawnRequest> runs;
    platform::log::CaptureLogs logs;
    // Initialised from folder, so it must stay declared after it.
    fs::path appJson = folder.spawn / "app.json";
    std::string own = R"({"pid":)" + std::to_string(::getpid()) + "}";

    std::unique_ptr<PoolSpawnServer> server() {
        return std::make_unique<PoolSpawnServer>(
            dispatcher, "dev.vellumar.test", folder.pools, 0.25, PoolSpawn::fixedTmux,
            [this](const PoolSpawnRequest& request) {
                runs.push_back(request);
                return 0;
            },
            [this](const std::string& message) { reports.push_back(message); });
    }
    // The 0.25 has to match the interval given in server(): ticks(4) moves the clock on by one
    // virtual second, which is four passes.
    void ticks(int count = 1) { dispatcher.advance(platform::dispatch::Seconds(0.25 * count)); }
    void request(const std::string& name) { folder.request(name, folder.tmux(folder.socket().string())); }
};

TEST_F(PoolSpawnServerTest, AnnouncesAtStartServesOnEachTickAndWithdrawsAtStop) {
    auto s = server();
    EXPECT_EQ(s->directory(), folder.spawn);
    EXPECT_FALSE(fs::exists(appJson));  // made, not started: no file touched
    s->start();
    EXPECT_EQ(slurp(appJson), own);
    // A second start does not even announce.
    fs::remove(appJson);
    s->start();
    EXPECT_FALSE(fs::exists(appJson));

    request("a");
    dispatcher.runUntilIdle();  // the first tick comes at once
    EXPECT_EQ(slurp(appJson), own);
    EXPECT_EQ(folder.result("a"), started(0));
    request("b");
    ticks();
    EXPECT_EQ(folder.result("b"), started(0));
    EXPECT_EQ(runs.size(), 2u);

    s->stop();
    EXPECT_FALSE(fs::exists(appJson));
    // Eight intervals pass with no answer, but the request file stays in the folder, which is why
    // the restarted server below can still serve it.
    request("c");
    ticks(8);
    EXPECT_FALSE(folder.result("c"));
    EXPECT_EQ(runs.size(), 2u);

    // Started again, it announces and serves again.
    s->start();
    ticks();
    EXPECT_EQ(slurp(appJson), own);
    EXPECT_EQ(folder.result("c"), started(0));
    s->stop();
    EXPECT_TRUE(reports.empty());

    // Released while started: no tick runs after it, and the announcement stays.
    s->start();
    // Destroyed without stop(), so nothing withdraws app.json; only stop() does that.
    s.reset();
    request("d");
    ticks(8);
    EXPECT_FALSE(folder.result("d"));
    EXPECT_EQ(slurp(appJson), own);
}

TEST_F(PoolSpawnServerTest, AnotherRunningInstanceKeepsItsAnnouncementAndRequestsAreStillServed) {
    fs::create_directory(folder.tmp / "Vellumar.app");
    // A copy of sleep under this path passes for a running instance, because liveness is judged by
    // the path of the process's executable.
    fs::copy_file("/bin/sleep", folder.tmp / "Vellumar.app" / "vellumar");
    fs::permissions(folder.tmp / "Vellumar.app" / "vellumar", fs::perms(0755));
    platform::process::Options options;
    options.executable = (folder.tmp / "Vellumar.app" / "vellumar").string();
    options.arguments = {"600"};
    options.discardOutput = true;
    platform::process::Child other = platform::process::Child::spawn(options);
    const std::string theirs = R"({"pid":)" + std::to_string(other.pid()) + "}";
    PoolSpawn::announce(folder.spawn, other.pid());

    auto s = server();
    s->start();
    request("a");
    ticks();
    EXPECT_EQ(slurp(appJson), theirs);
    EXPECT_EQ(folder.result("a"), started(0));
    s->stop();
    EXPECT_EQ(slurp(appJson), theirs);  // not this process's to withdraw

    // Once it has gone, this instance takes over.
    other.signalGroup(SIGKILL);
    // Reaps the killed child, so that the announced pid no longer names a process when start()
    // checks it.
    other.wait();
    s->start();
    EXPECT_EQ(slurp(appJson), own);
    s->stop();
}

TEST_F(PoolSpawnServerTest, AFailureIsReportedOncePerTextAndAgainAfterASuccess) {
    fs::remove_all(folder.spawn);
    writeFile(folder.spawn, "not a folder");
    auto s = server();
    s->start();
    // Ten passes fail with the same text as start() did, and the count stays at one.
    ticks(10);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "can't open the folder " + folder.spawn.string() + ": Not a directory");

    // Another text: reported again.
    writeFile(folder.spawn, "other text, same failure");
    // What the stray file contains plays no part in the error text, so this is still the same
    // failure.
    ticks(4);
    EXPECT_EQ(reports.size(), 1u);
    fs::remove(folder.spawn);
    fs::create_directory(folder.tmp / "elsewhere");
    fs::permissions(folder.tmp / "elsewhere", fs::perms(0755));
    fs::create_directory_symlink(folder.tmp / "elsewhere", folder.spawn);
    ticks(4);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], "can't open the folder " + folder.spawn.string() + ": Too many levels of symbolic links");
    // Had the link been followed, the target's mode would have been narrowed and app.json would
    // lie in it.
    EXPECT_EQ(modeOf(folder.tmp / "elsewhere"), 0755);
    EXPECT_TRUE(fs::is_empty(folder.tmp / "elsewhere"));

    // A success clears the failure, so the same failure later is reported again.
    fs::remove(folder.spawn);
    // One pass is enough to make the folder again and announce.
    ticks();
    EXPECT_EQ(slurp(appJson), own);
    fs::remove_all(folder.spawn);
    fs::create_directory_symlink(folder.tmp / "elsewhere", folder.spawn);
    ticks(4);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2], reports[1]);
    s->stop();
}

TEST_F(PoolSpawnServerTest, WithoutThePoolsFolderItIdlesAndAnnouncesOnceTheFolderIsBack) {
    fs::remove_all(folder.spawn);
    writeFile(folder.spawn, "not a folder");
    auto s = server();
    s->start();
    // The failure comes from start() itself, as no tick has run yet.
    ASSERT_EQ(reports.size(), 1u);

    fs::remove_all(folder.pools);
    ticks(4);
    EXPECT_FALSE(fs::exists(folder.pools));  // nothing is created
    fs::create_directory(folder.pools);
    writeFile(folder.spawn, "not a folder");
    ticks();
    // The text equals the first report's, so the second report shows that the passes without a
    // pools folder reset the remembered failure.
    EXPECT_EQ(reports.size(), 2u);  // the missing folder cleared the failure
    fs::remove(folder.spawn);
    ticks();
    EXPECT_EQ(slurp(appJson), own);
    s->stop();

    EXPECT_EQ(logs->messages("pool-spawn").size(), 0u);  // the test's report function took the failures
}

TEST_F(PoolSpawnServerTest, TheApplicationsReporterLogsTheFailure) {
    PoolSpawnServer::logFailure("disk on fire");
    EXPECT_EQ(logs->messages("pool-spawn"), std::vector<std::string>{"cannot announce the pool tmux starter: disk on fire"});
}

}  // namespace
