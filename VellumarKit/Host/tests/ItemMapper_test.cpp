// Item mapping rules and the File Provider items made from engine items.
#include <gtest/gtest.h>

#include <filesystem>

#include "VellumarKit/Host/FileProviderItem.hpp"
#include "VellumarKit/Host/ItemMapper.hpp"

using namespace vellumar::kit;
using namespace platform::fileprovider;
using Ref = ItemMapper::Ref;

namespace {

// The file id is derived from the path ("docs/a" gives "f-docs/a"), so tests can predict
// identifiers. Time and hash are left for the test to set.
EngineItem file(std::string path, std::optional<std::uint64_t> size = std::nullopt) {
    EngineItem i;
    i.path = std::move(path);
    i.fileId = "f-" + i.path;
    i.kind = "file";
    i.size = size;
    i.version = 1;
    return i;
}

// Takes its id from file() in the same way. Both kind and isDir are set, since an item carries the
// two separately.
EngineItem folder(std::string path) {
    EngineItem i = file(std::move(path));
    i.kind = "dir";
    i.isDir = true;
    return i;
}

// Keeps the order of the items, so a comparison also checks sorting.
std::vector<std::string> paths(const std::vector<EngineItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.path);
    return out;
}

}  // namespace

TEST(ItemMapper, PathFunctions) {
    // A top-level path has the empty string as its parent, which stands for the root. join()
    // accepts it back without adding a leading slash.
    EXPECT_EQ(ItemMapper::parent("a"), "");
    EXPECT_EQ(ItemMapper::parent("a/b/c"), "a/b");
    EXPECT_EQ(ItemMapper::name("a/b/c"), "c");
    EXPECT_EQ(ItemMapper::name("abc"), "abc");
    EXPECT_EQ(ItemMapper::join("", "x"), "x");
    EXPECT_EQ(ItemMapper::join("a", "x"), "a/x");
}

