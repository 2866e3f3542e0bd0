/*
 * Checks the matcher of filter/matcher.hpp against one table of rule lists, paths and expected
 * verdicts. The table is walked twice: build() turns a group's rules into a Matcher whose answers
 * are compared with the table, then the same rules go into the .gitignore of a new repository and
 * git is asked about the same paths. A group's cases share one folder on disk there, so its paths
 * must be able to exist side by side. The other tests compare translated regexes, try a Matcher
 * without rules and offer rules that RE2 refuses.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "filter/matcher.hpp"
#include "fsutil_temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// How git's own matcher (git check-ignore --no-index) answers the same case.
enum class Git {
  Same,     // git agrees
  Differs,  // a documented divergence (see below): git gives the opposite answer
  Skip,     // not asked: git's backtracking wildmatch takes exponential time on the thirty "**/" pattern
};

// Divergences from git, on purpose:
// 1. A '!' rule that matches a path re-includes it even when a folder above it is excluded: the path is
//    decided before its folders, so a re-included file under an excluded folder is synced. Git never looks
//    inside an excluded folder.
// 2. '?', '*' and classes work on characters, not bytes: "caf?" matches "café" (git's '?' takes one byte).
struct PathCase {
  // Relative to the folder that holds the rules, without a trailing slash; dir tells a folder from
  // a file.
  std::string path;
  bool dir;
  bool excluded;
  std::string reason;  // the deciding rule as written, "" when no rule decides
  Git git = Git::Same;
};

// One rule list and the paths asked of it. The order of the rules counts, since the last match
// decides. The folder "bin" and the file "bin" are in separate groups because one folder on disk
// cannot hold both.
struct Group {
  std::string what;
  std::vector<std::string> rules;
  std::vector<PathCase> cases;
};

const std::vector<Group>& groups() {
  // Built on the first call and kept until the program ends, so the pointers the git test takes to
  // single cases stay valid.
  static const std::vector<Group> table = {
      {"names match at any depth",
       {"*.log", "secret"},
       {{"a.log", false, true, "*.log"},
        {"x/y/b.log", false, true, "*.log"},
        {"a.log.txt", false, false, ""},
        {"secret", true, true, "secret"},
        {"secret/inner.txt", false, true, "secret"},
        {"deep/secret", false, true, "secret"},
        {"Secret", false, false, ""}}},
      {"a slash at the start or in the middle anchors",
       {"/top.txt", "doc/frotz", "a/*.c"},
       {{"top.txt", false, true, "/top.txt"},
        {"sub/top.txt", false, false, ""},
        {"doc/frotz", false, true, "doc/frotz"},
        {"x/doc/frotz", false, false, ""},
        {"a/b.c", false, true, "a/*.c"},
        {"a/sub/b.c", false, false, ""}}},
      {"** components",
       {"**/logs", "**/cache/*.bin", "abc/**", "a/**/b", "x**y"},
       {{"logs", true, true, "**/logs"},
        {"p/q/logs", true, true, "**/logs"},
        {"cache/z.bin", false, true, "**/cache/*.bin"},
        {"m/cache/z.bin", false, true, "**/cache/*.bin"},
        {"m/cache/n/z.bin", false, false, ""},
        {"abc", true, false, ""},
        {"abc/x", false, true, "abc/**"},
        {"abc/w/y", false, true, "abc/**"},
        {"a/b", false, true, "a/**/b"},
        {"a/x/y/b", false, true, "a/**/b"},
        {"ab", false, false, ""},
        {"xzzy", false, true, "x**y"},
        {"x/y", false, false, ""}}},
      {"? and character classes",
       {"?.txt", "[abc].md", "[!abc].md", "[a-c]x", "[[:digit:]]*.n", "[]]q", "r[/]s", "caf?"},
       {{"a.txt", false, true, "?.txt"},
        {"ab.txt", false, false, ""},
        {"b.md", false, true, "[abc].md"},
        {"d.md", false, true, "[!abc].md"},
        {"bx", false, true, "[a-c]x"},
        {"dx", false, false, ""},
        {"7up.n", false, true, "[[:digit:]]*.n"},
        {"up.n", false, false, ""},
        {"]q", false, true, "[]]q"},
        {"r/s", false, false, ""},
        {"caf\xC3\xA9", false, true, "caf?", Git::Differs},
        {"cafe", false, true, "caf?"}}},
      {"! re-includes; the last matching rule wins",
       {"*.log", "!keep.log", "logs/", "!logs/wanted.txt", "dump/*", "!dump/kept"},
       {{"x.log", false, true, "*.log"},
        {"keep.log", false, false, "!keep.log"},
        {"sub/keep.log", false, false, "!keep.log"},
        {"logs", true, true, "logs/"},
        {"logs/other.txt", false, true, "logs/"},
        {"logs/wanted.txt", false, false, "!logs/wanted.txt", Git::Differs},
        {"dump/a", false, true, "dump/*"},
        {"dump/kept", false, false, "!dump/kept"}}},
      {"folder-only rules",
       {"out/", "!out/"},
       {{"out", true, false, "!out/"}, {"o/out", false, false, ""}}},
      {"folder-only rules apply to folders",
       {"bin/"},
       {{"bin", true, true, "bin/"}, {"x/bin", true, true, "bin/"}, {"x/bin/tool", false, true, "bin/"}}},
      {"folder-only rules leave files of that name",
       {"bin/"},
       {{"bin", false, false, ""}, {"x/bin", false, false, ""}}},
      {"escapes, comments, blank lines and trailing spaces",
       {"# a comment", "", "\\#hash", "\\!bang", "trail   ", "kept\\ ", "sp ace", "star\\*", "q\\?"},
       {{"# a comment", false, false, ""},
        {"#hash", false, true, "\\#hash"},
        {"!bang", false, true, "\\!bang"},
        {"trail", false, true, "trail"},
        {"trail ", false, false, ""},
        {"kept ", false, true, "kept\\ "},
        {"kept", false, false, ""},
        {"sp ace", false, true, "sp ace"},
        {"star*", false, true, "star\\*"},
        {"starx", false, false, ""},
        {"q?", false, true, "q\\?"},
        {"qx", false, false, ""}}},
      {"unusable lines are left out",
       {"[unclosed", "ends\\", "/", "[[:nope:]]x", "fine"},
       {{"[unclosed", false, false, ""}, {"u", false, false, ""}, {"fine", false, true, "fine"}}},
      {"thirty **/ components against forty folders",
       {[] {
          std::string p;
          for (int i = 0; i < 30; ++i) p += "**/";
          return p + "deep.txt";
        }()},
       {{[] {
           // Gives d0/d1/.../d39/deep.txt. The reason beside it is empty although a rule decides;
           // the table test fills in the group's first rule.
           std::string p;
           for (int i = 0; i < 40; ++i) p += "d" + std::to_string(i) + "/";
           return p + "deep.txt";
         }(),
         false, true, "", Git::Skip},
        {[] {
           std::string p;
           for (int i = 0; i < 40; ++i) p += "d" + std::to_string(i) + "/";
           return p + "other.txt";
         }(),
         false, false, "", Git::Skip}}},
  };
  return table;
}

