/*
 * Builds the menu panel from a model, an updater and recording services in a temporary home, then
 * compares its text dump or clicks its controls. Changes reach the panel through the observables
 * the host watches, and the dispatcher has to be drained before the tree shows them. Platform
 * actions, environment callbacks, pool refreshes and the update controller write to one shared
 * log, so a test can check the order between them. The table of model states skips the host and
 * builds the content directly.
 */
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/MenuContent.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "Vellumar/tests/DumpFragments.hpp"
#include "Vellumar/tests/FakeUpdateController.hpp"
#include "Vellumar/tests/RecordingCoordinator.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"
#include "VellumarKit/Setup/tests/FakeTool.hpp"

namespace {

using namespace platform;
using Status = kit::OnboardingStepStatus;

// The application side of the platform actions, logging into the same list as the update controller, so the
// order of an activation and a check shows.
class LoggingApplication final : public ui::Application {
public:
    explicit LoggingApplication(std::vector<std::string>& log) : log(log) {}
    void clearPasteboard() override { log.push_back("clearPasteboard"); }
    void setPasteboardString(const std::string& text) override { log.push_back("setPasteboardString " + text); }
    void activate() override { log.push_back("activate"); }
    void terminate() override { log.push_back("terminate"); }
    std::vector<std::string>& log;
};

// Declaration order matters both ways. The log comes first because the objects after it keep a
// reference to it or write to it through this; the host comes last, so it is destroyed before the
// model, the updater and the services it draws from.
struct MenuContentTest : AppFixture {
    std::vector<std::string> log;
    LoggingApplication application{log};
    ui::PlatformActions platform{*workspace, application};
    // Held by pointer so that a test can change env and build a new model before show(), as the
    // runner switch test does.
    std::unique_ptr<app::AppModel> model = std::make_unique<app::AppModel>(env);
    kit::PoolStore pools{dispatcher,
                         [this] {
                             // Notes whether credentials were loaded at the moment of the refresh.
                             // Loading them after the refresh would log signed out, which is how
                             // the test for showing the panel checks the order.
                             log.push_back(std::string("pools refresh, ") + (model->credentials->has_value() ? "signed in" : "signed out"));
                             return model->cliPath.get();
                         },
                         env.environment, env.home.string(), env.configHome, env.bundle, nullptr, {}};
    // A development build's updater, with updates off.
    std::unique_ptr<app::Updater> updater = makeUpdater(nlohmann::json::object());
    ui::Environment environment{.openSettings = [this] { log.push_back("openSettings"); },
                                .openWindow = [this](const std::string& id) { log.push_back("openWindow " + id); }};
    std::optional<app::MenuServices> services;
    std::unique_ptr<ui::Host> host;

    // An updater whose controller logs what it is asked into the same list.
    std::unique_ptr<app::Updater> makeUpdater(const nlohmann::json& info) {
        // The factory captures this and hands the controller a reference to log. An empty object
        // for info gives updates switched off, release() gives them switched on.
        auto made = std::make_unique<app::Updater>(
            dispatcher.main(), info, [this](update::UpdaterDelegate&) { return std::make_unique<FakeController>(log); });
        made->start();
        return made;
    }

    // Call this after replacing the model or the updater: the host is given the addresses of their
    // observables, which would be left pointing at destroyed objects. The services are filled
    // first because the build callback dereferences them.
    void show(app::PoolMenuSectionSlot section = {}) {
        services.emplace(app::MenuServices{*updater, pools, platform, std::move(section), {"dev@example.com"}});
        host = std::make_unique<ui::Host>(dispatcher.main(), std::vector<ui::Observable*>{&model->observable, &updater->observable},
                                          environment, [this](ui::BuildContext& context) {
                                              return app::MenuContent(*model, *services, context);
                                          });
    }
    // Drains the queue first, so changes made just before the call are already in the tree.
    std::string dump() {
        dispatcher.runUntilIdle();
        return ui::dump(host->tree());
    }
    // The returned node belongs to the host's present tree, so use it at once and look it up again
    // after a change. A title that is not found throws with the whole dump, which shows what the
    // panel held instead.
    const ui::Node& control(const std::string& title) {
        dispatcher.runUntilIdle();
        const ui::Node* node = ui::findText(host->tree(), title);
        if (!node) throw std::logic_error("no control " + title + " in\n" + ui::dump(host->tree()));
        return *node;
    }
    // Clicks the control and gives what was logged meanwhile.
    std::vector<std::string> click(const std::string& title) {
        // Cleared before control() drains the queue, so work left over from earlier steps would
        // appear in the result as well. Nothing is drained after the click, so what it merely
        // schedules has not run when the log is returned.
        log.clear();
        ui::click(control(title));
        return log;
    }
};

// Stays suspended for a virtual hour, which gives the Cancel button a sign-in task that is still
// pending when it is clicked.
platform::dispatch::Task<void> waitLong() { co_await platform::dispatch::sleep(std::chrono::hours(1)); }

}  // namespace

