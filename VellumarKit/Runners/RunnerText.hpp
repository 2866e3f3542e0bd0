#pragma once
// Text rules the runner vocabulary shares: Unicode white space, lower case and the scalar classes of names,
// slugs and labels.

#include <string>
#include <string_view>
#include <vector>

#include <unicode/umachine.h>

namespace vellumar::kit::detail {

// The Unicode scalars of UTF-8 text; a malformed sequence gives a negative value.
std::vector<UChar32> scalars(std::string_view text);
// Letters, marks and digits (general categories L, M and N).
bool isLetterMarkOrDigit(UChar32 c);
// A letter, mark or digit, "_", "." or "-".
bool isNameScalar(UChar32 c);
// White space and line breaks off both ends, by Unicode's White_Space property.
std::string_view trimmed(std::string_view text);
// Lower-cased by Unicode's rules (not only A to Z).
std::string lowercased(std::string_view text);

}  // namespace vellumar::kit::detail
