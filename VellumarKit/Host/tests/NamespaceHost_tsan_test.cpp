// The namespace host under concurrent use: starts, restarts, stops with parking, pass requests, catch-ups,
// listings and report deliveries from several threads at once. Built with ThreadSanitizer as well; a
// watchdog turns a deadlock into a failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Host/tests/HostFixture.hpp"

using namespace vellumar::kit;
using namespace vellumar::kit::testing;

TEST(NamespaceHostStress, ConcurrentCallsAndReportsNeitherRaceNorHang) {
    platform::log::CaptureLogs logs;
    HostFixture f;
    std::atomic<std::uint64_t> seq{0};
    f.engine->pass = [&] {
        const auto next = ++seq;
        f.engine->setStatus(runningStatus(next / 3, next));
        return next % 5 == 0 ? failedReport("HTTP 503") : EngineReport{};
    };
    f.setToken("first");

    constexpr int rounds = 150;
    std::atomic<bool> done{false};
    std::vector<std::future<void>> workers;
    // A worker runs its rounds, and goes on until `until` holds: on a loaded machine the workers may run one
    // after the other, and the restart this checks must still have happened.
    auto spawn = [&](std::function<void(int)> body, std::function<bool()> until = [] { return true; }) {
        workers.push_back(std::async(std::launch::async, [body, until, &done] {
            for (int i = 0; (i < rounds || !until()) && !done; ++i) body(i);
        }));
    };
    auto restarted = [&] { return f.engine->starts.load() > 1; };
    auto quietly = [](auto&& call) {
        try {
            call();
        } catch (const std::exception&) {
        }
    };
    spawn([&](int) { quietly([&] { f.host->running(); }); }, restarted);
    spawn([&](int) { f.host->requestPass(0.05); });
    spawn([&](int i) { f.host->catchUp(seq + 1 + i % 3, 0.05); });
    spawn(
        [&](int i) {
            f.host->stop(i % 2 == 0);
            std::this_thread::yield();
        },
        restarted);
    spawn([&](int i) {
        if (i % 10 == 0) f.engine->dieQuietly();
        f.engine->requestPass();  // a delivery whether or not the host asked
    });
    spawn([&](int i) {
        f.setToken("token-" + std::to_string(i % 4));
        quietly([&] { f.host->entries(""); });
        f.host->listing();
        f.host->openEngine();
    });

    // The watchdog: every worker ends within the limit, or the run fails.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (auto& worker : workers) {
        if (worker.wait_until(limit) != std::future_status::ready) {
            std::fprintf(stderr, "the host hung: a worker did not finish within 120 s\n");
            std::abort();
        }
    }
    f.host->stop(false);
    EXPECT_EQ(f.host->listing(), ListingState::noEngine());
    EXPECT_GT(f.engine->starts.load(), 1);
}
