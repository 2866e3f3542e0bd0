#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/ApprovalRequest.hpp"
#include "Vellumar/MenuRows.hpp"
#include "Vellumar/SettingsRootView.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "Vellumar/tests/FakeUpdateController.hpp"

namespace {

using namespace platform;

struct ViewsTest : AppFixture {
    ui::RecordingApplication application;
    ui::PlatformActions platform{*workspace, application};
};

TEST_F(ViewsTest, TheApprovalRequestAddsTheLoginSentenceOnlyWhileTheLoginItemNeedsApproval) {
    app::AppModel model(env);
    ui::Host host(dispatcher.main(), {&model.observable}, {},
                  [&](ui::BuildContext&) { return app::ApprovalRequest(model, platform); });
    const std::string fileProvider =
        "text \"In System Settings → General → Login Items & Extensions, click the info button next to File "
        "Providers and turn on Vellumar. It can't sync files in Finder until then.\" font=caption wrapping=true\n";
    const std::string login =
        "text \"To start Vellumar at login, also turn it on under Open at Login.\" font=caption wrapping=true\n";
    const std::string button = "button \"Open System Settings…\"\n";

    model.loginNeedsApproval = false;
    dispatcher.runUntilIdle();
    EXPECT_EQ(ui::dump(host.tree()), fileProvider + button);
    model.loginNeedsApproval = true;
    dispatcher.runUntilIdle();
    EXPECT_EQ(ui::dump(host.tree()), fileProvider + login + button);

    ui::click(*ui::findText(host.tree(), "Open System Settings…"));
    EXPECT_EQ(workspace->settingsOpened(), 1);
    EXPECT_TRUE(workspace->opened().empty());
}

TEST_F(ViewsTest, TheLoginRowAsksForApprovalOrTogglesTheItemThenRefreshesItsLine) {
    app::AppModel model(env);
    ui::Host host(dispatcher.main(), {&model.observable}, {},
                  [&](ui::BuildContext&) { return app::LoginItemRow(model, platform); });
    model.refreshLoginItem();
    model.loginNeedsApproval = false;
    dispatcher.runUntilIdle();
    const auto lineBefore = model.loginLine.get();
    const auto* toggle = ui::find(host.tree(), ui::Kind::button, model.loginToggleTitle);
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(*toggle->property("font"), "caption");
    ui::click(*toggle);
    EXPECT_EQ(loginService->calls, (std::vector<std::string>{"register"}));
    EXPECT_NE(model.loginLine.get(), lineBefore);  // refreshed after the toggle
    dispatcher.runUntilIdle();
    EXPECT_NE(ui::dump(host.tree()).find("text \"" + model.loginLine.get() + "\" font=caption foreground=secondary"),
              std::string::npos);

    model.loginNeedsApproval = true;
    dispatcher.runUntilIdle();
    EXPECT_EQ(ui::find(host.tree(), ui::Kind::button, model.loginToggleTitle), nullptr);
    ui::click(*ui::findText(host.tree(), "Allow…"));
    EXPECT_EQ(workspace->settingsOpened(), 1);
}

TEST_F(ViewsTest, TheUpdateBlockFollowsTheUpdaterState) {
    std::vector<std::string> controllerCalls;
    auto make = [&](platform::update::UpdaterDelegate&) { return std::make_unique<FakeController>(controllerCalls); };
    struct Case {
        const char* name;
        bool release;
        bool ready;
        std::string dump;
    };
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
        app::Updater updater(c.release ? release() : nlohmann::json::object(), make);
        updater.start();
        if (c.ready) updater.noteUpdateReady([&] { ++installs; }, "2.1");
        auto tree = app::UpdateBlock(updater, platform);
        EXPECT_EQ(ui::dump(tree), c.dump);
        if (c.ready) {
            ui::click(*ui::findText(tree, "Restart to Update"));
            EXPECT_EQ(installs, 1);
        }
        if (c.release) {
            controllerCalls.clear();
            ui::click(*ui::findText(tree, "Check for Updates…"));
            EXPECT_EQ(application.calls, (std::vector<std::string>{"activate"}));
            EXPECT_EQ(controllerCalls, (std::vector<std::string>{"check"}));
        }
    }
}

TEST_F(ViewsTest, CreateAnAccountOpensTheLoginPageOfTheWebSiteWhenItsAddressParses) {
    EXPECT_EQ(app::createAccountURL(), "http://127.0.0.1:8431/login");  // the loopback devserver by default
    ui::click(app::CreateAccountButton(platform));
    ui::click(app::CreateAccountButton(platform, "not a web address/login"));
    EXPECT_EQ(workspace->opened(), (std::vector<std::string>{"http://127.0.0.1:8431/login"}));
}

