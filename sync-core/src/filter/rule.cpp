/*
 * Translates one gitignore-style line into an RE2 expression that must match a whole sync path.
 * parse_rule strips the markers ("!", trailing "/", leading "/") into flags, splits the rest at
 * unescaped slashes and joins the translated components again, giving "**" its own treatment. The
 * helpers keep wildcards and classes from ever matching a slash, so only "**" and the prefix of an
 * unanchored rule can cross folders.
 */
#include "filter/rule.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "paths/utf8.hpp"

namespace filter {
namespace {

using Range = std::pair<char32_t, char32_t>;

// Decodes the code point at the start of well-formed UTF-8 and drops it from the text.
char32_t take_char(std::string_view& s) {
  std::size_t n = paths::utf8_sequence_length(s);
  if (n == 0) n = 1;  // rule lines are checked UTF-8; a stray byte stands for itself
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  char32_t cp;
  // Each case strips the length marker from the lead byte and appends six bits per following byte:
  // C3 A9 gives (03 << 6) | 29 = E9, all in hex.
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  s.remove_prefix(n);
  return cp;
}

// The hex form needs no quoting, so characters such as "]", "^" or "-" can't change the meaning of
// the class they are written into.
std::string hex_char(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  return buf;
}

// The POSIX classes of fnmatch, over ASCII.
bool posix_class(std::string_view name, std::vector<Range>& out) {
  // An unknown name adds no range and returns false, which translate_class reports as an error.
  // Some classes, such as punct, include "/"; translate_class removes it later.
  auto add = [&](char32_t lo, char32_t hi) { out.emplace_back(lo, hi); };
  if (name == "alnum") { add('0', '9'); add('A', 'Z'); add('a', 'z'); }
  else if (name == "alpha") { add('A', 'Z'); add('a', 'z'); }
  else if (name == "blank") { add(' ', ' '); add('\t', '\t'); }
  else if (name == "cntrl") { add(0x00, 0x1F); add(0x7F, 0x7F); }
  else if (name == "digit") { add('0', '9'); }
  else if (name == "graph") { add(0x21, 0x7E); }
  else if (name == "lower") { add('a', 'z'); }
  else if (name == "print") { add(0x20, 0x7E); }
  else if (name == "punct") { add(0x21, 0x2F); add(0x3A, 0x40); add(0x5B, 0x60); add(0x7B, 0x7E); }
  else if (name == "space") { add('\t', '\r'); add(' ', ' '); }
  else if (name == "upper") { add('A', 'Z'); }
  else if (name == "xdigit") { add('0', '9'); add('A', 'F'); add('a', 'f'); }
  else return false;
  return true;
}

// A character class after its '['; consumes through the closing ']'.
Result<std::string> translate_class(std::string_view& s, std::string_view pattern) {
  bool negated = !s.empty() && (s.front() == '!' || s.front() == '^');
  if (negated) s.remove_prefix(1);
  std::vector<Range> ranges;
  // A "]" in first place is an ordinary member, so "[]a]" matches "]" or "a".
  bool first = true;
  while (true) {
    if (s.empty()) return error::Error::invalid("unclosed character class in " + std::string(pattern));
    if (s.front() == ']' && !first) {
      s.remove_prefix(1);
      break;
    }
    first = false;
    if (s.substr(0, 2) == "[:") {
      std::size_t end = s.find(":]", 2);
      if (end == std::string_view::npos || !posix_class(s.substr(2, end - 2), ranges)) {
        return error::Error::invalid("bad character class in " + std::string(pattern));
      }
      s.remove_prefix(end + 2);
      continue;
    }
    // Reads one member, taking the character after a backslash literally, so "\]" doesn't close
    // the class. It needs non-empty text; both calls below are reached only with at least one byte
    // left.
    auto member = [&]() -> Result<char32_t> {
      if (s.front() == '\\') {
        s.remove_prefix(1);
        if (s.empty()) return error::Error::invalid("unclosed character class in " + std::string(pattern));
      }
      return take_char(s);
    };
    char32_t lo = VL_TRY(member());
    char32_t hi = lo;
    // A "-" right before the closing bracket is a plain member: in "[a-]" the range test fails at
    // "-]", and the next round adds "-" itself.
    if (s.size() >= 2 && s.front() == '-' && s[1] != ']') {
      s.remove_prefix(1);
      hi = VL_TRY(member());
    }
    if (lo <= hi) ranges.emplace_back(lo, hi);  // a reversed range matches nothing
  }
  // A negated class would otherwise accept "/", so the slash is put among the excluded characters:
  // "[!a]" becomes "[^/\x{61}-\x{61}]".
  std::string out = negated ? "[^/" : "[";
  bool any = false;
  for (auto [lo, hi] : ranges) {
    // A range that spans the slash is cut in two around it: "[+-9]" becomes \x{2B}-\x{2E} and
    // \x{30}-\x{39}, leaving out 2F.
    if (!negated && lo <= U'/' && U'/' <= hi) {  // '/' separates names and never matches a class
      if (lo < U'/') { out += hex_char(lo) + "-" + hex_char(U'/' - 1); any = true; }
      if (hi > U'/') { out += hex_char(U'/' + 1) + "-" + hex_char(hi); any = true; }
      continue;
    }
    out += hex_char(lo) + "-" + hex_char(hi);
    any = true;
  }
  // With nothing left, as for "[/]" or "[z-a]", plain "[]" would not be a valid expression, so the
  // complement of all characters is used.
  if (!negated && !any) return std::string("[^\\x{0}-\\x{10FFFF}]");  // matches nothing
  return out + "]";
}

// One path component of a pattern (no '/', not "**").
Result<std::string> translate_name(std::string_view s, std::string_view pattern) {
  std::string out;
  // Ordinary bytes collect here and are quoted together, which keeps the bytes of a multi-byte
  // character in one piece. Each wildcard must flush first, or the output would come out of order.
  std::string literal;
  auto flush = [&] {
    out += RE2::QuoteMeta(literal);
    literal.clear();
  };
  while (!s.empty()) {
    char c = s.front();
    if (c == '*') {
      // Stars inside a longer name collapse into one: "a**b" means the same as "a*b" and stays
      // within a single name.
      flush();
      while (!s.empty() && s.front() == '*') s.remove_prefix(1);
      out += "[^/]*";
    } else if (c == '?') {
      flush();
      s.remove_prefix(1);
      out += "[^/]";
    } else if (c == '[') {
      flush();
      s.remove_prefix(1);
      out += VL_TRY(translate_class(s, pattern));
    } else if (c == '\\') {
      s.remove_prefix(1);
      if (s.empty()) return error::Error::invalid("pattern ends in an escape: " + std::string(pattern));
      // The escape covers a whole UTF-8 character, not just its first byte.
      std::size_t n = paths::utf8_sequence_length(s);
      if (n == 0) n = 1;
      literal.append(s.substr(0, n));
      s.remove_prefix(n);
    } else {
      literal += c;
      s.remove_prefix(1);
    }
  }
  flush();
  return out;
}

// Splits at '/' that is not escaped.
std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Skips the escaped byte, so that "\/" doesn't split.
      ++i;
    } else if (s[i] == '/') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// Drops trailing spaces unless the last one is escaped by an odd number of backslashes.
std::string_view trim_trailing_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

Result<std::optional<Rule>> parse_rule(std::string_view line) {
  std::string_view s = trim_trailing_spaces(line);
  // Only an unescaped first character is special; "\#x" and "\!x" pass through here and become
  // literal names in translate_name.
  if (s.empty() || s.front() == '#') return std::optional<Rule>();
  Rule rule;
  rule.line = std::string(s);
  if (s.front() == '!') {
    rule.negated = true;
    s.remove_prefix(1);
  }
  if (!s.empty() && s.back() == '/') {
    std::size_t backslashes = 0;
    for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 0) {
      rule.dir_only = true;
      s.remove_suffix(1);
    }
  }
  std::vector<std::string_view> parts = components(s);
  // Tested after the trailing slash is gone, so "dist/" stays unanchored and "/organizations/" is
  // anchored.
  const bool anchored = parts.size() > 1;
  if (anchored && parts.front().empty()) parts.erase(parts.begin());  // the leading '/' only anchors
  // "**/**" is "**": merging the runs keeps the expression as small as the pattern's distinct components.
  std::vector<std::string_view> merged;
  for (std::string_view part : parts) {
    if (part == "**" && !merged.empty() && merged.back() == "**") continue;
    merged.push_back(part);
  }
  parts = std::move(merged);
  // Catches lines with nothing left to match, such as "!", "/" or "//".
  if (parts.size() == 1 && parts.front().empty()) {
    return error::Error::invalid("empty pattern: " + rule.line);
  }

  std::string re = anchored ? "" : "(?:.*/)?";  // an unanchored name matches at any depth
  bool need_slash = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (parts[i] == "**") {
      if (last) {
        re += need_slash ? "/.*" : ".*";
      } else {
        re += need_slash ? "/(?:.*/)?" : "(?:.*/)?";
        need_slash = false;
      }
      continue;
    }
    if (need_slash) re += '/';
    re += VL_TRY(translate_name(parts[i], rule.line));
    need_slash = true;
  }
  rule.regex = std::move(re);
  return std::optional<Rule>(std::move(rule));
}

}  // namespace filter
