// The menu's pool section over the real store with its snapshot set: what each state shows and leaves out,
// and the controls that lead into the pools window (no router or tool is needed for them).

#include <gtest/gtest.h>

#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/tests/DumpFragments.hpp"
#include "Vellumar/Pools/PoolMenuSection.hpp"
#include "Vellumar/Pools/tests/StoreFixture.hpp"

using namespace vellumar;
using namespace vellumar::kit;
namespace ui = platform::ui;

namespace {

// Runs the section over the fixture's store. The callback that would open the pools window only
// adds an entry to the shared call log, so a test can compare what a click did.
struct PoolMenuSectionTest : StoreFixture {
    ui::Node section() {
        return app::PoolMenuSection(store, [this] { calls.push_back("openPoolsWindow"); });
    }
    // Builds the tree anew on each call, so a change to the store shows in the next dump without
    // an event loop or an observer.
    std::string dump() { return ui::dump(section()); }
};

// An account with just enough set to be drawn. The default 10 percent use gives a segment fraction
// of 0.9, and violet is dumped as purple. What is left unset keeps the snapshot's defaults, which
// count as ready and signed in.
PoolAccountSnapshot account(std::string id, std::uint8_t fiveHourPct = 10) {
    PoolAccountSnapshot a;
    a.id = id;
    a.label = "Label " + id;
    a.color = "violet";
    a.fiveHourPct = fiveHourPct;
    return a;
}

// A set-up, running pool. The combined headroom is a fixed 62, not worked out from the accounts,
// so the "62% left" text stays put when a case changes its accounts. The soft threshold of 95 lies
// far above the default use of 10, so segments start out filled.
PoolSnapshot pool(std::vector<PoolAccountSnapshot> accounts) {
    PoolSnapshot s = PoolSnapshot::empty(PoolProvider::claude);
    s.installed = true;
    s.running = true;
    s.combinedHeadroom = 62;
    s.softThreshold = 95;
    s.accounts = std::move(accounts);
    return s;
}

// Counts occurrences, overlapping ones too, since the search moves on by one character after each
// hit: "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

}  // namespace

