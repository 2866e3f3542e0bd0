#pragma once
// The engine's settings and their defaults.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/clock.hpp"

namespace engine {

namespace moves {
class Registry;  // the cross-namespace move registry shared between engines
}

struct Options {
  using seconds = std::chrono::seconds;
  using milliseconds = std::chrono::milliseconds;

  // Label written into conflicted-copy names.
  std::string user_label;
  // Account id that the state database must belong to.
  std::optional<std::string> account;
  // Delay of the follow-up full pass when a pass leaves local work.
  milliseconds follow_up_delay{2000};
  // Time between periodic full passes.
  milliseconds full_pass_interval{300'000};
  // Quiet time after the last file-system event before a targeted pass.
  milliseconds debounce{500};
  // Age after which entries of the engine's trash are deleted.
  seconds trash_retention{604'800};
  // Cross-namespace move registry; none for engines opened through the C interface.
  std::shared_ptr<moves::Registry> moves;
  // Wall-clock source.
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  // Parallel blob downloads.
  std::size_t download_workers = 4;
  // Most changes in one commit batch.
  std::size_t batch_max_changes = 250;
  // Most content bytes in one commit batch.
  std::uint64_t batch_max_bytes = 33'554'432;
  // Feed page size; construction clamps it to 1..1000.
  std::uint32_t feed_page_limit = 1000;
  // New files may be left as placeholders instead of being downloaded.
  bool on_demand = false;
  // Whether the synced volume ignores letter case; none means the root is probed.
  std::optional<bool> case_insensitive;

  static Options defaults() { return Options{}; }
};

// Clamps a feed page size into 1..1000.
constexpr std::uint32_t clamp_feed_page_limit(std::uint32_t limit) {
  return limit == 0 ? 1 : (limit > 1000 ? 1000 : limit);
}

}  // namespace engine
