// The namespace host over a fake engine: starting and restarting the engine, token hand-over, pass reports
// into the listing gate, signals and the status file, waits for reports, stopping while a report is being
// delivered, identifiers, listings with their exclusions, and creations inside stamped folders.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "VellumarKit/Host/tests/HostFixture.hpp"

using namespace vellumar::kit;
using namespace vellumar::kit::testing;
using platform::fileprovider::ProviderError;
using Case = NamespaceHost::CatchUp::Case;

namespace {

// Turns a thrown ProviderError into its code, so a refusal can be compared in one EXPECT_EQ. 0
// stands for a body that returned normally; an exception of another type is not caught here and
// fails the test that made the call.
template <class F>
long providerCode(F&& body) {
    try {
        body();
    } catch (const ProviderError& e) {
        return e.code();
    }
    return 0;
}

// Matches whole lines, not parts of them, so names, numbers and formatted waiting times in the
// expected text must be exact.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

// A pass through the host, returning once its report has been handled completely (signal included).
NamespaceHost::CatchUp settledPass(HostFixture& f) {
    // Read before the pass is requested: the report may be delivered before requestPass returns,
    // and a count taken after that would already include it, leaving waitDelivered to wait for a
    // further report that nobody asked for.
    const int seen = f.engine->delivered();
    auto outcome = f.host->requestPass(10);
    EXPECT_TRUE(f.engine->waitDelivered(seen));
    return outcome;
}

}  // namespace

TEST(NamespaceHost, StartsTheEngineOnceAndRestartsALoopThatDied) {
    platform::log::CaptureLogs logs;
    HostFixture f;
    // Neither listing() nor openEngine() opens anything: both only tell what is there. The first
    // running() opens and starts the engine, and the second finds it alive, so opened and starts
    // both stay at 1.
    EXPECT_EQ(f.host->listing(), ListingState::noEngine());
    EXPECT_EQ(f.host->openEngine(), nullptr);
    EXPECT_EQ(f.host->running(), f.engine);
    f.host->running();
    EXPECT_EQ(f.engine->starts, 1);
    EXPECT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.host->listing(), ListingState::noPass());

    // Brings the gate to complete first, so that the noPass seen after the restart can only come
    // from the restart itself.
    ASSERT_EQ(f.host->requestPass(10).kind, Case::caughtUp);
    EXPECT_TRUE(f.host->listing().isComplete());
    // The loop ends without the host being told, so the next running() has to notice it. It stops
    // the engine once and starts the same one again, which makes 2 starts and 1 stop. The call
    // after that finds a live loop and changes nothing.
    f.engine->dieQuietly();
    f.host->running();
    EXPECT_EQ(f.host->listing(), ListingState::noPass());
    f.host->running();
    EXPECT_EQ(f.engine->starts, 2);
    EXPECT_EQ(f.engine->stops, 1);
    EXPECT_EQ(count(logs->messages("extension"), "the sync loop of me had stopped; starting it again"), 1u);

    // With true the stopped engine is handed to the fixture's parked list. The host itself lets go
    // of it: openEngine() gives null and the gate is back at noEngine, as before the first start.
    f.host->stop(true);
    EXPECT_EQ(f.host->openEngine(), nullptr);
    EXPECT_EQ(f.host->listing(), ListingState::noEngine());
    EXPECT_EQ(f.parked, std::vector<NamespaceHost::EnginePtr>{f.engine});
}

TEST(NamespaceHost, HandsEachNewTokenOverOnceEvenWhenRefused) {
    platform::log::CaptureLogs logs;
    HostFixture f;
    // The fake refuses "b" with a reason and "c" without one. "d" has no entry here and is taken,
    // as the log line of its step shows.
    f.engine->tokenAnswers = {{"b", {false, "the token belongs to another account"}}, {"c", {false, std::nullopt}}};
    f.setToken("a");
    f.host->running();  // opened with "a"
    ASSERT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.opened[0]->accessToken, "a");

    // The steps run in order on one host, so each row builds on those before it: offered is the
    // whole list up to that step, while log is what this step alone adds. The second "b" leaves
    // the list at {"b"}, because a refused token is remembered just like an accepted one.
    const struct {
        std::optional<std::string> token;
        std::vector<std::string> offered;  // every token offered so far
        std::optional<std::string> log;
    } steps[] = {
        {"a", {}, std::nullopt},  // the one it was opened with
        {"b", {"b"}, "engine for me refused the app's access token: the token belongs to another account"},
        {"b", {"b"}, std::nullopt},  // refused: not retried
        {"c", {"b", "c"}, std::nullopt},  // ignored by the engine: nothing logged
        {std::nullopt, {"b", "c"}, std::nullopt},
        {"d", {"b", "c", "d"}, "engine for me took the app's renewed access token"},
        {"d", {"b", "c", "d"}, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.token.value_or("(none)"));
        // Cleared before the token changes, so the comparison below sees the lines of this step
        // only, and a step without a log text proves that nothing was logged.
        logs->clear();
        f.setToken(step.token);
        f.host->running();
        EXPECT_EQ(f.engine->tokensOffered, step.offered);
        auto lines = logs->messages("extension");
        EXPECT_EQ(lines, step.log ? std::vector<std::string>{*step.log} : std::vector<std::string>{});
    }
}

