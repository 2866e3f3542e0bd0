// The push link end to end: the real connector, the system dispatcher and the application's token source
// (PushAuth::tokenSource over the stored credentials of a test-control account) against vellumar-devserver.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Net/Agent.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Account/PushAuth.hpp"
#include "VellumarKit/Push/PushLink.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using devserver::testing::DevServer;
using devserver::testing::json;
using namespace std::chrono_literals;
using State = PushLink::State;

namespace {

// Polls on the calling thread every 20 ms. The condition is tested before the deadline, so it runs
// at least once even with a zero limit. The steady clock keeps a change of the system time from
// stretching or cutting the wait.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs a real link against a real server process, so callbacks arrive off the test's thread. What
// they touch sits behind the mutex: tests go through record() and read(), and wait with
// eventually() rather than assume a moment.
class PushLinkE2E : public ::testing::Test {
protected:
    void SetUp() override {
        account = server.create_account("u_push");
        server.create_org("acme");
        server.set_access("acme", account.sub, "write");
    }
    void TearDown() override {
        if (link) {
            link->stop();
            // stop() only queues its work on the link's queue. An empty block run with sync
            // returns after what was queued before it, so the stop has been carried out by then.
            scheduler->queue()->sync([] {});
        }
        if (link) scheduler->queue()->sync([] {});
        link.reset();
        // A token call still under way holds the scheduler, which must not outlive this fixture's dispatcher.
        std::unique_lock lock(mutex);
        // The wait gives up the mutex while it sleeps, which lets the token completion lower the
        // count. It has no time limit: a token source that never calls its completion would hang
        // the test here.
        tokenCallsDone.wait(lock, [this] { return tokenCalls == 0; });
    }

    // The application's token source, counted so that TearDown can wait for the calls still under way.
    AccessTokenSource countedTokens(AccessTokenSource source) {
        return [this, source](AccessTokenCompletion done) {
            // Counted before the source is called, so a completion that comes back at once cannot
            // take the count below zero.
            record([&] { ++tokenCalls; });
            source([this, done = std::move(done)](AccessTokenResult result) mutable {
                // The completion is moved out, called and then destroyed before the count drops.
                // What it captured may hold the scheduler, so lowering the count first would let
                // TearDown go on while that reference is still alive.
                auto deliver = std::move(done);
                done = nullptr;
                deliver(std::move(result));
                deliver = nullptr;
                record([&] { --tokenCalls; });
                tokenCallsDone.notify_all();
            });
        };
    }

    // Saves the account's credentials in the temp folder, where the token source finds them, then
    // builds the link and starts it. Server settings that must hold for the first connection have
    // to be made before this call.
    void startLink(PushLink::Options options = {}) {
        CredentialsStore store = CredentialsStore::inDirectory(temp.path());
        store.save(Credentials{account.credential, server.url(), account.sub, account.email});
        auto agent = std::make_shared<platform::net::Agent>();
        AccessTokenSource tokens = countedTokens(PushAuth::tokenSource(
            store, TokenHandoff(temp.path()), [] { return std::chrono::system_clock::now(); },
            [agent](std::string apiURL, std::string cliToken) {
                return PushAuth::accessToken(std::move(apiURL), std::move(cliToken), agent);
            }));
        PushLink::Events events;
        events.state = [this](State s) { record([&] { states.push_back(s); }); };
        events.hint = [this](const std::string& ns, std::uint64_t seq) {
            record([&] { hinted.push_back(ns + "=" + std::to_string(seq)); });
        };
        events.signalled = [this](PushDate) { record([&] { ++signalled; }); };
        auto connector = std::make_shared<URLSessionPushConnector>(std::make_shared<platform::net::WebSocketClient>());
        // socketURL() gives nothing for a scheme other than http or https, so the dereference
        // relies on the server's URL having one of these.
        link = std::make_shared<PushLink>(
            *PushLink::socketURL(server.url()), connector, tokens,
            [this] {
                // The link asks for the list from its own side while a test may be replacing it,
                // so the copy is made under the lock.
                std::lock_guard lock(mutex);
                return namespaces;
            },
            PushHints(AppGroupLayout(temp.path())), [this] { record([&] { ++signals; }); }, scheduler, options, events);
        link->start();
    }
    // Holds the mutex while the change runs. The mutex is not recursive, so a change must not call
    // record() or read() itself.
    void record(const std::function<void()>& change) {
        std::lock_guard lock(mutex);
        change();
    }
    // Returns a copy made under the lock, so the caller can compare it while callbacks go on
    // writing to the field.
    template <class T>
    T read(const T& field) {
        std::lock_guard lock(mutex);
        return field;
    }
    json sockets() const { return server.control("GET", "sockets")["sockets"]; }
    std::optional<std::uint64_t> pollSeq() const {
        auto p = PushHints(AppGroupLayout(temp.path())).readPoll();
        return p ? std::optional(p->seq) : std::nullopt;
    }
    // The file's content is its own path, so hash, size and inline data agree: "a.txt" gives a
    // size of 5. The member second must hold a token before the first call. The returned seq is
    // the one the hint should carry.
    std::uint64_t commit(const std::string& ns, const std::string& path) {
        json entry = {{"op", "put"}, {"path", path}, {"kind", "file"},
                      {"hash", devserver::testing::blake3_hex(path)}, {"size", path.size()},
                      {"mtime", "2026-01-02T03:04:05Z"}, {"baseVersion", 0},
                      {"inline", devserver::testing::base64_encode(path)}};
        auto reply = server.post_json("/v1/sync/" + ns + "/commits", {{"files", json::array({entry})}}, second);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return reply.json_body()["seq"].get<std::uint64_t>();
    }
    bool live() { return eventually([&] { return link->state() == State::live; }); }

