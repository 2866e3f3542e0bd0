/*
 * Holds a set of waiting keys under a lock. signal adds a key and schedules the work; the
 * scheduled closure removes the key and then runs the work. A key is therefore in the set just
 * while its window is open.
 */
#include "VellumarKit/Host/EnumeratorSignalCoalescer.hpp"

#include "Platform/Dispatch/SystemDispatcher.hpp"

namespace vellumar::kit {

DispatchEnumeratorSignalScheduler::DispatchEnumeratorSignalScheduler()
    : queue_(platform::dispatch::SystemDispatcher::shared().main()) {}

void DispatchEnumeratorSignalScheduler::after(double seconds, std::function<void()> work) {
    queue_->after(platform::dispatch::Seconds(seconds), std::move(work));
}

std::shared_ptr<EnumeratorSignalCoalescer> EnumeratorSignalCoalescer::make(
    double window, std::shared_ptr<EnumeratorSignalScheduler> scheduler) {
    // The constructor is private, which rules out make_shared; shared ownership is needed for
    // weak_from_this in signal.
    return std::shared_ptr<EnumeratorSignalCoalescer>(new EnumeratorSignalCoalescer(window, std::move(scheduler)));
}

const std::shared_ptr<EnumeratorSignalCoalescer>& EnumeratorSignalCoalescer::shared() {
    static const auto coalescer = make(0.5, std::make_shared<DispatchEnumeratorSignalScheduler>());
    return coalescer;
}

void EnumeratorSignalCoalescer::signal(const std::string& container, std::function<void()> send) {
    {
        std::lock_guard guard(lock_);
        if (!pending_.insert(container).second) return;
    }
    // Called with the lock released, so a scheduler that runs its work at once can take the same
    // non-recursive mutex in the closure.
    scheduler_->after(window_, [weak = weak_from_this(), container, send = std::move(send)] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock_);
            self->pending_.erase(container);
        }
        // The work may signal again itself: it runs with the key already released and the lock free.
        send();
    });
}

}  // namespace vellumar::kit
