// SyncEngine driving real engines against vellumar-devserver: open, the sync thread's reports, the queries,
// content on demand, versions and restore, and the close at the end of life.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;

namespace {

// The reports of one engine's sync thread.
struct Reports {
    // Guards list, which the sync thread fills through add while the test thread reads it in
    // waitFor and size.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<EngineReport> list;

    void add(const EngineReport& r) {
        std::lock_guard g(mutex);
        list.push_back(r);
        cv.notify_all();
    }
    // The first report from index `from` on that satisfies the test, within 30 s.
    std::optional<EngineReport> waitFor(std::size_t from, const std::function<bool(const EngineReport&)>& test) {
        // The predicate runs once before any sleep, so a report that already arrived is found at
        // once. The match is copied out under the lock, since a later add may reallocate the list.
        // On a timeout the result stays empty.
        std::unique_lock g(mutex);
        std::optional<EngineReport> found;
        cv.wait_for(g, std::chrono::seconds(30), [&] {
            // The scan starts again at `from` on each wake. The test runs with the mutex held, so
            // it must not call add or size on the same Reports.
            for (std::size_t i = from; i < list.size(); ++i) {
                if (test(list[i])) {
                    found = list[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t size() {
        std::lock_guard g(mutex);
        return list.size();
    }
};

bool contains(const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
}

// The temporary stream closes at the end of the statement, so the text is written out before the
// caller goes on. An existing file is truncated.
void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
// A file that can't be opened reads as an empty string, so a missing file shows up as a mismatch
// with the expected text.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SyncEngineE2E, DrivesARealEngine) {
    devserver::testing::DevServer server;
    auto account = server.create_account();
    TempFolder temp;
    // Each name gets its own root and state folder under one credential, so engines "a" and "b"
    // sync the same account as separate replicas.
    auto open = [&](const std::string& name, bool onDemand) {
        return SyncEngine::open(server.url(), account.credential, temp / name, temp / (name + "-state"), "me",
                                "Tester", "Desk", onDemand, std::nullopt);
    };

    // A: the sync thread; its handler holds the engine weakly.
    auto a = open("a", false);
    auto status = a->status();
    EXPECT_FALSE(status.running);
    EXPECT_FALSE(status.deviceId.empty());
    auto reports = std::make_shared<Reports>();
    std::weak_ptr<SyncEngine> weakA = a;
    // A strong capture would make the engine own a handler that owns the engine, and the a.reset()
    // at the end would not close it.
    a->start([reports, weakA](const EngineReport& r) {
        if (auto engine = weakA.lock()) reports->add(r);
    });
    EXPECT_THROW(a->start([](const EngineReport&) {}), SyncEngineError);
    EXPECT_TRUE(a->status().running);
    // Any report will do here, even a failed one. Whether that first pass succeeded is asserted
    // further down, after the calls that need no synced file.
    auto firstReport = reports->waitFor(0, [](const EngineReport&) { return true; });
    ASSERT_TRUE(firstReport) << "no report arrived";
    try {
        a->runOnce();
        ADD_FAILURE() << "a pass on the caller's thread while the sync thread runs";
    } catch (const SyncEngineError& e) {
        EXPECT_EQ(e.message(), "the engine is running; use vl_engine_request_pass, or stop it first");
    }
    EXPECT_TRUE(a->listAll().empty());
    EXPECT_EQ(a->item("no-such-id"), std::nullopt);
    EXPECT_TRUE(a->changes(0).changes.empty());
    try {
        a->versions("never.txt");
        ADD_FAILURE();
    } catch (const SyncEngineError& e) {
        EXPECT_EQ(e.message(), "never.txt is not synced");
    }
    auto jwt = server.access_token(account.credential);
    EXPECT_TRUE(a->setToken(jwt, std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch()).count() + 3600));
    EXPECT_FALSE(a->setToken(jwt, 0));  // too little life left: ignored without a failure
    try {
        // The expiry lies far ahead, so the refusal comes from the token's text and not from too
        // short a life.
        a->setToken("not-a-jwt", 4102444800);
        ADD_FAILURE();
    } catch (const SyncEngineError& e) {
        EXPECT_EQ(e.message(), "the access token is not a JWT with a sub claim");
    }
    ASSERT_FALSE(firstReport->error) << firstReport->summary();

    // The count is taken before the file is written, so the wait can't miss the report of its
    // upload.
    auto seen = reports->size();
    writeFile(temp / "a" / "hello.txt", "hello from a\n");
    ASSERT_TRUE(reports->waitFor(seen, [](const EngineReport& r) { return contains(r.uploaded, "hello.txt"); }));
    auto hello = a->list("");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].name(), "hello.txt");
    ASSERT_TRUE(hello[0].fileId);
    EXPECT_EQ(a->item(*hello[0].fileId)->path, "hello.txt");
    auto page = a->changes(0);
    EXPECT_FALSE(page.changes.empty());
    EXPECT_EQ(page.items.at(0).path, "hello.txt");

    // B: on demand, one pass on the caller's thread: the file arrives as a placeholder.
    auto b = open("b", true);
    // b was never started, so a pass on the caller's thread is allowed, unlike the runOnce on a
    // above.
    auto report = b->runOnce();
    EXPECT_TRUE(contains(report.placeholders, "hello.txt")) << report.summary();
    auto items = b->listAll();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].materialized);
    auto fetched = b->fetch("hello.txt", temp / "fetched.txt");
    EXPECT_EQ(fetched.path, "hello.txt");
    EXPECT_EQ(readFile(temp / "fetched.txt"), "hello from a\n");
    b->materialize("hello.txt");
    EXPECT_EQ(readFile(temp / "b" / "hello.txt"), "hello from a\n");
    EXPECT_TRUE(b->listAll().at(0).materialized);
    b->evict("hello.txt");
    EXPECT_FALSE(b->listAll().at(0).materialized);
    // From a local copy of its bytes; a copy of other bytes is refused and leaves the placeholder.
    writeFile(temp / "other.txt", "other bytes\n");
    // The caller keeps ownership of the descriptor and closes it on both the normal and the
    // throwing path. ASSERT_GE returns only from the lambda, so a failed open is recorded but the
    // test goes on.
    auto materializeFrom = [&](const std::filesystem::path& copy) {
        const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        try {
            b->materializeFrom("hello.txt", fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    };
    EXPECT_THROW(materializeFrom(temp / "other.txt"), SyncEngineError);
    EXPECT_FALSE(b->listAll().at(0).materialized);
    EXPECT_FALSE(std::filesystem::exists(temp / "b" / "hello.txt"));
    // fetched.txt holds the bytes that fetch wrote earlier, so this copy matches the placeholder's
    // content and is accepted.
    materializeFrom(temp / "fetched.txt");
    EXPECT_EQ(readFile(temp / "b" / "hello.txt"), "hello from a\n");
    EXPECT_TRUE(b->listAll().at(0).materialized);
    b->evict("hello.txt");
    try {
        b->materialize("never.txt");
        ADD_FAILURE() << "materialized a file that does not exist";
    } catch (const SyncEngineError& e) {
        EXPECT_FALSE(e.message().empty());
        // The message must be the engine's own text, not the fallback for a failure that came
        // without one.
        EXPECT_NE(e.message(), SyncEngineError::unknown);
    }

    // Versions and restore while A's thread runs.
    seen = reports->size();
    writeFile(temp / "a" / "hello.txt", "hello again\n");
    a->requestPass();
    ASSERT_TRUE(reports->waitFor(seen, [](const EngineReport& r) { return contains(r.uploaded, "hello.txt"); }));
    auto versions = a->versions("hello.txt");
    ASSERT_GE(versions.size(), 2u);
    // Takes the lower version number of the two ends, so the test holds whether the list runs
    // newest first or oldest first.
    auto restored = a->restore("hello.txt", versions.back().version < versions.front().version
                                                 ? versions.back().version
                                                 : versions.front().version);
    EXPECT_EQ(restored.path, "hello.txt");
    EXPECT_TRUE(a->status().running);

    // The end of life closes the engine and its thread; its handler is not called afterwards.
    a.reset();
    b.reset();
    // Counted only after both engines are gone. Any report that still arrives within the 200 ms
    // would change the size.
    auto after = reports->size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reports->size(), after);
    EXPECT_TRUE(weakA.expired());
}

}  // namespace