TEST_F(MenuContentTest, SignedOutThePanelInvitesToSignIn) {
    model->cliPath = std::string("/usr/local/bin/vl");
    // Fills the login line and the button title that the expected text below takes from the model.
    // The tool path set before it keeps the warning about a missing vl off the panel.
    model->refreshLoginItem();
    show();
    const std::string shown = dump();
    EXPECT_EQ(shown,
              "vstack alignment=leading spacing=8 padding=16 width=340\n"
              "  text \"Vellumar\" font=headline\n"
              "  divider\n"
              "  text \"Welcome to Vellumar\" font=title3 bold=true\n"
              "  text \"Sign in or create an account to set up Vellumar on this computer.\" font=caption "
              "foreground=secondary\n"
              "  button \"Sign in…\"\n"
              "  button \"Create an account…\"\n"
              "  divider\n"
              "  divider\n"
              "  list\n"  // no Finder locations
              "  list\n"  // no notices
              "  divider\n"
              "  hstack alignment=center spacing=8\n"
              "    text \"" + model->loginLine.get() + "\" font=caption foreground=secondary wrapping=true\n"
              "    spacer\n"
              "    button \"" + model->loginToggleTitle.get() + "\" font=caption\n"
              "  divider\n"
              "  label \"Updates are off in development builds.\" symbol=info.circle font=caption wrapping=true\n"
              "  hstack alignment=center spacing=8\n"
              "    button \"Check for Updates…\" disabled\n"
              "  divider\n"
              "  hstack alignment=center spacing=8\n"
              "    button \"Sign in…\"\n"
              "    spacer\n"
              "    button \"Settings…\"\n"
              "    button \"Quit\" shortcut=Ctrl+Q\n");
}

