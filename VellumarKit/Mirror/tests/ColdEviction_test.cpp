// Cold-file sweeps on a fake clock: what is evicted, skipped and backed off, and the shared table's touches,
// due times and merges.
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Files/Iso8601.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Mirror/ColdEviction.hpp"

using namespace vellumar::kit;
using platform::dispatch::spawn;
using platform::dispatch::Task;
using platform::dispatch::VirtualDispatcher;
using platform::fileprovider::ItemFields;
using platform::fileprovider::ProviderError;
using Date = Recency::Date;
using std::chrono::seconds;

namespace {

// Drives cold-file eviction on a clock that moves only when told to, checking both the result of a
// sweep and the table it leaves behind. The first tests pass a bare Recency table to
// ColdEviction::sweep; the later ones go through ColdFiles, which adds the table file, the due
// time and touches from outside. Candidates go in, FakeEvict answers for the system, and the
// outcome is read from Result, from the table or from the saved file. A file must first be seeded
// by one sweep before a later one can evict it, so many tests sweep twice.
const Date t0 = *platform::files::parseIso8601("2026-03-01T12:00:00Z");
// One byte over the limit is the smallest size that counts as large; a file of exactly the
// threshold is left alone.
constexpr std::uint64_t big = Recency::threshold + 1;
// Seven days are 604800 seconds, and a file untouched for exactly that long still stays, hence the
// one second more.
const Date weekLater = t0 + seconds(604801);

// Builds a candidate that nothing but its last touch can keep from eviction: large, a file, and
// with the remaining flags off.
Recency::Candidate file(const std::string& id, const std::string& ns = "me") {
    return {id, ns, big, true, false, false};
}

// Runs a task to its end by moving virtual time one second per round, so a wait inside it costs no
// real time. A task that waits for something other than the dispatcher would keep this loop going
// for good.
template <class T>
T run(VirtualDispatcher& d, Task<T> task) {
    auto handle = spawn(d.main(), std::move(task));
    while (!handle.isFinished()) d.advance(seconds(1));
    return handle.get();
}

// An eviction operation that records the identifiers it was asked for and fails as told.
struct FakeEvict {
    // Filled in call order, and before the outcome is decided, so failed evictions appear here
    // too.
    std::vector<std::string> asked;
    std::map<std::string, ProviderError> failures;
    // Called in the middle of an eviction, after the identifier is noted and before the outcome is
    // returned; tests use it to move the clock or touch files while a sweep is under way.
    std::function<void(const std::string&)> during;