TEST(ItemMapper, IdentifiersAndRefs) {
    // An empty file id counts as a missing one: both fall back to "path:" followed by the path.
    EXPECT_EQ(ItemMapper::identifier(std::string(""), "a"), "path:a");
    EXPECT_EQ(ItemMapper::identifier(std::nullopt, "a/b"), "path:a/b");
    EXPECT_EQ(ItemMapper::identifier(std::string("f1"), "a"), "f1");
    // The empty path is the root, and that takes precedence over a file id.
    EXPECT_EQ(ItemMapper::identifier(std::string("f1"), ""), rootContainer);
    EXPECT_EQ(ItemMapper::identifier(file("docs/a")), "f-docs/a");

    // The container identifiers and the "path:" prefix are matched exactly, and anything else is a
    // file id. "Path:a" is therefore a file id because of its capital, and a bare "path:" is a
    // path reference with an empty path, not the root.
    struct Case {
        std::string inner;
        Ref ref;
    } cases[] = {
        {rootContainer, {Ref::Case::root, ""}},
        {workingSetContainer, {Ref::Case::workingSet, ""}},
        {trashContainer, {Ref::Case::trash, ""}},
        {"path:", {Ref::Case::path, ""}},
        {"path:a/b", {Ref::Case::path, "a/b"}},
        {"f1", {Ref::Case::file, "f1"}},
        {"Path:a", {Ref::Case::file, "Path:a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ItemMapper::ref(c.inner), c.ref) << c.inner;
}

TEST(ItemMapper, PinnedFoldersAndJunkNames) {
    // The first path component decides, so a pinned folder and whatever lies below it are both
    // pinned.
    for (const char* path : {".claude", ".claude/x", ".codex/a/b", ".agents", ".grok/y", ".vl/z"}) {
        EXPECT_TRUE(ItemMapper::isPinned(path)) << path;
    }
    // A pinned name deeper in the tree does not count, nor does a longer name that merely starts
    // with one, such as ".claudex".
    for (const char* path : {"a/.claude/x", ".claudex", "docs", ""}) EXPECT_FALSE(ItemMapper::isPinned(path)) << path;
    // Junk is recognised by whole name, by the prefix "._" or by an ending. The "Icon" entry is
    // junk only with its trailing carriage return.
    for (const char* name : {".DS_Store", "._a", "a.swp", "notes~", "x.tmp", "Icon\r"}) {
        EXPECT_TRUE(ItemMapper::isJunk(name)) << name;
    }
    // Matching respects case and looks at the very end of the name, so "a.TMP" and "a.swp.txt" are
    // kept.
    for (const char* name : {"Icon", "a.TMP", "DS_Store", "a.swp.txt"}) EXPECT_FALSE(ItemMapper::isJunk(name)) << name;
}

TEST(ItemMapper, ContentPolicies) {
    // The two empty optionals are the explicit identifier and the capabilities; the final true
    // marks the item lazy.
    auto lazyItem = [](EngineItem e) { return FileProviderItem(std::move(e), rootContainer, std::nullopt, std::nullopt, true); };
    auto plainItem = [](EngineItem e) { return FileProviderItem(std::move(e), rootContainer); };
    // Pinning is decided first and overrides size, laziness and being a folder: 200,000,000 bytes
    // under .codex/ are still eager. Otherwise folders and lazy items are lazy, and files are
    // eager up to and including 100,000,000 bytes. An unknown size counts as small.
    struct Case {
        const char* what;
        FileProviderItem item;
        ContentPolicy policy;
    } cases[] = {
        {"at the eager limit", plainItem(file("a.bin", 100'000'000)), ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {"one byte above it", plainItem(file("a.bin", 100'000'001)), ContentPolicy::downloadLazily},
        {"no size", plainItem(file("a.bin")), ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {"a folder", plainItem(folder("docs")), ContentPolicy::downloadLazily},
        {"the root", FileProviderItem::root(), ContentPolicy::downloadLazily},
        {"lazy under .claude/", lazyItem(file(".claude/notes.md", 10)), ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {"lazy under docs/", lazyItem(file("docs/notes.md", 10)), ContentPolicy::downloadLazily},
        {"large under .codex/", plainItem(file(".codex/big.bin", 200'000'000)), ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {"a pinned folder", plainItem(folder(".claude")), ContentPolicy::downloadEagerlyAndKeepDownloaded},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.item.contentPolicy(), c.policy) << c.what;
        // The mapper's function sees only the engine item and cannot know the lazy flag. For the
        // 10-byte docs/notes.md it would answer eager, so lazy items are left out of this
        // comparison.
        if (!c.item.lazy()) {
            EXPECT_EQ(ItemMapper::contentPolicy(c.item.entry()), c.policy) << c.what;
        }
    }
}

TEST(ItemMapper, ContentTypes) {
    // Types for extensions come from this database; without it the PDF cases could not hold
    // whatever the mapper did.
    if (!std::filesystem::exists("/usr/share/mime/globs2")) GTEST_SKIP() << "no shared-mime-info database";
    // The kind is looked at before the extension, so this link and the folder "docs.pdf" do not
    // become PDFs.
    EngineItem link = file("docs/link.pdf");
    link.kind = "symlink";
    struct Case {
        EngineItem item;
        std::string type;
    } cases[] = {
        {file("docs/a.pdf"), "application/pdf"},
        {file("a.PDF"), "application/pdf"},
        {file("x"), "application/octet-stream"},
        {file("notes.unknown-extension"), "application/octet-stream"},
        {folder("docs.pdf"), "inode/directory"},
        {link, "inode/symlink"},
    };
    for (const auto& c : cases) EXPECT_EQ(ItemMapper::contentType(c.item).identifier(), c.type) << c.item.path;
}

TEST(FileProviderItem, VersionsFromHashOrSizeAndTime) {
    // Without a hash the content version is size, dash and time, here "12-1.5". The metadata
    // version is always path, bar and time, so a rename changes only the metadata part.
    EngineItem timed = file("docs/a.txt", 12);
    timed.mtime = 1.5;
    EXPECT_EQ(FileProviderItem(timed, rootContainer).itemVersion(), (ItemVersion{"12-1.5", "docs/a.txt|1.5"}));

    // A missing size is written as 0 and a missing time as 0.0, so the version strings are never
    // empty.
    EngineItem bare = file("b");
    EXPECT_EQ(FileProviderItem(bare, rootContainer).itemVersion(), (ItemVersion{"0-0.0", "b|0.0"}));

    EngineItem whole = file("c", 3);
    whole.mtime = 1700000000.0;
    // A hash replaces both size and time in the content version, while the metadata version still
    // carries the time.
    whole.hash = std::string(64, 'a');
    EXPECT_EQ(FileProviderItem(whole, rootContainer).itemVersion(), (ItemVersion{std::string(64, 'a'), "c|1700000000.0"}));

    EngineItem fine = file("d", 1);
    fine.mtime = 1700000000.25;
    EXPECT_EQ(FileProviderItem(fine, rootContainer).itemVersion().contentVersion, "1-1700000000.25");

    // Times are written with the fewest digits that identify the value, with ".0" added to whole
    // numbers. Exponents, of at least two digits, begin at 1e16 and below 0.0001. The text is part
    // of the version, so another format would make unchanged files look changed.
    struct Case {
        double mtime;
        const char* text;
    } cases[] = {{0.0, "0.0"}, {-0.0, "-0.0"}, {1.5, "1.5"}, {0.1, "0.1"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
                 {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {-3.0, "-3.0"}, {1.5e300, "1.5e+300"}};
    for (const auto& c : cases) {
        EngineItem timedOnly = file("t");
        timedOnly.mtime = c.mtime;
        EXPECT_EQ(FileProviderItem(timedOnly, rootContainer).itemVersion().metadataVersion, std::string("t|") + c.text);
    }

    // Only the content version is replaced by the given text; metadata version, parent and
    // identifier carry over from the original item.
    auto acknowledged = FileProviderItem(whole, "parent").acknowledging("vl-pending-v1::YWJj");
    EXPECT_EQ(acknowledged.itemVersion(), (ItemVersion{"vl-pending-v1::YWJj", "c|1700000000.0"}));
    EXPECT_EQ(acknowledged.parentItemIdentifier(), "parent");
    EXPECT_EQ(acknowledged.itemIdentifier(), "f-c");
}

TEST(FileProviderItem, RootAndProperties) {
    auto root = FileProviderItem::root();
    EXPECT_EQ(root.filename(), "Vellumar");
    EXPECT_EQ(root.itemIdentifier(), rootContainer);
    // The root is its own parent, so code that walks upwards must stop on the identifier and not
    // wait for an empty parent.
    EXPECT_EQ(root.parentItemIdentifier(), rootContainer);
    EXPECT_EQ(root.itemVersion(), (ItemVersion{"0-0.0", "|0.0"}));
    EXPECT_EQ(root.capabilities().rawValue, 47u);
    EXPECT_EQ(root.documentSize(), std::nullopt);

    EngineItem entry = file("docs/a.txt", 5);
    entry.mtime = 2.5;
    // The explicit identifier wins over the one derived from the entry's file id, which would be
    // "f-docs/a.txt".
    FileProviderItem item(entry, "me:f-docs", std::string("me:f-docs/a.txt"), ItemCapabilities::allowsReading);
    EXPECT_EQ(item.filename(), "a.txt");
    EXPECT_EQ(item.itemIdentifier(), "me:f-docs/a.txt");
    EXPECT_EQ(item.capabilities().rawValue, 1u);
    EXPECT_EQ(item.documentSize(), 5u);
    // The engine's time is in seconds with a fraction: 2.5 becomes 2500 ms.
    EXPECT_EQ(item.contentModificationDate(), std::chrono::system_clock::time_point(std::chrono::milliseconds(2500)));
    EXPECT_EQ(FileProviderItem(folder("docs"), rootContainer).documentSize(), std::nullopt);
    // An unknown time stays empty here, unlike in the version strings, where it is written as 0.0.
    EXPECT_EQ(FileProviderItem(file("n"), rootContainer).contentModificationDate(), std::nullopt);
}

TEST(ItemMapper, MergeAddsMirrorOnlyEntriesWithoutJunk) {
    EngineItem swp = file("a.swp");
    // Deliberately not in path order: the merged list comes out sorted by path over both sources.
    std::vector<EngineItem> engine{file("b.txt", 1), swp, folder("docs")};
    auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
    std::vector<LocalEntry> local{
        {"a.swp", false, 3, when},        // shadowed by the engine's a.swp
        {"docs", true, std::nullopt, when},
        {"docs/new.txt", false, 7, when},
        {"docs/edit.swp", false, 1, when},  // mirror-only junk
        {"0-first", false, std::nullopt, std::nullopt},
        {"Icon\r", false, 0, when},
    };
    // A path the engine knows keeps the engine's item, even a junk name such as a.swp. The junk
    // rule applies only to entries found in the mirror alone, and to their last component, which
    // drops docs/edit.swp.
    auto merged = ItemMapper::merge(engine, local);
    EXPECT_EQ(paths(merged), (std::vector<std::string>{"0-first", "a.swp", "b.txt", "docs", "docs/new.txt"}));
    // The engine's item has neither size nor time, so this would fail if the local size of 3 or
    // its date had been mixed in.
    EXPECT_EQ(merged[1], swp);
    EngineItem made;
    made.path = "docs/new.txt";
    made.kind = "file";
    made.size = 7;
    made.mtime = 1.5;
    // An item made from a mirror entry has version 0, counts as materialized and has its date
    // turned into seconds, 1500 ms giving 1.5.
    made.version = 0;
    made.materialized = true;
    EXPECT_EQ(merged[4], made);
    // A missing date stays missing instead of becoming 0. With no file id either, such an item is
    // identified by its path.
    EXPECT_FALSE(merged[0].mtime);
    EXPECT_FALSE(merged[0].fileId);
}
