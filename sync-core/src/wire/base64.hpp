#pragma once
// RFC 4648 Base64, strict: standard alphabet with canonical "=" padding, and the URL-safe alphabet without
// padding. Decoding refuses white space, characters outside the alphabet, wrong lengths or padding, and
// non-zero bits left over in the last character, so every text has exactly one decoding and back.
// Decoding failures are Invalid errors whose text describes the fault.
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace wire {

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// RFC 4648 section 5 ("-" and "_"), no "=" characters.
std::string base64url_encode(std::string_view bytes);
Result<std::string> base64url_decode(std::string_view text);

}  // namespace wire
