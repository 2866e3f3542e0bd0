#pragma once
// UTF-8 checks for texts that come from the file system or from files other people write.
#include <string>
#include <string_view>

namespace paths {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence shown as U+FFFD (one per maximal ill-formed subpart).
std::string lossy_utf8(std::string_view bytes);

// Length of the well-formed sequence at the start of `bytes`, or 0 when it does not start with one.
std::size_t utf8_sequence_length(std::string_view bytes);

}  // namespace paths
