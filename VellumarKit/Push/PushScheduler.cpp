/*
 * Puts the push link's clock, work and timers on one serial dispatcher queue, so that submitted
 * work and timers that come due run in turn; each timer is returned as a cancellable handle.
 */
#include "VellumarKit/Push/PushScheduler.hpp"

namespace vellumar::kit {

DispatchPushScheduler::DispatchPushScheduler(platform::dispatch::Dispatcher& dispatcher, std::string label)
    : queue_(dispatcher.serialQueue(std::move(label))) {}

PushDate DispatchPushScheduler::now() const { return queue_->now(); }

void DispatchPushScheduler::run(Work work) { queue_->async(std::move(work)); }

std::shared_ptr<PushCancellable> DispatchPushScheduler::after(double seconds, Work work) {
    return std::make_shared<Cancel>(queue_->after(platform::dispatch::Seconds(seconds), std::move(work)));
}

}  // namespace vellumar::kit
