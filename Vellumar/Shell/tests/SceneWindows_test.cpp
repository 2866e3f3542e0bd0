// The scenes on a display of the test's own: the panel as a window where no tray exists and as the tray's
// popup, the window scenes and the settings as one window each, real pointer and keyboard input reaching the
// panel's actions, and a second launch bringing the panel back.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QPushButton>

#include "Platform/Instance/SingleInstance.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/UI/Qt/testing/DisplaySuite.hpp"
#include "Platform/UI/Qt/testing/Pointer.hpp"
#include "Vellumar/Shell/SceneWindows.hpp"
#include "Vellumar/tests/AppFixture.hpp"

namespace {

using namespace platform;

// This program started again with the folder in the environment is a second launch: it exits 0 when the
// running instance took the request. (Started anew, not forked: a fork of this threaded process can stop on a
// lock another thread held.)
const bool secondLaunch = [] {
    // This initializer runs before main, so a process started with the variable set ends in here
    // and never reaches gtest. Without the variable the tests run as usual.
    const char* folder = std::getenv("VL_TEST_SECOND_LAUNCH");
    if (folder == nullptr) return false;
    // The exit code tells the outcomes apart: 2 when claim threw, 1 when claim returned an
    // instance, meaning nothing was running to take the request, and 0 when it returned null.
    int code = 2;
    try {
        code = platform::instance::SingleInstance::claim(folder, nullptr, {}, "x") == nullptr ? 0 : 1;
    } catch (...) {
    }
    // _Exit skips destructors and exit handlers, which matters here because other globals of the
    // program may not be constructed yet.
    std::_Exit(code);
}();
using platform::ui::qt::testing::processEventsUntil;

// The display is started once for the suite, while gtest builds a new fixture for each test, so
// the counters below start from zero every time.
struct SceneWindowsTest : AppFixture {
    static void SetUpTestSuite() { display = ui::qt::testing::startDisplay(); }
    static void TearDownTestSuite() { ui::qt::testing::stopDisplay(); }
    void SetUp() override { ui::qt::testing::requireDisplay(display); }

    // Static because SetUpTestSuite fills it before any fixture object exists; SetUp then checks
    // it ahead of each test.
    static inline ui::qt::testing::DisplayStart display;
    ui::RecordingApplication application;
    // Counts showings of the panel, not builds of its content: hiding the panel and showing it
    // again adds one.
    int appeared = 0;
    std::vector<std::string> clicked;

    // A panel with an on-appear action and buttons that open the settings and the window "ai-accounts".
    std::vector<app::Scene> scenes() {
        // The builder captures the fixture, and the button handlers keep a reference to the
        // context that they use at click time, long after the builder has returned. The context
        // must therefore live as long as the buttons.
        app::Scene extra{ui::Kind::menuBarExtra, "Vellumar", app::VLApp::symbol, {}, 0, 0, {}, [this](ui::BuildContext& context) {
            return ui::VStack(ui::Alignment::leading, 8,
                              {ui::Text("Panel"),
                               ui::Button("Settings…", [&context] { context.environment.openSettings(); }),
                               ui::Button("Pools", [&context] { context.environment.openWindow("ai-accounts"); }),
                               ui::Button("Quit", [this] { clicked.push_back("quit"); }).shortcut("Ctrl+Q")})
                .width(340)
                .whenAppearing([this] { ++appeared; });
        }};
        // Windows are opened and looked up by the id "ai-accounts", but shownWindows finds them by
        // the title "AI Accounts". The size 880 by 620 is checked in the window test.
        app::Scene pools{ui::Kind::window, "AI Accounts", {}, "ai-accounts", 880, 620, {},
                         [](ui::BuildContext&) { return ui::Text("Pools window"); }};
        app::Scene settings{ui::Kind::settings, {}, {}, {}, 0, 0, {},
                            [](ui::BuildContext&) { return ui::Text("Settings pane").width(520); }};
        return {extra, pools, settings};
    }

