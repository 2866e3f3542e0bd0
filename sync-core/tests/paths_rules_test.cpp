/*
 * Pins the rules for sync paths down to the exact bytes and error texts. Tables of inputs run
 * through validation and normalisation, then single cases cover joining under a root, rebasing
 * onto another folder and naming copies. Refusals are compared as whole texts, so a reworded
 * message or a changed order of the checks fails here. The cases use string values alone and need
 * no files on disk.
 */
#include <gtest/gtest.h>

#include <string>

#include "paths/paths.hpp"

namespace {

// Success becomes the empty string, so one text column can state both outcomes. This works as long
// as no refusal has an empty text.
std::string error_of(const Result<void>& r) { return r.ok() ? std::string() : r.error().to_string(); }

TEST(SyncPathRules, AcceptedAndRefusedWithTheirTexts) {
  // 1020 + 4 = 1024 bytes, exactly the limit; one more "x" makes 1025 and is refused. The first
  // component alone has 1020 bytes, so validation sets no shorter limit for a single name.
  const std::string at_limit = std::string(1020, 'a') + "/bcd";
  // 1 + 1024 = 1025 bytes. Its row expects the length text, which fixes that length is checked
  // before the leading slash.
  const std::string over_limit = "/" + std::string(1024, 'a');  // also breaks the relative rule
  struct Case {
    // Must be a std::string: some rows hold a NUL and are built with an explicit length of 5,
    // since a plain literal would end at the NUL. Those rows also show that components are judged
    // left to right: "../x\0" fails on "..", "x\0/.." on the NUL.
    std::string path;
    // Adds the refusal of backslash and colon; the other characters Windows forbids, such as < and
    // ?, still pass.
    bool windows;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a", false, ""},
      {"docs/report.txt", false, ""},
      {"caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt", false, ""},
      {".hidden/..dots/...", false, ""},
      {"a\\b:c", false, ""},
      {"with space /trailing. ", false, ""},
      {at_limit, false, ""},
      {"", false, "empty path"},
      {at_limit + "x", false, "path longer than 1024 bytes"},
      {over_limit, false, "path longer than 1024 bytes"},
      {"/a", false, "/a: not a relative /-separated path"},
      {"//", false, "//: not a relative /-separated path"},
      {"a//b", false, "a//b: bad component \"\""},
      {"a/b/", false, "a/b/: bad component \"\""},
      {"a/./b", false, "a/./b: bad component \".\""},
      {"a/../b", false, "a/../b: bad component \"..\""},
      {"..", false, "..: bad component \"..\""},
      {std::string("a/b\0c", 5), false, std::string("a/b\0c", 5) + ": NUL in name"},
      {std::string("../x\0", 5), false, std::string("../x\0", 5) + ": bad component \"..\""},
      {std::string("x\0/..", 5), false, std::string("x\0/..", 5) + ": NUL in name"},
      {"a\\b", true, "a\\b: name not representable on Windows"},
      {"dir/c:d", true, "dir/c:d: name not representable on Windows"},
      {"dir/ok<>|?*\"", true, ""},
      {"a:/../b", true, "a:/../b: name not representable on Windows"},
      {"cafe\xCC\x81", false, "cafe\xCC\x81: not NFC"},
      {"\xEA\xB0\x80", false, ""},                                   // Hangul syllable GA
      {"\xE1\x84\x80\xE1\x85\xA1", false, "\xE1\x84\x80\xE1\x85\xA1: not NFC"},  // its conjoining jamo
      {"bad\xFF", false, "bad\xFF: not NFC"},                          // ill-formed UTF-8 never is NFC
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(paths::validate_on(c.path, c.windows)), c.error) << c.path;
  }
}

// Empty and "." components are dropped and names are composed, but ".." is refused, never
// resolved, even where "a/../b" would stay inside. An ill-formed byte appears in the error text as
// U+FFFD.
TEST(SyncPathRules, FromRelativeNormalisesAndRefuses) {
  struct Case {
    std::string rel;
    std::string result;  // the sync path, or the error text
    bool ok;
  } cases[] = {
      {"./a//b/", "a/b", true},
      {"a/./b", "a/b", true},
      {"cafe\xCC\x81/x", "caf\xC3\xA9/x", true},
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80", true},
      {"../a", "../a is not a relative path", false},
      {"a/../b", "a/../b is not a relative path", false},
      {"/etc/passwd", "/etc/passwd is not a relative path", false},
      {"a/b\xFF" "c", "a/b\xEF\xBF\xBD" "c is not UTF-8", false},
      {"", "empty path", false},
      {"./", "empty path", false},
      {std::string(1025, 'x'), "path longer than 1024 bytes", false},
      {"a/" + std::string(1023, 'x'), "path longer than 1024 bytes", false},
  };
  for (const auto& c : cases) {
    auto r = paths::from_relative(c.rel);
    ASSERT_EQ(r.ok(), c.ok) << c.rel;
    EXPECT_EQ(r.ok() ? *r : r.error().to_string(), c.result) << c.rel;
    // An item of a folder whose sync path is known (as the scan meets it) comes out the same.
    const auto slash = c.rel.rfind('/');
    // Without a parent or a last name there is nothing to split: "./a//b/" ends in a slash and is
    // skipped here.
    if (slash == std::string::npos || slash + 1 == c.rel.size()) continue;
    const auto parent = paths::from_relative(c.rel.substr(0, slash));
    if (!parent.ok()) continue;
    // The full relative path goes along because a refusal has to name it: the item "b\xFFc" in "a"
    // must be reported as "a/b...c", the same text from_relative gives.
    auto child = paths::child_path(*parent, c.rel.substr(slash + 1), c.rel);
    EXPECT_EQ(child.ok() ? *child : child.error().to_string(), c.result) << c.rel;
  }
}

