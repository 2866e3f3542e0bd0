// The pool store against vl-fake as real processes: the router under the fake's state folder, the tool first
// on the store's PATH. The main queue runs on the test's thread (a virtual clock for the timer); the blocking
// work runs on real threads, so that runs can overlap.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "VellumarKit/Pools/PoolStore.hpp"
#include "VellumarKit/Pools/tests/MixedDispatcher.hpp"
#include "VellumarKit/Pools/tests/VlFakeFolder.hpp"

namespace {

using namespace vellumar::kit;
using namespace std::chrono_literals;
using nlohmann::json;
namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;

using vlfake::MixedDispatcher;

// Runs one PoolStore against the fake tool and, when a test asks for it, the fake router. A test
// scripts the fake or sets its pool, calls the store, runs the main queue with settle() or idle(),
// and then compares the store's fields with the fake's log and stored pool. The router is absent
// until startRouter(), so a test that skips it goes through the tool. Members are built in the
// order declared: the paths need the fake, and the store's callbacks read cli and pasteboard from
// this object, which therefore has to outlive the store.
struct PoolStoreE2E : ::testing::Test {
    vlfake::Folder fake;
    fs::path home = fake.root() / "home";
    // The file a "hold" script names. A held answer waits until it exists, and once written it
    // stays, so later held answers go out at once.
    fs::path release = fake.root() / "release";
    MixedDispatcher dispatcher;
    std::shared_ptr<platform::notify::RecordingNotificationCenter> center =
        std::make_shared<platform::notify::RecordingNotificationCenter>();
    std::vector<std::string> pasteboard;
    std::optional<std::string> cli;  // none: the tool is found on PATH
    std::optional<vlfake::Router> router;
    std::unique_ptr<PoolStore> store;

    PoolStoreE2E() {
        fs::create_directories(home);
        platform::process::Environment environment = fake.environment();
        // The fake's folder comes first, so its tool is found before one of the same name in the
        // system folders.
        environment["PATH"] = (fake.root() / "bin").string() + ":/usr/bin:/bin";
        // The callbacks capture the fixture and read cli at each call, so a value set during a
        // test would count from the next lookup.
        store = std::make_unique<PoolStore>(
            dispatcher, [this] { return cli; }, environment, home.string(), home / ".config",
            platform::bundle::Bundle(fake.root() / "Vellumar.app", json::object()), center,
            [this](const std::string& text) { pasteboard.push_back(text); });
    }
    // The order matters. The release file and the cancels let pending work end, the store goes
    // while the dispatcher and the callbacks' targets still live, and the router stays up until
    // nothing can be talking to it.
    ~PoolStoreE2E() override {
        // Whatever a failed test left running ends: held answers go out, sign-ins are cancelled.
        std::ofstream(release) << "";
        // Must come before quiet(), which moves the virtual clock: a live poll timer would keep
        // starting new work.
        store->stopPolling();
        store->cancelAddAccount();
        store->cancelReauth();
        quiet();
        store.reset();
        // Main-queue jobs left behind by the store run here, while the dispatcher still exists.
        dispatcher.virtual_.runUntilIdle();
        router.reset();
    }

    // Runs the main queue until the condition holds.
    bool settle(const std::function<bool()>& condition) { return dispatcher.settle(condition); }
    // The virtual clock stands still here, so a pending copied-link reset keeps this from becoming
    // true; use quiet() for that.
    bool idle() { return settle([&] { return !store->hasWorkInFlight(); }); }
    // The same, letting the virtual clock run too (for the copied link's reset); only without a poll timer.
    bool quiet() {
        return vlfake::waitFor([&] {
            // One virtual second passes per check, so the two-second link reset is over after a
            // few checks.
            dispatcher.virtual_.advance(1s);
            return !store->hasWorkInFlight();
        });
    }

    void startRouter() { router.emplace(fake); }
    void stopRouter() { router.reset(); }

