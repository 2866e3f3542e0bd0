// The spawn server against the real Debian tmux, on the real dispatcher.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Platform/Defaults/UserDefaults.hpp"
#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Process/Process.hpp"
#include "VellumarKit/Pools/PoolJson.hpp"
#include "VellumarKit/Pools/PoolSpawnServer.hpp"
#include "VellumarKit/Pools/tests/SpawnFolder.hpp"

namespace {

using namespace spawntest;
using vellumar::kit::PoolSpawnRequest;
using vellumar::kit::PoolSpawnServer;
using namespace std::chrono_literals;

const char* const tmuxPath = "/usr/bin/tmux";

platform::process::Result tmux(const fs::path& socket, std::vector<std::string> command) {
    platform::process::Options options;
    options.executable = tmuxPath;
    options.arguments = {"-S", socket.string()};
    options.arguments.insert(options.arguments.end(), command.begin(), command.end());
    options.timeLimit = 30s;
    return platform::process::run(options);
}

// True once the condition holds; false when it has not within a minute.
template <class F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct PoolSpawnTmuxTest : ::testing::Test {
    SpawnFolder folder;
    platform::defaults::UserDefaults defaults{folder.tmp / "defaults.json"};
    platform::dispatch::SystemDispatcher dispatcher{2};
    platform::log::CaptureLogs logs;
    std::unique_ptr<PoolSpawnServer> server;

    void SetUp() override {
        if (!fs::exists(tmuxPath)) GTEST_SKIP() << "tmux is not installed at " << tmuxPath;
    }
    // Every tmux server that a test may have started on a pool socket ends here, whatever the test did.
    ~PoolSpawnTmuxTest() override {
        if (server) server->stop();
        server.reset();
        for (const char* name : {"tmux-main.sock", "tmux-b.sock"})
            if (fs::exists(folder.socket(name))) tmux(folder.socket(name), {"kill-server"});
    }
    std::optional<PoolSpawnOutcome> answer(const std::string& name) {
        std::optional<PoolSpawnOutcome> outcome;
        eventually([&] { return (outcome = folder.result(name)).has_value(); });
        return outcome;
    }
};

TEST_F(PoolSpawnTmuxTest, ARequestStartsADetachedServerOnThePoolSocketWithNothingInherited) {
    // A descriptor this process leaves open across exec must not reach the tmux server, which keeps what it
    // inherits for its whole life.
    const fs::path marker = folder.tmp / "marker";
    const int leaked = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(leaked, 3);

    server = PoolSpawnServer::standard(dispatcher, "dev.vellumar.test", folder.pools, defaults);
    server->start();
    EXPECT_EQ(slurp(folder.spawn / "app.json"), R"({"pid":)" + std::to_string(::getpid()) + "}");
    const fs::path socket = folder.socket();
    folder.request("main", folder.tmux(socket.string(), {"-s", "main"}));
    EXPECT_EQ(answer("main"), started(0));
    EXPECT_EQ(tmux(socket, {"has-session", "-t", "main"}).exitCode, 0);

    platform::process::Result pid = tmux(socket, {"display-message", "-p", "-t", "main", "#{pid}"});
    ASSERT_EQ(pid.exitCode, 0);
    const fs::path fds = fs::path("/proc") / vellumar::kit::trimmed(pid.standardOutput) / "fd";
    ASSERT_TRUE(fs::is_directory(fds));
    for (const auto& entry : fs::directory_iterator(fds)) {
        std::error_code ignored;
        EXPECT_NE(fs::read_symlink(entry.path(), ignored), marker) << entry.path();
    }
    ::close(leaked);

    // The same session again: tmux refuses it with status 1, which is still a started outcome.
    folder.request("again", folder.tmux(socket.string(), {"-s", "main"}));
    EXPECT_EQ(answer("again"), started(1));
    // A second pool server on its own socket.
    folder.request("b", folder.tmux(folder.socket("tmux-b.sock").string(), {"-s", "b"}));
    EXPECT_EQ(answer("b"), started(0));
    EXPECT_EQ(tmux(folder.socket("tmux-b.sock"), {"has-session", "-t", "b"}).exitCode, 0);

    server->stop();
    EXPECT_FALSE(fs::exists(folder.spawn / "app.json"));
}

TEST_F(PoolSpawnTmuxTest, AProgramThatNeverExitsIsKilledAtTheLimitAndStopReturns) {
    fs::create_directories(folder.tmp / "tools");
    const fs::path hanging = folder.tmp / "tools" / "tmux";
    writeFile(hanging, "#!/bin/sh\nexec /bin/sleep 600\n", 0700);
    defaults.set(PoolSpawn::tmuxSettingKey, hanging.string());
    server = std::make_unique<PoolSpawnServer>(
        dispatcher, "dev.vellumar.test", folder.pools, 0.25, PoolSpawn::allowedTmux(defaults),
        [](const PoolSpawnRequest& request) { return PoolSpawn::launch(request, 1s); }, &PoolSpawnServer::logFailure);
    server->start();
    folder.request("hang", folder.tmux(folder.socket().string(), {}, hanging.string()));
    ASSERT_TRUE(eventually([&] { return fs::exists(folder.spawn / "hang.claimed"); }));
    server->stop();  // waits for the pass, which the limit ends
    EXPECT_EQ(folder.result("hang"), failed("tmux did not exit within 1 s"));
    EXPECT_FALSE(fs::exists(folder.spawn / "app.json"));
}

}  // namespace
