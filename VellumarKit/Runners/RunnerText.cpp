/*
 * Walks UTF-8 text one scalar at a time and lets ICU's character properties decide what is a
 * letter, white space or lower case. Lengths are narrowed to 32 bits because ICU's indices are
 * that wide.
 */
#include "VellumarKit/Runners/RunnerText.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vellumar::kit::detail {

std::vector<UChar32> scalars(std::string_view text) {
    std::vector<UChar32> out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // Moves i past the scalar, or past malformed bytes with c negative, so the loop ends on
        // broken text too.
        U8_NEXT(bytes, i, length, c);
        out.push_back(c);
    }
    return out;
}

bool isLetterMarkOrDigit(UChar32 c) {
    return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isNameScalar(UChar32 c) { return isLetterMarkOrDigit(c) || c == '_' || c == '.' || c == '-'; }

std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // For " a " begin becomes 1 and end 2; white space alone leaves begin above end, which gives
    // an empty view.
    std::size_t begin = text.size(), end = 0;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Malformed bytes are negative and count as content.
        if (c >= 0 && u_isUWhiteSpace(c)) continue;
        begin = std::min(begin, static_cast<std::size_t>(at));
        end = static_cast<std::size_t>(i);
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string lowercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())  // the same in every locale
        .toUTF8String(out);
    return out;
}

}  // namespace vellumar::kit::detail
