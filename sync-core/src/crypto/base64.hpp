#pragma once
// Strict standard Base64 decoding: the "+" and "/" alphabet, "=" padding required in canonical form,
// non-zero trailing bits refused.
#include <cstdint>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace crypto {

// The decoded bytes, or an Invalid error whose message describes the fault ("invalid length 5", ...).
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace crypto
