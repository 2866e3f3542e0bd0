#pragma once
// A lock for tasks: `auto guard = co_await mutex.lock();` suspends the task (holding no thread) until the
// lock is free, then holds it until the guard goes away. Waiters get the lock in the order they asked for it;
// each resumes on its own queue. A waiter whose task is cancelled while it waits leaves the queue and throws
// CancellationError; a free lock is taken even by a cancelled task (cancellation ends waiting, not holding).
// The mutex must outlive its guards and waiters.

#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/Cancellation.hpp"
#include "Platform/Dispatch/Task.hpp"

namespace platform::dispatch {

class AsyncMutex {
    struct Waiter;
    struct State;

public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Holds the lock; releasing it (destruction or unlock()) hands it to the first waiter.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { unlock(); }
        void unlock();
        bool ownsLock() const { return state_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    struct LockAwaiter {
        std::shared_ptr<State> state;
        std::shared_ptr<Waiter> waiter;
        bool await_ready() noexcept { return false; }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> handle) {
            detail::PromiseBase& p = handle.promise();
            return suspend(handle, p.executor, p.token);
        }
        Guard await_resume();
        bool suspend(std::coroutine_handle<> handle, QueuePtr executor, CancellationToken token);
    };

    // Awaits the lock (see above).
    LockAwaiter lock();
    // Takes the lock when it is free and nobody waits; an empty guard otherwise.
    Guard tryLock();

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
