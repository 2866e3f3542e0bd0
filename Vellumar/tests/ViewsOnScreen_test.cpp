// The application's panel and settings on a display of the test's own, in several model states: the widgets
// mirror the nodes, a screenshot reads as the panel's lines in order, and a real click reaches the model.

#include <gtest/gtest.h>

#include "Platform/UI/Qt/Renderer.hpp"
#include "Platform/UI/Qt/testing/DisplaySuite.hpp"
#include "Platform/UI/Qt/testing/Mirror.hpp"
#include "Platform/UI/Qt/testing/Ocr.hpp"
#include "Platform/UI/Qt/testing/Pointer.hpp"
#include "Platform/UI/Query.hpp"
#include <QLineEdit>
#include <QScrollArea>
#include <QSpinBox>
#include <QToolButton>

#include "Vellumar/AppModel.hpp"
#include "Vellumar/GitHubRunnerSettingsView.hpp"
#include "Vellumar/MenuContent.hpp"
#include "Vellumar/SettingsRootView.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "Vellumar/tests/FakeUpdateController.hpp"
#include "Vellumar/tests/RecordingCoordinator.hpp"

namespace {

using namespace platform;
namespace screen = platform::ui::qt::testing;

// Members are built in the order written and destroyed in reverse, and that order matters:
// platform takes application, pools and updater use what stands above them, and view goes before
// the host it renders. A test that needs another model may replace it, but must do so before
// calling show(), which hands the host the address of the current model's observable.
struct ViewsOnScreen : AppFixture {
    // The display is started once for the suite; its outcome is kept in the static started, and
    // SetUp passes it to requireDisplay before each test.
    static void SetUpTestSuite() { started = screen::startDisplay(); }
    static void TearDownTestSuite() { screen::stopDisplay(); }
    void SetUp() override { screen::requireDisplay(started); }
    static inline screen::DisplayStart started;

    // Shared by the fake update controller and the two environment callbacks, so a test looks at
    // the last entry rather than the whole list.
    std::vector<std::string> log;
    ui::RecordingApplication application;
    ui::PlatformActions platform{*workspace, application};
    std::unique_ptr<app::AppModel> model = std::make_unique<app::AppModel>(env);
    // The CLI path is read through the model pointer at the time of the call, so the store follows
    // a model that a test puts in later.
    kit::PoolStore pools{dispatcher, [this] { return model->cliPath.get(); }, env.environment, env.home.string(),
                         env.configHome, env.bundle, nullptr, {}};
    // Built by a lambda that runs on the spot, because the updater must also be started before a
    // view reads it. The empty object stands for a development build, in which updates are off.
    std::unique_ptr<app::Updater> updater = [this] {
        auto made = std::make_unique<app::Updater>(dispatcher.main(), nlohmann::json::object(),
                                                   [this](update::UpdaterDelegate&) { return std::make_unique<FakeController>(log); });
        made->start();
        return made;
    }();
    ui::Environment environment{.openSettings = [this] { log.push_back("openSettings"); },
                                .openWindow = [this](const std::string& id) { log.push_back("openWindow " + id); }};
    const std::set<std::string> allowed{"dev@example.com"};
    std::optional<app::MenuServices> services;
    std::unique_ptr<ui::Host> host;
    std::unique_ptr<ui::qt::RenderedView> view;

    // Drops the old view first, since it was built on the host that the next line replaces. The
    // host observes both the model and the updater, so a change in either can rebuild the tree. A
    // failed ASSERT_TRUE leaves this function alone: the calling test goes on, without
    // settleScreen having run.
    void show(ui::Host::Body body) {
        view.reset();
        host = std::make_unique<ui::Host>(dispatcher.main(), std::vector<ui::Observable*>{&model->observable, &updater->observable},
                                          environment, std::move(body));
        view = std::make_unique<ui::qt::RenderedView>(*host);
        ASSERT_TRUE(screen::showWindow(view->widget()));
        settleScreen();
    }
    // The services live in the fixture because the body captures this and reads them again at each
    // rebuild, long after showMenu has returned.
    void showMenu() {
        services.emplace(app::MenuServices{*updater, pools, platform, {}, allowed});
        show([this](ui::BuildContext& context) { return app::MenuContent(*model, *services, context); });
    }
    void showSettings() {
        show([this](ui::BuildContext& context) { return app::SettingsRootView(*model, allowed, context, platform, {}); });
    }
    // The dispatcher goes first: its queued work carries model changes into the tree and the
    // widgets, and the Qt events that this causes are then handled in the same call. The other way
    // round, a screenshot could show the state before the change.
    void settleScreen() {
        dispatcher.runUntilIdle();
        QCoreApplication::processEvents();
    }
    // grab() renders the widget itself instead of copying the display's pixels, so nothing lying
    // over the window gets into the text.
    std::vector<std::string> read() { return screen::ocrLines(view->widget()->grab().toImage()); }
};

// Its address is the one in allowed, so signing in with it also opens the parts kept for allowed
// accounts.
const kit::Credentials dev{"vlc_t", "http://127.0.0.1:9", "u-1", "dev@example.com"};

}  // namespace

