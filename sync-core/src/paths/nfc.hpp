#pragma once
// Unicode Normalization Form C through ICU.
#include <string>
#include <string_view>

namespace paths {

// The NFC form of UTF-8 text (canonical decomposition, reordering and composition, Hangul included).
// Ill-formed UTF-8 comes out with U+FFFD in place of each bad sequence, so it never equals its input.
std::string to_nfc(std::string_view utf8);

// True when the text is well-formed UTF-8 already in NFC.
bool is_nfc(std::string_view utf8);

}  // namespace paths
