// The namespace host over real on-demand engines opened through the engine pool against vellumar-devserver,
// with a second engine of the same account committing on its own root: catch-ups on push hints, failures
// and stalls of the server's feed, stopping mid-pass, and the eviction after a pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <thread>

#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Engine/EnginePool.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Host/tests/DevServerEngines.hpp"
#include "VellumarKit/Host/tests/HostFixture.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using namespace vellumar::kit::testing;
using Case = NamespaceHost::CatchUp::Case;

namespace {

// A writes queue whose work runs only when the test says so.
class ManualQueue final : public platform::dispatch::Queue {
public:
    ManualQueue() : Queue("dev.vellumar.tests.FileProvider.writes", true) {}
    void async(platform::dispatch::Work work) override {
        std::lock_guard guard(mutex_);
        work_.push_back(std::move(work));
    }
    platform::dispatch::Cancellable after(platform::dispatch::Seconds, platform::dispatch::Work work) override {
        async(std::move(work));
        return {};
    }
    void sync(platform::dispatch::Work work) override { perform(work); }
    platform::dispatch::Date now() const override { return std::chrono::system_clock::now(); }
    std::deque<platform::dispatch::Work> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(work_, {});
    }

private:
    std::mutex mutex_;
    std::deque<platform::dispatch::Work> work_;
};

std::size_t logged(const platform::log::CaptureLogs& logs, const std::string& line) {
    auto lines = logs->messages("extension");
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class NamespaceHostE2E : public ::testing::Test {
protected:
    explicit NamespaceHostE2E(platform::dispatch::QueuePtr queue = nullptr) : f("me", std::move(queue)) {
        f.open = openOnDemand(pool, server, account);
    }
    ~NamespaceHostE2E() override {
        f.host->stop(false);
        server.control("DELETE", "faults");
    }

    // The server's newest feed sequence number of "me".
    std::uint64_t lastSeq() {
        auto reply = server.get("/v1/sync/me/status", server.access_token(account.credential));
        return reply.json_body()["lastSeq"].get<std::uint64_t>();
    }
    // The other device commits a file.
    void commit(const std::string& name, const std::string& text) {
        writeFile(f.temp / "other" / name, text);
        auto report = other->runOnce();
        ASSERT_FALSE(report.error) << *report.error;
    }
    // Until the host's engine has ended a pass.
    void firstPass() {
        f.host->running();
        ASSERT_TRUE(eventually([&] { return f.host->listing().isComplete(); }));
    }
    std::size_t feedRequests() {
        std::size_t n = 0;
        const auto log = server.control("GET", "requests");
        for (const auto& r : log["requests"]) n += r["path"] == "/v1/sync/me/feed";
        return n;
    }

    devserver::testing::DevServer server;
    devserver::testing::Account account = server.create_account();
    std::shared_ptr<EnginePool> pool = EnginePool::create(
        EnginePool::defaultMaxAge, [] { return std::chrono::system_clock::now(); }, [](auto, auto) {});
    HostFixture f;
    SyncEngine::Ptr other = SyncEngine::open(server.url(), account.credential, f.temp / "other",
                                             f.temp / "other-state", "me", "Tester", "other", false, std::nullopt);
};

}  // namespace

TEST_F(NamespaceHostE2E, CatchesUpOnAHintAndSignalsEachNewChangeOnce) {
    firstPass();
    commit("one.txt", "one\n");
    const int signalsBefore = f.signals;
    ASSERT_EQ(f.host->catchUp(lastSeq(), 20), NamespaceHost::CatchUp::caughtUp());

    auto engine = f.host->openEngine();
    const auto changeSeq = engine->status().changeSeq;
    EXPECT_GE(engine->status().cursor, lastSeq());
    EXPECT_EQ(f.host->listing(), ListingState::complete(changeSeq));
    ASSERT_TRUE(eventually([&] { return f.signals == signalsBefore + 1; }));
    auto status = StatusFile::load(f.host->setup().status());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->report.error);
    EXPECT_LT(std::chrono::system_clock::now() - status->at, std::chrono::minutes(1));
    EXPECT_TRUE(engine->item(*engine->list("")[0].fileId));  // the file arrived (as a placeholder)

    // Another pass with nothing new: the same number, no signal.
    ASSERT_EQ(f.host->requestPass(20), NamespaceHost::CatchUp::caughtUp());
    EXPECT_EQ(engine->status().changeSeq, changeSeq);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(f.signals, signalsBefore + 1);

    // Parked and checked out again: the gate is noPass after the restart, so the same number is signalled.
    f.host->stop(true);
    EXPECT_EQ(f.parked.size(), 1u);
    pool->park(f.parked[0]);
    f.parked.clear();
    firstPass();
    EXPECT_EQ(f.host->openEngine(), engine);  // the pool's engine
    ASSERT_TRUE(eventually([&] { return f.signals == signalsBefore + 2; }));
}

TEST_F(NamespaceHostE2E, AHintAtTheCursorAsksNothingAndAHintAheadOfTheChangeLogStillCatchesUp) {
    firstPass();
    const auto cursor = f.host->openEngine()->status().cursor;
    server.control("DELETE", "requests");
    EXPECT_EQ(f.host->catchUp(cursor, 20), NamespaceHost::CatchUp::notAhead());
    EXPECT_EQ(feedRequests(), 0u);

    // Thirty updates of one file: the feed moves by thirty, this engine's change log by one once pulled.
    for (int i = 0; i < 30; ++i) commit("busy.txt", "version " + std::to_string(i) + "\n");
    const auto hint = lastSeq();
    ASSERT_GE(hint, cursor + 30);
    EXPECT_EQ(f.host->catchUp(hint, 20), NamespaceHost::CatchUp::caughtUp());
    EXPECT_GE(f.host->openEngine()->status().cursor, hint);
}

