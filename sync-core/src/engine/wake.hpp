#pragma once
// The sync thread's wake-up record and the handle through which other threads steer it.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "engine/clock.hpp"

namespace engine {

// One per engine, shared by the engine, the file-system watcher and the engine interface. Every field is
// guarded by `mutex`; only the sync thread waits on `cv`.
struct Wake {
  explicit Wake(std::shared_ptr<Monotonic> monotonic = std::make_shared<SteadyMonotonic>())
      : monotonic(std::move(monotonic)) {}

  // The monotonic source for `last_event` and for the sync thread's waits.
  const std::shared_ptr<Monotonic> monotonic;

  std::mutex mutex;
  std::condition_variable cv;
  // When the newest unserved file-system change was reported.
  std::optional<Monotonic::time_point> last_event;
  // Changed absolute paths not yet served by a targeted pass; std::filesystem::path orders by components,
  // so a folder sorts before everything inside it.
  std::set<std::filesystem::path> changed_paths;
  // Highest server change sequence number hinted by push notices.
  std::uint64_t hinted_seq = 0;
  // Number of explicit pass requests so far.
  std::uint64_t generation = 0;
  // `generation` when the last requested full pass began.
  std::uint64_t served_generation = 0;
  // A full pass was asked for.
  bool requested = false;
};

class Waker {
 public:
  explicit Waker(std::shared_ptr<Wake> wake) : wake_(std::move(wake)) {}

  // Asks for a full pass; returns the new request generation (1, 2, 3 ...).
  std::uint64_t request_pass() const;
  // A push notice: the server has changes up to `seq`.
  void notify_changes(std::uint64_t seq) const;
  // File-system changes at these absolute paths.
  void paths(const std::vector<std::filesystem::path>& changed) const;
  // The watcher lost track of changes: a full pass is needed (not counted as a request).
  void rescan() const;

  const std::shared_ptr<Wake>& wake() const { return wake_; }

 private:
  std::shared_ptr<Wake> wake_;
};

}  // namespace engine
