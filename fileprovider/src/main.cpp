// vellumar-fileprovider --domain <identifier>: serves one File Provider domain until SIGTERM or SIGINT. It
// takes the domain's server lock (one server per domain), clears a mount a crashed server left behind, mounts
// the domain's system at its user-visible folder and listens for the domain manager's signals. Every signal
// also drains the eviction requests and runs the cold sweep when due. The main thread drains the main queue.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/FileProvider/DomainServer.hpp"
#include "Platform/FileProvider/Fuse.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/FileProvider/System.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Account/AppGroup.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Account/DeviceName.hpp"
#include "VellumarKit/Account/HomeFolder.hpp"
#include "VellumarKit/Account/TokenHandoff.hpp"
#include "VellumarKit/Engine/EnginePool.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Host/EnumeratorSignalCoalescer.hpp"
#include "VellumarKit/Host/SingleDomainHost.hpp"
#include "fileprovider/src/DomainEviction.hpp"
#include "fileprovider/src/KeptIdentities.hpp"
#include "fileprovider/src/MemoryRelease.hpp"
#include "fileprovider/src/VellumarExtension.hpp"

namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
namespace kit = vellumar::kit;

constexpr const char* program = "vellumar-fileprovider";

int fail(const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", program, line.c_str());
    return 1;
}

kit::NamespaceHost::Hooks hooks(const kit::AppGroupLayout& layout, std::atomic<fp::System*>& system,
                                const platform::log::Logger& log) {
    auto reader = std::make_shared<kit::TokenHandoff::Reader>(layout.secrets(),
                                                              [] { return std::chrono::system_clock::now(); });
    kit::NamespaceHost::Hooks hooks;
    hooks.open = [layout](const kit::DomainEngine& setup, const std::optional<kit::HandedToken>& token) {
        auto credentials = kit::CredentialsStore(layout.credentials()).load();
        if (!credentials) throw fp::ProviderError::fileProvider(-1000, "not signed in");
        return kit::EnginePool::shared().engine(
            setup.openArgs(*credentials, kit::DeviceName::computerName(), token),
            [](const kit::DomainEngine::OpenArgs& args) {
                return std::static_pointer_cast<kit::NamespaceEngine>(kit::SyncEngine::openOnDemand(args));
            });
    };
    hooks.park = [](kit::NamespaceHost::EnginePtr engine) { kit::EnginePool::shared().park(engine); };
    hooks.token = [reader] { return reader->current(); };
    hooks.signal = [&system] {
        kit::EnumeratorSignalCoalescer::shared()->signal(fp::workingSetContainer, [&system] {
            if (fp::System* s = system.load()) s->signal();
        });
    };
    hooks.passFinished = [&log](const std::string& ns, const std::optional<std::string>& error) {
        if (error) {
            log.error("pass of %{public}s failed: %{public}s", ns, *error);
        } else {
            log.info("pass of %{public}s finished", ns);
        }
    };
    return hooks;
}

// The clock of the recency table. VL_COLD_CLOCK_OFFSET (seconds, may be negative) moves it, so that a run can
// see its files as days older than they are.
kit::ColdFiles::Clock coldClock() {
    const char* offset = std::getenv("VL_COLD_CLOCK_OFFSET");
    const auto shift = std::chrono::seconds(offset ? std::strtoll(offset, nullptr, 10) : 0);
    return [shift] { return std::chrono::system_clock::now() + shift; };
}

// The files whose bytes the system holds (local-only ones have no other copy and are left out).
std::vector<std::pair<fp::ItemIdentifier, std::optional<std::uint64_t>>> downloaded(fp::System& system) {
    std::vector<std::pair<fp::ItemIdentifier, std::optional<std::uint64_t>>> out;
    for (auto& item : system.table().downloadedFiles()) out.emplace_back(std::move(item.identifier), item.size);
    return out;
}

// The running system, for the enumerator signals; a signal that comes after the system is gone finds none.
std::atomic<fp::System*> runningSystem{nullptr};

