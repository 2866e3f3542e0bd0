/*
 * Finds where content-defined chunks end: a rolling hash runs over the data, and a chunk ends
 * where the hash shares no set bit with a mask. Params::make checks the sizes and picks two masks;
 * cut then applies them to a window that starts at the chunk's first byte. The hash tables are
 * built once, on first use, and shared by later calls.
 */
#include "hash/fastcdc.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <string>

namespace hash::fastcdc {
namespace {

// Indexed by a number of bits. The average lies in 256..4 MiB, so its rounded log2 is 8..22, and a
// level of up to 3 keeps the index within 5..25; Params::make does not reach the first five
// entries.
constexpr std::uint64_t kMasks[26] = {
    0, 0, 0, 0, 0,
    0x0000000001804110, 0x0000000001803110, 0x0000000018035100, 0x0000001800035300, 0x0000019000353000,
    0x0000590003530000, 0x0000d90003530000, 0x0000d90103530000, 0x0000d90303530000, 0x0000d90313530000,
    0x0000d90f03530000, 0x0000d90303537000, 0x0000d90703537000, 0x0000d90707537000, 0x0000d91707537000,
    0x0000d91747537000, 0x0000d91767537000, 0x0000d93767537000, 0x0000d93777537000, 0x0000d93777577000,
    0x0000db3777577000,
};

struct Tables {
  std::array<std::uint64_t, 256> gear{};
  std::array<std::uint64_t, 256> gear_ls{};
  Tables() {
    for (unsigned i = 0; i < 256; ++i) {
      std::uint8_t input[64];
      for (auto& b : input) b = static_cast<std::uint8_t>(i);
      std::uint8_t md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_Digest(input, sizeof input, md, &len, EVP_md5(), nullptr);
      std::uint64_t v = 0;
      for (int k = 0; k < 8; ++k) v = v << 8 | md[k];
      gear[i] = v;
      gear_ls[i] = v << 1;
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

error::Error out_of_range(const char* what, std::uint64_t value, std::uint32_t lo, std::uint32_t hi) {
  return error::Error::invalid(std::string(what) + " chunk size " + std::to_string(value) + " is outside " +
                               std::to_string(lo) + ".." + std::to_string(hi));
}

}  // namespace

const std::array<std::uint64_t, 256>& gear() { return tables().gear; }
const std::array<std::uint64_t, 256>& gear_ls() { return tables().gear_ls; }

Result<Params> Params::make(std::uint64_t minimum, std::uint64_t average, std::uint64_t maximum,
                            std::uint32_t level) {
  if (minimum < kMinimumMin || minimum > kMinimumMax) return out_of_range("minimum", minimum, kMinimumMin, kMinimumMax);
  if (average < kAverageMin || average > kAverageMax) return out_of_range("average", average, kAverageMin, kAverageMax);
  if (maximum < kMaximumMin || maximum > kMaximumMax) return out_of_range("maximum", maximum, kMaximumMin, kMaximumMax);
  if (level > 3) return error::Error::invalid("normalisation level " + std::to_string(level) + " is outside 0..3");
  Params p;
  p.minimum = static_cast<std::uint32_t>(minimum);
  p.average = static_cast<std::uint32_t>(average);
  p.maximum = static_cast<std::uint32_t>(maximum);
  p.level = level;
  // An average of 3000 has a log2 of about 11.55 and gives 12 bits; level 1 then takes entry 13
  // for mask_s and entry 11 for mask_l.
  const auto bits = static_cast<std::uint32_t>(std::lround(std::log2(static_cast<double>(average))));
  p.mask_s = kMasks[bits + level];
  p.mask_l = kMasks[bits - level];
  return p;
}

std::size_t cut(const Params& params, std::span<const std::uint8_t> src) {
  std::size_t n = src.size();
  // Too short to search: the rest is one chunk, and empty input gives 0.
  if (n <= params.minimum) return n;
  std::size_t center = params.average;
  if (n > params.maximum) {
    n = params.maximum;
  } else if (n < center) {
    // Keeps the first loop from reading past the end of a window shorter than the average.
    center = n;
  }
  const auto& g = gear();
  const auto& gls = gear_ls();
  const std::uint64_t mask_s_ls = params.mask_s << 1, mask_l_ls = params.mask_l << 1;
  // i counts pairs of bytes, and the bytes skipped here never enter the hash.
  std::size_t i = params.minimum / 2;
  std::uint64_t hash = 0;
  for (; i < center / 2; ++i) {
    const std::size_t a = 2 * i;
    // Shifting by two and adding the doubled table value gives twice the hash of a one-byte step,
    // hence the mask shifted by one. Adding the second byte's plain value then completes the
    // second step.
    hash = (hash << 2) + gls[src[a]];
    if ((hash & mask_s_ls) == 0) return a;
    hash += g[src[a + 1]];
    if ((hash & params.mask_s) == 0) return a + 1;
  }
  for (; i < n / 2; ++i) {
    const std::size_t a = 2 * i;
    hash = (hash << 2) + gls[src[a]];
    if ((hash & mask_l_ls) == 0) return a;
    hash += g[src[a + 1]];
    if ((hash & params.mask_l) == 0) return a + 1;
  }
  return n;
}

}  // namespace hash::fastcdc
