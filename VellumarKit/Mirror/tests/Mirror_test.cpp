// The mirror on real folders: path checks, listings, the tree walk, writes, links, moves and removals, and a
// link in the mirror that points at a folder outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"
#include "VellumarKit/Mirror/Mirror.hpp"

using namespace vellumar::kit;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the entries, so a comparison with its result checks sorting as well as
// membership.
std::vector<std::string> pathsOf(const std::vector<LocalEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
}
// The errno of a FileError thrown by `body`, 0 when nothing was thrown.
template <class F>
int errnoOf(F&& body) {
    // Only FileError is caught. A MirrorError leaves the function and gtest reports it as a
    // failure, so a result of 0 can't hide a refused path.
    try {
        body();
    } catch (const platform::files::FileError& e) {
        return e.code();
    }
    return 0;
}

// The mirror is a subfolder of the temporary folder, which leaves room beside it for source files
// and for the folder outside. The member temp has to stay declared before mirror, because members
// are initialised in that order and the mirror's path is built from temp.
class MirrorTest : public ::testing::Test {
protected:
    TempFolder temp;
    Mirror mirror{temp / "mirror"};
    void SetUp() override { mirror.prepare(); }
    // Joins the path without Mirror::checked, so the tests set up and inspect the disk
    // independently of the code they test. An empty rel gives the mirror's root.
    fs::path at(const std::string& rel) const { return temp / "mirror" / rel; }
};

TEST(MirrorPaths, CheckAcceptsNamesAndRefusesDotComponents) {
    // Only a component that is exactly "." or ".." is refused. Longer runs of dots, dots inside a
    // name and empty components, as in "a//b", pass and come back unchanged.
    for (const char* good : {"", "a", "a/b", "a//b", "a/", "a..b", ".hidden", "...", "a/.b."}) {
        EXPECT_EQ(Mirror::checked(good), good);
    }
    for (const char* bad : {"/a", "/", ".", "..", "a/./b", "a/..", "../x", "a/b/.", "./"}) {
        try {
            Mirror::checked(bad);
            ADD_FAILURE() << bad << " passed";
        } catch (const MirrorError& e) {
            // The whole error is compared, so it has to carry the refused path exactly as it was
            // given.
            EXPECT_EQ(e, MirrorError::badPath(bad));
        }
    }
    Mirror m("/m");
    EXPECT_EQ(m.url(""), fs::path("/m"));
    EXPECT_EQ(m.url("a/b"), fs::path("/m/a/b"));
    // For a refused path the two queries exists and symlinkTarget answer false and none, while
    // entry, entries, remove and move throw. The move case has its bad path second, which shows
    // that the destination is checked too.
    EXPECT_FALSE(m.exists("../etc"));
    EXPECT_EQ(m.symlinkTarget("a/../b"), std::nullopt);
    EXPECT_THROW(m.entry("a/.."), MirrorError);
    EXPECT_THROW(m.entries(".."), MirrorError);
    EXPECT_THROW(m.remove("..", true), MirrorError);
    EXPECT_THROW(m.move("a", "b/.."), MirrorError);
}

TEST_F(MirrorTest, ListingsSortNamesAndLeaveOutJunkAndNonUtf8Names) {
    // Of these ten names only "b", "A" and "a" may be listed. The same names go into "f" with two
    // bytes instead of one, so the size checked below also shows which of the two files was read.
    for (const char* name : {".DS_Store", "._x", "Icon\r", "a.swp", "b~", "c.tmp", "b", "A", "a", "bad\xFF"}) {
        writeFile(at(name), "1");
        writeFile(at(std::string("f/") + name), "22");
    }
    fs::create_directory(at("f/sub"));
    // Names sort by byte value, capitals before small letters: "A" is 0x41 and "a" is 0x61.
    EXPECT_EQ(pathsOf(mirror.entries("")), (std::vector<std::string>{"A", "a", "b", "f"}));
    auto inF = mirror.entries("f");
    EXPECT_EQ(pathsOf(inF), (std::vector<std::string>{"f/A", "f/a", "f/b", "f/sub"}));
    EXPECT_EQ(inF[0].size, 2u);
    EXPECT_TRUE(inF[3].isDir);
    EXPECT_EQ(inF[3].size, std::nullopt);
    ASSERT_TRUE(inF[0].modified);
    // A single lookup and a listing have to describe the same item identically, modification time
    // included.
    EXPECT_EQ(mirror.entry("f/A"), inF[0]);
    EXPECT_TRUE(mirror.entries("missing").empty());
    EXPECT_TRUE(mirror.entries("f/a").empty());  // a file is no folder
    // The empty path stands for the mirror's root, which has an entry of its own.
    auto root = mirror.entry("");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isDir);
    EXPECT_EQ(mirror.entry("missing/x"), std::nullopt);
    EXPECT_TRUE(Mirror("/nonexistent-mirror").entries("").empty());
}