TEST(NamespaceHost, ReportsDriveTheGateTheSignalAndTheStatusFile) {
    platform::log::CaptureLogs logs;
    HostFixture f;
    f.engine->setStatus(runningStatus(5));
    // One good pass has three effects that are checked in turn: the gate becomes complete with the
    // status's number 5, one signal goes out, and the status file on disk holds a record without
    // an error.
    ASSERT_EQ(settledPass(f), NamespaceHost::CatchUp::caughtUp());
    EXPECT_EQ(f.host->listing(), ListingState::complete(5));
    EXPECT_EQ(f.signals, 1);
    auto status = StatusFile::load(f.host->setup().status());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->report.error);
    EXPECT_FALSE(status->eviction);

    // The same number again: no signal; after a restart the gate is noPass and the number is signalled again.
    settledPass(f);
    EXPECT_EQ(f.signals, 1);
    f.engine->dieQuietly();
    f.host->running();
    settledPass(f);
    EXPECT_EQ(f.signals, 2);
    // Only a changed number is worth a signal: 5 to 6 raises the count from 2 to 3, while the
    // repeated 5 above left it at 1.
    f.engine->setStatus(runningStatus(6));
    settledPass(f);
    EXPECT_EQ(f.signals, 3);

    // A failed pass, and a pass after which the status cannot be read: failed, no signal.
    f.engine->pass = [] { return failedReport("HTTP 503"); };
    EXPECT_EQ(settledPass(f), NamespaceHost::CatchUp::failed("HTTP 503"));
    EXPECT_EQ(f.host->listing(), ListingState::failed("HTTP 503"));
    EXPECT_EQ(StatusFile::load(f.host->setup().status())->report.error, "HTTP 503");
    // This report carries no error of its own. The outcome is still failed, because without a
    // readable status the host has no number to complete the listing with.
    f.engine->pass = [] { return EngineReport{}; };
    f.engine->statusFails = true;
    EXPECT_EQ(settledPass(f), NamespaceHost::CatchUp::failed("no engine status"));
    EXPECT_EQ(f.signals, 3);
    EXPECT_EQ(count(logs->messages("extension"), "sync pass of me failed: HTTP 503"), 1u);
    auto calls = f.finishedCalls();
    // The size is asserted first because calls.size() - 2 is unsigned and would wrap around on a
    // shorter list. The last two calls belong to the last two passes, the HTTP 503 one and the one
    // with the unreadable status.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], (HostFixture::Finished{"me", "HTTP 503"}));
    EXPECT_EQ(calls.back(), (HostFixture::Finished{"me", std::nullopt}));  // the report's own error
}