TEST_F(NamespaceHostE2E, FeedFailuresFailTheWaitAndStallsTimeItOut) {
    platform::log::CaptureLogs logs;
    firstPass();
    commit("a.txt", "a\n");
    ASSERT_TRUE(eventually([&] { return f.signals > 0; }));
    const int signalsBefore = f.signals;
    server.control("POST", "faults", {{"path", "/v1/sync/me/feed"}, {"status", 503}, {"times", 1000}});
    auto failed = f.host->catchUp(lastSeq(), 20);
    ASSERT_EQ(failed.kind, Case::failed);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_EQ(f.host->listing(), ListingState::failed(failed.error));
    EXPECT_EQ(StatusFile::load(f.host->setup().status())->report.error, failed.error);
    EXPECT_EQ(f.signals, signalsBefore);

    // Feed requests that stall past a 1 s wait. The host's engine is stopped while the other device commits:
    // a feed request of the host's arriving during the other device's own stalled pull would be answered
    // after that commit and already hold it.
    f.host->stop(true);
    server.control("DELETE", "faults");
    server.control("POST", "faults", {{"path", "/v1/sync/me/feed"}, {"delayMs", 2500}, {"times", 1000}});
    commit("b.txt", "b\n");
    EXPECT_EQ(f.host->catchUp(lastSeq(), 1), NamespaceHost::CatchUp::timedOut());
    EXPECT_EQ(logged(logs, "no pass report for me within 1.000000s: answering from the current log"), 1u);

    // Stopping while that pass waits on the server returns once the pass has ended.
    auto stopping = std::async(std::launch::async, [&] { f.host->stop(true); });
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "stop hung";
    EXPECT_EQ(f.host->listing(), ListingState::noEngine());
}

// Names that can never sync are errors of every pass report, so the status file and the menu's line say so
// for as long as they lie in the mirror, not only after the pass that first met them.
TEST_F(NamespaceHostE2E, NamesThatCanNeverSyncStayInTheStatusFile) {
    firstPass();
    const auto& root = f.host->mirror().root();
    writeFile(root / "bad\xff.txt", "not UTF-8\n");
    writeFile(root / "caf\xc3\xa9.txt", "composed\n");
    writeFile(root / "cafe\xcc\x81.txt", "decomposed\n");
    // The paths of the status file's errors, and its summary.
    auto reported = [&] {
        auto status = StatusFile::load(f.host->setup().status());
        std::vector<std::string> paths;
        if (!status) return std::make_pair(paths, std::string());
        for (const auto& e : status->report.errors) paths.push_back(e.path);
        std::sort(paths.begin(), paths.end());
        return std::make_pair(paths, status->report.summary());
    };
    const auto expected = std::make_pair(std::vector<std::string>{"bad\xef\xbf\xbd.txt", "caf\xc3\xa9.txt"},
                                         std::string("2 errors"));
    // A pass the watcher started may report first: the full pass asked for here comes after it.
    ASSERT_EQ(f.host->requestPass(60), NamespaceHost::CatchUp::caughtUp());
    ASSERT_TRUE(eventually([&] { return reported() == expected; }));
    ASSERT_EQ(f.host->requestPass(60), NamespaceHost::CatchUp::caughtUp());  // waiting for their retry
    EXPECT_EQ(reported(), expected);

    std::filesystem::remove(root / "bad\xff.txt");
    std::filesystem::remove(root / "cafe\xcc\x81.txt");
    ASSERT_EQ(f.host->requestPass(60), NamespaceHost::CatchUp::caughtUp());
    EXPECT_TRUE(eventually([&] { return reported().first.empty(); }));
}

namespace {

class NamespaceHostEvictionE2E : public NamespaceHostE2E {
protected:
    NamespaceHostEvictionE2E() : NamespaceHostE2E(queue) {}
    static inline std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
};

}  // namespace

TEST_F(NamespaceHostEvictionE2E, OneReportEvictsAtMostTwoHundredCommittedFilesAFilePerJob) {
    platform::log::CaptureLogs logs;
    for (int i = 0; i < 250; ++i) writeFile(f.host->mirror().root() / "bulk" / ("f" + std::to_string(i) + ".txt"), "x\n");
    firstPass();
    auto engine = f.host->openEngine();
    ASSERT_TRUE(eventually([&] {
        auto status = engine->status();
        return status.pending == 0 && status.files >= 250;
    }));
    f.host->requestPass(20);
    f.host->stop(true);  // parked: the engine stays open for the job
    auto jobs = queue->take();
    ASSERT_FALSE(jobs.empty());
    // One report's eviction, over the tree as it is now: a file per job, each queueing the next, the last
    // writing the status.
    jobs.back()();
    std::optional<StatusFile> status;
    for (int job = 0; job < 300; ++job) {
        status = StatusFile::load(f.host->setup().status());
        if (status && status->eviction) break;
        jobs = queue->take();
        ASSERT_EQ(jobs.size(), 1u);
        jobs.front()();
    }
    ASSERT_TRUE(status && status->eviction);
    EXPECT_EQ(status->eviction->evicted, 200);
    EXPECT_EQ(status->eviction->remaining, 50);
    std::size_t placeholders = 0;
    for (const auto& item : engine->listAll()) placeholders += !item.isDir && !item.materialized;
    EXPECT_EQ(placeholders, 200u);
    EXPECT_EQ(logged(logs, "evicted 200 of 250 committed files of me from the mirror"), 1u);
}
