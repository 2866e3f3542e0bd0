/*
 * Turns file-system paths into checked sync paths and back, and derives new names for copies kept
 * beside an item. Both ways in, from_relative and child_path, append NFC components one at a time
 * and then pass the joined text to validate_on, so the limits apply to the normalized form. The
 * copy names are built by decorate_name, which puts a note before the extension.
 */
#include "paths/paths.hpp"

#include <ctime>

#include "paths/nfc.hpp"
#include "paths/utf8.hpp"

namespace paths {
namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The Gregorian date of a day count since 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so that the leap day ends a year. Day 0 becomes 719468: era 4, day
  // 135080 of the era, year 369 of the era, day 306 of that year, which comes out as 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year and so belong to the next calendar year.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

std::string two(unsigned v) { return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

// "%Y-%m-%d %H%M%S" in the moment's own offset.
std::string format_time(LocalTime t) {
  std::int64_t local = t.unix_seconds + t.utc_offset_seconds;
  // Rounds down before 1970 as well: -1 gives day -1 and second 86399, that is 23:59:59, where
  // plain division would leave negative seconds.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string year = std::to_string(y < 0 ? -y : y);
  while (year.size() < 4) year.insert(year.begin(), '0');
  if (y < 0) year.insert(year.begin(), '-');
  auto hms = static_cast<unsigned>(secs);
  return year + "-" + two(m) + "-" + two(d) + " " + two(hms / 3600) + two(hms / 60 % 60) + two(hms % 60);
}

// Each '/', ':', '\', C0 control or U+007F..U+009F becomes '_'; an empty result is "unknown".
std::string label_text(std::string_view label) {
  std::string in = lossy_utf8(label);
  std::string out;
  std::string_view rest = in;
  while (!rest.empty()) {
    // Never 0 here, because lossy_utf8 has replaced every ill-formed sequence; the loop therefore
    // always advances.
    std::size_t n = utf8_sequence_length(rest);
    auto c0 = static_cast<unsigned char>(rest[0]);
    bool bad = false;
    if (n == 1) {
      bad = c0 == '/' || c0 == ':' || c0 == '\\' || c0 < 0x20 || c0 == 0x7F;
    } else if (n == 2 && c0 == 0xC2) {
      bad = static_cast<unsigned char>(rest[1]) <= 0x9F;  // U+0080..U+009F
    }
    if (bad) {
      out += '_';
    } else {
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  return out.empty() ? "unknown" : out;
}

}  // namespace

Result<void> validate_on(std::string_view path, bool windows_names) {
  if (path.empty()) return error::Error::invalid("empty path");
  if (path.size() > kMaxPathBytes) {
    return error::Error::invalid("path longer than " + std::to_string(kMaxPathBytes) + " bytes");
  }
  const std::string whole(path);
  if (path.front() == '/') return error::Error::invalid(whole + ": not a relative /-separated path");
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty part comes from a doubled or trailing slash, as in "a//b" or "a/".
    if (part.empty() || part == "." || part == "..") {
      return error::Error::invalid(whole + ": bad component " + quoted(part));
    }
    if (part.find('\0') != std::string_view::npos) return error::Error::invalid(whole + ": NUL in name");
    if (windows_names && part.find_first_of("\\:") != std::string_view::npos) {
      return error::Error::invalid(whole + ": name not representable on Windows");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!is_nfc(path)) return error::Error::invalid(whole + ": not NFC");
  return {};
}

namespace {

// Appends one component of the relative path `native`, in NFC.
Result<void> append_name(std::string& joined, const std::string& name, std::string_view native) {
  // Checked before normalizing: to_nfc would put U+FFFD in place of the bad bytes, and the result
  // would pass as a valid but different name.
  if (!is_utf8(name)) return error::Error::invalid(lossy_utf8(native) + " is not UTF-8");
  if (!joined.empty()) joined += '/';
  joined += to_nfc(name);
  return {};
}

}  // namespace

Result<std::string> from_relative(const std::filesystem::path& rel) {
  const std::string& native = rel.native();
  std::string joined;
  for (const std::filesystem::path& piece : rel) {
    const std::string& name = piece.native();
    if (name.empty() || name == ".") continue;  // a trailing separator, a leading or inner "."
    // An absolute path yields its root as a piece of its own, which is refused here.
    if (piece.has_root_path() || name == "..") {
      return error::Error::invalid(lossy_utf8(native) + " is not a relative path");
    }
    VL_CHECK(append_name(joined, name, native));
  }
  // A path made only of "." pieces leaves nothing joined and is refused as empty.
  VL_CHECK(validate_on(joined, false));
  return joined;
}

Result<std::string> child_path(std::string_view parent, const std::string& name, std::string_view rel) {
  // These names are not a single plain component, so the full path is taken apart instead.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return from_relative(std::filesystem::path(rel));
  std::string joined(parent);
  VL_CHECK(append_name(joined, name, rel));
  VL_CHECK(validate_on(joined, false));
  return joined;
}

std::filesystem::path to_local(const std::filesystem::path& root, std::string_view path) {
  std::filesystem::path out = root;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    // An empty `path` still appends one empty component, which leaves the root with a trailing
    // separator.
    out /= std::string(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool within(std::string_view path, std::string_view place) {
  // The size test must come before the index. An empty `place` does not stand for the root: "a/b"
  // is not within "".
  return path == place || (path.size() > place.size() && path.starts_with(place) && path[place.size()] == '/');
}

std::optional<std::string> rebase(std::string_view path, std::string_view from, std::string_view to) {
  if (!within(path, from)) return std::nullopt;
  // The remainder is empty or starts with '/', so no separator is added: "a/b/c" moved from "a/b"
  // to "x" becomes "x/c".
  return std::string(to) + std::string(path.substr(from.size()));
}

std::string decorate_name(std::string_view path, std::string_view note) {
  std::size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as ".profile", has no extension. With the note "n",
  // "a.tar.gz" becomes "a.tar (n).gz".
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string out;
  out.reserve(path.size() + note.size() + 3);
  out.append(dir).append(name.substr(0, dot)).append(" (").append(note).append(")").append(name.substr(dot));
  return out;
}

LocalTime in_local_zone(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // A moment that cannot be converted is shown in UTC.
  if (localtime_r(&t, &tm) == nullptr) return {unix_seconds, 0};
  return {unix_seconds, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

// The label is cleaned first, since a '/' in it would split the name into two components. For
// "docs/a.txt", second 0 at offset 3600 and label "my:pc" the result is "docs/a (conflicted copy
// 1970-01-01 010000, my_pc).txt".
std::string conflict_copy(std::string_view path, LocalTime when, std::string_view label) {
  return decorate_name(path, "conflicted copy " + format_time(when) + ", " + label_text(label));
}

std::string case_clash_copy(std::string_view path, std::string_view other) {
  // Only the last component goes into the note, so the copy stays in the folder of `path`.
  std::size_t slash = other.rfind('/');
  std::string_view last = slash == std::string_view::npos ? other : other.substr(slash + 1);
  return decorate_name(path, "case clash from " + std::string(last));
}

}  // namespace paths
