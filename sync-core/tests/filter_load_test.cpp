/*
 * Checks how ignore rules from the built-in set, a shared .syncignore in the root and a local file
 * in the state folder combine, and which paths they leave out. The fixture writes these files into
 * a temporary folder, and load then reads them into a filter for one namespace. The filter is
 * asked about tables of paths, each with the answer expected for a file or a folder. Later rules
 * override earlier ones, except for a few paths that no rule brings back; a line that tries gets a
 * warning. What leaves the server is a separate question, answered without the local file.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "filter/filter.hpp"
#include "fsutil_temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

class FilterLoad : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  fs::path root() const { return dir_ / "root"; }
  // Depends on ns_, which load sets. Called before a load for another namespace, it still names
  // the file of the previous one.
  fs::path local() const { return filter::local_ignore(dir_ / "state", ns_); }
  // Sets the namespace before it asks for local(), so that the right local file is read. Without
  // with_local no path is passed, and a local file on disk has no effect. After a failed load the
  // test is marked as failed and goes on with an empty filter.
  filter::Filter load(const std::string& ns = "me", bool with_local = true) {
    ns_ = ns;
    fs::create_directories(root());
    auto f = filter::Filter::load_with(root(), ns, with_local ? std::optional<fs::path>(local()) : std::nullopt);
    EXPECT_TRUE(f.ok()) << f.error().to_string();
    return f.ok() ? *f : filter::Filter();
  }
  TempDir dir_;
  std::string ns_ = "me";
};

// The same path can have different answers as a file and as a folder, because some rules apply to
// folders only.
struct Case {
  std::string path;
  bool dir;
  bool ignored;
};

void expect_cases(const filter::Filter& f, const std::vector<Case>& cases, const std::string& what) {
  for (const Case& c : cases) {
    EXPECT_EQ(f.is_ignored(c.path, c.dir), c.ignored) << what << ": " << c.path << (c.dir ? "/" : "");
  }
}

TEST_F(FilterLoad, BuiltInRulesAndAlwaysExcludedPaths) {
  filter::Filter me = load("me");
  EXPECT_FALSE(me.organization());
  // Several names appear twice to separate folder from file: a .git folder is ignored, a .git file
  // is not. Files inside an ignored folder go with it, as src/build/o.o does. The organizations
  // folder counts only at the top, so a/organizations/x is kept, whereas worktrees folders are
  // excluded at any depth.
  expect_cases(me,
               {{".DS_Store", false, true},     {"a/.DS_Store", true, true},   {"a/._x", false, true},
                {"._", false, true},            {"x.swp", false, true},        {"notes~", false, true},
                {"a/.vl-0123.tmp", false, true}, {".git", true, true},         {".git", false, false},
                {"a/.git/config", false, true}, {"node_modules/x/y.js", false, true},
                {"target", true, true},         {"dist", true, true},          {"build", true, true},
                {"src/build/o.o", false, true}, {".next", true, true},         {"__pycache__/m.pyc", false, true},
                {"organizations", true, true},  {"organizations/x", false, true},
                {"a/organizations/x", false, false}, {"organizations", false, false},
                {"repos", true, false},         {"repos/a", false, false},
                {"Icon\r", false, true},        {"deep/Icon\r", false, true},  {"Icon", false, false},
                {"x/worktrees/a.txt", false, true}, {"worktrees", false, false}, {"worktrees", true, true},
                {"a/worktrees", true, true},    {"plain.txt", false, false},   {"build.txt", false, false}},
               "personal");
  // The two kinds of namespace mirror each other: the personal one leaves out organizations and
  // keeps repos, an organization does the reverse.
  filter::Filter org = load("acme");
  EXPECT_TRUE(org.organization());
  expect_cases(org,
               {{"organizations/x", false, false}, {"a/organizations/x", false, false},
                {"repos", true, true},             {"repos/a", false, true},
                {"repos", false, false},           {"x/repos/a", false, false},
                {"worktrees", true, true},         {"Icon\r", false, true}},
               "organisation");
  // These checks need no loaded filter; the first argument says whether the namespace is an
  // organization.
  EXPECT_TRUE(filter::is_always_excluded(true, "repos/a", false));
  EXPECT_FALSE(filter::is_always_excluded(false, "repos/a", false));
  EXPECT_TRUE(filter::is_always_excluded(false, "a/worktrees/b", false));
}

TEST_F(FilterLoad, SharedAndLocalRulesOverrideInOrder) {
  // The second line brings back a single file from a folder the built-in rules exclude, while its
  // neighbours stay out. In Git's ignore files this would have no effect, as an excluded folder
  // hides all that is in it.
  write_file(root() / ".syncignore", "*.bak\n!node_modules/keep.txt\n!dist/\nsecret/\n");
  write_file(local(), "!*.bak\nlocal-only.txt\n");
  filter::Filter f = load();
  expect_cases(f,
               {{"a.bak", false, false},                // the local file re-includes
                {"node_modules/keep.txt", false, false}, {"node_modules/other", false, true},
                {"dist/app.js", false, false},           {"secret/x", false, true},
                {"local-only.txt", false, true}},
               "all rules");
  EXPECT_TRUE(f.leaves_cloud("a.bak", false));  // local rules never change what leaves the server
  EXPECT_FALSE(f.leaves_cloud("local-only.txt", false));
  EXPECT_FALSE(f.leaves_cloud("node_modules/keep.txt", false));
  EXPECT_TRUE(f.leaves_cloud("secret", true));
  EXPECT_TRUE(f.leaves_cloud("worktrees", true));
  EXPECT_TRUE(f.warnings().empty());

  // The same files are on disk, but without the local rules the shared *.bak applies again.
  filter::Filter without_local = load("me", false);
  EXPECT_TRUE(without_local.is_ignored("a.bak", false));
  EXPECT_FALSE(without_local.is_ignored("local-only.txt", false));
}

TEST_F(FilterLoad, ByteOrderMarkInvalidUtf8AndOddFiles) {
  // The literal is split after the byte order mark because "f" is a hex digit and would be read as
  // part of the \xBF escape. The mark and the carriage return must both be dropped for "first" to
  // match.
  write_file(root() / ".syncignore", "\xEF\xBB\xBF" "first\r\nsecond\nbad\xFF\nafter\n");
  filter::Filter f = load();
  EXPECT_TRUE(f.is_ignored("first", false));
  EXPECT_TRUE(f.is_ignored("second", false));
  EXPECT_FALSE(f.is_ignored("after", false));  // reading stopped at the line that is not UTF-8
  EXPECT_TRUE(f.warnings().empty());

  fs::remove(root() / ".syncignore");
  fs::create_directories(root() / ".syncignore");
  fs::create_directories(local());  // a folder where the local file should be
  // A folder in place of either rules file counts as no file: the load succeeds, and the built-in
  // rules still hold.
  filter::Filter dirs = load();
  EXPECT_TRUE(dirs.is_ignored("x.swp", false));
  EXPECT_FALSE(dirs.is_ignored("first", false));
  // Equal counts mean that the local side added no rule.
  EXPECT_EQ(dirs.all_rules().size(), dirs.shared_rules().size());

  fs::remove_all(root() / ".syncignore");
  write_file(dir_ / "elsewhere", "linked\n");
  fs::create_symlink(dir_ / "elsewhere", root() / ".syncignore");  // followed: it names a regular file
  EXPECT_TRUE(load().is_ignored("linked", false));
}

TEST_F(FilterLoad, WarningsForLinesThatCannotBringBackExcludedPaths) {
  write_file(root() / ".syncignore",
             "!worktrees/\n!worktrees\n  !a/worktrees/b  \r\n!**/worktrees/**\n!/repos/\n!repos/x\n!repos/\n!/repos\n");
  const std::string file = (root() / ".syncignore").string();
  filter::Filter me = load("me");
  EXPECT_EQ(me.warnings(), (std::vector<std::string>{
                               file + " line 1: `!worktrees/` has no effect: worktrees/ folders are never synced",
                               file + " line 3: `!a/worktrees/b` has no effect: worktrees/ folders are never synced",
                               file + " line 4: `!**/worktrees/**` has no effect: worktrees/ folders are never synced",
                           }));
  EXPECT_TRUE(me.is_ignored("worktrees", true));  // the line stays in the rules, and loses

  // The path is worked out directly, since local() would still name the file of "me" at this
  // point.
  const fs::path acme_local = filter::local_ignore(dir_ / "state", "acme");
  write_file(acme_local, "!repos/a/worktrees/x\n");
  filter::Filter org = load("acme");
  const std::string why = " has no effect: an organization's repos/ folder is never synced";
  // Shared warnings come before local ones, and each file counts its own lines. The local line
  // names both repos and worktrees but yields one warning, with the repos reason.
  EXPECT_EQ(org.warnings(), (std::vector<std::string>{
                                file + " line 1: `!worktrees/` has no effect: worktrees/ folders are never synced",
                                file + " line 3: `!a/worktrees/b` has no effect: worktrees/ folders are never synced",
                                file + " line 4: `!**/worktrees/**` has no effect: worktrees/ folders are never synced",
                                file + " line 5: `!/repos/`" + why,
                                file + " line 6: `!repos/x`" + why,
                                acme_local.string() + " line 1: `!repos/a/worktrees/x`" + why,
                            }));
  EXPECT_TRUE(org.is_ignored("repos/x", false));
}

TEST(FilterNames, OsJunkAndLocalRulesPath) {
  // desktop.ini and Thumbs.db match in any letter case. A leading "._" is enough by itself, and
  // Icon counts only with the carriage return at its end.
  for (const char* name : {".DS_Store", "._x", "._", "Icon\r", "desktop.ini", "DESKTOP.INI", "Thumbs.db", "thumbs.DB"}) {
    EXPECT_TRUE(filter::is_os_junk(name)) << name;
  }
  // Near misses: a longer name, "._" in the middle, and a non-ASCII letter in place of the "u".
  for (const char* name : {"_", ".", ".DS_Store2", "Icon", "desktop.ini.txt", "th\xC3\xBC" "mbs.db", "a._x"}) {
    EXPECT_FALSE(filter::is_os_junk(name)) << name;
  }
  EXPECT_EQ(filter::local_ignore("/s", "me"), fs::path("/s/sync/me.ignore"));
}

}  // namespace
