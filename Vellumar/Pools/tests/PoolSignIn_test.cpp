// The re-authentication sheet's content over the real store's states, the browser strip over folders of
// desktop entries, and the order of the profiles offered for an account.

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/tests/DumpFragments.hpp"
#include "Vellumar/Pools/PoolSignIn.hpp"
#include "Vellumar/Pools/tests/StoreFixture.hpp"

using namespace vellumar;
using namespace vellumar::kit;
namespace ui = platform::ui;

namespace {

// The browser's name follows from the id: "chrome" gives "Google Chrome" and any other id gives
// "Brave", so the tests use just these two.
BrowserProfile profile(std::string browserId, std::string dir, std::string name, std::optional<std::string> hint = {}) {
    return {browserId == "chrome" ? "Google Chrome" : "Brave", browserId, std::move(dir), std::move(name), std::move(hint)};
}

// Keeps the list's order, so comparing the result checks the sorting as well as the content.
std::vector<std::string> names(const std::vector<BrowserProfile>& profiles) {
    std::vector<std::string> out;
    for (const auto& p : profiles) out.push_back(p.displayName);
    return out;
}

// Joins id and label, as in "edge=Edge", so one comparison covers both and their order.
std::vector<std::string> ids(const std::vector<app::InstalledBrowserOption>& options) {
    std::vector<std::string> out;
    for (const auto& o : options) out.push_back(o.id + "=" + o.label);
    return out;
}

struct PoolSignInTest : StoreFixture {
    // The folder is not created, so by default no browser is found whatever the machine has
    // installed; a test that wants some points the variable elsewhere.
    platform::process::Environment environment{{"XDG_DATA_DIRS", (home / "none").string()}};
    void install(const std::string& folder, const std::string& entry) {
        std::filesystem::create_directories(home / folder / "applications");
        // The entry holds nothing but its heading, so the browser must be recognised by the file's
        // name. The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the search looks at it.
        std::ofstream(home / folder / "applications" / entry) << "[Desktop Entry]\n";
    }
};

// The id and label are fixed and only the e-mail varies, because that is what the order and the
// badges depend on.
PoolAccountSnapshot account(std::string email) {
    PoolAccountSnapshot a;
    a.id = "acct-2";
    a.label = "Side";
    a.email = std::move(email);
    return a;
}

}  // namespace

TEST_F(PoolSignInTest, TheStripOffersTheDefaultAndTheBrowsersInstalledSystemWideInTableOrder) {
    using Ids = std::vector<std::string>;
    // A search path to a folder that doesn't exist is no error: the default choice remains.
    EXPECT_EQ(ids(app::installedBrowserOptions(environment)), Ids{"default=Default Browser"});
    // The name differs from the plain one, yet it must be offered as firefox.
    install("a", "firefox-esr.desktop");
    environment["XDG_DATA_DIRS"] = (home / "a").string();
    EXPECT_EQ(ids(app::installedBrowserOptions(environment)), (Ids{"default=Default Browser", "firefox=Firefox"}));
    install("b", "microsoft-edge.desktop");
    install("b", "google-chrome.desktop");
    install("a", "brave-browser.desktop");
    install("home", "safari.desktop");  // the user's own folder does not count
    // The double colon leaves an empty entry between the two folders, which must not stop the
    // search from reaching the second. The folders come in the order b, a and hold edge, chrome,
    // firefox and brave as installed, while the result is chrome, brave, edge, firefox, so neither
    // the folders nor the installing decide the order.
    environment["XDG_DATA_DIRS"] = (home / "b").string() + "::" + (home / "a").string();
    environment["XDG_DATA_HOME"] = (home / "home").string();
    EXPECT_EQ(ids(app::installedBrowserOptions(environment)),
              (Ids{"default=Default Browser", "chrome=Chrome", "brave=Brave", "edge=Edge", "firefox=Firefox"}));

    std::vector<std::string> chosen;
    // The strip hands the chosen id to the callback and starts nothing itself, so recording the
    // ids is enough to test its buttons.
    ui::Node strip = app::BrowserChoiceStrip([&](const std::string& id) { chosen.push_back(id); },
                                             app::installedBrowserOptions(environment));
    EXPECT_EQ(ui::dump(strip),
              "vstack alignment=leading spacing=6\n"
              "  text \"Or Open in Browser\" font=caption bold=true foreground=secondary\n"
              "  grid minimumWidth=105 columnSpacing=6 rowSpacing=6\n"
              "    list\n"
              "      button \"Default Browser\" id=\"default\" controlSize=small fillWidth=true\n"
              "      button \"Chrome\" id=\"chrome\" controlSize=small fillWidth=true\n"
              "      button \"Brave\" id=\"brave\" controlSize=small fillWidth=true\n"
              "      button \"Edge\" id=\"edge\" controlSize=small fillWidth=true\n"
              "      button \"Firefox\" id=\"firefox\" controlSize=small fillWidth=true\n");
    ui::click(*ui::findText(strip, "Default Browser"));
    ui::click(*ui::findText(strip, "Edge"));
    // The callback gets the ids, not the labels that were clicked.
    EXPECT_EQ(chosen, (std::vector<std::string>{"default", "edge"}));
}