    // The pool the fake keeps now.
    PoolSnapshot pool() const {
        // Read afresh from disk at each call, so take it after the action has settled.
        std::ifstream in(fake.state() / "fake" / "claude.json");
        std::stringstream text;
        text << in.rdbuf();
        return PoolSnapshot::decode(text.str());
    }
    // The fake's pool before the first change: hub (priority 0), acct-1 (1) and its session s-1.
    PoolSnapshot seeded() const {
        // A folder of its own keeps this "ls" out of the log of the test's fake, where it would
        // upset the command counts.
        vlfake::Folder scratch;
        auto out = scratch.run({"accounts", "--provider", "claude", "--json", "ls"});
        return PoolSnapshot::decode(out.standardOutput);
    }

    std::vector<json> requests() const { return fake.logged("request"); }
    // The log holds each request as a string of JSON inside the log entry, hence the second parse.
    // With nothing logged the result is null, so a comparison fails instead of reading the back of
    // an empty list.
    json lastRequest() const {
        auto all = requests();
        return all.empty() ? json() : json::parse(all.back()["request"].get<std::string>());
    }
    // The accounts command lines the fake ran, each without the executable.
    std::vector<std::vector<std::string>> commands() const {
        std::vector<std::vector<std::string>> out;
        for (const json& e : fake.logged("argv")) {
            std::vector<std::string> argv = e["argv"];
            // Element 0 is the executable; the size check guards the read of element 1. Runs of
            // other subcommands are left out of the counts.
            if (argv.size() > 1 && argv[1] == "accounts") out.emplace_back(argv.begin() + 1, argv.end());
        }
        return out;
    }
    // Puts the fixed prefix before the words: {"ls"} becomes accounts --provider claude --json ls.
    static std::vector<std::string> accounts(std::vector<std::string> words) {
        std::vector<std::string> out{"accounts", "--provider", "claude", "--json"};
        out.insert(out.end(), words.begin(), words.end());
        return out;
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& r : center->requests()) out.push_back(r.title);
        return out;
    }
};

// Works on a copy, so everything but the id, label and priority, such as the state and sign-in
// health, comes from the account passed in.
PoolAccountSnapshot named(PoolAccountSnapshot a, std::string id, std::uint32_t priority) {
    a.id = std::move(id);
    a.label = a.id;
    a.priority = priority;
    return a;
}

}  // namespace

TEST_F(PoolStoreE2E, APollTakesTheRoutersSnapshotAndTheToolsWhenTheRouterRefuses) {
    startRouter();
    store->start();
    ASSERT_TRUE(settle([&] { return store->snapshot->installed; }));
    EXPECT_EQ(store->snapshot.get(), pool());
    ASSERT_TRUE(idle());
    EXPECT_EQ(lastRequest(), json({{"op", "snapshot"}}));
    EXPECT_TRUE(commands().empty());

    // Only the snapshot request is refused, with the router still running. A refused poll turns to
    // the tool, whereas a refused action does not.
    fake.script({{"router", {{"snapshot", {{"fault", "refuse"}}}}}});
    PoolSnapshot changed = pool();
    // A new host name tells the tool's answer apart from the one the router gave earlier.
    changed.host = "changed-host";
    fake.setPool(changed);
    store->refresh();
    ASSERT_TRUE(settle([&] { return store->snapshot->host == "changed-host"; }));
    // Exactly one "ls": settle() leaves the virtual clock alone, so the poll timer adds no run of
    // its own.
    EXPECT_EQ(commands(), std::vector<std::vector<std::string>>{accounts({"ls"})});
    const json run = fake.logged("argv").back();
    EXPECT_EQ(run["argv"][0], fake.tool().string());  // found first on PATH
    EXPECT_EQ(run["home"], home.string());            // HOME is the real home
    EXPECT_EQ(run["env"]["VL_STATE_DIR"], fake.state().string());
    EXPECT_EQ(store->errorMessage.get(), std::nullopt);
    store->stopPolling();
}

