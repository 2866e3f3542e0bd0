#include "Platform/Dispatch/AsyncMutex.hpp"

#include <algorithm>
#include <utility>

namespace platform::dispatch {

struct AsyncMutex::Waiter {
    std::coroutine_handle<> handle;
    QueuePtr executor;
    bool cancelled = false;                      // set before the waiter resumes; read after
    CancellationToken::Registration registration;  // guarded by State::mutex
};

struct AsyncMutex::State {
    std::mutex mutex;
    bool locked = false;
    std::deque<std::shared_ptr<Waiter>> waiters;  // oldest first; a waiter leaves it when granted or cancelled

    void release() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                locked = false;
                return;
            }
            next = std::move(waiters.front());
            waiters.pop_front();
        }
        // The lock passes to `next` as it is (still locked), so nobody can overtake it.
        detail::resumeOn(next->executor, next->handle);
    }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::LockAwaiter AsyncMutex::lock() { return LockAwaiter{state_, std::make_shared<Waiter>()}; }

AsyncMutex::Guard AsyncMutex::tryLock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return Guard();
    state_->locked = true;
    return Guard(state_);
}

bool AsyncMutex::LockAwaiter::suspend(std::coroutine_handle<> handle, QueuePtr executor, CancellationToken token) {
    // Once queued the task may resume on another thread: from here on use locals only, not this awaiter.
    auto s = state;
    auto w = waiter;
    {
        std::lock_guard lock(s->mutex);
        if (!s->locked) {
            s->locked = true;
            return false;
        }
        w->handle = handle;
        w->executor = std::move(executor);
        s->waiters.push_back(w);
    }
    auto registration = token.onCancel([weakState = std::weak_ptr<State>(s), weakWaiter = std::weak_ptr<Waiter>(w)] {
        auto s = weakState.lock();
        auto w = weakWaiter.lock();
        if (!s || !w) return;
        {
            std::lock_guard lock(s->mutex);
            auto it = std::find(s->waiters.begin(), s->waiters.end(), w);
            if (it == s->waiters.end()) return;  // granted already
            s->waiters.erase(it);
            w->cancelled = true;
        }
        detail::resumeOn(w->executor, w->handle);
    });
    std::lock_guard lock(s->mutex);
    w->registration = std::move(registration);
    return true;
}

AsyncMutex::Guard AsyncMutex::LockAwaiter::await_resume() {
    CancellationToken::Registration registration;
    bool cancelled;
    {
        std::lock_guard lock(state->mutex);
        registration = std::move(waiter->registration);
        cancelled = waiter->cancelled;
    }
    if (cancelled) throw CancellationError();
    return Guard(state);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (auto state = std::exchange(state_, nullptr)) state->release();
}

}  // namespace platform::dispatch