    platform::log::CaptureLogs logs;
    DevServer server;
    devserver::testing::Account account;
    TempFolder temp;
    platform::dispatch::SystemDispatcher dispatcher{2};
    // Declared after the dispatcher it is built on. Members are destroyed in reverse order, so
    // this reference goes before the dispatcher does.
    std::shared_ptr<DispatchPushScheduler> scheduler = std::make_shared<DispatchPushScheduler>(dispatcher, "test.push");
    std::shared_ptr<PushLink> link;
    std::string second;  // another client's access token, for commits

    std::mutex mutex;  // guards the fields below
    std::vector<std::string> namespaces{"me", "acme"};
    std::vector<State> states;
    std::vector<std::string> hinted;
    int signals = 0, signalled = 0;
    int tokenCalls = 0;
    std::condition_variable tokenCallsDone;
};

}  // namespace

TEST_F(PushLinkE2E, GoesLiveHintsCommitsResyncsPongsAndFollowsMemberships) {
    server.control("POST", "settings", {{"pingInterval", 1}});
    startLink();
    ASSERT_TRUE(live());
    json list = sockets();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["sub"], account.sub);
    EXPECT_EQ(list[0]["namespaces"], json::array({"me", "acme"}));

    second = server.access_token(account.credential);
    std::uint64_t meSeq = commit("me", "a.txt");
    std::uint64_t acmeSeq = commit("acme", "b.txt");
    // The two commits follow each other closely enough to share one signal, although each gives
    // its own hint.
    ASSERT_TRUE(eventually([&] { return read(signalled) == 1; }));
    // A signal follows a change within half a second, so a second one would have shown up by now.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(read(signals), 1);
    EXPECT_EQ(read(hinted), (std::vector<std::string>{"me=" + std::to_string(meSeq), "acme=" + std::to_string(acmeSeq)}));
    EXPECT_EQ(PushHints(AppGroupLayout(temp.path())).read("me")->seq, meSeq);
    EXPECT_EQ(PushHints(AppGroupLayout(temp.path())).read("acme")->seq, acmeSeq);

    server.control("POST", "push", {{"message", {{"type", "resync"}}}});
    // The first subscription leaves the poll token unwritten, so the resync gives it its first
    // value, 1.
    EXPECT_TRUE(eventually([&] { return pollSeq() == 1u; }));
    EXPECT_TRUE(eventually([&] { return sockets()[0]["pongs"].get<int>() >= 2; }));

    server.create_org("beta");
    server.set_access("beta", account.sub, "read");
    // The list has to change before membershipChanged(), because the link then asks for it and
    // compares it with what it last sent.
    record([&] { namespaces = {"me", "acme", "beta"}; });
    link->membershipChanged();
    EXPECT_TRUE(eventually([&] { return sockets()[0]["namespaces"] == json::array({"me", "acme", "beta"}); }));
    link->membershipChanged();  // unchanged: nothing is sent
    std::this_thread::sleep_for(300ms);
    // One subscription came from going live and one from adding beta. The pause before gives an
    // unwanted third one time to reach the server.
    EXPECT_EQ(sockets()[0]["subscribes"], 2);

    link->stop();
    // The stop runs on the link's queue; the server may see the socket go before the state is published.
    scheduler->queue()->sync([] {});
    EXPECT_TRUE(eventually([&] { return sockets().empty(); }));
    EXPECT_EQ(link->state(), State::stopped);
    EXPECT_EQ(read(states), (std::vector<State>{State::connecting, State::live, State::stopped}));
}