TEST(NamespaceHost, CatchUpComparesTheHintWithTheFeedCursor) {
    platform::log::CaptureLogs logs;
    HostFixture f;
    // The change log is far ahead of the feed, which must not make every hint look old.
    f.engine->setStatus(runningStatus(900, 10));
    // The hint 10 equals the feed cursor 10, so there is nothing to fetch and the engine is not
    // asked for a pass.
    EXPECT_EQ(f.host->catchUp(10, 10), NamespaceHost::CatchUp::notAhead());
    EXPECT_EQ(f.engine->passRequests, 0);

    // This pass moves the feed cursor from 10 to 12, exactly the hint given below, so a single
    // request is enough. Measured against the change log's 900, the hint 12 would have looked old
    // and no pass would have run.
    f.engine->pass = [&] {
        f.engine->setStatus(runningStatus(901, 12));
        return EngineReport{};
    };
    EXPECT_EQ(f.host->catchUp(12, 10), NamespaceHost::CatchUp::caughtUp());
    EXPECT_EQ(f.engine->hints, std::vector<std::uint64_t>{12});
    EXPECT_EQ(f.engine->passRequests, 1);

    // A pass that does not reach the hint is followed by one more, asked for: a hint the feed never reaches
    // costs one pass more, not the whole wait.
    f.engine->pass = [] { return EngineReport{}; };
    // The cursor stays at 12, so the largest possible hint is never reached. The first pass falls
    // short, one more is asked for, and the answer is caughtUp: passRequests goes from 1 to 3. The
    // missing timeout line shows that the 120 seconds were not waited out.
    EXPECT_EQ(f.host->catchUp(std::numeric_limits<std::uint64_t>::max(), 120), NamespaceHost::CatchUp::caughtUp());
    EXPECT_EQ(f.engine->passRequests, 3);
    EXPECT_EQ(count(logs->messages("extension"), "no pass report for me within 120.000000s: answering from the current log"),
              0u);

    f.engine->pass = [] { return failedReport("HTTP 500"); };
    EXPECT_EQ(f.host->catchUp(20, 10), NamespaceHost::CatchUp::failed("HTTP 500"));
}

TEST(NamespaceHost, AnEngineThatCannotOpenAnswersNotAheadAndFailsListings) {
    HostFixture f;
    // The error takes two ways out of the host. requestPass and catchUp swallow it and answer
    // notAhead, whereas running() and entries() let it through to the caller. No engine is kept
    // after the failed attempts.
    f.open = [](const DomainEngine&, const std::optional<HandedToken>&) -> NamespaceHost::EnginePtr {
        throw SyncEngineError("not signed in");
    };
    EXPECT_EQ(f.host->requestPass(1), NamespaceHost::CatchUp::notAhead());
    EXPECT_EQ(f.host->catchUp(5, 1), NamespaceHost::CatchUp::notAhead());
    EXPECT_THROW(f.host->running(), SyncEngineError);
    EXPECT_THROW(f.host->entries(""), SyncEngineError);
    EXPECT_EQ(f.host->openEngine(), nullptr);
}

// Stopping the extension ends the waits of enumerations at once; a retired host (a dropped organisation's,
// or every host at the end) refuses new work, so a caller still holding it cannot open an engine again.
TEST(NamespaceHost, EndedWaitsAnswerAtOnceAndARetiredHostRefusesWork) {
    HostFixture f;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> once{false};
    // The first pass blocks until the test releases it, so no report can end the wait. The flag
    // lets later passes run through; it also keeps set_value from being called twice, which would
    // throw.
    f.engine->pass = [&] {
        if (!once.exchange(true)) {
            entered.set_value();
            released.wait();
        }
        return EngineReport{};
    };
    // The limit of an hour is far beyond the 60 seconds allowed below, so an answer in that time
    // must come from endWaits.
    auto waiting = std::async(std::launch::async, [&] { return f.host->catchUp(5, 3600); });
    // Waits until the pass has begun. If endWaits came before catchUp had asked for it, the answer
    // would be notAhead, as for the later calls, and not timedOut.
    entered.get_future().wait();
    f.host->endWaits();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the wait did not end";
    EXPECT_EQ(waiting.get(), NamespaceHost::CatchUp::timedOut());
    release.set_value();
    // Once the waits are ended, new calls answer notAhead without reaching the engine. The request
    // count taken here must therefore stay the same over both of them.
    const int requests = f.engine->passRequests;
    EXPECT_EQ(f.host->catchUp(6, 3600), NamespaceHost::CatchUp::notAhead());
    EXPECT_EQ(f.host->requestPass(3600), NamespaceHost::CatchUp::notAhead());
    EXPECT_EQ(f.engine->passRequests, requests);
    f.host->running();  // ending the waits alone leaves the engine to stop()

    // Retiring parks the engine as stop(true) does, but also for good: running() and entries() now
    // throw noSuchItem where a merely stopped host would open an engine again. The start count
    // stays at 1.
    f.host->retire(true);
    EXPECT_EQ(f.parked, std::vector<NamespaceHost::EnginePtr>{f.engine});
    EXPECT_EQ(providerCode([&] { f.host->running(); }), ProviderError::noSuchItem);
    EXPECT_EQ(providerCode([&] { f.host->entries(""); }), ProviderError::noSuchItem);
    EXPECT_EQ(f.host->openEngine(), nullptr);
    EXPECT_EQ(f.engine->starts, 1);
}

