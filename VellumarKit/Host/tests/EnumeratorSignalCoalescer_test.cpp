// The signal coalescer on a virtual clock.
#include <gtest/gtest.h>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "VellumarKit/Host/EnumeratorSignalCoalescer.hpp"

using namespace vellumar::kit;
using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

// `dispatcher` is declared before `coalescer` because the scheduler is built from its main queue,
// and it is destroyed after it.
struct Clock {
    VirtualDispatcher dispatcher;
    std::shared_ptr<EnumeratorSignalCoalescer> coalescer =
        EnumeratorSignalCoalescer::make(0.5, std::make_shared<DispatchEnumeratorSignalScheduler>(dispatcher.main()));
    std::vector<std::pair<std::string, double>> ran;  // work name, seconds since the start

    std::function<void()> work(std::string name) {
        return [this, name] { ran.emplace_back(name, dispatcher.elapsed().count()); };
    }
};

using Runs = std::vector<std::pair<std::string, double>>;

}  // namespace

TEST(EnumeratorSignalCoalescer, RequestsWithinTheWindowRunTheFirstWorkOnce) {
    Clock c;
    // The window counts from this first request. Those at 0.2 s and 0.4 s neither extend it nor
    // replace its work, so "first" runs at 0.5.
    c.coalescer->signal("domain", c.work("first"));
    c.dispatcher.advance(0.2s);
    c.coalescer->signal("domain", c.work("second"));
    c.dispatcher.advance(0.2s);
    c.coalescer->signal("domain", c.work("third"));
    c.dispatcher.advance(2s);
    EXPECT_EQ(c.ran, (Runs{{"first", 0.5}}));
}

TEST(EnumeratorSignalCoalescer, KeysHaveWindowsOfTheirOwn) {
    Clock c;
    c.coalescer->signal("a", c.work("a"));
    c.dispatcher.advance(0.25s);
    c.coalescer->signal("b", c.work("b"));
    // At 0.25 s the window of "a" is still open, so this work is dropped, while "b" opens its own
    // and runs at 0.25 + 0.5 = 0.75.
    c.coalescer->signal("a", c.work("a again"));
    c.dispatcher.advance(2s);
    EXPECT_EQ(c.ran, (Runs{{"a", 0.5}, {"b", 0.75}}));
}

TEST(EnumeratorSignalCoalescer, ARequestDuringTheWorkStartsANewWindow) {
    Clock c;
    c.coalescer->signal("domain", [&] {
        c.ran.emplace_back("first", c.dispatcher.elapsed().count());
        // The key must be free again by the time its work runs, or this request at 0.5 s would be
        // dropped instead of running at 1.0.
        c.coalescer->signal("domain", c.work("during"));
    });
    c.dispatcher.advance(0.5s);
    c.coalescer->signal("domain", c.work("dropped"));  // "during" is waiting
    c.dispatcher.advance(2s);
    EXPECT_EQ(c.ran, (Runs{{"first", 0.5}, {"during", 1.0}}));
    // The clock stands at 0.5 + 2 = 2.5 s with nothing waiting, so this runs at 3.0.
    c.coalescer->signal("domain", c.work("later"));
    c.dispatcher.advance(1s);
    EXPECT_EQ(c.ran.back(), (std::pair<std::string, double>{"later", 3.0}));
}

TEST(EnumeratorSignalCoalescer, AReleasedCoalescerRunsNothing) {
    Clock c;
    c.coalescer->signal("domain", c.work("first"));
    c.dispatcher.advance(0.25s);
    // Half of the window is left when the last reference held here goes. A timer that kept the
    // coalescer alive would still run "first" at 0.5.
    c.coalescer.reset();
    c.dispatcher.advance(2s);
    EXPECT_TRUE(c.ran.empty());
}