    // The returned closure holds a pointer to this object, which must therefore outlive the sweep.
    // FakeEvict().operation() inside a run(...) call meets that: the temporary lives until the
    // full expression ends, and by then run has finished the task.
    ColdEviction::Evict operation() {
        return [this](const std::string& id) -> Task<std::optional<ProviderError>> {
            asked.push_back(id);
            if (during) during(id);
            // A failure is handed back as a value, not thrown; an empty optional means the file
            // was evicted.
            if (auto f = failures.find(id); f != failures.end()) co_return f->second;
            co_return std::nullopt;
        };
    }
};

// Sweeps a bare table with the standard window and threshold. The predicate accepts every
// identifier, so only the table, the candidates and the limit decide what is evicted.
ColdEviction::Result sweep(VirtualDispatcher& d, Recency& table, std::vector<Recency::Candidate> candidates, Date now,
                           FakeEvict& evict, std::size_t limit = ColdEviction::batch) {
    return run(d, ColdEviction::sweep(table, std::move(candidates), now, limit, Recency::window, Recency::threshold,
                                      [](const std::string&) { return true; }, evict.operation()));
}

ProviderError fp(long code) { return ProviderError::fileProvider(code, "failed"); }

// An identifier that is no longer among the candidates loses both its date and its back-off, so
// the table can't grow with files that are gone.
TEST(ColdEviction, EmptySweepForgetsEverythingAndNotesItsStart) {
    VirtualDispatcher d;
    Recency table;
    table.touch("a", t0);
    table.backoff("a", t0);
    FakeEvict evict;
    EXPECT_EQ(sweep(d, table, {}, t0, evict), ColdEviction::Result{});
    EXPECT_TRUE(table.lastTouched.empty());
    EXPECT_TRUE(table.backoffUntil.empty());
    EXPECT_EQ(table.lastSweep, t0);
}

TEST(ColdEviction, FirstSeenIsSeededAndEvictedAWeekLater) {
    VirtualDispatcher d;
    Recency table;
    FakeEvict evict;
    auto small = file("small");
    // Sits exactly on the limit, which the size test must treat as not large.
    small.size = Recency::threshold;
    auto excluded = file("excluded");
    excluded.excluded = true;
    auto folder = file("folder");
    folder.isFile = false;
    const std::vector<Recency::Candidate> candidates = {file("a", "org"), small, excluded, folder};
    EXPECT_EQ(sweep(d, table, candidates, t0, evict), ColdEviction::Result{});
    EXPECT_TRUE(evict.asked.empty());
    // Excluded (and pending) large files are seeded too; small files and folders are not.
    EXPECT_EQ(table.lastTouched, (std::map<std::string, Date>{{"a", t0}, {"excluded", t0}}));

    // At 604800 seconds the age equals the window and nothing happens; one second later, in the
    // next sweep, "a" goes. The excluded file has the same age by then, but is neither evicted nor
    // counted as not evicted.
    EXPECT_EQ(sweep(d, table, candidates, t0 + seconds(604800), evict), ColdEviction::Result{});
    const auto result = sweep(d, table, candidates, weekLater, evict);
    EXPECT_EQ(result.evicted, (std::vector<ColdEviction::Evicted>{{"a", "org"}}));
    EXPECT_TRUE(result.notEvicted.empty());
    EXPECT_EQ(evict.asked, std::vector<std::string>{"a"});
}

// Only a batch of 200 is asked for, in order of age. f000 was touched 250 seconds before t0 and
// f249 one second before, so f200 to f249 are left over.
TEST(ColdEviction, ABatchTakesTheLongestUntouchedAndCountsTheRest) {
    VirtualDispatcher d;
    Recency table;
    std::vector<Recency::Candidate> candidates;
    std::vector<std::string> oldest;
    for (int i = 0; i < 250; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "f%03d", i);
        candidates.push_back(file(id, i % 2 ? "me" : "org"));
        table.touch(id, t0 - seconds(250 - i));  // f000 is the oldest
        if (i < 200) oldest.push_back(id);
    }
    FakeEvict evict;
    const auto result = sweep(d, table, candidates, weekLater, evict);
    EXPECT_EQ(evict.asked, oldest);
    EXPECT_EQ(result.skipped, 50);
    // The 50 left over are counted per namespace: the even numbers from 200 to 248 belong to "org"
    // and the odd ones from 201 to 249 to "me", 25 apiece.
    EXPECT_EQ(result.notEvicted, (std::map<std::string, std::int64_t>{{"me", 25}, {"org", 25}}));
    EXPECT_TRUE(result.backedOff.empty());
}

