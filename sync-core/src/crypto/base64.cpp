/*
 * Decodes text four characters at a time into three bytes, using a lookup table built at compile
 * time. The first fault ends the decoding with an error, so no partial result is returned.
 */
#include "crypto/base64.hpp"

#include <array>
#include <string>

namespace crypto {
namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

error::Error fault(std::string text) { return error::Error::invalid(std::move(text)); }

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fault("invalid length " + std::to_string(text.size()));
  std::size_t pad = 0;
  // A non-empty text has at least four characters here, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[i + j]);
      std::int8_t v = kTable[c];
      // '=' has no table value and passes only in the final pad places: "AA=A" ends in a letter,
      // so its '=' is refused at offset 2.
      if (c == '=' && last && j >= 4 - pad) {
        v = 0;
      } else if (v < 0) {
        if (c == '=') return fault("invalid padding at offset " + std::to_string(i + j));
        return fault("invalid character at offset " + std::to_string(i + j));
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    const std::size_t bytes = last ? 3 - pad : 3;
    // "QQ==" gives group 0x410000 and the byte 0x41; "QR==" leaves 0x1000 in the low 16 bits and
    // is refused at offset 1.
    if (last && pad > 0 && (group & ((1u << (8 * pad)) - 1)) != 0) {
      return fault("non-zero trailing bits at offset " + std::to_string(i + 3 - pad));
    }
    for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
  }
  return out;
}

}  // namespace crypto