    // Qt takes a single "&" in a button's text as a shortcut mark, so a title with "A & B" is
    // stored as "A && B" and has to be turned back before comparing. The copy is needed because
    // replace changes the string in place. Gives null when no button matches.
    QPushButton* button(QWidget* window, const QString& title) {
        for (auto* b : window->findChildren<QPushButton*>())
            if (QString(b->text()).replace(QStringLiteral("&&"), QStringLiteral("&")) == title) return b;  // "&" shown literally
        return nullptr;
    }

    // Searches all top-level widgets of the application, not just the one SceneWindows knows for
    // an id, so a duplicate window would raise the count. Closed windows that still exist are left
    // out by the visibility check.
    static std::vector<QWidget*> shownWindows(const QString& title) {
        std::vector<QWidget*> found;
        for (auto* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == title) found.push_back(w);
        return found;
    }
};

TEST_F(SceneWindowsTest, WithoutATrayThePanelIsAWindowShownAtStartThatClosingHides) {
    app::SceneWindows windows(scenes(), dispatcher.main(), false);
    QWidget* panel = windows.panel();
    EXPECT_EQ(windows.tray(), nullptr);
    // Being visible is not enough: the keys typed below go to the window with the focus, so the
    // panel must be active first.
    ASSERT_TRUE(processEventsUntil([&] { return panel->isVisible() && panel->isActiveWindow(); }));
    EXPECT_EQ(panel->windowTitle(), "Vellumar");
    EXPECT_FALSE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(appeared, 1);

    // Ctrl+Q typed into the panel reaches "Quit".
    ui::qt::testing::pressKeys("ctrl+q");
    EXPECT_TRUE(processEventsUntil([&] { return !clicked.empty(); }));
    EXPECT_EQ(clicked, (std::vector<std::string>{"quit"}));

    // The same pointer is used after the close, so closing may only hide the panel and must not
    // delete it.
    panel->close();
    ASSERT_TRUE(processEventsUntil([&] { return !panel->isVisible(); }));
    windows.showPanel();
    EXPECT_TRUE(processEventsUntil([&] { return panel->isVisible() && panel->isActiveWindow(); }));
    EXPECT_EQ(appeared, 2);
}

TEST_F(SceneWindowsTest, TheTraysActivationTogglesAFramelessPopupAtThePointerWhenTheIconHasNoPlace) {
    app::SceneWindows windows(scenes(), dispatcher.main(), true);
    ASSERT_NE(windows.tray(), nullptr);
    EXPECT_EQ(windows.tray()->toolTip(), "Vellumar");
    EXPECT_FALSE(windows.tray()->icon().isNull());
    QWidget* popup = windows.panel();
    EXPECT_FALSE(popup->isVisible());  // only the icon at start
    EXPECT_TRUE(popup->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(appeared, 0);

    // The popup is placed from the pointer's position, so the test waits until the move is
    // reported before it activates the icon.
    QCursor::setPos(400, 300);
    ASSERT_TRUE(processEventsUntil([] { return QCursor::pos() == QPoint(400, 300); }));
    windows.activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(processEventsUntil([&] { return popup->isVisible(); }));
    EXPECT_EQ(appeared, 1);
    EXPECT_EQ(popup->y(), 300);  // no tray here to report the icon's place
    // The popup is centred on the pointer: at a width of 340 its left edge would be at 230, and
    // 230 + 170 = 400.
    EXPECT_EQ(popup->x() + popup->width() / 2, 400);

    // The three activations show, hide and show again, so the on-appear action has run twice at
    // the end.
    windows.activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(processEventsUntil([&] { return !popup->isVisible(); }));
    windows.activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(processEventsUntil([&] { return popup->isVisible(); }));
    EXPECT_EQ(appeared, 2);
}

TEST_F(SceneWindowsTest, EachWindowSceneAndTheSettingsAreOneWindowOpenedFromThePanel) {
    app::SceneWindows windows(scenes(), dispatcher.main(), false);
    QWidget* panel = windows.panel();
    ASSERT_TRUE(processEventsUntil([&] { return panel->isVisible(); }));
    EXPECT_EQ(windows.window("ai-accounts"), nullptr);  // made only when asked for

    // No window manager here: every window opens at the top left, over the panel; each is moved aside.
    auto click = [&](const QString& title) { ui::qt::testing::clickAt(button(panel, title)); };
    // The second round opens windows that were closed in the first; a count of 1 then shows that
    // reopening leaves no second window on screen.
    for (int time = 0; time < 2; ++time) {
        click("Pools");
        ASSERT_TRUE(processEventsUntil([&] { return windows.window("ai-accounts") && windows.window("ai-accounts")->isVisible(); }));
        EXPECT_EQ(shownWindows("AI Accounts").size(), 1u);
        // The panel is 340 wide at the left edge, so x = 400 uncovers its buttons for the next
        // real click.
        windows.window("ai-accounts")->move(400, 0);
        click("Settings…");
        ASSERT_TRUE(processEventsUntil([&] { return windows.settingsWindow() && windows.settingsWindow()->isVisible(); }));
        // The pools window reaches from y = 0 to 620, so y = 660 puts the settings below it and,
        // at x = 400, beside the panel.
        windows.settingsWindow()->move(400, 660);
        EXPECT_EQ(shownWindows(app::SceneWindows::settingsTitle).size(), 1u);
        windows.window("ai-accounts")->close();
        windows.settingsWindow()->close();
        ASSERT_TRUE(processEventsUntil([&] { return shownWindows("AI Accounts").empty(); }));
    }
    // The window was closed in the loop but can still be looked up, with the size its scene asked
    // for.
    EXPECT_EQ(windows.window("ai-accounts")->size(), QSize(880, 620));
    EXPECT_NE(windows.window("ai-accounts")->findChild<QLabel*>(), nullptr);
    // An unknown id is ignored: no window is made for it.
    windows.openWindow("no-such-window");
    EXPECT_EQ(windows.window("no-such-window"), nullptr);
}

TEST_F(SceneWindowsTest, TheExtrasTitleAndSymbolStayWhileThePanelFollowsTheModel) {
    app::VLApp app(env, {"vellumar"}, application);
    app::SceneWindows windows(app.body(), dispatcher.main(), true);
    const QString tip = windows.tray()->toolTip();
    // The cache key changes when the icon is replaced, even by one that looks the same, so an
    // equal key at the end means the icon was left alone.
    const qint64 icon = windows.tray()->icon().cacheKey();
    // The popup has to be open, because labels inside a hidden window don't count as visible in
    // the check below.
    windows.activated(QSystemTrayIcon::Trigger);
    // Looks the labels up afresh on each call, since a model change may replace the panel's
    // widgets.
    auto shows = [&](const QString& text) {
        for (auto* label : windows.panel()->findChildren<QLabel*>())
            if (label->isVisible() && label->text() == text) return true;
        return false;
    };
    app.delegate().model().message = std::string("Disk is full");
    // Two queues are involved: this runs the work the model change put on the dispatcher, and
    // processEventsUntil then lets Qt handle its own events.
    dispatcher.runUntilIdle();
    EXPECT_TRUE(processEventsUntil([&] { return shows("Disk is full"); }));
    app.delegate().model().credentials = kit::Credentials{"t", "http://127.0.0.1:1", "u1", "u1@example.com"};
    dispatcher.runUntilIdle();
    EXPECT_TRUE(processEventsUntil([&] { return shows("Signed in as u1@example.com"); }));
    EXPECT_EQ(windows.tray()->toolTip(), tip);
    EXPECT_EQ(windows.tray()->icon().cacheKey(), icon);
}

TEST_F(SceneWindowsTest, ASecondLaunchShowsTheHiddenPanelAgain) {
    app::SceneWindows windows(scenes(), dispatcher.main(), false);
    const std::filesystem::path folder = home / "run";
    // The callback refers to windows, so the instance is declared after it and is destroyed first.
    auto instance = platform::instance::SingleInstance::claim(
        folder, dispatcher.main(), [&windows] { windows.showPanel(); }, "dev.vellumar.test");
    ASSERT_NE(instance, nullptr);
    QWidget* panel = windows.panel();
    // The panel must be seen shown and then hidden, so that its return below can only come from
    // the second launch.
    ASSERT_TRUE(processEventsUntil([&] { return panel->isVisible(); }));
    panel->close();
    ASSERT_TRUE(processEventsUntil([&] { return !panel->isVisible(); }));

    process::Options second;
    second.executable = "/proc/self/exe";
    // Starts from this process's environment, so the variable is added to it rather than replacing
    // it.
    second.environment = process::currentEnvironment();
    (*second.environment)["VL_TEST_SECOND_LAUNCH"] = folder.string();
    second.timeLimit = process::Seconds(60);
    // This blocks until the second process has ended. The request to show the panel is carried out
    // only afterwards, when the loop below runs the dispatcher.
    const auto launched = process::run(second);
    EXPECT_TRUE(launched.succeeded()) << launched.exitCode << " " << launched.standardError;
    EXPECT_TRUE(processEventsUntil([&] {
        dispatcher.runUntilIdle();
        return panel->isVisible();
    }));
    EXPECT_EQ(appeared, 2);
}

}  // namespace

TEST_F(SceneWindowsTest, TheManageButtonOpensAIAccountsOnceAndItsOnAppearActionsRunOncePerShowing) {
    if (!ui::qt::testing::pointerAvailable()) GTEST_SKIP() << "xdotool is not installed";
    int windowAppeared = 0;
    app::SceneSlots slots;  // the real pool section
    // Replaces just the content of the pools window, with a text that counts how often its
    // on-appear action runs.
    slots.poolsWindow = [&](kit::PoolStore&, ui::BuildContext&) {
        return ui::Text("Pools window").whenAppearing([&] { ++windowAppeared; });
    };
    app::VLApp app(env, {"vellumar"}, application, slots);
    kit::PoolSnapshot pool = kit::PoolSnapshot::empty(kit::PoolProvider::claude);
    pool.installed = true;
    // The pool, marked as installed, is applied before the windows are built, so that the button
    // can be looked up as soon as the panel is visible.
    app.delegate().poolStore().apply(pool);
    dispatcher.runUntilIdle();
    app::SceneWindows windows(app.body(), dispatcher.main(), false);
    QWidget* panel = windows.panel();
    ASSERT_TRUE(processEventsUntil([&] { return panel->isVisible(); }));
    QPushButton* manage = button(panel, QStringLiteral("Manage AI Accounts & Live Chats…"));
    ASSERT_NE(manage, nullptr);

    for (int showing = 1; showing <= 2; ++showing) {
        SCOPED_TRACE("showing " + std::to_string(showing));
        // The first click opens the window and the second finds it open. The count must equal the
        // showing's number after both, so the second click may not run the on-appear action again.
        for (int click = 0; click < 2; ++click) {
            ui::qt::testing::clickAt(manage);
            ASSERT_TRUE(processEventsUntil([&] { return windows.window("ai-accounts") && windows.window("ai-accounts")->isVisible(); }));
            // Drains both queues before counting, so that an extra window or a late on-appear
            // action would be noticed.
            dispatcher.runUntilIdle();
            QCoreApplication::processEvents();
            EXPECT_EQ(shownWindows("AI Accounts").size(), 1u);
            EXPECT_EQ(windowAppeared, showing);
            windows.window("ai-accounts")->move(400, 0);  // off the panel, for the next click
        }
        windows.window("ai-accounts")->close();
        ASSERT_TRUE(processEventsUntil([&] { return shownWindows("AI Accounts").empty(); }));
    }
    // Two showings with two clicks each make 4: a click activates the application even when the
    // window is already open.
    EXPECT_EQ(std::count(application.calls.begin(), application.calls.end(), "activate"), 4);
}