TEST_F(MirrorTest, TreeWalkSkipsExcludedFoldersAndSortsByFullPath) {
    writeFile(at("a.txt"), "x");
    writeFile(at("a/b"), "x");
    writeFile(at("a/c/d"), "x");
    writeFile(at("skip/inner"), "x");
    writeFile(at("a/.DS_Store"), "x");
    // The filter gets the path relative to the mirror. Returning true for "skip" leaves out the
    // folder itself and, because the walk does not go into it, "skip/inner" too.
    auto all = mirror.allEntries([](const std::string& path, bool isDir) { return isDir && path == "skip"; });
    // The order is that of the full path strings, not of a depth-first walk: "a.txt" comes between
    // "a" and "a/b" because "." is 0x2E and "/" is 0x2F. Output in plain walk order would put
    // "a/b" before "a.txt".
    EXPECT_EQ(pathsOf(all), (std::vector<std::string>{"a", "a.txt", "a/b", "a/c", "a/c/d"}));
    // A null filter excludes nothing, and a root that does not exist gives an empty list instead
    // of an error.
    EXPECT_TRUE(Mirror(temp / "none").allEntries(nullptr).empty());
}

TEST_F(MirrorTest, RemovalOfMissingItemsFoldersAndJunk) {
    // Removing what is not there succeeds, even when its parent folder is missing as well.
    EXPECT_NO_THROW(mirror.remove("missing/x", false));
    writeFile(at("f/.DS_Store"), "");
    // Listings leave .DS_Store out, yet it still counts as content here. A folder whose listing is
    // empty can therefore refuse a removal that is not recursive.
    try {
        mirror.remove("f", false);
        ADD_FAILURE() << "a folder holding .DS_Store was removed";
    } catch (const MirrorError& e) {
        EXPECT_EQ(e, MirrorError::notEmpty("f"));
    }
    EXPECT_TRUE(fs::exists(at("f/.DS_Store")));
    mirror.remove("f", true);
    EXPECT_FALSE(fs::exists(at("f")));
    fs::create_directory(at("empty"));
    mirror.remove("empty/", false);
    EXPECT_FALSE(fs::exists(at("empty")));
    // The root itself can't be removed, even recursively.
    EXPECT_EQ(errnoOf([&] { mirror.remove("", true); }), EBUSY);
    EXPECT_TRUE(fs::is_directory(at("")));
}

TEST_F(MirrorTest, WritesReplaceThroughATemporaryNameAndCreateFolders) {
    writeFile(temp / "source", "new content");
    writeFile(at("old.txt"), "old");
    mirror.write(temp / "source", "old.txt");
    EXPECT_EQ(readFile(at("old.txt")), "new content");
    mirror.write(temp / "source", "deep/er/new.txt");
    EXPECT_EQ(readFile(at("deep/er/new.txt")), "new content");
    fs::create_directories(at("folder/x"));
    // Any errno will do here, since the point is that a file does not take the place of a folder
    // that has content.
    EXPECT_NE(errnoOf([&] { mirror.write(temp / "source", "folder"); }), 0);
    EXPECT_EQ(errnoOf([&] { mirror.write(temp / "missing-source", "y.txt"); }), ENOENT);
    // Two writes have succeeded and two have failed by now, and none may leave its temporary file.
    // The check walks the disk directly because the mirror's own listings leave out .tmp names and
    // would hide a leftover.
    std::vector<std::string> left;
    for (auto& e : fs::recursive_directory_iterator(at(""))) left.push_back(e.path().filename());
    for (const auto& name : left) EXPECT_FALSE(name.ends_with(".tmp")) << name;

    mirror.createDirectory("made/here");
    EXPECT_TRUE(fs::is_directory(at("made/here")));
    // "old.txt" is a regular file, so it can't serve as a parent folder.
    EXPECT_EQ(errnoOf([&] { mirror.createDirectory("old.txt/inner"); }), ENOTDIR);
}

