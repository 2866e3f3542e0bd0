/*
 * Converts, hashes, checks and decrypts byte strings, and formats times, for the rest of the
 * server. The functions share no mutable state, so they can be called in any order. Several build
 * on each other: digests and random bytes become text through hex(), and millisecond times extend
 * the whole-second format. Decoders report malformed input as an empty optional, while a failing
 * random generator ends the process.
 */
#include "devserver/src/util.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <memory>

#include "crypto/blob_key.hpp"
#include "hash/blake3.hpp"
#include "wire/base64.hpp"

namespace devserver {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Aborting keeps a zero-filled, predictable string from being returned as random. The count is
  // passed as an int, so n must fit in one.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) std::abort();
  return out;
}

std::string random_hex(std::size_t bytes) { return hex(random_bytes(bytes)); }

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps both table indexes within 0 to 15; 0xAF gives "af". A signed char
  // could shift to a negative index.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64(std::string_view bytes) { return wire::base64_encode(bytes); }

std::optional<std::string> unbase64(std::string_view text) {
  auto bytes = wire::base64_decode(text);
  return bytes.ok() ? std::optional<std::string>(std::move(bytes).value()) : std::nullopt;
}

std::string base64url(std::string_view bytes) { return wire::base64url_encode(bytes); }

std::optional<std::string> unbase64url(std::string_view text) {
  auto bytes = wire::base64url_decode(text);
  return bytes.ok() ? std::optional<std::string>(std::move(bytes).value()) : std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md.data());
  return hex(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()));
}

// Returns the raw 32-byte digest, not hexadecimal text as sha256_hex does.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Different lengths return at once, so only the contents are compared in constant time, not the
  // length.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string content_hash(std::string_view bytes) { return hash::hash_bytes(bytes); }

bool is_content_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The returned view points into `plain`, so it lasts only until that string is changed or
// destroyed. `plain` is not shrunk, so a reused buffer can hold old bytes past the end of the
// view; take the length from the view. A failed call may already have resized the buffer.
std::optional<std::string_view> open_blob(std::string_view key, std::string_view nonce, std::string_view sealed,
                                          std::string& plain) {
  auto blob_key = crypto::BlobKey::from_b64(base64(key), base64(nonce));
  // Checking the length first keeps the unsigned subtraction below from wrapping around.
  if (!blob_key || sealed.size() < crypto::kTagSize) return std::nullopt;
  const std::size_t size = sealed.size() - crypto::kTagSize;
  if (plain.size() < size) plain.resize(size);
  auto opened = crypto::decrypt_into(*blob_key,
                                     std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()),
                                     std::span(reinterpret_cast<std::uint8_t*>(plain.data()), size));
  if (!opened) return std::nullopt;
  return std::string_view(plain.data(), size);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc3339(std::int64_t unix_seconds) {
  std::time_t t = std::time_t(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string rfc3339_millis(std::int64_t unix_millis) {
  std::int64_t seconds = unix_millis / 1000, millis = unix_millis % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -250 it
  // gives 0 s and -250 ms, which become -1 s and 750 ms: 1969-12-31T23:59:59.750Z.
  if (millis < 0) {
    seconds -= 1;
    millis += 1000;
  }
  std::string text = rfc3339(seconds);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", int(millis));
  // Inserts before the final "Z".
  text.insert(text.size() - 1, fraction);
  return text;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // n counts the continuation bytes and cp collects the code point. For C3 A9, n is 1 and cp
    // starts at 3, then becomes 3 * 64 + 0x29 = 0xE9.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((c >> 5) == 6) {
      n = 1, cp = c & 0x1F;
    } else if ((c >> 4) == 14) {
      n = 2, cp = c & 0x0F;
    } else if ((c >> 3) == 30) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end of the string, before its missing bytes are read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates. C0 AF, for example, decodes to
    // 0x2F, which belongs in a single byte.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Decoded bytes are not restricted: "%2F" yields a slash and "%00" a zero byte. A path must
// therefore be split into segments before this call.
std::optional<std::string> decode_segment(std::string_view segment) {
  auto hex_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Both digits must lie inside the segment: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65,
    // "A".
    if (i + 2 >= segment.size()) return std::nullopt;
    int high = hex_value(segment[i + 1]), low = hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace devserver
