#pragma once
// The sync thread's decision loop: when to run a full pass and when a targeted one, retry deadlines and
// back-off after failures, report delivery and the end of the thread. The engine supplies the passes and the
// state through `LoopHost`; tests supply their own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "engine/report.hpp"
#include "engine/wake.hpp"
#include "error/result.hpp"

namespace engine {

class LoopHost {
 public:
  virtual ~LoopHost() = default;
  // The stored feed cursor, read once per cycle.
  virtual Result<std::uint64_t> cursor() = 0;
  // The lock that every pass runs under (shared with the engine interface).
  virtual std::mutex& pass_lock() = 0;
  virtual Result<Report> full_pass() = 0;
  virtual Result<Report> targeted_pass(const std::vector<std::filesystem::path>& changed, bool pull) = 0;
  // Brings the local change log up to date after a targeted pass.
  virtual Result<void> update_change_log() = 0;
  // The pass left local work (the engine's local-rescan flag).
  virtual bool local_rescan() const = 0;
  // Hands one pass result to the report callback; runs with no engine lock held.
  virtual void deliver(const Result<Report>& result) = 0;
};

struct LoopTiming {
  std::chrono::milliseconds full_pass_interval{300'000};
  std::chrono::milliseconds debounce{500};
  std::chrono::milliseconds follow_up_delay{2000};
};

// Longest single wait of the idle loop.
inline constexpr std::chrono::milliseconds kWaitSlice{100};
// Retry delay after a failure that is not a rejected request, and the first back-off step.
inline constexpr std::chrono::seconds kRetryDelay{10};
inline constexpr std::chrono::seconds kBackoffCap{86'400};

// Back-off after `failures` consecutive rejected requests (HTTP 400, 413, 422): 10 s x 5^(n-1), at most a day.
std::chrono::seconds backoff_delay(std::uint32_t failures);

// True for the failures that block passes until their back-off ends: HTTP 400, 413 and 422.
bool is_rejected_request(const error::Error& error);

// Runs until `stop` is seen (ok) or the cursor read or a pass fails with a state database error (that error).
Result<void> run_sync_loop(LoopHost& host, Wake& wake, const std::atomic<bool>& stop, const LoopTiming& timing);

}  // namespace engine
