/*
 * Checks clipboard writes, quitting, window activation, button shortcuts and icon drawing against
 * a real display. Window activation and key presses take effect later, through the window system,
 * so those tests wait for a condition before they go on. The clipboard and icon checks read their
 * results straight back through Qt.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/UI/Qt/QtApplication.hpp"
#include "Platform/UI/Qt/Renderer.hpp"
#include "Platform/UI/Qt/Symbols.hpp"
#include "Platform/UI/Qt/testing/DisplaySuite.hpp"
#include "Platform/UI/Qt/testing/Pointer.hpp"
#include "Platform/Workspace/Workspace.hpp"

using namespace platform;
using namespace platform::ui;

namespace {
class Desktop : public qt::testing::DisplaySuite {};

// A failed ASSERT_TRUE leaves only this helper: the test is marked as failed, but its caller runs
// on.
void showAt(QWidget* w, int x) {
    w->move(x, 40);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
}

// Whether some pixel of the image is not transparent.
bool drawn(const QImage& image) {
    // An image of size zero has no pixels and so counts as not drawn.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) return true;
    return false;
}
}  // namespace

TEST_F(Desktop, CopiesToTheClipboardAndQuitsTheEventLoop) {
    qt::QtApplication application;
    // A known text goes in first, so that the empty text checked below must be the work of
    // clearPasteboard().
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    application.clearPasteboard();
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
    application.setPasteboardString("vl_token_123");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("vl_token_123"));

    // Queued, because the loop that terminate() has to end starts only with exec() below.
    QTimer::singleShot(0, [&] { application.terminate(); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });  // bounds the wait when quitting fails
    // The exit code tells the two timers apart: 0 comes from terminate(), 1 from the time limit.
    EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(Desktop, ActivateBringsTheGivenWindowToTheFront) {
    QWidget panel, other;
    showAt(&panel, 40);
    showAt(&other, 400);
    // The other window is made active first, so the panel cannot pass the last check by having
    // been active from the start.
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    qt::QtApplication application([&] { return std::vector<QWidget*>{&panel}; });
    application.activate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&panel));
}

TEST_F(Desktop, KeyboardShortcutsOfButtonsReachTheirActions) {
    if (!qt::testing::pointerAvailable()) GTEST_SKIP() << "xdotool is not installed";
    dispatch::VirtualDispatcher dispatcher;
    std::vector<std::string> pressed;
    Host host(dispatcher.main(), {}, {}, [&](BuildContext&) {
        return VStack(Alignment::leading, 4,
                      {Button("Settings…", [&] { pressed.push_back("Settings…"); }).shortcut("cmd+,"),
                       Button("Quit", [&] { pressed.push_back("Quit"); }).shortcut("ctrl+q")});
    });
    qt::RenderedView view(host);
    ASSERT_TRUE(qt::testing::showWindow(view.widget()));
    view.widget()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.widget()));
    // The buttons are triggered in the reverse of their layout order, each awaited before the next
    // key, so the recorded order shows which key reached which action.
    qt::testing::pressKeys("ctrl+q");
    ASSERT_TRUE(qt::testing::processEventsUntil([&] { return !pressed.empty(); }));
    // "cmd+," is pressed as Ctrl with the comma key, which xdotool calls "comma".
    qt::testing::pressKeys("ctrl+comma");
    ASSERT_TRUE(qt::testing::processEventsUntil([&] { return pressed.size() == 2; }));
    EXPECT_EQ(pressed, (std::vector<std::string>{"Quit", "Settings…"}));
}

TEST_F(Desktop, EverySymbolOfTheViewsAndTheTrayIconAreDrawable) {
    // The names the views use, and one no table knows.
    for (const char* name : {"arrow.down.circle.fill", "arrow.triangle.2.circlepath", "battery.25", "bolt.circle.fill",
                             "bolt.horizontal.circle", "checkmark.circle.fill", "circle", "clock.arrow.circlepath", "cpu",
                             "exclamationmark.circle.fill", "exclamationmark.triangle", "exclamationmark.triangle.fill",
                             "gearshape", "info.circle", "pause.circle", "point.3.connected.trianglepath.dotted",
                             "bolt.fill", "battery.50", "building.2.fill", "lock.fill", "globe", "circle.fill",
                             "no.such.symbol"}) {
        QIcon icon = qt::symbolIcon(name);
        // "no.such.symbol" has to pass as well, so an unknown name must still give a visible icon.
        EXPECT_TRUE(drawn(icon.pixmap(16, 16).toImage())) << name;
    }
    QIcon tray = qt::trayIcon();
    for (int size : {16, 22, 32}) {
        QImage image = tray.pixmap(size, size).toImage();
        // QIcon may return a pixmap smaller than the one asked for, so the width is checked as
        // well as the content.
        EXPECT_EQ(image.width(), size);
        EXPECT_TRUE(drawn(image)) << size;
    }
}
