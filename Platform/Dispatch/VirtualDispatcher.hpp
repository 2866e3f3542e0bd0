#pragma once
// A dispatcher for tests: every queue it makes runs on the test's own thread, and time moves only when the
// test calls advance(). Work due at the same moment runs in the order it was submitted.

#include <cstdint>
#include <map>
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
    // Pieces of work waiting (cancelled ones that have not reached their deadline included).
    std::size_t pending() const;

private:
    friend class VirtualQueue;
    void submit(Seconds deadline, Queue* queue, std::shared_ptr<Queue> keep, Work work);
    bool runOne(Seconds limit);

    struct Entry {
        Queue* queue;
        std::shared_ptr<Queue> keep;
        Work work;
    };
    Date start_;
    Seconds now_{0};
    std::uint64_t sequence_ = 0;
    std::map<std::pair<Seconds, std::uint64_t>, Entry> entries_;
    QueuePtr main_;
    std::map<QoS, QueuePtr> globals_;
};

}  // namespace platform::dispatch
