// Change log anchors, one enumeration from a page, and pages narrowed to a folder or stripped of excluded
// paths.
#include <gtest/gtest.h>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/FileProvider/RecordingObserver.hpp"
#include "VellumarKit/Engine/SyncEngineError.hpp"
#include "VellumarKit/Host/ChangeLog.hpp"
#include "VellumarKit/Host/FileProviderItem.hpp"

using namespace vellumar::kit;
using namespace platform::fileprovider;

namespace {

// Kind and version are fixed, since these tests tell items apart by path and file id. Passing
// nullopt makes an item without an id.
EngineItem item(std::string path, std::optional<std::string> fileId) {
    EngineItem i;
    i.path = std::move(path);
    i.fileId = std::move(fileId);
    i.kind = "file";
    i.version = 1;
    return i;
}

ChangePage::Change change(std::uint64_t seq, std::string fileId, std::string kind, std::string path,
                          std::optional<std::string> oldPath = std::nullopt) {
    // Filled by position: number, file id, kind, path, old path. The old path is given for moves.
    return {seq, std::move(fileId), std::move(kind), std::move(path), std::move(oldPath)};
}

std::vector<std::string> paths(const std::vector<EngineItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.path);
    return out;
}

using Strings = std::vector<std::string>;

// One enumeration with the item and deletion identifiers of the tests ("item:" + path, "gone:" + id + "@" + path).
struct Enumeration {
    // Use one Enumeration per run: the observer and the counters below are not reset between
    // calls.
    RecordingObserver observer;
    // Stays 0 when the enumeration ends without asking for a page, which tells a refused anchor
    // from an expired page.
    int pageCalls = 0;
    // The number decoded from the anchor, as the page source received it; nullopt until a page was
    // asked for.
    std::optional<std::uint64_t> askedFrom;

    // The page source and onItem may throw, which is how the tests make a page or one item fail.
    // onItem runs before the item is built.
    void enumerate(const std::string& anchor, const ListingState& listing, std::function<ChangePage()> page,
                   std::function<void(const EngineItem&)> onItem = {}) {
        ChangeLog::enumerateChanges(
            SyncAnchor{anchor}, observer, listing,
            [&](std::uint64_t since) {
                ++pageCalls;
                askedFrom = since;
                return page();
            },
            [&](const EngineItem& record) -> std::shared_ptr<const Item> {
                // An empty std::function throws when called, so the default argument has to be
                // tested for first.
                if (onItem) onItem(record);
                return std::make_shared<FileProviderItem>(record, rootContainer, "item:" + record.path);
            },
            [](const std::string& fileId, const std::optional<std::string>& path) {
                // A deletion whose path is not known shows as "?", for example "gone:f4@?".
                return "gone:" + fileId + "@" + path.value_or("?");
            });
    }
};

}  // namespace

