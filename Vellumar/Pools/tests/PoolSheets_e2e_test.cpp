// The onboarding and add-account sheets' controls, worked through the test API on a test window, start the
// real flows against vl-fake as "vl" first on the store's PATH: the command each choice runs, the waiting
// states, cancels that end the tool's whole tree, the duplicate box and its retry, and the set-up's workspace.

#include <gtest/gtest.h>

#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/Pools/tests/FakeStoreFixture.hpp"
#include "Vellumar/Pools/tests/SheetsWindow.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"

namespace {

using namespace vellumar;
using namespace vellumar::kit;
namespace ui = platform::ui;
using Words = std::vector<std::string>;

// Helpers look a control up in the presented sheet by its text and act on it, as a user would; the
// tests then wait with settle for what the tool's run does to the store.
struct PoolSheetsE2E : poolsheets::SheetsE2E {
    // As a member of the derived struct it is built after the base's dispatcher, store and pool,
    // which its arguments and lambda use, and is destroyed before them.
    ui::Host host{dispatcher.main(), {&store.observable}, {},
                  [this](ui::BuildContext& context) { return poolsheets::SheetsWindow(store, context, pool.browsers); }};

    // The presented sheet's content after the queued rebuilds; null when none is presented.
    const ui::Node* sheet() {
        // A change to the store only queues a rebuild, so without draining the queue first the
        // answer would describe the tree from before the change.
        dispatcher.virtual_.runUntilIdle();
        const ui::Node* presented = host.presentedSheet();
        return presented ? &presented->children.front() : nullptr;
    }
    std::string shown() { return sheet() ? ui::dump(*sheet()) : std::string("(no sheet)"); }
    void click(const std::string& text) {
        // A missing button throws instead of using ASSERT, because inside a case's lambda ASSERT
        // would leave just the lambda and the test would go on; the exception ends the whole test
        // and carries the dump.
        const ui::Node* button = sheet() ? ui::findButton(*sheet(), text) : nullptr;
        if (!button) throw std::logic_error("no button " + text + " in\n" + shown());
        ui::click(*button);
    }
    // Needs a presented sheet that holds the field. The text replaces what the field held, it is
    // not added to it.
    void type(const std::string& field, const std::string& text) { ui::type(*ui::findText(*sheet(), field), text); }
    bool shows(const std::string& text) { return sheet() && ui::allTexts(*sheet()).find(text) != std::string::npos; }
    // As shows, built at once without running the main queue, where a run's result may already wait.
    bool showsNow(const std::string& text) {
        host.rebuild();
        const ui::Node* presented = host.presentedSheet();
        return presented && ui::allTexts(*presented).find(text) != std::string::npos;
    }
    void openAddAccount() {
        store.beginAddAccount();
        // Assigned after the begin call, so it replaces the list the store holds by then. The
        // button reads "Brave · Side", while the command gets the id and the folder: --browser
        // brave --profile "Profile 2".
        store.browserProfiles = {{"Brave", "brave", "Profile 2", "Side", std::nullopt}};
    }
};

// The field is looked up by its placeholder, so this must match the sheet's wording exactly.
const std::string nickname = "Optional nickname (e.g. Work Overflow)";

}  // namespace

