/*
 * Drives a link over fake sockets and fake tokens on a virtual clock, so backoffs, watchdogs and
 * renewals that take minutes are checked to a fraction of a second without waiting. A test plays
 * the server: it answers the token request, then sends "ready" and "subscribed", and calls run()
 * in between because the link does its work on the dispatcher's queue. The fixture collects
 * states, hints and signals from the link's callbacks, while hints and the poll token are read
 * back from real files in a temp folder. The last test needs none of this and checks only the
 * mapping of URLs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Push/PushLink.hpp"
#include "VellumarKit/Push/tests/FakePush.hpp"

using namespace vellumar::kit;
using namespace pushtest;
using platform::dispatch::Seconds;
using State = PushLink::State;
using Strings = std::vector<std::string>;

namespace {

// Messages are compared as exact text, so the keys stand in alphabetical order. The token is the
// one that goLive() and a plain succeed() hand out.
const std::string kAuth = R"({"token":"tok-1","type":"auth"})";
const std::string kSubscribeMeAcme = R"({"namespaces":["me","acme"],"projects":[],"sessions":[],"type":"subscribe"})";

class PushLinkTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }

    // Replaces the link with a new one. A test that needs other options calls it again before
    // start(), so the link from SetUp is dropped without having run.
    void make(PushLink::Options options = {}) {
        PushLink::Events events;
        events.state = [this](State s) { states.push_back(s); };
        events.hint = [this](const std::string& ns, std::uint64_t seq) {
            hinted.push_back(ns + "=" + std::to_string(seq));
        };
        events.signalled = [this](PushDate at) { signalledAt.push_back(elapsedAt(at)); };
        link = std::make_shared<PushLink>(
            "wss://sync.example/v1/ws", connector, tokens.source(), [this] { return namespaces; },
            PushHints(AppGroupLayout(temp.path())), [this] { signals.push_back(dispatcher.elapsed().count()); }, scheduler, options,
            events);
    }

    // Turns an event's date into seconds since the virtual clock's start, so it can be compared
    // with dispatcher.elapsed(). The constant has to match the date on which that clock begins.
    double elapsedAt(PushDate at) const {
        return std::chrono::duration<double>(at - platform::dispatch::Date(std::chrono::seconds(1767225600))).count();
    }
    // Carries out the work that is due now without moving time; a timer such as the 15 s handshake
    // fires only through advance().
    void run() { dispatcher.runUntilIdle(); }
    void advance(double seconds) { dispatcher.advance(Seconds(seconds)); }
    // Moves time on while the server pings the newest socket every 30 s, as the real one does.
    void advanceLive(double seconds) {
        // 779.9 s becomes 25 steps of 30 s and one of 29.9 s, with a ping after each. Without them
        // the 90 s quiet watchdog would drop the connection long before a renewal is due.
        while (seconds > 0) {
            double step = std::min(30.0, seconds);
            advance(step);
            seconds -= step;
            socket().message(R"({"type":"ping"})");
            run();
        }
    }

    // The newest socket, looked up afresh on each call because a reconnection adds another. At
    // least one must have been opened.
    FakeSocket& socket() { return *connector->sockets.back(); }
    // The server's side of a successful attempt: token, socket, "ready", "subscribed".
    void goLive(double expiresIn = 900) {
        tokens.succeed("tok-1", expiresIn);
        run();
        socket().message(R"({"type":"ready"})");
        run();
        socket().message(R"({"type":"subscribed"})");
        run();
    }
    // Reads through a new PushHints each time, so the tests see what is on disk and not a value
    // kept in memory.
    std::optional<std::uint64_t> pollSeq() const {
        auto p = PushHints(AppGroupLayout(temp.path())).readPoll();
        return p ? std::optional(p->seq) : std::nullopt;
    }
    Strings pushLog() const { return logs->messages("push"); }

    platform::log::CaptureLogs logs;
    TempFolder temp;
    platform::dispatch::VirtualDispatcher dispatcher;
    std::shared_ptr<DispatchPushScheduler> scheduler = std::make_shared<DispatchPushScheduler>(dispatcher, "test.push");
    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
    FakeTokens tokens;
    Strings namespaces{"me", "acme"};
    std::vector<State> states;
    Strings hinted;
    std::vector<double> signals, signalledAt;
    std::shared_ptr<PushLink> link;
};

}  // namespace

TEST_F(PushLinkTest, OneAttemptGoesTokenSocketAuthReadySubscribeLive) {
    link->start();
    // A second start() on a started link changes nothing: only one token is asked for below.
    link->start();
    run();
    EXPECT_EQ(tokens.asked(), 1u);
    EXPECT_EQ(link->state(), State::connecting);
    tokens.succeed();
    run();
    ASSERT_EQ(connector->sockets.size(), 1u);
    EXPECT_EQ(socket().url, "wss://sync.example/v1/ws");
    EXPECT_EQ(socket().sent, Strings{kAuth});
    socket().message(R"({"type":"ready"})");
    run();
    EXPECT_EQ(socket().sent, (Strings{kAuth, kSubscribeMeAcme}));
    // "ready" only lets the link subscribe. It counts as live once the server has confirmed with
    // "subscribed".
    EXPECT_EQ(link->state(), State::connecting);
    socket().message(R"({"type":"subscribed"})");
    socket().message(R"({"type":"ping"})");
    run();
    EXPECT_EQ(socket().sent.back(), R"({"type":"pong"})");
    EXPECT_EQ(link->state(), State::live);
    EXPECT_EQ(states, (std::vector<State>{State::connecting, State::live}));
    // The first subscription of a link's life bumps nothing.
    EXPECT_EQ(pollSeq(), std::nullopt);
    EXPECT_TRUE(signals.empty());
}

TEST_F(PushLinkTest, BackoffDoublesToTheCapAndASubscriptionResetsIt) {
    link->start();
    run();
    for (int i = 0; i < 8; ++i) {
        tokens.failWith("offline");
        run();
        // 60 s is the longest backoff, so by the end of each round the retry has come and a new
        // token request is waiting for the next answer.
        advance(60);
    }
    Strings expected;
    // The delay doubles with each failure. The seventh would be 64 s and is held at 60, where it
    // stays.
    for (int d : {1, 2, 4, 8, 16, 32, 60, 60})
        expected.push_back("push: can't get an access token: offline; reconnecting in " + std::to_string(d) + "s");
    EXPECT_EQ(pushLog(), expected);
    EXPECT_EQ(states, (std::vector<State>{State::connecting}));  // never repeated

    goLive();
    logs->clear();
    // The subscription in goLive() has set the backoff back, so this failure waits 1 s and not 60.
    socket().emit(PushSocketEvent::failed("connection reset"));
    run();
    EXPECT_EQ(pushLog(), Strings{"push: connection reset; reconnecting in 1s"});
    EXPECT_EQ(states, (std::vector<State>{State::connecting, State::live, State::connecting}));
}

TEST_F(PushLinkTest, TheRetryWaitsTheBackoffExactly) {
    link->start();
    run();
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        // The shift gives 1, 2 and 4 s for attempts 1, 2 and 3. The checks stand 10 ms before the
        // delay ends and right at its end.
        double delay = double(1 << (attempt - 1));
        tokens.failWith("offline");
        run();
        advance(delay - 0.01);
        EXPECT_EQ(tokens.asked(), attempt);
        advance(0.01);
        EXPECT_EQ(tokens.asked(), attempt + 1);
    }
}

TEST_F(PushLinkTest, StopThenStartIsAFreshAttemptWithTheFirstBackoff) {
    link->start();
    run();
    tokens.failWith("offline");
    run();
    advance(1);
    tokens.failWith("offline");  // backoff is now 4
    run();
    link->stop();
    // Nothing runs between stop() and start(), yet both take effect in order: stopped is reported
    // and the pending retry is gone.
    link->start();
    run();
    // requests holds the calls not yet answered, so the two failed ones from before the stop do
    // not count.
    EXPECT_EQ(tokens.requests.size(), 1u);
    tokens.failWith("still offline");
    run();
    EXPECT_EQ(pushLog().back(), "push: can't get an access token: still offline; reconnecting in 1s");
    EXPECT_EQ(states, (std::vector<State>{State::connecting, State::stopped, State::connecting}));
}

TEST_F(PushLinkTest, StaleTokenResultsOpenNoSocket) {
    link->start();
    run();
    link->stop();
    run();
    tokens.succeed();  // after stop()
    run();
    EXPECT_TRUE(connector->sockets.empty());

    link->start();
    run();
    // The first request cannot be called back. Its attempt is simply out of date, and the link
    // must ignore the answer when it comes.
    link->nudge();  // a newer attempt while the first one's token is still out
    run();
    ASSERT_EQ(tokens.requests.size(), 2u);
    // succeed() answers the oldest request first, so this token goes to the attempt the nudge
    // replaced.
    tokens.succeed("old");
    run();
    EXPECT_TRUE(connector->sockets.empty());
    tokens.succeed("new");
    run();
    ASSERT_EQ(connector->sockets.size(), 1u);
    EXPECT_EQ(socket().sent, Strings{R"({"token":"new","type":"auth"})"});
}

TEST_F(PushLinkTest, EventsAndWatchdogsOfAnOlderSocketAreDropped) {
    link->start();
    run();
    goLive();
    auto first = connector->sockets.back();
    first->emit(PushSocketEvent::closed(1001, "going away"));
    run();
    // The link closes its own end too when the server has closed the connection.
    EXPECT_TRUE(first->closed);
    advance(1);
    tokens.succeed();
    run();
    ASSERT_EQ(connector->sockets.size(), 2u);
    logs->clear();
    // Were this taken for the new socket's "ready", the link would send a subscription there
    // before the server had accepted its token.
    first->message(R"({"type":"ready"})");
    first->emit(PushSocketEvent::failed("late failure"));
    run();
    EXPECT_EQ(socket().sent, Strings{kAuth});  // nothing subscribed on the new socket
    EXPECT_TRUE(pushLog().empty());
    // The first socket's 90 s watchdog was replaced: only the new socket's 15 s handshake counts.
    socket().message(R"({"type":"ready"})");
    socket().message(R"({"type":"subscribed"})");
    run();
    // The first socket went live 1 s before the second was opened, so its 90 s watchdog would be
    // due exactly now, at 1 + 89 s. The new one, started by the last message, still has 1 s left.
    advance(89);
    EXPECT_TRUE(pushLog().empty());
    EXPECT_EQ(link->state(), State::live);
}

TEST_F(PushLinkTest, HandshakeAndQuietWatchdogs) {
    link->start();
    run();
    tokens.succeed();
    run();
    // The handshake time counts from the opening of the socket: nothing at 14.9 s, a timeout at 15
    // s.
    advance(14.9);
    EXPECT_TRUE(pushLog().empty());
    advance(0.1);
    EXPECT_EQ(pushLog(), Strings{"push: nothing from the server for 15s; reconnecting in 1s"});
    EXPECT_TRUE(connector->sockets.back()->closed);

    logs->clear();
    advance(1);
    tokens.succeed();
    run();
    advance(10);
    socket().message("not json at all");  // a sign of life all the same: now 90 s of quiet are allowed
    run();
    // The quiet time counts from the last message and not from the opening, so the limit lies 10 +
    // 90 s after the socket came.
    advance(89.9);
    EXPECT_TRUE(pushLog().empty());
    advance(0.1);
    // Neither socket got as far as a subscription, so the backoff was not reset and has gone from
    // 1 s to 2 s.
    EXPECT_EQ(pushLog(), Strings{"push: nothing from the server for 90s; reconnecting in 2s"});
}

TEST_F(PushLinkTest, CloseAndFailureReasons) {
    struct Case {
        PushSocketEvent event;
        std::string log;
    };
    const Case cases[] = {
        {PushSocketEvent::closed(4001, "token expired"), "push: the server closed the connection (4001 token expired); reconnecting in 1s"},
        {PushSocketEvent::closed(1001, ""), "push: the server closed the connection (1001 ); reconnecting in 1s"},
        {PushSocketEvent::closed(std::nullopt, ""), "push: the server closed the connection (no code ); reconnecting in 1s"},
        {PushSocketEvent::failed("can't send: Broken pipe"), "push: can't send: Broken pipe; reconnecting in 1s"},
    };
    for (const Case& c : cases) {
        logs->clear();
        // Stopping and starting cancels the retry left by the case before and brings back the
        // first backoff, so each line ends in 1s. On the first round the link has not started and
        // stop() does no harm.
        link->stop();
        link->start();
        run();
        goLive();
        socket().emit(c.event);
        run();
        EXPECT_EQ(pushLog(), Strings{c.log});
        EXPECT_EQ(link->state(), State::connecting);
    }
}

TEST_F(PushLinkTest, ChangesNeedANamespaceAndAWholeUnsignedSeq) {
    link->start();
    run();
    goLive();
    struct Case {
        std::string message;
        // The expected hint as "ns=seq", or nothing when the message must be ignored.
        std::optional<std::string> hint;
    };
    const Case cases[] = {
        {R"({"type":"changes","ns":"me","seq":5})", "me=5"},
        {R"({"type":"changes","ns":"acme","seq":18446744073709551615})", "acme=18446744073709551615"},
        {R"({"type":"changes","ns":"zero","seq":0})", "zero=0"},
        {R"({"type":"changes","ns":"a/b","seq":5})", std::nullopt},
        {R"({"type":"changes","ns":"Acme","seq":5})", std::nullopt},
        {R"({"type":"changes","ns":"hints","seq":5})", std::nullopt},
        {R"({"type":"changes","ns":"acme"})", std::nullopt},
        {R"({"type":"changes","ns":"acme","seq":-1})", std::nullopt},
        {R"({"type":"changes","ns":"acme","seq":1.5})", std::nullopt},
        {R"({"type":"changes","ns":"acme","seq":18446744073709551616})", std::nullopt},
        {R"({"type":"changes","ns":"acme","seq":"5"})", std::nullopt},
        {R"({"type":"changes","ns":7,"seq":5})", std::nullopt},
        {R"({"type":7})", std::nullopt},
        {R"(["changes"])", std::nullopt},
    };
    for (const Case& c : cases) {
        hinted.clear();
        socket().message(c.message);
        run();
        // One second is more than a signal needs, so changes accepted in different rounds cannot
        // share one.
        advance(1);
        EXPECT_EQ(hinted, c.hint ? Strings{*c.hint} : Strings{}) << c.message;
    }
    EXPECT_EQ(signals.size(), 3u);  // one per accepted message, each in its own window
    EXPECT_EQ(PushHints(AppGroupLayout(temp.path())).read("acme")->seq, std::numeric_limits<std::uint64_t>::max());
    std::vector<std::string> files;
    // The listing shows that a refused namespace left no file behind. It is sorted because a
    // directory is read in no fixed order.
    for (auto& e : std::filesystem::directory_iterator(temp.path() / "fileprovider/hints"))
        files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (Strings{"acme.json", "me.json", "zero.json"}));
}

TEST_F(PushLinkTest, TenChangesInHalfASecondGiveTenWritesAndOneSignal) {
    link->start();
    run();
    goLive();
    for (int i = 1; i <= 10; ++i) {
        socket().message(R"({"type":"changes","ns":"me","seq":)" + std::to_string(i) + "}");
        run();
        // The hint is on disk as soon as the message is handled; only the signal waits.
        EXPECT_EQ(PushHints(AppGroupLayout(temp.path())).read("me")->seq, std::uint64_t(i));
        advance(0.04);
    }
    EXPECT_EQ(hinted.size(), 10u);
    // Ten steps of 0.04 s make 0.4 s since the first change, still too early for the signal. At
    // 0.6 s it has come, once for all ten.
    EXPECT_TRUE(signals.empty());
    advance(0.2);
    EXPECT_EQ(signals.size(), 1u);
    EXPECT_EQ(signalledAt.size(), 1u);
    EXPECT_DOUBLE_EQ(signalledAt[0], signals[0]);
}

TEST_F(PushLinkTest, AHintThatCannotBeWrittenIsLoggedAndStillSignalled) {
    platform::files::createDirectories(temp.path() / "fileprovider");
    // A plain file stands where the hints directory should be, so the directory cannot be created
    // and both writes fail.
    std::ofstream(temp.path() / "fileprovider/hints") << "in the way";
    link->start();
    run();
    goLive();
    socket().message(R"({"type":"changes","ns":"me","seq":3})");
    socket().message(R"({"type":"resync"})");
    run();
    advance(1);
    EXPECT_EQ(hinted, Strings{"me=3"});
    // The failed hint and the failed poll token share one signal. A write error does not hold back
    // the signal or the hint event.
    EXPECT_EQ(signals.size(), 1u);
    Strings log = pushLog();
    ASSERT_EQ(log.size(), 2u);
    // Only the start is compared, since the rest of the message depends on the path and the
    // system's error text.
    EXPECT_TRUE(log[0].starts_with("can't write the hint of me: can't create ")) << log[0];
    EXPECT_TRUE(log[1].starts_with("can't write the poll token: can't create ")) << log[1];
}

TEST_F(PushLinkTest, EveryReconnectionButTheFirstSubscriptionBumpsThePollToken) {
    link->start();
    run();
    goLive();
    EXPECT_EQ(pollSeq(), std::nullopt);
    socket().emit(PushSocketEvent::failed("dropped"));  // a dropped connection
    run();
    advance(1);
    goLive();
    EXPECT_EQ(pollSeq(), 1u);
    socket().message(R"({"type":"resync"})");
    run();
    EXPECT_EQ(pollSeq(), 2u);
    // Lets the signal for the bumps so far go out. stop() drops a pending signal, which would
    // leave one too few at the end.
    advance(0.5);
    link->stop();  // a restart after stop()
    link->start();
    run();
    // Going live after stop() and start() still counts as a reconnection, because the link
    // remembers that it has subscribed before. That is why the token moves to 3.
    goLive();
    EXPECT_EQ(pollSeq(), 3u);
    advance(1);
    EXPECT_EQ(signals.size(), 2u);  // the resync's signal, then the restart's
}

TEST_F(PushLinkTest, RenewalComesRenewBeforeTheTokenExpiresAndKeepsTheLinkLive) {
    PushLink::Options options;
    options.renewBefore = 120;
    make(options);
    link->start();
    run();
    goLive(900);
    // The token lives 900 s and renewBefore is 120, so the renewal is due at 900 - 120 = 780 s.
    advanceLive(779.9);
    EXPECT_EQ(tokens.asked(), 1u);
    advance(0.1);
    EXPECT_EQ(tokens.asked(), 2u);
    EXPECT_EQ(pushLog(), Strings{"push: renewing the connection before its token expires"});
    EXPECT_TRUE(connector->sockets.front()->closed);
    EXPECT_EQ(link->state(), State::live);
    // 60 - 120 is negative, so the shortest delay takes over.
    goLive(60);  // a token of 60 s renews after 1 s, the shortest delay
    EXPECT_EQ(pollSeq(), 1u);  // the renewed socket's subscription is a reconnection
    advance(0.9);
    EXPECT_EQ(tokens.asked(), 2u);
    advance(0.1);
    EXPECT_EQ(tokens.asked(), 3u);
    EXPECT_EQ(states, (std::vector<State>{State::connecting, State::live}));
}

TEST_F(PushLinkTest, ALifetimeThatIsNotFiniteStillGivesAFiniteRenewal) {
    for (double life : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1e300,
                        -std::numeric_limits<double>::infinity()}) {
        link->stop();
        link->start();
        run();
        std::size_t before = tokens.asked();
        goLive(life);
        // A comparison with NaN is false, so NaN falls in with infinity and 1e300 at the longest
        // delay. Negative infinity gets the shortest, 1 s.
        double expected = life < 0 ? 1 : PushLink::maxRenewalDelay;
        advanceLive(expected - 0.5);
        EXPECT_EQ(tokens.asked(), before) << life;
        advance(0.5);
        EXPECT_EQ(tokens.asked(), before + 1) << life;
        // Answers the request the renewal has just made. Left open, it would be the oldest one and
        // would swallow the token that the next round's goLive() hands out.
        tokens.failWith("done");
    }
}

TEST_F(PushLinkTest, MembershipChangesSubscribeOnlyWhenReadyAndChanged) {
    link->start();
    run();
    link->membershipChanged();
    run();
    tokens.succeed();
    run();
    link->membershipChanged();  // before "ready": nothing at all
    run();
    EXPECT_EQ(socket().sent, Strings{kAuth});
    socket().message(R"({"type":"ready"})");
    run();
    link->membershipChanged();  // the same list in the same order
    run();
    EXPECT_EQ(socket().sent, (Strings{kAuth, kSubscribeMeAcme}));
    // The comparison looks at the order as well, so the same names in another order are sent
    // again. Each subscription carries the whole list and not just the difference.
    namespaces = {"acme", "me"};
    link->membershipChanged();
    run();
    namespaces = {"acme", "me", "beta"};
    link->membershipChanged();
    run();
    EXPECT_EQ(socket().sent,
              (Strings{kAuth, kSubscribeMeAcme,
                       R"({"namespaces":["acme","me"],"projects":[],"sessions":[],"type":"subscribe"})",
                       R"({"namespaces":["acme","me","beta"],"projects":[],"sessions":[],"type":"subscribe"})"}));
}

TEST_F(PushLinkTest, NudgeBumpsAndSignalsAndReconnectsOnlyWhenNotLive) {
    link->nudge();  // not started: nothing
    run();
    EXPECT_EQ(pollSeq(), std::nullopt);
    link->start();
    run();
    goLive();
    // On a live link a nudge moves the poll token and signals, but keeps the socket.
    link->nudge();
    run();
    EXPECT_EQ(pollSeq(), 1u);
    EXPECT_EQ(connector->sockets.size(), 1u);
    EXPECT_FALSE(socket().closed);
    advance(0.5);
    EXPECT_EQ(signals.size(), 1u);

    socket().emit(PushSocketEvent::failed("dropped"));
    run();
    tokens.requests.clear();
    link->nudge();  // connecting, waiting 1 s for the retry: a new attempt at once, the retry cancelled
    run();
    EXPECT_EQ(pollSeq(), 2u);
    EXPECT_EQ(tokens.requests.size(), 1u);
    // Well past the 1 s retry, which would have made a second request if the nudge had not
    // cancelled it.
    advance(5);
    EXPECT_EQ(tokens.requests.size(), 1u);
    EXPECT_EQ(signals.size(), 2u);
}

TEST_F(PushLinkTest, KeepaliveBumpsThePollTokenWhileTokensFail) {
    // Each request now fails without the test answering it, so the link stays in its retry loop
    // for as long as time moves on.
    tokens.alwaysFail = "offline";
    link->start();
    run();
    advance(119.9);
    EXPECT_EQ(pollSeq(), std::nullopt);
    advance(0.1);
    EXPECT_EQ(pollSeq(), 1u);
    advance(0.5);
    EXPECT_EQ(signals.size(), 1u);
    // 120 + 0.5 + 119.5 s make 240 s, the second time the 120 s keepalive comes round.
    advance(119.5);
    EXPECT_EQ(pollSeq(), 2u);
    advance(0.5);
    EXPECT_EQ(signals.size(), 2u);

    // Once live, the keepalive stops.
    tokens.alwaysFail.reset();
    // The backoff has reached its cap, so 60 s are enough for the next retry to leave an open
    // request for goLive().
    advance(60);
    goLive();
    advanceLive(600);
    // 600 s cover five keepalive periods without a bump. Going live did not move the token either,
    // as this was the link's first subscription.
    EXPECT_EQ(pollSeq(), 2u);
    EXPECT_EQ(signals.size(), 2u);
}

TEST_F(PushLinkTest, AfterStopNothingFires) {
    link->start();
    run();
    goLive();
    socket().message(R"({"type":"changes","ns":"me","seq":9})");
    run();
    // The signal for seq 9 is still pending here and must be dropped, while the hint itself has
    // already been written.
    link->stop();
    run();
    EXPECT_TRUE(socket().closed);
    auto before = std::make_tuple(states, hinted, signals, pushLog(), tokens.asked());
    socket().message(R"({"type":"changes","ns":"me","seq":10})");
    // Long enough for the watchdog, the renewal, the retry and the keepalive to have fired if
    // stop() had left them armed.
    advance(10000);
    EXPECT_EQ(std::make_tuple(states, hinted, signals, pushLog(), tokens.asked()), before);
    EXPECT_EQ(states.back(), State::stopped);
    EXPECT_EQ(link->state(), State::stopped);
    EXPECT_EQ(PushHints(AppGroupLayout(temp.path())).read("me")->seq, 9u);
}

TEST_F(PushLinkTest, ALinkReleasedAfterStopLeavesItsTimersHarmless) {
    link->start();
    run();
    tokens.failWith("offline");
    run();
    link->stop();
    // The stop is still queued here. Once it has run and the test's own reference is gone, the
    // weak pointer shows whether a timer or a token call keeps the link alive.
    std::weak_ptr<PushLink> weak = link;
    link.reset();
    run();
    EXPECT_TRUE(weak.expired());
    tokens.requests.clear();
    advance(1000);
    // The keepalive would have written the poll token after 120 s, so its absence shows that this
    // timer does nothing either.
    EXPECT_EQ(pollSeq(), std::nullopt);
}

// Only lower-case http and https are mapped, to ws and wss. The path is added after the base path
// without doubling a slash, and a query and fragment stay behind it; other input gives nothing.
TEST(PushLinkSocketURL, MapsSchemesAndAppendsThePath) {
    struct Case {
        const char* api;
        std::optional<std::string> socket;
    };
    const Case cases[] = {
        {"https://api.example", "wss://api.example/v1/ws"},
        {"https://api.example/", "wss://api.example/v1/ws"},
        {"https://api.example/api/", "wss://api.example/api/v1/ws"},
        {"http://127.0.0.1:8080/base?x=1#f", "ws://127.0.0.1:8080/base/v1/ws?x=1#f"},
        {"ftp://api.example/", std::nullopt},
        {"HTTPS://api.example/", std::nullopt},
        {"api.example/v1", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(PushLink::socketURL(c.api), c.socket) << c.api;
}
