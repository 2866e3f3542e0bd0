// The eviction-request watcher on virtual time over a real folder, and the whole road: a writer in another
// process appends requests under flock, the watcher notices, its handler drains the file and the outcomes land
// in the status file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/tests/Forked.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "VellumarKit/Mirror/EvictionRequestWatcher.hpp"
#include "VellumarKit/Mirror/EvictionRequests.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"

using namespace vellumar::kit;
using platform::dispatch::Seconds;
using platform::dispatch::Task;
using platform::dispatch::VirtualDispatcher;
namespace fs = std::filesystem;

namespace {

// Checks when the eviction-request watcher calls its handler, polling a real folder on virtual
// time. The fixture counts the calls, and polls() returns how many came in one step, so a test
// changes the folder, advances an interval and reads the difference. The last test joins the
// parts: a child process appends requests, one poll signals, and the handler starts
// EvictionRequests::consume, whose outcome is read from the result and the status file. Nothing is
// polled until the watcher is started and the dispatcher is run.
class Watcher : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(folder); }
    // Work still queued in the dispatcher is run off while the fixture is alive, because the
    // handler writes to its counter.
    void TearDown() override { watcher->stop(); d.runUntilIdle(); }

    // Runs what is due now (the first poll after start) or after one more interval.
    int polls(double seconds = 0) {
        // Taking the difference keeps calls from earlier steps, or from outside this method, out
        // of the answer.
        int before = changes;
        if (seconds > 0) d.advance(Seconds(seconds));
        d.runUntilIdle();
        return changes - before;
    }
    // Sets a date in whole seconds, so that a test decides whether size, date or both differ
    // between two polls.
    void setModified(const fs::path& file, long seconds) {
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    TempFolder temp;
    const fs::path folder = temp / "fileprovider" / "evict-requests";
    VirtualDispatcher d;
    int changes = 0;
    // Declared last because its initialiser uses the dispatcher and the folder above it; members
    // are initialised in order of declaration.
    std::shared_ptr<EvictionRequestWatcher> watcher =
        EvictionRequestWatcher::create(d, folder, 1.0, [this] { ++changes; });
};

TEST_F(Watcher, FirstPollReportsOnlyFilesWithContent) {
    writeFile(folder / "me.jsonl", "");
    watcher->start();
    EXPECT_EQ(polls(), 0);
    EXPECT_EQ(polls(1.0), 0);
    // Stopping and starting forgets what was seen before, so the poll after a start reports any
    // request file with content, even an unchanged one.
    watcher->stop();
    writeFile(folder / "acme.jsonl", "{}\n");
    watcher->start();
    EXPECT_EQ(polls(), 1);
    EXPECT_EQ(polls(1.0), 0) << "an unchanged file that nobody drained does not call again";
    watcher->stop();
    watcher->start();
    EXPECT_EQ(polls(), 1) << "a restart reports what is still there";
}