// Falls back to an empty Matcher when building fails, so the caller's loop goes on and reports
// mismatches instead of reading a result without a value. EXPECT is needed here, as gtest's ASSERT
// macros work only in functions that return void.
filter::Matcher build(const std::vector<std::string>& rules) {
  filter::Matcher::Builder b;
  std::string text;
  // Each rule ends in its own newline, so the rule "" becomes a blank line in the text.
  for (const auto& r : rules) text += r + "\n";
  b.add_text(text);
  auto m = b.build();
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : filter::Matcher();
}

TEST(FilterRules, TableOfPatternsAndPaths) {
  for (const Group& g : groups()) {
    filter::Matcher m = build(g.rules);
    for (const PathCase& c : g.cases) {
      // The deciding rule is checked beside the verdict because a right verdict can have the wrong
      // cause: "keep.log" is kept by "!keep.log", but "a.log.txt" is kept because no rule matches,
      // which decide() reports as null.
      const filter::Rule* rule = m.decide(c.path, c.dir);
      const bool excluded = filter::match_rules(m, c.path, c.dir);
      EXPECT_EQ(excluded, c.excluded) << g.what << ": " << c.path << (c.dir ? "/" : "");
      // An excluded case with an empty reason expects the group's first rule. The forty-folder
      // path uses this, so its 98-character rule need not be repeated in the table.
      std::string reason = c.reason.empty() && c.excluded ? g.rules.front() : c.reason;
      EXPECT_EQ(rule ? rule->line : "", reason) << g.what << ": " << c.path;
    }
  }
}

TEST(FilterRules, RunsOfDoubleStarAreMergedSoWorkIsBounded) {
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "**/";
  auto merged = filter::parse_rule(thirty + "deep.txt");
  auto single = filter::parse_rule("**/deep.txt");
  ASSERT_TRUE(merged.ok() && single.ok());
  EXPECT_EQ((*merged)->regex, (*single)->regex);
  EXPECT_EQ((*filter::parse_rule("a/**/**/**/b"))->regex, (*filter::parse_rule("a/**/b"))->regex);
  EXPECT_EQ((*filter::parse_rule("a/**/**"))->regex, (*filter::parse_rule("a/**"))->regex);
}