TEST(ColdEviction, ErrorsSkipOrBackOffFromTheSweepsStart) {
    auto underlying = std::make_shared<const ProviderError>(fp(ProviderError::unsyncedEdits));
    // Wraps an error that is itself wrapped, so the search for unsynced edits has to follow the
    // whole chain of underlying errors and not just its first link.
    auto deeper = std::make_shared<const ProviderError>(ProviderError::cocoa(512, "wrapped", underlying));
    struct Case {
        const char* name;
        ProviderError error;
        bool skips;
    };
    // Domain and code count together: the unsynced-edits code under the Cocoa domain backs off
    // like any other failure.
    const Case cases[] = {
        {"unsynced edits", fp(ProviderError::unsyncedEdits), true},
        {"unsynced edits underneath", ProviderError::cocoa(512, "outer", underlying), true},
        {"unsynced edits two levels down", ProviderError::cocoa(4, "outer", deeper), true},
        {"not evictable", fp(ProviderError::nonEvictable), false},
        {"another domain", ProviderError::cocoa(512, "write failed"), false},
        {"the same code in another domain", ProviderError::cocoa(ProviderError::unsyncedEdits, "odd"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ColdEviction::answer(c.error), c.skips ? ColdEviction::Answer::skip : ColdEviction::Answer::backOff);
        // Through a sweep whose clock moves while the eviction runs: the back-off counts from the start.
        TempFolder temp;
        Date clock = t0;
        ColdFiles cold(temp / "recency.json", [&] { return clock; });
        VirtualDispatcher d;
        run(d, cold.sweep({file("a")}, FakeEvict().operation()));  // seeds "a" at t0
        clock = weekLater;
        FakeEvict evict;
        evict.failures.emplace("a", c.error);
        // Moves the clock an hour on during the eviction. A back-off counted from the end of the
        // sweep would come out at weekLater + 90000 seconds instead of the expected weekLater +
        // 86400.
        evict.during = [&](const std::string&) { clock += seconds(3600); };
        const auto result = run(d, cold.sweep({file("a")}, evict.operation()));
        EXPECT_TRUE(result.evicted.empty());
        // Skipped or backed off, the file is still on disk, so both answers count it as not
        // evicted.
        EXPECT_EQ(result.notEvicted, (std::map<std::string, std::int64_t>{{"me", 1}}));
        EXPECT_EQ(result.skipped, c.skips ? 1 : 0);
        EXPECT_EQ(result.backedOff, c.skips ? std::vector<std::string>{} : std::vector<std::string>{"a"});
        const auto table = cold.recency();
        // A skip leaves no back-off entry, so a file with unsynced edits can be offered again by
        // the next sweep.
        if (c.skips) {
            EXPECT_TRUE(table.backoffUntil.empty());
        } else {
            EXPECT_EQ(table.backoffUntil, (std::map<std::string, Date>{{"a", weekLater + seconds(86400)}}));
            // Not offered again before the back-off ends; offered once it has.
            clock = weekLater + seconds(86399);
            FakeEvict again;
            run(d, cold.sweep({file("a")}, again.operation()));
            EXPECT_TRUE(again.asked.empty());
            // The end of the back-off is inclusive: at exactly 86400 seconds the file is offered
            // again.
            clock = weekLater + seconds(86400);
            run(d, cold.sweep({file("a")}, again.operation()));
            EXPECT_EQ(again.asked, std::vector<std::string>{"a"});
        }
        // The dates and back-offs are saved; a sweep's own date only once it is an interval old (below).
        const auto saved = Recency::load(temp / "recency.json");
        EXPECT_EQ(saved.lastTouched, cold.recency().lastTouched);
        EXPECT_EQ(saved.backoffUntil, cold.recency().backoffUntil);
    }
}

// "a" and "b" are both due when the second sweep starts. While "a" is being evicted "b" gets a new
// date, so the sweep has to look at the current table before it goes on to "b", not at the one it
// started with.
TEST(ColdFiles, ATouchDuringTheSweepKeepsTheFileAndItsDate) {
    TempFolder temp;
    Date clock = t0;
    ColdFiles cold(temp / "recency.json", [&] { return clock; });
    VirtualDispatcher d;
    run(d, cold.sweep({file("a"), file("b"), file("gone")}, FakeEvict().operation()));
    clock = weekLater;
    const Date touchedAt = weekLater + seconds(30);
    FakeEvict evict;
    evict.during = [&](const std::string& id) {
        if (id != "a") return;
        // The extension's callback threads report fetches while the sweep runs.
        std::thread other([&] {
            clock = touchedAt;
            // Without a size the file may be large, so the touch counts.
            cold.fetched("b", std::nullopt);
            cold.fetched("gone", big);
        });
        // Waiting here puts both touches before the sweep's next step and makes the thread's write
        // to clock visible. It would hang if a sweep kept a lock that fetched needs while an
        // eviction runs.
        other.join();
    };
    const auto result = run(d, cold.sweep({file("a"), file("b")}, evict.operation()));
    EXPECT_EQ(evict.asked, std::vector<std::string>{"a"});
    EXPECT_EQ(result.evicted, (std::vector<ColdEviction::Evicted>{{"a", "me"}}));
    EXPECT_EQ(result.skipped, 1);
    EXPECT_EQ(result.notEvicted, (std::map<std::string, std::int64_t>{{"me", 1}}));
    const auto table = cold.recency();
    EXPECT_EQ(table.lastTouched.at("b"), touchedAt);
    EXPECT_EQ(table.lastTouched.at("gone"), touchedAt);  // pruned by the sweep, touched meanwhile: kept
    // The date is that of the sweep's start, although the clock had moved 30 seconds on before it
    // ended.
    EXPECT_EQ(table.lastSweep, weekLater);
}

TEST(ColdFiles, TouchesOnlyLargeOrUnsizedFilesAndLastUseChanges) {
    TempFolder temp;
    // The parent folder doesn't exist yet; the first save has to create it.
    const auto path = temp / "fileprovider" / "recency.json";
    Date clock = t0;
    ColdFiles cold(path, [&] { return clock; });
    cold.fetched("exact", Recency::threshold);
    cold.fetched("unsized", std::nullopt);
    cold.fetched("large", big);
    // Large, but the changed fields don't include the last-use date, so a rename is no touch. In
    // the next line that bit is set among others, which is enough.
    cold.modified("renamed", ItemFields{1 << 1}, big);
    cold.modified("used", ItemFields{ItemFields::lastUsedDate | 1}, std::nullopt);
    cold.modified("used small", ItemFields{ItemFields::lastUsedDate}, 10);
    const std::map<std::string, Date> expected = {{"large", t0}, {"unsized", t0}, {"used", t0}};
    EXPECT_EQ(cold.recency().lastTouched, expected);
    EXPECT_EQ(Recency::load(path).lastTouched, expected);
    EXPECT_EQ(ColdFiles(path, [&] { return clock; }).recency(), cold.recency());
}

TEST(ColdFiles, WhenASweepIsDue) {
    TempFolder temp;
    Date clock = t0;
    ColdFiles cold(temp / "recency.json", [&] { return clock; });
    VirtualDispatcher d;
    EXPECT_TRUE(cold.sweepDue());  // never swept
    // Returns true for the first change noted and false while that note still stands; a sweep
    // takes the note away.
    EXPECT_TRUE(cold.materializedItemsDidChange());
    EXPECT_FALSE(cold.materializedItemsDidChange());
    run(d, cold.sweep({}, FakeEvict().operation()));
    // A sweep is due again 1800 seconds after the last one started: not at 1799, but at 1800
    // exactly.
    clock = t0 + seconds(1799);
    EXPECT_FALSE(cold.sweepDue());
    clock = t0 + seconds(1800);
    EXPECT_TRUE(cold.sweepDue());

    // A change reported while a sweep runs makes the next one due at once.
    clock = t0 + seconds(2000);
    FakeEvict evict;
    // True here means the note is cleared when a sweep begins. Clearing it at the end would lose a
    // change that arrives during the evictions.
    evict.during = [&](const std::string&) { EXPECT_TRUE(cold.materializedItemsDidChange()); };
    run(d, cold.sweep({file("a")}, FakeEvict().operation()));
    clock += seconds(604801);
    run(d, cold.sweep({file("a")}, evict.operation()));
    EXPECT_EQ(evict.asked, std::vector<std::string>{"a"});
    // Due although the last sweep has only just started and ended: the note alone is enough.
    EXPECT_TRUE(cold.sweepDue());
    EXPECT_FALSE(cold.materializedItemsDidChange());
}

// Every new file asks for a sweep: one that changes nothing but its date doesn't flush the table each time.
TEST(ColdFiles, ASweepThatChangesOnlyItsDateIsSavedOnceTheSavedDateIsAnIntervalOld) {
    TempFolder temp;
    const std::filesystem::path table = temp / "recency.json";
    Date clock = t0;
    ColdFiles cold(table, [&] { return clock; });
    VirtualDispatcher d;
    run(d, cold.sweep({}, FakeEvict().operation()));
    EXPECT_EQ(Recency::load(table).lastSweep, t0);  // none saved before
    clock = t0 + seconds(1799);
    run(d, cold.sweep({}, FakeEvict().operation()));
    EXPECT_EQ(Recency::load(table).lastSweep, t0);
    // Memory has the newer date while the file keeps t0, so due times stay right without a write.
    EXPECT_EQ(cold.recency().lastSweep, t0 + seconds(1799));
    clock = t0 + seconds(1800);
    // The interval is measured from the saved date, t0, and not from the sweep one second earlier;
    // otherwise frequent sweeps could put off the save for ever.
    run(d, cold.sweep({}, FakeEvict().operation()));
    EXPECT_EQ(Recency::load(table).lastSweep, t0 + seconds(1800));
    // A sweep that changes the table is saved whole at once.
    clock = t0 + seconds(1860);
    // Only 60 seconds after the last save, but seeding "a" changes the table, and the new date is
    // written along with it.
    run(d, cold.sweep({file("a")}, FakeEvict().operation()));
    EXPECT_EQ(Recency::load(table), cold.recency());
    // A table loaded from the file keeps its saved date as the one to compare with.
    clock = t0 + seconds(1900);
    ColdFiles again(table, [&] { return clock; });
    // "a" is already in the loaded table, so only the date would change, and 40 seconds after the
    // saved one that isn't written.
    run(d, again.sweep({file("a")}, FakeEvict().operation()));
    EXPECT_EQ(Recency::load(table).lastSweep, t0 + seconds(1860));
}

TEST(ColdFiles, ASecondSweepMeanwhileReturnsEmptyAndKeepsTheFirstOnesBackOffs) {
    TempFolder temp;
    Date clock = t0;
    ColdFiles cold(temp / "recency.json", [&] { return clock; });
    VirtualDispatcher d;
    run(d, cold.sweep({file("a")}, FakeEvict().operation()));
    clock = weekLater;

    // The first sweep's eviction takes a while and then fails.
    ColdEviction::Evict slow = [](const std::string&) -> Task<std::optional<ProviderError>> {
        // Sleeps on virtual time, which leaves the first sweep suspended in mid-eviction while the
        // second is tried.
        co_await platform::dispatch::sleep(seconds(10));
        co_return ProviderError::cocoa(512, "write failed");
    };
    auto first = spawn(d.main(), cold.sweep({file("a")}, slow));
    d.advance(seconds(1));
    ASSERT_FALSE(first.isFinished());
    EXPECT_TRUE(cold.materializedItemsDidChange());
    FakeEvict evict;
    // The second sweep gives up at once and asks for nothing. It must leave the change noted just
    // before in place, as no sweep has yet taken it into account.
    EXPECT_EQ(run(d, cold.sweep({file("a")}, evict.operation())), ColdEviction::Result{});
    EXPECT_TRUE(evict.asked.empty());
    while (!first.isFinished()) d.advance(seconds(1));
    EXPECT_EQ(first.get().backedOff, std::vector<std::string>{"a"});
    // Counted from the first sweep's start; a second sweep writing back its own copy of the table
    // could have wiped this entry.
    EXPECT_EQ(cold.recency().backoffUntil, (std::map<std::string, Date>{{"a", weekLater + seconds(86400)}}));
    EXPECT_TRUE(cold.sweepDue());  // the change noted meanwhile is still there
}

}  // namespace