int serve(const std::string& identifier) {
    const platform::log::Logger log("dev.vellumar.Vellumar.FileProvider", "server");
    const fs::path home = kit::homeDirectory();
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const std::string xdgDataHome = xdg ? xdg : "";
    const auto layout = kit::AppGroup::layout(home, kit::AppGroup::groupContainer(home, xdgDataHome), xdgDataHome);
    if (!layout) return fail("can't prepare the data folder");

    fp::DomainManager::Options options;
    options.data = layout->container();
    options.home = home;
    fp::DomainManager manager(std::move(options));
    const auto domain = manager.registered(identifier);
    if (!domain) return fail("no domain " + identifier + " is registered");
    std::error_code missing;
    if (!fs::exists(fp::fuseDevice(), missing)) return fail(fp::fuseMissingLine(identifier));

    const fs::path systemFolder = manager.systemFolder(identifier);
    fs::create_directories(systemFolder);
    pid_t holder = 0;
    auto lock = fp::ServerLock::acquire(systemFolder, holder);
    if (!lock) return fail(identifier + " is already served by process " + std::to_string(holder));

    const fs::path folder = manager.userVisibleFolder(*domain);
    if (fp::clearStaleMount(folder)) log.notice("cleared the stale mount at %{public}s", folder.string());
    fs::create_directories(folder);

    auto& dispatcher = platform::dispatch::SystemDispatcher::shared();
    auto host = std::make_shared<kit::SingleDomainHost>(*layout, hooks(*layout, runningSystem, log));
    auto eviction = vellumar::fileprovider::DomainEviction::create(host, dispatcher, coldClock());
    auto provider = std::make_shared<vellumar::fileprovider::VellumarExtension>(host, [layout = *layout] {
        auto credentials = kit::CredentialsStore(layout.credentials()).load();
        return credentials ? credentials->label() : kit::DeviceName::computerName();
    });
    auto extension = std::make_shared<vellumar::fileprovider::EvictionAwareExtension>(provider, eviction);
    std::atomic<bool> mountLost{false};
    {
        fp::System system(systemFolder, extension);
        if (const int renamed = vellumar::fileprovider::replayKeptIdentities(system.table(), *layout)) {
            log.notice("%{public}s items of the table took the identifiers the identity maps keep", std::to_string(renamed));
        }
        runningSystem = &system;
        provider->useStoredBytes([&system](const fp::ItemIdentifier& item) { return system.openStored(item); });
        eviction->attach({[&system](const fp::ItemIdentifier& item) { system.evict(item); },
                          [&system] { return downloaded(system); }, [&system] { system.signal(); }});
        system.start();
        {
            fp::FuseMount mount(system, folder, [&] {
                log.error("the mount at %{public}s went away: stopping, to be served again", folder.string());
                mountLost = true;
                dispatcher.stopMain();
            });
            fp::SignalReceiver receiver(systemFolder, [&system](const std::string&) { system.signal(); });
            log.notice("serving %{public}s at %{public}s", identifier, folder.string());
            dispatcher.runMain();
            // An enumeration waiting for a pass would hold up the unmount and the join below.
            host->endWaits();
        }  // unmounted here
        eviction->detach();
        provider->useStoredBytes(nullptr);
        runningSystem = nullptr;
    }  // the system's threads are joined before the engines stop
    host->stop();
    if (mountLost) {
        lock->abandon();
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--domain") != 0 || argv[2][0] == '\0') {
        std::fprintf(stderr, "usage: %s --domain <identifier>\n", program);
        return 2;
    }
    vellumar::fileprovider::tuneAllocator();  // before any thread starts
    // Every thread started from here on inherits the blocked signals; one thread waits for them.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    std::thread waiter([stopping] {
        int received = 0;
        sigwait(&stopping, &received);
        platform::dispatch::SystemDispatcher::shared().stopMain();
    });

    int status = 0;
    {
        const vellumar::fileprovider::MemoryRelease release;
        try {
            status = serve(argv[2]);
        } catch (const fp::ProviderError& e) {
            status = fail(e.message());
        } catch (const std::exception& e) {
            status = fail(e.what());
        }
    }
    // The waiter has taken the signal that stopped the server; when it ended otherwise, it is sent one.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    // The file system is unmounted, the system's threads are joined and the engines are stopped and parked by
    // now. Static destructors are not run: the dispatcher's workers live on, and the pool's parked engines
    // would be closed after the TLS library's own exit handler has torn its state down.
    std::fflush(nullptr);
    std::_Exit(status);
}
