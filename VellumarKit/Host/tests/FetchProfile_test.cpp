// Fetch timing on a stepped clock, the log line, and the timed read from a real mirror folder.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Engine/SyncEngineError.hpp"
#include "VellumarKit/Host/FetchProfile.hpp"

using namespace vellumar::kit;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// A clock answering the given seconds on successive calls (the last one from then on).
FetchStopwatch::Clock stepped(std::vector<double> seconds) {
    // The position is shared because std::function may copy the lambda, and the copies must go on
    // with one sequence.
    auto next = std::make_shared<std::size_t>(0);
    return [seconds, next] {
        // The index stops at the last element. `seconds` must not be empty, since size() - 1 would
        // wrap round and the index would be out of range.
        double s = seconds[std::min(*next, seconds.size() - 1)];
        ++*next;
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
    };
}

}  // namespace

TEST(FetchStopwatch, MeasuresTheLookUpTheReadAndTheTotal) {
    // Construction takes 10.0, lookedUp 10.5, readDone 11.25 and profile 12.0, which gives a
    // lookup of 0.5, a read of 0.75 and a total of 2.0.
    FetchStopwatch watch(stepped({10.0, 10.5, 11.25, 12.0}));
    watch.lookedUp();
    watch.readDone();
    auto profile = watch.profile("docs/a.pdf", 2048, FetchProfile::Source::server);
    EXPECT_EQ(profile, (FetchProfile{"docs/a.pdf", 2048, FetchProfile::Source::server, 0.5, 0.75, 2.0}));
    EXPECT_FALSE(profile.slow());  // exactly the target is not slow

    // With no look-up marked, the read counts from the start: 10.5 - 10.0 = 0.5. The total of 3.0
    // is over the target.
    FetchStopwatch noLookUp(stepped({10.0, 10.5, 13.0}));
    noLookUp.readDone();
    auto slow = noLookUp.profile("a", 1, FetchProfile::Source::mirror);
    EXPECT_EQ(slow.lookup, 0.0);
    EXPECT_EQ(slow.read, 0.5);
    EXPECT_TRUE(slow.slow());

    // With no read marked, the read time is 0, and the total still runs to the profile call: 11.0
    // - 10.0.
    FetchStopwatch noRead(stepped({10.0, 10.25, 11.0}));
    noRead.lookedUp();
    auto unread = noRead.profile("a", 1, FetchProfile::Source::mirror);
    EXPECT_EQ(unread.lookup, 0.25);
    EXPECT_EQ(unread.read, 0.0);
    EXPECT_EQ(unread.total, 1.0);
}

TEST(FetchProfile, MessageShowsThreeDecimals) {
    FetchProfile profile{"docs/a.pdf", 2048, FetchProfile::Source::server, 0.25, 1.0, 1.5};
    const char* expected = "fetchContents docs/a.pdf 2048 bytes from server in 1.500 s (lookup 0.250 s, read 1.000 s)";
    EXPECT_EQ(profile.message(), expected);
    // Times under half a millisecond round to 0.000 and keep all their decimals.
    EXPECT_EQ((FetchProfile{"x", 0, FetchProfile::Source::mirror, 0, 0, 0.0004}).message(),
              "fetchContents x 0 bytes from mirror in 0.000 s (lookup 0.000 s, read 0.000 s)");
}

class FetchProfileRead : public ::testing::Test {
protected:
    TempFolder temp;
    // The mirror's path comes from `temp`, so `temp` has to be declared first.
    Mirror mirror{temp / "mirror"};
    FetchStopwatch watch{stepped({1.0, 2.0, 3.0})};

    // Only a.txt exists locally, so a read of b.txt has to go through the fetch function.
    void SetUp() override {
        fs::create_directories(mirror.root());
        std::ofstream(mirror.root() / "a.txt") << "local";
    }
    static EngineItem fetched(const fs::path& to) {
        std::ofstream(to) << "remote";
        EngineItem item;
        item.path = "b.txt";
        item.kind = "file";
        return item;
    }
};

TEST_F(FetchProfileRead, FromTheMirror) {
    // An empty item shows that `fetched` was not used, as it returns a record. The read lasts from
    // the stopwatch's start at 1.0 to the mark at 2.0.
    auto [item, source] = FetchProfile::readContents(mirror, "a.txt", temp / "out", watch, fetched);
    EXPECT_EQ(item, std::nullopt);
    EXPECT_EQ(source, FetchProfile::Source::mirror);
    ASSERT_TRUE(watch.read);
    EXPECT_EQ(watch.profile("a.txt", 5, source).read, 1.0);
}

TEST_F(FetchProfileRead, FromTheServer) {
    auto [item, source] = FetchProfile::readContents(mirror, "b.txt", temp / "out", watch, fetched);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->path, "b.txt");
    EXPECT_EQ(source, FetchProfile::Source::server);
    EXPECT_TRUE(watch.read);
}

// The fetch's exception reaches the caller, and the read is marked only after a fetch that
// returned, so a failure is not timed as a finished read.
TEST_F(FetchProfileRead, AFailingFetchLeavesTheReadUnmarked) {
    auto failing = [](const fs::path&) -> EngineItem { throw SyncEngineError("b.txt is not synced"); };
    EXPECT_THROW(FetchProfile::readContents(mirror, "b.txt", temp / "out", watch, failing), SyncEngineError);
    EXPECT_FALSE(watch.read);
}