TEST_F(MenuContentTest, EachModelStateShowsItsBlocks) {
    using P = kit::RunnerPhase;
    // Step texts are shortened against this home folder, so the case for it has to build its paths
    // from here and not from the fixture's temporary home.
    const std::string home = kit::CLIDetector::realHome();
    const kit::Credentials dev{"vlc_t", "http://127.0.0.1:9", "u-1", "dev@example.com"};
    const kit::DeviceCode code{"dc", "WXYZ-1234", "http://127.0.0.1:9/device", std::nullopt, 600, 5};
    // Each fragment in shown must occur in the dump and none in absent may. Fragments carry their
    // indentation and often several lines, so they also pin down nesting and which rows stand
    // directly next to each other.
    struct Case {
        const char* name;
        std::function<void(app::AppModel&, app::Updater&)> set;
        std::vector<std::string> shown, absent;
        bool release = false;  // a release build's updater (updates on) instead of a development build's
    };
    const std::string welcome =
        "  divider\n"
        "  text \"Welcome to Vellumar\" font=title3 bold=true\n"
        "  text \"Sign in or create an account to set up Vellumar on this computer.\" font=caption foreground=secondary\n"
        "  button \"Sign in…\"\n"
        "  button \"Create an account…\"\n";
    const std::string approval = "  text \"In System Settings → General → Login Items & Extensions";
    // Stops before the status text, so each runner case appends its own summary and switch state
    // right after the spacer.
    const std::string runnerHeader =
        "  divider\n"
        "  vstack alignment=leading spacing=4\n"
        "    hstack alignment=center spacing=8\n"
        "      label \"GitHub Actions\" symbol=cpu font=caption bold=true\n"
        "      spacer\n";
    // Returns a closure that runs later, in the loop, so the account is captured by value; a
    // reference to the parameter would dangle by then.
    auto signedIn = [&](kit::Credentials account) {
        return [account](app::AppModel& m, app::Updater&) { m.credentials = account; };
    };
    auto runners = [&](std::function<void(kit::GitHubRunnerConfig&, kit::GitHubRunnersState&)> change) {
        return [dev, change](app::AppModel& m, app::Updater&) {
            m.credentials = dev;
            // Starts from the model's current settings and state and assigns both back whole, so a
            // case names just the fields it cares about. Signing in as dev comes first because the
            // runner block is shown only for an allowed e-mail address.
            kit::GitHubRunnerConfig config = m.runnerConfig.get();
            kit::GitHubRunnersState state = m.runnersState.get();
            change(config, state);
            m.runnerConfig = config;
            m.runnersState = state;
        };
    };
    // With the defaults this describes a run that stopped before it was complete, the state in
    // which Retry setup is offered. Steps left out of results are still drawn, as pending.
    auto steps = [](kit::OnboardingResults results, bool running = false, bool complete = false,
                    bool approvalNeeded = false) {
        return [=](app::AppModel& m, app::Updater&) {
            m.credentials = kit::Credentials{"vlc_t", "http://127.0.0.1:9", "u-1", "dev@example.com"};
            m.onboardingResults = results;
            m.onboardingRunning = running;
            m.onboardingComplete = complete;
            m.needsUserApproval = approvalNeeded;
        };
    };
    const Case cases[] = {
        {"signed out", [](app::AppModel&, app::Updater&) {},
         {"  text \"Vellumar\" font=headline\n" + welcome,
          "  hstack alignment=center spacing=8\n    button \"Sign in…\"\n    spacer\n"},
         {"Signed in as", "Sign out", "Confirm the code", "Finish setting up"}},
        {"a code waits while signed out: both blocks, no bottom sign button",
         [&](app::AppModel& m, app::Updater&) { m.signIn = app::AppModel::SignIn{code}; },
         {"  text \"Vellumar\" font=headline\n"
          "  divider\n"
          "  text \"Confirm the code WXYZ-1234 in your browser…\" font=caption\n"
          "  button \"Copy sign-in URL\"\n"
          "  button \"Cancel\"\n" + welcome,
          "  hstack alignment=center spacing=8\n    spacer\n    button \"Settings…\"\n"},
         {}},
        {"signed in", signedIn(dev),
         {"  text \"Vellumar\" font=headline\n"
          "  text \"Signed in as dev@example.com\" font=caption foreground=secondary\n"
          "  divider\n",
          "  hstack alignment=center spacing=8\n    button \"Sign out\"\n    spacer\n"},
         {"Welcome to Vellumar", "Sign in…"}},
        {"an empty e-mail shows the uid", signedIn({"vlc_t", "http://127.0.0.1:9", "u-42", ""}),
         {"text \"Signed in as u-42\""}, {}},
        {"the finish-setup prompt",
         [&](app::AppModel& m, app::Updater&) {
             m.credentials = dev;
             m.onboardingPrompt = true;
         },
         {"  divider\n"
          "  text \"Finish setting up Vellumar\" font=headline\n"
          "  text \"Vellumar.app will add its bundled vl command to ~/.local/bin, prepare ~/vl, then set up sync. "
          "Last, it turns on the Vellumar folder ~/CloudStorage/Vellumar-Vellumar, where you sync files in the file "
          "manager.\" font=caption "
          "foreground=secondary wrapping=true\n"
          "  button \"Install vl and finish setup\"\n"},
         {"Welcome to Vellumar"}},
        {"a step without a result looks like a pending one, and a stopped run can be retried",
         steps({{kit::OnboardingStep::cli, Status::complete("vl 1.4.3")},
                {kit::OnboardingStep::sync, Status::pending()}}),
         {"    label \"Install or update vl · vl 1.4.3\" symbol=checkmark.circle.fill id=\"cli\" font=caption "
          "wrapping=true\n"
          "    label \"Set up ~/vl\" symbol=circle id=\"root\" font=caption foreground=secondary\n"
          "    label \"Set up sync\" symbol=circle id=\"sync\" font=caption foreground=secondary\n"
          "    label \"Turn on the Vellumar folder\" symbol=circle id=\"finder\" font=caption foreground=secondary\n"
          "  button \"Retry setup\"\n"},
         {}},
        {"a running step, and no retry while running",
         steps({{kit::OnboardingStep::cli, Status::running()}}, true),
         {"    hstack id=\"cli\" alignment=center spacing=8\n"
          "      progress size=small\n"
          "      text \"Install or update vl\" font=caption\n"},
         {"Retry setup"}},
        {"step texts show ~/ for the home folder; a failure is red",
         steps({{kit::OnboardingStep::cli, Status::complete("Installed " + home + "/.local/bin/vl")},
                {kit::OnboardingStep::root, Status::failed("Can't create " + home + "/vl: denied")}}),
         {"label \"Install or update vl · Installed ~/.local/bin/vl\" symbol=checkmark.circle.fill",
          "label \"Set up ~/vl · Can't create ~/vl: denied\" symbol=exclamationmark.triangle.fill id=\"root\" "
          "font=caption foreground=red wrapping=true\n"},
         {home + "/"}},
        {"setup complete", steps({}, false, true),
         {"  divider\n  label \"Setup complete\" symbol=checkmark.circle.fill font=caption\n"}, {"Retry setup"}},
        {"approval needed: one step left, the request, and no live push line",
         [&](app::AppModel& m, app::Updater& u) {
             // Setup counts as complete here, yet the pending approval turns the finished label
             // into One step left. The push state is set to live to prove that the approval also
             // hides the Live line.
             steps({}, false, true, true)(m, u);
             m.pushState = kit::PushLinkState::live;
         },
         {"  divider\n  label \"One step left: turn on the Vellumar folder ~/CloudStorage/Vellumar-Vellumar\" symbol=exclamationmark.circle.fill "
          "font=caption wrapping=true\n",
          "  divider\n" + approval, "  button \"Open the Autostart Folder…\"\n"},
         {"Live"}},
        {"no approval request while the finish-setup prompt shows",
         [&](app::AppModel& m, app::Updater&) {
             m.credentials = dev;
             m.onboardingPrompt = true;
             m.needsUserApproval = true;
         },
         {}, {approval}},
        {"a live push line", [](app::AppModel& m, app::Updater&) { m.pushState = kit::PushLinkState::live; },
         {"  label \"Live\" symbol=bolt.horizontal.circle font=caption\n"}, {}},
        {"polling", [](app::AppModel& m, app::Updater&) { m.pushState = kit::PushLinkState::connecting; },
         {"  label \"Polling (every 2 min)\" symbol=clock.arrow.circlepath font=caption\n"}, {}},
        {"no tool: the warning, even signed out",
         [](app::AppModel& m, app::Updater&) { m.cliPath = std::nullopt; },
         {"  divider\n  label \"vl CLI will be installed during setup\" symbol=exclamationmark.triangle font=caption\n"},
         {}},
        {"locations with three lines of status, notices, and the message in four selectable lines",
         [](app::AppModel& m, app::Updater&) {
             m.domains = {{"ns-1", "Vellumar", "Synced 2 min ago"}};
             m.notices = {"Recovered 2 files"};
             m.message = std::string("Sign-in failed: no");
         },
         {"  list\n"
          "    vstack id=\"ns-1\" alignment=leading spacing=2\n"
          "      text \"Vellumar\" font=caption bold=true\n"
          "      text \"Synced 2 min ago\" font=caption foreground=secondary lineLimit=3\n"
          "  list\n"
          "    label \"Recovered 2 files\" symbol=info.circle id=\"Recovered 2 files\" font=caption wrapping=true\n"
          "  text \"Sign-in failed: no\" font=caption foreground=red lineLimit=4 selectable=true\n"},
         {}},
        {"the runner gate refuses the account", signedIn({"vlc_t", "http://127.0.0.1:9", "u-2", "other@example.com"}),
         {}, {"GitHub Actions"}},
        {"runners off: the header row alone",
         runners([](kit::GitHubRunnerConfig& config, kit::GitHubRunnersState&) { config.enabled = false; }),
         {runnerHeader +
          "      text \"Off\" font=caption2 foreground=secondary\n"
          "      toggle \"\" style=switch size=mini labelHidden=true off\n"
          "  divider\n"},
         {}},
        {"Linux off and macOS on: only the macOS line, then the broker's error",
         runners([](kit::GitHubRunnerConfig& config, kit::GitHubRunnersState& state) {
             config.enabled = true;
             config.linuxEnabled = false;
             config.macOSCPUs = 3;
             config.macOSPriority = kit::RunnerPriority::utility;
             state.macos.phase = {P::Idle{}};
             // Linux is switched off, so its failure text must not reach the panel; the summary in
             // the header comes from macOS alone, Idle giving Ready.
             state.linux.phase = {P::Failed{"hidden"}};
             state.brokerError = "broker down";
         }),
         {runnerHeader +
          "      text \"Ready\" font=caption2 foreground=secondary\n"
          "      toggle \"\" style=switch size=mini labelHidden=true on\n"
          "    hstack alignment=center spacing=4\n"
          "      image symbol=checkmark.circle.fill font=caption2 foreground=green\n"
          "      text \"macOS · Idle\" font=caption2 lineLimit=1\n"
          "      spacer\n"
          "      text \"3 CPU · utility\" font=caption2 foreground=secondary\n"
          "    text \"broker down\" font=caption2 foreground=red lineLimit=2\n"
          "  divider\n"},
         {"Linux ·"}},
        {"both platforms, each phase in its colour",
         runners([](kit::GitHubRunnerConfig& config, kit::GitHubRunnersState& state) {
             config.enabled = true;
             config.linuxCPUs = 2;
             config.linuxMemoryGB = 4;
             config.macOSCPUs = 1;
             config.macOSPriority = kit::RunnerPriority::background;
             // The running job decides the header summary, although macOS is paused. Linux is
             // described by CPUs and memory, 2 CPU · 4 GB, macOS by CPUs and priority, 1 CPU ·
             // background.
             state.linux.phase = {P::RunningJob{"build", {}}};
             state.macos.phase = {P::PausedBattery{}};
         }),
         {"      text \"Running build\" font=caption2 foreground=secondary\n",
          "      image symbol=bolt.circle.fill font=caption2 foreground=blue\n"
          "      text \"Linux · Running build\" font=caption2 lineLimit=1\n"
          "      spacer\n"
          "      text \"2 CPU · 4 GB\" font=caption2 foreground=secondary\n",
          "      image symbol=battery.25 font=caption2 foreground=orange\n"
          "      text \"macOS · Paused (battery)\" font=caption2 lineLimit=1\n"
          "      spacer\n"
          "      text \"1 CPU · background\" font=caption2 foreground=secondary\n"},
         {}},
        {"updates off: the reason and a disabled check", [](app::AppModel&, app::Updater&) {},
         {"  label \"Updates are off in development builds.\" symbol=info.circle font=caption wrapping=true\n"
          "  hstack alignment=center spacing=8\n"
          "    button \"Check for Updates…\" disabled\n"},
         {"Restart to Update"}},
        {"an update ready: its note, the install button and an enabled check",
         [](app::AppModel&, app::Updater& u) { u.noteUpdateReady([] {}, "2.1"); },
         {"  label \"Vellumar 2.1 is ready. It installs when Vellumar quits.\" symbol=arrow.down.circle.fill "
          "font=caption wrapping=true\n"
          "  hstack alignment=center spacing=8\n"
          "    button \"Restart to Update\"\n"
          "    button \"Check for Updates…\"\n"},
         {}, true},
    };
    // Declared outside the loop because the controllers keep a reference to it. It is separate
    // from log, and nothing in this test reads it.
    std::vector<std::string> controllerCalls;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::AppModel m(env);
        // Set before the case runs, so the missing-tool warning stays away by default and the case
        // that wants it can clear the path again.
        m.cliPath = std::string("/usr/local/bin/vl");
        app::Updater u(dispatcher.main(), c.release ? release() : nlohmann::json::object(), [&](update::UpdaterDelegate&) {
            return std::make_unique<FakeController>(controllerCalls);
        });
        u.start();
        c.set(m, u);
        app::MenuServices menu{u, pools, platform, {}, {"dev@example.com"}};
        // Without a host the content is built once from the state as it stands, so nothing has to
        // be drained before the dump.
        ui::BuildContext context{environment, {}};
        const std::string shown = ui::dump(app::MenuContent(m, menu, context));
        expectFragments(shown, c.shown, c.absent);
    }
}

