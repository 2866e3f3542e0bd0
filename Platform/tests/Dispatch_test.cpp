/*
 * Checks the two dispatchers behind the queue interface. The VirtualDispatcher cases move a
 * simulated clock on the test's own thread, so order and times can be compared exactly. The
 * SystemDispatcher cases use real threads and therefore wait with time limits, or with an empty
 * sync that returns once a serial queue has finished the work ahead of it. Two cases join both
 * worlds: work offloaded to a real thread, and queues that outlive their virtual dispatcher.
 */
#include <poll.h>

#include <atomic>
#include <functional>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Dispatch/Task.hpp"
#include "Platform/Dispatch/VirtualDispatcher.hpp"

using namespace platform::dispatch;
using namespace std::chrono_literals;

TEST(VirtualDispatcher, RunsWorkInDeadlineThenSubmissionOrderWithClockAtDeadline) {
    VirtualDispatcher d;
    auto a = d.serialQueue("app.a");
    auto b = d.serialQueue("app.b");
    std::vector<std::string> log;
    // Builds a work item that records its name, the virtual time and the label of its queue. The
    // name is captured by value because the returned closure outlives this call.
    auto note = [&](std::string what) {
        return [&, what] { log.push_back(what + "@" + std::to_string(d.elapsed().count()) + " on " +
                                         Queue::current()->label()); };
    };
    a->after(2s, note("late"));
    a->async(note("first"));
    b->async(note("second"));
    b->after(1s, note("mid"));
    a->after(1s, note("mid2"));
    // Only the two async items are due at time 0. The other three wait for the advance, where mid
    // goes before mid2: both are due at 1 s and mid was submitted first.
    EXPECT_EQ(d.runUntilIdle(), 2u);
    EXPECT_EQ(d.advance(5s), 3u);
    EXPECT_EQ(d.elapsed(), 5s);
    EXPECT_EQ(log, (std::vector<std::string>{"first@0.000000 on app.a", "second@0.000000 on app.b",
                                             "mid@1.000000 on app.b", "mid2@1.000000 on app.a",
                                             "late@2.000000 on app.a"}));
    EXPECT_EQ(Queue::current(), nullptr);
}

TEST(VirtualDispatcher, CancelBeforeStartKeepsWorkFromRunningAndLaterCancelIsHarmless) {
    VirtualDispatcher d;
    auto q = d.main();
    int ran = 0;
    Cancellable early = q->after(3s, [&] { ++ran; });
    Cancellable done = q->after(1s, [&] { ++ran; });
    early.cancel();
    // A second cancel is allowed and changes nothing; only the work due at 1 s is left to count in
    // ran.
    early.cancel();
    d.advance(10s);
    EXPECT_EQ(ran, 1);
    done.cancel();  // after it ran: nothing happens
    EXPECT_TRUE(early.isCancelled());
    // A default-made Cancellable holds no work: cancel does nothing and it converts to false.
    Cancellable none;
    none.cancel();
    EXPECT_FALSE(none);
}

TEST(VirtualDispatcher, WorkSubmittedByWorkRunsInTheSameAdvanceAtItsOwnDeadline) {
    VirtualDispatcher d;
    auto q = d.serialQueue("app.push");
    std::vector<double> at;
    q->after(1s, [&] {
        at.push_back(d.elapsed().count());
        q->after(0.5s, [&] { at.push_back(d.elapsed().count()); });
        q->async([&] { at.push_back(d.elapsed().count()); });
    });
    d.advance(2s);
    // The outer work runs at 1.0 and submits both others. The async one is due at once, still at
    // 1.0, and the 0.5 s delay counts from there, giving 1.5, which lies inside the 2 s advance.
    EXPECT_EQ(at, (std::vector<double>{1.0, 1.0, 1.5}));
}

