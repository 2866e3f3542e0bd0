#pragma once
// Merges requests to re-enumerate a domain, per key: the first request for a key runs its work after a short
// window; requests for that key before the window ends are dropped; once the work starts, the next request
// opens a new window.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Platform/Dispatch/Queue.hpp"

namespace vellumar::kit {

class EnumeratorSignalScheduler {
public:
    virtual ~EnumeratorSignalScheduler() = default;
    // Runs the work once, after the delay. May be called from any thread.
    virtual void after(double seconds, std::function<void()> work) = 0;
};

// Runs the work on a dispatch queue: the process's main queue unless another is given.
class DispatchEnumeratorSignalScheduler final : public EnumeratorSignalScheduler {
public:
    DispatchEnumeratorSignalScheduler();
    explicit DispatchEnumeratorSignalScheduler(platform::dispatch::QueuePtr queue) : queue_(std::move(queue)) {}
    void after(double seconds, std::function<void()> work) override;

private:
    platform::dispatch::QueuePtr queue_;
};

class EnumeratorSignalCoalescer : public std::enable_shared_from_this<EnumeratorSignalCoalescer> {
public:
    static std::shared_ptr<EnumeratorSignalCoalescer> make(double window,
                                                           std::shared_ptr<EnumeratorSignalScheduler> scheduler);
    // The process's coalescer: a 0.5 s window on the main queue, made on first use.
    static const std::shared_ptr<EnumeratorSignalCoalescer>& shared();

    // Runs `send` one window from now unless work for `container` is already waiting; then it is dropped.
    // Scheduled work does not keep the coalescer alive: once the coalescer is gone, it runs nothing.
    void signal(const std::string& container, std::function<void()> send);

private:
    EnumeratorSignalCoalescer(double window, std::shared_ptr<EnumeratorSignalScheduler> scheduler)
        : window_(window), scheduler_(std::move(scheduler)) {}

    const double window_;
    const std::shared_ptr<EnumeratorSignalScheduler> scheduler_;
    std::mutex lock_;
    std::set<std::string> pending_;
};

}  // namespace vellumar::kit