// Each case runs twice, over the router and then through the tool, and must leave the store in the
// same condition both ways.
TEST_F(PoolStoreE2E, EveryActionSendsItsRequestOrWithoutARouterRunsItsCommand) {
    PoolSnapshot base = seeded();
    // The order is now hub (0), acct-1 (1), acct-2 (1). The tie makes the move cases show that the
    // order of equal priorities is kept.
    base.accounts.push_back(named(base.accounts[1], "acct-2", 1));  // acct-1 and acct-2 share priority 1
    struct Case {
        std::string name;
        std::function<void(PoolStore&)> call;
        json request;
        std::vector<std::string> command;
    };
    // Each row pairs the router's JSON with the tool's words for one call. The two differ where a
    // value is absent: unpinning leaves accountId out of the request but passes "auto" to the
    // tool, while a missing threshold is left out of both. A flag is true in the request and "on"
    // in the command. Moving by 0 still sends the unchanged order, unlike a move past either end.
    const std::vector<Case> cases{
        {"drain", [](PoolStore& s) { s.setAccountState("acct-1", PoolAccountState::draining); },
         {{"op", "set_account_state"}, {"accountId", "acct-1"}, {"state", "draining"}}, {"drain", "acct-1"}},
        {"enable", [](PoolStore& s) { s.setAccountState("acct-1", PoolAccountState::active); },
         {{"op", "set_account_state"}, {"accountId", "acct-1"}, {"state", "active"}}, {"enable", "acct-1"}},
        {"pause", [](PoolStore& s) { s.setAccountState("acct-2", PoolAccountState::paused); },
         {{"op", "set_account_state"}, {"accountId", "acct-2"}, {"state", "paused"}}, {"pause", "acct-2"}},
        {"inference", [](PoolStore& s) { s.setUseForInference("hub", true); },
         {{"op", "set_use_for_inference"}, {"accountId", "hub"}, {"enabled", true}}, {"hub-inference", "on"}},
        {"policy", [](PoolStore& s) { s.setPolicy(PoolRoutingPolicy::soonest, std::nullopt); },
         {{"op", "set_policy"}, {"policy", "soonest"}}, {"policy", "soonest"}},
        {"policy and threshold", [](PoolStore& s) { s.setPolicy(PoolRoutingPolicy::priority, 90); },
         {{"op", "set_policy"}, {"policy", "priority"}, {"softThreshold", 90}},
         {"policy", "priority", "--soft-threshold", "90"}},
        {"pin", [](PoolStore& s) { s.switchSession("s-1", "acct-2"); },
         {{"op", "switch_session"}, {"sessionId", "s-1"}, {"accountId", "acct-2"}}, {"switch", "s-1", "acct-2"}},
        {"unpin", [](PoolStore& s) { s.switchSession("s-1", std::nullopt); },
         {{"op", "switch_session"}, {"sessionId", "s-1"}}, {"switch", "s-1", "auto"}},
        {"rename", [](PoolStore& s) { s.renameAccount("acct-1", "Day job", "rose"); },
         {{"op", "rename_account"}, {"accountId", "acct-1"}, {"label", "Day job"}, {"color", "rose"}},
         {"rename", "acct-1", "Day job", "--color", "rose"}},
        // The two of equal priority keep their order when the first account moves past one of them.
        {"move down", [](PoolStore& s) { s.moveAccount("hub", 1); },
         {{"op", "reorder_accounts"}, {"order", {"acct-1", "hub", "acct-2"}}}, {"reorder", "acct-1", "hub", "acct-2"}},
        {"move up", [](PoolStore& s) { s.moveAccount("acct-2", -1); },
         {{"op", "reorder_accounts"}, {"order", {"hub", "acct-2", "acct-1"}}}, {"reorder", "hub", "acct-2", "acct-1"}},
        {"move by 0", [](PoolStore& s) { s.moveAccount("acct-1", 0); },
         {{"op", "reorder_accounts"}, {"order", {"hub", "acct-1", "acct-2"}}}, {"reorder", "hub", "acct-1", "acct-2"}},
        {"remove", [](PoolStore& s) { s.removeAccount("acct-2"); },
         {{"op", "remove_account"}, {"accountId", "acct-2"}}, {"remove", "acct-2"}},
        {"legacy", [](PoolStore& s) { s.setExposeLegacyEnvs(true); },
         {{"op", "set_expose_legacy_envs"}, {"enabled", true}}, {"expose-legacy", "on"}},
    };
    // The router round comes first; once it is stopped, the same calls fall through to the tool.
    for (bool withRouter : {true, false}) {
        if (withRouter) startRouter();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (withRouter ? " (router)" : " (tool)"));
            // Both sides start again from the same pool, since the case before may have changed it
            // and a move is worked out from the order in the store's snapshot.
            fake.setPool(base);
            store->apply(base);
            // The log grows over all cases, so each one is judged by what it adds.
            const std::size_t commandsBefore = commands().size();
            const std::size_t requestsBefore = requests().size();
            c.call(*store);
            // Busy is raised within the call itself, before the main queue has run.
            EXPECT_TRUE(store->busy.get());
            ASSERT_TRUE(idle());
            EXPECT_FALSE(store->busy.get());
            EXPECT_EQ(store->errorMessage.get(), std::nullopt);
            EXPECT_EQ(store->snapshot.get(), pool());  // the changed pool, applied
            if (withRouter) {
                // One request and no more: the new snapshot came with the action's reply, without
                // a poll after it.
                ASSERT_EQ(requests().size(), requestsBefore + 1);
                EXPECT_EQ(lastRequest(), c.request);
                EXPECT_EQ(commands().size(), commandsBefore);
            } else {
                // One command and no "ls" after it, so the tool's own output supplied the new
                // snapshot.
                ASSERT_EQ(commands().size(), commandsBefore + 1);
                EXPECT_EQ(commands().back(), accounts(c.command));
            }
        }
        if (withRouter) stopRouter();
    }
}

