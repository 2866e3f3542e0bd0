#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fsutil/meta.hpp"
#include "fsutil/tree.hpp"
#include "fsutil_temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// a/x.txt (0640), a/sub/y.txt, a/link -> sub (a link to a folder), a/empty/
void make_tree(const fs::path& a) {
  write_file(a / "x.txt", "x");
  fs::permissions(a / "x.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write_file(a / "sub" / "y.txt", "yy");
  fs::create_symlink("sub", a / "link");
  fs::create_directory(a / "empty");
}

void expect_tree(const fs::path& a) {
  EXPECT_EQ(read_file(a / "x.txt"), "x");
  EXPECT_EQ(fs::status(a / "x.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(read_file(a / "sub" / "y.txt"), "yy");
  EXPECT_TRUE(fs::is_symlink(a / "link"));
  EXPECT_EQ(fs::read_symlink(a / "link"), fs::path("sub"));
  EXPECT_TRUE(fs::is_directory(a / "empty"));
}

TEST(FsutilTree, NamesOfAnOpenFolder) {
  TempDir t;
  make_tree(t.path() / "a");
  fsutil::UniqueFd dir(::open((t.path() / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto names = fsutil::list_names_at(dir.get());
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"empty", "link", "sub", "x.txt"}));

  fsutil::UniqueFd file(::open((t.path() / "a" / "x.txt").c_str(), O_PATH | O_CLOEXEC));
  auto refused = fsutil::list_names_at(file.get());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_io_errno(ENOTDIR));
}

TEST(FsutilTree, RemoveTree) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  make_tree(dir / "a");
  fs::create_symlink(dir / "a", dir / "to-a");
  EXPECT_TRUE(fsutil::remove_tree(dir / "to-a").ok());  // the link goes, the folder it names stays
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "to-a")));
  EXPECT_TRUE(fs::exists(dir / "a" / "sub" / "y.txt"));
  EXPECT_TRUE(fsutil::remove_tree(dir / "a").ok());
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fsutil::remove_tree(dir / "missing").ok());
  write_file(dir / "f", "f");
  EXPECT_TRUE(fsutil::remove_tree(dir / "f").ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FsutilTree, CopyTreeKeepsLinksAndModes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  make_tree(dir / "a");
  ASSERT_TRUE(fsutil::copy_tree(dir / "a", dir / "new" / "parents" / "b").ok());
  expect_tree(dir / "new" / "parents" / "b");
  expect_tree(dir / "a");
}

TEST(FsutilTree, MoveAcrossFoldersCreatesParents) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  make_tree(dir / "a");
  auto before = fsutil::stat(dir / "a");
  ASSERT_TRUE(fsutil::move_path(dir / "a", dir / "p" / "q" / "b").ok());
  EXPECT_FALSE(fs::exists(dir / "a"));
  expect_tree(dir / "p" / "q" / "b");
  EXPECT_EQ((*fsutil::stat(dir / "p" / "q" / "b"))->inode, (*before)->inode);  // a rename, not a copy
}

// A rename that fails for another reason than EXDEV is reported, and nothing is copied.
TEST(FsutilTree, MoveIntoItsOwnSubfolderIsRefusedWithoutCopying) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  make_tree(dir / "a");
  auto r = fsutil::move_path(dir / "a", dir / "a" / "sub" / "inner");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_io_errno(EINVAL)) << r.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "a" / "sub" / "inner"));
  expect_tree(dir / "a");

  write_file(dir / "file", "f");
  fs::create_directory(dir / "full");
  write_file(dir / "full" / "keep", "k");
  auto over = fsutil::move_path(dir / "file", dir / "full");
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().is_io_errno(EISDIR)) << over.error().to_string();
  EXPECT_EQ(read_file(dir / "file"), "f");
}

// Another file system for the EXDEV fallback: /dev/shm when it is a different device from the temp folder.
std::optional<fs::path> other_volume(const fs::path& here) {
  struct ::stat a {}, b {};
  if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0) return std::nullopt;
  if (a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0) return std::nullopt;
  return fs::path("/dev/shm");
}

