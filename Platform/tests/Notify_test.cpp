// The desktop notification center on a private session bus, against a test server that owns the
// notification service's name.

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Notify/Notify.hpp"
#include "Platform/tests/PrivateBus.hpp"
#include "Platform/tests/TempFolder.hpp"

using namespace platform;
using namespace std::chrono_literals;

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";

// Gives a started connection that the caller must release, or nullptr when the bus cannot be
// created or started.
sd_bus* connect(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    sd_bus_set_address(bus, address.c_str());
    // A message bus, unlike a direct peer, expects a Hello first and assigns a unique name in
    // return. Name requests and the sender of a message depend on it.
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// Owns org.freedesktop.Notifications: records every Notify call, answers it with a new id, and emits the
// signals the test asks for from its own connection.
class NotificationServer {
public:
    // One Notify call, copied out of its message so that it stays valid after the message is
    // freed.
    struct Received {
        std::string appName, summary, body;
        std::uint32_t replacesId = 0;
        std::vector<std::string> actions;
        std::map<std::string, bool> flags;  // the hints that hold a boolean
        std::int32_t expiry = 0;
        std::uint32_t id = 0;
    };

    // Everything is set up on the constructing thread before the server thread starts; from then
    // on that thread alone uses bus_ until the destructor has joined it. With flags 0 the name
    // request fails if another connection already owns the name.
    explicit NotificationServer(const std::string& address) : bus_(connect(address)) {
        if (!bus_) throw std::runtime_error("cannot reach the test bus");
        if (sd_bus_request_name(bus_, service, 0) < 0) throw std::runtime_error("cannot own the service name");
        if (sd_bus_add_object(bus_, nullptr, path, &NotificationServer::onCall, this) < 0)
            throw std::runtime_error("cannot serve the object");
        thread_ = std::thread([this] { run(); });
    }
    // The loop sees stop_ after its current wait, at most about 20 ms when idle. The join must
    // come before the close, because the thread still uses the connection until then.
    ~NotificationServer() {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Emits ActionInvoked(id, key) from the server's thread, in the order asked.
    void invoke(std::uint32_t id, const std::string& key) {
        // The id and key are captured by value, since the signal is sent after this call has
        // returned.
        post([this, id, key] { sd_bus_emit_signal(bus_, path, service, "ActionInvoked", "us", id, key.c_str()); });
    }
    // Returns once the client that sent the last Notify has handled everything the server sent before: it
    // answers a ping only after the messages ahead of it.
    void roundTrip() {
        // Capturing the local promise by reference works because this function does not return
        // before the task has fulfilled it. The ping goes through the same queue as invoke(), so
        // signals asked for earlier are sent ahead of it.
        std::promise<void> done;
        post([this, &done] {
            std::string client;
            {
                std::lock_guard lock(mutex_);
                client = client_;
            }
            sd_bus_error error = SD_BUS_ERROR_NULL;
            // Blocks the server thread until the reply or an error comes. The result is not looked
            // at: done is set either way, so the test never hangs on a failed ping.
            sd_bus_call_method(bus_, client.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, "");
            sd_bus_error_free(&error);
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    // Each turn handles the incoming messages, runs the posted work, flushes what that produced
    // and then sleeps until traffic arrives or the wait runs out.
    void run() {
        while (!stop_) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex_);
                // The work is swapped out and run without the lock, because the task of
                // roundTrip() takes the same mutex and would otherwise deadlock.
                batch.swap(work_);
            }
            for (auto& work : batch) work();
            sd_bus_flush(bus_);
            // The time is in microseconds, so 20 ms. post() does not wake the wait, so this bounds
            // how long posted work and a stop request can lie unnoticed.
            sd_bus_wait(bus_, 20000);
        }
    }

    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }

    // Runs on the server thread inside sd_bus_process. It must read the arguments in the order of
    // the Notify signature, susssasa{sv}i, since the message is a forward-only cursor.
    static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<NotificationServer*>(userdata);
        // Zero means not handled, which lets sd-bus go on to its own answer for other methods.
        if (!sd_bus_message_is_method_call(m, service, "Notify")) return 0;
        Received r;
        // These pointers borrow from the message and are copied into strings before it goes away.
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        if (sd_bus_message_read(m, "susss", &app, &r.replacesId, &icon, &summary, &body) < 0) return -EINVAL;
        r.appName = app;
        r.summary = summary;
        r.body = body;
        sd_bus_message_enter_container(m, 'a', "s");
        const char* word = nullptr;
        while (sd_bus_message_read(m, "s", &word) > 0) r.actions.push_back(word);
        sd_bus_message_exit_container(m);
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            char type = 0;
            const char* contents = nullptr;
            sd_bus_message_peek_type(m, &type, &contents);
            // For a variant the peek gives the signature of what it holds, so a boolean hint shows
            // up as "b". Other hints are skipped whole, which keeps the cursor at the end of the
            // entry so that the container can be closed.
            if (contents && std::string(contents) == "b") {
                // sd-bus writes a D-Bus boolean into an int; a bool here would be too small.
                int flag = 0;
                sd_bus_message_read(m, "v", "b", &flag);
                r.flags[key] = flag != 0;
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_read(m, "i", &r.expiry);
        {
            std::lock_guard lock(self->mutex_);
            // Ids start at 41, because lastId_ begins at 40 and is raised first. Zero is never
            // given out, as in replacesId it means a new notification.
            r.id = ++self->lastId_;
            self->client_ = sd_bus_message_get_sender(m);
            self->received_.push_back(r);
        }
        // A test can see the record before this reply leaves. A signal it then asks for still
        // follows the reply, because both are sent by this one thread.
        return sd_bus_reply_method_return(m, "u", r.id);
    }

    sd_bus* bus_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Guards received_, work_, client_ and lastId_, which the test thread and the server thread
    // share.
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    std::deque<std::function<void()>> work_;
    std::string client_;
    std::uint32_t lastId_ = 40;
};

// Polls every 10 ms for up to 30 seconds. The condition is tried before the clock, so one that
// already holds returns at once.
bool waitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<notify::Category> poolCategories() {
    return {{"POOL_AUTH", {{"POOL_REAUTH", "Sign in again", true}}}, {"POOL_LIMIT", {{"POOL_ADD", "Add Account", true}}}};
}

struct NotifyTest : ::testing::Test {
    void SetUp() override {
        // A skip here also keeps the test body from running, so the empty optionals below are not
        // dereferenced.
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        bus.emplace(folder.path());
        server.emplace(bus->address());
    }
    // The order matters: members are destroyed from last to first, so the server disconnects
    // before the daemon is killed, and the folder with the socket goes after both.
    TempFolder folder;
    std::optional<PrivateBus> bus;
    std::optional<NotificationServer> server;
    dispatch::VirtualDispatcher dispatcher;
};

}  // namespace