// Table-driven: each case alters a fresh three-account pool, the section is dumped once, and the
// dump is checked for fragments that must and must not be there. Indentation inside a fragment is
// part of the check, as it fixes the nesting of the node.
TEST_F(PoolMenuSectionTest, EachSnapshotShowsItsCardBarRowsWarningAndButtons) {
    struct Case {
        std::string name;
        std::function<void(PoolSnapshot&)> change;  // of a running pool of accounts a, b, c
        std::vector<std::string> shown, absent;
        // Optional checks on the same dump for what a list of fragments can't express, such as how
        // often something occurs or in which order.
        std::function<void(const std::string&)> more = {};
    };
    // The opening line of one account's row. Matching the whole line keeps a row apart from the
    // segment with the same id, which matters where an account has one but not the other.
    auto row = [](const std::string& id) { return "      vstack id=\"" + id + "\" alignment=leading spacing=3\n"; };
    const std::vector<Case> cases{
        {"not set up, with accounts",
         [](PoolSnapshot& s) { s.installed = false; },
         {"label \"AI Account Pools\" symbol=sparkles font=caption bold=true",
          "text \"Not set up\" font=caption2 foreground=secondary",
          "text \"Pool multiple paid Claude accounts under one unified chat environment with automatic failover.\" "
          "font=caption foreground=secondary wrapping=true",
          "button \"Set up Unified Pool…\" buttonStyle=borderedProminent controlSize=small",
          "padding=10 background=quaternary@0.45/8"},
         {"segments", "progress", "Pause", "Copy Chat Link", "+ Add Account", "Manage AI Accounts", "Claude Pool"}},
        {"set up and empty",
         [](PoolSnapshot& s) {
             // The headroom is a field of its own, so emptying the accounts would still leave 62
             // percent on show unless it is reset too.
             s.accounts.clear();
             s.combinedHeadroom = 0;
         },
         {"shape shape=circle fill=green frame=7x7", "text \"Claude Pool\" font=caption bold=true",
          "text \"0% left · 0/0\" font=caption monospacedDigits=true foreground=secondary",
          "button \"Copy Chat Link\" controlSize=small fillWidth=true",
          "button \"+ Add Account\" controlSize=small fillWidth=true", "equalWidths=true",
          "button \"Manage AI Accounts & Live Chats…\" buttonStyle=borderedProminent controlSize=small fillWidth=true"},
         {"segment", "Set up Unified Pool…", "Not set up", "needs sign-in", "Pause"}},
        {"three accounts, two ready, stopped",
         [](PoolSnapshot& s) {
             // Stopping the pool turns the status dot from green to secondary. Pausing c takes it
             // out of the ready count (2/3) and empties its segment, although its use is still 10
             // percent.
             s.running = false;
             s.accounts[2].state = PoolAccountState::paused;
         },
         {"shape shape=circle fill=secondary frame=7x7", "text \"62% left · 2/3\"",
          "segments height=6 spacing=4\n"
          "      segment id=\"a\" fraction=0.9 color=purple\n"
          "      segment id=\"b\" fraction=0.9 color=purple\n"
          "      segment id=\"c\" fraction=0 color=purple\n",
          row("a") + "        hstack alignment=center spacing=6\n"
                     "          shape shape=circle fill=purple frame=6x6\n"
                "          text \"Label a\" font=caption weight=medium lineLimit=1\n"
                "          spacer\n"
                "          text \"10%\" font=caption2 monospacedDigits=true foreground=secondary\n"
                "          button \"Pause\" buttonStyle=borderless font=caption2 foreground=secondary\n"
                "        progress style=bar value=10 total=100 tint=green scaleY=0.7\n"},
         {"star.fill", "needs sign-in"}},
        {"seven accounts: five rows, seven segments",
         [](PoolSnapshot& s) {
             // Four more accounts make seven. Rows stop after the fifth, e, while the segments and
             // the total in the ready count still cover all seven.
             for (const char* id : {"d", "e", "f", "g"}) s.accounts.push_back(account(id));
         },
         {"/7\"", "segment id=\"g\"", row("e")},
         {row("f"), "Label f", "Label g"},
         [](const std::string& dump) {
             // Each of these rows has one Pause button, so five buttons mean five rows.
             EXPECT_EQ(count(dump, "button \"Pause\""), 5u);
             EXPECT_EQ(count(dump, "segment id="), 7u);
         }},
        {"a hub not used for inference: a row with the star, no segment",
         [](PoolSnapshot& s) { s.accounts[0].role = PoolAccountRole::control; },
         {"text \"Label a\"", "image symbol=star.fill fontSize=8 foreground=accent help=\"Chat Hub account\""},
         {"segment id=\"a\""}},
        {"a hub used for inference: both",
         [](PoolSnapshot& s) {
             s.accounts[0].role = PoolAccountRole::control;
             // This flag alone brings the hub's segment back; the star follows the role and stays
             // either way.
             s.accounts[0].useForInference = true;
         },
         {"segment id=\"a\"", "star.fill"},
         {}},
        {"two accounts need sign-in: the first is named",
         [](PoolSnapshot& s) {
             // Both b and c need a sign-in, but the warning names only b, the first in account
             // order. The space after "fraction=0" in the expected segment keeps it from matching
             // 0.9.
             s.accounts[1].authHealth = PoolAuthHealth::reauthNeeded;
             s.accounts[2].authHealth = PoolAuthHealth::reauthNeeded;
         },
         {"    hstack alignment=center spacing=6 padding=6 background=red@0.1/6\n"
          "      image symbol=exclamationmark.triangle.fill font=caption foreground=red\n"
          "      text \"Label b needs sign-in\" font=caption foreground=red lineLimit=1\n"
          "      spacer\n"
          "      button \"Sign in\" buttonStyle=borderedProminent controlSize=mini\n",
          "segment id=\"b\" fraction=0 "},
         {"Label c needs sign-in"}},
        {"five-hour use tints the row bars",
         [](PoolSnapshot& s) {
             // The values sit on both sides of each border: red from 95, orange from 75 to 94,
             // green below 75.
             s.accounts = {account("a", 95), account("b", 94), account("c", 75), account("d", 74)};
         },
         {"value=95 total=100 tint=red", "value=94 total=100 tint=orange", "value=75 total=100 tint=orange",
          "value=74 total=100 tint=green"},
         {}},
        {"at the soft threshold a segment is empty, below it filled by the headroom",
         [](PoolSnapshot& s) {
             // The fraction is the plain headroom, not scaled to the threshold: 79 percent use
             // gives 1 - 0.79 = 0.21, and 80 drops straight to 0. At 255 the text keeps the raw
             // number while the bar's value is capped at 100.
             s.softThreshold = 80;
             s.accounts = {account("at", 80), account("below", 79), account("over", 255)};
         },
         {"segment id=\"at\" fraction=0 ", "segment id=\"below\" fraction=0.21 ", "segment id=\"over\" fraction=0 ",
          "text \"255%\"", "value=100 total=100 tint=red"},
         {}},
        {"paused rows resume, draining rows pause",
         [](PoolSnapshot& s) {
             s.accounts[0].state = PoolAccountState::paused;
             s.accounts[1].state = PoolAccountState::draining;
             // Dropping c leaves one paused and one draining row, so exactly one Pause button is
             // expected, after a's Resume.
             s.accounts.pop_back();
         },
         {row("a"), "button \"Resume\"", "button \"Pause\""},
         {},
         [](const std::string& dump) {
             EXPECT_LT(dump.find("button \"Resume\""), dump.find("button \"Pause\""));
             EXPECT_EQ(count(dump, "button \"Pause\""), 1u);
         }},
        {"colour names in any case, and outside the palette",
         [](PoolSnapshot& s) {
             // "Emerald" is found despite its capital and gives green; "magenta" is unknown and
             // falls back to the accent colour.
             s.accounts[0].color = "Emerald";
             s.accounts[1].color = "magenta";
         },
         {"segment id=\"a\" fraction=0.9 color=green", "segment id=\"b\" fraction=0.9 color=accent",
          "segment id=\"c\" fraction=0.9 color=purple",
          "shape shape=circle fill=green frame=6x6", "shape shape=circle fill=accent frame=6x6"},
         {}},
        {"only a capitalised failover: no line",
         [](PoolSnapshot& s) { s.events = {{"e1", 1, "Failover", "moved to b"}, {"e2", 2, "error", "oops"}}; },
         {},
         {"moved to b", "oops"}},
        {"the first failover's message",
         [](PoolSnapshot& s) {
             // Takes the first event whose kind is exactly "failover" in list order, not the
             // latest: the error before it is skipped and e3 is left out.
             s.events = {{"e1", 1, "error", "oops"}, {"e2", 2, "failover", "Moved chat to Label b"},
                         {"e3", 3, "failover", "Moved again"}};
         },
         {"    text \"Moved chat to Label b\" font=caption2 foreground=secondary lineLimit=2\n"},
         {"oops", "Moved again"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pool per case, so no change carries over into the next one.
        PoolSnapshot s = pool({account("a"), account("b"), account("c")});
        c.change(s);
        store.snapshot = s;
        const std::string shown = dump();
        expectFragments(shown, c.shown, c.absent);
        if (c.more) c.more(shown);
    }
    store.snapshot = pool({account("a")});
    // This flag belongs to the store, not the snapshot, so it would outlast a case; it is set only
    // after the table, whose cases expect the usual button title.
    store.copiedLink = true;
    EXPECT_NE(dump().find("button \"Copied!\" controlSize=small fillWidth=true"), std::string::npos);
    EXPECT_EQ(dump().find("Copy Chat Link"), std::string::npos);
}

TEST_F(PoolMenuSectionTest, TheReadyCountIsTakenAtTheStoresNow) {
    PoolSnapshot s = pool({account("a"), account("b")});
    // b is cooling down for 30 seconds from the store's own clock, so only a counts as ready.
    s.accounts[1].cooldownUntil = store.now() + 30;
    store.snapshot = s;
    EXPECT_NE(dump().find("\"62% left · 1/2\""), std::string::npos) << dump();
    // One second past the end of the cooldown. The snapshot is untouched, so the change from 1/2
    // to 2/2 comes from the clock alone.
    dispatcher.advance(std::chrono::seconds(31));
    EXPECT_NE(dump().find("\"62% left · 2/2\""), std::string::npos) << dump();
}

TEST_F(PoolMenuSectionTest, ControlsThatLeadIntoTheWindowSetTheStoreFirst) {
    PoolSnapshot s = pool({account("a"), account("b"), account("c")});
    s.accounts[1].authHealth = PoolAuthHealth::reauthNeeded;
    s.accounts[2].authHealth = PoolAuthHealth::reauthNeeded;
    s.remoteControlUrl = "https://claude.ai/code/session-1";
    store.snapshot = s;
    // Filled in inside the callback, at the moment the window would open. Checking the store after
    // the click would not show that it was set first.
    bool reauthOnOpen = false, addOnOpen = false;
    auto clickWatching = [&](const std::string& title) {
        // Cleared before each click, so the returned log holds only what this click caused.
        calls.clear();
        ui::Node tree = app::PoolMenuSection(store, [&] {
            reauthOnOpen = store.reauthTarget->has_value();
            addOnOpen = store.showAddAccount;
            calls.push_back("openPoolsWindow");
        });
        ui::click(*ui::findText(tree, title));
        return calls;
    };
    using Calls = std::vector<std::string>;
    EXPECT_EQ(clickWatching("Sign in"), Calls{"openPoolsWindow"});
    EXPECT_TRUE(reauthOnOpen);
    // With b and c both needing a sign-in, the button targets the account the warning names.
    EXPECT_EQ(store.reauthTarget->value().id, "b");
    EXPECT_EQ(clickWatching("+ Add Account"), Calls{"openPoolsWindow"});
    EXPECT_TRUE(addOnOpen);
    // Copying logs the snapshot's link and nothing else, so this button doesn't open the window.
    EXPECT_EQ(clickWatching("Copy Chat Link"), Calls{"copy https://claude.ai/code/session-1"});
    EXPECT_TRUE(store.copiedLink);
    EXPECT_EQ(clickWatching("Manage AI Accounts & Live Chats…"), Calls{"openPoolsWindow"});

    // The local snapshot was copied into the store, so it must be assigned again for the section
    // to switch to its setup card.
    s.installed = false;
    store.snapshot = s;
    bool onboardingOnOpen = false;
    ui::Node tree = app::PoolMenuSection(store, [&] { onboardingOnOpen = store.showOnboarding; });
    ui::click(*ui::findText(tree, "Set up Unified Pool…"));
    EXPECT_TRUE(onboardingOnOpen);
}
