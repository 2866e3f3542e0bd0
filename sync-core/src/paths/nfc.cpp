/*
 * Brings text to NFC with ICU and tests whether it is there already; both functions share one
 * cached normalizer and deal with ill-formed UTF-8 before ICU sees it.
 */
#include "paths/nfc.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include "paths/utf8.hpp"

namespace paths {
namespace {

const icu::Normalizer2* nfc() {
  // The lookup runs once, on first use; a failed one is kept as null too.
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

}  // namespace

std::string to_nfc(std::string_view utf8) {
  std::string text = lossy_utf8(utf8);
  const icu::Normalizer2* n = nfc();
  if (n == nullptr) return text;  // ICU's data is linked in; this only guards a broken installation
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  // On failure the repaired but unnormalized text is returned, as callers get no error.
  return U_SUCCESS(status) ? out : text;
}

bool is_nfc(std::string_view utf8) {
  if (!is_utf8(utf8)) return false;
  const icu::Normalizer2* n = nfc();
  if (n == nullptr) return true;
  UErrorCode status = U_ZERO_ERROR;
  bool normal = n->isNormalizedUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), status);
  // If ICU reports an error, normalizing and comparing the bytes decides instead.
  return U_SUCCESS(status) ? normal : to_nfc(utf8) == utf8;
}

}  // namespace paths