TEST(FsutilTree, MoveAcrossVolumesCopiesThenRemoves) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto volume = other_volume(dir.path());
  if (!volume) GTEST_SKIP() << "no second file system (/dev/shm on another device) to move across";
  TempDir other(*volume);
  ASSERT_TRUE(other.ok());
  make_tree(dir / "a");
  ASSERT_TRUE(fsutil::move_path(dir / "a", other / "deep" / "b").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a")));
  expect_tree(other / "deep" / "b");

  write_file(other / "f.txt", "single");
  ASSERT_TRUE(fsutil::move_path(other / "f.txt", dir / "f.txt").ok());
  EXPECT_EQ(read_file(dir / "f.txt"), "single");
  EXPECT_FALSE(fs::exists(other / "f.txt"));
}

// A named pipe has no content to copy: the cross-volume move stops there, keeps the partial copy and leaves
// the source whole.
TEST(FsutilTree, FailedCrossVolumeCopyLeavesTheSourceUntouched) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto volume = other_volume(dir.path());
  if (!volume) GTEST_SKIP() << "no second file system (/dev/shm on another device) to move across";
  TempDir other(*volume);
  ASSERT_TRUE(other.ok());
  make_tree(dir / "a");
  ASSERT_EQ(::mkfifo((dir / "a" / "pipe").c_str(), 0600), 0);
  auto r = fsutil::move_path(dir / "a", other / "b");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_io_errno(EOPNOTSUPP)) << r.error().to_string();
  EXPECT_TRUE(fs::is_directory(other / "b"));  // the partial copy stays
  EXPECT_FALSE(fs::exists(other / "b" / "pipe"));
  expect_tree(dir / "a");
  EXPECT_TRUE(fs::is_fifo(dir / "a" / "pipe"));
}

// The no-replace move: an existing file, empty folder or link at the destination stays, EEXIST is returned and
// the source stays; a free destination takes the item by rename.
TEST(FsutilTree, MoveWithoutReplacingRefusesAnyExistingDestination) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  write_file(dir / "src", "source");
  write_file(dir / "file", "kept");
  fs::create_directory(dir / "empty");
  fs::create_symlink("nowhere", dir / "link");
  for (const char* existing : {"file", "empty", "link"}) {
    auto r = fsutil::move_noreplace_at({AT_FDCWD, (dir / "src").native()}, {AT_FDCWD, (dir / existing).native()});
    ASSERT_FALSE(r.ok()) << existing;
    EXPECT_TRUE(r.error().is_io_errno(EEXIST)) << existing << ": " << r.error().to_string();
  }
  EXPECT_EQ(read_file(dir / "src"), "source");
  EXPECT_EQ(read_file(dir / "file"), "kept");
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
  EXPECT_EQ(fs::read_symlink(dir / "link"), fs::path("nowhere"));

  make_tree(dir / "a");
  ASSERT_TRUE(fsutil::move_noreplace_at({AT_FDCWD, (dir / "a").native()}, {AT_FDCWD, (dir / "b").native()}).ok());
  expect_tree(dir / "b");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