TEST_F(PoolSignInTest, ProfilesMatchingTheAccountComeFirstThenByName) {
    using Names = std::vector<std::string>;
    // Holds two hints that differ only in case, a name in small letters and two profiles named
    // Alpha, so that matching, name order and ties each show in the result.
    const std::vector<BrowserProfile> profiles{
        profile("chrome", "Default", "personal", "me@example.com"), profile("chrome", "P1", "Zed"),
        profile("brave", "P2", "Work", "ME@example.com"), profile("brave", "P3", "Alpha"),
        profile("chrome", "P4", "Alpha", "other@example.com")};
    struct Case {
        std::string email;
        Names order;
        // Kept apart from the order because the two can disagree: a profile may be moved to the
        // front and still have no badge.
        std::vector<bool> badges;
    };
    // With no e-mail the stored order stays untouched. With one, case is ignored for matching, so
    // Work and personal lead; Work comes first because names compare with capitals before small
    // letters. In the last case the leading blank is ignored for the order but not for the badge,
    // so the order is the same and all five badges are false.
    for (const Case& c : {Case{"", {"personal", "Zed", "Work", "Alpha", "Alpha"}, {false, false, false, false, false}},
                          Case{"me@example.com", {"Work", "personal", "Alpha", "Alpha", "Zed"}, {true, true, false, false, false}},
                          Case{" Me@Example.com", {"Work", "personal", "Alpha", "Alpha", "Zed"}, {false, false, false, false, false}}}) {
        SCOPED_TRACE("e-mail \"" + c.email + "\"");
        auto sorted = app::sortedProfiles(account(c.email), profiles);
        EXPECT_EQ(names(sorted), c.order);
        std::vector<bool> badges;
        // Asked in sorted order, so a badge lines up with the name at the same place.
        for (const auto& p : sorted) badges.push_back(app::matchesAccount(account(c.email), p));
        EXPECT_EQ(badges, c.badges);
        // True for the two sorted cases; with no e-mail the third name is Work. The Alpha at this
        // place is the first of the two, and brave's was stored before chrome's.
        if (c.order[2] == "Alpha") {
            EXPECT_EQ(sorted[2].browserId, "brave");  // ties keep the store's order
        }
    }
}

