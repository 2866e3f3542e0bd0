/*
 * Drives the scheduler on a virtual clock that moves when the test advances it, and compares one
 * list of recorded names with the expected order of execution.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "VellumarKit/Push/PushScheduler.hpp"

using namespace vellumar::kit;

TEST(DispatchPushScheduler, RunsByDeadlineThenSubmissionAndHonoursCancel) {
    platform::dispatch::VirtualDispatcher dispatcher;
    DispatchPushScheduler scheduler(dispatcher, "app.id.push");
    EXPECT_EQ(scheduler.queue()->label(), "app.id.push");
    EXPECT_TRUE(scheduler.queue()->isSerial());
    std::vector<std::string> ran;
    auto record = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };

    scheduler.after(2, record("b at 2"));
    scheduler.after(1, record("a at 1"));
    scheduler.after(2, record("c at 2"));
    // Still pending when the clock stops at 1, so the cancel there comes in time.
    auto cancelled = scheduler.after(1.5, record("cancelled"));
    scheduler.run(record("now"));
    auto early = scheduler.after(0.5, record("d at 0.5"));

    dispatcher.advance(platform::dispatch::Seconds(1));
    cancelled->cancel();
    dispatcher.advance(platform::dispatch::Seconds(5));
    early->cancel();  // after it ran: nothing happens
    cancelled->cancel();
    dispatcher.advance(platform::dispatch::Seconds(5));

    // "b at 2" and "c at 2" share a deadline and keep their submission order, while "d at 0.5",
    // submitted last, overtakes the earlier timers.
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "d at 0.5", "a at 1", "b at 2", "c at 2"}));
    EXPECT_EQ(scheduler.now(), dispatcher.now());
}
