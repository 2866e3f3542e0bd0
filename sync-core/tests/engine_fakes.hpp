#pragma once
// Controllable clocks for engine tests: time moves only when the code under test waits.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "engine/clock.hpp"

namespace engine::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t seconds) : now_(std::chrono::seconds(seconds)) {}
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    now_ = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
};

// Virtual monotonic time. A wait advances time by its whole slice and then runs every action scheduled up
// to the new time, with the caller's lock released (actions may call the Waker).
class FakeMonotonic final : public Monotonic {
 public:
  time_point now() const override { return now_; }
  void wait(std::condition_variable&, std::unique_lock<std::mutex>& lock, duration slice) override {
    lock.unlock();
    now_ += slice;
    ++waits_;
    while (!actions_.empty() && actions_.begin()->first <= now_) {
      auto action = std::move(actions_.begin()->second);
      actions_.erase(actions_.begin());
      action();
    }
    lock.lock();
  }

  // Seconds of virtual time since the start.
  double elapsed() const { return std::chrono::duration<double>(now_ - start).count(); }
  // Runs `action` at the first wait that reaches `at_seconds` after the start.
  void at(double at_seconds, std::function<void()> action) {
    auto when = start + std::chrono::duration_cast<duration>(std::chrono::duration<double>(at_seconds));
    actions_.emplace(when, std::move(action));
  }
  // Moves time on without a wait (a pass that takes a while).
  void advance(duration d) { now_ += d; }
  int waits() const { return waits_; }

  const time_point start = time_point(std::chrono::hours(1000));

 private:
  time_point now_ = start;
  std::multimap<time_point, std::function<void()>> actions_;
  int waits_ = 0;
};

}  // namespace engine::testing
