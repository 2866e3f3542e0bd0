/*
 * Checks the views as trees of nodes, with no window or widgets. A test builds a view, mostly
 * inside a host that observes the model, changes the model, drains the dispatcher so that the tree
 * is rebuilt, and compares the tree's text dump with the expected one. Clicks are made on nodes,
 * and their effects are read from the recording workspace, application, login service and update
 * controller. In each test the model is declared before the host, because the host's body refers
 * to it and must be gone first.
 */
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/ApprovalRequest.hpp"
#include "Vellumar/MenuRows.hpp"
#include "Vellumar/OnboardingSettings.hpp"
#include "Vellumar/SettingsRootView.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "Vellumar/tests/DumpFragments.hpp"
#include "Vellumar/tests/FakeUpdateController.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"

namespace {

using namespace platform;
using Status = kit::OnboardingStepStatus;

// application stands before platform, which is built on it; what the views ask of the desktop can
// then be read from application and workspace.
struct ViewsTest : AppFixture {
    ui::RecordingApplication application;
    ui::PlatformActions platform{*workspace, application};
};

TEST_F(ViewsTest, TheApprovalRequestAddsTheLoginSentenceOnlyWhileTheLoginItemNeedsApproval) {
    app::AppModel model(env);
    ui::Host host(dispatcher.main(), {&model.observable}, {},
                  [&](ui::BuildContext&) { return app::ApprovalRequest(model, platform); });
    // Each expected piece is a full dump line with its line break, so joining the pieces gives the
    // exact dump and an extra node would fail the comparison.
    const std::string fileProvider =
        "text \"In System Settings → General → Login Items & Extensions, click the info button next to File "
        "Providers and turn on Vellumar. It can't sync files in Finder until then.\" font=caption wrapping=true\n";
    const std::string login =
        "text \"To start Vellumar at login, also turn it on under Open at Login.\" font=caption wrapping=true\n";
    const std::string button = "button \"Open the Autostart Folder…\"\n";

    model.loginNeedsApproval = false;
    dispatcher.runUntilIdle();
    EXPECT_EQ(ui::dump(host.tree()), fileProvider + button);
    // The login sentence has to appear between the two existing nodes, not at the end.
    model.loginNeedsApproval = true;
    dispatcher.runUntilIdle();
    EXPECT_EQ(ui::dump(host.tree()), fileProvider + login + button);

    ui::click(*ui::findText(host.tree(), "Open the Autostart Folder…"));
    // The button must go through the workspace's settings request and not open an address, hence
    // the empty list checked next.
    EXPECT_EQ(workspace->settingsOpened(), 1);
    EXPECT_TRUE(workspace->opened().empty());
}

TEST_F(ViewsTest, TheLoginRowAsksForApprovalOrTogglesTheItemThenRefreshesItsLine) {
    app::AppModel model(env);
    ui::Host host(dispatcher.main(), {&model.observable}, {},
                  [&](ui::BuildContext&) { return app::LoginItemRow(model, platform); });
    model.refreshLoginItem();
    // Set after the refresh, which may change this flag, so the row starts with the toggle
    // whatever the refresh found.
    model.loginNeedsApproval = false;
    dispatcher.runUntilIdle();
    const auto lineBefore = model.loginLine.get();
    // The pointer leads into the host's current tree, so it is used before the next drain, which
    // may rebuild that tree.
    const auto* toggle = ui::find(host.tree(), ui::Kind::button, model.loginToggleTitle);
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(*toggle->property("font"), "caption");
    ui::click(*toggle);
    // The call and the new line are checked without draining the dispatcher first: the click
    // toggles the item and refreshes the model directly. The drain below is needed just for the
    // tree to show the new line.
    EXPECT_EQ(loginService->calls, (std::vector<std::string>{"register"}));
    EXPECT_NE(model.loginLine.get(), lineBefore);  // refreshed after the toggle
    dispatcher.runUntilIdle();
    EXPECT_NE(ui::dump(host.tree()).find("text \"" + model.loginLine.get() + "\" font=caption foreground=secondary"),
              std::string::npos);

    // While approval is needed, "Allow…" takes the toggle's place, and clicking it opens the
    // system settings instead of calling the login service.
    model.loginNeedsApproval = true;
    dispatcher.runUntilIdle();
    EXPECT_EQ(ui::find(host.tree(), ui::Kind::button, model.loginToggleTitle), nullptr);
    ui::click(*ui::findText(host.tree(), "Allow…"));
    EXPECT_EQ(workspace->settingsOpened(), 1);
}

// Each case makes its own updater, from off to idle to an update waiting, and compares the whole
// block before clicking the buttons that the case enables.
TEST_F(ViewsTest, TheUpdateBlockFollowsTheUpdaterState) {
    std::vector<std::string> controllerCalls;
    // The factory passes on a reference to controllerCalls, so the list must outlive the updaters
    // and is emptied for each case.
    auto make = [&](platform::update::UpdaterDelegate&) { return std::make_unique<FakeController>(controllerCalls); };
    struct Case {
        const char* name;
        bool release;
        bool ready;
        std::string dump;
    };
    // The dump indents children by two spaces under their stack, and the state changes both the
    // label and the buttons: idle has no label, ready adds a restart button before the check
    // button.
    const Case cases[] = {
        {"off", false, false,
         "label \"Updates are off in development builds.\" symbol=info.circle font=caption wrapping=true\n"
         "hstack alignment=center spacing=8\n"
         "  button \"Check for Updates…\" disabled\n"},
        {"idle", true, false,
         "hstack alignment=center spacing=8\n"
         "  button \"Check for Updates…\"\n"},
        {"ready", true, true,
         "label \"Vellumar 2.1 is ready. It installs when Vellumar quits.\" symbol=arrow.down.circle.fill "
         "font=caption wrapping=true\n"
         "hstack alignment=center spacing=8\n"
         "  button \"Restart to Update\"\n"
         "  button \"Check for Updates…\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controllerCalls.clear();
        application.calls.clear();
        int installs = 0;
        // Release information turns updates on; the empty object leaves them off, which gives the
        // disabled button of the first case.
        app::Updater updater(dispatcher.main(), c.release ? release() : nlohmann::json::object(), make);
        updater.start();
        // The update is announced after the start and before the block is built. The block is made
        // here without a host, so it would not follow a later change of the updater.
        if (c.ready) updater.noteUpdateReady([&] { ++installs; }, "2.1");
        auto tree = app::UpdateBlock(updater, platform);
        EXPECT_EQ(ui::dump(tree), c.dump);
        if (c.ready) {
            ui::click(*ui::findText(tree, "Restart to Update"));
            // The restart button must run the handler given to noteUpdateReady, exactly once.
            EXPECT_EQ(installs, 1);
        }
        // The development case is left out because its check button is disabled.
        if (c.release) {
            // Drops what starting the updater may have recorded, so that "check" must be the
            // single call caused by the click.
            controllerCalls.clear();
            ui::click(*ui::findText(tree, "Check for Updates…"));
            // The application's calls were not cleared after the restart click, so in the ready
            // case this also shows that restarting does not activate the application, while
            // checking does so once.
            EXPECT_EQ(application.calls, (std::vector<std::string>{"activate"}));
            EXPECT_EQ(controllerCalls, (std::vector<std::string>{"check"}));
        }
    }
}

TEST_F(ViewsTest, CreateAnAccountOpensTheLoginPageOfTheWebSiteWhenItsAddressParses) {
    EXPECT_EQ(app::createAccountURL(), "http://127.0.0.1:8431/login");  // the loopback devserver by default
    ui::click(app::CreateAccountButton(platform));
    // This address doesn't parse, so the click must open nothing: two clicks leave one entry in
    // the list.
    ui::click(app::CreateAccountButton(platform, "not a web address/login"));
    EXPECT_EQ(workspace->opened(), (std::vector<std::string>{"http://127.0.0.1:8431/login"}));
}

// Two hosts are used because the slot is fixed in each body: the first has an empty slot and
// renders nothing, the second has one that supplies a button.
TEST_F(ViewsTest, ThePoolSectionIsEmptyUntilRegisteredAndItsRequestOpensThePoolsWindow) {
    kit::PoolStore store(dispatcher, [] { return std::optional<std::string>(); }, env.environment, env.home.string(),
                         env.configHome, env.bundle, nullptr, {});
    std::vector<std::string> windows;
    ui::Host host(dispatcher.main(), {}, {.openSettings = {}, .openWindow = [&](const std::string& id) { windows.push_back(id); }},
                  [&](ui::BuildContext& context) { return app::PoolSection({}, store, context, platform); });
    EXPECT_EQ(ui::dump(host.tree()), "");

    // The slot decides what is shown and gets a ready-made open action. PoolSection supplies that
    // action, which activates the application and asks for the window "ai-accounts".
    app::PoolMenuSectionSlot section = [](kit::PoolStore&, std::function<void()> open) {
        return ui::Button("Open AI accounts…", std::move(open));
    };
    ui::Host registered(dispatcher.main(), {}, {.openSettings = {}, .openWindow = [&](const std::string& id) { windows.push_back(id); }},
                        [&](ui::BuildContext& context) { return app::PoolSection(section, store, context, platform); });
    ui::click(*ui::findText(registered.tree(), "Open AI accounts…"));
    EXPECT_EQ(windows, (std::vector<std::string>{"ai-accounts"}));
    EXPECT_EQ(application.calls, (std::vector<std::string>{"activate"}));
}

// The account changes under one host, from signed out to refused to allowed and back, while a
// counter tells how often the runner pane's state is made.
TEST_F(ViewsTest, SettingsShowTheRunnerTabOnlyForAnAllowedAccountAndKeepItsPaneStateAcrossRebuilds) {
    app::AppModel model(env);
    const std::set<std::string> allowed{"runner@example.com"};
    int states = 0;
    app::SettingsSlots slots{
        .runnerPane = [](app::AppModel&, app::RunnerPaneState& state, ui::PlatformActions&,
                         ui::BuildContext&) { return ui::Text(state.extraLabelsText); },
        .makeRunnerPaneState =
            [&] {
                ++states;
                return app::RunnerPaneState{.draft = {}, .extraLabelsText = "first", .initialized = false, .showLogs = false};
            }};
    ui::Host host(dispatcher.main(), {&model.observable}, {}, [&](ui::BuildContext& context) {
        return app::SettingsRootView(model, allowed, context, platform, slots);
    });
    // Changes to the model wait in the dispatcher, so each look at the tree drains it first.
    auto shown = [&] {
        dispatcher.runUntilIdle();
        return ui::dump(host.tree());
    };
    // Just the first line of the set-up form. It opens the dump when the pane stands alone, and
    // follows the first tab's line, four spaces in, when there are tabs.
    const std::string pane = "form padding=20 width=520\n";
    EXPECT_TRUE(shown().starts_with(pane));  // signed out: the set-up pane alone
    model.credentials = kit::Credentials{"t", "http://127.0.0.1:1", "u1", "someone@example.com"};
    EXPECT_TRUE(shown().starts_with(pane));  // refused by the gate
    // The pane's state must not be made for an account that the gate refuses.
    EXPECT_EQ(states, 0);

    model.credentials = kit::Credentials{"t", "http://127.0.0.1:1", "u2", " Runner@Example.com"};
    const std::string tabs = shown();
    EXPECT_TRUE(tabs.starts_with("tabView width=580\n"
                                 "  tab \"General\" symbol=gearshape\n"
                                 "    " + pane))
        << tabs;
    EXPECT_TRUE(tabs.ends_with("  tab \"GitHub Actions\" symbol=cpu\n"
                               "    text \"first\"\n"))
        << tabs;
    // Two changes that have nothing to do with the runner pane, made to force a rebuild. If the
    // state were made anew with it, the counter would reach 2 and a user's unsaved edits would be
    // lost.
    model.loginLine = "changed";
    model.needsUserApproval = true;
    shown();
    EXPECT_EQ(states, 1);

    // Signing out removes the tabs again under the same host, leaving the set-up pane alone.
    model.credentials = std::nullopt;
    EXPECT_TRUE(shown().starts_with(pane));
}

TEST_F(ViewsTest, TheSetUpPaneListsTheStepsAndRunsTheSetup) {
    app::AppModel model(env);
    ui::Host host(dispatcher.main(), {&model.observable}, {},
                  [&](ui::BuildContext&) { return app::OnboardingSettings(model, platform); });
    auto shown = [&] {
        dispatcher.runUntilIdle();
        return ui::dump(host.tree());
    };
    // Builds the three dump lines of one step: the stack six spaces in, then its title, a spacer
    // and the result, eight spaces in. The result is passed as dump text, so a row may end in a
    // text or in a progress indicator.
    auto row = [](const char* id, const char* title, const std::string& result) {
        return std::string("      hstack id=\"") + id + "\" alignment=center spacing=8\n" + "        text \"" + title +
               "\"\n        spacer\n        " + result + "\n";
    };
    const std::string notRun = "text \"Not run\" foreground=secondary";
    // The complete dump is compared once, in the first state; the cases below look for fragments,
    // so a change of layout shows up here.
    EXPECT_EQ(shown(),
              "form padding=20 width=520\n"
              "  section \"Vellumar setup\"\n"
              "    text \"Install or update vl, prepare ~/vl if it is missing, set up sync, then turn on the Vellumar "
              "folder ~/CloudStorage/Vellumar-Vellumar.\" wrapping=true\n"
              "    list\n" +
                  row("cli", "Install or update vl", notRun) + row("root", "Set up ~/vl", notRun) +
                  row("sync", "Set up sync", notRun) + row("finder", "Turn on the Vellumar folder", notRun) +
                  "    button \"Run setup\" disabled\n");  // signed out

    // The real home folder, not the fixture's, because the pane shortens paths against it: a
    // completed step's <home>/.local/bin/vl is shown as ~/.local/bin/vl.
    const std::string home = kit::CLIDetector::realHome();
    const kit::Credentials dev{"t", "http://127.0.0.1:1", "u1", "dev@example.com"};
    struct Case {
        const char* name;
        std::function<void()> set;
        // Fragments that the dump must contain, and fragments that it must not.
        std::vector<std::string> shown, absent;
    };
    const std::string approval = "In System Settings → General";
    const std::string login = "To start Vellumar at login";
    // Unlike a sequence of states, these cases are independent: the loop resets the model before
    // each, so a case sets just what differs from a signed-in account that has never run the
    // setup.
    const Case cases[] = {
        {"signed in, never run", [] {}, {"    button \"Run setup\"\n"}, {"disabled", approval}},
        {"complete: run again", [&] { model.onboardingComplete = true; }, {"    button \"Run setup again\"\n"}, {}},
        {"running: the step's indicator, the button disabled",
         [&] {
             // The results are replaced as a whole and leave out the sync step, which must still
             // be listed, as "Not run".
             model.onboardingRunning = true;
             model.onboardingResults = {{kit::OnboardingStep::cli, Status::complete("vl 1.4.3")},
                                        {kit::OnboardingStep::root, Status::running()}};
         },
         {row("root", "Set up ~/vl", "progress size=small"), "    button \"Run setup\" disabled\n",
          row("sync", "Set up sync", notRun)},
         {}},
        {"a completed step shortened, a failed one unchanged in red",
         [&] {
             // Both messages contain the home folder, but only the completed one is shortened; a
             // failure keeps its full path so that the error reads as it was reported.
             model.onboardingResults = {
                 {kit::OnboardingStep::cli, Status::complete("Linked " + home + "/.local/bin/vl")},
                 {kit::OnboardingStep::root, Status::failed("Can't create " + home + "/vl")}};
         },
         {row("cli", "Install or update vl", "text \"Linked ~/.local/bin/vl\" foreground=secondary"),
          row("root", "Set up ~/vl", "text \"Can't create " + home + "/vl\" foreground=red")},
         {}},
        {"approval needed: the request without the login sentence",
         [&] { model.needsUserApproval = true; }, {"    text \"" + approval, "    button \"Open the Autostart Folder…\"\n"},
         {login}},
        {"approval and the login item: both sentences",
         [&] {
             // Both flags are needed for the login sentence, as the case before shows by leaving
             // the second one off.
             model.needsUserApproval = true;
             model.loginNeedsApproval = true;
         },
         {approval, "    text \"" + login}, {}},
        {"no request while another step runs",
         [&] {
             // Approval concerns the Finder step, so the request stays hidden while sync is
             // running, although the flag is already set.
             model.needsUserApproval = true;
             model.onboardingRunning = true;
             model.onboardingResults = {{kit::OnboardingStep::sync, Status::running()}};
         },
         {}, {approval}},
        {"the request while the Finder step waits for it",
         [&] {
             // Same flags as in the case before; the running step alone makes the difference,
             // since the Finder step can't finish without the approval.
             model.needsUserApproval = true;
             model.onboardingRunning = true;
             model.onboardingResults = {{kit::OnboardingStep::finder, Status::running()}};
         },
         {approval}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every field that a case may touch is put back before set() runs; a new case that changes
        // another field must add it here, or its value carries over into the next one.
        model.credentials = dev;
        model.onboardingComplete = false;
        model.onboardingRunning = false;
        model.needsUserApproval = false;
        model.loginNeedsApproval = false;
        model.onboardingResults = app::AppModel::pendingSteps();
        c.set();
        const std::string dump = shown();
        expectFragments(dump, c.shown, c.absent);
    }

    // Without a bundled tool the run stops at once and says so.
    model.onboardingRunning = false;
    // The last case left the setup running and its button disabled. The drain rebuilds the tree
    // with the button enabled, and it reads "Run setup" because the loop reset onboardingComplete.
    shown();
    ui::click(*ui::findText(host.tree(), "Run setup"));
    // Read straight from the model with no drain in between, so the run must have failed within
    // the click itself.
    EXPECT_EQ(model.message.get(), "The bundled vl CLI is missing. Reinstall Vellumar.app or contact Vellumar support.");
}

}  // namespace
