/*
 * Checks SyncEngine against a scripted FakeEngineInterface, with no server or real engine behind
 * it. A test sets the reply the fake will give, calls the engine, and compares the decoded value
 * or the thrown text, often with the fake's record of calls as well. Sync thread reports are
 * pushed with deliver, and drain comes before the results are read. The fake also counts strings
 * handed out and given back, which shows whether replies are released on failures too. Work sent
 * to the virtual dispatcher waits until a test runs it, so the state before and after a deferred
 * close can be checked.
 */
#include <gtest/gtest.h>

#include <latch>

#include "FakeEngineInterface.hpp"
#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"

using namespace vellumar::kit;
using vellumar::kit::testing::FakeEngineInterface;

namespace {

// A pass with one upload, whose summary reads "1 up" and whose cursor is 3. The tests below rely
// on both values.
const char* kReport =
    R"({"error":null,"uploaded":["a"],"deletedRemote":[],"movedRemote":[],"downloaded":[],"placeholders":[],)"
    R"("deletedLocal":[],"movedLocal":[],"movedAcross":[],"conflicts":[],"errors":[],"fullResync":false,)"
    R"("cursor":3,"durationMs":1})";
const char* kItem = R"({"path":"a.txt","fileId":"f1","kind":"file","isDir":false,"size":1,"mtime":null,)"
                    R"("hash":null,"version":1,"materialized":true})";

// GoogleTest builds a new fixture for each test, so the fake's counters and recorded calls don't
// carry over.
class SyncEngineTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeEngineInterface> fake = std::make_shared<FakeEngineInterface>();
    platform::dispatch::VirtualDispatcher dispatcher;

    SyncEngine::Options options() { return {fake, dispatcher.global()}; }
    SyncEngine::Ptr open() {
        return SyncEngine::openOnDemand("https://api", "cli", "/m/me", "/s/me", "me", "ann", "Desk", options());
    }
    // Returns the message of a SyncEngineError, or "no error" if nothing was thrown. Another
    // exception type passes through and fails the test.
    std::string thrown(const std::function<void()>& f) {
        try {
            f();
        } catch (const SyncEngineError& e) {
            return e.message();
        }
        return "no error";
    }
    // Compares totals, so it belongs after the calls under test, once no reply is still being
    // handled.
    void expectAllStringsReleased() { EXPECT_EQ(fake->allocated.load(), fake->freed.load()); }
};

TEST_F(SyncEngineTest, OpenPassesEveryArgumentInOrder) {
    HandedToken token{"jwt", 1800000000, "https://api", "digest"};
    DomainEngine::OpenArgs args{"https://api", "cli", "/m/acme/", "/s/acme/", "acme", "ann", "Desk", token};
    auto engine = SyncEngine::openOnDemand(args, options());
    // The seven texts all differ, so two swapped arguments would show. The trailing slashes must
    // arrive as they were given.
    EXPECT_EQ(fake->lastOpen.texts,
              (std::vector<std::string>{"https://api", "cli", "/m/acme/", "/s/acme/", "acme", "ann", "Desk"}));
    EXPECT_EQ(fake->lastOpen.onDemand, true);
    EXPECT_EQ(fake->lastOpen.accessToken, "jwt");
    EXPECT_EQ(fake->lastOpen.expiresAt, 1800000000);

    auto plain = SyncEngine::open("u", "t", "/r", "/s", "me", "l", "d", false, std::nullopt, options());
    EXPECT_EQ(fake->lastOpen.onDemand, false);
    // Without a handed token the engine gets no token text and an expiry of 0.
    EXPECT_EQ(fake->lastOpen.accessToken, std::nullopt);
    EXPECT_EQ(fake->lastOpen.expiresAt, 0);
    // The returned engine is dropped at once. The checks below read only what the fake recorded of
    // the open.
    open();
    EXPECT_EQ(fake->lastOpen.accessToken, std::nullopt);
    EXPECT_EQ(fake->lastOpen.onDemand, true);
}

TEST_F(SyncEngineTest, FailedOpenThrowsAndLeavesNothing) {
    fake->openAnswer = {std::nullopt, false, std::nullopt};
    EXPECT_EQ(thrown([&] { open(); }), "unknown engine error");
    fake->openAnswer = {std::nullopt, false, "can't open the state database"};
    EXPECT_EQ(thrown([&] { open(); }), "can't open the state database");
    // A failed open yields no engine, so there must be nothing to close.
    EXPECT_EQ(fake->closed.load(), 0);
    expectAllStringsReleased();
}