TEST_F(PushLinkE2E, ADroppedSocketAndAServerRestartAreFollowedByReconnections) {
    startLink();
    ASSERT_TRUE(live());
    EXPECT_EQ(pollSeq(), std::nullopt);
    server.control("POST", "push-close", {{"drop", true}});
    // The state alone could still be the live of the dropped socket. The poll token moves to 1
    // with the new subscription, so both together prove the reconnection.
    ASSERT_TRUE(eventually([&] { return pollSeq() == 1u && link->state() == State::live; }));
    EXPECT_TRUE(contains(logs->messages("push"),
                         "push: the server closed the connection without a close frame; reconnecting in 1s"));

    server.restart(true);
    ASSERT_TRUE(eventually([&] { return pollSeq() == 2u && link->state() == State::live; }));
    EXPECT_EQ(sockets().size(), 1u);
}

TEST_F(PushLinkE2E, AShortTokenIsRenewedBeforeTheServerClosesTheSocket) {
    server.control("POST", "settings", {{"tokenTtl", 4}, {"pingInterval", 1}});
    PushLink::Options options;
    // With a lifetime of 4, the renewal is due at 4 - 2 = 2 s, ahead of the server's own close.
    // Two renewals fit well inside the 15 s that eventually() allows.
    options.renewBefore = 2;
    startLink(options);
    ASSERT_TRUE(live());
    ASSERT_TRUE(eventually([&] {
        auto log = logs->messages("push");
        return std::count(log.begin(), log.end(), "push: renewing the connection before its token expires") >= 2;
    }));
    for (const auto& line : logs->messages("push")) EXPECT_EQ(line.find("4001"), std::string::npos) << line;
    // A renewal replaces the socket without reporting connecting again, so the list stays at two
    // entries.
    EXPECT_EQ(read(states), (std::vector<State>{State::connecting, State::live}));
}

TEST_F(PushLinkE2E, WithoutRenewalTheServersTokenCloseIsLoggedAndFollowedByAReconnection) {
    server.control("POST", "settings", {{"tokenTtl", 3}, {"pingInterval", 1}});
    PushLink::Options options;
    // A negative value moves the renewal past the expiry: 3 + 1000 = 1003 s, so the server's close
    // comes first.
    options.renewBefore = -1000;
    startLink(options);
    ASSERT_TRUE(live());
    ASSERT_TRUE(eventually([&] {
        return contains(logs->messages("push"),
                        "push: the server closed the connection (4001 token expired); reconnecting in 1s");
    }));
    // The new token is as short as the first, so this state lasts only until the next close.
    // Polling every 20 ms catches it in between.
    EXPECT_TRUE(eventually([&] { return pollSeq() == 1u && link->state() == State::live; }));
}

TEST_F(PushLinkE2E, ASilentServerFailsTheHandshake) {
    server.control("POST", "settings", {{"pushMute", true}});
    PushLink::Options options;
    options.handshake = 1;
    startLink(options);
    EXPECT_TRUE(eventually([&] {
        return contains(logs->messages("push"), "push: nothing from the server for 1s; reconnecting in 1s");
    }));
    // No subscription was ever confirmed, so the link has not left connecting, whether it is
    // waiting or trying again.
    EXPECT_EQ(link->state(), State::connecting);
}
