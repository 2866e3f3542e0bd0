// One namespace's change log reported to a change observer: a real engine follows another device's
// creates, move and delete through vellumar-devserver, its pass reports drive the listing gate, and the
// enumerations over its change pages report exactly those changes once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "Platform/FileProvider/RecordingObserver.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Host/ChangeLog.hpp"
#include "VellumarKit/Host/FileProviderItem.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using namespace platform::fileprovider;

namespace {

// The reports of the engine's sync thread, counted.
struct Reports {
    // Guards count, which the engine's sync thread raises while the test thread reads it.
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t count = 0;
    void add() {
        std::lock_guard g(mutex);
        ++count;
        cv.notify_all();
    }
    std::size_t size() {
        std::lock_guard g(mutex);
        return count;
    }
    // Waits for a count above the one the caller read earlier, so a report that lands between that
    // reading and this call still ends the wait at once. Gives false after 30 seconds without one.
    bool waitBeyond(std::size_t seen) {
        std::unique_lock g(mutex);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return count > seen; });
    }
};

// A set drops order and repeats, so comparisons with it say nothing about how often a path was
// reported. The cast relies on the enumerations here building FileProviderItem objects.
std::set<std::string> paths(const RecordingObserver& observer) {
    std::set<std::string> out;
    for (const auto& item : observer.updated()) out.insert(static_cast<const FileProviderItem&>(*item).entry().path);
    return out;
}

// Scans the whole listing for the path. An absent path gives nullopt, and so does an entry that
// has no file id yet.
std::optional<std::string> idOf(SyncEngine& engine, const std::string& path) {
    for (const auto& item : engine.listAll()) {
        if (item.path == path) return item.fileId;
    }
    return std::nullopt;
}

}  // namespace

