// The extension's item operations over a domain host whose "me" engine is a fake: where their mirror changes
// land while the host evicts, the identifiers moved items keep, and the errors the file system is given.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

#include "Platform/FileProvider/Fuse.hpp"
#include "Platform/FileProvider/ItemTable.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Host/OnDemand.hpp"
#include "VellumarKit/Host/tests/FakeNamespaceEngine.hpp"
#include "fileprovider/src/VellumarExtension.hpp"

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using namespace vellumar::kit;
using vellumar::fileprovider::VellumarExtension;
using vellumar::kit::testing::FakeNamespaceEngine;
namespace fake = vellumar::kit::testing;

namespace {

struct Stand {
    TempFolder temp;
    AppGroupLayout layout{temp / "data"};
    std::shared_ptr<FakeNamespaceEngine> engine = std::make_shared<FakeNamespaceEngine>();
    std::shared_ptr<SingleDomainHost> domain = std::make_shared<SingleDomainHost>(layout, hooks());
    VellumarExtension extension{domain, [] { return std::string("this device"); }};
    std::shared_ptr<NamespaceHost> me = domain->personal();

    ~Stand() {
        domain->stop();
        domain->writes()->sync([] {});  // no eviction job outlives the folders
    }
    NamespaceHost::Hooks hooks() {
        NamespaceHost::Hooks hooks;
        hooks.open = [this](const DomainEngine&, const std::optional<HandedToken>&) { return engine; };
        hooks.passFinished = [](const std::string&, const std::optional<std::string>&) {};
        hooks.signal = [] {};
        hooks.park = [](NamespaceHost::EnginePtr) {};
        hooks.token = [] { return std::optional<HandedToken>(); };
        return hooks;
    }
    // A committed file on disk in the mirror, or a committed folder.
    void committed(const std::string& path, const std::string& fileId, bool isDir = false) {
        std::lock_guard guard(engine->mutex);
        const EngineItem entry = fake::item(path, fileId, isDir);
        engine->items[fileId] = entry;
        engine->listing.push_back(entry);
        platform::files::createDirectories(me->mirror().url(isDir ? path : fs::path(path).parent_path().string()));
        if (!isDir) platform::files::writeAtomically(me->mirror().url(path), "bytes of " + path);
    }
    // A committed file of the engine that is not on disk.
    void placeholder(const std::string& path, const std::string& fileId) {
        std::lock_guard guard(engine->mutex);
        EngineItem entry = fake::item(path, fileId);
        entry.materialized = false;
        engine->items[fileId] = entry;
        engine->listing.push_back(entry);
    }
    // What the host's eviction does to a committed file on disk: it becomes a placeholder.
    void evict(const std::string& path) {
        if (!me->mirror().exists(path)) return;  // a file that is gone is not evicted
        me->mirror().remove(path, false);
        std::lock_guard guard(engine->mutex);
        for (auto& entry : engine->listing) {
            if (entry.path == path) entry.materialized = false;
        }
    }
    bool onDisk(const std::string& path) {
        std::lock_guard guard(engine->mutex);
        for (const auto& entry : engine->listing) {
            if (entry.path == path) return entry.materialized;
        }
        return false;
    }
    fp::StoredItem renamed(const fp::ItemIdentifier& identifier, const std::string& name) {
        fp::StoredItem item;
        item.identifier = identifier;
        item.parent = fp::rootContainer;
        item.name = name;
        return item;
    }
};

int errnoOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (...) {
        return fp::FuseMount::errnoFor(std::current_exception());
    }
    return 0;
}

}  // namespace

