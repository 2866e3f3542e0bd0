#pragma once
// The model against a devserver on loopback, on the File Provider stand-in's registry (its servers recorded
// instead of run), signed in as an account that belongs to two organisations.

#include <gtest/gtest.h>

#include <thread>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/FileProvider/RecordingServers.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "devserver/testing/dev_server.hpp"

namespace {

using devserver::testing::DevServer;

struct AppModelE2E : AppFixture {
    DevServer server;
    devserver::testing::Account account;
    std::shared_ptr<platform::fileprovider::RecordingServers> servers =
        std::make_shared<platform::fileprovider::RecordingServers>();
    std::shared_ptr<platform::fileprovider::DomainManager> registry;

    AppModelE2E() {
        // The File Provider stand-in's own registry; its servers are recorded instead of run.
        registry = std::make_shared<platform::fileprovider::DomainManager>(
            platform::fileprovider::DomainManager::Options{home / "system", home.path(), "Vellumar", "/dev/null", servers});
        EXPECT_EQ(registry->registerHost("/bin/true"), 0);
        env.domainManager = registry;
        env.signalWorkingSet = [this](const std::string& identifier) {
            registry->signalEnumerator(identifier, platform::fileprovider::workingSetContainer);
            signals.push_back(identifier);
        };
        account = server.create_account("u_app");
        server.create_org("zeta", "Zeta Team");
        server.create_org("acme", "Acme");
        server.set_access("zeta", account.sub, "read");
        server.set_access("acme", account.sub, "write");
        write(data() / "credentials.json", nlohmann::json{{"token", account.credential},
                                                          {"apiUrl", server.url()},
                                                          {"uid", account.sub},
                                                          {"email", account.email}}
                                               .dump());
    }

    // Runs the main queue's work while the network answers, until `done` or a time limit; `tick` moves the
    // virtual clock on by that much per turn (so that sleeps end).
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s,
                   std::chrono::seconds tick = 0s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            dispatcher.runUntilIdle();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (tick > 0s) dispatcher.advance(tick);
            std::this_thread::sleep_for(10ms);
        }
    }

    nlohmann::json sockets() const { return server.control("GET", "sockets")["sockets"]; }
};

}  // namespace
