#pragma once
// For the host's suites against vellumar-devserver: an open hook that opens on-demand engines of the
// account through an engine pool, and a wait for a condition.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "VellumarKit/Engine/EnginePool.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Host/NamespaceHost.hpp"
#include "devserver/testing/dev_server.hpp"

namespace vellumar::kit::testing {

// The server and the account must outlive the hook.
inline std::function<NamespaceHost::EnginePtr(const DomainEngine&, const std::optional<HandedToken>&)> openOnDemand(
    std::shared_ptr<EnginePool> pool, const devserver::testing::DevServer& server,
    const devserver::testing::Account& account) {
    return [pool = std::move(pool), &server, &account](const DomainEngine& setup,
                                                       const std::optional<HandedToken>& token) {
        Credentials credentials{account.credential, server.url(), account.sub, account.email};
        return pool->engine(setup.openArgs(credentials, "host", token), [](const DomainEngine::OpenArgs& args) {
            return std::static_pointer_cast<NamespaceEngine>(SyncEngine::openOnDemand(args));
        });
    };
}

// Polls the condition for up to 30 s.
inline bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace vellumar::kit::testing
