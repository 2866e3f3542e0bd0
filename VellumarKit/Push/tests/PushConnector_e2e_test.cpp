// The websocket connector against vellumar-devserver: plain and TLS, the server's close frames, binary
// frames, dropped connections and refused or delayed upgrades.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "VellumarKit/Push/PushSocket.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using devserver::testing::DevServer;
using devserver::testing::json;
using namespace std::chrono_literals;

namespace {

// Collects events on the socket's thread while the test waits on its own. The sink holds the
// recorder by plain pointer, so a test declares the recorder before the socket: locals are
// destroyed in reverse order, and the socket has to go first.
class Recorder {
public:
    PushConnecting::Events sink() {
        return [this](const PushSocketEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            changed_.notify_all();
        };
    }
    // Waits until at least n events arrived (or the time is up) and returns them all.
    std::vector<PushSocketEvent> waitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        // A timeout is not reported here: the list simply comes back shorter than n, which is why
        // callers check its size before they index it.
        changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
        return events_;
    }
    std::vector<PushSocketEvent> now() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PushSocketEvent> events_;
};

// Linux lists one entry per thread of the process in this folder, so comparing two counts shows
// whether a socket's thread is still there.
std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// For conditions that come true a little later on another thread. The deadline is looked at only
// after a failed check, so a condition that already holds succeeds without sleeping.
bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits until the server lists `count` sockets.
void waitForSockets(const DevServer& server, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.control("GET", "sockets")["sockets"].size() != count) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never listed " << count << " sockets";
        std::this_thread::sleep_for(20ms);
    }
}

// Gives each test its own server, account and access token. The server is built in the constructor
// from the TLS choice, so a derived fixture picks plain or TLS before SetUp() runs.
class PushConnectorTest : public ::testing::Test {
protected:
    explicit PushConnectorTest(bool tls = false) : server(options(tls)) {}
    static DevServer::Options options(bool tls) {
        DevServer::Options o;
        o.tls = tls;
        return o;
    }

    void SetUp() override {
        auto account = server.create_account("u_push");
        token = server.access_token(account.credential);
    }
    std::string wsURL() const {
        std::string url = server.url();
        return (url.starts_with("https") ? "wss" : "ws") + url.substr(url.find(':')) + "/v1/ws";
    }
    std::shared_ptr<PushSocket> open(Recorder& recorder, platform::net::WebSocketSettings settings = {}) {
        // The connector and its client go away when this returns; the socket handed back goes on
        // working without them.
        URLSessionPushConnector connector(std::make_shared<platform::net::WebSocketClient>(settings));
        return connector.connect(wsURL(), recorder.sink());
    }
    // A socket signed in with the account's token: "auth" goes out before the upgrade has completed.
    std::shared_ptr<PushSocket> signedIn(Recorder& recorder, platform::net::WebSocketSettings settings = {}) {
        auto socket = open(recorder, std::move(settings));
        socket->send(json{{"type", "auth"}, {"token", token}}.dump());
        // Waiting for "ready" here makes it event 0 in every test that signs in, so the first
        // event a test provokes is number 1 and the expected totals count one extra. The checks
        // are EXPECT because a function that returns a value cannot use ASSERT.
        auto events = recorder.waitFor(1);
        EXPECT_EQ(events.size(), 1u);
        if (!events.empty()) {
            EXPECT_EQ(events[0], PushSocketEvent::message(R"({"type":"ready"})"));
        }
        return socket;
    }
    void push(const json& body) { server.control("POST", "push", body); }

    DevServer server;
    std::string token;
};

class PushConnectorTlsTest : public PushConnectorTest {
protected:
    PushConnectorTlsTest() : PushConnectorTest(true) {}
};

}  // namespace

