/*
 * Encodes and decodes Base64 in two forms: the standard alphabet with padding, and the URL
 * alphabet without. Both share one encoder and one decoder that take the alphabet or its reverse
 * table as a parameter. Decoding is strict, so a wrong length, character, padding or leftover bit
 * is an error. The padded decoder strips and checks the '=' signs before calling the shared one.
 */
#include "wire/base64.hpp"

#include <array>
#include <cstdint>

namespace wire {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Characters outside the alphabet map to -1, which the decoder relies on to detect them by sign.
// Indexing by unsigned char covers all 256 byte values.
constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& t : table) t = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  const std::size_t whole = bytes.size() / 3, rest = bytes.size() % 3;
  // Four bytes are one whole group and one byte over: 8 characters with padding, 4 + 2 = 6
  // without.
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
    // Three bytes form 24 bits, read back as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
    // 5, 46 and so "TWFu".
    const std::uint32_t n = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    o[0] = alphabet[n >> 18];
    o[1] = alphabet[n >> 12 & 63];
    o[2] = alphabet[n >> 6 & 63];
    o[3] = alphabet[n & 63];
  }
  if (rest != 0) {
    // Missing bytes count as zero bits: "M" is 0x4D0000, giving 19 and 16, so "TQ" or, padded,
    // "TQ==".
    const std::uint32_t n = std::uint32_t{in[0]} << 16 | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    o[0] = alphabet[n >> 18];
    o[1] = alphabet[n >> 12 & 63];
    if (rest == 2) o[2] = alphabet[n >> 6 & 63];
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
  return out;
}

// Decodes `text` with no padding characters in it; its length modulo 4 must not be 1.
Result<std::string> decode_unpadded(std::string_view text, const std::array<std::int8_t, 256>& table,
                                    std::size_t offset_base) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return error::Error::invalid("invalid Base64 length");
  const auto bad_character = [&](std::size_t at) {
    return error::Error::invalid("invalid Base64 character at offset " + std::to_string(offset_base + at));
  };
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.size() / 4, rest = text.size() % 4;
  std::string out(whole * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < whole; ++i, in += 4, o += 3) {
    const int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    // One -1 makes the combined value negative, so a single test covers four characters. The scan
    // then finds the first bad one and needs no bound, since one is known to be there.
    if ((a | b | c | d) < 0) {
      std::size_t k = 0;
      while (table[in[k]] >= 0) ++k;
      return bad_character(i * 4 + k);
    }
    const std::uint32_t n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>(n >> 8 & 0xff);
    o[2] = static_cast<char>(n & 0xff);
  }
  if (rest != 0) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      const int v = table[in[k]];
      if (v < 0) return bad_character(whole * 4 + k);
      // Places the values at shifts 18, 12 and 6, the same layout as in a whole group.
      n |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    // 2 characters carry 12 bits for one byte, 3 carry 18 for two: the bits beyond must be zero.
    if ((rest == 2 && (n & 0xffff)) || (rest == 3 && (n & 0xff))) {
      // "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused, though it would
      // yield the same byte. This leaves one accepted spelling for each value.
      return error::Error::invalid("invalid Base64: non-zero trailing bits");
    }
    o[0] = static_cast<char>(n >> 16);
    if (rest == 3) o[1] = static_cast<char>(n >> 8 & 0xff);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return error::Error::invalid("invalid Base64 length");
  // At most two signs count as padding; a third stays in the body and is reported by the check
  // below. With the length a multiple of 4, the body's remainder is 0, 3 or 2, never 1.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (body.find('=') != std::string_view::npos) {
    return error::Error::invalid("invalid Base64 padding at offset " + std::to_string(body.find('=')));
  }
  return decode_unpadded(body, kStandardReverse, 0);
}

// Padding is not accepted here: '=' is missing from the URL alphabet, so "TQ==" fails with a bad
// character at offset 2.
Result<std::string> base64url_decode(std::string_view text) { return decode_unpadded(text, kUrlReverse, 0); }

}  // namespace wire
