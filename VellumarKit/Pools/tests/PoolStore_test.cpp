#include <gtest/gtest.h>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "VellumarKit/Pools/PoolStore.hpp"

using namespace std::chrono_literals;

TEST(PoolStore, PollsWithTheToolPathOfTheMomentUntilStopped) {
    platform::dispatch::VirtualDispatcher dispatcher;
    std::optional<std::string> path;
    int asked = 0;
    vellumar::kit::PoolStore store(dispatcher.main(), [&] {
        ++asked;
        return path;
    });
    store.start();
    dispatcher.runUntilIdle();
    EXPECT_EQ(asked, 1);  // the immediate refresh
    EXPECT_EQ(store.lastCLIPath(), std::nullopt);

    path = "/opt/vl";
    dispatcher.advance(4s);
    EXPECT_EQ(store.lastCLIPath(), "/opt/vl");

    store.start();  // a second start replaces the timer: one poll per period
    dispatcher.runUntilIdle();
    int before = asked;
    dispatcher.advance(4s);
    EXPECT_EQ(asked, before + 1);

    store.stopPolling();
    EXPECT_FALSE(store.polling());
    before = asked;
    dispatcher.advance(40s);
    EXPECT_EQ(asked, before);
}
