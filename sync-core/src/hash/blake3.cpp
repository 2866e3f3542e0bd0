/*
 * Feeds bytes into a BLAKE3 state and writes the output as hex; both hash_bytes overloads run one
 * Hasher from start to finish.
 */
#include "hash/blake3.hpp"

namespace hash {

std::string Hasher::hex() const {
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&state_, out, sizeof out);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(2 * sizeof out, '\0');
  for (std::size_t i = 0; i < sizeof out; ++i) {
    // The high four bits come first: 0xa7 becomes "a7".
    text[2 * i] = digits[out[i] >> 4];
    text[2 * i + 1] = digits[out[i] & 0xf];
  }
  return text;
}

std::string hash_bytes(std::span<const std::uint8_t> bytes) {
  Hasher h;
  h.update(bytes);
  return h.hex();
}

std::string hash_bytes(std::string_view bytes) {
  Hasher h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

}  // namespace hash