// std::filesystem::path compares element by element, so a root with a trailing slash must lead to
// the same elements as one without.
TEST(SyncPathRules, ToLocalJoinsUnderTheRoot) {
  EXPECT_EQ(paths::to_local("/srv/root", "a/b c/d.txt"), std::filesystem::path("/srv/root/a/b c/d.txt"));
  EXPECT_EQ(paths::to_local("/srv/root/", "x"), std::filesystem::path("/srv/root/x"));
}

// The prefix matches whole components only: "ab" does not lie under "a". An empty prefix matches
// just the empty path and is not taken as the parent of everything.
TEST(SyncPathRules, Rebase) {
  EXPECT_EQ(paths::rebase("a", "a", "b"), "b");
  EXPECT_EQ(paths::rebase("a/x/y", "a", "b/c"), "b/c/x/y");
  EXPECT_EQ(paths::rebase("a/x", "a", "a"), "a/x");
  EXPECT_EQ(paths::rebase("ab", "a", "b"), std::nullopt);
  EXPECT_EQ(paths::rebase("b/a", "a", "b"), std::nullopt);
  EXPECT_EQ(paths::rebase("", "", "z"), "z");
  EXPECT_EQ(paths::rebase("a", "", "z"), std::nullopt);
}

// The mark goes before the last dot of the last component. A leading dot starts no extension
// (".bashrc"), a dot in a folder name does not count, and a final dot is an extension of its own.
TEST(SyncPathNames, DecorateConflictAndCaseClash) {
  EXPECT_EQ(paths::decorate_name("docs/report.txt", "n"), "docs/report (n).txt");
  EXPECT_EQ(paths::decorate_name("archive.tar.gz", "n"), "archive.tar (n).gz");
  EXPECT_EQ(paths::decorate_name("a/.bashrc", "n"), "a/.bashrc (n)");
  EXPECT_EQ(paths::decorate_name("README", "n"), "README (n)");
  EXPECT_EQ(paths::decorate_name("a.b/c", "n"), "a.b/c (n)");
  EXPECT_EQ(paths::decorate_name("x/name.", "n"), "x/name (n).");

  // 2026-03-05 07:08:09 UTC shown at +01:00, and at -05:00 (the previous day).
  const std::int64_t t = 1772694489;
  // The pair is UTC seconds and the offset in seconds: 07:08:09 plus 3600 gives 080809.
  EXPECT_EQ(paths::conflict_copy("docs/plan.txt", {t, 3600}, "Mac"),
            "docs/plan (conflicted copy 2026-03-05 080809, Mac).txt");
  EXPECT_EQ(paths::conflict_copy("archive.tar.gz", {t, -5 * 3600}, ""),
            "archive.tar (conflicted copy 2026-03-05 020809, unknown).gz");
  // Separators in a device name become underscores; a slash left in would split the copy's name
  // into a folder and a file.
  EXPECT_EQ(paths::conflict_copy(".env", {t, 0}, "A/B:C"), ".env (conflicted copy 2026-03-05 070809, A_B_C)");
  // Eight hours earlier crosses midnight, to 23:08:09 on the 4th. Backslash, tab, DEL and the
  // two-byte control U+0085 each become one underscore, while the no-break space U+00A0 is kept.
  EXPECT_EQ(paths::conflict_copy("f", {t - 8 * 3600, 0}, "a\\b\tc\x7F" "d\xC2\x85" "e\xC2\xA0" "f"),
            "f (conflicted copy 2026-03-04 230809, a_b_c_d_e\xC2\xA0" "f)");
  EXPECT_EQ(paths::conflict_copy("f", {0, 0}, "Mac 2"), "f (conflicted copy 1970-01-01 000000, Mac 2)");

  // The copy keeps the folder and name of the first path; of the second only the last component is
  // quoted.
  EXPECT_EQ(paths::case_clash_copy("Docs/readme.md", "docs/README.md"), "Docs/readme (case clash from README.md).md");
  EXPECT_EQ(paths::case_clash_copy("A", "a"), "A (case clash from a)");
}

}  // namespace
