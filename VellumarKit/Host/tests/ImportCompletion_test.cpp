// Waiting for imports: thresholds, time-outs on a virtual clock, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "VellumarKit/Host/ImportCompletion.hpp"

using namespace vellumar::kit;
using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

// On return the virtual dispatcher has nothing more due, so the wait has already begun and has
// either answered or is suspended. A finished() called after this cannot slip in ahead of the
// wait.
TaskHandle<bool> startWait(VirtualDispatcher& d, const std::shared_ptr<ImportCompletion>& imports,
                           std::uint64_t after, double timeout) {
    auto handle = spawn(d.main(), imports->wait(after, timeout));
    d.runUntilIdle();
    return handle;
}

}  // namespace

TEST(ImportCompletion, AThresholdAlreadyPassedAnswersAtOnceWithoutATimer) {
    VirtualDispatcher d;
    auto imports = ImportCompletion::make(d);
    imports->finished();
    // The count is 1 and the threshold 0, so the threshold is already passed when the wait begins.
    auto handle = startWait(d, imports, 0, 30);
    ASSERT_TRUE(handle.isFinished());
    EXPECT_TRUE(handle.get());
    // With a time-out of 30 s, a timer armed before the count was checked would still be pending
    // here.
    EXPECT_EQ(d.pending(), 0u);
}

TEST(ImportCompletion, EachWaiterIsAnsweredWhenTheCountPassesItsThreshold) {
    VirtualDispatcher d;
    auto imports = ImportCompletion::make(d);
    for (int i = 0; i < 3; ++i) imports->finished();
    // Passing a threshold is strict: the count is 3 here, so a wait for 3 stays open until the
    // fourth import.
    auto three = startWait(d, imports, 3, 10);
    auto five = startWait(d, imports, 5, 10);
    EXPECT_FALSE(three.isFinished());
    imports->finished();  // 4
    d.runUntilIdle();
    ASSERT_TRUE(three.isFinished());
    EXPECT_TRUE(three.get());
    EXPECT_FALSE(five.isFinished());
    imports->finished();  // 5: not past 5 yet
    d.runUntilIdle();
    EXPECT_FALSE(five.isFinished());
    imports->finished();  // 6
    d.runUntilIdle();
    ASSERT_TRUE(five.isFinished());
    EXPECT_TRUE(five.get());
    // Twenty seconds go beyond both 10 s time-outs, so a timer that ignored the earlier answer
    // would show up as a changed result.
    d.advance(20s);  // the time-outs find nothing left to answer
    EXPECT_TRUE(five.get());
}

TEST(ImportCompletion, ATimeOutAnswersFalseAndKeepsTheObjectAlive) {
    VirtualDispatcher d;
    auto imports = ImportCompletion::make(d);
    std::weak_ptr<ImportCompletion> weak = imports;
    auto waiting = startWait(d, imports, 0, 2);
    // From here only the suspended wait can keep the object alive. Without that reference the
    // time-out would have no object left to work on.
    imports.reset();
    EXPECT_FALSE(weak.expired());
    // A tenth of a second short of the 2 s time-out, the wait must still be open.
    d.advance(1.9s);
    EXPECT_FALSE(waiting.isFinished());
    d.advance(0.1s);
    ASSERT_TRUE(waiting.isFinished());
    EXPECT_FALSE(waiting.get());
    // Work still queued may hold references, so it is drained before the weak pointer is checked.
    d.runUntilIdle();
    EXPECT_TRUE(weak.expired());
}

TEST(ImportCompletion, AZeroTimeOutAnswersFalseOnTheNextTurnUnlessFinishedComesFirst) {
    VirtualDispatcher d;
    auto imports = ImportCompletion::make(d);
    // No advance() is needed: a time-out of zero is due at once, so the run inside startWait
    // already delivers it.
    auto late = startWait(d, imports, 0, 0);
    ASSERT_TRUE(late.isFinished());
    EXPECT_FALSE(late.get());

    // The wait begins on its turn of the main queue; finished comes on the next turn, before the time-out's.
    auto first = spawn(d.main(), imports->wait(0, 0));
    d.main()->async([imports] { imports->finished(); });
    d.runUntilIdle();
    ASSERT_TRUE(first.isFinished());
    EXPECT_TRUE(first.get());
}

TEST(ImportCompletion, ManyThreadsFinishingWhileOthersWaitAnswerEveryWaiterOnce) {
    SystemDispatcher dispatcher(4);
    auto imports = ImportCompletion::make(dispatcher);
    constexpr int waiters = 200;
    std::vector<TaskHandle<bool>> handles;
    std::atomic<int> answered{0};
    // The shared pointer is a parameter and not a capture because a coroutine copies its
    // parameters into its own frame, while captures stay in the lambda object.
    auto body = [](std::shared_ptr<ImportCompletion> imports, std::uint64_t after,
                   std::atomic<int>& answered) -> Task<bool> {
        bool ok = co_await imports->wait(after, 30);
        // Counted before co_return, so a finished handle implies a counted answer. A waiter
        // resumed twice would push the total above 200.
        answered.fetch_add(1);
        co_return ok;
    };
    std::vector<std::thread> finishers;
    for (int t = 0; t < 4; ++t) {
        finishers.emplace_back([&] {
            // Four threads of 60 calls make 240, above the highest threshold of 199, so no waiter
            // depends on its time-out. The yield mixes these calls with the waits being started
            // below.
            for (int i = 0; i < 60; ++i) {
                imports->finished();
                std::this_thread::yield();
            }
        });
    }
    for (int i = 0; i < waiters; ++i) {
        handles.push_back(spawn(dispatcher.global(), body(imports, static_cast<std::uint64_t>(i), answered)));
    }
    // After the joins the count is final and past each threshold, so a wait still open for long
    // has lost its wake-up.
    for (auto& f : finishers) f.join();
    for (auto& h : handles) {
        // This limit is shorter than the waits' own 30 s, so a lost wake-up tends to fail here
        // instead of ending as a false from the timer.
        ASSERT_TRUE(h.waitFor(20s)) << "a waiter was never answered";
        EXPECT_TRUE(h.get());
    }
    EXPECT_EQ(answered.load(), waiters);
    EXPECT_EQ(imports->count(), 240u);
}
