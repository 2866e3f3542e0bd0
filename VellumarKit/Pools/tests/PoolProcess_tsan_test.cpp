// Cancels from other threads racing a run through launch, attach, exit and detach.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "Platform/Dispatch/Cancellation.hpp"
#include "VellumarKit/Pools/PoolProcess.hpp"

namespace {

using namespace vellumar::kit;

TEST(PoolProcessRace, CancelsRacingARunEndItOrComeTooLate) {
    // The fixed seed repeats the same delays on each run; the thread scheduling still varies.
    std::mt19937 random(7);
    int finished = 0, cancelled = 0;
    for (int i = 0; i < 40; ++i) {
        auto handle = std::make_shared<PoolProcessHandle>();
        // From 0 to 3999 microseconds, to spread the cancels over the launch, the shell's short
        // life and the time after its exit.
        const auto delay = std::chrono::microseconds(random() % 4000);
        std::atomic<bool> go{false};
        auto cancelAfter = [&](std::chrono::microseconds wait) {
            while (!go) std::this_thread::yield();
            std::this_thread::sleep_for(wait);
            handle->cancel();
        };
        // The second thread waits half as long, 1500 for a delay of 3000, so one cancel may meet
        // another as well as the run.
        std::thread first(cancelAfter, delay), second(cancelAfter, delay / 2);
        go = true;
        try {
            PoolProcessRunner::Output out = PoolProcessRunner::run("/bin/sh", {"-c", "exit 0"}, std::nullopt, handle);
            EXPECT_EQ(out.status, 0);
            ++finished;
        } catch (const platform::dispatch::CancellationError&) {
            ++cancelled;
        }
        first.join();
        second.join();
        EXPECT_TRUE(handle->isCancelled());
    }
    // Either outcome is right for a single round; an exception of another type would escape the
    // loop and fail the test.
    EXPECT_EQ(finished + cancelled, 40);
}

}  // namespace