TEST_F(Watcher, ReportsGrowthAndNewDatesButNotEmptyingOrRemoval) {
    const fs::path file = folder / "me.jsonl";
    writeFile(file, "a\n");
    // Pins the date, so that the next append differs in size alone.
    setModified(file, 1000);
    watcher->start();
    EXPECT_EQ(polls(), 1);

    std::ofstream(file, std::ios::app) << "b\n";
    setModified(file, 1000);
    EXPECT_EQ(polls(1.0), 1) << "grown";

    // Four bytes like "a\nb\n" before it, and the date is set back to 1000. Contents aren't
    // compared, so the rewrite goes unnoticed.
    writeFile(file, "c\nd\n");
    setModified(file, 1000);
    EXPECT_EQ(polls(1.0), 0) << "same size, same date";
    // Dates are compared down to the nanosecond; whole seconds would miss a rewrite of the same
    // size within one second.
    timespec times[2] = {{1000, 1}, {1000, 1}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(polls(1.0), 1) << "same size, a date one nanosecond later";

    ::truncate(file.c_str(), 0);
    // An emptied file is what a drain leaves behind, so reporting it would make the handler
    // trigger itself. The refill below counts as new content.
    EXPECT_EQ(polls(1.0), 0);
    writeFile(file, "e\n");
    EXPECT_EQ(polls(1.0), 1);
    fs::remove(file);
    EXPECT_EQ(polls(1.0), 0);
}

TEST_F(Watcher, OnlyRegularRequestFilesCount) {
    // A file that would count if it lay in the folder, so the link to it below is turned down for
    // being a link.
    writeFile(temp / "outside.jsonl", "x\n");
    writeFile(folder / "notes.txt", "x\n");
    writeFile(folder / ".hidden.jsonl", "x\n");
    fs::create_directories(folder / "folder.jsonl" / "inner");
    fs::create_symlink(temp / "outside.jsonl", folder / "link.jsonl");
    // Opening a pipe for reading can block until a writer comes, so the kind of file has to be
    // settled first.
    ASSERT_EQ(::mkfifo((folder / "pipe.jsonl").c_str(), 0600), 0);
    watcher->start();
    EXPECT_EQ(polls(), 0);
    EXPECT_EQ(polls(1.0), 0);
}

TEST_F(Watcher, ManyChangesInOneIntervalCallOnce) {
    watcher->start();
    EXPECT_EQ(polls(), 0);
    // One call per poll, not per file: the handler isn't told which file changed and has to look
    // for itself.
    for (const char* ns : {"me", "acme", "globex"}) writeFile(folder / (std::string(ns) + ".jsonl"), "x\n");
    EXPECT_EQ(polls(1.0), 1);
}

TEST_F(Watcher, MissingFolderIsQuietUntilItAppears) {
    fs::remove_all(folder);
    watcher->start();
    EXPECT_EQ(polls(), 0);
    EXPECT_EQ(polls(1.0), 0);
    // The folder comes back together with the file; the watcher finds both on its next poll
    // without a restart.
    writeFile(folder / "me.jsonl", "x\n");
    EXPECT_EQ(polls(1.0), 1);
    EXPECT_EQ(polls(0.5), 0) << "no poll before the interval has passed";
}

TEST_F(Watcher, StartTwiceKeepsOneTimerAndAReleasedWatcherPollsNoMore) {
    watcher->start();
    watcher->start();
    writeFile(folder / "me.jsonl", "x\n");
    EXPECT_EQ(polls(), 1);
    std::ofstream(folder / "me.jsonl", std::ios::app) << "y\n";
    EXPECT_EQ(polls(1.0), 1);

    auto released = EvictionRequestWatcher::create(d, folder, 1.0, [this] { ++changes; });
    released->start();
    // This watcher's own first poll raises the counter too, but outside polls(), so it isn't part
    // of the next difference.
    d.runUntilIdle();
    // The test gives up its reference without calling stop. If the timer kept the watcher alive,
    // the append below would be reported twice.
    released.reset();  // its timer still fires, and finds no watcher
    std::ofstream(folder / "me.jsonl", std::ios::app) << "z\n";
    EXPECT_EQ(polls(1.0), 1) << "only the live watcher reports";
}

TEST_F(Watcher, QueueIsTheApplicationsOwn) {
    // On a serial queue one piece of work ends before the next begins.
    EXPECT_TRUE(watcher->queue()->isSerial());
    EXPECT_EQ(watcher->queue()->label(), platform::bundle::Bundle::main().identifier() + ".eviction-requests");
}

// The road: the tool's appends in another process, the watcher's signal, the extension's drain.
TEST(EvictionRoad, AppendedRequestsAreDrainedOnceAndRecorded) {
    TempFolder temp;
    AppGroupLayout layout(temp.path());
    const fs::path requests = layout.evictionRequests("me");
    const fs::path status = layout.status("me");
    fs::create_directories(requests.parent_path());
    VirtualDispatcher d;
    std::vector<std::string> evicted;
    std::optional<EvictionRequests::Result> drained;
    int signals = 0;

    auto watcher = EvictionRequestWatcher::create(d, layout.evictionRequestsDirectory(), 1.0, [&] {
        ++signals;
        auto task = EvictionRequests::consume(
            requests, status, [](const std::string& path) { return std::optional<std::string>("id:" + path); },
            [](const std::string&) { return false; },
            [&](const std::string& id) -> Task<void> {
                evicted.push_back(id);
                // The failure is of another kind than "not evictable", so it is final: no
                // unpinning and no retry, and the empty list of delays isn't needed.
                if (id == "id:b.bin") {
                    throw platform::fileprovider::ProviderError::fileProvider(
                        platform::fileprovider::ProviderError::noSuchItem, "gone");
                }
                co_return;
            },
            [](const std::string&) -> Task<bool> { co_return false; },
            [](const std::string&) -> Task<void> { co_return; },
            [](const std::string&) -> Task<void> { co_return; }, {});
        // Task and target are passed as parameters, not captured: parameters move into the
        // coroutine's frame, while the lambda itself is a temporary that is gone when this
        // statement ends.
        platform::dispatch::spawn(d.main(), [](Task<EvictionRequests::Result> t, auto* out) -> Task<void> {
            *out = co_await std::move(t);
        }(std::move(task), &drained));
    });
    watcher->start();
    d.runUntilIdle();
    EXPECT_EQ(signals, 0);

    int appended = forked::runTogether(1, [&](int) {
        int fd = ::open(requests.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        // The lock is on the request file itself and is released when the descriptor is closed, so
        // a drain can't see half of the append.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
        std::string lines = R"({"path":"a.bin","requestedAt":"2026-03-01T12:00:00Z"})" "\n"
                            R"({"path":"b.bin","requestedAt":"2026-03-01T12:00:01Z"})" "\n";
        bool ok = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        ::close(fd);
        return ok ? 0 : 1;
    }).at(0);
    ASSERT_EQ(appended, 0);

    d.advance(Seconds(1.0));
    d.runUntilIdle();
    EXPECT_EQ(signals, 1);
    ASSERT_TRUE(drained.has_value());
    // Two attempted, none skipped, one failed: "b.bin", whose error is the only one in the status
    // file.
    EXPECT_EQ(*drained, (EvictionRequests::Result{2, 0, 1}));
    EXPECT_EQ(evicted, (std::vector<std::string>{"id:a.bin", "id:b.bin"}));
    auto recorded = StatusFile::load(status);
    ASSERT_TRUE(recorded.has_value());
    ASSERT_EQ(recorded->evictionErrors.size(), 1u);
    EXPECT_EQ(recorded->evictionErrors[0].path, "b.bin");
    // The file is emptied but stays in place, which the watcher doesn't take for a new request.
    EXPECT_EQ(readFile(requests), "");

    d.advance(Seconds(1.0));
    d.runUntilIdle();
    d.advance(Seconds(1.0));
    d.runUntilIdle();
    EXPECT_EQ(signals, 1) << "the drained file does not fire again";
    watcher->stop();
    d.runUntilIdle();
}

}  // namespace
