#pragma once
// Counts finished imports and lets tasks wait, with a time-out, until the count passes a number they noted
// earlier: note the count N, start work that ends in an import, then `co_await wait(N, timeout)`.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Dispatch/Task.hpp"

namespace vellumar::kit {

class ImportCompletion : public std::enable_shared_from_this<ImportCompletion> {
public:
    // Time-outs run on the dispatcher's global queue of default quality of service (default: the system's).
    static std::shared_ptr<ImportCompletion> make();
    static std::shared_ptr<ImportCompletion> make(platform::dispatch::Dispatcher& dispatcher);

    // One more import finished: answers true to every wait whose threshold the new count passes.
    void finished();

    // True once the count passes `after` (at once when it already has); false when `timeout` seconds pass
    // first. Every wait is answered exactly once; the pending time-out keeps this object alive.
    platform::dispatch::Task<bool> wait(std::uint64_t after, double timeout);

    // Imports finished so far.
    std::uint64_t count() const;

private:
    explicit ImportCompletion(platform::dispatch::QueuePtr timeouts) : timeouts_(std::move(timeouts)) {}
    void begin(std::uint64_t after, double timeout, platform::dispatch::Continuation<bool> answer);

    const platform::dispatch::QueuePtr timeouts_;
    mutable std::mutex lock_;
    std::uint64_t finishes_ = 0;
    std::uint64_t nextWaiter_ = 0;
    std::map<std::uint64_t, std::pair<std::uint64_t, platform::dispatch::Continuation<bool>>> waiters_;
};

}  // namespace vellumar::kit
