/*
 * Exercises fsutil::Root, which resolves relative paths beneath one opened folder and refuses to
 * pass through symbolic links on the way. A lookup with parent() gives the open parent folder and
 * the last name, and the *_at functions then act on that pair. The fixture puts a folder beside
 * the root with links leading to it, so a test can show that nothing outside was read, created or
 * removed. The sync-path calls are strict about names, while the checked_ variants accept more
 * spellings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "fsutil/files.hpp"
#include "fsutil/meta.hpp"
#include "fsutil/root.hpp"
#include "fsutil/tree.hpp"
#include "fsutil_temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// root/ holds docs/a.txt, docs/last -> a.txt, out -> ../outside (a folder outside the root),
// docs/up -> .. and file.txt; outside/ holds secret.txt.
class FsutilRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    write_file(dir_ / "root" / "docs" / "a.txt", "inside");
    write_file(dir_ / "root" / "file.txt", "f");
    write_file(dir_ / "outside" / "secret.txt", "secret");
    // A link's target is resolved from the folder holding the link, so this leads to the folder
    // beside root/.
    fs::create_symlink("../outside", dir_ / "root" / "out");
    fs::create_symlink("a.txt", dir_ / "root" / "docs" / "last");
    fs::create_symlink("..", dir_ / "root" / "docs" / "up");
    auto root = fsutil::Root::open(dir_ / "root");
    ASSERT_TRUE(root.ok());
    root_.emplace(std::move(root).value());
  }
  // Declared before root_, so it is destroyed after it: the root is closed before its folder is
  // deleted.
  TempDir dir_;
  std::optional<fsutil::Root> root_;
};

TEST_F(FsutilRoot, ReachesItemsByTheirSyncPath) {
  // Only the parent folder is opened; the last name is handed back unresolved.
  auto parent = root_->parent("docs/a.txt");
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(parent->name, "a.txt");
  EXPECT_EQ(*fsutil::read_range_at(parent->at(), 0, 100), std::vector<std::uint8_t>({'i', 'n', 's', 'i', 'd', 'e'}));
  auto meta = root_->stat("docs/a.txt");
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->size, 6u);
  auto top = root_->stat("file.txt");
  ASSERT_TRUE(top.ok() && top->has_value());
  EXPECT_EQ((*top)->kind, wire::Kind::File);
  // A missing folder on the way counts as "no such item", but a file in a folder's place, as in
  // "file.txt/x", is an error.
  EXPECT_FALSE(root_->stat("docs/missing/x")->has_value());
  EXPECT_FALSE(root_->stat("missing")->has_value());
  EXPECT_TRUE(root_->stat("file.txt/x").error().is_io_errno(ENOTDIR));
  // There is no "a" in the root, yet the bad name is what gets reported, not the missing folder.
  EXPECT_EQ(root_->parent("a//b").error().to_string(), "a//b: bad component \"\"");
  EXPECT_EQ(root_->parent("../x").error().to_string(), "../x: bad component \"..\"");
}

TEST_F(FsutilRoot, SymlinkedParentIsRefused) {
  // The second path is refused at docs/up, even though that link leads back to the root itself.
  // The third would create a folder outside if create followed the link.
  for (const char* path : {"out/secret.txt", "docs/up/out/secret.txt", "out/new/deeper.txt"}) {
    for (bool create : {false, true}) {
      auto parent = root_->parent(path, create);
      ASSERT_FALSE(parent.ok()) << path;
      EXPECT_TRUE(parent.error().is_io_errno(ELOOP)) << path << ": " << parent.error().to_string();
    }
    EXPECT_TRUE(root_->stat(path).error().is_io_errno(ELOOP)) << path;
  }
  // dir() has to enter the last component as well, so a link is refused there, while stat("out")
  // describes it.
  EXPECT_TRUE(root_->dir("out").error().is_io_errno(ELOOP));
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "new"));  // nothing was created through the link
  EXPECT_EQ(read_file(dir_ / "outside" / "secret.txt"), "secret");
}

TEST_F(FsutilRoot, LinkAsLastComponentIsHandledAsALink) {
  auto meta = root_->stat("out");
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->kind, wire::Kind::Symlink);
  auto last = root_->parent("docs/last");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*fsutil::read_link_at(last->at()), "a.txt");
  // Reading content through the link is refused; it does not return the bytes of a.txt.
  EXPECT_TRUE(fsutil::read_range_at(last->at(), 0, 10).error().is_io_errno(ELOOP));

  auto out = root_->parent("out");
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(fsutil::remove_tree_at(out->at()).ok());
  // symlink_status looks at the link itself, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "root" / "out")));
  EXPECT_EQ(read_file(dir_ / "outside" / "secret.txt"), "secret");
}

TEST_F(FsutilRoot, CreatesFoldersAndMovesBeneathTheRoot) {
  // With create set, the missing folders new and deep are made, but not b.txt.
  auto target = root_->parent("new/deep/b.txt", true);
  ASSERT_TRUE(target.ok());
  EXPECT_TRUE(fs::is_directory(dir_ / "root" / "new" / "deep"));
  auto source = root_->parent("docs/a.txt");
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(fsutil::move_at(source->at(), target->at()).ok());
  EXPECT_EQ(read_file(dir_ / "root" / "new" / "deep" / "b.txt"), "inside");
  EXPECT_FALSE(fs::exists(dir_ / "root" / "docs" / "a.txt"));

  // A whole-file write: a temporary name beside the target, then one rename.
  const std::string temp = fsutil::temp_name(".vl-");
  // O_EXCL makes the open fail if the name is already taken, so an existing file is not
  // overwritten.
  fsutil::UniqueFd fd(::openat(target->dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::write(fd.get(), "new", 3), 3);
  fd.reset();
  // Both names are relative to the same open folder. The rename replaces b.txt in one step, so a
  // reader finds either "inside" or "new", not a half-written file.
  ASSERT_EQ(::renameat(target->dir.get(), temp.c_str(), target->dir.get(), target->name.c_str()), 0);
  EXPECT_EQ(read_file(dir_ / "root" / "new" / "deep" / "b.txt"), "new");

  // The empty path stands for the root itself.
  auto whole = root_->dir("");
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(fsutil::stat_at({whole->get(), "file.txt"})->has_value());
}

// Paths checked by the caller's own rules: any name on disk, empty pieces skipped for the lookup, and the same
// refusal of links and of "." and ".." on the way.
TEST_F(FsutilRoot, CheckedPathsTakeAnyNameAndSkipEmptyPieces) {
  write_file(dir_ / "root" / "caf\xC3\xA9 \xFF" / "x", "not a sync path");  // not UTF-8: no sync path reaches it
  auto odd = root_->checked_parent("caf\xC3\xA9 \xFF//x");
  ASSERT_TRUE(odd.ok()) << odd.error().to_string();
  EXPECT_EQ(odd->name, "x");
  EXPECT_EQ(*fsutil::read_range_at(odd->at(), 0, 3), std::vector<std::uint8_t>({'n', 'o', 't'}));
  // The empty piece after the last slash is skipped, so the name is "a.txt"; the slash does not
  // demand a folder.
  auto trailing = root_->checked_parent("docs/a.txt/");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing->name, "a.txt");
  EXPECT_TRUE(root_->checked_dir("docs//").ok());
  EXPECT_TRUE(root_->checked_dir("").ok());

  EXPECT_TRUE(root_->checked_parent("out/secret.txt").error().is_io_errno(ELOOP));
  EXPECT_TRUE(root_->checked_dir("out", true).error().is_io_errno(ELOOP));
  // "docs/../file.txt" would end up inside the root and is still refused. "" and "//" leave no
  // last name to return, though checked_dir("") is accepted because it needs none.
  for (const char* path : {"docs/../file.txt", "docs/..", "./docs/a.txt", "", "//"}) {
    auto parent = root_->checked_parent(path);
    ASSERT_FALSE(parent.ok()) << path;
    // A path refused for its form is Invalid, unlike a link met on disk, which gives ELOOP.
    EXPECT_EQ(parent.error().kind(), error::Error::Kind::Invalid) << path;
  }
  EXPECT_EQ(root_->checked_dir("docs/..").error().kind(), error::Error::Kind::Invalid);
}

}  // namespace
