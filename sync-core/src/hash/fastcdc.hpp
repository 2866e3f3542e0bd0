#pragma once
// FastCDC in its 2020 form (gear hash advanced two bytes per step, normalised chunking), bit for bit as
// published, with its 64-bit gear table and the left-shifted companion.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "error/result.hpp"

namespace hash::fastcdc {

inline constexpr std::uint32_t kMinimumMin = 64, kMinimumMax = 1 << 20;
inline constexpr std::uint32_t kAverageMin = 256, kAverageMax = 4 << 20;
inline constexpr std::uint32_t kMaximumMin = 1024, kMaximumMax = 16 << 20;

struct Params {
  std::uint32_t minimum = 0;
  std::uint32_t average = 0;
  std::uint32_t maximum = 0;
  std::uint32_t level = 1;
  std::uint64_t mask_s = 0;  // used before the average size is reached
  std::uint64_t mask_l = 0;  // used after it

  // Checks the published limits (and level 0..3); the masks follow from round(log2(average)).
  static Result<Params> make(std::uint64_t minimum, std::uint64_t average, std::uint64_t maximum,
                             std::uint32_t level);
};

// GEAR[i]: the first 8 bytes, big-endian, of MD5 over 64 bytes of value i.
const std::array<std::uint64_t, 256>& gear();
const std::array<std::uint64_t, 256>& gear_ls();

// Length of the chunk that starts at src[0], where src holds the rest of the data (or more): the
// algorithm's own cut loop, on one contiguous window.
std::size_t cut(const Params& params, std::span<const std::uint8_t> src);

}  // namespace hash::fastcdc
