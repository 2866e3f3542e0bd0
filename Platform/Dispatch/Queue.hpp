#pragma once
// Serial and concurrent work queues, delayed and repeating work, and the dispatcher that makes them.
// One interface serves the real system (SystemDispatcher, threads and Asio timers) and tests
// (VirtualDispatcher, a virtual clock that runs everything on the test's thread).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform::dispatch {

using Work = std::function<void()>;
using Seconds = std::chrono::duration<double>;
using Date = std::chrono::system_clock::time_point;

enum class QoS { unspecified, background, utility, defaultQoS, userInitiated, userInteractive };

namespace detail {
struct CancelState {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::function<void()> onCancel;  // frees a pending timer early; guarded by mutex
    void cancel();
};
}  // namespace detail

// A handle to delayed or repeating work. cancel() keeps work that has not started from running; cancelling
// again, or after the work ran, does nothing. A default-constructed handle refers to nothing.
class Cancellable {
public:
    Cancellable() = default;
    explicit Cancellable(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
    void cancel() const;
    bool isCancelled() const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::CancelState> state_;
};

// A queue runs submitted work. A serial queue runs one piece at a time, in the order of submission or
// deadline; a global queue runs pieces concurrently. Queues are shared objects: keep the shared_ptr.
class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;

    const std::string& label() const { return label_; }
    bool isSerial() const { return serial_; }

    // Runs the work soon, on this queue.
    virtual void async(Work work) = 0;
    // Runs the work once the delay has passed (a delay of 0 or less means soon).
    virtual Cancellable after(Seconds delay, Work work) = 0;
    // Runs the work on this queue and waits for it. Never call it from this queue's own work.
    virtual void sync(Work work) = 0;
    // The current wall-clock date as this queue's dispatcher sees it.
    virtual Date now() const = 0;

    // Repeats the work every interval until cancelled; the first run comes after `firstDelay`
    // (default: one interval). The handle's cancel() stops all later runs.
    Cancellable every(Seconds interval, Work work);
    Cancellable every(Seconds interval, Seconds firstDelay, Work work);

    // Told of work that runs elsewhere and hands this queue a resumption when it returns (offload): +1 when it
    // starts, -1 once the resumption is handed over. A test dispatcher waits for such work when drained.
    virtual void awaitOutside(int change) { (void)change; }

    // True while the calling thread runs work of this queue.
    bool isCurrent() const;
    // The queue whose work the calling thread runs, or null.
    static Queue* current();

protected:
    Queue(std::string label, bool serial) : label_(std::move(label)), serial_(serial) {}
    // Runs one piece of work with this queue marked as current on the calling thread.
    void perform(const Work& work);

private:
    std::string label_;
    bool serial_;
};

using QueuePtr = std::shared_ptr<Queue>;

// Makes queues and knows the time. Code that schedules work takes a Dispatcher& (or the queues it needs) so
// that tests can hand it a VirtualDispatcher.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // The main queue: drained by the run loop the application owns (SystemDispatcher::runMain).
    virtual QueuePtr main() = 0;
    // A new serial queue with the given label.
    virtual QueuePtr serialQueue(std::string label, QoS qos = QoS::unspecified) = 0;
    // The process's concurrent queue of the given quality of service.
    virtual QueuePtr global(QoS qos = QoS::defaultQoS) = 0;
    // Runs body(0) .. body(count - 1), concurrently where possible, and returns when all have finished.
    virtual void concurrentPerform(std::size_t count, const std::function<void(std::size_t)>& body) = 0;
    virtual Date now() const = 0;
};

}  // namespace platform::dispatch