TEST(FilterRules, EmptyMatcherMatchesNothing) {
  // Without rules there is nothing to decide, for files and folders alike; build() returns this
  // same value on failure.
  filter::Matcher m;
  EXPECT_FALSE(filter::match_rules(m, "a", false));
  EXPECT_EQ(m.decide("a/b", true), nullptr);
}

// Rules translated by the caller: one RE2 refuses (a bad expression, or one past its memory budget) is left
// out and the others keep their order, the last match deciding.
TEST(FilterRules, TranslatedRulesThatRE2RefusesAreDropped) {
  filter::Matcher::Builder b;
  // Optional folders, then a name without a slash: "a/x.log" splits into "a/", "x" and ".log".
  EXPECT_TRUE(b.add_rule({"*.log", "(?:.*/)?[^/]*\\.log", false, false}));
  // The range runs backwards, from z to a, which is not a valid class.
  EXPECT_FALSE(b.add_rule({"[z-a]", "[z-a]", false, false}));
  // Three nested repeats ask for 1000 * 1000 * 1000, a billion copies of "a".
  EXPECT_FALSE(b.add_rule({"huge", "(?:(?:a{1000}){1000}){1000}", false, false}));
  EXPECT_TRUE(b.add_rule({"!keep.log", "keep\\.log", true, false}));
  auto m = b.build();
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  // Four rules were offered and two refused; a refusal does not make build() fail.
  EXPECT_EQ(m->size(), 2u);
  EXPECT_TRUE(filter::match_rules(*m, "a/x.log", false));
  // Both remaining rules match "keep.log". The re-including one was added last, so it wins.
  EXPECT_FALSE(filter::match_rules(*m, "keep.log", false));
}

// --- The same table against git ---------------------------------------------------------------------------

std::string shell_quote(const std::string& s) {
  // Between single quotes the shell takes every character literally except the quote itself. That
  // one closes the string, adds an escaped quote and opens a new string: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string run(const std::string& command) {
  std::string out;
  // Returns what the command wrote to standard output. A command that could not be started gives
  // "", the same as one that printed nothing, so callers cannot tell the two apart.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The exit status is dropped: git check-ignore exits with 1 when no path is ignored, which is
    // a normal answer for some groups.
    pclose(p);
  }
  return out;
}

TEST(FilterRules, GitAgreesWhereItShould) {
  // The shell's "not found" message goes to standard error, which is discarded, so a missing git
  // shows as empty output.
  if (run("git --version 2>/dev/null").empty()) GTEST_SKIP() << "git is not installed";
  // Keeps the machine's system and user git settings, which could name further ignore files, out
  // of the answers.
  const std::string env = "env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null HOME=/nonexistent ";
  for (const Group& g : groups()) {
    TempDir repo;
    ASSERT_TRUE(repo.ok());
    run(env + "git init -q " + shell_quote(repo.path()) + " 2>&1");
    std::string text;
    for (const auto& r : g.rules) text += r + "\n";
    write_file(repo / ".gitignore", text);
    std::string args;
    std::vector<const PathCase*> asked;
    for (const PathCase& c : g.cases) {
      if (c.git == Git::Skip) continue;
      std::error_code ec;
      // The items must really exist with the right type, because git looks on disk to learn
      // whether "bin" is a folder that "bin/" applies to.
      if (c.dir) {
        fs::create_directories(repo / c.path, ec);
      } else if (!fs::exists(repo / c.path, ec)) {
        write_file(repo / c.path, "");
      }
      args += c.path;
      // Appended as a single char; the literal "\0" would count as an empty string and add
      // nothing. With -z git reads NUL-separated paths and prints names such as "café" unquoted.
      args += '\0';
      asked.push_back(&c);
    }
    // Kept inside .git so that the list does not become an item of the work tree.
    write_file(repo / ".git" / "vl-paths", args);
    const std::string out = run("cd " + shell_quote(repo.path()) + " && " + env +
                                "git check-ignore --no-index -z --stdin < .git/vl-paths 2>/dev/null");
    std::set<std::string> ignored;
    // Splits at the NULs: "a\0b\0" gives "a" from 0 to 1 and "b" from 2 to 3, then start is 4, the
    // size, and the loop ends without adding an empty name.
    for (std::size_t start = 0; start < out.size();) {
      std::size_t end = out.find('\0', start);
      if (end == std::string::npos) end = out.size();
      ignored.insert(out.substr(start, end - start));
      start = end + 1;
    }
    for (const PathCase* c : asked) {
      const bool git_excluded = ignored.count(c->path) > 0;
      // A documented divergence must really diverge: git has to list "logs/wanted.txt", which the
      // matcher keeps. If git came to agree, the case would fail and its mark would need changing.
      const bool expected = c->git == Git::Same ? c->excluded : !c->excluded;
      EXPECT_EQ(git_excluded, expected) << g.what << ": " << c->path << (c->dir ? "/" : "");
    }
  }
}

}  // namespace