TEST_F(NotifyTest, TheServerGetsTheTitleTheEscapedBodyTheCategorysActionsAndNoSound) {
    notify::DesktopNotificationCenter center("test", dispatcher.main(), bus->address());
    center.setCategories(poolCategories());
    center.add({"A1", "Work needs sign-in", "OAuth login expired (<w&k>@example.com).", "POOL_AUTH"});
    center.add({"A2", "Claude pool ready again", "Quota reset — unified routing has resumed.", ""});
    center.add({"A3", "All Codex accounts at capacity", "Add another account.", "NO_SUCH_CATEGORY"});
    ASSERT_TRUE(waitFor([&] { return server->received().size() == 3; }));
    const auto received = server->received();
    EXPECT_EQ(received[0].appName, "Vellumar");
    EXPECT_EQ(received[0].replacesId, 0u);
    EXPECT_EQ(received[0].summary, "Work needs sign-in");
    EXPECT_EQ(received[0].body, "OAuth login expired (&lt;w&amp;k&gt;@example.com).");
    // Actions travel as one flat list in which each key is followed by its label. An empty or
    // unknown category gives an empty list, and the notification is still shown.
    EXPECT_EQ(received[0].actions, (std::vector<std::string>{"POOL_REAUTH", "Sign in again"}));
    // In the notification protocol -1 leaves the display time to the server.
    EXPECT_EQ(received[0].expiry, -1);
    EXPECT_EQ(received[1].body, "Quota reset — unified routing has resumed.");
    EXPECT_TRUE(received[1].actions.empty());
    EXPECT_TRUE(received[2].actions.empty());
    // Comparing whole maps also fails on an extra boolean hint; hints of other types were not
    // recorded.
    for (const auto& r : received) EXPECT_EQ(r.flags, (std::map<std::string, bool>{{"suppress-sound", true}}));
}

