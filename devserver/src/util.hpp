#pragma once
// Small helpers of the server: randomness, encodings, digests, times.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

// Cryptographically random bytes (OpenSSL RAND_bytes); aborts when the generator fails.
std::string random_bytes(std::size_t n);
std::string random_hex(std::size_t bytes);

std::string hex(std::string_view bytes);
std::string base64(std::string_view bytes);
// Strict standard Base64: canonical "=" padding, no whitespace, zero trailing bits.
std::optional<std::string> unbase64(std::string_view text);
std::string base64url(std::string_view bytes);  // without padding
std::optional<std::string> unbase64url(std::string_view text);

std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);
bool equal_constant_time(std::string_view a, std::string_view b);

// Content hash of the sync protocol: BLAKE3, 64 lower-case hex characters.
std::string content_hash(std::string_view bytes);
bool is_content_hash(std::string_view text);

// AES-256-GCM with a 12-byte nonce, no associated data; the tag follows the ciphertext. The plaintext is
// written into `plain` (grown when short) and returned; none when the tag does not verify.
std::optional<std::string_view> open_blob(std::string_view key, std::string_view nonce, std::string_view sealed,
                                          std::string& plain);

std::int64_t unix_now();
std::string rfc3339(std::int64_t unix_seconds);  // UTC, whole seconds, "Z"
std::string rfc3339_millis(std::int64_t unix_millis);  // UTC, with milliseconds: "...T12:00:05.250Z"

bool valid_utf8(std::string_view text);

// One percent-encoded URL path segment decoded ("+" stays "+"); none when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> decode_segment(std::string_view segment);

}  // namespace devserver