TEST(NamespaceHost, StopWaitsForTheReportBeingDelivered) {
    HostFixture f;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> once{false};
    // Runs while the host is handling the report and holds the first delivery open until release
    // is set. Later deliveries return at once, so they neither block nor set the promise again.
    f.onPassFinished = [&] {
        if (once.exchange(true)) return;
        entered.set_value();
        released.wait();
    };
    f.host->running();
    f.engine->requestPass();
    entered.get_future().wait();

    std::atomic<bool> stopped{false};
    auto stopping = std::async(std::launch::async, [&] {
        f.host->stop(true);
        stopped = true;
    });
    // Gives stop() time to return too early. The delivery is still blocked, so a correct stop()
    // cannot have finished however slow the machine is, and the check below gives no false alarm.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stopped);  // the sync thread is still delivering
    release.set_value();
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "stop hung";
    EXPECT_EQ(f.host->listing(), ListingState::noEngine());
    EXPECT_EQ(f.parked.size(), 1u);
}

TEST(NamespaceHost, MapsIdentifiersToPaths) {
    HostFixture f;
    // Where the engine believes each file id to be. F2 and F3 carry stale paths on purpose, to be
    // overruled by the kept moves below.
    f.engine->items = {{"F1", item("docs/moved.txt", "F1")}, {"F2", item("before.txt", "F2")},
                       {"F3", item("gone.txt", "F3")}};
    // created() records an identifier made from the path, for an item that has no file id yet.
    // Passing the same path with a file id then ties the two together, so "path:docs/old.txt"
    // follows F1 to docs/moved.txt.
    f.host->ids().created("docs/old.txt");
    f.host->ids().identifier(item("docs/old.txt", "F1"));  // the pending item got its file id
    f.host->ids().created("new.txt");
    f.host->ids().created("made.txt");
    f.host->ids().identifier(item("made.txt", "F3"));
    // Moved here, and the engine has not seen the moves yet.
    f.host->ids().keep({{"after.txt", "F2"}, {"here.txt", "path:made.txt"}});

    const struct {
        std::string identifier;
        std::optional<std::string> path;  // none: noSuchItem
    } cases[] = {
        {"F1", "docs/moved.txt"},
        {"path:docs/old.txt", "docs/moved.txt"},
        {"path:new.txt", "new.txt"},
        {"path:not/recorded.txt", "not/recorded.txt"},
        {"F2", "after.txt"},
        {"path:made.txt", "here.txt"},
        {platform::fileprovider::rootContainer, ""},
        {"F9", std::nullopt},
        {platform::fileprovider::workingSetContainer, std::nullopt},
        {platform::fileprovider::trashContainer, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        if (c.path) {
            EXPECT_EQ(f.host->path(c.identifier), *c.path);
        } else {
            EXPECT_EQ(providerCode([&] { f.host->path(c.identifier); }), ProviderError::noSuchItem);
        }
    }
    // A malformed path inside an identifier is reported as a MirrorError and not as noSuchItem.
    // The three samples are a step to the parent, an absolute path and a "." component.
    for (const char* bad : {"path:../x", "path:/etc/passwd", "path:a/./b"}) {
        SCOPED_TRACE(bad);
        try {
            f.host->path(bad);
            ADD_FAILURE() << "no error";
        } catch (const MirrorError& e) {
            EXPECT_EQ(e.kind(), MirrorError::Kind::badPath);
        }
    }
}

TEST(NamespaceHost, ListingsHideTheOrganisationsFolderAndExcludedPaths) {
    HostFixture f;
    f.engine->listing = {item("a.txt", "A"), item("docs", "D", true), item("docs/private", "P", true),
                         item("docs/private/x.txt", "X"), item("docs/y.txt", "Y"), item("organizations", "O", true),
                         item("organizations/acme.txt", "Z")};
    // Only the folder is recorded, yet docs/private/x.txt below it has to disappear as well.
    f.host->exclusions()->record("docs/private", Exclusion::Reason::stamped, std::chrono::system_clock::now());

    auto paths = [](const std::vector<EngineItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.path);
        return out;
    };
    // entries() returns the direct children of one folder. The argument true lifts the exclusions
    // but not that limit: docs/private then appears, its x.txt does not. allEntries() covers the
    // whole tree and keeps 3 of the 7 items.
    EXPECT_EQ(paths(f.host->entries("")), (std::vector<std::string>{"a.txt", "docs"}));
    EXPECT_EQ(paths(f.host->entries("docs")), (std::vector<std::string>{"docs/y.txt"}));
    EXPECT_EQ(paths(f.host->entries("docs", true)), (std::vector<std::string>{"docs/private", "docs/y.txt"}));
    EXPECT_EQ(paths(f.host->allEntries()), (std::vector<std::string>{"a.txt", "docs", "docs/y.txt"}));
    // A hidden folder answers like one that does not exist, not with an empty list, so the caller
    // cannot mistake it for an empty folder.
    EXPECT_EQ(providerCode([&] { f.host->entries("organizations"); }), ProviderError::noSuchItem);
    EXPECT_EQ(paths(f.host->entries("organizations", true)), (std::vector<std::string>{"organizations/acme.txt"}));
    EXPECT_EQ(providerCode([&] { f.host->entry("docs/private/x.txt"); }), ProviderError::noSuchItem);
    EXPECT_EQ(f.host->entry("docs/private/x.txt", true).fileId, "X");
    EXPECT_EQ(providerCode([&] { f.host->entry("docs/none.txt"); }), ProviderError::noSuchItem);
    EXPECT_EQ(f.host->identifier("docs/y.txt", false), "Y");
    // Judged by the path alone: neither organizations/x nor docs/.git is in the listing above.
    EXPECT_TRUE(f.host->isExcluded("organizations/x"));
    EXPECT_TRUE(f.host->isExcluded("docs/private/x.txt"));
    EXPECT_TRUE(f.host->isExcluded("docs/.git", true));  // the backstop's rules
    EXPECT_FALSE(f.host->isExcluded("docs/y.txt", false));

    // An organisation's own "organizations" folder is an ordinary one.
    HostFixture org("acme");
    org.engine->listing = {item("organizations", "O", true)};
    EXPECT_EQ(paths(org.host->entries("")), std::vector<std::string>{"organizations"});
}

