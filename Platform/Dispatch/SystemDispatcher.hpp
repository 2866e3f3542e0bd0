#pragma once
// The real dispatcher: a pool of worker threads for serial and global queues, and a main queue that the
// application's run loop drains on its own thread.

#include <memory>

#include "Platform/Dispatch/Queue.hpp"

namespace platform::dispatch {

class SystemDispatcher final : public Dispatcher {
public:
    // workers = 0 picks the number of processors (at least 4, since queues may block in child processes).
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::dispatch