TEST_F(NotifyTest, AChosenActionOfOurNotificationRunsTheHandlerOnceAndNothingElseDoes) {
    notify::DesktopNotificationCenter center("test", dispatcher.main(), bus->address());
    int runs = 0;
    center.setForegroundHandler([&] { ++runs; });
    center.setCategories(poolCategories());
    center.add({"A1", "Work needs sign-in", "body", "POOL_AUTH"});
    center.add({"A2", "Claude pool ready again", "body", ""});
    ASSERT_TRUE(waitFor([&] { return server->received().size() == 2; }));
    // The two notifications get ids 41 and 42, so ours + 100 below is 141, which this server never
    // issued.
    const std::uint32_t ours = server->received()[0].id;
    const std::uint32_t plain = server->received()[1].id;

    // Another client of the bus sends the signal for our id: not the server that showed it.
    sd_bus* other = connect(bus->address());
    ASSERT_NE(other, nullptr);
    // Path, interface, member and arguments all match a genuine signal; only the sender differs.
    sd_bus_emit_signal(other, path, service, "ActionInvoked", "us", ours, "POOL_REAUTH");
    sd_bus_flush_close_unref(other);
    server->invoke(ours + 100, "POOL_REAUTH");  // an id of someone else's
    server->invoke(plain, "POOL_REAUTH");       // ours, but without that action
    server->invoke(ours, "POOL_ADD");           // an action of another category
    server->roundTrip();
    // The round trip makes sure the center has received the signals, and draining the queue then
    // runs whatever it passed on. Checking before both steps would prove nothing.
    dispatcher.runUntilIdle();
    EXPECT_EQ(runs, 0);

    server->invoke(ours, "POOL_REAUTH");
    server->invoke(ours, "POOL_REAUTH");  // told twice: the first counts
    server->roundTrip();
    dispatcher.runUntilIdle();
    EXPECT_EQ(runs, 1);
}

// Nothing listens at the address, since the socket file does not exist. Two centers with one
// request each must still leave a single message between them.
TEST(Notify, WithoutABusRequestsAreDroppedQuietlyAndSaidOnce) {
    TempFolder folder;
    log::CaptureLogs logs;
    dispatch::VirtualDispatcher dispatcher;
    const std::string address = "unix:path=" + (folder / "none").string();
    {
        notify::DesktopNotificationCenter first("test", dispatcher.main(), address);
        notify::DesktopNotificationCenter second("test", dispatcher.main(), address);
        first.setCategories(poolCategories());
        first.add({"A1", "Work needs sign-in", "body", "POOL_AUTH"});
        second.add({"A2", "Claude pool ready again", "body", ""});
    }
    dispatcher.runUntilIdle();
    const auto messages = logs->messages("notify");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("notifications are not shown"), std::string::npos);
}

TEST(Notify, TheRecordingCenterKeepsCategoriesRequestsAndTheHandler) {
    notify::RecordingNotificationCenter center;
    center.setCategories(poolCategories());
    center.add({"A1", "t", "b", "POOL_AUTH"});
    int runs = 0;
    center.setForegroundHandler([&] { ++runs; });
    // No dispatcher is involved here: the handler has run by the time this call returns.
    center.chooseForegroundAction();
    EXPECT_EQ(center.categories(), poolCategories());
    EXPECT_EQ(center.categoryUpdates(), 1);
    EXPECT_EQ(center.requests(), (std::vector<notify::Request>{{"A1", "t", "b", "POOL_AUTH"}}));
    EXPECT_EQ(runs, 1);
}
