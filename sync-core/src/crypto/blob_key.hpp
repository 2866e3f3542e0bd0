#pragma once
// AES-256-GCM encryption of one blob under the key and nonce the server handed out for it.
// Stored form: ciphertext (as long as the plaintext) followed by the 16-byte tag; no associated data.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace crypto {

inline constexpr std::size_t kTagSize = 16;

struct BlobKey {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 12> nonce;

  // Decodes the two Base64 texts. Invalid errors: "blob key: <fault>", "blob nonce: <fault>",
  // "blob key is not 32 bytes", "blob nonce is not 12 bytes", checked in that order.
  static Result<BlobKey> from_b64(std::string_view key, std::string_view nonce);

 private:
  BlobKey() = default;
};

// Ciphertext followed by the tag: plaintext.size() + 16 bytes. A cipher failure on an in-memory
// buffer is a program fault and throws std::logic_error.
std::vector<std::uint8_t> encrypt(const BlobKey& key, std::span<const std::uint8_t> plaintext);
// The same without a copy: `data` becomes the ciphertext and `tag` receives the tag.
void encrypt_in_place(const BlobKey& key, std::span<std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag);

// The plaintext, released only after the tag verified; else Integrity "blob failed to decrypt".
Result<std::vector<std::uint8_t>> decrypt(const BlobKey& key, std::span<const std::uint8_t> data);
// The same into a buffer of the caller's: `plain` holds data.size() - 16 bytes and may be the start of `data`
// itself. On failure nothing of the plaintext is left in `plain`.
Result<void> decrypt_into(const BlobKey& key, std::span<const std::uint8_t> data, std::span<std::uint8_t> plain);

}  // namespace crypto
