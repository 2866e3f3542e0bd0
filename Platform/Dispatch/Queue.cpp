/*
 * Tracks which queue the calling thread is working for and builds repeating work out of one-shot
 * after() calls. every() makes an outer cancel state for the caller; arm() schedules one run,
 * stores its handle as inner and is called again once the work returns. Cancelling the outer state
 * stops the chain and cancels the pending inner run.
 */
#include "Platform/Dispatch/Queue.hpp"

namespace platform::dispatch {

namespace {
thread_local Queue* currentQueue = nullptr;
}

void detail::CancelState::cancel() {
    if (cancelled.exchange(true)) return;
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex);
        // Moved out to run unlocked: the hook set by every() locks this same mutex and would
        // deadlock.
        hook = std::move(onCancel);
        onCancel = nullptr;
    }
    if (hook) hook();
}

void Cancellable::cancel() const {
    if (state_) state_->cancel();
}

bool Cancellable::isCancelled() const { return state_ && state_->cancelled.load(); }

bool Queue::isCurrent() const { return currentQueue == this; }

Queue* Queue::current() { return currentQueue; }

void Queue::perform(const Work& work) {
    Queue* outer = currentQueue;
    currentQueue = this;
    struct Restore {
        Queue* outer;
        ~Restore() { currentQueue = outer; }
    } restore{outer};
    work();
}

namespace {
struct Repeat {
    std::weak_ptr<Queue> queue;
    Seconds interval;
    Work work;
    std::shared_ptr<detail::CancelState> outer;
    Cancellable inner;  // guarded by outer->mutex
};

void arm(const std::shared_ptr<Repeat>& repeat, Seconds delay) {
    auto queue = repeat->queue.lock();
    if (!queue) return;
    // Held across the check and the store, so a concurrent cancel is either seen here or finds
    // inner already set.
    std::lock_guard lock(repeat->outer->mutex);
    if (repeat->outer->cancelled) return;
    repeat->inner = queue->after(delay, [repeat] {
        if (repeat->outer->cancelled) return;
        repeat->work();
        // The interval counts from the end of the work: 1 s with 0.3 s of work starts runs at
        // least 1.3 s apart.
        arm(repeat, repeat->interval);
    });
}
}  // namespace

Cancellable Queue::every(Seconds interval, Work work) { return every(interval, interval, std::move(work)); }

Cancellable Queue::every(Seconds interval, Seconds firstDelay, Work work) {
    auto outer = std::make_shared<detail::CancelState>();
    auto repeat = std::make_shared<Repeat>(Repeat{weak_from_this(), interval, std::move(work), outer, {}});
    // Weak, because repeat owns outer and a strong capture would form a cycle.
    outer->onCancel = [weak = std::weak_ptr<Repeat>(repeat)] {
        if (auto r = weak.lock()) {
            Cancellable inner;
            {
                std::lock_guard lock(r->outer->mutex);
                inner = r->inner;
            }
            inner.cancel();
        }
    };
    arm(repeat, firstDelay);
    return Cancellable(outer);
}

}  // namespace platform::dispatch