TEST_F(PushConnectorTest, TextAndBinaryMessagesArriveAsText) {
    Recorder recorder;
    auto socket = signedIn(recorder);
    push({{"message", {{"type", "resync"}}}});
    push({{"message", "caf\u00e9 \u2713"}, {"binary", true}});
    // Sent as base64 because JSON text cannot hold ill-formed UTF-8. 0xFF is valid nowhere and
    // gives one U+FFFD; 0xC3 opens a two-byte sequence that "(" cannot continue, so it gives a
    // second one and the "(" itself survives.
    push({{"bytes", devserver::testing::base64_encode("ok \xff\xc3(")}, {"binary", true}});
    auto events = recorder.waitFor(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1], PushSocketEvent::message(R"({"type":"resync"})"));
    EXPECT_EQ(events[2], PushSocketEvent::message("caf\u00e9 \u2713"));
    EXPECT_EQ(events[3], PushSocketEvent::message("ok \ufffd\ufffd("));
}

TEST_F(PushConnectorTest, CloseFramesGiveClosedWithTheirCodeAndReason) {
    struct Case {
        json request;
        PushSocketEvent expected;
    };
    // A code alone leaves the reason empty, and an empty request makes the server send a close
    // frame without a code, which has to arrive as no code rather than as some number.
    const Case cases[] = {
        {{{"code", 1001}}, PushSocketEvent::closed(1001, "")},
        {{{"code", 4001}, {"reason", "token expired"}}, PushSocketEvent::closed(4001, "token expired")},
        {json::object(), PushSocketEvent::closed(std::nullopt, "")},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        auto socket = signedIn(recorder);
        server.control("POST", "push-close", c.request);
        auto events = recorder.waitFor(2);
        ASSERT_EQ(events.size(), 2u) << c.request.dump();
        EXPECT_EQ(events[1], c.expected) << c.request.dump();
        socket->send(R"({"type":"pong"})");  // after the end: reported nowhere
        // An absent event cannot be waited for, so the test allows 100 ms for a stray one before
        // it counts again.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(recorder.now().size(), 2u);
    }
}

TEST_F(PushConnectorTest, ADroppedConnectionFailsAndLaterSendsReportNothing) {
    Recorder recorder;
    auto socket = signedIn(recorder);
    // The connection ends without a close frame, so the event is failed, not closed. The send and
    // the close() that follow must add nothing to the two events already recorded.
    server.control("POST", "push-close", {{"drop", true}});
    auto events = recorder.waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], PushSocketEvent::failed("the server closed the connection without a close frame"));
    socket->send(R"({"type":"pong"})");
    socket->close();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.now().size(), 2u);
}

TEST_F(PushConnectorTest, CloseEndsTheSocketWithoutAnEvent) {
    Recorder recorder;
    auto socket = signedIn(recorder);
    // Without this wait, the later wait for zero sockets could succeed before the server had
    // listed this one, and would prove nothing about close().
    waitForSockets(server, 1);
    socket->close();
    // Pushed right after close() to catch a socket that still forwards messages: the recorder must
    // stay at the single "ready" event.
    push({{"message", {{"type", "resync"}}}});
    waitForSockets(server, 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.now().size(), 1u);
}

TEST_F(PushConnectorTest, ARefusedUpgradeFailsWithItsStatus) {
    server.control("POST", "faults", {{"path", "/v1/ws"}, {"status", 503}});
    Recorder recorder;
    auto socket = open(recorder);
    auto events = recorder.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], PushSocketEvent::failed("the server refused the websocket upgrade (HTTP 503)"));

    server.control("POST", "faults", {{"path", "/v1/ws"}, {"drop", true}});
    Recorder dropped;
    auto second = open(dropped);
    events = dropped.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    // Only the kind is compared: an upgrade cut off without an HTTP answer has no status to
    // report.
    EXPECT_EQ(events[0].kind, PushSocketEvent::Kind::failed);
}

