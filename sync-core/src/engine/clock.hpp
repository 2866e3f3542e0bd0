#pragma once
// Time sources. `Clock` gives the wall-clock time that the engine stores and compares (trash names, retry
// deadlines, tombstones); `Monotonic` drives the sync thread's waits, debounce and retry deadlines. Both are
// interfaces so that tests control time without sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace engine {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's current time.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// Whole seconds since the Unix epoch (truncated toward zero, negative before the epoch).
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);
inline std::int64_t unix_seconds(const Clock& clock) { return unix_seconds(clock.now()); }

class Monotonic {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Monotonic() = default;
  virtual time_point now() const = 0;
  // Waits on `cv` (with `lock` held on entry and on return) for at most `slice` or until notified.
  virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, duration slice) = 0;
};

// std::chrono::steady_clock and real condition-variable waits.
class SteadyMonotonic final : public Monotonic {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, duration slice) override {
    cv.wait_for(lock, slice);
  }
};

}  // namespace engine