TEST(ChangeLogE2E, ReportsAnotherDevicesChangesOnceEachAfterCompletePasses) {
    devserver::testing::DevServer server;
    auto account = server.create_account();
    TempFolder temp;
    // Both devices share the server and credential, but each name has its own folder and its own
    // "-state" folder beside it, so changes travel between them through the server.
    auto open = [&](const std::string& name) {
        return SyncEngine::open(server.url(), account.credential, temp / name, temp / (name + "-state"), "me",
                                "Tester", name, false, std::nullopt);
    };

    ListingGate gate;
    auto reports = std::make_shared<Reports>();
    auto a = open("a");
    gate.opened();
    {
        // Until a pass has ended, nothing is reported.
        RecordingObserver observer;
        // The engine is open but not started, so the gate is not complete and the enumeration has
        // to hand back the anchor it was given, number 0.
        ChangeLog::enumerateChanges(
            ChangeLog::anchor(0), observer, gate.state(), [&](std::uint64_t since) { return a->changes(since); },
            [](const EngineItem& entry) { return std::make_shared<FileProviderItem>(entry, rootContainer); },
            [](const std::string& fileId, const std::optional<std::string>&) { return fileId; });
        ASSERT_TRUE(observer.finished());
        EXPECT_EQ(observer.finished()->anchor, ChangeLog::anchor(0));
    }
    // The callback holds the engine weakly. With a shared pointer the engine would own a callback
    // that owns the engine, and the reset at the end would not destroy it.
    std::weak_ptr<SyncEngine> weakA = a;
    a->start([weakA, &gate, reports](const EngineReport& report) {
        auto engine = weakA.lock();
        if (!engine) return;
        std::optional<std::string> error = report.error;
        // Stays 0 when the pass failed or when status() throws; the error then goes to the gate
        // along with it.
        std::uint64_t changeSeq = 0;
        if (!error) {
            try {
                changeSeq = engine->status().changeSeq;
            } catch (const SyncEngineError& e) {
                error = e.message();
            }
        }
        // The gate is updated before the report is counted. Whoever wakes in waitBeyond reads the
        // gate next and would otherwise find the state from before this pass.
        gate.passFinished(error, changeSeq);
        reports->add();
    });
    // Asks A for passes until the condition holds.
    auto passUntil = [&](const std::function<bool()>& done) {
        // One pass may not be enough, since the report that ends the wait can belong to a pass
        // begun before the request. Hence up to ten tries, given up early when a wait times out.
        for (int tries = 0; tries < 10; ++tries) {
            // Read before the request; read afterwards, it could already include the requested
            // pass, and the wait would then be for another one.
            auto seen = reports->size();
            a->requestPass();
            if (!reports->waitBeyond(seen)) return false;
            if (done()) return true;
        }
        return false;
    };
    auto enumerate = [&](const SyncAnchor& from) {
        auto observer = std::make_unique<RecordingObserver>();
        ChangeLog::enumerateChanges(
            from, *observer, gate.state(), [&](std::uint64_t since) { return a->changes(since); },
            [](const EngineItem& entry) { return std::make_shared<FileProviderItem>(entry, rootContainer); },
            [](const std::string& fileId, const std::optional<std::string>& path) {
                // The path is appended to the id so that the test can see which path the log gave
                // for a deletion.
                return fileId + "@" + path.value_or("?");
            });
        EXPECT_TRUE(observer->faults().empty());
        return observer;
    };

    // B creates four files in three places.
    auto b = open("b");
    writeFile(temp / "b" / "docs" / "a.txt", "a\n");
    writeFile(temp / "b" / "docs" / "b.txt", "b\n");
    writeFile(temp / "b" / "notes" / "c.txt", "c\n");
    writeFile(temp / "b" / "top.txt", "top\n");
    auto created = b->runOnce();
    ASSERT_FALSE(created.error);
    // The condition looks into two of the three places; the full set of paths is compared after
    // the first enumeration.
    ASSERT_TRUE(passUntil([&] { return idOf(*a, "top.txt") && idOf(*a, "notes/c.txt"); }));
    ASSERT_TRUE(gate.state().isComplete());

    auto first = enumerate(ChangeLog::anchor(0));
    EXPECT_TRUE(first->deleted().empty());
    // Six paths for four files: the folders docs and notes are entries of the log as well.
    EXPECT_EQ(paths(*first), (std::set<std::string>{"docs", "docs/a.txt", "docs/b.txt", "notes", "notes/c.txt", "top.txt"}));
    auto page = a->changes(0);
    ASSERT_TRUE(first->finished());
    EXPECT_EQ(first->finished()->anchor, ChangeLog::anchor(page.next));
    EXPECT_FALSE(first->finished()->moreComing);
    auto anchor1 = first->finished()->anchor;

    // Starting from the anchor just returned, the log has nothing newer, so both lists are empty
    // and the anchor stays where it is.
    auto again = enumerate(anchor1);
    EXPECT_TRUE(again->updated().empty());
    EXPECT_TRUE(again->deleted().empty());
    EXPECT_EQ(again->finished()->anchor, anchor1);

    // B moves docs/a.txt into notes/ and deletes docs/b.txt.
    auto movedId = idOf(*a, "docs/a.txt");
    // Both ids are looked up before B changes anything, because afterwards the old paths are no
    // longer in A's listing.
    auto deletedId = idOf(*a, "docs/b.txt");
    ASSERT_TRUE(movedId && deletedId);
    std::filesystem::rename(temp / "b" / "docs" / "a.txt", temp / "b" / "notes" / "a.txt");
    std::filesystem::remove(temp / "b" / "docs" / "b.txt");
    auto changed = b->runOnce();
    ASSERT_FALSE(changed.error);
    ASSERT_TRUE(passUntil([&] { return idOf(*a, "notes/a.txt") && !idOf(*a, "docs/b.txt"); }));

    auto second = enumerate(anchor1);
    EXPECT_EQ(paths(*second), (std::set<std::string>{"notes/a.txt"}));
    // The moved file keeps its id, so the move arrives as one update under the old identifier and
    // not as a deletion plus a creation.
    EXPECT_EQ(second->updatedIdentifiers(), std::vector<ItemIdentifier>{*movedId});
    EXPECT_EQ(second->deleted(), std::vector<ItemIdentifier>{*deletedId + "@docs/b.txt"});
    EXPECT_EQ(second->finished()->anchor, ChangeLog::anchor(a->changes(0).next));
    auto anchor2 = second->finished()->anchor;
    EXPECT_NE(anchor2, anchor1);

    // The move seen from each folder: gone from docs/, present in notes/.
    auto docs = scoped(a->changes(*ChangeLog::seq(anchor1)), "docs");
    // The page's own deletion comes first, then the file that left the folder by the move,
    // although that file is still in the namespace.
    EXPECT_EQ(docs.deletedIds, (std::vector<std::string>{*deletedId, *movedId}));
    auto notes = scoped(a->changes(*ChangeLog::seq(anchor1)), "notes");
    ASSERT_EQ(notes.items.size(), 1u);
    EXPECT_EQ(notes.items[0].path, "notes/a.txt");

    auto last = enumerate(anchor2);
    EXPECT_TRUE(last->updated().empty());
    EXPECT_TRUE(last->deleted().empty());
    EXPECT_EQ(last->finished()->anchor, anchor2);

    a.reset();  // joins the sync thread before the gate goes
}