TEST_F(PushConnectorTest, CloseDuringADelayedUpgradeReportsNothingAndLeavesNoThread) {
    std::size_t before = threadCount();
    // The upgrade is held for 3000 ms and close() comes about 200 ms in, so sitting it out would
    // take some 2800 ms more and break the 2 s limit below.
    server.control("POST", "faults", {{"path", "/v1/ws"}, {"delayMs", 3000}});
    Recorder recorder;
    auto socket = open(recorder);
    socket->send(json{{"type", "auth"}, {"token", token}}.dump());
    std::this_thread::sleep_for(200ms);
    auto started = std::chrono::steady_clock::now();
    socket->close();
    socket.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // the wait for the upgrade was not sat out
    // Compared at once, without polling, because the reset above destroys the last reference and
    // the destructor waits for the client's thread to end.
    EXPECT_EQ(threadCount(), before);
    EXPECT_TRUE(recorder.now().empty());
}

TEST_F(PushConnectorTest, ASocketReleasedFromItsOwnEventDoesNotWaitForItself) {
    std::size_t before = threadCount();
    std::mutex mutex;
    std::condition_variable released;
    std::shared_ptr<PushSocket> socket;
    bool gone = false;
    URLSessionPushConnector connector(std::make_shared<platform::net::WebSocketClient>());
    {
        // Held until `socket` is assigned and the message is sent. An event that arrives sooner
        // blocks in the handler; otherwise it could swap out a pointer that is still empty and
        // release nothing.
        std::lock_guard lock(mutex);
        socket = connector.connect(wsURL(), [&](const PushSocketEvent&) {
            // Declared before the lock so that it is destroyed after it: the mutex is free again
            // by the time the socket's destructor runs.
            std::shared_ptr<PushSocket> last;
            std::lock_guard lock(mutex);
            last.swap(socket);
            gone = true;
            released.notify_all();
            // `last` goes away here, on the socket's own thread.
        });
        // Any event will do, since the handler does not look at it; a token the server cannot
        // accept is enough to provoke one.
        socket->send(R"({"type":"auth","token":"not a token"})");
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(released.wait_for(lock, 10s, [&] { return gone; }));
    lock.unlock();
    // Here the thread is still finishing when `gone` is seen, as the handler sets it before
    // releasing the socket, so the count has to be polled.
    EXPECT_TRUE(eventually([&] { return threadCount() == before; }));
}

TEST_F(PushConnectorTest, AMessageOverTheLimitFailsTheSocket) {
    Recorder recorder;
    platform::net::WebSocketSettings settings;
    settings.messageLimit = 1000;
    auto socket = signedIn(recorder, settings);
    // One byte over the limit of 1000 set above; the short "ready" message passed under the same
    // limit.
    push({{"message", std::string(1001, 'x')}});
    auto events = recorder.waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], PushSocketEvent::failed("a message from the server is larger than 1000 bytes"));
}

TEST(PushConnector, PlainWsGoesOnlyToLoopbackHosts) {
    Recorder recorder;
    URLSessionPushConnector connector(std::make_shared<platform::net::WebSocketClient>());
    // Needs no server. The refusal comes through the callback as an ordinary failed event, not as
    // an exception from connect(), so the caller handles it like any other lost connection.
    auto socket = connector.connect("ws://sync.example/v1/ws", recorder.sink());
    auto events = recorder.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], PushSocketEvent::failed("refusing plain ws to sync.example"));
}

TEST_F(PushConnectorTlsTest, WssVerifiesTheServerAgainstTheExtraCaFile) {
    Recorder trusted;
    platform::net::WebSocketSettings settings;
    settings.tls.extraCaFile = server.ca_file().string();
    auto socket = signedIn(trusted, settings);
    push({{"message", {{"type", "ping"}}}});
    auto events = trusted.waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], PushSocketEvent::message(R"({"type":"ping"})"));

    // The same server again, but with default settings that lack its CA file. The handshake must
    // fail, which shows that the success above came from the extra file and not from skipped
    // verification.
    Recorder untrusted;
    auto refused = open(untrusted);
    events = untrusted.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, PushSocketEvent::Kind::failed);
    EXPECT_NE(events[0].text.find("certificate verify failed"), std::string::npos) << events[0].text;
}
