/*
 * Tests coroutine tasks, the queues they run on, their cancellation and an async mutex. Most tests
 * use a VirtualDispatcher, whose clock moves when the test calls advance, so logs and times can be
 * compared exactly; two use SystemDispatcher with real threads and check totals and final states
 * instead. Coroutine lambdas that use captures are kept in named locals, because a suspended
 * coroutine still reads its captures through the lambda object, which must outlive the task.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Dispatch/AsyncMutex.hpp"
#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Dispatch/Task.hpp"
#include "Platform/Dispatch/VirtualDispatcher.hpp"

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

// log is held by reference across the suspension, so the caller's vector must outlive the task. A
// cancelled sleep throws at the co_await, and "woke" is then not logged.
Task<int> slowAnswer(std::vector<std::string>& log, Seconds wait) {
    log.push_back("start");
    co_await sleep(wait);
    log.push_back("woke");
    co_return 42;
}

Task<void> caller(std::vector<std::string>& log, int& result) {
    result = co_await slowAnswer(log, 2s);
    log.push_back("got " + std::to_string(result));
}

// An actor: every method moves onto the actor's queue; while one is suspended, others run there.
class Counter {
public:
    explicit Counter(QueuePtr queue) : queue_(std::move(queue)) {}
    Task<int> addSlowly(int amount, Seconds wait, std::vector<std::string>& log) {
        // Without this switch the body would run on the caller's queue, and value_ would be
        // touched from several queues.
        co_await switchTo(queue_);
        log.push_back("add " + std::to_string(amount) + (queue_->isCurrent() ? " on actor" : " elsewhere"));
        co_await sleep(wait);
        // Read after the sleep, not before it, so additions made by other calls in the meantime
        // are included.
        value_ += amount;
        co_return value_;
    }

private:
    QueuePtr queue_;
    int value_ = 0;
};

}  // namespace

TEST(Task, SleepsOnTheVirtualClockAndReturnsValues) {
    VirtualDispatcher d;
    std::vector<std::string> log;
    int result = 0;
    auto handle = spawn(d.main(), caller(log, result));
    d.runUntilIdle();
    EXPECT_EQ(log, std::vector<std::string>{"start"});
    // 1.9 s falls just short of the 2 s sleep; the next 0.1 s completes it.
    d.advance(1.9s);
    EXPECT_FALSE(handle.isFinished());
    d.advance(0.1s);
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(result, 42);
    EXPECT_EQ(log, (std::vector<std::string>{"start", "woke", "got 42"}));
}

TEST(Task, CancellingASleepingTaskEndsTheSleepAtOnceWithCancellationError) {
    VirtualDispatcher d;
    std::vector<std::string> log;
    auto handle = spawn(d.main(), slowAnswer(log, 300s));
    d.advance(1s);
    handle.cancel();
    // The clock is not advanced after the cancel, so the sleep has to end by the cancellation
    // itself: elapsed stays at 1 s of the 300.
    d.runUntilIdle();
    ASSERT_TRUE(handle.isFinished());
    EXPECT_THROW(handle.get(), CancellationError);
    EXPECT_EQ(log, std::vector<std::string>{"start"});
    EXPECT_EQ(d.elapsed(), 1s);
}

TEST(Task, CancelledBeforeStartThrowsAtTheFirstSleepAndChecksSeeIt) {
    VirtualDispatcher d;
    bool sawCancel = false;
    auto body = [&]() -> Task<void> {
        // isCancelled only reports the state; it is the sleep after it that throws.
        sawCancel = co_await isCancelled();
        co_await sleep(1s);
    };
    auto handle = spawn(d.main(), body());
    handle.cancel();
    d.runUntilIdle();
    EXPECT_TRUE(sawCancel);
    EXPECT_THROW(handle.get(), CancellationError);
}

TEST(Task, ActorMethodsInterleaveAtSuspensionsAndCallersReturnToTheirQueue) {
    VirtualDispatcher d;
    Counter counter(d.serialQueue("app.coordinator"));
    std::vector<std::string> log;
    std::vector<int> seen;
    auto client = [&](int amount, Seconds wait) -> Task<void> {
        // client does not switch queues itself. The "main" label checked below shows that awaiting
        // an actor method brings the caller back to the queue it was spawned on.
        int v = co_await counter.addSlowly(amount, wait, log);
        seen.push_back(v);
        log.push_back(Queue::current()->label() == "main" ? "back on main" : "not back");
    };
    // Both calls enter the actor before either sleep ends. The 10 wakes at 1 s and returns 10; the
    // 1 wakes at 5 s and returns 11. The handles are dropped, and the tasks still run.
    spawn(d.main(), client(1, 5s));
    spawn(d.main(), client(10, 1s));
    d.advance(10s);
    EXPECT_EQ(seen, (std::vector<int>{10, 11}));
    EXPECT_EQ(log, (std::vector<std::string>{"add 1 on actor", "add 10 on actor", "back on main", "back on main"}));
}

TEST(Task, WhenAllRunsChildrenConcurrentlyAndCancelsThemWithTheParent) {
    VirtualDispatcher d;
    std::vector<std::string> log;
    auto child = [&](std::string name, Seconds wait) -> Task<void> {
        co_await sleep(wait);
        log.push_back(name);
    };
    auto parent = [&]() -> Task<void> {
        std::vector<Task<void>> children;
        children.push_back(child("slow", 3s));
        children.push_back(child("fast", 1s));
        co_await whenAll(std::move(children));
        log.push_back("all done");
    };
    auto done = spawn(d.main(), parent());
    // 3 s is enough only if the children sleep side by side; one after the other they would need 4
    // s.
    d.advance(3s);
    EXPECT_TRUE(done.isFinished());
    EXPECT_EQ(log, (std::vector<std::string>{"fast", "slow", "all done"}));

    log.clear();
    auto cancelled = spawn(d.main(), parent());
    // At 1.5 s fast has logged and slow is still asleep. The cancel reaches slow through whenAll,
    // so neither "slow" nor "all done" follows.
    d.advance(1.5s);
    cancelled.cancel();
    d.runUntilIdle();
    EXPECT_EQ(log, std::vector<std::string>{"fast"});
    EXPECT_THROW(cancelled.get(), CancellationError);

    auto values = [&]() -> Task<int> {
        std::vector<Task<int>> parts;
        // i is a parameter, which the coroutine frame copies. A capture would live in the
        // temporary lambda, which is gone at the end of this statement.
        for (int i = 1; i <= 3; ++i) parts.push_back([](int i) -> Task<int> { co_return i * i; }(i));
        auto squares = co_await whenAll(std::move(parts));
        // 1 + 4 + 9 gives the 14 expected below.
        co_return squares[0] + squares[1] + squares[2];
    };
    auto sum = spawn(d.main(), values());
    d.runUntilIdle();
    EXPECT_EQ(sum.get(), 14);
}

TEST(Task, ContinuationsResumeOnceAndCarryErrors) {
    VirtualDispatcher d;
    std::vector<Continuation<int>> parked;
    auto waiter = [&]() -> Task<int> {
        // The continuation is stored outside the coroutine, which stays suspended until the test
        // resumes it through parked.
        co_return co_await withContinuation<int>([&](Continuation<int> c) { parked.push_back(c); });
    };
    auto a = spawn(d.main(), waiter());
    auto b = spawn(d.main(), waiter());
    d.runUntilIdle();
    ASSERT_EQ(parked.size(), 2u);
    parked[0].resume(7);
    parked[0].resume(8);  // ignored
    // The exception comes out of the co_await in waiter, is not caught there, and so reaches
    // b.get().
    parked[1].resumeThrowing(std::make_exception_ptr(std::runtime_error("broker down")));
    d.runUntilIdle();
    EXPECT_EQ(a.get(), 7);
    EXPECT_THROW(b.get(), std::runtime_error);
}

TEST(Task, RealQueuesOffloadBlockingWorkAndWaitWithALimit) {
    SystemDispatcher d(4);
    auto actor = d.serialQueue("app.actor");
    auto body = [&]() -> Task<std::string> {
        co_await switchTo(actor);
        // The lambda runs on the utility queue, but the coroutine must continue on the actor; the
        // next line replaces the result if it does not.
        std::string where = co_await offload(d.global(QoS::utility), [] { return std::string("done"); });
        if (!actor->isCurrent()) where = "lost the actor";
        co_await sleep(0.01s);
        co_return where;
    };
    auto handle = spawn(d.global(), body());
    ASSERT_TRUE(handle.waitFor(5s));
    EXPECT_EQ(handle.get(), "done");

    auto forever = spawn(actor, [&]() -> Task<void> { co_await sleep(3600s); }());
    // Running into the limit returns false and leaves the task going, so it still has to be
    // cancelled.
    EXPECT_FALSE(forever.waitFor(0.05s));
    forever.cancel();
    ASSERT_TRUE(forever.waitFor(5s));
    EXPECT_THROW(forever.get(), CancellationError);
}

TEST(Task, AParkedLoopWakesOnResumeAndWhenItsTaskIsCancelled) {
    VirtualDispatcher d;
    auto actor = d.serialQueue("app.coordinator");
    std::optional<Continuation<void>> wakeup;  // touched on the actor only
    auto wake = [&] {
        // The slot is emptied before the resume, so a loop that parks again cannot have its new
        // continuation wiped. With nothing parked, wake does nothing.
        if (auto c = std::exchange(wakeup, std::nullopt)) c->resume();
    };
    int rounds = 0;
    auto loop = [&]() -> Task<void> {
        co_await switchTo(actor);
        while (!co_await isCancelled()) {
            ++rounds;
            CancellationToken token = co_await currentToken();
            // The handler posts wake to the actor instead of resuming directly, since cancel() can
            // be called off the actor, as this test does.
            auto handler = token.onCancel([&] { actor->async(wake); });
            co_await withContinuation<void>([&](Continuation<void> c) {
                // A cancel may arrive after the loop condition was tested. Checking the token
                // again here keeps the loop from parking when it is already cancelled.
                if (token.isCancelled()) c.resume();
                else wakeup = c;
            });
        }
    };
    auto handle = spawn(d.main(), loop());
    d.runUntilIdle();
    EXPECT_EQ(rounds, 1);
    actor->async(wake);
    d.runUntilIdle();
    EXPECT_EQ(rounds, 2);
    // wake resumes the continuation normally, so the loop ends through its condition: no third
    // round starts and get() does not throw.
    handle.cancel();
    d.runUntilIdle();
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(rounds, 2);
    EXPECT_NO_THROW(handle.get());
}

TEST(AsyncMutex, AHundredWaitersOnOneSerialQueueGetTheLockOneAtATimeInTheOrderTheyAsked) {
    VirtualDispatcher d;
    auto actor = d.serialQueue("app.actor");
    AsyncMutex mutex;
    std::vector<int> order;
    int holders = 0, mostHolders = 0;
    auto waiter = [&](int i) -> Task<void> {
        auto guard = co_await mutex.lock();
        order.push_back(i);
        // Stays at 1 only if no guard is handed out while another is held.
        mostHolders = std::max(mostHolders, ++holders);
        co_await sleep(0.5s);  // the queue runs the others meanwhile: they must wait, not overtake
        --holders;
    };
    std::vector<TaskHandle<void>> handles;
    for (int i = 0; i < 100; ++i) handles.push_back(spawn(actor, waiter(i)));
    // 100 holders of 0.5 s each, one after another, need 50 s, so all are finished by now.
    d.advance(100s);
    std::vector<int> expected;
    for (int i = 0; i < 100; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(mostHolders, 1);
    for (auto& handle : handles) EXPECT_TRUE(handle.isFinished());
    EXPECT_TRUE(mutex.tryLock().ownsLock());
}

TEST(AsyncMutex, ACancelledWaiterThrowsAndLeavesTheQueueAndTheNextOneGetsTheLock) {
    VirtualDispatcher d;
    auto actor = d.serialQueue("app.actor");
    AsyncMutex mutex;
    std::vector<std::string> log;
    auto holder = [&]() -> Task<void> {
        auto guard = co_await mutex.lock();
        log.push_back("holder");
        co_await sleep(5s);
    };
    auto waiter = [&](std::string name) -> Task<void> {
        try {
            auto guard = co_await mutex.lock();
            // Seconds are cut to a whole number, which is exact here because the sleeps and
            // advances are whole seconds.
            log.push_back(name + " locked at " + std::to_string(int(d.elapsed().count())));
        } catch (const CancellationError&) {
            log.push_back(name + " cancelled at " + std::to_string(int(d.elapsed().count())));
            // Rethrown so that the task itself ends with the error and second.get() throws.
            throw;
        }
    };
    auto first = spawn(actor, holder());
    auto second = spawn(actor, waiter("second"));
    auto third = spawn(actor, waiter("third"));
    d.advance(1s);
    EXPECT_FALSE(mutex.tryLock().ownsLock());
    second.cancel();
    d.advance(1s);
    ASSERT_TRUE(second.isFinished());
    EXPECT_THROW(second.get(), CancellationError);
    EXPECT_FALSE(third.isFinished());
    // The holder lets go at 5 s. The lock passes over the cancelled second and goes to third.
    d.advance(10s);
    EXPECT_EQ(log, (std::vector<std::string>{"holder", "second cancelled at 1", "third locked at 5"}));
    EXPECT_NO_THROW(third.get());

    // Cancellation ends waiting, not taking: a cancelled task still takes a free lock, and cancelling a
    // waiter that already holds the lock changes nothing.
    CancellationToken cancelled;
    cancelled.cancel();
    auto late = spawn(actor, waiter("late"), cancelled);
    d.runUntilIdle();
    EXPECT_NO_THROW(late.get());
    // The advances add up to 1 + 1 + 10 = 12 s, and late gets the lock without waiting.
    EXPECT_EQ(log.back(), "late locked at 12");
    EXPECT_TRUE(mutex.tryLock().ownsLock());
}

TEST(AsyncMutex, RealThreadsCancellingWhileTheLockChangesHandsLoseNoWaiter) {
    SystemDispatcher d(4);
    AsyncMutex mutex;
    std::atomic<int> inside{0}, overlaps{0}, locked{0}, cancelled{0};
    auto body = [&]() -> Task<void> {
        try {
            auto guard = co_await mutex.lock();
            // fetch_add returns the count before this holder; anything but 0 means two are inside
            // at once.
            if (inside.fetch_add(1) != 0) ++overlaps;
            // Suspends with the lock held, so that others pile up behind it. If this threw, inside
            // would stay raised and the next holder would count as an overlap.
            co_await offload(d.global(), [] {});
            inside.fetch_sub(1);
            ++locked;
        } catch (const CancellationError&) {
            ++cancelled;
        }
    };
    std::vector<TaskHandle<void>> handles;
    for (int i = 0; i < 200; ++i) {
        // Odd tasks share the global queue, while each even one gets a serial queue of its own.
        handles.push_back(spawn(i % 2 ? d.global() : d.serialQueue("q" + std::to_string(i)), body()));
        // Cancels 67 of the 200. Some of them may already have the lock, so only the sum of locked
        // and cancelled is fixed.
        if (i % 3 == 0) handles.back().cancel();
    }
    for (auto& handle : handles) ASSERT_TRUE(handle.waitFor(30s));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(locked.load() + cancelled.load(), 200);
    EXPECT_TRUE(mutex.tryLock().ownsLock());
}

TEST(Task, ShieldedWorkFinishesItsSleepWhenItsCallerIsCancelled) {
    VirtualDispatcher d;
    auto actor = d.serialQueue("app.actor");
    std::vector<std::string> log;
    auto cleanUp = [&]() -> Task<int> {
        co_await sleep(3s);
        log.push_back("cleaned up at " + std::to_string(int(d.elapsed().count())));
        co_return 7;
    };
    auto caller = [&]() -> Task<void> {
        // The cancel at 1 s does not reach cleanUp, whose sleep ends at 3 s as planned, and its
        // result still arrives on the actor.
        int result = co_await shielded(cleanUp());
        log.push_back("result " + std::to_string(result) + (actor->isCurrent() ? " on the actor" : " elsewhere"));
        co_await sleep(1s);  // the caller itself is still cancelled
        log.push_back("not reached");
    };
    auto handle = spawn(actor, caller());
    d.advance(1s);
    handle.cancel();
    d.advance(10s);
    ASSERT_TRUE(handle.isFinished());
    EXPECT_THROW(handle.get(), CancellationError);
    EXPECT_EQ(log, (std::vector<std::string>{"cleaned up at 3", "result 7 on the actor"}));
}
