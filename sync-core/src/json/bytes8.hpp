#pragma once
// Eight bytes of a JSON text tested at once, for the reader's and the writer's string loops.
#include <cstdint>
#include <cstring>

namespace json::bytes8 {

inline constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;

inline std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Non-zero when one of the bytes of `w` is below 0x20, '"' or '\\': a byte a string cannot hold as it is.
// (A byte b is below n exactly when b - n borrows into the high bit while b's own high bit is clear; the
// test is exact for whether any byte is, though not for which.)
inline std::uint64_t needs_escape(std::uint64_t w) {
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  return below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1);
}

// Non-zero when one of the bytes is not printable ASCII other than '"' and '\\'.
inline std::uint64_t not_plain(std::uint64_t w) { return needs_escape(w) | (w & kHigh); }

}  // namespace json::bytes8