TEST_F(PoolSheetsE2E, EachAddChoiceRunsAddWithItsOptionsAndTheToolsSnapshotClosesTheSheet) {
    struct Case {
        std::string name;
        std::function<void()> choose;
        Words command;
    };
    // Where no swatch is tapped the command still carries the preset colour, emerald. The second
    // case expects it right after the first chose rose, so a colour kept from one opening to the
    // next would fail here.
    const std::vector<Case> cases{
        {"rose, then incognito",
         [&] {
             // A swatch is a bare shape without text, so it is found by its identity.
             ui::tap(*ui::findIdentity(*sheet(), "rose"));
             click("Open in Incognito / Private Window (Recommended)");
         },
         {"add", "--color", "rose", "--incognito"}},
        {"a profile", [&] { click("Brave · Side"); },
         {"add", "--color", "emerald", "--browser", "brave", "--profile", "Profile 2"}},
        {"Default Browser", [&] { click("Default Browser"); }, {"add", "--color", "emerald", "--browser", "default"}},
        {"Brave of the strip", [&] { click("Brave"); }, {"add", "--color", "emerald", "--browser", "brave"}},
        {"a nickname, then the link",
         [&] {
             // Blanks and the line break at both ends are trimmed and the inner blank stays, so
             // the name reaches the tool as the single argument "Work Overflow".
             type(nickname, "  Work Overflow \n");
             click("Print / Copy Sign-In Link Instead");
         },
         {"add", "--color", "emerald", "--name", "Work Overflow", "--print-url"}},
        {"a nickname of blanks", [&] {
             // Trimmed to nothing, the nickname drops the --name option altogether instead of
             // passing an empty value.
             type(nickname, "   ");
             ui::tap(*ui::findIdentity(*sheet(), "cyan"));
             click("Default Browser");
         },
         {"add", "--color", "cyan", "--browser", "default"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, since every completed run adds an account to the same pool.
        const std::size_t accounts = pool.pool().accounts.size();
        openAddAccount();
        ASSERT_NE(sheet(), nullptr);
        c.choose();
        // The unscripted tool may finish at once, and shows would drain the queue and could find
        // the sheet already closed. The command's last word picks the waiting text: --print-url
        // means the copied link, the rest mean the browser.
        EXPECT_TRUE(showsNow(c.command.back() == "--print-url" ? "Sign-in link copied to your clipboard"
                                                            : "Waiting for browser sign-in to complete…"))
            << shown();
        ASSERT_TRUE(settle([&] { return !store.showAddAccount; }));  // the tool's snapshot closed it
        EXPECT_EQ(pool.lastCommand(), c.command);
        EXPECT_EQ(sheet(), nullptr);
        EXPECT_EQ(store.snapshot->accounts.size(), accounts + 1);
    }
}

TEST_F(PoolSheetsE2E, CancelCloseAndEscapeWhileWaitingEndTheToolAndItsChildAndNothingOfTheRunShows) {
    for (const std::string control : {"Cancel", "Close", "Escape"}) {
        SCOPED_TRACE(control);
        // The tool prints a snapshot as it is terminated: it must not be applied.
        fake.script({{"tool", {{"add", {{"fault", "waitSignIn"}, {"printOnTerm", true}}}}}});
        // Entries of earlier rounds stay in the log, so this round waits for three more than it
        // found, and the same mark tells waitersTerminated where its own entries begin.
        const std::size_t before = fake.logged("waiting").size();
        openAddAccount();
        click("Default Browser");
        // The cancel must come after the processes have reported that they wait; sooner, there
        // might be no child yet and the check for its end would prove nothing.
        ASSERT_TRUE(settle([&] { return fake.logged("waiting").size() == before + 3; }));
        ASSERT_TRUE(shows("Waiting for browser sign-in to complete…"));
        if (control == "Escape")
            ui::dismiss(*host.presentedSheet());  // the sheet goes with the next build, and the run with it
        else
            click(control);
        dispatcher.virtual_.runUntilIdle();
        EXPECT_TRUE(pool.waitersTerminated(before));  // the tool and its child both got SIGTERM
        // The checks below are that nothing arrived, which means something only once the run has
        // fully ended and its late output has had its chance.
        ASSERT_TRUE(settle([&] { return !store.hasWorkInFlight(); }));
        EXPECT_FALSE(store.addAccountWaiting);
        EXPECT_EQ(store.addAccountError.get(), std::nullopt);
        EXPECT_NE(store.snapshot->host, "printed-after-sigterm");
        // Cancel ends the run and returns to the choices; Close and Escape take the sheet away
        // too.
        EXPECT_EQ(store.showAddAccount, control == "Cancel");
        if (control == "Cancel") {
            EXPECT_FALSE(shows("Waiting for browser")) << shown();
            EXPECT_TRUE(shows("Print / Copy Sign-In Link Instead"));
        } else {
            EXPECT_EQ(sheet(), nullptr);
        }
    }
}

TEST_F(PoolSheetsE2E, AnAlreadyConnectedFailureShowsTheDuplicateBoxAndItsRetryStartsAnIncognitoRun) {
    fake.script({{"tool", {{"add", {{"fault", "exit"}, {"stderr", "That Claude account is Already Connected as Work."}}}}}});
    openAddAccount();
    click("Default Browser");
    ASSERT_TRUE(settle([&] { return shows("Duplicate Account Detected"); })) << shown();
    EXPECT_TRUE(shows("That Claude account is Already Connected as Work."));
    // The message goes to the box alone: the store's error stays empty, so the same words don't
    // appear a second time in red.
    EXPECT_EQ(store.addAccountError.get(), std::nullopt);
    EXPECT_EQ(shown().find("foreground=red"), std::string::npos);

    // This script holds the run at sign-in, so the waiting state lasts and can be checked with
    // shows, which drains the queue.
    fake.script({{"tool", {{"add", {{"fault", "waitSignIn"}}}}}});
    click("Retry in Incognito Window");
    EXPECT_FALSE(shows("Duplicate Account Detected"));
    EXPECT_TRUE(shows("Waiting for browser sign-in to complete…"));
    // The retry keeps the colour but swaps the browser choice: --incognito stands where the failed
    // run had --browser default.
    ASSERT_TRUE(settle([&] { return pool.lastCommand() == Words{"add", "--color", "emerald", "--incognito"}; }));
    // Back to the choices, where the next step finds its button.
    click("Cancel");

    // Any other failure is the red line.
    fake.script({{"tool", {{"add", {{"fault", "exit"}, {"stderr", "sign-in timed out"}}}}}});
    click("Default Browser");
    ASSERT_TRUE(settle([&] { return store.addAccountError->has_value(); }));
    EXPECT_NE(shown().find("foreground=red"), std::string::npos) << shown();
    EXPECT_FALSE(shows("Duplicate Account Detected"));
}

TEST_F(PoolSheetsE2E, OnboardingHandsTheTypedWorkspaceToSetUpAndShowsAFailureOnStepThree) {
    const std::string workspace = CLIDetector::realHome() + "/vl";
    store.showOnboarding = true;
    click("Continue →");
    click("Continue →");
    EXPECT_EQ(ui::findText(*sheet(), "Workspace path")->value, workspace);

    // A failure: the red line on step 3, the typed text kept.
    fake.script({{"tool", {{"setup", {{"fault", "exit"}, {"stderr", "workspace must be an absolute path"}}}}}});
    // Unlike the nickname, the workspace is passed on as typed: three blanks reach the tool as
    // three blanks, neither trimmed nor replaced by the preset, and the refusal comes from the
    // tool.
    type("Workspace path", "   ");
    click("Turn On Unified Pool");
    EXPECT_TRUE(shows("Setting up…"));
    ASSERT_TRUE(settle([&] { return !store.busy; }));
    EXPECT_EQ(pool.lastCommand(), (Words{"setup", "--workspace", "   "}));
    EXPECT_TRUE(store.showOnboarding);
    // Matching text, font and colour as one fragment proves that this very line is red, not just
    // some line of the sheet.
    EXPECT_NE(shown().find("text \"workspace must be an absolute path\" font=caption foreground=red"), std::string::npos)
        << shown();
    EXPECT_TRUE(shows("Step 3 of 3"));
    EXPECT_TRUE(shows("Turn On Unified Pool"));

    // Typed text survives going back; the set-up gets it unchanged and its snapshot closes the sheet.
    fake.script(nlohmann::json::object());
    type("Workspace path", " /tmp/pool ws ");
    click("← Back");
    click("← Back");
    EXPECT_TRUE(shows("Step 1 of 3"));
    click("Continue →");
    click("Continue →");
    EXPECT_EQ(ui::findText(*sheet(), "Workspace path")->value, " /tmp/pool ws ");
    click("Turn On Unified Pool");
    ASSERT_TRUE(settle([&] { return !store.showOnboarding; }));
    EXPECT_EQ(pool.lastCommand(), (Words{"setup", "--workspace", " /tmp/pool ws "}));
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_TRUE(store.snapshot->installed);
    EXPECT_EQ(store.snapshot->workspace, std::optional<std::string>(" /tmp/pool ws "));

    // A reopened sheet starts again.
    store.showOnboarding = true;
    EXPECT_TRUE(shows("Step 1 of 3"));
    click("Continue →");
    click("Continue →");
    // The preset is back although the snapshot now names " /tmp/pool ws ": the typed text went
    // with the sheet, and the field does not start from the pool's current workspace.
    EXPECT_EQ(ui::findText(*sheet(), "Workspace path")->value, workspace);
}
