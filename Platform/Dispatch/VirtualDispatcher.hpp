#pragma once
// A dispatcher for tests: every queue it makes runs its work on the thread that calls advance() or
// runUntilIdle() (the test's), and time moves only then. Work due at the same moment runs in the order it was
// submitted. Other threads may submit work (a callback of a real child process, say); it runs at the next
// advance() or runUntilIdle(). Tasks still suspended when the dispatcher goes away are leaked: finish or
// cancel them (and run until idle) first. Work handed to its queues after it has gone is dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <tuple>

#include "Platform/Dispatch/Queue.hpp"

namespace platform::dispatch {

class VirtualDispatcher final : public Dispatcher {
public:
    // The clock starts at `start` (default 2026-01-01T00:00:00Z).
    explicit VirtualDispatcher(Date start = Date(std::chrono::seconds(1767225600)));
    ~VirtualDispatcher() override;

    QueuePtr main() override;
    QueuePtr serialQueue(std::string label, QoS qos = QoS::unspecified) override;
    QueuePtr global(QoS qos = QoS::defaultQoS) override;
    // Runs the iterations one after another on the calling thread.
    void concurrentPerform(std::size_t count, const std::function<void(std::size_t)>& body) override;
    Date now() const override;

    // Seconds since the start.
    Seconds elapsed() const;
    // Moves the clock forward by `by`, running every piece of work that falls due on the way (each with the
    // clock at its own deadline), including work submitted meanwhile. Returns how many pieces ran.
    std::size_t advance(Seconds by);
    // Runs everything due now, including work that it submits for now. Returns how many pieces ran.
    std::size_t runUntilIdle();
    // Runs until idle, also waiting (in real time, up to `limit`) for the work its tasks offloaded to real
    // threads to come back, and running what it hands back. Call it before tearing down what such tasks use.
    std::size_t drain(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
    // Pieces of work waiting (cancelled ones that have not reached their deadline included).
    std::size_t pending() const;

private:
    friend class VirtualQueue;
    struct Link;
    void submit(Seconds delay, Queue* queue, std::shared_ptr<Queue> keep, Work work);
    bool runOne(Seconds limit);

    struct Entry {
        Queue* queue = nullptr;
        std::shared_ptr<Queue> keep;
        Work work;
    };
    Date start_;
    mutable std::mutex mutex_;  // guards now_, sequence_, entries_ and globals_; never held while work runs
    Seconds now_{0};
    std::uint64_t sequence_ = 0;
    std::map<std::pair<Seconds, std::uint64_t>, Entry> entries_;
    std::shared_ptr<Link> link_;
    std::atomic<int> outside_{0};  // offloaded work of its tasks still running elsewhere
    QueuePtr main_;
    std::map<QoS, QueuePtr> globals_;
};

}  // namespace platform::dispatch
