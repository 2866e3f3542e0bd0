// The identity map: pending identifiers handed out for local creations, the aliases they become once the
// engine gives the item a file id, moves of pending items, and the identity file shared by two processes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/Forked.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Host/IdentityMap.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"

using namespace vellumar::kit;
using platform::fileprovider::rootContainer;

namespace {

EngineItem item(std::string path, std::optional<std::string> fileId = std::nullopt) {
    EngineItem out;
    out.path = std::move(path);
    out.fileId = std::move(fileId);
    out.kind = "file";
    return out;
}

struct Fixture {
    TempFolder temp;
    std::filesystem::path file = temp / "fileprovider" / "ids" / "me.json";
    // What a new process loads: the file and its journal.
    IdentityMap::Stored onDisk() const { return IdentityMap(file).stored(); }
};

}  // namespace

TEST(IdentityMap, AnswersIdentifiersAsTheTablesSay) {
    using Stored = IdentityMap::Stored;
    struct Case {
        const char* name;
        Stored tables;
        EngineItem item;
        std::string expected;
        Stored after;  // the tables afterwards
    };
    const Stored pendingA{{{"a", "path:a"}}, {}};
    const Stored aliasF{{}, {{"F", "path:a"}}};
    const Case cases[] = {
        {"no file id, nothing pending", {}, item("a"), "path:a", {}},
        {"no file id, pending", pendingA, item("a"), "path:a", pendingA},
        {"empty file id counts as none", pendingA, item("a", ""), "path:a", pendingA},
        {"file id meets its pending path", pendingA, item("a", "F"), "path:a", aliasF},
        {"an alias holds at any path", aliasF, item("elsewhere/b", "F"), "path:a", aliasF},
        {"file id without pending entry", pendingA, item("b", "G"), "G", pendingA},
        {"the empty path is the root", Stored{{{"", "path:"}}, {{"R", "path:x"}}}, item("", "R"), rootContainer,
         Stored{{{"", "path:"}}, {{"R", "path:x"}}}},
        // Kept through a local move, and reached once the engine reports the item at its new path.
        {"a kept file id meets its item", Stored{{{"b", "F"}}, {}}, item("b", "F"), "F", {}},
        {"a kept file id answers before", Stored{{{"b", "F"}}, {}}, item("b"), "F", Stored{{{"b", "F"}}, {}}},
        {"a kept file id for another file id", Stored{{{"b", "F"}}, {}}, item("b", "G"), "F", Stored{{}, {{"G", "F"}}}},
        {"a kept alias meets its item", Stored{{{"b", "path:a"}}, {{"F", "path:a"}}}, item("b", "F"), "path:a", aliasF},
        {"an alias leaves another pending entry", Stored{{{"b", "path:b"}}, {{"F", "path:a"}}}, item("b", "F"),
         "path:a", Stored{{{"b", "path:b"}}, {{"F", "path:a"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        writeFile(f.file, *IdentityMap::encode(c.tables));
        IdentityMap map(f.file);
        EXPECT_EQ(map.identifier(c.item), c.expected);
        EXPECT_EQ(map.stored(), c.after);
        EXPECT_EQ(IdentityMap(f.file).stored(), c.after);  // what changed was saved
    }
}

TEST(IdentityMap, APendingItemKeepsItsIdentifierThroughTheUpload) {
    Fixture f;
    IdentityMap map(f.file);
    EXPECT_EQ(map.identifier(item("a")), "path:a");
    EXPECT_FALSE(std::filesystem::exists(f.file));  // nothing recorded

    map.created("a");
    EXPECT_EQ(map.provisionalPath("path:a"), "a");
    EXPECT_EQ(map.fileId("path:a"), std::nullopt);
    EXPECT_EQ(map.identifier(item("a", "F")), "path:a");
    EXPECT_EQ(map.provisionalPath("path:a"), std::nullopt);
    EXPECT_EQ(map.fileId("path:a"), "F");
    EXPECT_EQ(map.fileId("F"), std::nullopt);  // not a pending identifier
    EXPECT_EQ(f.onDisk(), (IdentityMap::Stored{{}, {{"F", "path:a"}}}));

    // A new map over the file answers the same.
    IdentityMap reloaded(f.file);
    EXPECT_EQ(reloaded.identifier(item("renamed", "F")), "path:a");
}

TEST(IdentityMap, MovesCarryPendingEntriesOfTheFolderAndBelow) {
    Fixture f;
    IdentityMap map(f.file);
    map.created("d");
    map.created("d/x");
    map.created("dx");
    map.created("e/x");  // replaced by the moved d/x
    map.moved("d", "e");
    EXPECT_EQ(map.stored().pending,
              (std::map<std::string, std::string>{{"dx", "path:dx"}, {"e", "path:d"}, {"e/x", "path:d/x"}}));
    EXPECT_EQ(f.onDisk().pending, map.stored().pending);
}

// A name used again right after its item moved away: the new item gets an identifier of its own, and the
// engine's late report of the earlier item at the old path (seen before the move) keeps the earlier one's.
TEST(IdentityMap, ANameUsedAgainAfterAMoveIsANewItem) {
    Fixture f;
    IdentityMap map(f.file);
    map.created("a");
    map.moved("a", "k/a");
    map.created("a");
    EXPECT_EQ(map.stored().pending, (std::map<std::string, std::string>{{"a", "path:a//2"}, {"k/a", "path:a"}}));
    EXPECT_EQ(map.identifier(item("a", "f1")), "path:a");     // the earlier item, reported before its move
    EXPECT_EQ(map.identifier(item("a", "f2")), "path:a//2");  // the new one, once uploaded
    EXPECT_EQ(map.identifier(item("k/a", "f1")), "path:a");
    EXPECT_EQ(map.stored().pending.size(), 0u);
    // A name whose identifier an uploaded item still holds as its alias: a new one again.
    map.created("a");
    EXPECT_EQ(map.identifier(item("a")), "path:a//3");
}

// A name used again right after its item was removed: the removed item's late reports (its upload, then its
// deletion) keep to the removed one's identifier.
TEST(IdentityMap, ANameUsedAgainAfterARemovalIsANewItem) {
    Fixture f;
    IdentityMap map(f.file);
    map.created("d");
    map.removed("d");
    map.created("d");
    EXPECT_EQ(map.stored().pending, (std::map<std::string, std::string>{{"d", "path:d//2"}}));
    // The new item's upload, when the removed one was never reported: its own identifier.
    EXPECT_EQ(map.identifier(item("d", "f2")), "path:d//2");
    map.created("e");
    map.removed("e");
    map.created("e");
    EXPECT_EQ(map.identifier("f3", std::string("e")), "path:e");
    EXPECT_EQ(map.identifier(item("e", "f4")), "path:e//2");

    // Removed once the engine knew it by its file id, and made again before the engine saw the removal: the
    // engine's record at the path is the new item, until the engine reports the earlier one's deletion (which
    // stays the earlier one's) and a file id for the new one.
    map.created("g");
    EXPECT_EQ(map.identifier(item("g", "f5")), "path:g");
    map.replaced("f5", "path:g");
    map.removed("g");
    map.created("g");
    EXPECT_EQ(map.identifier(item("g", "f5")), "path:g//2");
    EXPECT_EQ(map.identifier(item("g", "f5")), "path:g//2");
    EXPECT_EQ(map.identifier("f5", std::string("g")), "path:g");
    EXPECT_EQ(map.identifier(item("g", "f6")), "path:g//2");
    // Made, removed and made again before the engine reported either: its record of the first local copy (by
    // its inode) is the removed item's, also for its deletion; the second copy's is the new item's.
    map.created("k", 5);
    map.removed("k");
    map.created("k", 6);
    auto copy = [](std::string fileId, std::uint64_t inode) {
        auto out = item("k", std::move(fileId));
        out.isDir = true;
        out.kind = "dir";
        out.inode = inode;
        return out;
    };
    EXPECT_EQ(map.identifier(copy("f8", 5)), "path:k");
    EXPECT_TRUE(map.removedHere("path:k"));
    EXPECT_EQ(map.identifier("f8", std::string("k")), "path:k");
    EXPECT_EQ(map.identifier(copy("f9", 6)), "path:k//2");
    EXPECT_FALSE(map.removedHere("path:k//2"));
    // An item moved away that still waits under its identifier stays the one the engine records there.
    map.created("h");
    EXPECT_EQ(map.identifier(item("h", "f7")), "path:h");
    map.keep({{"h", "path:h"}});
    map.moved("h", "h2");
    map.created("h");
    EXPECT_EQ(map.identifier(item("h", "f7")), "path:h");
}

// A file moved away and a new one made at its name before the engine looked at either: the engine may take
// the new one's local copy for the file at the path (a new version of the file id it knew there, or a new
// file) and the moved one's for a new file at the new path. Each record is the item whose local copy (by its
// inode: a write makes a new one, a move keeps it) it is.
TEST(IdentityMap, RecordsAfterANameIsUsedAgainAreTheItemsOfTheirLocalCopies) {
    auto copy = [](std::string path, std::string fileId, std::uint64_t inode) {
        auto out = item(std::move(path), std::move(fileId));
        out.inode = inode;
        return out;
    };
    {
        SCOPED_TRACE("never reported before the move");
        Fixture f;
        IdentityMap map(f.file);
        map.created("a", 5);
        map.moved("a", "k/a");
        map.created("a", 6);
        map.copied("a", 7);  // written again
        EXPECT_EQ(map.identifier(copy("a", "f1", 7)), "path:a//2");
        EXPECT_EQ(map.identifier(copy("k/a", "f2", 5)), "path:a");
        EXPECT_EQ(map.stored().pending.size(), 0u);
    }
    {
        SCOPED_TRACE("reported once moved, seen before the move, before the name is used again");
        Fixture f;
        IdentityMap map(f.file);
        map.created("a", 5);
        map.moved("a", "k/a");
        EXPECT_EQ(map.identifier(copy("a", "f1", 5)), "path:a");
        map.created("a", 6);
        EXPECT_EQ(map.identifier(copy("a", "f1", 5)), "path:a");
        EXPECT_EQ(map.identifier(copy("a", "f2", 6)), "path:a//2");
        EXPECT_EQ(map.identifier(copy("k/a", "f1", 5)), "path:a");
        EXPECT_EQ(map.stored().pending.size(), 0u);
    }
    {
        SCOPED_TRACE("reported, then moved");
        Fixture f;
        IdentityMap map(f.file);
        map.created("a", 5);
        EXPECT_EQ(map.identifier(copy("a", "f1", 5)), "path:a");
        map.aliasKept("f1", "path:a");
        map.keep({{"a", "path:a"}});
        map.moved("a", "k/a");
        map.copied("k/a", 5);
        map.created("a", 6);
        EXPECT_EQ(map.identifier(copy("a", "f1", 5)), "path:a");  // seen before the move
        EXPECT_EQ(map.identifier(copy("a", "f1", 6)), "path:a//2");
        EXPECT_EQ(map.identifier(copy("k/a", "f2", 5)), "path:a");
        EXPECT_EQ(map.identifier(copy("a", "f1", 6)), "path:a//2");
        EXPECT_EQ(map.stored().pending.size(), 0u);
        EXPECT_EQ(f.onDisk().aliases, (std::map<std::string, std::string>{{"f1", "path:a//2"}, {"f2", "path:a"}}));
    }
}

TEST(IdentityMap, KeptIdentifiersMoveWithTheirItemsAndGoWithTheirRemoval) {
    Fixture f;
    IdentityMap map(f.file);
    map.created("d/new");
    map.created("ex");
    map.keep({{"d", "D"}, {"d/x", "X"}, {"d/new", "path:d/new"}});
    map.moved("d", "e");
    EXPECT_EQ(map.stored().pending,
              (std::map<std::string, std::string>{{"e", "D"}, {"e/new", "path:d/new"}, {"e/x", "X"}, {"ex", "path:ex"}}));
    EXPECT_EQ(map.provisionalPath("X"), "e/x");
    EXPECT_EQ(f.onDisk().pending, map.stored().pending);

    map.removed("e");
    EXPECT_EQ(map.stored().pending, (std::map<std::string, std::string>{{"ex", "path:ex"}}));
    EXPECT_EQ(f.onDisk().pending, map.stored().pending);
}

TEST(IdentityMap, DeletedItemsAnswerTheirAliasThenTheirPendingPathThenTheFileId) {
    Fixture f;
    writeFile(f.file, R"({"pending":{"p":"path:p","q":"path:moved"},"aliases":{"F":"path:old"}})");
    IdentityMap map(f.file);
    EXPECT_EQ(map.identifier("F", std::string("p")), "path:old");
    EXPECT_EQ(map.identifier("G", std::string("p")), "path:p");
    // At a path an item was moved to (renamed over a file): the file it replaced.
    EXPECT_EQ(map.identifier("H", std::string("q")), "H");
    // At the old place of an item moved away, the engine not having seen the move: the item lives on.
    map.aliasKept("M", "path:moved");
    EXPECT_EQ(map.identifier("M", std::string("old")), "M");
    EXPECT_EQ(map.identifier("M", std::string("old")), "M");
    EXPECT_EQ(map.identifier("G", std::nullopt), "G");
    EXPECT_EQ(map.identifier("G", std::string("r")), "G");
    EXPECT_EQ(map.stored().pending.size(), 2u);  // nothing removed
}

TEST(IdentityMap, LoadsOnlyWholeValidFiles) {
    const struct {
        const char* text;
        IdentityMap::Stored expected;
    } cases[] = {
        {R"({"pending":{"a\/b":"path:a\/b"},"aliases":{},"extra":1})", {{{"a/b", "path:a/b"}}, {}}},
        {R"({"pending":{"a":"path:a"}})", {}},  // no "aliases": empty, not pending only
        {R"({"pending":{"a":1},"aliases":{}})", {}},
        {R"({"pending":[],"aliases":{}})", {}},
        {R"({"pending":{"a":"path:a"},"aliases":{})", {}},  // cut short
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Fixture f;
        writeFile(f.file, c.text);
        EXPECT_EQ(IdentityMap(f.file).stored(), c.expected);
    }
}

TEST(IdentityMap, TheFileIsTheOwnersOnly) {
    Fixture f;
    IdentityMap map(f.file);
    map.created("private/name.txt");
    struct stat info{};
    ASSERT_EQ(::stat(f.file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::exists(f.file.parent_path() / ".lock"));
}

TEST(IdentityMap, TwoProcessesSavingInTurnLoseNoneOfTheirOwnEntries) {
    Fixture f;
    constexpr int entries = 150;
    // Two writers and a reader. After any save the file holds every entry its writer made so far, so a reader
    // sees, of each writer, the entries 0..k with none missing, and never a partial file.
    auto statuses = forked::runTogether(3, [&](int index) {
        if (index < 2) {
            IdentityMap map(f.file);
            for (int i = 0; i < entries; ++i) map.created("w" + std::to_string(index) + "/" + std::to_string(i));
            return 0;
        }
        for (int reads = 0; reads < 1000; ++reads) {
            auto stored = std::optional(f.onDisk());
            for (int writer = 0; writer < 2; ++writer) {
                int count = 0;
                while (stored->pending.count("w" + std::to_string(writer) + "/" + std::to_string(count))) ++count;
                std::size_t own = 0;
                for (const auto& [path, _] : stored->pending) own += path.starts_with("w" + std::to_string(writer) + "/");
                if (own != static_cast<std::size_t>(count)) return 2;
            }
        }
        return 0;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0}));
    // The journal keeps what both wrote.
    const auto last = f.onDisk();
    EXPECT_TRUE(last.pending.count("w0/149") && last.pending.count("w1/149"));
}

// Saves append to the journal and fold it into the file once it outgrows it: a new process loads what the
// map holds at every point, a torn last line included, and neither file grows with the number of saves alone.
TEST(IdentityMap, TheJournalCarriesEverySaveAndIsFoldedIntoTheFile) {
    Fixture f;
    const auto journal = IdentityMap::journalOf(f.file);
    EXPECT_EQ(journal, f.file.parent_path() / "me.journal");
    IdentityMap map(f.file);
    for (int i = 0; i < 3000; ++i) {
        const std::string path = "made/" + std::to_string(i);
        map.created(path);
        // Every other item is reported by the engine with a file id (its pending entry becomes an alias),
        // every third removed again.
        if (i % 2 == 0) {
            EXPECT_EQ(map.identifier(item(path, "F" + std::to_string(i))), "path:" + path);
        }
        if (i % 3 == 0) map.removed(path);
        if (i % 997 == 0) {
            EXPECT_EQ(f.onDisk(), map.stored()) << i;
        }
    }
    EXPECT_EQ(f.onDisk(), map.stored());
    EXPECT_LE(std::filesystem::file_size(journal), std::max<std::uintmax_t>(std::filesystem::file_size(f.file), 64 * 1024));
    struct stat info{};
    ASSERT_EQ(::stat(journal.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A save cut short by a crash leaves a torn line: skipped, and the next save starts a line of its own.
    {
        std::ofstream torn(journal, std::ios::app);
        torn << R"(["pending","torn","path:to)";
    }
    EXPECT_EQ(f.onDisk(), map.stored());
    map.created("after");
    EXPECT_EQ(f.onDisk(), map.stored());
    EXPECT_EQ(f.onDisk().pending.count("torn"), 0u);
}