// Across volumes the copy makes its top item exclusively: an existing destination of each kind stays untouched
// and the source stays whole; a free one gets the copy and the source goes.
TEST(FsutilTree, MoveWithoutReplacingAcrossVolumes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto volume = other_volume(dir.path());
  if (!volume) GTEST_SKIP() << "no second file system (/dev/shm on another device) to move across";
  TempDir other(*volume);
  ASSERT_TRUE(other.ok());
  make_tree(dir / "a");
  write_file(dir / "f", "file");
  fs::create_symlink("target", dir / "l");
  write_file(other / "taken" / "keep", "k");
  write_file(other / "taken-file", "k");
  for (const char* source : {"a", "f", "l"}) {
    for (const char* taken : {"taken", "taken-file"}) {
      auto r = fsutil::move_noreplace_at({AT_FDCWD, (dir / source).native()}, {AT_FDCWD, (other / taken).native()});
      ASSERT_FALSE(r.ok()) << source << " onto " << taken;
      EXPECT_TRUE(r.error().is_io_errno(EEXIST)) << r.error().to_string();
    }
  }
  EXPECT_EQ(read_file(other / "taken" / "keep"), "k");
  EXPECT_EQ(read_file(other / "taken-file"), "k");
  expect_tree(dir / "a");

  ASSERT_TRUE(fsutil::move_noreplace_at({AT_FDCWD, (dir / "a").native()}, {AT_FDCWD, (other / "b").native()}).ok());
  expect_tree(other / "b");
  EXPECT_FALSE(fs::exists(dir / "a"));
  ASSERT_TRUE(fsutil::move_noreplace_at({AT_FDCWD, (dir / "l").native()}, {AT_FDCWD, (other / "l").native()}).ok());
  EXPECT_EQ(fs::read_symlink(other / "l"), fs::path("target"));

  // A copy that fails after making its top folder takes that folder away again, and says it arrived.
  make_tree(dir / "p");
  ASSERT_EQ(::mkfifo((dir / "p" / "pipe").c_str(), 0600), 0);
  bool arrived = false;
  auto r = fsutil::move_noreplace_at({AT_FDCWD, (dir / "p").native()}, {AT_FDCWD, (other / "p").native()}, &arrived);
  EXPECT_TRUE(r.error().is_io_errno(EOPNOTSUPP)) << r.error().to_string();
  EXPECT_FALSE(fs::exists(other / "p"));
  EXPECT_TRUE(arrived);
  expect_tree(dir / "p");
  // One refused before anything was made says nothing arrived.
  arrived = true;
  EXPECT_FALSE(fsutil::move_noreplace_at({AT_FDCWD, (dir / "f").native()}, {AT_FDCWD, (other / "taken").native()}, &arrived).ok());
  EXPECT_FALSE(arrived);
}

// The copy that never replaces: each kind of existing destination stays untouched; a free one gets the copy
// (a link as a link), the source stays; a copy that fails after making its top folder takes it away again.
TEST(FsutilTree, CopyWithoutReplacing) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  make_tree(dir / "a");
  write_file(dir / "file", "kept");
  fs::create_symlink("nowhere", dir / "link");
  for (const char* existing : {"file", "link"}) {
    for (const char* source : {"a", "file", "link"}) {
      if (std::string(source) == existing) continue;
      auto r = fsutil::copy_noreplace_at({AT_FDCWD, (dir / source).native()}, {AT_FDCWD, (dir / existing).native()});
      ASSERT_FALSE(r.ok()) << source << " onto " << existing;
      EXPECT_TRUE(r.error().is_io_errno(EEXIST)) << r.error().to_string();
    }
  }
  EXPECT_EQ(read_file(dir / "file"), "kept");
  EXPECT_EQ(fs::read_symlink(dir / "link"), fs::path("nowhere"));

  ASSERT_TRUE(fsutil::copy_noreplace_at({AT_FDCWD, (dir / "a").native()}, {AT_FDCWD, (dir / "b").native()}).ok());
  expect_tree(dir / "b");
  expect_tree(dir / "a");
  ASSERT_TRUE(fsutil::copy_noreplace_at({AT_FDCWD, (dir / "link").native()}, {AT_FDCWD, (dir / "l2").native()}).ok());
  EXPECT_EQ(fs::read_symlink(dir / "l2"), fs::path("nowhere"));

  make_tree(dir / "p");
  ASSERT_EQ(::mkfifo((dir / "p" / "pipe").c_str(), 0600), 0);
  auto r = fsutil::copy_noreplace_at({AT_FDCWD, (dir / "p").native()}, {AT_FDCWD, (dir / "q").native()});
  EXPECT_TRUE(r.error().is_io_errno(EOPNOTSUPP)) << r.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "q"));
}

}  // namespace