TEST(ChangeLog, AnchorsAreLogAndTheNumber) {
    EXPECT_EQ(ChangeLog::anchor(42).bytes, "log:42");
    EXPECT_EQ(ChangeLog::anchor(0).bytes, "log:0");
    // The largest 64 bit number has to come out in full digits, not as a negative or rounded
    // value.
    EXPECT_EQ(ChangeLog::anchor(18446744073709551615u).bytes, "log:18446744073709551615");
    // A seq of nullopt means the bytes are refused. Leading zeros and one sign are accepted, so
    // "log:007" and "log:+7" both give 7, but a minus goes with zero alone. 2^64 is refused and
    // does not wrap round to 0.
    struct Case {
        std::string bytes;
        std::optional<std::uint64_t> seq;
    } cases[] = {
        {"log:42", 42},
        {"log:007", 7},
        {"log:+7", 7},
        {"log:-0", 0},
        {"log:-000", 0},
        {"log:18446744073709551615", 18446744073709551615u},
        {"log:", std::nullopt},
        {"log:x", std::nullopt},
        {"log:4x", std::nullopt},
        {"log: 4", std::nullopt},
        {"LOG:4", std::nullopt},
        {"log:-1", std::nullopt},
        {"log:-", std::nullopt},
        {"log:+", std::nullopt},
        {"log:+-0", std::nullopt},
        {"log:18446744073709551616", std::nullopt},
        {"log:99999999999999999999", std::nullopt},
        {"multi:{}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ChangeLog::seq(SyncAnchor{c.bytes}), c.seq) << c.bytes;
}

TEST(ChangeLog, ListingsThatAreNotCompleteFinishAtTheVeryAnchor) {
    for (const auto& listing : {ListingState::noPass(), ListingState::noEngine(), ListingState::failed("boom")}) {
        Enumeration run;
        // The page holds an item and a change, so asking for it by mistake would show in pageCalls
        // and in the updates.
        run.enumerate("log:3", listing, [] { return ChangePage{{item("a", "f1")}, {}, {change(4, "f1", "create", "a")}, 4, false, false}; });
        EXPECT_EQ(run.pageCalls, 0);
        EXPECT_TRUE(run.observer.faults().empty());
        ASSERT_TRUE(run.observer.finished());
        // The anchor stays at 3 although the page would lead to 4; a later enumeration can then
        // still fetch that change.
        EXPECT_EQ(run.observer.finished()->anchor, SyncAnchor{"log:3"});
        EXPECT_FALSE(run.observer.finished()->moreComing);
        EXPECT_TRUE(run.observer.updated().empty());
    }
}

TEST(ChangeLog, AnUnreadableAnchorOrAnExpiredPageAsksForAFreshEnumeration) {
    // The gate is complete and the page would not be expired, so the error can come from the
    // anchor alone. It is raised before the page is asked for.
    for (const char* anchor : {"log:", "log:x", "LOG:1", "log:-1", "log:18446744073709551616", "multi:{}"}) {
        Enumeration run;
        run.enumerate(anchor, ListingState::complete(10), [] { return ChangePage{}; });
        EXPECT_EQ(run.pageCalls, 0) << anchor;
        EXPECT_EQ(run.observer.errorCode(), ProviderError::syncAnchorExpired) << anchor;
        EXPECT_TRUE(run.observer.faults().empty()) << anchor;
    }
    Enumeration expired;
    // The last flag of the page marks it expired. The anchor "log:+2" is readable, so the page
    // source is asked from 2 and the same error follows from its answer.
    expired.enumerate("log:+2", ListingState::complete(10), [] { return ChangePage{{}, {}, {}, 10, false, true}; });
    EXPECT_EQ(expired.askedFrom, 2u);
    EXPECT_EQ(expired.observer.errorCode(), ProviderError::syncAnchorExpired);
    EXPECT_TRUE(expired.observer.faults().empty());
}

TEST(ChangeLog, APageBeyondTheLastCompletePassReportsNothingYet) {
    Enumeration nextBeyond;
    // Change 6 lies within the complete pass at 10, but next is 12, so the page is held back as a
    // whole, its deletion of f2 included. The anchor stays at 5 and the same changes can be asked
    // for again.
    nextBeyond.enumerate("log:5", ListingState::complete(10),
                         [] { return ChangePage{{item("a", "f1")}, {"f2"}, {change(6, "f1", "create", "a")}, 12, false, false}; });
    ASSERT_TRUE(nextBeyond.observer.finished());
    EXPECT_EQ(nextBeyond.observer.finished()->anchor, SyncAnchor{"log:5"});
    EXPECT_FALSE(nextBeyond.observer.finished()->moreComing);
    EXPECT_TRUE(nextBeyond.observer.updated().empty());
    EXPECT_TRUE(nextBeyond.observer.deleted().empty());

    Enumeration entryBeyond;
    // Here next is exactly 10 and passes, but an entry numbered 11 lies beyond the pass. Both next
    // and the entries' own numbers count.
    entryBeyond.enumerate("log:5", ListingState::complete(10),
                          [] { return ChangePage{{}, {}, {change(11, "f1", "create", "a")}, 10, false, false}; });
    EXPECT_EQ(entryBeyond.observer.finished()->anchor, SyncAnchor{"log:5"});
}

TEST(ChangeLog, ReportsThePageAndMovesTheAnchorToNext) {
    Enumeration run;
    // Next equals the number of the last complete pass, which is the highest value that is still
    // reported.
    run.enumerate("log:5", ListingState::complete(9), [] {
        return ChangePage{{item("a", "f1"), item("docs/b", "f2")},
                          {"f3", "f4"},
                          {change(6, "f1", "create", "a"), change(7, "f3", "delete", "old/c"),
                           change(8, "f2", "update", "docs/b")},
                          9,
                          true,
                          false};
    });
    EXPECT_TRUE(run.observer.faults().empty());
    EXPECT_EQ(run.observer.updatedIdentifiers(), (Strings{"item:a", "item:docs/b"}));
    // The path for f3 comes from its entry number 7. No entry names f4, so it is reported without
    // a path instead of being dropped.
    EXPECT_EQ(run.observer.deleted(), (Strings{"gone:f3@old/c", "gone:f4@?"}));
    EXPECT_EQ(run.observer.finished()->anchor, SyncAnchor{"log:9"});
    // The page's more flag is passed on, which tells the caller to enumerate again from the new
    // anchor.
    EXPECT_TRUE(run.observer.finished()->moreComing);

    Enumeration empty;
    // A page without changes still moves the anchor from 5 to 9, so the next enumeration does not
    // start from 5 again.
    empty.enumerate("log:5", ListingState::complete(9), [] { return ChangePage{{}, {}, {}, 9, false, false}; });
    EXPECT_TRUE(empty.observer.faults().empty());  // also: no didUpdate or didDelete with empty lists
    EXPECT_EQ(empty.observer.finished()->anchor, SyncAnchor{"log:9"});
}

TEST(ChangeLog, PageAndItemErrorsFinishWithThatErrorAndNothingBefore) {
    Enumeration failingPage;
    failingPage.enumerate("log:1", ListingState::complete(9),
                          []() -> ChangePage { throw SyncEngineError("state database: locked"); });
    EXPECT_TRUE(failingPage.observer.faults().empty());
    EXPECT_EQ(failingPage.observer.errorMessage(), "state database: locked");
    // The observer receives the exception itself and not a translation, so its type survives.
    EXPECT_THROW(std::rethrow_exception(failingPage.observer.error()), SyncEngineError);

    Enumeration failingItem;
    // Item "a" is built before "b" throws, yet neither "a" nor the deletion of f3 is reported. All
    // items of the page therefore have to be built before the first call that reports any.
    failingItem.enumerate(
        "log:1", ListingState::complete(9),
        [] { return ChangePage{{item("a", "f1"), item("b", "f2")}, {"f3"}, {}, 9, false, false}; },
        [](const EngineItem& record) {
            if (record.path == "b") throw ProviderError::fileProvider(ProviderError::noSuchItem, "b is gone");
        });
    EXPECT_TRUE(failingItem.observer.faults().empty());
    EXPECT_EQ(failingItem.observer.errorCode(), ProviderError::noSuchItem);
    EXPECT_TRUE(failingItem.observer.updated().empty());
    EXPECT_TRUE(failingItem.observer.deleted().empty());
}

TEST(ChangeLog, SignalOnlyWhenTheNumberChanges) {
    ChangeLog::Signal signal;
    // A new signal counts 0 as already known, so an engine without changes causes none.
    EXPECT_FALSE(signal.shouldSignal(0));
    EXPECT_TRUE(signal.shouldSignal(4));
    EXPECT_FALSE(signal.shouldSignal(4));
    // The comparison is for a different number and not for a greater one: going back from 4 to 3
    // signals too.
    EXPECT_TRUE(signal.shouldSignal(3));
}

TEST(ChangePage, DeletedPathIsTheLastEntryOfTheFile) {
    // File f has entries 1 at "a" and 3 at "b", so the later path counts. An id without an entry,
    // such as h, gives nullopt.
    ChangePage page{{}, {}, {change(1, "f", "create", "a"), change(2, "g", "create", "x"), change(3, "f", "move", "b", "a")}, 3, false, false};
    EXPECT_EQ(deletedPath(page, "f"), "b");
    EXPECT_EQ(deletedPath(page, "h"), std::nullopt);
}

TEST(ChangePage, ScopedToAFolder) {
    // f1 moved from A to B; f2 created at the root; f3 deleted in A; f4 deleted in B; f5 deleted without an
    // entry; f6 moved within A.
    ChangePage page{{item("B/x", "f1"), item("top", "f2"), item("A/y2", "f6"), item("A/new", std::nullopt)},
                    {"f3", "f4", "f5"},
                    {change(1, "f1", "move", "B/x", "A/x"), change(2, "f2", "create", "top"),
                     change(3, "f3", "delete", "A/gone"), change(4, "f4", "delete", "B/gone"),
                     change(5, "f6", "move", "A/y2", "A/y")},
                    5,
                    true,
                    false};
    // A folder stands for its direct children: the root "" gets "top" but not "B/x". For A, f3 was
    // deleted there and f1 left it for B, so both are deletions; f6 stayed inside A and is an
    // update. No entry tells where f5 was, so no folder reports it.
    struct Case {
        std::string folder;
        Strings items;
        Strings deleted;
    } cases[] = {
        {"", {"top"}, {}},
        {"A", {"A/y2", "A/new"}, {"f3", "f1"}},
        {"B", {"B/x"}, {"f4"}},
        {"C", {}, {}},
    };
    for (const auto& c : cases) {
        auto narrowed = scoped(page, c.folder);
        EXPECT_EQ(paths(narrowed.items), c.items) << c.folder;
        EXPECT_EQ(narrowed.deletedIds, c.deleted) << c.folder;
        // Entries, next and more come through unchanged whatever the folder, so the anchor moves
        // the same way even where a folder has nothing to report, as with C.
        EXPECT_EQ(narrowed.changes, page.changes);
        EXPECT_EQ(narrowed.next, 5u);
        EXPECT_TRUE(narrowed.more);
    }
}

TEST(ChangePage, ExcludingLeavesAMoveIntoAnExcludedFolderAsADeletion) {
    // Matches the folder itself or a path below it. The slash in the prefix keeps a name such as
    // "skipper" visible.
    auto excluded = [](const std::string& path) { return path == "skip" || path.starts_with("skip/"); };
    // f1 moved into skip/; f2 moved within skip/ (never visible); f3 deleted inside skip/; f4 deleted
    // elsewhere; f5 deleted without an entry; f6 a visible file; f7 created in skip/.
    ChangePage page{{item("skip/a", "f1"), item("skip/c2", "f2"), item("docs/d", "f6"), item("skip/e", "f7")},
                    {"f3", "f4", "f5"},
                    {change(1, "f1", "update", "docs/a"), change(2, "f1", "move", "skip/a", "docs/a"),
                     change(3, "f2", "move", "skip/c2", "skip/c"), change(4, "f3", "delete", "skip/g"),
                     change(5, "f4", "delete", "docs/h"), change(6, "f6", "create", "docs/d"),
                     change(7, "f7", "create", "skip/e")},
                    7,
                    false,
                    false};
    auto stripped = excluding(page, excluded);
    EXPECT_EQ(paths(stripped.items), (Strings{"docs/d"}));
    // f3 goes because its path lies in skip/, while f5 stays because its path is unknown. f1 was
    // visible at docs/a before it moved, so it is added at the end as a deletion; f2 was hidden
    // both before and after and leaves no trace.
    EXPECT_EQ(stripped.deletedIds, (Strings{"f4", "f5", "f1"}));
    auto expected = page.changes;
    // The existing entries stay, excluded ones too. The added deletion goes at the end, takes the
    // number 2 of the move it stands for and carries the old path.
    expected.push_back(change(2, "f1", "delete", "docs/a"));
    EXPECT_EQ(stripped.changes, expected);
    // The last entry of a file decides its path, so the appended one yields docs/a and hides the
    // excluded skip/a of the move before it.
    EXPECT_EQ(deletedPath(stripped, "f1"), "docs/a");
    EXPECT_EQ(stripped.next, 7u);
}