TEST_F(PoolStoreE2E, MovesPastEitherEndOrOfAnUnknownAccountSendNothing) {
    startRouter();
    PoolSnapshot base = seeded();
    store->apply(base);
    // Counts the whole log, so a request and a tool run would both show.
    const std::size_t before = fake.log().size();
    // The seeded order is hub, acct-1: hub has nothing above it, acct-1 nothing below, and
    // "nobody" is not in the list.
    store->moveAccount("hub", -1);
    store->moveAccount("acct-1", 1);
    store->moveAccount("nobody", 1);
    EXPECT_FALSE(store->busy.get());
    // With no work pending, the log can be compared at once; nothing could still reach it later.
    EXPECT_FALSE(store->hasWorkInFlight());
    EXPECT_EQ(fake.log().size(), before);
}

TEST_F(PoolStoreE2E, ARefusedActionShowsTheRoutersTextAndRunsNoTool) {
    startRouter();
    store->apply(seeded());
    // One refusal carries a text and the other none, so the second has to fall back on the store's
    // own wording.
    fake.script({{"router", {{"set_account_state", {{"fault", "refuse"}, {"error", "account acct-1 is locked"}}},
                             {"remove_account", {{"fault", "refuseBare"}}}}}});
    store->setAccountState("acct-1", PoolAccountState::paused);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->errorMessage.get(), "account acct-1 is locked");
    EXPECT_FALSE(store->busy.get());
    store->removeAccount("acct-1");
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->errorMessage.get(), "Pool action failed");
    // A router's refusal is final for an action: running the tool afterwards could carry out what
    // the router had just declined.
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(store->snapshot.get(), seeded());

    // Without a router, a failing tool's text shows.
    stopRouter();
    // This replaces the router's script. The exit status alone makes the run a failure, and its
    // error output becomes the message.
    fake.script({{"tool", {{"pause", {{"fault", "exit"}, {"status", 4}, {"stderr", "vl: cannot pause now"}}}}}});
    store->setAccountState("acct-1", PoolAccountState::paused);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->errorMessage.get(), "vl: cannot pause now");
}