TEST(VirtualDispatcher, RepeatingTimersFireEachIntervalUntilCancelled) {
    VirtualDispatcher d;
    auto main = d.main();
    std::vector<double> status, orgs, watcher;
    Cancellable statusTimer = main->every(3s, [&] { status.push_back(d.elapsed().count()); });
    // The returned Cancellable is dropped, yet the timer fires at 600 and 1200 below: letting go
    // of the handle does not cancel it.
    main->every(600s, [&] { orgs.push_back(d.elapsed().count()); });
    auto q = d.serialQueue("app.eviction-requests");
    Cancellable poll = q->every(1s, 0s, [&] { watcher.push_back(d.elapsed().count()); });  // first at once
    d.advance(10s);
    EXPECT_EQ(status, (std::vector<double>{3, 6, 9}));
    // With a first delay of 0 the timer fires at 0 and then each second up to and including 10,
    // eleven times. Without that argument the first firing comes after one whole interval, as
    // status shows.
    EXPECT_EQ(watcher, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    statusTimer.cancel();
    poll.cancel();
    d.advance(1200s);
    EXPECT_EQ(status.size(), 3u);
    EXPECT_EQ(watcher.size(), 11u);
    EXPECT_EQ(orgs, (std::vector<double>{600, 1200}));
}

TEST(VirtualDispatcher, RepeatingTimerCancelledFromItsOwnWorkStops) {
    VirtualDispatcher d;
    int fired = 0;
    // Declared before it is assigned so that the work can capture it by reference and cancel it on
    // the third firing; 5 s at 0.25 s would otherwise give 20.
    Cancellable timer;
    timer = d.main()->every(0.25s, [&] {
        if (++fired == 3) timer.cancel();
    });
    d.advance(5s);
    EXPECT_EQ(fired, 3);
}

TEST(VirtualDispatcher, DatesMoveWithTheClock) {
    VirtualDispatcher d;
    Date start = d.now();
    d.advance(90s);
    EXPECT_EQ(d.main()->now() - start, std::chrono::seconds(90));
}

TEST(SystemDispatcher, SerialQueueRunsInOrderOneAtATime) {
    SystemDispatcher d(4);
    auto q = d.serialQueue("app.serial");
    std::vector<int> order;
    std::atomic<int> inside{0};
    bool overlapped = false;
    for (int i = 0; i < 200; ++i)
        q->async([&, i] {
            // fetch_add returns the count from before the increment, so a non-zero answer means
            // that another item was still inside.
            if (inside.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            inside.fetch_sub(1);
        });
    // Returns after the 200 items queued ahead of it have run, so order can then be read without a
    // lock.
    q->sync([] {});
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(SystemDispatcher, DelayedWorkRunsOnItsQueueAndCancelledWorkDoesNot) {
    SystemDispatcher d(2);
    auto q = d.serialQueue("app.timer");
    std::atomic<int> ran{0};
    std::atomic<bool> onQueue{false};
    // Adds 100 and not 1, so a run despite the cancel cannot be mistaken for the expected single
    // run.
    Cancellable cancelled = q->after(0.05s, [&] { ran += 100; });
    q->after(0.02s, [&] {
        onQueue = q->isCurrent();
        ++ran;
    });
    cancelled.cancel();
    // Well past both deadlines, 20 ms and 50 ms; the sync then waits for work that is already on
    // the queue.
    std::this_thread::sleep_for(150ms);
    q->sync([] {});
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(onQueue.load());
}

TEST(SystemDispatcher, MainQueueIsDrainedByTheRunLoop) {
    SystemDispatcher d(2);
    std::thread::id mainThread;
    // Submitted from a pool thread, so the check below shows that the work runs on the thread
    // inside runMain and not on the submitter's. Calling stopMain from that work lets runMain
    // return.
    d.global()->async([&] {
        d.main()->async([&] {
            mainThread = std::this_thread::get_id();
            d.stopMain();
        });
    });
    d.runMain();
    EXPECT_EQ(mainThread, std::this_thread::get_id());
}

namespace {
// Whether the descriptor turns readable within the limit.
bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    // poll gives 1 when the descriptor has an event and 0 on a timeout; a limit of 0 ms just asks
    // for the present state.
    return ::poll(&p, 1, int(limit.count())) == 1;
}
}  // namespace

TEST(SystemDispatcher, AnotherLoopDrainsTheMainQueueWhenItsDescriptorTurnsReadable) {
    SystemDispatcher d(2);
    int fd = d.mainWakeFd();
    std::vector<std::string> ran;
    std::thread::id thread;
    EXPECT_FALSE(readable(fd, 0ms));
    d.global()->async([&] { d.main()->async([&] { ran.push_back("posted"); }); });
    ASSERT_TRUE(readable(fd, 5000ms));
    d.drainMain();
    EXPECT_EQ(ran, std::vector<std::string>{"posted"});
    EXPECT_FALSE(readable(fd, 0ms));  // cleared by the drain

    // Delayed work wakes the loop when it is due, and runs on the draining thread as the main queue.
    bool current = false;
    d.main()->after(0.03s, [&] {
        ran.push_back("delayed");
        current = d.main()->isCurrent();
        thread = std::this_thread::get_id();
    });
    // The work is due in 30 ms, and scheduling it must not raise the descriptor before then.
    EXPECT_FALSE(readable(fd, 0ms));
    ASSERT_TRUE(readable(fd, 5000ms));
    d.drainMain();
    EXPECT_EQ(ran.back(), "delayed");
    EXPECT_TRUE(current);
    EXPECT_EQ(thread, std::this_thread::get_id());

    // Work that keeps posting more is cut into batches, and the descriptor says that more is waiting.
    int rounds = 0;
    // A named std::function, so that the work can post itself again until it has run 5000 times.
    std::function<void()> again = [&] {
        if (++rounds < 5000) d.main()->async(again);
    };
    d.main()->async(again);
    d.drainMain();
    EXPECT_GT(rounds, 0);
    // One drain returns before the chain ends, which gives the other loop a turn between batches;
    // the loop below drains again for as long as the descriptor reports more.
    EXPECT_LT(rounds, 5000);
    while (readable(fd, 0ms)) d.drainMain();
    EXPECT_EQ(rounds, 5000);

    // runMain still serves programs without another loop, also after stopMain.
    d.main()->async([&] { d.stopMain(); });
    d.runMain();
    d.main()->async([&] {
        ran.push_back("run loop");
        d.stopMain();
    });
    d.runMain();
    EXPECT_EQ(ran.back(), "run loop");
}

TEST(SystemDispatcher, ConcurrentPerformRunsEveryIterationAndPropagatesErrors) {
    SystemDispatcher d(3);
    std::vector<std::atomic<int>> hits(64);
    d.concurrentPerform(64, [&](std::size_t i) { hits[i]++; });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    // Nested from inside a pool thread: the caller helps, so it finishes even with the pool busy.
    std::atomic<int> total{0};
    d.concurrentPerform(8, [&](std::size_t) { d.concurrentPerform(8, [&](std::size_t) { ++total; }); });
    // Eight outer iterations run eight inner ones each: 8 * 8 = 64.
    EXPECT_EQ(total.load(), 64);
    // The exception from iteration 2 comes out of the call itself, on the calling thread.
    EXPECT_THROW(d.concurrentPerform(4, [](std::size_t i) { if (i == 2) throw std::runtime_error("x"); }),
                 std::runtime_error);
}

TEST(SystemDispatcher, RepeatingTimerFiresOnItsQueueUntilCancelled) {
    SystemDispatcher d(2);
    auto q = d.serialQueue("app.pool-spawn");
    std::atomic<int> fired{0};
    std::atomic<bool> elsewhere{false};
    Cancellable timer = q->every(0.01s, 0s, [&] {
        if (!q->isCurrent()) elsewhere = true;
        ++fired;
    });
    auto end = std::chrono::steady_clock::now() + 5s;
    while (fired < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    timer.cancel();
    q->sync([] {});
    // The sync has let a firing that was under way finish, so this count is final and must be the
    // same 50 ms later.
    int after = fired;
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(after, 3);
    EXPECT_EQ(fired.load(), after);
    EXPECT_FALSE(elsewhere.load());
}

TEST(VirtualDispatcher, WorkSubmittedFromAnotherThreadRunsAtTheNextTurn) {
    VirtualDispatcher d;
    int ran = 0;
    // The join completes the submission before the checks. Submitting runs nothing by itself, so
    // ran is still 0 until the test thread turns the dispatcher.
    std::thread([&] { d.main()->async([&] { ++ran; }); }).join();
    EXPECT_EQ(ran, 0);
    d.runUntilIdle();
    EXPECT_EQ(ran, 1);
}

// drain() waits for what a task offloaded to a real thread and runs the resumption it hands back.
TEST(VirtualDispatcher, DrainWaitsForOffloadedWorkAndRunsWhatItHandsBack) {
    VirtualDispatcher d;
    auto elsewhere = SystemDispatcher::shared().global();
    bool finished = false;
    // The closure is kept in a variable because a coroutine lambda reaches its captures through
    // the closure object, which must outlive the suspended task.
    auto task = [&]() -> Task<void> {
        const int got = co_await offload(elsewhere, [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return 7;
        });
        finished = got == 7;
    };
    auto handle = spawn(d.main(), task());
    d.runUntilIdle();
    // runUntilIdle does not wait for real threads: the task is still suspended while the offloaded
    // work sleeps for 50 ms.
    EXPECT_FALSE(finished);
    d.drain();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(handle.isFinished());
}

// A real call finishing after the test's dispatcher has gone hands its queue work that can never run: it is
// dropped (its captures released), not handed to the dispatcher that is gone.
TEST(VirtualDispatcher, WorkHandedToAQueueAfterItsDispatcherWentIsDropped) {
    QueuePtr queues[3];
    {
        VirtualDispatcher d;
        queues[0] = d.main();
        queues[1] = d.serialQueue("serial");
        queues[2] = d.global();
    }
    for (auto& queue : queues) {
        auto captured = std::make_shared<int>(0);
        std::thread([&] {
            queue->async([captured] { ++*captured; });
            queue->after(Seconds(1), [captured] { ++*captured; });
        }).join();
        // Only the local pointer is left, so both closures have been destroyed and not merely left
        // unrun.
        EXPECT_EQ(captured.use_count(), 1);
        EXPECT_EQ(*captured, 0);
    }
}

TEST(SystemDispatcher, GlobalQueueGrowsWhenItsWorkBlocks) {
    SystemDispatcher d(2);
    constexpr int jobs = 20;  // far more than the serial workers: each waits until all are running
    std::mutex m;
    std::condition_variable cv;
    int started = 0, sawAll = 0, finished = 0;
    for (int i = 0; i < jobs; ++i)
        d.global(QoS::utility)->async([&] {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            // Succeeds only once all 20 jobs have started, and none leaves before that unless its
            // 5 s run out. With too few threads the first jobs would time out and sawAll would
            // fall short.
            if (cv.wait_for(lock, 5s, [&] { return started == jobs; })) ++sawAll;
            ++finished;
            cv.notify_all();
        });
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return finished == jobs; });
    EXPECT_EQ(sawAll, jobs);
}
