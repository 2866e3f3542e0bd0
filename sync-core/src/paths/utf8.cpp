#include "paths/utf8.hpp"

namespace paths {
namespace {

struct Scan {
  std::size_t length;  // bytes taken: the whole sequence, or its maximal ill-formed subpart (at least 1)
  bool valid;
};

// Reads one sequence at the start of a non-empty text, following the Unicode table of well-formed UTF-8.
Scan scan(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return {i, false};
    unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b(i) < min || b(i) > max) return {i, false};
  }
  return {need, true};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  Scan r = scan(s);
  return r.valid ? r.length : 0;
}

bool is_utf8(std::string_view s) {
  while (!s.empty()) {
    Scan r = scan(s);
    if (!r.valid) return false;
    s.remove_prefix(r.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Scan r = scan(s);
    if (r.valid) {
      out.append(s.substr(0, r.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    s.remove_prefix(r.length);
  }
  return out;
}

}  // namespace paths