TEST_F(PoolStoreE2E, WhileTheRouterHoldsItsAnswerTenRefreshesOpenNoConnectionAndOneMorePollFollows) {
    startRouter();
    fake.script({{"router", {{"snapshot", {{"fault", "hold"}, {"file", release.string()}}}}}});
    store->start();
    // Waits until the router has the request in hand, so that the refreshes below really fall
    // within a running poll.
    ASSERT_TRUE(settle([&] { return !fake.logged("held").empty(); }));
    for (int i = 0; i < 10; ++i) store->refresh();
    // Runs whatever the refreshes may have queued, so that an extra poll would have had its chance
    // to start before the count.
    dispatcher.virtual_.runUntilIdle();
    EXPECT_EQ(requests().size(), 1u);
    std::ofstream(release) << "";
    // The follow-up poll is scripted to hold too, but the file now exists, so it is answered
    // without waiting.
    ASSERT_TRUE(settle([&] { return requests().size() == 2; }));
    ASSERT_TRUE(idle());
    // Checked again once idle, as the wait above would also be met by a count on its way to three.
    EXPECT_EQ(requests().size(), 2u);  // the ten became one
    EXPECT_TRUE(commands().empty());   // both answered by the router
    store->stopPolling();
}

// Two answers cross: a poll reads the old pool and is held, an action changes the pool and
// replies, and then the poll's answer arrives. Applying it would undo the action on screen until
// the next poll.
TEST_F(PoolStoreE2E, APollAnsweredAfterAnActionsReplyIsDroppedAndPostsNothing) {
    startRouter();
    PoolSnapshot draining = seeded();
    draining.accounts[1].state = PoolAccountState::draining;  // routable, not ready: nothing ready
    fake.setPool(draining);
    store->refresh();
    ASSERT_TRUE(settle([&] { return store->snapshot.get() == draining; }));
    ASSERT_TRUE(idle());

    fake.script({{"router", {{"snapshot", {{"fault", "hold"}, {"file", release.string()}}}}}});
    store->refresh();
    ASSERT_TRUE(settle([&] { return !fake.logged("held").empty(); }));  // it read the draining pool
    store->setAccountState("acct-1", PoolAccountState::active);
    // Waits on busy and not on idle(), since the held poll stays in flight until the file is
    // written.
    ASSERT_TRUE(settle([&] { return !store->busy.get(); }));
    const PoolSnapshot active = pool();
    EXPECT_EQ(store->snapshot.get(), active);
    // Going from no ready account to one is what posts this title.
    EXPECT_EQ(titles(), std::vector<std::string>{"Claude pool ready again"});

    // The late answer still says draining. Compared with the active snapshot it would read as the
    // pool running out, hence the check on the titles below.
    std::ofstream(release) << "";
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->snapshot.get(), active);  // not the older answer
    EXPECT_EQ(titles(), std::vector<std::string>{"Claude pool ready again"});  // no "at capacity"
    EXPECT_TRUE(commands().empty());
}