TEST_F(SyncEngineTest, QueriesDecodeOrThrowTheEnginesText) {
    auto engine = open();
    struct Case {
        FakeEngineInterface::Answer answer;
        std::string outcome;
    };
    // Each row pairs a reply with the path or the error text it must lead to: a good item, an
    // engine error with text, one without text, JSON of the wrong shape, and text that isn't JSON.
    const Case cases[] = {
        {{kItem, true, std::nullopt}, "a.txt"},
        {{std::nullopt, false, "a.txt is not synced"}, "a.txt is not synced"},
        {{std::nullopt, false, std::nullopt}, "unknown engine error"},
        {{R"({"path":3})", true, std::nullopt},
         "unreadable engine output: path: expected a string, found number"},
        {{"not json", true, std::nullopt}, "unreadable engine output: not valid JSON: "},
    };
    for (const auto& c : cases) {
        fake->answer = c.answer;
        std::string outcome;
        try {
            outcome = engine->fetch("a.txt", "/tmp/dest").path;
        } catch (const SyncEngineError& e) {
            outcome = e.message();
        }
        // Only the start is compared, because the text after "not valid JSON: " is the parser's
        // own detail and is not fixed here.
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
        // Checked after every row, because the reply must also be released when decoding it
        // throws.
        expectAllStringsReleased();
    }
    EXPECT_EQ(fake->calls.back(), "fetch a.txt /tmp/dest");

    // A successful reply of JSON null means there is no such item. It gives an empty optional, not
    // an error.
    fake->answer = {"null", true, std::nullopt};
    EXPECT_EQ(engine->item("nope"), std::nullopt);
    fake->answer = {kItem, true, std::nullopt};
    EXPECT_EQ(engine->item("f1")->fileId, "f1");
    fake->answer = {std::string("[") + kItem + "]", true, std::nullopt};
    EXPECT_EQ(engine->listAll().size(), 1u);
    EXPECT_EQ(engine->list("docs").size(), 1u);
    fake->answer = {R"({"deviceId":"d","cursor":1,"files":2,"pending":0,"conflicts":0,"blacklisted":0,"running":false})",
                    true, std::nullopt};
    EXPECT_EQ(engine->status().files, 2u);
    fake->answer = {R"({"items":[],"deletedIds":[],"changes":[],"next":5,"more":false,"expired":false})", true,
                    std::nullopt};
    EXPECT_EQ(engine->changes(4).next, 5u);
    fake->answer = {kReport, true, std::nullopt};
    EXPECT_EQ(engine->runOnce().cursor, 3u);
    fake->answer = {R"({"fileId":"f","path":"a","kind":"file","version":2,"deleted":false})", true, std::nullopt};
    EXPECT_EQ(engine->restore("a", 2).version, 2u);
    fake->answer = {"[]", true, std::nullopt};
    EXPECT_TRUE(engine->versions("a").empty());
    // The five fetch entries come from the five rows above. The rest follow in call order, with
    // numbers written in decimal.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"fetch a.txt /tmp/dest", "fetch a.txt /tmp/dest",
                                                     "fetch a.txt /tmp/dest", "fetch a.txt /tmp/dest",
                                                     "fetch a.txt /tmp/dest", "item nope", "item f1", "list_all",
                                                     "list docs", "status", "changes 4", "run_once", "restore a 2",
                                                     "versions a"}));
    expectAllStringsReleased();
}

TEST_F(SyncEngineTest, ActionsAndTokens) {
    auto engine = open();
    // Success without any text is enough for these actions, since they have no result to decode.
    fake->answer = {std::nullopt, true, std::nullopt};
    engine->evict("a");
    engine->deletePlaceholder("b");
    engine->materialize("c");
    EXPECT_TRUE(engine->setToken("jwt", 99));
    fake->answer = {std::nullopt, false, "can't evict a: it has local edits"};
    EXPECT_EQ(thrown([&] { engine->evict("a"); }), "can't evict a: it has local edits");
    fake->answer = {std::nullopt, false, std::nullopt};
    EXPECT_EQ(thrown([&] { engine->materialize("c"); }), "unknown engine error");
    // The reply is the same as for materialize just above, which throws. For setToken, a failure
    // without text means the token was ignored, so it returns false.
    EXPECT_FALSE(engine->setToken("jwt", 60));  // ignored, no text: no failure
    fake->answer = {std::nullopt, false, "the access token is for another account"};
    EXPECT_EQ(thrown([&] { engine->setToken("jwt", 99); }), "the access token is for another account");
    // The failing answer is still set, yet neither requestPass nor notifyChanges throws.
    EXPECT_EQ(engine->requestPass(), 42u);
    engine->notifyChanges(7);
    EXPECT_EQ(fake->calls.back(), "notify_changes 7");
    expectAllStringsReleased();
}

