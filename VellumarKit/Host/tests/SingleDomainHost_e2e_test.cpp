// The single domain host over real on-demand engines of "me" and the organisation "acme" against
// vellumar-devserver, with a second device of the same account committing in both: one enumeration of the
// working set catches up on the hint files and reports the new items of both namespaces.
#include <gtest/gtest.h>

#include <thread>

#include "Platform/FileProvider/RecordingObserver.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Engine/EnginePool.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Host/DomainAnchor.hpp"
#include "VellumarKit/Host/SingleDomainHost.hpp"
#include "VellumarKit/Host/tests/DevServerEngines.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using vellumar::kit::testing::eventually;
namespace fp = platform::fileprovider;

namespace {

class SingleDomainHostE2E : public ::testing::Test {
protected:
    SingleDomainHostE2E() {
        server.create_org("acme");
        server.set_access("acme", account.sub, "write");
        writeFile(layout.orgs(), R"({"orgs":[{"slug":"acme"}]})");
        NamespaceHost::Hooks hooks;
        hooks.open = vellumar::kit::testing::openOnDemand(pool, server, account);
        hooks.passFinished = [](const std::string&, const std::optional<std::string>&) {};
        hooks.signal = [] {};
        hooks.park = [](NamespaceHost::EnginePtr) {};
        hooks.token = [] { return std::optional<HandedToken>(); };
        host = std::make_unique<SingleDomainHost>(layout, hooks);
        host->setRetryLater([](std::function<void()>) {});
    }
    ~SingleDomainHostE2E() override {
        host->stop();
        host->writes()->sync([] {});
    }

    SyncEngine::Ptr device(const std::string& ns) {
        return SyncEngine::open(server.url(), account.credential, temp / ("other-" + ns), temp / ("other-state-" + ns),
                                ns, "Tester", "other", false, std::nullopt);
    }
    void commit(SyncEngine& engine, const std::string& ns, const std::string& name) {
        writeFile(temp / ("other-" + ns) / name, name + "\n");
        auto report = engine.runOnce();
        ASSERT_FALSE(report.error) << *report.error;
    }
    std::uint64_t lastSeq(const std::string& ns) {
        auto reply = server.get("/v1/sync/" + ns + "/status", server.access_token(account.credential));
        return reply.json_body()["lastSeq"].get<std::uint64_t>();
    }
    std::unique_ptr<fp::RecordingObserver> enumerate(const fp::SyncAnchor& from) {
        auto observer = std::make_unique<fp::RecordingObserver>();
        host->enumerateChanges(from, *observer, fp::workingSetContainer);
        EXPECT_TRUE(observer->faults().empty());
        EXPECT_TRUE(observer->finished()) << observer->errorMessage();
        return observer;
    }

    devserver::testing::DevServer server;
    devserver::testing::Account account = server.create_account();
    std::shared_ptr<EnginePool> pool = EnginePool::create(
        EnginePool::defaultMaxAge, [] { return std::chrono::system_clock::now(); }, [](auto, auto) {});
    TempFolder temp;
    AppGroupLayout layout{temp / "data"};
    std::unique_ptr<SingleDomainHost> host;
};

}  // namespace

TEST_F(SingleDomainHostE2E, OneEnumerationCatchesUpAndReportsBothNamespaces) {
    auto start = host->anchor();  // brings both engines up
    for (const auto& ns : {"me", "acme"}) {
        ASSERT_TRUE(eventually([&] { return host->namespace_(ns)->listing().isComplete(); })) << ns;
    }
    auto before = DomainAnchor::decode(start);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->orgs, std::vector<std::string>{"acme"});

    auto me = device("me");
    auto acme = device("acme");
    commit(*me, "me", "one.txt");
    commit(*acme, "acme", "plan.txt");
    PushHints hints(layout);
    hints.write("me", lastSeq("me"), std::chrono::system_clock::now());
    hints.write("acme", lastSeq("acme"), std::chrono::system_clock::now());

    auto first = enumerate(start);
    std::map<std::string, std::string> parents;  // file name -> parent identifier
    for (const auto& each : first->updated()) parents[each->filename()] = each->parentItemIdentifier();
    EXPECT_EQ(parents["one.txt"], fp::rootContainer);
    EXPECT_EQ(parents["plan.txt"], "@org:acme");
    auto after = DomainAnchor::decode(first->finished()->anchor);
    ASSERT_TRUE(after);
    EXPECT_GT(after->seqs["me"], before->seqs["me"]);
    EXPECT_GT(after->seqs["acme"], before->seqs["acme"]);

    auto second = enumerate(first->finished()->anchor);
    EXPECT_TRUE(second->updated().empty());
    EXPECT_EQ(second->finished()->anchor, first->finished()->anchor);

    // An item created here keeps its pending identifier once the engine has committed it.
    auto personal = host->personal();
    personal->ids().created("a.txt");
    writeFile(personal->mirror().url("a.txt"), "a\n");
    ASSERT_EQ(personal->requestPass(20).kind, NamespaceHost::CatchUp::Case::caughtUp);
    auto third = enumerate(second->finished()->anchor);
    EXPECT_EQ(third->updatedIdentifiers(), std::vector<std::string>{"me:path:a.txt"});
}