TEST_F(PoolStoreE2E, ASignInAgainThatSucceedsDuringALatePollPostsNoNeedsSignIn) {
    startRouter();
    PoolSnapshot signedOut = seeded();
    // The account's label is "Work", which is where the notification's title gets its name.
    signedOut.accounts[1].authHealth = PoolAuthHealth::reauthNeeded;
    fake.setPool(signedOut);
    store->refresh();
    ASSERT_TRUE(settle([&] { return store->snapshot.get() == signedOut; }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(titles(), std::vector<std::string>{"Work needs sign-in"});
    // Clears the expected notification, so that whatever is listed at the end was posted during
    // the race.
    center->clear();

    fake.script({{"router", {{"snapshot", {{"fault", "hold"}, {"file", release.string()}}}}}});
    store->refresh();
    ASSERT_TRUE(settle([&] { return !fake.logged("held").empty(); }));
    store->beginReauth(signedOut.accounts[1]);
    store->reauthenticate("acct-1", false, std::nullopt, std::nullopt, false);
    // Again not idle(): the poll that read the signed-out pool is still held.
    ASSERT_TRUE(settle([&] { return !store->reauthWaiting.get(); }));
    EXPECT_EQ(store->snapshot->accounts[1].authHealth, PoolAuthHealth::valid);

    std::ofstream(release) << "";
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->snapshot->accounts[1].authHealth, PoolAuthHealth::valid);
    // Other notifications are allowed here; only a repeated request to sign in counts as a
    // failure.
    for (const std::string& title : titles()) EXPECT_EQ(title.find("needs sign-in"), std::string::npos) << title;
}

TEST_F(PoolStoreE2E, SignInRunsPassTheirArgumentsInOrder) {
    // "chrome" is what goes to --browser and "Profile 2" to --profile; the display names and the
    // address stay out of the command.
    const BrowserProfile profile{"Google Chrome", "chrome", "Profile 2", "Work", "w@example.com"};
    struct Case {
        std::string name;
        std::function<void(PoolStore&)> call;
        std::vector<std::string> words;
    };
    // The options keep a fixed order: colour, name, incognito, browser, profile, print-url. A name
    // is trimmed, and one of blanks alone is dropped with its option. A profile beats a browser
    // id, so "brave" gives way to the profile's "chrome", and an empty id counts as none.
    const std::vector<Case> cases{
        {"trimmed name", [](PoolStore& s) { s.addAccount(" \t Side job \n", "rose", false, std::nullopt, std::nullopt, false); },
         {"add", "--color", "rose", "--name", "Side job"}},
        {"blank name", [](PoolStore& s) { s.addAccount("   ", "blue", false, std::nullopt, std::nullopt, false); },
         {"add", "--color", "blue"}},
        {"profile before browser id",
         [&](PoolStore& s) { s.addAccount(std::nullopt, "amber", true, "brave", profile, true); },
         {"add", "--color", "amber", "--incognito", "--browser", "chrome", "--profile", "Profile 2", "--print-url"}},
        {"empty browser id", [](PoolStore& s) { s.addAccount("Home", "cyan", false, "", std::nullopt, false); },
         {"add", "--color", "cyan", "--name", "Home"}},
        {"browser id", [](PoolStore& s) { s.addAccount(std::nullopt, "cyan", false, "edge", std::nullopt, true); },
         {"add", "--color", "cyan", "--browser", "edge", "--print-url"}},
        {"reauth with everything", [&](PoolStore& s) { s.reauthenticate("acct-1", true, "edge", profile, true); },
         {"reauth", "acct-1", "--incognito", "--browser", "chrome", "--profile", "Profile 2", "--print-url"}},
        {"reauth plain", [](PoolStore& s) { s.reauthenticate("acct-1", false, "", std::nullopt, false); },
         {"reauth", "acct-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.call(*store);
        // Each run has to finish before the next begins, because a second add cancels one that is
        // still waiting.
        ASSERT_TRUE(idle());
        // Stops the test before back() is called on an empty list.
        ASSERT_FALSE(commands().empty());
        EXPECT_EQ(commands().back(), accounts(c.words));
    }
    EXPECT_EQ(store->addAccountError.get(), std::nullopt);
    EXPECT_EQ(store->reauthError.get(), std::nullopt);
}

TEST_F(PoolStoreE2E, CancellingAWaitingAddEndsItsTreeSilentlyAndAppliesNothing) {
    fake.script({{"tool", {{"add", {{"fault", "waitSignIn"}, {"printOnTerm", true}}}}}});
    store->beginAddAccount();
    EXPECT_TRUE(store->showAddAccount.get());
    store->addAccount("Side", "rose", false, std::nullopt, std::nullopt, true);
    EXPECT_TRUE(store->addAccountWaiting.get());
    EXPECT_TRUE(store->addAccountUsedClipboard.get());
    // Three processes report that they wait. Cancelling earlier could miss one that had not
    // started yet.
    ASSERT_TRUE(settle([&] { return fake.logged("waiting").size() == 3; }));
    store->cancelAddAccount();
    // The flag drops within the call, before the processes have ended.
    EXPECT_FALSE(store->addAccountWaiting.get());
    ASSERT_TRUE(idle());
    // Asks the system about each process, since the store being idle does not by itself show that
    // the tool's children are gone.
    for (const json& e : fake.logged("waiting")) EXPECT_TRUE(vlfake::waitFor([&] { return !vlfake::alive(e["pid"]); }));
    // The run did end without a result, but a cancel by the user is reported neither as an error
    // nor as a duplicate.
    EXPECT_EQ(store->addAccountError.get(), std::nullopt);
    EXPECT_EQ(store->addAccountDuplicateHint.get(), std::nullopt);
    EXPECT_TRUE(store->showAddAccount.get());  // the sheet stays until it closes itself
    EXPECT_EQ(store->snapshot.get(), PoolSnapshot::empty(PoolProvider::claude));
}

TEST_F(PoolStoreE2E, ASecondAddCancelsTheFirstAndOnlyItsResultCounts) {
    fake.script({{"tool", {{"add", {{"fault", "waitSignIn"}}}}}});
    store->beginAddAccount();
    store->addAccount("First", "rose", false, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(settle([&] { return fake.logged("waiting").size() == 3; }));
    // The first run has read its script and is waiting, so clearing it affects the second run
    // only, which then succeeds.
    fake.script(json::object());
    store->addAccount("Second", "blue", false, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(idle());
    for (const json& e : fake.logged("waiting")) EXPECT_TRUE(vlfake::waitFor([&] { return !vlfake::alive(e["pid"]); }));
    // Success closes the sheet. The cancelled first run may finish around the same time and must
    // not leave an error or the waiting flag behind.
    EXPECT_FALSE(store->showAddAccount.get());
    EXPECT_FALSE(store->addAccountWaiting.get());
    EXPECT_EQ(store->addAccountError.get(), std::nullopt);
    // The two seeded accounts and one new one; a result from the first add would make four.
    ASSERT_EQ(store->snapshot->accounts.size(), 3u);
    EXPECT_EQ(store->snapshot->accounts.back().label, "Second");
}

TEST_F(PoolStoreE2E, AnAddFailureShowsInTheSheetAndAlreadyConnectedBecomesTheHint) {
    // The capitals check that the phrase is recognised in any case. The hint shows the tool's text
    // unchanged.
    const std::string duplicate = "Error: this account is ALREADY CONNECTED to the claude pool as acct-1";
    fake.script({{"tool", {{"add", {{"fault", "exit"}, {"status", 1}, {"stderr", duplicate}}}}}});
    store->beginAddAccount();
    store->addAccount(std::nullopt, "blue", false, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->addAccountDuplicateHint.get(), duplicate);
    EXPECT_EQ(store->addAccountError.get(), std::nullopt);
    EXPECT_TRUE(store->showAddAccount.get());
    EXPECT_FALSE(store->addAccountWaiting.get());

    fake.script({{"tool", {{"add", {{"fault", "exit"}, {"status", 3}, {"stderr", "browser closed"}}}}}});
    // A new attempt also clears the hint of the one before, so the sheet shows one outcome at a
    // time.
    store->addAccount(std::nullopt, "blue", false, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->addAccountError.get(), "browser closed");
    EXPECT_EQ(store->addAccountDuplicateHint.get(), std::nullopt);
    EXPECT_EQ(store->errorMessage.get(), std::nullopt);  // the add flow never sets it
    EXPECT_FALSE(store->busy.get());
}

TEST_F(PoolStoreE2E, SigningInAgainClosesItsSheetOrShowsItsFailure) {
    const PoolSnapshot base = seeded();
    store->beginReauth(base.accounts[1]);
    // The target is what keeps the sheet open: success clears it, failure leaves it so that the
    // user can try again.
    EXPECT_EQ(store->reauthTarget.get(), base.accounts[1]);
    store->reauthenticate("acct-1", false, std::nullopt, std::nullopt, true);
    EXPECT_TRUE(store->busy.get());
    EXPECT_TRUE(store->reauthUsedClipboard.get());
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->reauthTarget.get(), std::nullopt);
    EXPECT_FALSE(store->busy.get() || store->reauthWaiting.get() || store->reauthUsedClipboard.get());

    fake.script({{"tool", {{"reauth", {{"fault", "exit"}, {"status", 1}, {"stderr", "token exchange failed"}}}}}});
    store->beginReauth(base.accounts[1]);
    store->reauthenticate("acct-1", false, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->reauthError.get(), "token exchange failed");
    // Unlike the add flow, a failed sign-in again shows in the general message as well as in its
    // sheet.
    EXPECT_EQ(store->errorMessage.get(), "token exchange failed");
    EXPECT_EQ(store->reauthTarget.get(), base.accounts[1]);
    EXPECT_FALSE(store->busy.get());
}

TEST_F(PoolStoreE2E, BeginningASignInAgainDuringAnActionClearsBusy) {
    startRouter();
    fake.script({{"router", {{"set_account_state", {{"fault", "hold"}, {"file", release.string()}}}}}});
    store->apply(seeded());
    store->setAccountState("acct-1", PoolAccountState::paused);
    ASSERT_TRUE(settle([&] { return !fake.logged("held").empty(); }));
    EXPECT_TRUE(store->busy.get());
    // The action is still held by the router at this point, so busy turning false does not mean
    // that no work is in flight.
    store->beginReauth(seeded().accounts[1]);
    EXPECT_FALSE(store->busy.get());
    // Lets the held action finish within the test, so its late reply runs against a store that
    // still exists.
    std::ofstream(release) << "";
    ASSERT_TRUE(idle());
}

TEST_F(PoolStoreE2E, SetUpClosesTheOnboardingOnlyWhenItSucceeds) {
    store->showOnboarding = true;
    fake.script({{"tool", {{"setup", {{"fault", "exit"}, {"status", 2}, {"stderr", "no such workspace"}}}}}});
    // No router is running, so the setup goes to the tool and its failure leaves the onboarding
    // open.
    store->runSetup("/work/space");
    EXPECT_TRUE(store->busy.get());
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->errorMessage.get(), "no such workspace");
    EXPECT_TRUE(store->showOnboarding.get());
    EXPECT_FALSE(store->busy.get());

    fake.script(json::object());
    store->runSetup("/work/space");
    ASSERT_TRUE(idle());
    // Setup is the last command run: no "ls" followed it to fetch the workspace checked below.
    EXPECT_EQ(commands().back(), accounts({"setup", "--workspace", "/work/space"}));
    EXPECT_EQ(store->snapshot->workspace, "/work/space");
    EXPECT_FALSE(store->showOnboarding.get());
    // The message from the failed run is gone after the successful one.
    EXPECT_EQ(store->errorMessage.get(), std::nullopt);
}

TEST_F(PoolStoreE2E, TheLinkIsCopiedFromTheSnapshotOrThroughTheTool) {
    PoolSnapshot linked = seeded();
    linked.remoteControlUrl = "https://remote.example/claude";
    store->apply(linked);
    store->copyRemoteControlLink();
    // Checked without running the queue: a link in the snapshot is copied within the call.
    EXPECT_EQ(pasteboard, std::vector<std::string>{"https://remote.example/claude"});
    EXPECT_TRUE(store->copiedLink.get());
    // quiet() moves the clock past the reset of the copied mark, which idle() would wait for in
    // vain.
    ASSERT_TRUE(quiet());
    EXPECT_FALSE(store->copiedLink.get());

    // An empty link is treated like a missing one, so the tool has to supply it.
    linked.remoteControlUrl = "";
    store->apply(linked);
    store->copyRemoteControlLink();
    // settle() leaves the clock alone, so the mark is still up when it is checked below.
    ASSERT_TRUE(settle([&] { return pasteboard.size() == 2; }));
    EXPECT_EQ(pasteboard.back(), "https://example.invalid/pools/claude/link");
    EXPECT_EQ(commands(), std::vector<std::vector<std::string>>{accounts({"link", "--copy"})});  // only this one
    EXPECT_TRUE(store->copiedLink.get());
    ASSERT_TRUE(quiet());

    // The run succeeds but prints no usable link. That is passed over silently, while the failing
    // run further down shows its error text.
    fake.script({{"tool", {{"link", {{"fault", "garbage"}}}}}});
    store->copyRemoteControlLink();
    ASSERT_TRUE(quiet());
    EXPECT_EQ(commands().size(), 2u);
    EXPECT_EQ(pasteboard.size(), 2u);  // output without a "url": nothing
    EXPECT_FALSE(store->copiedLink.get());
    EXPECT_EQ(store->errorMessage.get(), std::nullopt);

    fake.script({{"tool", {{"link", {{"fault", "exit"}, {"status", 5}, {"stderr", "remote control is off"}}}}}});
    store->copyRemoteControlLink();
    ASSERT_TRUE(quiet());
    EXPECT_EQ(store->errorMessage.get(), "remote control is off");
    EXPECT_EQ(pasteboard.size(), 2u);
}
