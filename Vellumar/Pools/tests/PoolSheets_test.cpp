// The onboarding and add-account sheets presented on a test window over the real store's states and their
// own view state: what each state shows, and that their view state goes with the sheet.

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/Pools/tests/SheetsWindow.hpp"
#include "Vellumar/Pools/tests/StoreFixture.hpp"
#include "Vellumar/tests/DumpFragments.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"

using namespace vellumar;
using namespace vellumar::kit;
namespace ui = platform::ui;

namespace {

// No tool runs in these tests: they write the store's fields directly and read what the sheet
// shows for them, so a state can be set up without the flow that leads to it.
struct PoolSheetsTest : StoreFixture {
    // Points the browser search at a folder of the fixture where nothing is installed, so the
    // strip offers just "Default Browser" whatever the machine has. Declared before the host,
    // whose builder reads it.
    platform::process::Environment browsers{{"XDG_DATA_DIRS", (home / "share").string()}};
    ui::Host host{dispatcher.main(), {&store.observable}, {},
                  [this](ui::BuildContext& context) { return poolsheets::SheetsWindow(store, context, browsers); }};

    // Drains the queue so that the last change to the store is in the tree, then returns the
    // content below the presented node. The reference points into the host's tree, so callers ask
    // again after a change instead of keeping it.
    const ui::Node& sheet() {
        dispatcher.runUntilIdle();
        const ui::Node* presented = host.presentedSheet();
        // Throws when nothing is presented, so a test that expects no sheet has to ask the host
        // itself.
        if (!presented) throw std::logic_error("no sheet is presented");
        return presented->children.front();
    }
    std::string shown() { return ui::dump(sheet()); }
    void click(const std::string& text) {
        const ui::Node* button = ui::findButton(sheet(), text);
        // The dump in the message shows what the sheet held instead of the button.
        if (!button) throw std::logic_error("no button " + text + " in\n" + shown());
        ui::click(*button);
    }
};

// Derives all texts from the number: profile(2) has the identity "brave:Profile 2" and the label
// "Brave · Person 2". Without a hint the button has no e-mail line.
BrowserProfile profile(int n, std::optional<std::string> hint = {}) {
    return {"Brave", "brave", "Profile " + std::to_string(n), "Person " + std::to_string(n), std::move(hint)};
}

}  // namespace

