// The menu's pool section as the panel holds it, its controls clicked through the test API against vl-fake's
// router (real processes, a temporary VL_STATE_DIR): what each control sends, sets, copies and opens.

#include <gtest/gtest.h>

#include "Platform/UI/Actions.hpp"
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Platform/Workspace/Workspace.hpp"
#include "Vellumar/MenuRows.hpp"
#include "Vellumar/Pools/PoolMenuSection.hpp"
#include "VellumarKit/Pools/tests/MixedDispatcher.hpp"
#include "VellumarKit/Pools/tests/VlFakeFolder.hpp"

namespace {

using namespace vellumar;
using namespace vellumar::kit;
using nlohmann::json;
namespace dispatch = platform::dispatch;
namespace ui = platform::ui;

using vlfake::MixedDispatcher;

// The label follows from the id, so "acct-1" is shown as "Label acct-1". The health defaults to
// valid, and a test names it just for accounts that need a sign-in.
PoolAccountSnapshot account(std::string id, PoolAccountState state, PoolAuthHealth health = PoolAuthHealth::valid) {
    PoolAccountSnapshot a;
    a.id = id;
    a.label = "Label " + id;
    a.color = "blue";
    a.state = state;
    a.authHealth = health;
    return a;
}

// The section is built into a node tree without widgets. Its store runs on a dispatcher with
// virtual time, while the router it talks to is a real process, so waits go through settle()
// rather than through draining the queue alone.
struct PoolMenuSectionE2E : ::testing::Test {
    vlfake::Folder fake;
    MixedDispatcher dispatcher;
    platform::workspace::RecordingWorkspace workspace;
    ui::RecordingApplication application;
    ui::PlatformActions platform{workspace, application};
    std::unique_ptr<PoolStore> store;
    std::optional<vlfake::Router> router;
    std::unique_ptr<ui::Host> host;

    PoolMenuSectionE2E() {
        std::filesystem::create_directories(fake.root() / "home");
        platform::process::Environment environment = fake.environment();
        // The fake's bin directory comes first, so a command it provides is found before one of
        // the same name in the system directories.
        environment["PATH"] = (fake.root() / "bin").string() + ":/usr/bin:/bin";
        store = std::make_unique<PoolStore>(
            dispatcher, [] { return std::optional<std::string>(); }, environment, (fake.root() / "home").string(),
            fake.root() / "home" / ".config", platform::bundle::Bundle(fake.root() / "Vellumar.app", json::object()),
            nullptr, [this](const std::string& text) { platform.copy(text); });
        // Opened windows go into the list where the recording application puts its own calls, so
        // one comparison checks both the calls and their order.
        ui::Environment scene{.openSettings = {}, .openWindow = [this](const std::string& id) {
                                  application.calls.push_back("openWindow " + id);
                              }};
        // The store is the one observable of this host: a change it reports queues a rebuild,
        // which runs when the dispatcher is next drained.
        host = std::make_unique<ui::Host>(dispatcher.main(), std::vector<ui::Observable*>{&store->observable}, scene,
                                          [this](ui::BuildContext& context) {
                                              return app::PoolSection(app::PoolMenuSection, *store, context, platform);
                                          });
    }
    // Polling stops first so that no new round begins, then virtual time moves a second at a time
    // until the requests in flight are done. The host goes before the store because it holds the
    // store's observable and its build function dereferences the store. The drain after that runs
    // what is still queued, and the router is kept until the end so that outstanding requests have
    // someone to answer them.
    ~PoolMenuSectionE2E() override {
        store->stopPolling();
        vlfake::waitFor([&] {
            dispatcher.virtual_.advance(std::chrono::seconds(1));
            return !store->hasWorkInFlight();
        });
        host.reset();
        store.reset();
        dispatcher.virtual_.runUntilIdle();
        router.reset();
    }

