/*
 * Each call records its reason in the shared wake state under the mutex and notifies after
 * releasing it, so the woken loop finds the change in place.
 */
#include "engine/wake.hpp"

#include <algorithm>

namespace engine {

std::uint64_t Waker::request_pass() const {
  std::uint64_t generation;
  {
    std::lock_guard lock(wake_->mutex);
    wake_->requested = true;
    generation = ++wake_->generation;
  }
  wake_->cv.notify_all();
  return generation;
}

void Waker::notify_changes(std::uint64_t seq) const {
  {
    std::lock_guard lock(wake_->mutex);
    // A smaller number arriving late must not lower a pending hint.
    wake_->hinted_seq = std::max(wake_->hinted_seq, seq);
  }
  wake_->cv.notify_all();
}

void Waker::paths(const std::vector<std::filesystem::path>& changed) const {
  {
    std::lock_guard lock(wake_->mutex);
    wake_->changed_paths.insert(changed.begin(), changed.end());
    wake_->last_event = wake_->monotonic->now();
  }
  wake_->cv.notify_all();
}

void Waker::rescan() const {
  {
    std::lock_guard lock(wake_->mutex);
    // The generation stays as it is, so unlike request_pass() this does not break through a
    // back-off.
    wake_->requested = true;
  }
  wake_->cv.notify_all();
}

}  // namespace engine