TEST_F(PoolSheetsTest, OnboardingShowsItsStepsTheBusyButtonAndTheStoresError) {
    store.showOnboarding = true;
    const std::string workspace = CLIDetector::realHome() + "/vl";
    // The first step is compared whole, which pins the order and nesting of header, progress bar,
    // body and buttons; the later states check just the fragments that differ.
    EXPECT_EQ(shown(),
              "vstack alignment=leading spacing=16 padding=20 width=460\n"
              "  hstack alignment=center spacing=8\n"
              "    vstack alignment=leading spacing=2\n"
              "      text \"Set Up Unified Claude Pool\" font=headline\n"
              "      text \"Step 1 of 3 · One chat hub, unlimited accounts\" font=caption foreground=secondary\n"
              "    spacer\n"
              "    button \"Close\" buttonStyle=borderless\n"
              "  hstack alignment=center spacing=6 equalWidths=true\n"
              "    shape shape=capsule fill=accent frame=fullx4\n"
              "    shape shape=capsule fill=secondary@0.25 frame=fullx4\n"
              "    shape shape=capsule fill=secondary@0.25 frame=fullx4\n"
              "  vstack alignment=leading spacing=10\n"
              "    text \"1. Your Chat Hub Account\" font=callout bold=true\n"
              "    text \"Vellumar automatically uses your existing local Claude login (~/.claude) as your single Chat "
              "Hub for Claude Desktop, claude.ai/code, and Mobile.\" font=caption foreground=secondary\n"
              "    vstack alignment=leading spacing=0 padding=10 background=green@0.1/8 fillWidth=true\n"
              "      label \"Auto-detected local Claude profile — zero re-login needed\" symbol=checkmark.circle.fill "
              "font=caption foreground=green\n"
              "  hstack alignment=center spacing=8\n"
              "    spacer\n"
              "    button \"Continue →\" buttonStyle=borderedProminent\n");

    // The cases build on each other: act changes the state the case before left behind, so their
    // order matters and none can run alone.
    struct Case {
        std::string name;
        std::function<void()> act;
        std::vector<std::string> shown, absent;
    };
    // Both end with the line break, so joined with the next capsule's start they match three
    // neighbouring lines. Step 2 is lit, lit, unlit; a fragment begins in the middle of the first
    // capsule's line, which is why its start is missing.
    const std::string lit = "fill=accent frame=fullx4\n", unlit = "fill=secondary@0.25 frame=fullx4\n";
    const std::vector<Case> cases{
        {"step 2", [&] { click("Continue →"); },
         {"Step 2 of 3 · One chat hub", lit + "    shape shape=capsule " + lit + "    shape shape=capsule " + unlit,
          "text \"2. Connect Extra Paid Accounts (Unlimited)\" font=callout bold=true",
          "text \"Add as many additional Claude subscriptions as you want — each multiplies your 5-hour and 7-day "
          "capacity with automatic failover.\" font=caption foreground=secondary",
          "    vstack alignment=leading spacing=0 padding=10 background=quaternary@0.45/8\n"
          "      text \"You can add extra accounts right after turning on the pool using Incognito or any detected "
          "browser profile.\" font=caption foreground=secondary\n",
          "button \"← Back\"\n    spacer\n    button \"Continue →\" buttonStyle=borderedProminent"},
         {"1. Your Chat Hub Account", "Workspace path"}},
        {"step 3", [&] { click("Continue →"); },
         {"Step 3 of 3 · One chat hub", lit + "    shape shape=capsule " + lit + "    shape shape=capsule " + lit,
          "text \"3. Workspace & Turn On\" font=callout bold=true",
          "textField \"Workspace path\" value=\"" + workspace + "\" style=roundedBorder placeholder=true",
          "    vstack alignment=leading spacing=0 padding=10 background=quaternary@0.45/8\n"
          "      label \"Sandboxed to workspace via macOS Seatbelt (protects Desktop, Documents, Downloads, Mail & "
          "other apps).\" symbol=lock.shield font=caption foreground=secondary\n",
          "button \"← Back\"", "button \"Turn On Unified Pool\" buttonStyle=borderedProminent\n"},
         {"Continue →", "Setting up…", "foreground=red"}},
        // busy from another store action already turns the button.
        {"step 3 while busy", [&] { store.busy = true; },
         {"button \"Setting up…\" buttonStyle=borderedProminent disabled\n", "button \"← Back\"\n",
          "button \"Close\" buttonStyle=borderless\n"},
         {"Turn On Unified Pool"}},
        {"an error of the store", [&] {
             // Busy is cleared first, so the error is checked on an idle step 3. It has to stand
             // directly above the row of buttons, which is why the fragment runs on into that row.
             store.busy = false;
             store.errorMessage = std::string("workspace is not a folder");
         },
         {"  text \"workspace is not a folder\" font=caption foreground=red\n  hstack alignment=center spacing=8\n"
          "    button \"← Back\""},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The change must come before shown, which drains the queue and so dumps the tree built
        // from it.
        c.act();
        expectFragments(shown(), c.shown, c.absent);
    }
    // Going back and forth keeps the step's text; closing releases both.
    ui::type(*ui::findText(sheet(), "Workspace path"), "  /tmp/typed  ");
    // Two steps back reach step 1, where there is nothing to go back to and the button is gone.
    click("← Back");
    click("← Back");
    expectFragments(shown(), {"Step 1 of 3"}, {"← Back"});
    click("Continue →");
    click("Continue →");
    // The blanks at both ends are still there: moving between steps does not tidy the text.
    EXPECT_EQ(ui::findText(sheet(), "Workspace path")->value, "  /tmp/typed  ");
    click("Close");
    // The click clears the store's flag, but the sheet leaves with the next build. The queue is
    // run by hand here because sheet() would throw once nothing is presented.
    dispatcher.runUntilIdle();
    EXPECT_FALSE(store.showOnboarding);
    EXPECT_EQ(host.presentedSheet(), nullptr);
    store.showOnboarding = true;
    // Had the step outlived the sheet, this would show step 3, where it was closed.
    expectFragments(shown(), {"Step 1 of 3"}, {});
    click("Continue →");
    click("Continue →");
    EXPECT_EQ(ui::findText(sheet(), "Workspace path")->value, workspace);
}

TEST_F(PoolSheetsTest, AddAccountShowsItsChoosingWaitingDuplicateAndErrorStates) {
    // Set directly, not through the store's begin call, so the first case sees the sheet with no
    // profiles.
    store.showAddAccount = true;
    std::vector<BrowserProfile> eight;
    // Eight is two more than the sheet offers, so profiles 7 and 8 must be missing. Only the
    // second has a hint, which lets one case check a button with an e-mail line and one without.
    // No "Match" is expected even so, as there is no account yet to compare with.
    for (int n = 1; n <= 8; ++n) eight.push_back(profile(n, n == 2 ? std::optional<std::string>("two@example.com") : std::nullopt));
    // The ring is the stroke's width: 2 for the chosen colour, 0 for the others. Name and fill are
    // separate because they differ for most swatches, as with "emerald", which is filled green.
    auto swatch = [](const std::string& name, const std::string& fill, int ring) {
        return "shape id=\"" + name + "\" shape=circle fill=" + fill + " stroke=primary/" + std::to_string(ring) +
               " frame=16x16 onTap=true\n";
    };
    // As in the onboarding test the states add up, so a case that needs an earlier field empty has
    // to reset it in its own set.
    struct Case {
        std::string name;
        std::function<void()> set;
        std::vector<std::string> shown, absent;
    };
    const std::vector<Case> cases{
        {"fresh, no profiles", [] {},
         {"vstack alignment=leading spacing=14 padding=20 width=480\n",
          "text \"Add Claude Account to Pool\" font=headline\n",
          "text \"Credentials stay strictly local in macOS Keychain\" font=caption foreground=secondary\n",
          "button \"Close\" buttonStyle=borderless\n",
          "  hstack alignment=center spacing=10\n"
          "    textField \"Optional nickname (e.g. Work Overflow)\" value=\"\" style=roundedBorder placeholder=true\n"
          "    hstack alignment=center spacing=5\n      list\n        " +
              swatch("blue", "accent", 0) + "        " + swatch("emerald", "green", 2) + "        " +
              swatch("violet", "purple", 0) + "        " + swatch("amber", "orange", 0) + "        " +
              swatch("rose", "pink", 0) + "        " + swatch("cyan", "cyan", 0),
          "text \"Pick Incognito or a separate browser profile so you don't overwrite your primary Claude tab:\" "
          "font=caption foreground=secondary\n",
          "  button buttonStyle=borderedProminent fillWidth=true\n"
          "    hstack alignment=center spacing=8 padding=10 fillWidth=true\n"
          "      vstack alignment=leading spacing=2\n"
          "        text \"Open in Incognito / Private Window (Recommended)\" font=callout weight=semibold\n"
          "        text \"Clean session — never collides with your primary Claude tab\" font=caption "
          "foreground=white opacity=0.85\n"
          "      spacer\n      image symbol=arrow.up.right.square\n",
          "text \"Or Open in Browser\"", "button \"Default Browser\" id=\"default\"",
          "  button \"Print / Copy Sign-In Link Instead\" fillWidth=true\n"},
         {"Detected Browser Profiles", "grid columns", "Duplicate", "foreground=red", "progress", "Cancel"}},
        {"eight profiles: six buttons, in the store's order", [&] { store.browserProfiles = eight; },
         {"text \"Detected Browser Profiles\" font=caption bold=true foreground=secondary\n",
          "  grid columns=2 rowSpacing=8\n    list\n"
          "      button id=\"brave:Profile 1\" buttonStyle=plain\n"
          "        vstack alignment=leading spacing=2 padding=8 fillWidth=true background=quaternary@0.45/8\n"
          "          hstack alignment=center spacing=4\n"
          "            text \"Brave · Person 1\" font=caption weight=medium lineLimit=1\n"
          "      button id=\"brave:Profile 2\"",
          "            text \"Brave · Person 2\" font=caption weight=medium lineLimit=1\n"
          "          text \"two@example.com\" font=caption2 foreground=secondary lineLimit=1\n",
          "id=\"brave:Profile 6\""},
         {"id=\"brave:Profile 7\"", "id=\"brave:Profile 8\"", "Match"}},
        {"a duplicate hint: the box, no red text", [&] {
             // Takes the eight profiles away again. The expected fragment ends with the start of
             // the nickname row, which pins the box directly above it.
             store.browserProfiles = {};
             store.addAccountDuplicateHint = std::string("That account is Already Connected as Work.");
         },
         {"  vstack alignment=leading spacing=8 padding=10 fillWidth=true background=orange@0.12/8\n"
          "    label \"Duplicate Account Detected\" symbol=exclamationmark.triangle.fill font=caption bold=true "
          "foreground=orange\n"
          "    text \"That account is Already Connected as Work.\" font=caption foreground=secondary\n"
          "    button \"Retry in Incognito Window\" buttonStyle=borderedProminent controlSize=small\n"
          "  hstack alignment=center spacing=10\n"},
         {"foreground=red"}},
        {"an error: red text above the nickname row", [&] {
             // The hint and the error are separate fields of the store; with the hint cleared, the
             // orange box must go and the plain red line stand alone.
             store.addAccountDuplicateHint = std::nullopt;
             store.addAccountError = std::string("vl accounts failed");
         },
         {"  text \"vl accounts failed\" font=caption foreground=red\n  hstack alignment=center spacing=10\n"},
         {"Duplicate Account Detected"}},
        {"waiting in the browser", [&] {
             store.addAccountError = std::nullopt;
             // Waiting replaces the choices altogether, so the nickname, the strip and the link
             // button must be absent. It stays set for the next case, which adds just the
             // clipboard flag and gets the other pair of texts.
             store.addAccountWaiting = true;
         },
         {"  vstack alignment=center spacing=12 fillWidth=true paddingVertical=24\n"
          "    progress size=regular\n"
          "    text \"Waiting for browser sign-in to complete…\" font=callout weight=medium\n"
          "    text \"Finish logging in with the secondary Claude account in the browser window. Vellumar detects "
          "completion automatically — no code to copy or paste.\" font=caption foreground=secondary "
          "textAlignment=center\n"
          "    button \"Cancel\" controlSize=small\n"},
         {"Optional nickname", "Or Open in Browser", "Print / Copy"}},
        {"waiting on the copied link", [&] { store.addAccountUsedClipboard = true; },
         {"text \"Sign-in link copied to your clipboard\" font=callout weight=medium",
          "text \"Paste the copied link into any browser window on this Mac and authorize your secondary Claude "
          "account. Vellumar detects completion automatically — no code to copy or paste.\""},
         {"Waiting for browser", "Finish logging in"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        // The absent fragments matter as much as the shown ones: they catch a part left over from
        // the state before.
        expectFragments(shown(), c.shown, c.absent);
    }

    // A tap moves the ring; the colour and the nickname go with the sheet.
    store.addAccountWaiting = false;
    ui::tap(*ui::findIdentity(sheet(), "rose"));
    ui::type(*ui::findText(sheet(), "Optional nickname (e.g. Work Overflow)"), "Side");
    // Checks both swatches, since the old one has to lose its ring when the new one gains it.
    expectFragments(shown(), {swatch("rose", "pink", 2), swatch("emerald", "green", 0), "value=\"Side\""}, {});
    click("Close");
    dispatcher.runUntilIdle();
    EXPECT_FALSE(store.showAddAccount);
    EXPECT_EQ(host.presentedSheet(), nullptr);
    store.showAddAccount = true;
    // Emerald and an empty field are the presets, so neither the rose nor "Side" outlived the
    // sheet.
    expectFragments(shown(), {swatch("emerald", "green", 2), swatch("rose", "pink", 0), "value=\"\""}, {});
}

TEST_F(PoolSheetsTest, TheWindowShowsOneSheetAtATimeTheFirstInTreeOrder) {
    // The add-account flag is set first on purpose: onboarding still wins, so the place in the
    // tree decides and not the order in which the sheets were asked for.
    store.showAddAccount = true;
    store.showOnboarding = true;
    EXPECT_NE(ui::findText(sheet(), "Set Up Unified Claude Pool"), nullptr);
    // Closes onboarding alone. The other flag is still set, so the next build presents the waiting
    // sheet without a new request.
    click("Close");
    EXPECT_NE(ui::findText(sheet(), "Add Claude Account to Pool"), nullptr);  // the next, once it has gone
    // The identity confirms that the host presents the other sheet, not the first with new
    // content.
    EXPECT_EQ(host.presentedSheet()->identity, poolsheets::addAccountSheet);
}
