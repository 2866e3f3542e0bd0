/*
 * Supplies an application environment whose effects land in memory or in a temporary folder. The
 * constructor fills it with shared fakes and with factories that note what they make, so the code
 * under test reaches the fakes through the environment while the test holds the same objects and
 * reads them directly. Queued work and timers wait until a test drains the dispatcher or moves its
 * clock, for which settle does both. Derived fixtures and tests replace single entries before they
 * build the object under test.
 */
#pragma once
// A temporary home with fakes for everything the application model and delegate reach outside: the File
// Provider domains, the login service, the workspace, the network path, the pool spawn server and the
// working-set signals, all on a virtual clock.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <mutex>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "Vellumar/AppEnvironment.hpp"
#include "VellumarKit/Account/AppGroup.hpp"

namespace {

using namespace vellumar;
using namespace std::chrono_literals;
using platform::fileprovider::Domain;
using platform::fileprovider::ProviderError;

// The registered domains in memory; every call recorded, listing can be made to fail.
class RecordingDomains final : public platform::fileprovider::DomainManaging {
public:
    std::vector<Domain> domains() override {
        std::lock_guard lock(mutex);
        // Counted before the failure is thrown, so failed attempts are included.
        ++listings;
        // Throws a copy and leaves failure set, so later listings fail too until a test clears it.
        if (failure) throw *failure;
        return registered;
    }
    void add(const Domain& domain) override {
        std::lock_guard lock(mutex);
        added.push_back(domain.identifier);
        // Appends without looking for the identifier, so adding a domain twice leaves two entries.
        registered.push_back(domain);
    }
    std::optional<std::filesystem::path> remove(const Domain& domain, platform::fileprovider::DomainRemovalMode) override {
        std::lock_guard lock(mutex);
        // Noted even if no such domain is registered; the erase below then removes nothing.
        removed.push_back(domain.identifier);
        std::erase_if(registered, [&](const Domain& d) { return d.identifier == domain.identifier; });
        return std::nullopt;
    }
    int registerHost(const std::filesystem::path&) noexcept override { return 0; }
    void keepServing(bool on) override {
        std::lock_guard lock(mutex);
        serving = on;
    }

    // Held by the methods above while they touch the lists. A test that reads a member directly
    // must take it too, or be sure that no other thread is calling in.
    std::mutex mutex;
    bool serving = false;
    std::vector<Domain> registered;
    std::optional<ProviderError> failure;
    std::vector<std::string> added, removed;
    int listings = 0;
};

class RecordingLoginService final : public kit::LoginItemService {
public:
    kit::LoginItemStatus status() const override { return current; }
    void registerItem() override {
        ++registrations;
        calls.push_back("register");
        current = kit::LoginItemStatus::enabled;
    }
    void unregisterItem() override {
        calls.push_back("unregister");
        // Runs after the call is noted but before the status changes, so a hook can alter the disk
        // while the caller is still between unregistering and its next step, and would still see
        // the old status.
        if (onUnregister) onUnregister();
        current = kit::LoginItemStatus::notRegistered;
    }
    kit::LoginItemStatus current = kit::LoginItemStatus::notRegistered;
    int registrations = 0;
    std::vector<std::string> calls;
    std::function<void()> onUnregister;
};

// Does nothing when started or stopped; that one was made shows in spawnServers, which the factory
// fills.
class SpawnServer final : public kit::PoolSpawnServing {
public:
    void start() override {}
    void stop() override {}
};

// Members are destroyed in reverse order, so env, with its factories and coalescer, goes before
// the dispatcher and the lists those refer to.
struct AppFixture : ::testing::Test {
    TempFolder home;
    platform::dispatch::VirtualDispatcher dispatcher;
    std::shared_ptr<RecordingDomains> domainManager = std::make_shared<RecordingDomains>();
    std::shared_ptr<RecordingLoginService> loginService = std::make_shared<RecordingLoginService>();
    std::shared_ptr<platform::workspace::RecordingWorkspace> workspace =
        std::make_shared<platform::workspace::RecordingWorkspace>();
    // Null until makePathMonitor is first called, then the monitor made last. Whoever called the
    // factory owns it, so the pointer dangles once that owner is gone.
    platform::network::FakePathMonitor* pathMonitor = nullptr;
    std::vector<std::string> signals;
    std::vector<std::filesystem::path> spawnServers;
    app::AppEnvironment env;
    platform::log::CaptureLogs logs;

    AppFixture() {
        env.home = home.path();
        env.configHome = home / ".config";
        env.bundle = platform::bundle::Bundle(home / "Vellumar.app", {{"CFBundleIdentifier", "dev.vellumar.test"}});
        env.defaults = std::make_shared<platform::defaults::UserDefaults>(home / "defaults.json");
        env.dispatcher = &dispatcher;
        env.domainManager = domainManager;
        env.workspace = workspace;
        env.loginService = loginService;
        env.makePathMonitor = [this] {
            auto monitor = std::make_unique<platform::network::FakePathMonitor>();
            pathMonitor = monitor.get();
            return monitor;
        };
        env.makePoolSpawnServer = [this](const std::filesystem::path& pools) {
            spawnServers.push_back(pools);
            return std::make_unique<SpawnServer>();
        };
        env.signalWorkingSet = [this](const std::string& identifier) { signals.push_back(identifier); };
        // Half a second of virtual time, so settle's default of one second is enough to let a
        // waiting signal out.
        env.signalCoalescer = kit::EnumeratorSignalCoalescer::make(
            0.5, std::make_shared<kit::DispatchEnumeratorSignalScheduler>(dispatcher.main()));
    }

    std::filesystem::path data() const { return kit::AppGroup::dataDirectory(home.path()); }

    void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    // A file that cannot be opened gives an empty text and no error, so a comparison with expected
    // content still fails.
    static std::string slurp(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    void settle(std::chrono::duration<double> by = 1s) {
        // Queued work goes first because it may be what sets the timers; the clock then moves on
        // by the given time, so that those become due.
        dispatcher.runUntilIdle();
        dispatcher.advance(by);
    }

};

}  // namespace
