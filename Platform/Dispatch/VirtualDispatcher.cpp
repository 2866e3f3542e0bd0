/*
 * Runs queued work against a virtual clock. Queues hand work through the shared Link to submit(),
 * which files it in a map ordered by deadline and sequence number; runOne() takes the first entry
 * out, moves the clock to its deadline and performs it on the calling thread. advance(),
 * runUntilIdle() and drain() loop over runOne(). Where both locks are needed, the link's mutex is
 * taken before the dispatcher's.
 */
#include "Platform/Dispatch/VirtualDispatcher.hpp"

#include <thread>

namespace platform::dispatch {

// What a queue knows of its dispatcher: cleared when the dispatcher goes, so that work another thread
// hands a queue afterwards (a real network call finishing late) is dropped instead of reaching a dispatcher
// that no longer exists.
struct VirtualDispatcher::Link {
    explicit Link(VirtualDispatcher* owner) : owner(owner) {}
    std::mutex mutex;
    VirtualDispatcher* owner;
};

class VirtualQueue final : public Queue {
public:
    VirtualQueue(std::shared_ptr<VirtualDispatcher::Link> link, std::string label, bool serial)
        : Queue(std::move(label), serial), link_(std::move(link)) {}

    void async(Work work) override { submit(Seconds::zero(), std::move(work)); }

    Cancellable after(Seconds delay, Work work) override {
        auto state = std::make_shared<detail::CancelState>();
        // Cancelling doesn't take the entry out: the flag is looked at when the deadline comes, so
        // a cancelled piece still counts among those run.
        submit(delay, [state, work = std::move(work)] {
            if (!state->cancelled) work();
        });
        return Cancellable(state);
    }

    // Runs at once: on the virtual clock nothing else can be running.
    void sync(Work work) override { perform(work); }

    Date now() const override {
        std::lock_guard lock(link_->mutex);
        return link_->owner ? link_->owner->now() : Date{};
    }

    void run(const Work& work) { perform(work); }

    void awaitOutside(int change) override {
        // The destructor clears the owner under this same mutex, so the dispatcher can't go away
        // between the check and the use.
        std::lock_guard lock(link_->mutex);
        if (link_->owner) link_->owner->outside_ += change;
    }

private:
    void submit(Seconds delay, Work work) {
        {
            std::lock_guard lock(link_->mutex);
            if (link_->owner) {
                // The entry gets a shared pointer to this queue as well, so a queue its user has
                // let go of lives until its work has run.
                link_->owner->submit(delay, this, shared_from_this(), std::move(work));
                return;
            }
        }
        work = nullptr;  // the dispatcher is gone: dropped outside the lock, as dropping may submit again
    }

    std::shared_ptr<VirtualDispatcher::Link> link_;
};

VirtualDispatcher::VirtualDispatcher(Date start) : start_(start), link_(std::make_shared<Link>(this)) {
    main_ = std::make_shared<VirtualQueue>(link_, "main", true);
}

VirtualDispatcher::~VirtualDispatcher() {
    {
        std::lock_guard lock(link_->mutex);
        link_->owner = nullptr;
    }
    // Pending work may hold queues that refer back to this dispatcher; drop it first.
    decltype(entries_) entries;
    {
        std::lock_guard lock(mutex_);
        // Swapped into a local so that the work is destroyed with mutex_ free: a destructor may
        // call a method that locks it.
        entries.swap(entries_);
    }
    entries.clear();
}

QueuePtr VirtualDispatcher::main() { return main_; }

QueuePtr VirtualDispatcher::serialQueue(std::string label, QoS) {
    return std::make_shared<VirtualQueue>(link_, std::move(label), true);
}

QueuePtr VirtualDispatcher::global(QoS qos) {
    std::lock_guard lock(mutex_);
    auto& queue = globals_[qos];
    if (!queue) queue = std::make_shared<VirtualQueue>(link_, "global", false);
    return queue;
}

void VirtualDispatcher::concurrentPerform(std::size_t count, const std::function<void(std::size_t)>& body) {
    for (std::size_t i = 0; i < count; ++i) body(i);
}

Date VirtualDispatcher::now() const {
    std::lock_guard lock(mutex_);
    return start_ + std::chrono::duration_cast<Date::duration>(now_);
}

Seconds VirtualDispatcher::elapsed() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualDispatcher::submit(Seconds delay, Queue* queue, std::shared_ptr<Queue> keep, Work work) {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero. At clock 5, delays 2, 0, 2 get the keys (7,0), (5,1),
    // (7,2), so the second piece runs first, then the first and the third.
    Seconds deadline = now_ + std::max(delay, Seconds::zero());
    entries_.emplace(std::make_pair(deadline, sequence_++), Entry{queue, std::move(keep), std::move(work)});
}

bool VirtualDispatcher::runOne(Seconds limit) {
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return false;
        auto first = entries_.begin();
        if (first->first.first > limit) return false;
        // Another thread may submit just before advance() sets the clock to its target, which
        // leaves a deadline already past; max keeps time from running backwards.
        now_ = std::max(now_, first->first.first);
        // Moved out and erased before the lock is released, so the work can submit more without a
        // deadlock.
        entry = std::move(first->second);
        entries_.erase(first);
    }
    static_cast<VirtualQueue*>(entry.queue)->run(entry.work);
    return true;
}

std::size_t VirtualDispatcher::advance(Seconds by) {
    // The target is fixed once. From 10, advance(5) runs a piece due at 12 that resubmits itself
    // after 2 again at 14; the next, due at 16, stays pending and the clock ends at 15.
    Seconds target = elapsed() + std::max(by, Seconds::zero());
    std::size_t ran = 0;
    while (runOne(target)) ++ran;
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, target);
    return ran;
}

std::size_t VirtualDispatcher::runUntilIdle() {
    std::size_t ran = 0;
    while (runOne(elapsed())) ++ran;
    return ran;
}

std::size_t VirtualDispatcher::drain(std::chrono::milliseconds limit) {
    // Measured on the real clock, since the virtual one stands still while this waits.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t ran = runUntilIdle();
    while (outside_ > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ran += runUntilIdle();
    }
    // Work may be handed back between the last pass and the count reaching zero; this pass runs
    // it.
    return ran + runUntilIdle();
}

std::size_t VirtualDispatcher::pending() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace platform::dispatch