TEST_F(SyncEngineTest, ReportsReachTheFirstHandlerUntilStop) {
    auto engine = open();
    // The handlers run on the sync thread, so they lock around their push. The lists are compared
    // only after stop, when no handler runs.
    std::mutex m;
    std::vector<std::string> first, second;
    engine->start([&](const EngineReport& r) {
        std::lock_guard g(m);
        first.push_back(r.summary());
    });
    EXPECT_EQ(thrown([&] { engine->start([&](const EngineReport& r) { second.push_back(r.summary()); }); }),
              "the engine is already running");
    fake->deliver(std::string(kReport));
    fake->deliver(std::nullopt);  // a NULL text calls nothing
    // A number stands where a list belongs. The handler still gets a report, one that carries an
    // error, so bad text doesn't end the reports.
    fake->deliver(std::string(R"({"uploaded":1})"));
    fake->drain();
    engine->stop();
    engine->stop();  // harmless
    fake->deliver(std::string(kReport));  // no thread any more: never delivered
    EXPECT_EQ(first, (std::vector<std::string>{"1 up", "Error: unreadable report"}));
    EXPECT_TRUE(second.empty());
    // A stopped engine starts again with a new handler.
    engine->start([&](const EngineReport& r) {
        std::lock_guard g(m);
        second.push_back(r.summary());
    });
    fake->drain();
    engine->stop();
    // No text is delivered after the second start. The one report expected here matches the text
    // handed to the fake while the engine was stopped, and the first handler never sees it.
    EXPECT_EQ(second, (std::vector<std::string>{"1 up"}));
    expectAllStringsReleased();
}

TEST_F(SyncEngineTest, DroppingTheLastReferenceClosesARunningEngine) {
    auto engine = open();
    std::atomic<int> reports{0};
    engine->start([&](const EngineReport&) { ++reports; });
    fake->deliver(std::string(kReport));
    fake->drain();
    // No stop comes first: dropping the last reference must end the thread and close the engine by
    // itself. The count then stays at 1 although another report is delivered.
    engine.reset();
    EXPECT_EQ(fake->closed.load(), 1);
    fake->deliver(std::string(kReport));
    EXPECT_EQ(reports.load(), 1);
    EXPECT_FALSE(fake->selfJoin);
}

TEST_F(SyncEngineTest, TheLastReferenceDroppedOnTheSyncThreadIsReleasedElsewhere) {
    auto engine = open();
    std::weak_ptr<SyncEngine> weak = engine;
    // The latches fix the order: the handler locks its reference, the test drops its own, then the
    // handler returns. Without them the handler could find the engine already gone, or let go
    // first and leave the close to the test thread.
    std::latch entered(1), dropped(1);
    std::atomic<bool> handled{false};
    engine->start([&, weak](const EngineReport&) {
        auto strong = weak.lock();  // the handler's only hold: weak, locked for the report
        if (!strong) return;
        entered.count_down();
        dropped.wait();
        handled = true;
    });  // strong goes here, on the sync thread: the last reference
    fake->deliver(std::string(kReport));
    entered.wait();
    engine.reset();
    dropped.count_down();
    fake->drain();
    EXPECT_TRUE(handled);
    EXPECT_EQ(fake->closed.load(), 0);  // handed to the release queue, not closed on the sync thread
    // Exactly one task was queued, the release. It runs on the thread that calls runUntilIdle,
    // which is why the close is expected on the test's thread.
    EXPECT_EQ(dispatcher.runUntilIdle(), 1u);
    EXPECT_EQ(fake->closed.load(), 1);
    EXPECT_EQ(fake->closeThread, std::this_thread::get_id());
    EXPECT_FALSE(fake->selfJoin);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