    bool settle(const std::function<bool()>& condition) { return dispatcher.settle(condition); }
    // Puts the pool into the fake, starts its router and waits until the section shows it.
    void serve(PoolSnapshot pool) {
        fake.setPool(pool);
        // The pool is in place before the first start. Later calls in the same test keep the
        // running router and change just the pool behind it.
        if (!router) router.emplace(fake);
        store->refresh();
        // An equal snapshot is not enough: a request still in flight could change the store after
        // the test has gone on.
        ASSERT_TRUE(settle([&] { return store->snapshot.get() == pool && !store->hasWorkInFlight(); }));
    }
    // Drains the queue first, so a rebuild caused by the step before is included. The reference
    // points into the host's tree and should be used before the next rebuild. A missing title
    // throws with the whole tree in the message, so a bare call also serves as a check.
    const ui::Node& control(const std::string& title) {
        dispatcher.virtual_.runUntilIdle();
        const ui::Node* node = ui::findText(host->tree(), title);
        if (!node) throw std::logic_error("no control " + title + " in\n" + ui::dump(host->tree()));
        return *node;
    }
    // The pause button of the account's row (the stack of its identity; its segment has the same one).
    static const ui::Node* row(const ui::Node& node, const std::string& id) {
        // Searches depth first and returns the first match, or null when the subtree has none. The
        // kind is compared as well as the identity, because the identity alone would also match
        // the account's segment.
        if (node.kind == ui::Kind::vstack && node.identity == id) return &node;
        for (const auto& child : node.children)
            if (const auto* found = row(child, id)) return found;
        return nullptr;
    }
    const ui::Node& rowButton(const std::string& id) {
        dispatcher.virtual_.runUntilIdle();
        const ui::Node* row = PoolMenuSectionE2E::row(host->tree(), id);
        if (!row) throw std::logic_error("no row " + id);
        // The title depends on the account's state, so both are tried within the row. Searching
        // from the row keeps the other accounts' buttons out.
        const ui::Node* button = ui::find(*row, ui::Kind::button, "Pause");
        return button ? *button : *ui::find(*row, ui::Kind::button, "Resume");
    }
    std::vector<json> requests(const std::string& op) const {
        std::vector<json> out;
        for (const json& e : fake.logged("request")) {
            // The log entry holds the request as JSON text inside JSON, hence the second parse.
            // The log's order is kept, so back() is the latest request of that kind.
            json request = json::parse(e["request"].get<std::string>());
            if (request["op"] == op) out.push_back(request);
        }
        return out;
    }
    // Covers the states the tests tell apart: active, paused and draining. Two accounts need a
    // sign-in, acct-3 and acct-4, so a test can see which of them the section picks.
    PoolSnapshot base() const {
        PoolSnapshot s = PoolSnapshot::empty(PoolProvider::claude);
        s.installed = true;
        s.running = true;
        s.accounts = {account("acct-1", PoolAccountState::active), account("acct-2", PoolAccountState::paused),
                      account("acct-3", PoolAccountState::draining, PoolAuthHealth::reauthNeeded),
                      account("acct-4", PoolAccountState::active, PoolAuthHealth::reauthNeeded)};
        return s;
    }
};

using Calls = std::vector<std::string>;

}  // namespace

TEST_F(PoolMenuSectionE2E, PauseAndResumeSendTheRowsIdAndTheOtherStateAndTheReplyChangesTheRow) {
    serve(base());
    struct Case {
        std::string id, title, state, after;
    };
    // The draining acct-3 behaves like an active one: its button says "Pause", sends "paused" and
    // then turns into "Resume". The cases can share one pool because each changes its own account.
    for (const Case& c : {Case{"acct-1", "Pause", "paused", "Resume"}, Case{"acct-2", "Resume", "active", "Pause"},
                          Case{"acct-3", "Pause", "paused", "Resume"}}) {
        SCOPED_TRACE(c.id);
        const ui::Node& button = rowButton(c.id);
        ASSERT_EQ(button.title, c.title);
        ui::click(button);
        // The click only starts the request. Once the store is idle the reply has been applied,
        // and the button is looked up again because the rebuild may have replaced the node.
        ASSERT_TRUE(settle([&] { return !store->hasWorkInFlight(); }));
        auto sent = requests("set_account_state");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), json({{"op", "set_account_state"}, {"accountId", c.id}, {"state", c.state}}));
        EXPECT_EQ(rowButton(c.id).title, c.after);  // from the router's reply, not from the click
    }
    EXPECT_TRUE(application.calls.empty());  // nothing opened
}

TEST_F(PoolMenuSectionE2E, ControlsIntoTheWindowSetTheStoreThenOpenItAndActivate) {
    PoolSnapshot pool = base();
    pool.remoteControlUrl = "https://claude.ai/code/session-9";
    serve(pool);

    ui::click(control("Sign in"));
    ASSERT_TRUE(store->reauthTarget->has_value());
    EXPECT_EQ(store->reauthTarget->value().id, "acct-3");  // the first in snapshot order
    EXPECT_EQ(application.calls, (Calls{"openWindow ai-accounts", "activate"}));
    // Ends the sign-in and clears its target, so the controls that follow start from a store
    // without one.
    store->cancelReauth();
    store->reauthTarget = std::nullopt;

    application.calls.clear();
    ui::click(control("+ Add Account"));
    EXPECT_TRUE(store->showAddAccount);
    EXPECT_EQ(application.calls, (Calls{"openWindow ai-accounts", "activate"}));

    application.calls.clear();
    ui::click(control("Copy Chat Link"));
    EXPECT_EQ(application.calls, (Calls{"clearPasteboard", "setPasteboardString https://claude.ai/code/session-9"}));
    EXPECT_EQ(application.pasteboard, "https://claude.ai/code/session-9");
    // Passes if the button now carries this title, since control() throws otherwise.
    control("Copied!");

    application.calls.clear();
    ui::click(control("Manage AI Accounts & Live Chats…"));
    EXPECT_EQ(application.calls, (Calls{"openWindow ai-accounts", "activate"}));
    // With an installed pool the same window opens without onboarding; the pool that is not
    // installed, below, is what sets the flag.
    EXPECT_FALSE(store->showOnboarding);

    PoolSnapshot unset = base();
    unset.installed = false;
    // Applied directly to the store, without the router: the section only needs a snapshot that
    // says not installed.
    store->apply(unset);
    application.calls.clear();
    ui::click(control("Set up Unified Pool…"));
    EXPECT_TRUE(store->showOnboarding);
    EXPECT_EQ(application.calls, (Calls{"openWindow ai-accounts", "activate"}));
    // None of the clicks above may have changed an account's state on the way.
    EXPECT_TRUE(requests("set_account_state").empty());
}
