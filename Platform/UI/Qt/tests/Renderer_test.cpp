/*
 * Checks that Qt widgets follow a tree of nodes: the tests give a Host a function that builds
 * nodes, show it in a RenderedView, and compare the widgets with the nodes or with measured
 * values. Setting a Published value asks for a rebuild on the dispatcher's main queue through the
 * Observable the Host watches. With a VirtualDispatcher that rebuild waits until settle() runs the
 * queue, while a change to a plain variable needs host.rebuild(). Widgets are found by kind and
 * title, by object name or by layout position, and input comes from xdotool, QTest or direct calls
 * on a widget.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLayout>
#include <QProgressBar>
#include <QComboBox>
#include <QGroupBox>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/UI/Qt/MainQueue.hpp"
#include "Platform/UI/Qt/Renderer.hpp"
#include "Platform/UI/Qt/Widgets.hpp"
#include "Platform/UI/Qt/testing/DisplaySuite.hpp"
#include "Platform/UI/Qt/testing/Mirror.hpp"
#include "Platform/UI/Qt/testing/Ocr.hpp"
#include "Platform/UI/Qt/testing/Pointer.hpp"
#include "Platform/UI/Query.hpp"

using namespace platform;
using namespace platform::ui;
using platform::ui::qt::testing::processEventsUntil;

namespace {

// An empty subclass, which gives these tests a suite name of their own over the shared display
// fixture.
class Renderer : public qt::testing::DisplaySuite {};

// What the views show in a few states, with every kind of node and the widths of the menu (340), the
// settings (520) and a window (580).
struct Screen {
    explicit Screen(dispatch::QueuePtr main) : observable(std::move(main)) {}
    // Declared before the Published members: members are built in declaration order, and each
    // Published is given this object when it is built.
    Observable observable;
    // Picks what screen() returns: 0 and 1 the menu, 2 the settings, 3 and 4 the window. In the
    // menu, 1 also turns the switch on; in the window, 3 disables the last group.
    Published<int> state{observable, 0};
    Published<std::vector<std::string>> domains{observable, {"Personal", "Acme"}};
    Published<std::string> error{observable, ""};
    // A plain vector and not a Published, so recording a click asks for no rebuild.
    std::vector<std::string> clicks;
};

// Must need more than two lines at a width of 340: the tests of wrapping and of line limits depend
// on it.
const std::string longText =
    "The sync folder could not be mounted because the file system refused the request; try again after "
    "signing out and in, or restart the computer if the problem stays.";

// The actions only write to s.clicks and leave the model alone, so a test can tell the click that
// arrived from the state that is shown.
Node menu(Screen& s) {
    std::vector<Node> lines{Text("Vellumar").font(Font::headline)};
    // An error adds a line near the top and moves the lines below it down by one, so a rebuild
    // cannot match old widgets to nodes by position alone.
    if (!s.error.get().empty()) lines.push_back(Text(s.error).font(Font::caption).foreground(Color::red).lineLimit(2));
    lines.push_back(Text("Signed in as local@localhost").foreground(Color::secondary).selectable());
    // The domain's text is also its key, which lets an item that moves be recognised. The domains
    // in a list therefore have to differ from one another.
    lines.push_back(ForEach(
        s.domains.get(), [](const std::string& d) { return d; },
        [](const std::string& d) { return HStack(Alignment::center, 6, {Image("building.2.fill"), Text(d).bold()}); }));
    lines.push_back(Divider());
    lines.push_back(HStack(Alignment::center, 6, {Text("Status"), Spacer(), Label("Idle", "checkmark.circle.fill")}));
    // The switch shows the model's state, not the last click: it is on only while state is 1,
    // whatever the action was told.
    lines.push_back(Toggle("Launch at login", s.state == 1, [&s](bool on) { s.clicks.push_back(on ? "on" : "off"); })
                        .switchStyle()
                        .mini()
                        .labelHidden());
    lines.push_back(HStack(Alignment::center, 6, {ProgressView(), Text("Syncing…").font(Font::caption)}));
    // Disabled, yet with an action that records: if a click got through, "Upload" would show up in
    // s.clicks.
    lines.push_back(Button("Upload", [&s] { s.clicks.push_back("Upload"); }).disabledIf(true));
    lines.push_back(Button("Sign in…", [&s] { s.clicks.push_back("Sign in…"); }));
    // The last line of the menu, so everything added or removed above it moves it; the focus test
    // relies on this button keeping its widget.
    lines.push_back(Button("Quit", [&s] { s.clicks.push_back("Quit"); }).shortcut("ctrl+q"));
    return VStack(Alignment::leading, 8, std::move(lines)).padding(12).width(340);
}

// screen() calls this in state 2 only, so the toggle is on whenever these settings are shown. Its
// action does nothing, and so does that of "Sign out".
Node settings(Screen& s) {
    return TabView({Tab("General", "gearshape",
                        Form({Section("Startup", {Toggle("Launch at login", s.state == 2, [](bool) {})}),
                              Section("Account", {Text("local@localhost"), Button("Sign out", [] {})})})),
                    Tab("GitHub Actions", "cpu",
                        VStack(Alignment::leading, 4,
                               {Label("Idle", "checkmark.circle.fill").font(Font::caption2).foreground(Color::green),
                                Text(longText).font(Font::caption).lineLimit(2)}))})
        .width(520);
}

// Brings in shapes of tree that the menu lacks: a group inside a group, an empty group, a long
// text held to one line beside an image, and a container disabled as a whole.
Node window(Screen& s) {
    return VStack(Alignment::center, 10,
                  {Text("AI Accounts").font(Font::title3),
                   Group({Group({Text("No pools yet")}), Group()}),
                   HStack(Alignment::top, 4, {Image("cpu"), Text(longText).lineLimit(1)}),
                   VStack(Alignment::trailing, 2, {Text("Paused"), Button("Resume", [] {})}).disabledIf(s.state == 3)})
        .width(580);
}

// States 3 and 4 share one screen, so going from one to the other changes nothing but whether a
// group is disabled. Values without a case, 0 and 1 among them, show the menu.
Node screen(Screen& s) {
    switch (s.state) {
    case 2: return settings(s);
    case 3:
    case 4: return window(s);
    default: return MenuBarExtra("Vellumar", "point.3.connected.trianglepath.dotted", menu(s));
    }
}

// Gives null when the widget found is not a T, so a caller that names a T checks the result or
// relies on the screen holding such a widget.
template <class T = QWidget>
T* widgetTitled(const qt::RenderedView& view, Kind kind, const std::string& title) {
    return qobject_cast<T*>(qt::testing::findWidget(view.widget(), kind, title));
}

// Compares the Host's current tree with the widgets, so it has to come after the rebuild and not
// directly after a change to the model.
void expectMirrors(const Host& host, const qt::RenderedView& view) {
    EXPECT_TRUE(qt::testing::mirrors(host.tree(), view.widget()));
}

// The widgets a container lays out, in order.
std::vector<QWidget*> laidOut(QWidget* container) {
    std::vector<QWidget*> out;
    // Items without a widget, such as spacers, are left out, so an index into the result counts
    // widgets and not layout items. The container must have a layout.
    for (int i = 0; i < container->layout()->count(); ++i)
        if (auto* w = container->layout()->itemAt(i)->widget()) out.push_back(w);
    return out;
}

// A function of its own because ASSERT_TRUE returns from the enclosing function, which a
// constructor such as Shown's does not allow. After a failure the caller goes on.
void showWindow(QWidget* w) { ASSERT_TRUE(qt::testing::showWindow(w)); }

// The screen in a window of its own, following its model.
struct Shown {
    // The order of the members matters: the screen needs the dispatcher's queue, the host the
    // screen's observable and the view the host. Destruction runs the other way, so the view goes
    // first.
    dispatch::VirtualDispatcher dispatcher;
    Screen s{dispatcher.main()};
    // The build function holds this, so a Shown has to stay where it was made; the tests keep it
    // as a local variable.
    Host host{dispatcher.main(), {&s.observable}, {}, [this](BuildContext&) { return screen(s); }};
    qt::RenderedView view{host};
    Shown() { showWindow(view.widget()); }
};

// Runs the rebuild a change asked for and lets Qt lay it out.
void settle(dispatch::VirtualDispatcher& dispatcher) {
    // The queue goes first: the rebuild changes the widgets, and only then is there something for
    // Qt's events to lay out.
    dispatcher.runUntilIdle();
    QCoreApplication::processEvents();
}

}  // namespace

TEST_F(Renderer, TheWidgetTreeMirrorsTheNodeTreeThroughEveryRebuild) {
    Shown shown;
    // Binds names to the members in the order they are declared, by reference, so an assignment to
    // s below changes the screen that is shown.
    auto& [dispatcher, s, host, view] = shown;
    // Each state reuses the widgets of the one before where it can: menu, menu with an error and a list
    // changed, settings, a window, the window disabled, back to the menu.
    std::vector<std::function<void()>> changes{
        [] {},
        [&] {
            // Three values change before the one settle(): the error line appears, Personal and
            // Acme swap places, and Globex is new.
            s.state = 1;
            s.error = longText;
            s.domains = {"Acme", "Personal", "Globex"};
        },
        [&] { s.state = 2; },
        [&] { s.state = 3; },
        [&] { s.state = 4; },
        [&] {
            // The menu comes back after other screens, without the error and with a single domain,
            // so its list is now shorter than at the start.
            s.state = 0;
            s.error = "";
            s.domains = {"Personal"};
        },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Puts the step into the message of a failure below: 0 is the first build, unchanged, and
        // 5 the return to the menu.
        SCOPED_TRACE("state change " + std::to_string(i));
        changes[i]();
        settle(dispatcher);
        expectMirrors(host, view);
    }
}

TEST_F(Renderer, AScreenshotReadsAsTheTextsInOrder) {
    if (!qt::testing::ocrAvailable()) GTEST_SKIP() << "tesseract is not installed";
    Shown shown;
    auto& [dispatcher, s, host, view] = shown;
    // The texts are listed from top to bottom as the menu lays them out, since each one is looked
    // for only after the one before it. A text missing from the list, such as "Upload", is not
    // checked.
    EXPECT_TRUE(qt::testing::linesInOrder(qt::testing::ocrLines(view.widget()->grab().toImage()),
                                          {"Vellumar", "Signed in as local@localhost", "Personal", "Acme", "Status",
                                           "Idle", "Syncing…", "Sign in…", "Quit"}));
    // In the settings both tab titles are expected, but only the General page's content; the texts
    // of the other page are not on screen.
    s.state = 2;
    settle(dispatcher);
    EXPECT_TRUE(qt::testing::linesInOrder(qt::testing::ocrLines(view.widget()->grab().toImage()),
                                          {"General", "GitHub Actions", "Startup", "Launch at login", "Account",
                                           "local@localhost", "Sign out"}));
}

TEST_F(Renderer, PointerClicksReachTheActionsOfEnabledControls) {
    if (!qt::testing::pointerAvailable()) GTEST_SKIP() << "xdotool is not installed";
    Shown shown;
    auto& [dispatcher, s, host, view] = shown;
    // The disabled button first: once the click after it arrived, the first one has been handled too.
    qt::testing::clickAt(widgetTitled(view, Kind::button, "Upload"));
    qt::testing::clickAt(widgetTitled(view, Kind::button, "Sign in…"));
    ASSERT_TRUE(processEventsUntil([&] { return !s.clicks.empty(); }));
    // The whole list is compared, not just its last entry, which also shows that the disabled
    // button recorded nothing.
    EXPECT_EQ(s.clicks, std::vector<std::string>{"Sign in…"});
    qt::testing::clickAt(widgetTitled(view, Kind::toggle, "Launch at login"));
    ASSERT_TRUE(processEventsUntil([&] { return s.clicks.size() == 2; }));
    // State is 0, so the switch was off and a click asks for "on".
    EXPECT_EQ(s.clicks.back(), "on");
    // The model did not take the change, so the next build shows the switch off again.
    host.rebuild();
    // The rebuild is called directly: recording the click changed no Published value, so none had
    // been asked for.
    EXPECT_FALSE(widgetTitled<QCheckBox>(view, Kind::toggle, "Launch at login")->isChecked());
}

TEST_F(Renderer, ARebuildKeepsTheFocusAndTheTextSelection) {
    Shown shown;
    auto& [dispatcher, s, host, view] = shown;
    view.widget()->activateWindow();
    // QApplication::focusWidget() is null while no window of this application has the focus, so
    // the check further down needs an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.widget()));
    auto* quit = widgetTitled(view, Kind::button, "Quit");
    auto* signedIn = widgetTitled<QLabel>(view, Kind::text, "Signed in as local@localhost");
    auto* personal = widgetTitled(view, Kind::text, "Personal");
    // The three addresses are kept and compared after the rebuild: the same address means that the
    // widget was reused, with its focus or selection, and not made anew.
    ASSERT_TRUE(quit && signedIn && personal);
    quit->setFocus();
    // "Signed in as " has 13 characters, so five characters from index 13 are "local".
    signedIn->setSelection(13, 5);
    ASSERT_EQ(signedIn->selectedText(), "local");

    // A line appears above both, the list changes, the switch turns on.
    s.error = "Could not reach the server";
    // Acme goes, Globex comes, and Personal moves from first to second place.
    s.domains = {"Globex", "Personal"};
    s.state = 1;
    settle(dispatcher);
    // Shows that the rebuild took place; without it, unchanged widgets would make the comparisons
    // below pass for nothing.
    ASSERT_TRUE(widgetTitled(view, Kind::text, "Could not reach the server"));
    EXPECT_EQ(widgetTitled(view, Kind::button, "Quit"), quit);
    EXPECT_EQ(QApplication::focusWidget(), quit);
    EXPECT_EQ(widgetTitled<QLabel>(view, Kind::text, "Signed in as local@localhost"), signedIn);
    EXPECT_EQ(signedIn->selectedText(), "local");
    EXPECT_EQ(widgetTitled(view, Kind::text, "Personal"), personal);  // a list item keeps its widget when moved
    expectMirrors(host, view);
}

TEST_F(Renderer, TextsWrapAndAreElidedAtTheirLineLimit) {
    dispatch::VirtualDispatcher dispatcher;
    Host host(dispatcher.main(), {}, {}, [&](BuildContext&) {
        return VStack(Alignment::leading, 4,
                      {Text(longText).id("free"), Text(longText).lineLimit(2).id("two"), Text(longText).lineLimit(1).id("one"),
                       Text("Short").lineLimit(1).id("short")})
            .width(340);
    });
    qt::RenderedView view(host);
    showWindow(view.widget());
    // The inner call gives the stack, which is the view's only root; the outer one gives the
    // stack's four labels in the order of the nodes.
    auto labels = laidOut(laidOut(view.widget())[0]);
    ASSERT_EQ(labels.size(), 4u);
    auto text = [&](int i) { return static_cast<QLabel*>(labels[std::size_t(i)])->text(); };
    // All four texts use the same font, so one line height serves for every label.
    int line = QFontMetrics(labels[0]->font()).lineSpacing();
    // Without a limit the label keeps the full text, with no ellipsis and no line breaks put in.
    EXPECT_EQ(text(0), QString::fromStdString(longText));
    EXPECT_GT(labels[0]->height(), 2 * line);  // wrapped onto more than two lines
    EXPECT_TRUE(text(1).endsWith(QChar(0x2026))) << text(1).toStdString();
    // Two lines are one line break: the label holds text that has already been broken and cut to
    // its limit.
    EXPECT_EQ(text(1).count(QLatin1Char('\n')), 1);
    // Less than three lines, and not exactly two, leaves room for a few pixels beyond the text
    // itself.
    EXPECT_LT(labels[1]->height(), 3 * line);
    EXPECT_TRUE(text(2).endsWith(QChar(0x2026)));
    EXPECT_FALSE(text(2).contains(QLatin1Char('\n')));
    // Measured in the label's own font, the shortened text with its ellipsis has to fit the 340
    // pixels of the container.
    EXPECT_LE(QFontMetrics(labels[2]->font()).horizontalAdvance(text(2)), 340);
    // A limit changes nothing for a text that fits: no ellipsis is added.
    EXPECT_EQ(text(3), "Short");
}

TEST_F(Renderer, StylesAreRelativeToTheSystemFontAndColoursFixedOrFromThePalette) {
    dispatch::VirtualDispatcher dispatcher;
    Host host(dispatcher.main(), {}, {}, [&](BuildContext&) {
        return VStack(Alignment::leading, 4,
                      {Text("body"), Text("headline").font(Font::headline), Text("title").font(Font::title3),
                       Text("caption").font(Font::caption), Text("caption2").font(Font::caption2),
                       Text("bold").bold(), Text("secondary").foreground(Color::secondary),
                       Text("red").foreground(Color::red),
                       // A container's font reaches what it holds, as the views expect.
                       HStack(Alignment::center, 2, {Text("inside")}).font(Font::caption)});
    });
    qt::RenderedView view(host);
    auto w = laidOut(laidOut(view.widget())[0]);
    // Sizes are compared with the application's font and not with fixed numbers, so the checks
    // hold whichever font the desktop sets.
    qreal body = QApplication::font().pointSizeF();
    EXPECT_EQ(w[0]->font().pointSizeF(), body);
    EXPECT_TRUE(w[1]->font().bold());
    // A headline differs from body text by its weight alone; its size is the same.
    EXPECT_EQ(w[1]->font().pointSizeF(), body);
    EXPECT_GT(w[2]->font().pointSizeF(), body);
    EXPECT_LT(w[3]->font().pointSizeF(), body);
    // The smaller caption may be equal in size to the caption, but not larger.
    EXPECT_LE(w[4]->font().pointSizeF(), w[3]->font().pointSizeF());
    EXPECT_TRUE(w[5]->font().bold());
    EXPECT_FALSE(w[0]->font().bold());
    EXPECT_EQ(w[6]->palette().color(QPalette::WindowText), QApplication::palette().color(QPalette::PlaceholderText));
    // If a palette used one colour for both roles, the check above would pass although secondary
    // text looked like any other.
    EXPECT_NE(w[6]->palette().color(QPalette::WindowText), w[0]->palette().color(QPalette::WindowText));
    EXPECT_EQ(w[7]->palette().color(QPalette::WindowText), QColor(0xff, 0x3b, 0x30));
    EXPECT_EQ(laidOut(w[8])[0]->font().pointSizeF(), w[3]->font().pointSizeF());
}

TEST_F(Renderer, TheMainQueueRunsInQtsEventLoopAndTheViewFollowsTheModel) {
    // Real threads this time, so there is no settle(): work on the main queue runs only when Qt's
    // event loop gets to it.
    dispatch::SystemDispatcher dispatcher(2);
    // Ties the dispatcher's main queue to Qt's event loop on this thread; processEventsUntil below
    // is what turns that loop.
    qt::MainQueueDriver driver(dispatcher);
    Screen s(dispatcher.main());
    Host host(dispatcher.main(), {&s.observable}, {}, [&](BuildContext&) { return screen(s); });
    qt::RenderedView view(host);
    showWindow(view.widget());
    bool onThisThread = false;
    auto thread = std::this_thread::get_id();
    // A change made on another thread reaches the model through the main queue, as the app's work does.
    dispatcher.global()->async([&] {
        // The worker does not touch the model itself. It passes the change on to the main queue,
        // so the flag and s.domains are written on the same thread that reads them.
        dispatcher.main()->async([&] {
            onThisThread = std::this_thread::get_id() == thread && dispatcher.main()->isCurrent();
            s.domains = {"Personal", "Acme", "Globex"};
        });
    });
    // Waiting for the widget and not for the flag covers the whole way: worker, main queue, change
    // of the model, rebuild.
    ASSERT_TRUE(processEventsUntil([&] { return widgetTitled(view, Kind::text, "Globex") != nullptr; }));
    EXPECT_TRUE(onThisThread);
    expectMirrors(host, view);
}

TEST_F(Renderer, ATabViewKeepsItsCurrentTabAcrossRebuilds) {
    dispatch::VirtualDispatcher dispatcher;
    // A plain string that no Observable knows of, so a new value shows only after the explicit
    // host.rebuild().
    std::string status = "Idle";
    Host host(dispatcher.main(), {}, {}, [&](BuildContext&) {
        return TabView({Tab("General", "gearshape", Text("General")),
                        Tab("GitHub Actions", "cpu", Text(status))});
    });
    qt::RenderedView view(host);
    auto* tabs = view.widget()->findChild<QTabWidget*>(QStringLiteral("tabView"));
    ASSERT_TRUE(tabs);
    // Leaves the first tab, so that a rebuild which fell back to it would be noticed.
    tabs->setCurrentIndex(1);
    QWidget* page = tabs->currentWidget();
    status = "Running build";
    host.rebuild();
    EXPECT_EQ(tabs->currentIndex(), 1);
    // The same page with a new text, checked next: the page was updated in place and not replaced.
    EXPECT_EQ(tabs->currentWidget(), page);
    EXPECT_EQ(page->findChild<QLabel*>()->text(), QStringLiteral("Running build"));
}

TEST_F(Renderer, ShapesBarsAndSegmentsArePaintedInTheirColoursAndFollowRebuilds) {
    dispatch::VirtualDispatcher dispatcher;
    Observable observable(dispatcher.main());
    Published<int> state{observable, 0};
    Host host(dispatcher.main(), {&observable}, {}, [&](BuildContext&) {
        // State 0 has two segments, a quarter and three quarters full; state 1 has one, half full;
        // state 2 has none.
        std::vector<SegmentFill> segments{{"a", 0.25, Color::green}, {"b", 0.75, Color::purple}};
        if (state == 1) segments = {{"a", 0.5, Color::green}};
        if (state == 2) segments.clear();
        return VStack(Alignment::leading, 8,
                      {HStack(Alignment::center, 5,
                              {Circle().fill(state == 1 ? Color::secondary : Color::green).frame(7, 7),
                               Text("Claude Pool").font(Font::callout).weight(Weight::semibold)}),
                       Segments(6, 4, segments),
                       ProgressBar(state == 1 ? 255 : 62, 100).tint(state == 1 ? Color::red : Color::green).scaleY(0.7),
                       HStack(Alignment::center, 6,
                              {Button("Copy Chat Link", [] {}).controlSize(ControlSize::small).fillWidth(),
                               Button("+ Add Account", [] {}).controlSize(ControlSize::small).fillWidth()})
                           .equalWidths(),
                       Button("Manage", [] {}).buttonStyle(ButtonStyle::borderedProminent).fillWidth(),
                       Image("star.fill").fontSize(8).foreground(Color::accent).help("Chat Hub account")})
            .padding(10)
            .background(Color::quaternary, 0.45, 8)
            .width(340);
    });
    qt::RenderedView view(host);
    showWindow(view.widget());
    // Goes back to 0 at the end, so the segments also have to return after state 2 has removed
    // them.
    for (int s : {0, 1, 2, 0}) {
        SCOPED_TRACE("state " + std::to_string(s));
        state = s;
        settle(dispatcher);
        expectMirrors(host, view);
        // Looked up again in every round, because a rebuild may have replaced widgets.
        auto* card = laidOut(view.widget())[0];
        auto w = laidOut(card);
        qt::SegmentsWidget* bar = nullptr;  // the one shown; a replaced one waits for its deletion
        for (auto* shown : view.widget()->findChildren<QWidget*>(QStringLiteral("segments")))
            if (shown->isVisible()) bar = dynamic_cast<qt::SegmentsWidget*>(shown);
        if (s == 2) {
            // No segment: no widget at all, nothing painted.
            EXPECT_EQ(bar, nullptr);
            // One child fewer than in the other states, which moves the later children up by one.
            // The indices used below would then be wrong, so this round ends here.
            EXPECT_EQ(w.size(), 5u);
            continue;
        }
        ASSERT_NE(bar, nullptr);
        // Segments share the width; fills are width × fraction from the leading edge, in their colours.
        QRectF first = bar->fillRect(0);
        if (s == 0) {
            QRectF second = bar->fillRect(1);
            // Both tracks are equally wide, so the fills relate as 0.75 to 0.25, which is 3.
            EXPECT_NEAR(second.width() / first.width(), 3.0, 0.05);
            // With a gap of 4 each track is (width − 4) / 2 wide, so the second starts (width − 4)
            // / 2 + 4 = (width + 4) / 2 after the first. For a bar of 320 that is 158 + 4 = 162.
            EXPECT_NEAR(second.left() - first.left(), (bar->width() + 4) / 2.0, 0.6);
            QImage image = bar->grab().toImage();
            // fillRect() is in widget coordinates while the grabbed image has device pixels, so
            // positions are multiplied by the ratio before a pixel is read.
            qreal ratio = bar->devicePixelRatioF();
            EXPECT_EQ(image.pixelColor(int(first.center().x() * ratio), int(first.center().y() * ratio)),
                      qt::colour("green"));
            EXPECT_EQ(image.pixelColor(int(second.center().x() * ratio), int(second.center().y() * ratio)),
                      qt::colour("purple"));
        } else {
            // A single segment has no gap beside it, so its track is the full width and its fill
            // half of that.
            EXPECT_NEAR(first.width(), bar->width() * 0.5, 0.6);
        }
        // The card's children in order are the heading row, the segments, the progress bar, the
        // button row, "Manage" and the star, so index 2 is the bar.
        auto* progress = qobject_cast<QProgressBar*>(w[2]);
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->value(), s == 1 ? 100 : 62);  // 255 drawn clamped
        EXPECT_EQ(progress->height(), 4);                  // 6 scaled by 0.7
        // The card's padding of 10 takes 20 off the width, for this bar as for the other
        // full-width children.
        EXPECT_EQ(progress->width(), card->width() - 20);
        // An equal share of the row for each button.
        auto buttons = laidOut(w[3]);
        EXPECT_EQ(buttons[0]->width(), buttons[1]->width());
        // Two equal buttons and the spacing of 6 fill the row exactly: a row of 320 gives 157 + 6
        // + 157.
        EXPECT_EQ(buttons[0]->width() + buttons[1]->width() + 6, w[3]->width());
        EXPECT_EQ(w[4]->width(), card->width() - 20);
        EXPECT_EQ(w[5]->toolTip(), "Chat Hub account");
        EXPECT_EQ(w[1]->width(), card->width() - 20);
    }
    // Taken after the loop, whose last round was state 0, so the card has all its children again.
    auto* card = static_cast<qt::Box*>(laidOut(view.widget())[0]);
    // The opacity given to background() is written after the colour's name, behind an "@".
    EXPECT_EQ(card->background(), qt::colour("quaternary@0.45"));
    EXPECT_EQ(qt::colour("accent"), QApplication::palette().color(QPalette::Highlight));
    QFont callout = laidOut(laidOut(card)[0])[1]->font();
    // Callout text is 12/13 of the system size: a system font of 13 points gives 12.
    EXPECT_NEAR(callout.pointSizeF(), QApplication::font().pointSizeF() * 12 / 13, 0.01);
    EXPECT_EQ(callout.weight(), QFont::DemiBold);
}

TEST_F(Renderer, GridsPlaceTheirCellsInColumnsAndContentButtonsTakeClicksOnTheirContent) {
    dispatch::VirtualDispatcher dispatcher;
    Observable observable(dispatcher.main());
    // Published, so that each new width in the loop below asks for a rebuild.
    Published<int> width{observable, 340};
    std::vector<std::string> clicked;
    Host host(dispatcher.main(), {&observable}, {}, [&](BuildContext&) {
        // Filled anew in every build, because the grid takes the nodes over by move.
        std::vector<Node> options;
        for (const char* name : {"Default Browser", "Chrome", "Brave", "Edge"})
            options.push_back(Button(name, [] {}).controlSize(ControlSize::small).fillWidth());
        return VStack(Alignment::leading, 8,
                      {AdaptiveGrid(105, 6, 6, std::move(options)),
                       Grid(2, 8, {Button(VStack(Alignment::leading, 2, {Text("Brave · Work"), Text("me@example.com")})
                                              .padding(8)
                                              .background(Color::secondary, 0.12, 8),
                                          [&] { clicked.push_back("Work"); })
                                       .buttonStyle(ButtonStyle::plain),
                                   Text("Second cell")})})
            .width(width);
    });
    qt::RenderedView view(host);
    showWindow(view.widget());
    // Where the grid is as wide as the view, these widths give 346 / 111 = 3 columns, 226 / 111 =
    // 2, and 106 / 111 = 0, which is raised to 1.
    for (int w : {340, 220, 100}) {
        SCOPED_TRACE("width " + std::to_string(w));
        width = w;
        settle(dispatcher);
        // One more round of events after settle(), for layout work that the first round may have
        // posted.
        QCoreApplication::processEvents();
        expectMirrors(host, view);
        auto grids = view.widget()->findChildren<QWidget*>(QStringLiteral("grid"));
        ASSERT_EQ(grids.size(), 2u);
        // columns = max(1, (width + spacing) / (minimum + spacing))
        EXPECT_EQ(dynamic_cast<qt::GridWidget*>(grids[0])->columns(), std::max(1, (grids[0]->width() + 6) / 111));
        // A grid with a given number of columns keeps it at every width, however narrow its cells
        // become.
        EXPECT_EQ(dynamic_cast<qt::GridWidget*>(grids[1])->columns(), 2);
        // The content button is as tall as its content, whose one-line texts show whole where there is room.
        QWidget* content = widgetTitled(view, Kind::text, "me@example.com")->parentWidget();
        EXPECT_GE(content->parentWidget()->height(), content->sizeHint().height());
        // Only at the full width is there room for certain; in a narrower cell the label may hold
        // a shortened text.
        if (w == 340) {
            EXPECT_EQ(static_cast<QLabel*>(widgetTitled(view, Kind::text, "Brave · Work"))->text(), QStringLiteral("Brave · Work"));
        }
    }
    // Returns and does not skip: the layout checks above have run and should count even without
    // xdotool.
    if (!qt::testing::pointerAvailable()) return;
    // Aims at a text inside the button and not at the button itself, so the click has to get
    // through the content to the action.
    qt::testing::clickAt(widgetTitled(view, Kind::text, "me@example.com"));
    ASSERT_TRUE(processEventsUntil([&] { return !clicked.empty(); }));
    EXPECT_EQ(clicked, std::vector<std::string>{"Work"});
}

TEST_F(Renderer, TappableShapesPlaceholderFieldsAndWrappingContentButtons) {
    dispatch::VirtualDispatcher dispatcher;
    Observable observable(dispatcher.main());
    Published<std::string> chosen{observable, "emerald"};
    // A tap sets chosen, the rebuild that follows draws the outline of 2 around the matching
    // circle, and the other circle gets a width of 0.
    Host host(dispatcher.main(), {&observable}, {}, [&](BuildContext&) {
        std::vector<Node> swatches;
        // name points to a string literal, so the tap action can keep the pointer after this build
        // has returned.
        for (const char* name : {"emerald", "rose"})
            swatches.push_back(Circle()
                                   .fill(std::string(name) == "rose" ? Color::pink : Color::green)
                                   .stroke(Color::primary, chosen.get() == name ? 2 : 0)
                                   .frame(16, 16)
                                   .onTap([&chosen, name] { chosen = name; }));
        return VStack(Alignment::leading, 8,
                      {HStack(Alignment::center, 10,
                              {TextField("Optional nickname", "", [](const std::string&) {}).bordered().placeholder(),
                               HStack(Alignment::center, 5, std::move(swatches))}),
                       Circle().fill(Color::red).frame(16, 16),
                       Button(VStack(Alignment::leading, 2, {Text(longText), Text("Below")}).padding(10).fillWidth(), [] {})
                           .buttonStyle(ButtonStyle::borderedProminent)
                           .fillWidth()})
            .width(480);
    });
    qt::RenderedView view(host);
    showWindow(view.widget());
    expectMirrors(host, view);
    // An empty field shows its title as the placeholder, hence the text expected below.
    auto* edit = view.widget()->findChild<QLineEdit*>(QStringLiteral("fieldEdit"));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->placeholderText(), QStringLiteral("Optional nickname"));
    EXPECT_GT(edit->width(), 300);  // the field takes the row's free width
    std::vector<qt::ShapeWidget*> shapes;
    for (auto* w : view.widget()->findChildren<QWidget*>(QStringLiteral("shape")))
        shapes.push_back(dynamic_cast<qt::ShapeWidget*>(w));
    // The two swatches, emerald and rose, and then the red circle that has no tap action.
    ASSERT_EQ(shapes.size(), 3u);
    // QTest hands the click straight to the widget, so this test needs no xdotool and no active
    // window.
    QTest::mouseClick(shapes[1], Qt::LeftButton);
    settle(dispatcher);
    EXPECT_EQ(chosen.get(), "rose");
    QTest::mouseClick(shapes[2], Qt::LeftButton);  // not tappable: nothing
    settle(dispatcher);
    EXPECT_EQ(chosen.get(), "rose");
    // Child 1 of the root stack is the same red circle as a node. Tapping a node without an action
    // throws, whereas a click on its widget is simply ignored.
    EXPECT_THROW(tap(host.tree().children[1]), std::logic_error);
    expectMirrors(host, view);
    // A content button whose text wraps is as tall as the wrapped content.
    QWidget* below = widgetTitled(view, Kind::text, "Below");
    QWidget* content = below->parentWidget();
    // The height depends on the width the content is given, which can take more than one pass of
    // layout, so the test waits for it.
    ASSERT_TRUE(processEventsUntil([&] { return content->parentWidget()->height() >= content->heightForWidth(content->width()); }));
    // Taller than two lines, so the long text did wrap inside the button and was not cut to one
    // line.
    EXPECT_GT(widgetTitled(view, Kind::text, longText)->height(), 2 * QFontMetrics(below->font()).height());
}

TEST_F(Renderer, ASheetIsAWindowModalDialogOfItsContentThatEscapeAsksToDismiss) {
    dispatch::VirtualDispatcher dispatcher;
    Observable observable(dispatcher.main());
    // Empty means no sheet. Any other value is both the text in the sheet and what tells one
    // presentation from the next.
    Published<std::string> shown{observable, ""};
    int dismissed = 0;
    Host host(dispatcher.main(), {&observable}, {}, [&](BuildContext&) {
        Node window = VStack(Alignment::leading, 8, {Text("Window")}).width(580);
        // std::move is only a cast that lets the modifier be called; the sheet is attached to
        // window itself, which is returned below.
        if (!shown->empty())
            std::move(window).sheet(shown, VStack(Alignment::leading, 14, {Text("Sheet " + shown.get()), Button("Close", [&] {
                                                                                 // Closing clears the value directly, without the
                                                                                 // dismiss action, so dismissed counts only requests
                                                                                 // such as Escape.
                                                                                 shown = "";
                                                                             })})
                                               .padding(20)
                                               .width(480),
                                    [&] {
                                        ++dismissed;
                                        shown = "";
                                    });
        return window;
    });
    qt::RenderedView view(host);
    showWindow(view.widget());
    EXPECT_EQ(view.sheet(), nullptr);
    shown = "a";
    settle(dispatcher);
    auto* dialog = qobject_cast<QDialog*>(view.sheet());
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return dialog->isVisible(); }));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    // A window-modal dialog blocks the windows above it in the parent chain, so its parent has to
    // be the view's top-level window.
    EXPECT_EQ(dialog->parentWidget(), view.widget()->window());
    EXPECT_EQ(dialog->width(), 480);
    // The sheet is a node around its content, so the dialog is compared with the first child and
    // not with the sheet node.
    EXPECT_TRUE(qt::testing::mirrors(host.presentedSheet()->children.front(), dialog));
    // A QPointer becomes null when its dialog is deleted, which a plain pointer could not show.
    QPointer<QDialog> first = dialog;

    shown = "b";  // another presentation: another dialog
    settle(dispatcher);
    ASSERT_NE(view.sheet(), nullptr);
    // Deferred deletions wait for control to return to an event loop, and the test body runs in
    // none, so they are sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(qt::testing::mirrors(host.presentedSheet()->children.front(), view.sheet()));

    QTest::keyClick(view.sheet(), Qt::Key_Escape);  // asks for the dismissal; the build takes it away
    settle(dispatcher);
    // One key press asks exactly once. The action then clears shown, and the rebuild without a
    // sheet removes the dialog.
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(view.sheet(), nullptr);
}

namespace {

// The form controls: a grouped form of fixed size holding a field, a stepper, a picker, a disclosure group and
// a scroll view, all driven by one model.
struct FormScreen {
    explicit FormScreen(dispatch::QueuePtr main) : observable(std::move(main)) {}
    // First again, because each Published below is given it when it is built.
    Observable observable;
    Published<std::string> text{observable, "box"};
    // Begins above the stepper's upper limit of 200, so the test can see how a value out of range
    // is shown and stepped.
    Published<std::int64_t> value{observable, 400};
    Published<std::string> pick{observable, "b"};
    Published<bool> expanded{observable, false};
    Published<int> lines{observable, 3};
};

// Every action writes the value its control shows, so input takes a full circle: widget, action,
// model, rebuild, widget.
Node formScreen(FormScreen& s) {
    std::string shown;
    for (int i = 1; i <= s.lines.get(); ++i) shown += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
    Node disk = HStack(Alignment::center, 8, {Text("Disk"), Spacer(), Text(std::to_string(s.value.get()) + " GB")});
    // The height is set before the padding, so the padding is added around the 60 and not taken
    // out of it.
    Node logs = ScrollView(Text(shown).font(Font::monospaced, 10)).showsIndicators().height(60).padding(6).textBackground(6);
    return Form({Section("Controls & Logs",
                         {TextField("Name", s.text, [&s](const std::string& t) { s.text = t; }).bordered(),
                          Stepper("Disk", std::move(disk), s.value, 10, 200, 10, [&s](std::int64_t v) { s.value = v; }),
                          Picker("Priority", s.pick, {{"a", "Alpha"}, {"b", "Beta"}},
                                 [&s](const std::string& t) { s.pick = t; }),
                          DisclosureGroup("Logs", s.expanded, [&s](bool on) { s.expanded = on; }, std::move(logs)),
                          ScrollView(VStack(Alignment::leading, 4, {Text("one"), Text("two")}))
                              .showsIndicators()
                              .maxHeight(150)})})
        .grouped()
        .width(400)
        .height(300);
}

}  // namespace

TEST_F(Renderer, FormControlsMirrorTheirNodesAndGiveTheirInputToTheNodesActions) {
    dispatch::VirtualDispatcher dispatcher;
    FormScreen s{dispatcher.main()};
    Host host{dispatcher.main(), {&s.observable}, {}, [&s](BuildContext&) { return formScreen(s); }};
    qt::RenderedView view{host};
    showWindow(view.widget());
    view.widget()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.widget()));
    expectMirrors(host, view);
    auto* form = view.widget()->findChild<QWidget*>(QStringLiteral("form"));
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->size(), QSize(400, 300));
    auto* section = view.widget()->findChild<QGroupBox*>(QStringLiteral("section"));
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->title(), "Controls && Logs");  // an "&" shown as it is, not as a shortcut mark

    // A value outside the stepper's range is shown as it is; a step hands the node's stepped value over.
    auto* spin = view.widget()->findChild<QSpinBox*>(QStringLiteral("stepperBox"));
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->value(), 400);
    // A step of 10 up from 400 cannot go beyond the limit, so the action is given 200, and the
    // rebuild puts that into the box.
    spin->stepBy(1);
    settle(dispatcher);
    EXPECT_EQ(s.value.get(), 200);
    EXPECT_EQ(spin->value(), 200);
    spin->stepBy(1);  // at the top: nothing
    settle(dispatcher);
    EXPECT_EQ(s.value.get(), 200);

    auto* edit = view.widget()->findChild<QLineEdit*>(QStringLiteral("fieldEdit"));
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    // The cursor stands after "box", so the typed characters are appended.
    QTest::keyClicks(edit, "-2");
    settle(dispatcher);
    EXPECT_EQ(s.text.get(), "box-2");
    // The rebuild after every key keeps the field and its focus.
    EXPECT_EQ(view.widget()->findChild<QLineEdit*>(QStringLiteral("fieldEdit")), edit);
    EXPECT_EQ(QApplication::focusWidget(), edit);

    auto* combo = view.widget()->findChild<QComboBox*>(QStringLiteral("pickerBox"));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->currentText(), "Beta");
    // Emits the signal a user's choice would cause, without opening the list. It does not move the
    // box's selection, so what is checked is the action's effect on the model.
    combo->activated(0);
    settle(dispatcher);
    EXPECT_EQ(s.pick.get(), "a");

    auto* disclose = view.widget()->findChild<QToolButton*>(QStringLiteral("disclosureButton"));
    ASSERT_NE(disclose, nullptr);
    // The action only sets expanded; the logs open with the rebuild in settle().
    disclose->click();
    settle(dispatcher);
    EXPECT_TRUE(s.expanded.get());
    expectMirrors(host, view);
    // Forty lines are far more than 60 pixels can show, which puts the fixed height checked below
    // to the test.
    s.lines = 40;
    settle(dispatcher);
    expectMirrors(host, view);
    auto scrolls = view.widget()->findChildren<QScrollArea*>(QStringLiteral("scrollView"));
    // The logs come first and the short list second, in the order of the section's nodes.
    ASSERT_EQ(scrolls.size(), 2);
    EXPECT_EQ(scrolls[0]->height(), 60 + 2 * 6);  // its own height, whatever it holds
    // A maximum is only a bound: two short lines may take less than 150, but the area must not
    // shrink to nothing.
    EXPECT_LE(scrolls[1]->height(), 150);
    EXPECT_GT(scrolls[1]->height(), 0);
    // Closes the group again while it holds the long log, so the mirror check also covers content
    // being taken away.
    disclose->click();
    settle(dispatcher);
    EXPECT_FALSE(s.expanded.get());
    expectMirrors(host, view);
}
