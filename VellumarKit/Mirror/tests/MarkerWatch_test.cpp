// The marker watch: one log per interval for creations strictly inside a stamped folder, and exactly one log
// among simultaneous sightings.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Mirror/MarkerWatch.hpp"

using namespace vellumar::kit;
using Sighting = MarkerWatch::Sighting;
using std::chrono::seconds;

namespace {

// A fixed instant instead of the current time, so each step's offset from the last log is exact to
// the second.
const auto t0 = std::chrono::system_clock::time_point(seconds(1'780'000'000));

TEST(MarkerWatch, LogsOncePerIntervalInsideStampedFoldersOnly) {
    TempFolder temp;
    Exclusion exclusions(temp / "me.jsonl");
    exclusions.record("stamped", Exclusion::Reason::stamped, t0);
    exclusions.record("ignored", Exclusion::Reason::syncignore, t0);
    MarkerWatch watch(3600.0);
    struct Step {
        std::string path;
        seconds after;
        Sighting expected;
    };
    // All steps go through one watch, so their order matters. The log at +0 silences stamped/b/c
    // too: the interval is shared by paths. Quiet sightings don't restart it, or +3600 would be
    // quiet after +3599. Nor does the clock set back to +3500: counted from there, +7199 would be
    // 3699 seconds on and would log, but from +3600 it is 3599.
    const std::vector<Step> steps = {
        {"stamped", seconds(0), Sighting::none},       // the stamped folder itself
        {"stamped/", seconds(0), Sighting::none},
        {"ignored/x", seconds(0), Sighting::none},     // covered for another reason
        {"elsewhere/x", seconds(0), Sighting::none},
        {"stamped/a", seconds(0), Sighting::log},
        {"stamped/b/c", seconds(10), Sighting::quiet},
        {"stamped/a", seconds(3599), Sighting::quiet},
        {"stamped/a", seconds(3600), Sighting::log},
        {"stamped/a", seconds(3500), Sighting::quiet},  // a clock set back
        {"stamped/a", seconds(7199), Sighting::quiet},
        {"stamped/a", seconds(7200), Sighting::log},
        {"stamped", seconds(20000), Sighting::none},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(watch.sawCreate(s.path, exclusions, t0 + s.after), s.expected) << s.path << " at +" << s.after.count();
    }
}

TEST(MarkerWatch, SimultaneousSightingsLogOnce) {
    TempFolder temp;
    Exclusion exclusions(temp / "me.jsonl");
    exclusions.record("stamped", Exclusion::Reason::stamped, t0);
    MarkerWatch watch(3600.0);
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::atomic<int> logs = 0, quiet = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // `i` is copied because the loop changes it while threads run; the other locals outlive
        // the threads, which are joined below.
        threads.emplace_back([&, i] {
            // Holds each thread until all eight have arrived, so the calls compete for the first
            // log.
            start.arrive_and_wait();
            auto s = watch.sawCreate("stamped/file-" + std::to_string(i), exclusions, t0);
            (s == Sighting::log ? logs : quiet)++;
        });
    }
    for (auto& t : threads) t.join();
    // Every call passes t0, so no time elapses between sightings: one logs, seven stay quiet.
    EXPECT_EQ(logs.load(), 1);
    EXPECT_EQ(quiet.load(), kThreads - 1);
}

}  // namespace