TEST(NamespaceHost, TheRootEntryDoesNotTouchTheEngine) {
    HostFixture f;
    // The host answers for the root by itself, with a folder entry and the fixed root identifier.
    // The empty opened list at the end proves that no engine was needed.
    auto root = f.host->entry("");
    EXPECT_EQ(root.path, "");
    EXPECT_TRUE(root.isDir);
    EXPECT_EQ(f.host->identifier("", false), platform::fileprovider::rootContainer);
    EXPECT_TRUE(f.opened.empty());
}

TEST(NamespaceHost, CreationsInsideStampedFoldersAreRecordedAndLoggedAtMostHourly) {
    platform::log::CaptureLogs logs;
    HostFixture f;
    f.host->exclusions()->record("box", Exclusion::Reason::stamped, std::chrono::system_clock::now());
    // Neither a path outside nor the stamped folder itself counts as a creation inside it, so no
    // date is set and no status file is written.
    f.host->noteCreate("elsewhere.txt");
    f.host->noteCreate("box");  // the stamped folder itself
    EXPECT_FALSE(f.host->markerIgnoredAt());
    EXPECT_FALSE(StatusFile::load(f.host->setup().status()));

    // Two creations follow each other within the hour. Only the first is logged, which is why the
    // expected list holds a single line naming box/new.txt.
    f.host->noteCreate("box/new.txt");
    f.host->noteCreate("box/other.txt");
    EXPECT_EQ(logs->messages("extension"),
              std::vector<std::string>{
                  "createItem inside the stamped folder of box/new.txt in me: the do-not-sync marker is not honoured"});
    auto status = StatusFile::load(f.host->setup().status());
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->markerIgnoredAt);
    EXPECT_TRUE(status->markerIgnored());
    // The file was written without any pass, so its report part still has the default values.
    EXPECT_EQ(status->report, EngineReport{});

    // A pass record keeps the marker date, and a new host takes it back from the file.
    f.host->requestPass(10);
    // The pass writes the record anew and has to carry the date over. Otherwise the hourly limit
    // and the status would forget the ignored marker at the next pass.
    EXPECT_EQ(StatusFile::load(f.host->setup().status())->markerIgnoredAt, status->markerIgnoredAt);
    auto again = f.makeHost("me");
    EXPECT_EQ(again->markerIgnoredAt(), status->markerIgnoredAt);
}