TEST_F(MirrorTest, LinksAreMadeOverExistingOnesAndReadBack) {
    mirror.createSymlink("l", "first");
    // The second call replaces the first link. A link's target is stored as plain text and is not
    // held to the path rules: ".." and spaces come back unchanged.
    mirror.createSymlink("l", "../../some where");
    EXPECT_EQ(fs::read_symlink(at("l")), fs::path("../../some where"));
    EXPECT_EQ(mirror.symlinkTarget("l"), "../../some where");
    mirror.createSymlink("in/new/l2", "x");
    EXPECT_EQ(mirror.symlinkTarget("in/new/l2"), "x");
    writeFile(at("plain"), "p");
    EXPECT_EQ(mirror.symlinkTarget("plain"), std::nullopt);
    EXPECT_EQ(mirror.symlinkTarget("missing"), std::nullopt);
    auto link = mirror.entry("l");
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->isDir);
}

TEST_F(MirrorTest, MovesNeverReplace) {
    writeFile(at("a.txt"), "a");
    writeFile(at("b.txt"), "b");
    fs::create_directory(at("empty"));
    // A plain POSIX rename would silently replace "b.txt". Both a file and an empty folder at the
    // destination have to give EEXIST and leave the source where it was.
    for (const char* taken : {"b.txt", "empty"}) {
        EXPECT_EQ(errnoOf([&] { mirror.move("a.txt", taken); }), EEXIST) << taken;
    }
    EXPECT_EQ(readFile(at("a.txt")), "a");
    EXPECT_EQ(readFile(at("b.txt")), "b");
    // Missing parent folders of the destination are created on the way.
    mirror.move("a.txt", "new/folder/a.txt");
    EXPECT_EQ(readFile(at("new/folder/a.txt")), "a");
    EXPECT_FALSE(fs::exists(at("a.txt")));
    EXPECT_EQ(errnoOf([&] { mirror.move("gone", "somewhere"); }), ENOENT);
}

// A link "a" to a folder outside the mirror: nothing below it is reached, and removing it removes the link.
TEST_F(MirrorTest, ALinkOnTheWayFailsTheOperationWithoutTouchingTheOutside) {
    writeFile(temp / "outside" / "x", "outside");
    fs::create_symlink(temp / "outside", at("a"));
    writeFile(temp / "source", "s");
    writeFile(at("f"), "f");
    // Compares the names as well as the content, so a file added outside would show up just like a
    // changed or deleted one.
    auto untouched = [&] {
        EXPECT_EQ(readFile(temp / "outside" / "x"), "outside");
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(temp / "outside")) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"x"});
    };

    // Queries that would pass through the link find nothing, while the changing operations further
    // down fail with ELOOP.
    EXPECT_EQ(mirror.entry("a/x"), std::nullopt);
    EXPECT_FALSE(mirror.exists("a/x"));
    EXPECT_TRUE(mirror.entries("a").empty());
    // In ordinary path resolution a trailing slash follows a link to its folder. Here the listing
    // has to stay empty all the same.
    EXPECT_TRUE(mirror.entries("a/").empty());
    EXPECT_EQ(mirror.symlinkTarget("a/x"), std::nullopt);
    EXPECT_EQ(errnoOf([&] { mirror.write(temp / "source", "a/x"); }), ELOOP);
    // The folder "a/new" does not exist, so creating missing parents without checking for links
    // would make it outside the mirror.
    EXPECT_EQ(errnoOf([&] { mirror.write(temp / "source", "a/new/y"); }), ELOOP);
    // The link is tried on both sides of a move: as the destination's parent here and as the
    // source's parent in the next check.
    EXPECT_EQ(errnoOf([&] { mirror.move("f", "a/x"); }), ELOOP);
    EXPECT_EQ(errnoOf([&] { mirror.move("a/x", "g"); }), ELOOP);
    EXPECT_EQ(errnoOf([&] { mirror.createSymlink("a/x", "t"); }), ELOOP);
    EXPECT_EQ(errnoOf([&] { mirror.createDirectory("a/new"); }), ELOOP);
    EXPECT_EQ(errnoOf([&] { mirror.remove("a/x", true); }), ELOOP);
    EXPECT_EQ(errnoOf([&] { mirror.remove("a/x", false); }), ELOOP);
    untouched();
    EXPECT_EQ(readFile(at("f")), "f");
    EXPECT_FALSE(fs::exists(at("g")));

    auto link = mirror.entry("a");
    ASSERT_TRUE(link);
    // The link points at a folder, so false shows that the entry describes the link and not its
    // target.
    EXPECT_FALSE(link->isDir);
    // The walk lists the link as an item but does not enter it, or "a/x" would appear.
    EXPECT_EQ(pathsOf(mirror.allEntries(nullptr)), (std::vector<std::string>{"a", "f"}));
    mirror.remove("a", false);
    // symlink_status looks at the link itself. A plain exists follows links and would also report
    // false for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("a"))));
    untouched();
}

}  // namespace
