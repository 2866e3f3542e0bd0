/*
 * Builds a host on construction and stops it on destruction, so that a test can script the engine,
 * drive the host and then check what it did. The hooks capture the fixture: they append to its
 * lists under `mutex` or raise the atomic signal count, and the token hook reads back what
 * setToken stored. Passes finish on the engine's sync thread, so tests read the finished calls
 * through the locking accessors. The printers at the top make failed comparisons of host results
 * legible.
 */
#pragma once
// A namespace host over a temporary data folder whose hooks record their calls. The open hook hands out
// the engine that `open` makes (by default one fake engine), with the token the token hook gives.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Host/NamespaceHost.hpp"
#include "VellumarKit/Host/tests/FakeNamespaceEngine.hpp"

namespace vellumar::kit {

// Readable failures.
inline void PrintTo(const NamespaceHost::CatchUp& value, std::ostream* out) {
    // Indexed by the enum's integer value, so the names must stay in the order of the enumerators;
    // the same goes for the table in the next printer.
    static const char* const names[] = {"failed", "notAhead", "caughtUp", "timedOut"};
    *out << names[static_cast<int>(value.kind)];
    if (value.kind == NamespaceHost::CatchUp::Case::failed) *out << "(" << value.error << ")";
}
inline void PrintTo(const ListingState& value, std::ostream* out) {
    static const char* const names[] = {"failed", "complete", "noEngine", "noPass"};
    *out << names[static_cast<int>(value.kind())];
    if (value.kind() == ListingState::Case::failed) *out << "(" << value.error() << ")";
    if (value.isComplete()) *out << "(" << value.changeSeq() << ")";
}

}  // namespace vellumar::kit

namespace vellumar::kit::testing {

struct HostFixture {
    struct Finished {
        std::string ns;
        std::optional<std::string> error;
        bool operator==(const Finished&) const = default;
    };

    // Members are destroyed in reverse order, so the folder outlasts the host, the queue and the
    // engine that may use it.
    TempFolder temp;
    AppGroupLayout layout{temp / "data"};
    std::shared_ptr<FakeNamespaceEngine> engine = std::make_shared<FakeNamespaceEngine>();
    // `engine` is read at each call, so a test can swap it between opens; otherwise a reopened
    // host gets the same fake with its record intact.
    std::function<NamespaceHost::EnginePtr(const DomainEngine&, const std::optional<HandedToken>&)> open =
        [this](const DomainEngine&, const std::optional<HandedToken>&) { return engine; };
    // Called inside the passFinished hook, on the sync thread.
    std::function<void()> onPassFinished = [] {};

    std::mutex mutex;
    std::optional<HandedToken> token;
    std::vector<std::optional<HandedToken>> opened;  // the token of every open
    std::vector<Finished> finished;
    std::vector<NamespaceHost::EnginePtr> parked;
    std::atomic<int> signals{0};

    platform::dispatch::QueuePtr writes =
        platform::dispatch::SystemDispatcher::shared().serialQueue("dev.vellumar.tests.FileProvider.writes");
    std::shared_ptr<NamespaceHost> host;

    explicit HostFixture(const std::string& ns = "me", platform::dispatch::QueuePtr queue = nullptr) {
        // The queue must be replaced before makeHost, which hands `writes` to the host.
        if (queue) writes = std::move(queue);
        host = makeHost(ns);
    }
    ~HostFixture() {
        // The host stops first, so that the empty job below also waits for work queued during the
        // stop.
        host->stop(false);
        writes->sync([] {});  // no eviction job outlives the folder
    }

    // Further hosts share the layout, queue and records, but the destructor stops only `host`.
    std::shared_ptr<NamespaceHost> makeHost(const std::string& ns) {
        NamespaceHost::Hooks hooks;
        hooks.open = [this](const DomainEngine& setup, const std::optional<HandedToken>& handed) {
            {
                // The lock ends before `open` is called, so a scripted `open` can take `mutex`
                // itself without deadlock.
                std::lock_guard guard(mutex);
                opened.push_back(handed);
            }
            return open(setup, handed);
        };
        hooks.passFinished = [this](const std::string& ns, const std::optional<std::string>& error) {
            {
                std::lock_guard guard(mutex);
                // Recorded before onPassFinished runs, so that callback already finds this pass in
                // finishedCount().
                finished.push_back({ns, error});
            }
            onPassFinished();
        };
        hooks.signal = [this] { ++signals; };
        hooks.park = [this](NamespaceHost::EnginePtr engine) {
            std::lock_guard guard(mutex);
            parked.push_back(std::move(engine));
        };
        hooks.token = [this] {
            std::lock_guard guard(mutex);
            return token;
        };
        return NamespaceHost::create(DomainEngine(ns, layout), layout, writes, hooks);
    }

    void setToken(std::optional<std::string> text) {
        std::lock_guard guard(mutex);
        if (!text) {
            token.reset();
            return;
        }
        // The other fields are fixed, so two tokens set here differ only in their text.
        token = HandedToken{*text, 4'000'000'000, "http://127.0.0.1:1", "digest"};
    }
    std::size_t finishedCount() {
        std::lock_guard guard(mutex);
        return finished.size();
    }
    // Returns a copy, because the sync thread may append while the test looks at it.
    std::vector<Finished> finishedCalls() {
        std::lock_guard guard(mutex);
        return finished;
    }
};

}  // namespace vellumar::kit::testing