// One panel stays open throughout, and the model is changed beneath it, so the test covers updates
// of existing widgets as well as the first rendering.
TEST_F(ViewsOnScreen, ThePanelShowsEachModelState) {
    model->cliPath = std::string("/usr/local/bin/vl");
    model->refreshLoginItem();
    showMenu();
    struct Case {
        const char* name;
        std::function<void()> set;
        std::vector<std::string> lines;  // read from the screen, top to bottom
    };
    // The cases run in order on the same model and build on one another: the runner block relies
    // on the credentials set in the case before it, and the last case clears them. The expected
    // lines are a selection in order, not the full text; the last case, for example, leaves out
    // "Create an account…".
    const Case cases[] = {
        {"signed out", [] {}, {"Vellumar", "Welcome to Vellumar", "Sign in…", "Create an account…", "Settings…", "Quit"}},
        {"signed in, with a location, a notice and a message",
         [&] {
             model->credentials = dev;
             model->domains = {{"ns-1", "Personal", "Synced 2 min ago"}};
             model->notices = {"Recovered 2 files"};
             model->message = std::string("Sign-in failed: no");
         },
         {"Vellumar", "Signed in as dev@example.com", "Personal", "Synced 2 min ago", "Recovered 2 files",
          "Sign-in failed: no", "Sign out", "Settings…", "Quit"}},
        {"the runner block",
         [&] {
             // The configuration is edited as a copy and assigned back whole, so the model takes
             // both flags in one change.
             kit::GitHubRunnerConfig config = model->runnerConfig.get();
             config.enabled = true;
             config.linuxEnabled = true;
             model->runnerConfig = config;
         },
         {"Signed in as dev@example.com", "GitHub Actions", "Linux", "Sign out", "Quit"}},
        {"signed out again", [&] {
             // The location, the notice and the runner configuration stay in the model; clearing
             // the credentials is enough to bring the welcome text back.
             model->credentials = std::nullopt;
             model->message = std::nullopt;
         },
         {"Vellumar", "Welcome to Vellumar", "Sign in…", "Quit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        settleScreen();
        EXPECT_TRUE(screen::mirrors(host->tree(), view->widget()));
        // The width must be the same in all the cases, so a long message or the runner block can't
        // stretch the panel.
        EXPECT_EQ(view->widget()->findChild<QWidget*>(QStringLiteral("vstack"))->width(), 340);
        // Without OCR the test still compares widgets with nodes and checks the width; only the
        // reading of the text falls away.
        if (screen::ocrAvailable()) {
            EXPECT_TRUE(screen::linesInOrder(read(), c.lines));
        }
    }
}

TEST_F(ViewsOnScreen, AClickOnThePanelReachesItsAction) {
    if (!screen::pointerAvailable()) GTEST_SKIP() << "xdotool is not installed";
    showMenu();
    screen::clickAt(screen::findWidget(view->widget(), ui::Kind::button, "Settings…"));
    // The click arrives as a window system event some time later, so the test polls for it. The
    // check for an empty log comes first because back() on an empty vector is undefined.
    ASSERT_TRUE(screen::processEventsUntil([&] { return !log.empty() && log.back() == "openSettings"; }));
}

TEST_F(ViewsOnScreen, TheSettingsShowTheRunnerTabOnlyForAnAllowedAccount) {
    showSettings();
    EXPECT_TRUE(screen::mirrors(host->tree(), view->widget()));
    // Signed out, there is no gate to pass and so no tabs: the set-up pane stands alone and the
    // lookup finds no widget.
    EXPECT_FALSE(screen::findWidget(view->widget(), ui::Kind::tabView, ""));
    if (screen::ocrAvailable()) {
        // "Run setup" waits for a sign-in: a disabled button's faint title is not read.
        EXPECT_TRUE(screen::linesInOrder(read(), {"Vellumar setup", "Install or update vl", "Not run", "Set up sync",
                                                  "Turn on the Vellumar folder"}));
    }
    // The same window gains the tabs through a rebuild. "Run setup" can now be expected in the
    // text, since signing in enables the button.
    model->credentials = dev;
    settleScreen();
    EXPECT_TRUE(screen::mirrors(host->tree(), view->widget()));
    EXPECT_TRUE(screen::findWidget(view->widget(), ui::Kind::tabView, ""));
    if (screen::ocrAvailable()) {
        EXPECT_TRUE(screen::linesInOrder(read(), {"General", "GitHub Actions", "Vellumar setup", "Run setup"}));
    }
}

// Drives the runner pane from real input to the recorded calls: a toggle, typed labels, a key
// press on the CPU limit, the log section, then the restart button. The steps depend on one
// another, as the final check expects the labels and the CPU limit entered earlier.
TEST_F(ViewsOnScreen, TheRunnerPaneAnswersPointerAndKeys) {
    if (!screen::pointerAvailable()) GTEST_SKIP() << "xdotool is not installed";
    // Shared, because the factory hands it over as part of the runner while the test goes on
    // reading the calls it records.
    auto coordinator = std::make_shared<RecordingCoordinator>();
    // The entries from here to the factory must be in env before the new model is made below; the
    // fixture's own model was built without them.
    env.runnerAllowedEmails = allowed;
    // These values come back in the texts checked later: 8 in "of 8 cores", linux and x64 in the
    // labels preview.
    env.hostResources = [] { return kit::HostResources(8, 16, kit::RunnerArch::x64, "linux"); };
    env.runnerFactory = [&](const kit::RunnerFactoryInputs& inputs) {
        coordinator->publish = inputs.onStateChange;
        return kit::RunnerParts{coordinator, nullptr};
    };
    // The stored sign-in has to be in place before start(), and carries the address that
    // runnerAllowedEmails admits.
    write(data() / "credentials.json",
          R"({"token": "vlc_t", "apiUrl": "http://127.0.0.1:9", "uid": "u1", "email": "dev@example.com"})");
    model = std::make_unique<app::AppModel>(env);
    model->start({"vellumar", "--disable-finder"});
    settleScreen();
    // Set after the start has settled, so that start-up work can't overwrite it. A configured
    // broker with one active target gives the line "Connected (1 repos/orgs · persistent)".
    kit::GitHubRunnersState runners;
    runners.brokerConfig.emplace();
    runners.brokerConfig->configured = true;
    runners.activeTargets = {kit::GitHubRunnerTarget("acme/widget")};
    model->runnersState = runners;
    // Points at the pane state kept by the host's build context and is set again at each build, so
    // the test can read the draft that the widgets edit.
    app::RunnerPaneState* state = nullptr;
    show([&](ui::BuildContext& context) {
        state = &context.state.of<app::RunnerPaneState>("pane", app::initialRunnerPaneState);
        return app::GitHubRunnerSettingsView(*model, *state, platform, context);
    });
    // show() doesn't do this, so it is called here; settling afterwards brings the resulting
    // changes to the widgets before they are compared.
    host->appear();
    settleScreen();
    EXPECT_TRUE(screen::mirrors(host->tree(), view->widget()));
    auto* form = qobject_cast<QScrollArea*>(view->widget()->findChild<QWidget*>(QStringLiteral("form")));
    ASSERT_NE(form, nullptr);
    // A real click needs a position on the screen, so a widget outside the scrolled view is
    // brought in first. The events are processed before returning so that clickAt finds it at its
    // new place.
    auto reach = [&](QWidget* widget) {
        form->ensureWidgetVisible(widget);
        QCoreApplication::processEvents();
        return widget;
    };
    // Each poll also drains the dispatcher. Qt events alone would deliver the input but not the
    // queued work that follows from it.
    auto until = [&](const std::function<bool()>& done) {
        return screen::processEventsUntil([&] {
            dispatcher.runUntilIdle();
            return done();
        });
    };
    // Searches the whole list, as other calls may have been recorded before or after the one
    // awaited.
    auto applied = [&](const std::string& call) {
        return std::find(coordinator->calls.begin(), coordinator->calls.end(), call) != coordinator->calls.end();
    };

    screen::clickAt(reach(screen::findWidget(view->widget(), ui::Kind::toggle, "Allow this Mac to run GitHub Actions")));
    ASSERT_TRUE(until([&] { return applied("apply enabled"); }));

    // The widget found for the node is a wrapper; the click has to go to the line edit inside it
    // to give it the keyboard focus.
    QWidget* labels = screen::findWidget(view->widget(), ui::Kind::textField, "Extra labels (comma-separated, optional)");
    ASSERT_NE(labels, nullptr);
    screen::clickAt(reach(labels->findChild<QLineEdit*>()));
    screen::typeText("gpu, arm");
    const std::string preview = "Labels: self-hosted, linux, x64, vellumar, vellumar-linux, gpu, arm";
    // Waiting for the preview in the tree proves the whole way from key press to draft to rebuild:
    // "gpu, arm" is split at the comma, trimmed and put after the other labels.
    ASSERT_TRUE(until([&] { return ui::findText(host->tree(), preview) != nullptr; }));

    // Taken before the key press, so the test needs no fixed default: if the draft starts at 4,
    // one Up must give 5 and the text "5 of 8 cores".
    const std::int64_t cpus = state->draft.linuxCPUs;
    QWidget* cpu = screen::findWidget(view->widget(), ui::Kind::stepper, "CPU limit");
    ASSERT_NE(cpu, nullptr);
    screen::clickAt(reach(cpu->findChild<QSpinBox*>()));
    screen::pressKeys("Up");
    ASSERT_TRUE(until([&] { return state->draft.linuxCPUs == cpus + 1; }));
    EXPECT_NE(ui::findText(host->tree(), std::to_string(cpus + 1) + " of 8 cores"), nullptr);

    QWidget* logs = screen::findWidget(view->widget(), ui::Kind::disclosureGroup, "Recent Runner Logs");
    ASSERT_NE(logs, nullptr);
    screen::clickAt(reach(logs->findChild<QToolButton*>()));
    ASSERT_TRUE(until([&] { return state->showLogs; }));
    settleScreen();
    EXPECT_TRUE(screen::mirrors(host->tree(), view->widget()));

    // Emptied so that the call awaited next can come from this click alone. The applied
    // configurations are not cleared, which is why the last one is read below.
    coordinator->calls.clear();
    screen::clickAt(reach(screen::findWidget(view->widget(), ui::Kind::button, "Apply & Restart Runners")));
    ASSERT_TRUE(until([&] { return applied("apply enabled restart"); }));
    EXPECT_EQ(coordinator->applied.back().extraLabels, (std::vector<std::string>{"vellumar", "gpu", "arm"}));
    EXPECT_EQ(coordinator->applied.back().linuxCPUs, cpus + 1);

    if (screen::ocrAvailable()) {
        settleScreen();
        // The whole form, also what lies outside its scrolled view; the small coloured lines are read from
        // their own widgets, enlarged in grey.
        EXPECT_TRUE(screen::linesInOrder(screen::ocrLines(form->widget()->grab().toImage()),
                                         {"Server GitHub App broker", "Sync Repos", "Enable Linux runner", "CPU limit",
                                          std::to_string(cpus + 1) + " of 8 cores", "Recent Runner Logs"}));
        // Small coloured text is hard for OCR. Tripling both sides turns a line of 200 by 14
        // pixels into 600 by 42, and grey removes the colour.
        auto enlarged = [](QWidget* widget) {
            QImage shot = widget->grab().toImage();
            return shot.scaled(shot.size() * 3, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                .convertToFormat(QImage::Format_Grayscale8);
        };
        const std::string broker = "Connected (1 repos/orgs \u00b7 persistent)";
        QWidget* line = screen::findWidget(view->widget(), ui::Kind::label, broker);
        ASSERT_NE(line, nullptr);
        // The full text serves to find the widget, but the reading is compared up to "orgs", so
        // the result doesn't depend on how the small middle dot is recognised.
        EXPECT_TRUE(screen::linesInOrder(screen::ocrLines(enlarged(line)), {"Connected (1 repos/orgs"}));
        QWidget* labelsLine = screen::findWidget(view->widget(), ui::Kind::text, preview);
        ASSERT_NE(labelsLine, nullptr);
        EXPECT_TRUE(screen::linesInOrder(screen::ocrLines(enlarged(labelsLine)), {preview}));
    }
}
