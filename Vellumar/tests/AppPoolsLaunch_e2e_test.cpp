// The launch's pool start on the real pool services, and the delegate's pool store, with vl-fake as the tool
// and the router.

#include <gtest/gtest.h>

#include "Vellumar/AppDelegate.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "VellumarKit/Pools/SystemInstalledPools.hpp"
#include "VellumarKit/Pools/tests/VlFakeFolder.hpp"

namespace {

using nlohmann::json;

// Lets the model reach a real child process and a real socket, both played by the fake. Results
// are read from the fake's own log, not from the model.
struct AppPoolsLaunchTest : AppFixture {
    vlfake::Folder fake;
    std::filesystem::path accounts = home / ".vl" / "pools" / "claude" / "accounts.json";

    AppPoolsLaunchTest() {
        // The tool's children inherit this process's environment: they keep their state in the fake's folder.
        ::setenv("VL_STATE_DIR", fake.state().c_str(), 1);
        // The environment must be set first, because the pool service on the next line is built
        // from it.
        env.environment = fake.environment();
        env.installedPools = std::make_shared<kit::SystemInstalledPools>(env.environment, env.home.string());
    }
    ~AppPoolsLaunchTest() override {
        ::unsetenv("VL_STATE_DIR");
        // The socket may not exist, as in the test without a router. The error code form keeps a
        // failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove(fake.socket(), ignored);  // a router left running stops
    }

    void start() {
        app::AppModel model(env);
        // The first argument is the force switch, off here, so accounts are set up only if the
        // router gives no good answer.
        auto done = platform::dispatch::spawn(dispatcher.main(), model.startInstalledPools(false, fake.tool().string()));
        dispatcher.runUntilIdle();
        EXPECT_TRUE(done.isFinished());
        EXPECT_EQ(model.cliPath.get(), fake.tool().string());
    }
    std::vector<std::vector<std::string>> commands() const {
        std::vector<std::vector<std::string>> out;
        for (const json& e : fake.logged("argv")) {
            std::vector<std::string> argv = e["argv"];
            // The first entry is the path of the tool, which differs between runs, so it is
            // dropped and only the arguments are compared.
            out.push_back(std::vector<std::string>(argv.begin() + 1, argv.end()));
        }
        return out;
    }
};

TEST_F(AppPoolsLaunchTest, InstalledAvailableStoppedPoolsAreStartedAndTheirRouterAnswers) {
    write(accounts, "{}");
    start();
    // The model asks for the status and the start. The third command is the router that the fake
    // tool launches in answer to that start.
    const std::vector<std::vector<std::string>> expected{
        {"daemon", "pools", "status", "--json"}, {"daemon", "pools", "start"}, {"router", "--provider", "claude"}};
    EXPECT_EQ(commands(), expected);  // the router answered: no set-up
    std::vector<json> requests = fake.logged("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["request"], "{\"op\":\"snapshot\"}\n");
    EXPECT_TRUE(vlfake::listening(fake.socket()));
}

TEST_F(AppPoolsLaunchTest, WithoutARouterTheAccountsAreSetUpWithTheRealHome) {
    write(accounts, "{}");
    // The pools claim to run, so no start is sent, yet nothing listens on the socket. The failed
    // snapshot request is what leads to the set-up.
    fake.script({{"status", {{"installed", true}, {"running", true}, {"available", true}}}});
    start();
    std::vector<json> runs = fake.logged("argv");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1]["argv"], json(std::vector<std::string>{fake.tool().string(), "accounts", "--provider", "claude",
                                                              "--json", "setup"}));
    // The set-up must see the user's home, whatever HOME the pool environment carries.
    EXPECT_EQ(runs[1]["home"], home.path().string());
}

TEST_F(AppPoolsLaunchTest, TheDelegatesPoolStoreShowsTheRoutersPoolFromLaunchUntilTermination) {
    // The router has to listen before the delegate exists, so that the store's first request finds
    // it.
    vlfake::Router router(fake);
    auto center = std::make_shared<platform::notify::RecordingNotificationCenter>();
    env.notifications = center;
    app::AppDelegate delegate(env, {"vellumar"});
    EXPECT_EQ(center->categoryUpdates(), 1);  // set when the store is made
    delegate.applicationDidFinishLaunching();
    settle();
    // This separate request fetches the router's own snapshot as the expected value for the store.
    std::optional<kit::PoolSocketClient::Reply> reply =
        kit::PoolSocketClient::send(kit::PoolRequest::snapshot(), fake.socket());
    ASSERT_TRUE(reply && reply->snapshot);
    EXPECT_TRUE(reply->snapshot->installed);
    EXPECT_EQ(delegate.poolStore().snapshot.get(), *reply->snapshot);

    delegate.applicationWillTerminate(0.1s);
    dispatcher.runUntilIdle();
    // Counted after the queue is idle, so that requests already under way at termination are
    // included and only a new poll could raise it.
    const std::size_t asked = fake.logged("request").size();
    dispatcher.advance(20s);
    EXPECT_EQ(fake.logged("request").size(), asked);  // no poll after termination
}

}  // namespace