TEST_F(MenuContentTest, ShowingThePanelLoadsTheCredentialsThenRefreshesThePools) {
    show();
    // Written after show(), and the next check finds no account: building the panel does not read
    // the file, appearing does.
    write(data() / "credentials.json", R"({"token": "vlc_t", "apiUrl": "http://127.0.0.1:9", "uid": "u-1", "email": "dev@example.com"})");
    EXPECT_EQ(dump().find("Signed in as"), std::string::npos);
    host->appear();
    EXPECT_TRUE(model->credentials->has_value());  // loaded at once
    dispatcher.runUntilIdle();
    EXPECT_EQ(log, std::vector<std::string>{"pools refresh, signed in"});
    EXPECT_NE(dump().find("text \"Signed in as dev@example.com\""), std::string::npos);
}

TEST_F(MenuContentTest, ThePanelFollowsTheUpdater) {
    // Replaced before show(), so that the host watches this updater. The later changes then redraw
    // the panel without touching the model.
    updater = makeUpdater(release());
    show();
    EXPECT_EQ(dump().find("Restart to Update"), std::string::npos);
    updater->noteUpdateReady([] {}, "2.1");
    EXPECT_NE(dump().find("    button \"Restart to Update\"\n"), std::string::npos);
    updater->clearPendingUpdate();
    EXPECT_EQ(dump().find("Restart to Update"), std::string::npos);
}

// One panel is led from a waiting sign-in code through signed in to signed out again. The order
// matters, because a step often sets up what the next one clicks.
TEST_F(MenuContentTest, EveryControlCallsWhatItSays) {
    using Calls = std::vector<std::string>;
    env.defaultAPIURL = "not an address";  // a sign-in stops at once and says why
    updater = makeUpdater(release());
    int installs = 0;
    updater->noteUpdateReady([&] { ++installs; }, "2.1");
    // The slot gets only a callback for its button. Clicking it shows what the menu puts behind
    // it: the ai-accounts window is opened, then the application is activated.
    app::PoolMenuSectionSlot section = [](kit::PoolStore&, std::function<void()> open) {
        return ui::Button("Open AI accounts…", std::move(open));
    };
    model->cliPath = std::string("/usr/local/bin/vl");
    model->refreshLoginItem();
    show(section);

    // Signed out, a code waiting.
    model->signIn = app::AppModel::SignIn{kit::DeviceCode{"dc", "WXYZ-1234", "http://127.0.0.1:9/device",
                                                          "http://127.0.0.1:9/device?code=WXYZ-1234", 600, 5}};
    // The address that already contains the code is copied, not the shorter one, and the
    // pasteboard is cleared before it is set.
    EXPECT_EQ(click("Copy sign-in URL"),
              (Calls{"clearPasteboard", "setPasteboardString http://127.0.0.1:9/device?code=WXYZ-1234"}));
    model->signInTask = platform::dispatch::spawn(dispatcher.main(), waitLong());
    click("Cancel");
    // Cancelling marks the task and ends the waiting state at once, but the coroutine itself
    // finishes only when the queue is drained.
    EXPECT_TRUE(model->signInTask.token().isCancelled());
    EXPECT_FALSE(model->signIn->waiting());
    dispatcher.runUntilIdle();
    EXPECT_TRUE(model->signInTask.isFinished());

    // The welcome block's "Sign in…" and the bottom row's both begin the sign-in.
    click("Sign in…");
    EXPECT_EQ(model->message.get(), "Sign-in failed: the server address is not a URL: not an address");
    // Both buttons give the same message, so it is cleared in between; otherwise the second check
    // would pass on the first one's text. The drain then brings the tree up to date before a node
    // is taken from it.
    model->message = std::nullopt;
    dispatcher.runUntilIdle();
    // Searching from the last child skips the welcome block, whose button has the same title.
    const ui::Node& bottom = host->tree().children.back();
    ui::click(*ui::find(bottom, ui::Kind::button, "Sign in…"));
    EXPECT_EQ(model->message.get(), "Sign-in failed: the server address is not a URL: not an address");

    click("Create an account…");
    EXPECT_EQ(workspace->opened(), Calls{"http://127.0.0.1:8431/login"});

    // Signed in: both set-up buttons start the onboarding (each run is cancelled at once here).
    FakeTool{}.write(home / "Vellumar.app" / "Resources" / "cli" / "vl", home / "vl.log");
    model->credentials = kit::Credentials{"vlc_t", "http://127.0.0.1:9", "u-1", "dev@example.com"};
    model->onboardingPrompt = true;
    click("Install vl and finish setup");
    EXPECT_TRUE(model->onboardingRunning.get());
    EXPECT_FALSE(model->onboardingPrompt.get());
    // Retry setup is not offered while a run is active, so this one is cancelled and drained
    // first. The failed result set afterwards brings the step list and its retry button onto the
    // panel.
    model->onboardingTask.cancel();
    dispatcher.runUntilIdle();
    ASSERT_FALSE(model->onboardingRunning.get());
    model->onboardingResults = {{kit::OnboardingStep::cli, Status::failed("no")}};
    click("Retry setup");
    EXPECT_TRUE(model->onboardingRunning.get());
    model->onboardingTask.cancel();
    dispatcher.runUntilIdle();

    EXPECT_EQ(click("Open AI accounts…"), (Calls{"openWindow ai-accounts", "activate"}));

    const std::string lineBefore = model->loginLine;
    click(model->loginToggleTitle);
    EXPECT_EQ(loginService->calls, Calls{"register"});
    EXPECT_NE(model->loginLine.get(), lineBefore);  // the lines were refreshed
    model->loginNeedsApproval = true;
    click("Allow…");
    EXPECT_EQ(workspace->settingsOpened(), 1);

    // The log holds both sides, so this proves that the application is activated before the check
    // starts.
    EXPECT_EQ(click("Check for Updates…"), (Calls{"activate", "check"}));
    click("Restart to Update");
    EXPECT_EQ(installs, 1);

    EXPECT_EQ(click("Settings…"), Calls{"openSettings"});
    EXPECT_EQ(click("Quit"), Calls{"terminate"});
    EXPECT_EQ(*control("Quit").property("shortcut"), "Ctrl+Q");

    // Until now the credentials were assigned directly to the model. The file is needed to see
    // both halves of signing out: the model forgets them at once, and the file is gone once the
    // queue is drained.
    write(data() / "credentials.json", R"({"token": "vlc_t", "apiUrl": "http://127.0.0.1:9", "uid": "u-1", "email": "dev@example.com"})");
    click("Sign out");
    EXPECT_FALSE(model->credentials->has_value());
    dispatcher.runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(data() / "credentials.json"));
}

TEST_F(MenuContentTest, TheRunnerSwitchAppliesACopyOfTheSettingsWithoutARestart) {
    auto coordinator = std::make_shared<RecordingCoordinator>();
    env.runnerAllowedEmails = {"dev@example.com"};
    env.runnerFactory = [&](const kit::RunnerFactoryInputs&) { return kit::RunnerParts{coordinator, nullptr}; };
    // The fixture's model was built before these settings were changed, so a new one is made from
    // them, and before show() so that the host watches it.
    model = std::make_unique<app::AppModel>(env);
    model->credentials = kit::Credentials{"vlc_t", "http://127.0.0.1:9", "u-1", "dev@example.com"};
    model->startRunners();
    show();
    dispatcher.runUntilIdle();
    // Drops whatever starting the runners logged, so the check below sees the switch's calls
    // alone.
    coordinator->calls.clear();
    const kit::GitHubRunnerConfig before = model->runnerConfig;
    const ui::Node* toggle = ui::find(host->tree(), ui::Kind::toggle, "");
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isOn);
    ui::setToggle(*toggle, true);
    dispatcher.runUntilIdle();
    // The exact list rules out a restart: besides the apply and the broker call there must be no
    // other call.
    EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"apply enabled", "broker " + before.repo}));
    kit::GitHubRunnerConfig expected = before;
    expected.enabled = true;
    EXPECT_EQ(model->runnerConfig.get(), expected);  // only the switch changed
    // Looked up again, since the tree was rebuilt and the earlier pointer may no longer be valid.
    EXPECT_TRUE(ui::find(host->tree(), ui::Kind::toggle, "")->isOn);
}