// The host evicts committed files on the writes queue after each pass. An eviction that comes while a
// removal is decided must not leave a placeholder whose deletion nobody asked for: the server would keep it.
TEST(VellumarExtension, ARemovalReachesTheEngineWhileTheHostEvicts) {
    Stand s;
    s.committed("a.txt", "F");
    std::atomic<bool> queued{false};
    s.engine->onList = [&] {
        if (!queued.exchange(true)) s.domain->writes()->async([&] { s.evict("a.txt"); });
    };
    s.extension.deleteItem("me:F", {});
    s.domain->writes()->sync([] {});

    const bool fileGone = !s.me->mirror().exists("a.txt") && s.onDisk("a.txt");  // the next pass deletes it
    std::lock_guard guard(s.engine->mutex);
    const bool placeholderDeleted = s.engine->placeholdersDeleted == std::vector<std::string>{"a.txt"};
    EXPECT_TRUE(fileGone || placeholderDeleted) << "the deletion would never reach the server";
}

// A folder is removed only when the namespace has nothing left in it; the system's table may not show yet what
// the engine or the mirror holds there, and removing it with the folder would delete it on the server unseen.
TEST(VellumarExtension, AFolderIsRemovedOnlyWhenNothingIsLeftInIt) {
    const struct {
        const char* holds;
        std::function<void(Stand&)> setUp;
        int error;
    } cases[] = {
        {"a file not downloaded",
         [](Stand& s) { s.placeholder("d/late.txt", "L"); }, ENOTEMPTY},
        {"a file not downloaded, in a folder gone from disk",
         [](Stand& s) {
             s.committed("d/sub", "S", true);
             s.placeholder("d/sub/late.txt", "L");
             s.me->mirror().remove("d/sub", true);
         },
         ENOTEMPTY},
        {"a file on disk the engine has yet to see",
         [](Stand& s) { platform::files::writeAtomically(s.me->mirror().url("d/new.txt"), "new"); }, ENOTEMPTY},
        {"files whose deletion is on its way",
         [](Stand& s) {
             s.committed("d/x.txt", "X");
             s.committed("d/sub", "S", true);
             s.me->mirror().remove("d/x.txt", false);
             s.me->mirror().remove("d/sub", true);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holds);
        Stand s;
        s.committed("d", "D", true);
        c.setUp(s);
        EXPECT_EQ(errnoOf([&] { s.extension.deleteItem("me:D", {}); }), c.error);
        EXPECT_EQ(s.me->mirror().exists("d"), c.error != 0);
        std::lock_guard guard(s.engine->mutex);
        EXPECT_TRUE(s.engine->placeholdersDeleted.empty());
    }
}

// An excluded folder is deleted on this machine only: its files the engine doesn't know go, the folders stay,
// and nothing is sent to the server.
TEST(VellumarExtension, AnExcludedItemIsDeletedHereOnly) {
    Stand s;
    s.committed("kept", "K", true);
    platform::files::writeAtomically(s.me->mirror().url("kept/local.txt"), "only here");
    s.me->exclusions()->record("kept", Exclusion::Reason::stamped, std::chrono::system_clock::now());
    EXPECT_EQ(errnoOf([&] { s.extension.deleteItem("me:K", {}); }), 0);
    EXPECT_FALSE(s.me->mirror().exists("kept/local.txt"));
    EXPECT_TRUE(s.me->mirror().exists("kept"));
    std::lock_guard guard(s.engine->mutex);
    EXPECT_TRUE(s.engine->placeholdersDeleted.empty());
}

TEST(VellumarExtension, MovedItemsKeepTheirIdentifiers) {
    Stand s;
    s.committed("a.txt", "F");
    s.committed("d", "D", true);
    s.committed("d/x.txt", "X");

    auto moved = s.extension.modifyItem(s.renamed("me:F", "b.txt"), {}, fp::ItemFields{fp::ItemFields::filename},
                                        std::nullopt);
    EXPECT_EQ(moved->itemIdentifier(), "me:F");
    EXPECT_EQ(moved->filename(), "b.txt");
    s.extension.modifyItem(s.renamed("me:D", "e"), {}, fp::ItemFields{fp::ItemFields::filename}, std::nullopt);
    // Before the engine has seen the moves, the identifiers name the new places.
    EXPECT_EQ(s.domain->deleteTarget("me:F").second, "b.txt");
    EXPECT_EQ(s.domain->deleteTarget("me:D").second, "e");
    EXPECT_EQ(s.domain->deleteTarget("me:X").second, "e/x.txt");
    EXPECT_EQ(s.domain->itemAtPath("e/x.txt", *s.me, false).itemIdentifier(), "me:X");

    // The engine commits the moves: the same identifiers, and nothing left pending.
    {
        std::lock_guard guard(s.engine->mutex);
        s.engine->listing = {fake::item("b.txt", "F"), fake::item("e", "D", true), fake::item("e/x.txt", "X")};
        for (const auto& entry : s.engine->listing) s.engine->items[*entry.fileId] = entry;
    }
    for (const char* path : {"b.txt", "e", "e/x.txt"}) s.domain->itemAtPath(path, *s.me, false);
    EXPECT_EQ(s.domain->itemAtPath("e/x.txt", *s.me, false).itemIdentifier(), "me:X");
    EXPECT_TRUE(s.me->ids().stored().pending.empty());
    EXPECT_TRUE(s.me->ids().stored().aliases.empty());
}

// Right after a folder moves, its files not downloaded here are still recorded by the engine at the folder's
// old place, and not on disk anywhere: reading, deleting and moving them reaches that record, and nothing
// brings the old place back.
TEST(VellumarExtension, FilesNotDownloadedActRightAfterTheirFolderMoves) {
    auto moveFolder = [](Stand& s) {
        s.committed("d", "D", true);
        s.placeholder("d/p.txt", "P");
        {
            std::lock_guard guard(s.engine->mutex);
            s.engine->remote["d/p.txt"] = "bytes of p";
            s.engine->onMaterialize = [&s](const std::string& path) {
                platform::files::writeAtomically(s.me->mirror().url(path), "bytes of p");
            };
        }
        s.extension.modifyItem(s.renamed("me:D", "e"), {}, fp::ItemFields{fp::ItemFields::filename}, std::nullopt);
    };
    // What the engine's next pass does with the folder's move: commit it, or fail (the server is unreachable).
    auto commitsTheMove = [](Stand& s) {
        return [&s] {
            std::lock_guard guard(s.engine->mutex);
            EngineItem folder = fake::item("e", "D", true), file = fake::item("e/p.txt", "P");
            file.materialized = false;
            s.engine->listing = {folder, file};
            s.engine->items = {{"D", folder}, {"P", file}};
            return EngineReport{};
        };
    };
    auto fails = [](Stand&) { return [] { return fake::failedReport("the server is unreachable"); }; };
    auto moveFile = [](Stand& s) {
        fp::StoredItem item = s.renamed("me:P", "q.txt");
        item.parent = "me:D";
        return s.extension.modifyItem(item, {}, fp::ItemFields{fp::ItemFields::filename}, std::nullopt);
    };

    {
        SCOPED_TRACE("read");
        Stand s;
        moveFolder(s);
        const fs::path read = s.temp / "read";
        auto item = s.extension.fetchContents("me:P", std::nullopt, read, {});
        EXPECT_EQ(platform::files::readFile(read), "bytes of p");
        EXPECT_EQ(item->itemIdentifier(), "me:P");
        EXPECT_EQ(item->parentItemIdentifier(), "me:D");
        EXPECT_EQ(item->filename(), "p.txt");
        EXPECT_EQ(s.domain->deleteTarget("me:P").second, "e/p.txt");  // still kept at the new place
    }
    {
        SCOPED_TRACE("delete");
        Stand s;
        moveFolder(s);
        s.extension.deleteItem("me:P", {});
        EXPECT_FALSE(s.me->ids().stored().pending.contains("e/p.txt"));
        std::lock_guard guard(s.engine->mutex);
        EXPECT_EQ(s.engine->placeholdersDeleted, std::vector<std::string>{"d/p.txt"});
    }
    const struct {
        const char* pass;
        std::function<std::function<EngineReport()>(Stand&)> script;
        int error;
        std::vector<std::string> materialized;
    } moves[] = {
        {"commits the folder's move", commitsTheMove, 0, {"e/p.txt"}},
        {"fails", fails, EBUSY, {}},
    };
    for (const auto& c : moves) {
        SCOPED_TRACE(std::string("move, the engine's pass ") + c.pass);
        Stand s;
        moveFolder(s);
        {
            std::lock_guard guard(s.engine->mutex);
            s.engine->pass = c.script(s);
        }
        EXPECT_EQ(errnoOf([&] { moveFile(s); }), c.error);
        EXPECT_FALSE(s.me->mirror().exists("d")) << "the moved folder's old place is back";
        EXPECT_EQ(s.me->mirror().exists("e/q.txt"), c.error == 0);
        std::lock_guard guard(s.engine->mutex);
        EXPECT_EQ(s.engine->materializations, c.materialized);
        EXPECT_TRUE(s.engine->placeholdersDeleted.empty());
    }
}

TEST(VellumarExtension, PathsTheMirrorRefusesArePathErrors) {
    Stand s;
    const fp::ItemIdentifier bad = "me:path:../outside.txt";
    const fs::path staged = s.temp / "staged";
    platform::files::writeAtomically(staged, "x");
    fp::StoredItem dotted = s.renamed("", "..");
    const struct {
        const char* name;
        std::function<void()> operation;
    } cases[] = {
        {"item", [&] { s.extension.item(bad); }},
        {"fetch", [&] { s.extension.fetchContents(bad, std::nullopt, s.temp / "fetched", {}); }},
        {"write", [&] { s.extension.modifyItem(s.renamed(bad, "outside.txt"), {}, fp::ItemFields{fp::ItemFields::contents}, staged); }},
        {"delete", [&] { s.extension.deleteItem(bad, {}); }},
        {"create", [&] { s.extension.createItem(dotted, staged); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errnoOf(c.operation), EINVAL);
    }
    EXPECT_FALSE(fs::exists(s.temp / "data" / "fileprovider" / "outside.txt"));
}

// The engine commits what this device wrote some time after the write: until then (the mirror still holding
// the copy written last), the file is reported with that copy's size and the version its write was answered
// with, never as an earlier version the engine committed meanwhile (the empty file of an early flush).
TEST(VellumarExtension, AFileIsReportedAsWrittenUntilTheEngineCommitsTheWrite) {
    Stand s;
    s.committed("a.txt", "F");
    auto record = [&](std::optional<std::string> hash, std::uint64_t size) {
        std::lock_guard guard(s.engine->mutex);
        for (EngineItem* entry : {&s.engine->items["F"], &s.engine->listing.back()}) {
            entry->hash = hash;
            entry->size = size;
        }
    };
    record("empty", 0);
    const fs::path staged = s.temp / "staged";
    platform::files::writeAtomically(staged, std::string(300, 'x'));
    const auto written = s.extension.modifyItem(s.renamed("me:F", "a.txt"), fp::ItemVersion{"empty", ""},
                                                fp::ItemFields{fp::ItemFields::contents}, staged);
    auto reported = [&] {
        for (const auto& item : s.extension.enumerateItems(fp::rootContainer)) {
            if (item->itemIdentifier() == "me:F") return item;
        }
        return fp::ItemPtr();
    };
    ASSERT_TRUE(reported());
    EXPECT_EQ(reported()->documentSize(), 300u);
    EXPECT_TRUE(s.extension.sameContents(written->itemVersion().contentVersion, reported()->itemVersion().contentVersion));

    // Committed: as the engine records it.
    const std::string hash = OnDemand::hashFile(s.me->mirror().url("a.txt"));
    record(hash, 300);
    EXPECT_EQ(reported()->itemVersion().contentVersion, hash);
    // Replaced in the mirror since (another device's version downloaded): as the engine records it.
    platform::files::writeAtomically(s.me->mirror().url("a.txt"), "theirs");
    record("theirs", 6);
    EXPECT_EQ(reported()->itemVersion().contentVersion, "theirs");
    EXPECT_EQ(reported()->documentSize(), 6u);
}
