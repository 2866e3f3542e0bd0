/*
 * Exercises two path monitors that share one start-and-handler pattern. The netlink one reports on
 * a real serial queue, so its handler shares state with the test under a mutex. The fake one
 * reports on a virtual dispatcher that the test drains itself, so the exact sequence can be
 * compared.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Network/PathMonitor.hpp"

using namespace platform;
using namespace std::chrono_literals;

TEST(PathMonitor, TheFirstUpdateComesAtStartWithTheKernelsView) {
    dispatch::SystemDispatcher dispatcher;
    network::NetlinkPathMonitor monitor("test");
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<network::PathStatus> first;
    monitor.start(dispatcher.serialQueue("path"), [&](network::PathStatus status) {
        std::lock_guard lock(mutex);
        if (!first) first = status;
        arrived.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return first.has_value(); }));
    EXPECT_EQ(*first, network::NetlinkPathMonitor::current());
    // The handler locks this mutex too, so it is not held while the monitor is being cancelled.
    lock.unlock();
    monitor.cancel();
}

TEST(PathMonitor, FakeDeliversOnTheQueueUntilCancelled) {
    dispatch::VirtualDispatcher dispatcher;
    network::FakePathMonitor fake(network::PathStatus{false});
    std::vector<bool> seen;
    fake.send({true});  // before start: nobody to tell
    fake.start(dispatcher.main(), [&](network::PathStatus s) { seen.push_back(s.satisfied); });
    fake.send({true});
    dispatcher.runUntilIdle();
    fake.cancel();
    fake.send({false});
    dispatcher.runUntilIdle();
    // The false is the constructor's state, told at start. The true sent before start left no
    // trace, and the false sent after cancel never arrives.
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}
