/*
 * Lets coroutines wait, up to a time limit, for a running count of finishes to pass a number they
 * give. A caller takes count() first and hands it to wait(); finished() raises the count and
 * answers true, a timer answers false. Whichever removes the waiter from the shared table under
 * lock_ answers it, so no waiter is answered twice.
 */
#include "VellumarKit/Host/ImportCompletion.hpp"

#include <functional>
#include <optional>
#include <vector>

#include "Platform/Dispatch/SystemDispatcher.hpp"

namespace vellumar::kit {

using platform::dispatch::Continuation;

std::shared_ptr<ImportCompletion> ImportCompletion::make() {
    return make(platform::dispatch::SystemDispatcher::shared());
}

std::shared_ptr<ImportCompletion> ImportCompletion::make(platform::dispatch::Dispatcher& dispatcher) {
    return std::shared_ptr<ImportCompletion>(
        new ImportCompletion(dispatcher.global(platform::dispatch::QoS::defaultQoS)));
}

void ImportCompletion::finished() {
    std::vector<Continuation<bool>> ready;
    {
        std::lock_guard guard(lock_);
        ++finishes_;
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            // With after = 3, the finish that makes the count 4 answers the waiter.
            if (it->second.first < finishes_) {
                ready.push_back(std::move(it->second.second));
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Resumed once lock_ is released, so code run by a waiter can call count() or wait() again.
    for (const auto& answer : ready) answer.resume(true);
}

std::uint64_t ImportCompletion::count() const {
    std::lock_guard guard(lock_);
    return finishes_;
}

namespace {
// A coroutine of its own, so that its frame holds `begin` (and the object it captures) from the making of
// the task on, not only once the task starts.
platform::dispatch::Task<bool> waitOn(std::function<void(Continuation<bool>)> begin) {
    co_return co_await platform::dispatch::withContinuation<bool>(std::move(begin));
}
}  // namespace

platform::dispatch::Task<bool> ImportCompletion::wait(std::uint64_t after, double timeout) {
    return waitOn([self = shared_from_this(), after, timeout](Continuation<bool> answer) {
        self->begin(after, timeout, std::move(answer));
    });
}

void ImportCompletion::begin(std::uint64_t after, double timeout, Continuation<bool> answer) {
    std::uint64_t id = 0;
    {
        std::unique_lock guard(lock_);
        // Checked under the same lock that adds the waiter, so a finish can't slip in between and
        // be missed; one that came since count() was read answers at once.
        if (after < finishes_) {
            guard.unlock();
            answer.resume(true);
            return;
        }
        id = nextWaiter_++;
        waiters_.emplace(id, std::make_pair(after, std::move(answer)));
    }
    // The timer isn't cancelled by a finish: it holds the object until it fires, then finds its id
    // gone and does nothing.
    timeouts_->after(platform::dispatch::Seconds(timeout), [self = shared_from_this(), id] {
        std::optional<Continuation<bool>> expired;
        {
            std::lock_guard guard(self->lock_);
            auto it = self->waiters_.find(id);
            if (it == self->waiters_.end()) return;
            expired = std::move(it->second.second);
            self->waiters_.erase(it);
        }
        expired->resume(false);
    });
}

}  // namespace vellumar::kit
