/*
 * Checks the pool that keeps parked engines for reuse, at most one for a namespace, until they
 * reach the maximum age. An engine is checked out with engine(), given back with park(), and let
 * go by a scheduled sweep or by a later checkout that can't use it. The fixture gives the pool a
 * virtual clock and scheduler, so time passes and sweeps run only when a test calls advance(), on
 * the test's own thread. Counters for opens and releases show which of these happened. The last
 * test replaces the fake engine with a real SyncEngine over a fake C interface, to see on which
 * thread it is closed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "VellumarKit/Engine/EnginePool.hpp"

using namespace vellumar::kit;

namespace {

// An engine that records the tokens it is handed and where it was released.
struct FakeEngine final : NamespaceEngine {
    std::vector<std::string> tokens;
    std::function<void()> onRelease;
    ~FakeEngine() override {
        // Engines a test makes itself, without opener(), have no hook, and calling an empty
        // std::function would throw.
        if (onRelease) onRelease();
    }
    std::vector<EngineItem> listAll() override { return {}; }
    void evict(const std::string&) override {}
    void deletePlaceholder(const std::string&) override {}
    EngineStatus status() override { return {}; }
    std::vector<EngineItem> list(const std::string&) override { return {}; }
    std::optional<EngineItem> item(const std::string&) override { return std::nullopt; }
    std::optional<EngineItem> itemAt(const std::string&) override { return std::nullopt; }
    ChangePage changes(std::uint64_t) override { return {}; }
    EngineItem fetch(const std::string&, const std::filesystem::path&) override { return {}; }
    void materialize(const std::string&) override {}
    void materializeFrom(const std::string&, int) override {}
    void start(ReportHandler) override {}
    void stop() override {}
    void notifyChanges(std::uint64_t) override {}
    std::uint64_t requestPass() override { return 0; }
    bool setToken(const std::string& token, std::int64_t expiresAt) override {
        // Recorded before the refusal below, so a refused token is in the list too.
        tokens.push_back(token + "@" + std::to_string(expiresAt));
        if (token == "refused") throw std::runtime_error("the access token is for another account");
        return true;
    }
};

class EnginePoolTest : public ::testing::Test {
protected:
    // Declared before the pool because the pool's clock and scheduler use it; members are
    // destroyed in reverse order, so it outlives the pool.
    platform::dispatch::VirtualDispatcher dispatcher;
    std::shared_ptr<EnginePool> pool = EnginePool::create(
        EnginePool::defaultMaxAge, [this] { return dispatcher.now(); },
        [this](EnginePool::Seconds delay, std::function<void()> work) {
            // The sweep only waits in the virtual queue here. It runs inside a later advance()
            // that reaches its time.
            dispatcher.global()->after(delay, std::move(work));
        });
    int opens = 0;
    int released = 0;

    EnginePool::OpenEngine opener() {
        return [this](const DomainEngine::OpenArgs&) {
            ++opens;
            auto engine = std::make_shared<FakeEngine>();
            engine->onRelease = [this] { ++released; };
            return engine;
        };
    }
    // The namespace is also part of both folders, so arguments for different namespaces never
    // share a folder. The last value, the handed token, is absent.
    static DomainEngine::OpenArgs args(std::string ns = "acme") {
        return {"https://api", "cli", "/c/fileprovider/" + ns + "/", "/c/fileprovider/state/" + ns + "/", ns,
                "ann", "Desk", std::nullopt};
    }
    // Checks out, then parks, an engine for the arguments; returns it.
    std::shared_ptr<NamespaceEngine> parked(const DomainEngine::OpenArgs& a) {
        // The returned pointer keeps the engine alive even if the pool drops it. Tests about
        // release must give it up first or hold only a weak pointer.
        auto engine = pool->engine(a, opener());
        pool->park(engine);
        return engine;
    }
};

TEST_F(EnginePoolTest, ReusesAParkedEngineForTheSameKeyAndHandsItTheToken) {
    auto first = parked(args());
    EXPECT_EQ(pool->parkedCount(), 1u);
    // One second short of the maximum age of 600 s, so the engine may still be reused.
    dispatcher.advance(EnginePool::Seconds(599));
    auto withToken = args();
    withToken.accessToken = HandedToken{"jwt", 1800000000, "https://api", "d"};
    auto again = pool->engine(withToken, opener());
    EXPECT_EQ(again, first);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(pool->parkedCount(), 0u);
    EXPECT_EQ(static_cast<FakeEngine&>(*again).tokens, std::vector<std::string>{"jwt@1800000000"});

    // A refused token is ignored: the engine is still handed out.
    pool->park(again);
    // The fake throws on this token. The exception must stay inside the pool, or the next line
    // would throw instead of returning the engine.
    withToken.accessToken->accessToken = "refused";
    EXPECT_EQ(pool->engine(withToken, opener()), first);
}

TEST_F(EnginePoolTest, KeyCoversAccountFoldersAndLabelsButNotTheToken) {
    auto a = args();
    auto dotted = a;
    // Folders are compared after cleaning up the path: "./" goes, "x/../" cancels out, and a
    // trailing slash makes no difference.
    dotted.root = "/c/fileprovider/./x/../acme/";
    dotted.stateDir = "/c/fileprovider/state/acme";
    EXPECT_EQ(EnginePool::Key::of(a), EnginePool::Key::of(dotted));
    EXPECT_EQ(EnginePool::Key::of(a).credential, "99b40287f2a0507b58d6c12ab4be0397cbb8d3d507f5f10ac3d2dcba17615c94");  // SHA-256 of "cli"
    EXPECT_EQ(EnginePool::Key::of(a).credential.find("cli"), std::string::npos);

    struct Case {
        const char* what;
        std::function<void(DomainEngine::OpenArgs&)> edit;
        bool reused;
    };
    const Case cases[] = {
        {"same", [](auto&) {}, true},
        {"token only", [](auto& x) { x.accessToken = HandedToken{"jwt", 1, "", ""}; }, true},
        {"dotted folders", [](auto& x) { x.root = "/c/fileprovider/./acme/"; }, true},
        {"cli token", [](auto& x) { x.cliToken = "other"; }, false},
        {"api url", [](auto& x) { x.apiURL = "https://other"; }, false},
        {"user label", [](auto& x) { x.userLabel = "bob"; }, false},
        {"device name", [](auto& x) { x.deviceName = "Laptop"; }, false},
        {"root", [](auto& x) { x.root = "/elsewhere/"; }, false},
        {"state folder", [](auto& x) { x.stateDir = "/elsewhere/"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No case parks the engine it got, so the pool is empty again here and a fresh engine is
        // opened for the next case.
        auto engine = parked(args());
        std::weak_ptr<NamespaceEngine> weak = engine;
        // Leaves the pool as the only owner, so a rise in the release count means that the pool
        // let the engine go.
        engine.reset();
        int before = released;
        auto a2 = args();
        c.edit(a2);
        auto got = pool->engine(a2, opener());
        // If the parked engine was dropped, lock() gives null while got is a new engine, so the
        // comparison is false as expected.
        EXPECT_EQ(got == weak.lock(), c.reused);
        EXPECT_EQ(pool->parkedCount(), 0u);  // the namespace's entry left in every case
        EXPECT_EQ(released - before, c.reused ? 0 : 1);  // a foreign parked engine is dropped
    }
}

TEST_F(EnginePoolTest, ParkedEnginesExpireAfterMaxAge) {
    // At exactly 600 s a parked engine is no longer handed out.
    std::weak_ptr<NamespaceEngine> old = parked(args());
    dispatcher.advance(EnginePool::Seconds(599.999));
    EXPECT_EQ(pool->parkedCount(), 1u);
    dispatcher.advance(EnginePool::Seconds(0.001));  // the sweep runs at 600 s
    EXPECT_EQ(pool->parkedCount(), 0u);
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(released, 1);

    // Without sweeps, the next checkout of the namespace finds it expired.
    auto idle = EnginePool::create(
        EnginePool::defaultMaxAge, [this] { return dispatcher.now(); }, [](auto, auto) {});
    auto engine = idle->engine(args(), opener());
    idle->park(engine);
    std::weak_ptr<NamespaceEngine> weak = engine;
    engine.reset();
    dispatcher.advance(EnginePool::Seconds(600));
    // Counting does not remove anything: at 600 s the expired engine is still counted until the
    // next checkout.
    EXPECT_EQ(idle->parkedCount(), 1u);
    auto fresh = idle->engine(args(), opener());
    EXPECT_TRUE(weak.expired());
    EXPECT_NE(fresh, nullptr);
    // One open for the first pool and two for the idle one, whose expired engine could not be
    // reused.
    EXPECT_EQ(opens, 3);

    // A sweep that finds a younger engine (parked again since) leaves it.
    auto a = parked(args("me"));
    dispatcher.advance(EnginePool::Seconds(300));
    pool->engine(args("me"), opener());
    pool->park(a);
    dispatcher.advance(EnginePool::Seconds(300));  // the first park's sweep
    EXPECT_EQ(pool->parkedCount(), 1u);
    dispatcher.advance(EnginePool::Seconds(300));
    EXPECT_EQ(pool->parkedCount(), 0u);
}

TEST_F(EnginePoolTest, ParkingForeignAndReplacedEngines) {
    // The pool never handed this engine out, so it has no key to file it under. The use count of 1
    // shows that the scheduled sweep holds no reference either.
    auto foreign = std::make_shared<FakeEngine>();
    pool->park(foreign);
    EXPECT_EQ(pool->parkedCount(), 0u);
    EXPECT_EQ(dispatcher.pending(), 1u);  // a sweep is still scheduled
    EXPECT_EQ(foreign.use_count(), 1);

    auto first = parked(args());
    std::weak_ptr<NamespaceEngine> weak = first;
    first.reset();
    auto second = pool->engine(args(), opener());  // takes the parked one
    auto third = pool->engine(args(), opener());   // nothing parked: a new engine
    EXPECT_EQ(second, weak.lock());
    EXPECT_NE(second, third);
    pool->park(second);
    pool->park(third);  // replaces the other under the same namespace
    // The pool gave up its reference when the third engine took the place, so this was the last
    // one.
    second.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(pool->parkedCount(), 1u);

    // A failure to open reaches the caller unchanged.
    EXPECT_THROW(pool->engine(args("me"), [](const DomainEngine::OpenArgs&) -> std::shared_ptr<NamespaceEngine> {
        throw std::runtime_error("can't open");
    }),
                 std::runtime_error);
}

TEST_F(EnginePoolTest, NoEngineIsReleasedUnderTheLockOrAfterThePoolGoes) {
    // An engine's release may use the pool (as closing one does through its host); the pool's lock is free.
    auto engine = pool->engine(args(), opener());
    // The count of 0, read from inside the release, shows that the entry has left the pool before
    // the engine is destroyed.
    static_cast<FakeEngine&>(*engine).onRelease = [this] { EXPECT_EQ(pool->parkedCount(), 0u); };
    pool->park(engine);
    engine.reset();
    dispatcher.advance(EnginePool::Seconds(600));
    // A sweep scheduled by a pool that has gone does nothing.
    auto gone = parked(args());
    pool.reset();
    EXPECT_NO_THROW(dispatcher.advance(EnginePool::Seconds(600)));
}

}  // namespace

#include "FakeEngineInterface.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"

namespace {

TEST_F(EnginePoolTest, AParkedSyncEngineClosesOnTheSweepNotOnItsSyncThread) {
    auto api = std::make_shared<vellumar::kit::testing::FakeEngineInterface>();
    auto open = [&](const DomainEngine::OpenArgs& a) -> std::shared_ptr<NamespaceEngine> {
        return SyncEngine::openOnDemand(a, {api, dispatcher.global()});
    };
    auto engine = pool->engine(args(), open);
    std::weak_ptr<NamespaceEngine> weak = engine;
    // The handler briefly holds a strong reference on the sync thread. If that were the last one,
    // the engine would be closed there, and closing waits for that very thread.
    engine->start([weak](const EngineReport&) { auto held = weak.lock(); });
    api->deliver(std::string(R"({"uploaded":[],"deletedRemote":[],"downloaded":[],"deletedLocal":[],)"
                             R"("movedLocal":[],"conflicts":[],"errors":[],"fullResync":false,"cursor":0,"durationMs":0})"));
    // Returns only after the handler has finished, so its reference is gone before the engine is
    // parked.
    api->drain();
    engine->stop();
    pool->park(engine);
    engine.reset();
    EXPECT_EQ(api->closed.load(), 0);
    dispatcher.advance(EnginePool::Seconds(600));
    EXPECT_EQ(api->closed.load(), 1);
    EXPECT_EQ(api->closeThread, std::this_thread::get_id());
    EXPECT_FALSE(api->selfJoin);
}

}  // namespace
