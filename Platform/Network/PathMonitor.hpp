#pragma once
// Whether this computer has a usable network path, and a report each time that may have changed. The path is
// satisfied while some non-loopback interface is up with an address and a default route exists. Updates go to
// the handler on the given queue; the first comes right after start.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Queue.hpp"

namespace platform::network {

struct PathStatus {
    bool satisfied = false;
    bool operator==(const PathStatus&) const = default;
};

class PathMonitor {
public:
    using Handler = std::function<void(PathStatus)>;
    virtual ~PathMonitor() = default;
    // Starts the updates (once); the handler runs on `queue`.
    virtual void start(dispatch::QueuePtr queue, Handler handler) = 0;
    // No handler runs once cancel() returns.
    virtual void cancel() = 0;
};

// Follows the kernel's link, address and route changes on a NETLINK_ROUTE socket.
class NetlinkPathMonitor final : public PathMonitor {
public:
    explicit NetlinkPathMonitor(std::string logSubsystem);
    ~NetlinkPathMonitor() override;
    void start(dispatch::QueuePtr queue, Handler handler) override;
    void cancel() override;

    // The current status read from the kernel now.
    static PathStatus current();

private:
    struct State;
    std::string logSubsystem_;
    std::shared_ptr<State> state_;
};

// Delivers the statuses a test sends.
class FakePathMonitor final : public PathMonitor {
public:
    explicit FakePathMonitor(PathStatus initial = {true}) : initial_(initial) {}
    void start(dispatch::QueuePtr queue, Handler handler) override;
    void cancel() override;
    // Queues an update to the handler (after start, before cancel).
    void send(PathStatus status);
    bool started() const;

private:
    struct Target {
        dispatch::QueuePtr queue;
        Handler handler;
        std::atomic<bool> cancelled{false};
    };
    PathStatus initial_;
    mutable std::mutex mutex_;
    std::shared_ptr<Target> target_;
};

}  // namespace platform::network
