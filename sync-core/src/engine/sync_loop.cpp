/*
 * Runs passes in a loop: it reads the clock and the cursor, decides under the wake lock whether to
 * start, takes over the pending changes and requests, and then runs a full or a targeted pass
 * under the pass lock. The result sets the next deadline and block and is delivered with neither
 * lock held. While nothing is due it waits in short slices, so a stop is noticed even without a
 * notification.
 */
#include "engine/sync_loop.hpp"

#include <limits>
#include <optional>

namespace engine {

// Six failures give 31250 s; the seventh step would be 156250 s and is cut to 86400 s.
std::chrono::seconds backoff_delay(std::uint32_t failures) {
  std::int64_t delay = kRetryDelay.count();
  for (std::uint32_t i = 1; i < failures && delay < kBackoffCap.count(); ++i) delay *= 5;
  return std::chrono::seconds(std::min<std::int64_t>(delay, kBackoffCap.count()));
}

bool is_rejected_request(const error::Error& error) {
  if (error.kind() != error::Error::Kind::Transport) return false;
  const auto& transport = error.transport_error();
  if (transport.kind() != error::TransportError::Kind::Http) return false;
  const auto status = transport.status();
  return status == 400 || status == 413 || status == 422;
}

Result<void> run_sync_loop(LoopHost& host, Wake& wake, const std::atomic<bool>& stop, const LoopTiming& timing) {
  using time_point = Monotonic::time_point;
  Monotonic& clock = *wake.monotonic;
  // "None" is kept as a value that never compares as reached (the deadline) or is always passed (the block).
  constexpr time_point kNever = time_point::max();
  constexpr time_point kNoBlock = time_point::min();
  std::optional<time_point> last_full;
  time_point deadline = kNever;
  time_point block_end = kNoBlock;
  std::uint32_t failures = 0;

  for (;;) {
    const time_point now = clock.now();
    const std::uint64_t cursor = VL_TRY(host.cursor());
    const bool full_due = !last_full || now >= *last_full + timing.full_pass_interval || now >= deadline;
    const bool unblocked = now >= block_end;

    std::vector<std::filesystem::path> changed;
    bool full = false;
    bool hint_ahead = false;
    {
      std::unique_lock lock(wake.mutex);
      const bool debounce_due = wake.last_event && now >= *wake.last_event + timing.debounce;
      hint_ahead = wake.hinted_seq > cursor;
      const bool explicit_request = wake.generation > wake.served_generation;
      // During a block only a request with a new generation gets through. Events, hints and a due
      // full pass stay pending, and so does a rescan, which sets `requested` without raising the
      // generation.
      const bool start = (explicit_request || unblocked) && (debounce_due || hint_ahead || full_due || wake.requested);
      if (!start) {
        clock.wait(wake.cv, lock, kWaitSlice);
        lock.unlock();
        if (stop.load(std::memory_order_acquire)) return {};
        continue;
      }
      if (debounce_due) {
        changed.assign(wake.changed_paths.begin(), wake.changed_paths.end());
        wake.changed_paths.clear();
        wake.last_event.reset();
      }
      full = full_due;
      if (wake.requested) {
        wake.requested = false;
        wake.served_generation = wake.generation;
        full = true;
      }
      if (hint_ahead) wake.hinted_seq = 0;
    }

    Result<Report> result = error::Error::invalid("");
    {
      std::lock_guard pass(host.pass_lock());
      if (full) {
        result = host.full_pass();
        // Set even when the pass failed, so the next full pass waits for the deadline instead of
        // following at once.
        last_full = now;
      } else {
        result = host.targeted_pass(changed, hint_ahead);
        // A log failure replaces even a good result, so the handling below treats the pass as
        // failed.
        if (auto logged = host.update_change_log(); !logged.ok()) result = std::move(logged).error();
      }
    }

    const time_point after = clock.now();
    if (result.ok()) {
      failures = 0;
      block_end = kNoBlock;
      deadline = host.local_rescan() ? after + timing.follow_up_delay : kNever;
    } else if (result.error().is_state()) {
      host.deliver(result);
      return result.error();
    } else if (is_rejected_request(result.error())) {
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      // Block and deadline are the same moment, so a full pass is due as soon as the block ends.
      deadline = block_end = after + backoff_delay(failures);
    } else {
      failures = 0;
      block_end = kNoBlock;
      // Sets no block, so a new change or hint can start a pass before this retry.
      deadline = after + kRetryDelay;
    }

    host.deliver(result);
    if (stop.load(std::memory_order_acquire)) return {};
  }
}

}  // namespace engine
