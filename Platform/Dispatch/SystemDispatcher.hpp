#pragma once
// The real dispatcher: serial queues are strands on a fixed pool of worker threads (which also runs every
// timer); the global queues share threads that grow when work blocks (up to 64) and shrink when idle; the
// main queue is drained by the application's run loop on its own thread (runMain, or another toolkit's loop
// through mainWakeFd and drainMain). Quality of service is accepted and ignored: Linux gives these threads one
// priority.

#include <memory>

#include "Platform/Dispatch/Queue.hpp"

namespace platform::dispatch {

class SystemDispatcher final : public Dispatcher {
public:
    // workers: threads for the serial queues; 0 picks the number of processors (at least 4).
    explicit SystemDispatcher(unsigned workers = 0);
    ~SystemDispatcher() override;  // stops the workers; work still pending is dropped
    SystemDispatcher(const SystemDispatcher&) = delete;
    SystemDispatcher& operator=(const SystemDispatcher&) = delete;

    // The process's dispatcher, created on first use and kept until exit.
    static SystemDispatcher& shared();

    QueuePtr main() override;
    QueuePtr serialQueue(std::string label, QoS qos = QoS::unspecified) override;
    QueuePtr global(QoS qos = QoS::defaultQoS) override;
    void concurrentPerform(std::size_t count, const std::function<void(std::size_t)>& body) override;
    Date now() const override;

    // The run loop: drains the main queue on the calling thread until stopMain(). Call it from one thread.
    void runMain();
    // Makes runMain() return after the work it is running; may be called from any thread.
    void stopMain();

    // For a run loop of another toolkit: an eventfd that turns readable whenever work reaches the main queue,
    // and drainMain(), which clears it and runs the main queue's ready work without blocking. Work that keeps
    // posting more is cut off after a bounded batch (the descriptor stays readable), so the loop's own events
    // still get their turn.
    int mainWakeFd() const;
    void drainMain();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::dispatch
