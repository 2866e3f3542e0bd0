/*
 * Turns a wall-clock time into whole Unix seconds: 1.9 gives 1.
 */
#include "engine/clock.hpp"

namespace engine {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace engine
