/*
 * Exercises the model as a whole against a local server: the start, the fetch of the
 * organisations, the domain registered for the account and the push link. Virtual queue and real
 * network have to meet, so a test polls with pumpUntil for a published value, a log line or the
 * server's socket list before it checks the rest. Results are compared from several sides: the
 * model's values, the cached files, the registry and the server. Tests take the model or its push
 * link down and drain the queue while the fixture still stands.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/FileProvider/RecordingServers.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/tests/AppModelE2E.hpp"
#include "VellumarKit/Account/Orgs.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "devserver/testing/dev_server.hpp"


TEST_F(AppModelE2E, ASignedInStartAppliesTheDomainCachesTheOrganisationsAndGoesLive) {
    // The extension's last pass, whose record the push part joins.
    kit::StatusFile(dispatcher.now(), kit::EngineReport{}).save(kit::AppGroupLayout(data()).status("me"));
    auto model = std::make_unique<app::AppModel>(env);
    model->start({"vellumar"});
    // Three entries are the personal one, acme and zeta. Reaching three shows that the fetched
    // organisations have been applied, so the checks that follow need no further waiting.
    ASSERT_TRUE(pumpUntil([&] { return model->domains.get().size() == 3; })) << model->message.get().value_or("");
    auto registered = registry->domains();
    // One domain serves all three entries; the organisations get none of their own.
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].identifier, "VL-Vellumar");
    EXPECT_EQ(servers->calls, std::vector<std::string>{"start VL-Vellumar"});
    auto cached = kit::OrgList::load(kit::AppGroupLayout(data()).orgs());
    ASSERT_TRUE(cached.has_value());
    const auto& lines = model->domains.get();
    EXPECT_EQ(lines[0].name, "Personal");
    // acme comes before zeta although the fixture created zeta first, so the order is not that of
    // creation.
    EXPECT_EQ(lines[1].ns, "acme");
    EXPECT_EQ(lines[2].ns, "zeta");
    EXPECT_EQ(model->message.get(), std::nullopt);

    ASSERT_NE(model->push(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return model->pushState.get() == kit::PushLinkState::live; }));
    // The server's list is polled as well, since it may lag behind the client's state. Sorting
    // makes the order of the namespaces irrelevant; "me" stands beside the two organisations.
    ASSERT_TRUE(pumpUntil([&] {
        auto list = sockets();
        if (list.size() != 1) return false;
        auto namespaces = list[0]["namespaces"].get<std::vector<std::string>>();
        std::sort(namespaces.begin(), namespaces.end());
        return namespaces == std::vector<std::string>{"acme", "me", "zeta"};
    })) << sockets().dump();
    auto status = kit::StatusFile::load(kit::AppGroupLayout(data()).status("me"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->push.pushConnected, true);

    // Destroying the model has to close the socket. The server notices that in its own time, hence
    // the polling at the end.
    model.reset();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(pumpUntil([&] { return sockets().empty(); }));
}

TEST_F(AppModelE2E, PushOffMakesALinkThatNeverConnects) {
    auto model = std::make_unique<app::AppModel>(env);
    model->start({"vellumar", "--push-off"});
    ASSERT_NE(model->push(), nullptr);
    auto messages = logs->messages("app");
    bool said = false;
    // Matched by its beginning and its end, because the address between them belongs to this run's
    // server.
    for (const auto& m : messages)
        said = said || (m.rfind("push: subscribing at ", 0) == 0 && m.ends_with(" (off for this launch)"));
    EXPECT_TRUE(said);
    // The condition is never true, so this spends two real seconds in which a connection could
    // have shown up; the false result is expected and ignored.
    pumpUntil([&] { return false; }, 2s);
    EXPECT_TRUE(sockets().empty());
    EXPECT_NE(model->pushState.get(), kit::PushLinkState::live);
    model.reset();
    dispatcher.runUntilIdle();
}

TEST_F(AppModelE2E, AnOrganisationRefreshOvertakenByASignOutAppliesNothing) {
    app::AppModel model(env);
    model.loadCredentials();
    ASSERT_TRUE(model.credentials.get().has_value());
    platform::dispatch::spawn(dispatcher.main(), model.refreshOrgList());
    // Brings the refresh as far as its wait for the network, so the invalidation falls between its
    // start and its answer. Had it come first, the refresh would have started under the new
    // generation.
    dispatcher.runUntilIdle();
    model.generation().invalidate();  // what a sign-out does while the fetch is under way
    // The log line is the sign that the refresh got past its answer; an empty registry before that
    // would prove nothing.
    auto dropped = [&] {
        auto messages = logs->messages("app");
        return std::find(messages.begin(), messages.end(), "dropping a stale domain update") != messages.end();
    };
    ASSERT_TRUE(pumpUntil(dropped));
    EXPECT_TRUE(registry->domains().empty());
    EXPECT_TRUE(kit::OrgList::load(kit::AppGroupLayout(data()).orgs()).has_value());  // the fetch is still cached
}

TEST_F(AppModelE2E, ACredentialCopiedFromTheOldContainerBringsTheAccountUp) {
    std::filesystem::path legacy = *kit::AppGroup::legacyContainer(kit::AppGroup::legacyIdentifier, home.path(), "");
    std::filesystem::create_directories(legacy);
    // Moved, not copied, so the data folder starts without credentials and a file found there
    // later must have been put there during the start.
    std::filesystem::rename(data() / "credentials.json", legacy / "credentials.json");
    auto model = std::make_unique<app::AppModel>(env);
    model->start({"vellumar"});
    // Waits for the push link too, as the account comes up only in the course of the start.
    ASSERT_TRUE(pumpUntil([&] { return model->push() != nullptr && model->domains.get().size() == 3; }))
        << model->message.get().value_or("");
    EXPECT_TRUE(std::filesystem::exists(data() / "credentials.json"));
    ASSERT_TRUE(model->credentials.get().has_value());
    EXPECT_EQ(model->credentials.get()->email, account.email);
    EXPECT_TRUE(model->onboardingPrompt.get());
    EXPECT_TRUE(kit::OrgList::load(kit::AppGroupLayout(data()).orgs()).has_value());
    ASSERT_TRUE(pumpUntil([&] { return model->pushState.get() == kit::PushLinkState::live; }));
    dispatcher.advance(1s);  // the coalescer's window
    EXPECT_NE(std::find(signals.begin(), signals.end(), "VL-Vellumar"), signals.end());
    model.reset();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(pumpUntil([&] { return sockets().empty(); }));
}

TEST_F(AppModelE2E, ASatisfiedPathAndAWakeNudgeThePushLink) {
    auto model = std::make_unique<app::AppModel>(env);
    // With push off no socket opens, so the signals counted below cannot stem from messages of the
    // server.
    model->start({"vellumar", "--push-off"});
    ASSERT_TRUE(pumpUntil([&] { return model->domains.get().size() == 3; }));
    // Lets signals left from the start go out before the first case clears the list.
    dispatcher.advance(1s);
    ASSERT_NE(pathMonitor, nullptr);
    struct Case {
        const char* what;
        std::function<void()> event;
        bool nudges;
    } cases[] = {
        {"an unsatisfied path", [&] { pathMonitor->send({false}); }, false},
        {"a satisfied path", [&] { pathMonitor->send({true}); }, true},
        {"a wake", [&] { workspace->wake(); }, true},
    };
    for (const Case& c : cases) {
        // Together with the two seconds that end each case, this keeps a late signal of one event
        // from being counted for the next.
        signals.clear();
        c.event();
        dispatcher.runUntilIdle();
        dispatcher.advance(2s);  // the link's signal window, then the coalescer's
        // A nudge signals the working set at once, whatever the link's state.
        EXPECT_EQ(!signals.empty(), c.nudges) << c.what;
    }
    model.reset();
    dispatcher.runUntilIdle();
}

TEST_F(AppModelE2E, TheOrganisationListComesFromTheStoredAddressOrTheDefaultOne) {
    const struct {
        const char* what;
        // In the first case the fallback is a loopback port where no server of this test listens,
        // so a cached list shows that the stored address was used. In the second only the fallback
        // can answer.
        std::string stored, fallback;
    } cases[] = {
        {"a stored address", server.url(), "http://127.0.0.1:1"},
        {"a stored text that is not a URL", "not a url", server.url()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kit::AppGroupLayout layout(data());
        // Removes what the previous case cached; otherwise the second case could pass on the first
        // one's file.
        std::filesystem::remove(layout.orgs());
        write(layout.credentials(), nlohmann::json{{"token", account.credential},
                                                   {"apiUrl", c.stored},
                                                   {"uid", account.sub},
                                                   {"email", account.email}}
                                        .dump());
        env.defaultAPIURL = c.fallback;
        app::AppModel model(env);
        model.loadCredentials();
        auto done = platform::dispatch::spawn(dispatcher.main(), model.refreshOrgList());
        ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
        auto cached = kit::OrgList::load(layout.orgs());
        ASSERT_TRUE(cached.has_value());
        // zeta and acme; the personal entry, which makes three in the model's domains, is not part
        // of the cached list.
        EXPECT_EQ(cached->orgs.size(), 2u);
        // The model ends with this turn of the loop, so its link is stopped and the queue drained
        // before the next case builds another on the same dispatcher.
        model.stopPush();
        dispatcher.runUntilIdle();
    }
}