TEST_F(PoolSignInTest, TheSheetShowsItsChoosingAndWaitingStates) {
    // The store's state carries over from case to case, while the e-mail is given anew by each
    // one.
    struct Case {
        std::string name;
        std::string email;
        std::function<void()> set;
        std::vector<std::string> shown, absent;
    };
    std::vector<BrowserProfile> eight;
    for (int i = 0; i < 8; ++i) eight.push_back(profile("chrome", "P" + std::to_string(i), "Profile " + std::to_string(i)));
    // The match is the last of the eight, so sorting must come before the cut to six: Profile 7
    // moves to the front, Profiles 0 to 4 follow, and 5 and 6 drop out. Cutting first would lose
    // the match.
    eight[7].emailHint = "side@example.com";
    const std::vector<Case> cases{
        {"no e-mail, no profiles", "", [] {},
         {"vstack alignment=leading spacing=14 padding=20 width=480\n",
          "text \"Sign In to Side\" font=headline", "text \"Choose which browser or profile to use\" font=caption",
          "button \"Close\" buttonStyle=borderless",
          "text \"Choose which browser or profile to open — sign-in completes automatically with no code to copy:\"",
          "button \"Default Browser\"", "button \"Open in Incognito / Private Window\" fillWidth=true",
          "button \"Copy Sign-In Link\" fillWidth=true"},
         {"Detected Browser Profiles", "Match", "progress", "Cancel"}},
        {"eight profiles: the first six of the sorted list", "side@example.com", [&] { store.browserProfiles = eight; },
         {"text \"side@example.com\" font=caption foreground=secondary",
          "text \"Detected Browser Profiles\" font=caption bold=true foreground=secondary",
          "grid columns=2 rowSpacing=8\n",
          "button id=\"chrome:P7\" buttonStyle=plain\n"
          "        vstack alignment=leading spacing=2 padding=8 fillWidth=true background=accent@0.08/8\n"
          "          hstack alignment=center spacing=4\n"
          "            text \"Google Chrome · Profile 7\" font=caption weight=medium lineLimit=1\n"
          "            hstack alignment=center spacing=0 paddingHorizontal=5 paddingVertical=1 background=accent@0.18/999\n"
          "              text \"Match\" font=caption2 bold=true foreground=accent",
          "id=\"chrome:P4\"", "background=secondary@0.12/8"},
         {"id=\"chrome:P5\"", "id=\"chrome:P6\""}},
        {"no e-mail: the store's order, no badge", "", [&] {
             // Zed before Work shows that no sorting by name takes place without an e-mail, and
             // the hint on Work has nothing to match, so no badge appears.
             store.browserProfiles = {profile("chrome", "P1", "Zed"), profile("brave", "P2", "Work", "side@example.com")};
         },
         {"    list\n      button id=\"chrome:P1\" buttonStyle=plain\n", "button id=\"brave:P2\"",
          "text \"Choose which browser or profile to use\" font=caption"},
         {"Match", "accent@0.08"}},
        {"matching hints first with the badge, Work before personal", "me@example.com", [&] {
             // Stored with the match-free profile first, so the expected order can come only from
             // sorting. The next case changes nothing in the store and uses this list again with a
             // leading blank in the e-mail.
             store.browserProfiles = {profile("chrome", "P1", "Zed"), profile("chrome", "Default", "personal", "me@example.com"),
                                      profile("brave", "P2", "Work", "ME@example.com")};
         },
         {"    list\n"
          "      button id=\"brave:P2\" buttonStyle=plain\n"
          "        vstack alignment=leading spacing=2 padding=8 fillWidth=true background=accent@0.08/8\n"
          "          hstack alignment=center spacing=4\n"
          "            text \"Brave · Work\" font=caption weight=medium lineLimit=1\n"
          "            hstack alignment=center spacing=0 paddingHorizontal=5 paddingVertical=1 background=accent@0.18/999\n"
          "              text \"Match\" font=caption2 bold=true foreground=accent\n"
          "          text \"ME@example.com\" font=caption2 foreground=secondary lineLimit=1\n"
          "      button id=\"chrome:Default\" buttonStyle=plain\n"
          "        vstack alignment=leading spacing=2 padding=8 fillWidth=true background=accent@0.08/8\n",
          "      button id=\"chrome:P1\" buttonStyle=plain\n"
          "        vstack alignment=leading spacing=2 padding=8 fillWidth=true background=secondary@0.12/8\n"},
         {}},
        {"an e-mail with a leading blank: matches first, no badge", " me@example.com", [] {},
         {"text \" me@example.com\" font=caption foreground=secondary",
          "    list\n      button id=\"brave:P2\" buttonStyle=plain\n", "button id=\"chrome:Default\"",
          "background=secondary@0.12/8"},
         {"Match", "accent@0.08"}},
        {"an error", "", [&] {
             store.browserProfiles = {};
             // Unlike the add-account sheet's, this error is its own field of the store, so the
             // two sheets' failures stay apart.
             store.reauthError = std::string("token exchange failed");
         },
         {"text \"token exchange failed\" font=caption foreground=red"}, {}},
        {"waiting in the browser", "", [&] {
             store.reauthError = std::nullopt;
             // Stays set for the last case, which adds the clipboard flag, and for the Close check
             // after the loop.
             store.reauthWaiting = true;
         },
         {"progress size=regular", "text \"Waiting for browser sign-in to complete…\" font=callout weight=medium",
          "text \"Finish signing in to Side in the browser window. Vellumar detects completion automatically — no "
          "code to copy or paste.\" font=caption foreground=secondary textAlignment=center",
          "button \"Cancel\" controlSize=small"},
         {"Or Open in Browser", "Copy Sign-In Link"}},
        {"waiting on the copied link", "", [&] { store.reauthUsedClipboard = true; },
         {"text \"Sign-in link copied to your clipboard\"",
          "\"Paste the copied link into any browser window on this Mac and authorize Side. Vellumar detects "
          "completion automatically — no code to copy or paste.\""},
         {"Waiting for browser"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        // The sheet is built straight from the store without a host, so no queued rebuild stands
        // between a change and what is dumped.
        const std::string shown = ui::dump(app::PoolReauthSheet(store, account(c.email), environment));
        expectFragments(shown, c.shown, c.absent);
    }
    store.reauthTarget = account("");
    // The run still counts as waiting here, so Close has to end that as well as clear the target.
    // The tree is a temporary that lives to the end of the statement, so the node found in it is
    // still there for the click.
    ui::click(*ui::findText(app::PoolReauthSheet(store, account(""), environment), "Close"));
    EXPECT_EQ(store.reauthTarget.get(), std::nullopt);
    EXPECT_FALSE(store.reauthWaiting);
}

TEST_F(PoolSignInTest, TheSheetGoingAwayWhileARunWaitsCancelsIt) {
    // A host is needed here because what is tested is the sheet leaving the tree, which building
    // the content alone cannot show.
    ui::Host host(dispatcher.main(), {&store.observable}, {}, [&](ui::BuildContext&) {
        ui::Node window = ui::Text("AI Accounts");
        // The sheet is part of the window just while a target is set. Its identity includes the
        // account's id, here "reauth-acct-2", and the closing callback clears the target, so the
        // next build leaves the sheet out.
        if (const auto& target = store.reauthTarget.get())
            std::move(window).sheet("reauth-" + target->id, app::PoolReauthSheet(store, *target, environment),
                                    [&] { store.reauthTarget = std::nullopt; });
        return window;
    });
    store.reauthTarget = account("");
    store.reauthWaiting = true;
    // The sheet must have been built and presented before it can be dismissed.
    dispatcher.runUntilIdle();
    ASSERT_NE(host.presentedSheet(), nullptr);
    // Dismissed through the host with none of the sheet's buttons clicked, and the callback above
    // touches just the target, so the end of the waiting can come only from the sheet's going.
    ui::dismiss(*host.presentedSheet());
    dispatcher.runUntilIdle();
    EXPECT_EQ(host.presentedSheet(), nullptr);
    EXPECT_FALSE(store.reauthWaiting);  // cancelled
}
