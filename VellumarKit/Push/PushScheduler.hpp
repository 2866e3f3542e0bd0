#pragma once
// How the push link reaches time and the network: a serial scheduler with a clock, and a websocket
// connector. DispatchPushScheduler runs on one serial queue of a dispatcher (the system's, or a
// VirtualDispatcher in tests).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Dispatch/Queue.hpp"

namespace vellumar::kit {

using PushDate = std::chrono::system_clock::time_point;

// Work that has not started yet will not run once cancelled; cancelling again, or after the work ran, does
// nothing.
class PushCancellable {
public:
    virtual ~PushCancellable() = default;
    virtual void cancel() = 0;
};

// All work runs one piece at a time on one serial context, in the order of submission or deadline.
class PushScheduler {
public:
    using Work = std::function<void()>;
    virtual ~PushScheduler() = default;
    virtual PushDate now() const = 0;
    virtual void run(Work work) = 0;
    virtual std::shared_ptr<PushCancellable> after(double seconds, Work work) = 0;
};

class DispatchPushScheduler final : public PushScheduler {
public:
    class Cancel final : public PushCancellable {
    public:
        explicit Cancel(platform::dispatch::Cancellable item) : item_(std::move(item)) {}
        void cancel() override { item_.cancel(); }

    private:
        platform::dispatch::Cancellable item_;
    };

    // A new serial queue of the dispatcher with this label (the application's identifier + ".push").
    DispatchPushScheduler(platform::dispatch::Dispatcher& dispatcher, std::string label);
    const platform::dispatch::QueuePtr& queue() const { return queue_; }

    PushDate now() const override;
    void run(Work work) override;
    std::shared_ptr<PushCancellable> after(double seconds, Work work) override;

private:
    platform::dispatch::QueuePtr queue_;
};

}  // namespace vellumar::kit
