#pragma once
// A dispatcher for tests of the pool store against real processes: the main and serial queues and the clock
// of a virtual dispatcher that the test runs, the global queues (the store's blocking work) real, so that
// runs can overlap.

#include <functional>
#include <string>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "VellumarKit/Pools/tests/VlFakeFolder.hpp"

namespace vlfake {

class MixedDispatcher final : public platform::dispatch::Dispatcher {
public:
    platform::dispatch::QueuePtr main() override { return virtual_.main(); }
    platform::dispatch::QueuePtr serialQueue(std::string label, platform::dispatch::QoS qos) override {
        return virtual_.serialQueue(std::move(label), qos);
    }
    platform::dispatch::QueuePtr global(platform::dispatch::QoS qos) override { return system_.global(qos); }
    void concurrentPerform(std::size_t count, const std::function<void(std::size_t)>& body) override {
        virtual_.concurrentPerform(count, body);
    }
    platform::dispatch::Date now() const override { return virtual_.now(); }

    // Runs the main queue until the condition holds (false after a minute).
    bool settle(const std::function<bool()>& condition) {
        return waitFor([&] {
            virtual_.runUntilIdle();
            return condition();
        });
    }

    platform::dispatch::VirtualDispatcher virtual_;
    platform::dispatch::SystemDispatcher system_{2};
};

}  // namespace vlfake
