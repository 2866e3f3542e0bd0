#pragma once
// BLAKE3 content hashes: the standard 32-byte output, unkeyed, as 64 lower-case hex characters.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace hash {

// An incremental BLAKE3 state. Feeding the bytes in pieces gives the hash of the bytes in one piece.
class Hasher {
 public:
  Hasher() { blake3_hasher_init(&state_); }
  void update(const void* data, std::size_t size) { blake3_hasher_update(&state_, data, size); }
  void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
  // The hash of everything fed so far; the state stays usable.
  std::string hex() const;

 private:
  blake3_hasher state_;
};

// The content hash of a byte string.
std::string hash_bytes(std::span<const std::uint8_t> bytes);
std::string hash_bytes(std::string_view bytes);

}  // namespace hash