TEST_F(ViewsTest, StatusLinesFollowTheModel) {
    app::AppModel model(env);
    struct Case {
        const char* name;
        std::function<void()> set;
        std::vector<std::string> shown, absent;
    };
    const std::string live = "label \"Live\" symbol=bolt.horizontal.circle font=caption\n";
    const std::string warning = "label \"vl CLI will be installed during setup\" symbol=exclamationmark.triangle font=caption\n";
    const Case cases[] = {
        {"live push", [&] { model.pushState = kit::PushLinkState::live; }, {live}, {}},
        {"polling",
         [&] { model.pushState = kit::PushLinkState::connecting; },
         {"label \"Polling (every 2 min)\" symbol=clock.arrow.circlepath font=caption\n"},
         {}},
        {"approval needed hides a live push line",
         [&] {
             model.pushState = kit::PushLinkState::live;
             model.needsUserApproval = true;
         },
         {},
         {"Live"}},
        {"no tool shows the warning while signed out", [&] { model.cliPath = std::nullopt; }, {"divider\n" + warning}, {}},
        {"a found tool shows none", [&] { model.cliPath = std::string("/usr/local/bin/vl"); }, {}, {warning}},
        {"message in red, four lines, selectable",
         [&] { model.message = std::string("Sign-in failed: the server said no."); },
         {"text \"Sign-in failed: the server said no.\" font=caption foreground=red lineLimit=4 selectable=true\n"},
         {}},
        {"locations by namespace, three lines of status",
         [&] {
             model.domains = {{"ns-1", "Vellumar", "Synced 2 min ago"}, {"ns-2", "Work", "Waiting for approval"}};
             model.notices = {"Recovered 2 files"};
         },
         {"vstack id=\"ns-1\" alignment=leading spacing=2\n"
          "    text \"Vellumar\" font=caption bold=true\n"
          "    text \"Synced 2 min ago\" font=caption foreground=secondary lineLimit=3\n"
          "  vstack id=\"ns-2\"",
          "label \"Recovered 2 files\" symbol=info.circle id=\"Recovered 2 files\" font=caption wrapping=true\n"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model.pushState = kit::PushLinkState::stopped;
        model.needsUserApproval = false;
        model.cliPath = std::string("/usr/local/bin/vl");
        model.message = std::nullopt;
        model.domains = {};
        model.notices = {};
        c.set();
        auto shown = ui::dump(app::StatusLines(model));
        for (const auto& fragment : c.shown) EXPECT_NE(shown.find(fragment), std::string::npos) << fragment << "\n" << shown;
        for (const auto& fragment : c.absent) EXPECT_EQ(shown.find(fragment), std::string::npos) << fragment << "\n" << shown;
    }
}

TEST_F(ViewsTest, ThePoolSectionIsEmptyUntilRegisteredAndItsRequestOpensThePoolsWindow) {
    kit::PoolStore store(dispatcher.main(), [] { return std::optional<std::string>(); });
    std::vector<std::string> windows;
    ui::Host host(dispatcher.main(), {}, {.openSettings = {}, .openWindow = [&](const std::string& id) { windows.push_back(id); }},
                  [&](ui::BuildContext& context) { return app::PoolSection({}, store, context, platform); });
    EXPECT_EQ(ui::dump(host.tree()), "");

    app::PoolMenuSection section = [](kit::PoolStore&, std::function<void()> open) {
        return ui::Button("Open AI accounts…", std::move(open));
    };
    ui::Host registered(dispatcher.main(), {}, {.openSettings = {}, .openWindow = [&](const std::string& id) { windows.push_back(id); }},
                        [&](ui::BuildContext& context) { return app::PoolSection(section, store, context, platform); });
    ui::click(*ui::findText(registered.tree(), "Open AI accounts…"));
    EXPECT_EQ(windows, (std::vector<std::string>{"ai-accounts"}));
    EXPECT_EQ(application.calls, (std::vector<std::string>{"activate"}));
}

TEST_F(ViewsTest, SettingsShowTheRunnerTabOnlyForAnAllowedAccountAndKeepItsPaneStateAcrossRebuilds) {
    app::AppModel model(env);
    const std::set<std::string> allowed{"runner@example.com"};
    int states = 0;
    app::SettingsSlots slots{
        .runnerPane = [](app::AppModel&, app::RunnerPaneState& state) { return ui::Text(state.extraLabelsText); },
        .makeRunnerPaneState =
            [&] {
                ++states;
                return app::RunnerPaneState{.draft = {}, .extraLabelsText = "first", .initialized = false, .showLogs = false};
            }};
    ui::Host host(dispatcher.main(), {&model.observable}, {}, [&](ui::BuildContext& context) {
        return app::SettingsRootView(model, allowed, context, ui::Text("set-up pane"), slots);
    });
    const std::string alone = "text \"set-up pane\"\n";
    EXPECT_EQ(ui::dump(host.tree()), alone);  // signed out
    model.credentials = kit::Credentials{"t", "http://127.0.0.1:1", "u1", "someone@example.com"};
    dispatcher.runUntilIdle();
    EXPECT_EQ(ui::dump(host.tree()), alone);  // refused by the gate
    EXPECT_EQ(states, 0);

    model.credentials = kit::Credentials{"t", "http://127.0.0.1:1", "u2", " Runner@Example.com"};
    dispatcher.runUntilIdle();
    EXPECT_EQ(ui::dump(host.tree()),
              "tabView width=580\n"
              "  tab \"General\" symbol=gearshape\n"
              "    text \"set-up pane\"\n"
              "  tab \"GitHub Actions\" symbol=cpu\n"
              "    text \"first\"\n");
    model.loginLine = "changed";
    model.needsUserApproval = true;
    dispatcher.runUntilIdle();
    EXPECT_EQ(states, 1);

    model.credentials = std::nullopt;
    dispatcher.runUntilIdle();
    EXPECT_EQ(ui::dump(host.tree()), alone);
}

}  // namespace
