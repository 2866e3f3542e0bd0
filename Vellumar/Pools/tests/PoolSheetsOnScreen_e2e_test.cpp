// The three pool sheets on a display of the test's own, presented on a test window over the real store
// against vl-fake, on the real main queue in Qt's event loop: each is a window-modal dialog of its window,
// mirroring its nodes, read back by tesseract, and real clicks and keys (xdotool) start the real flows.

#include <gtest/gtest.h>

#include <algorithm>

#include <QDialog>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/UI/Qt/MainQueue.hpp"
#include "Platform/UI/Qt/Renderer.hpp"
#include "Platform/UI/Qt/Widgets.hpp"
#include "Platform/UI/Qt/testing/DisplaySuite.hpp"
#include "Platform/UI/Qt/testing/Mirror.hpp"
#include "Platform/UI/Qt/testing/Ocr.hpp"
#include "Platform/UI/Qt/testing/Pointer.hpp"
#include "Vellumar/Pools/tests/FakeStoreFixture.hpp"
#include "Vellumar/Pools/tests/SheetsWindow.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"

namespace {

using namespace vellumar;
namespace ui = platform::ui;
namespace screen = platform::ui::qt::testing;
using Words = std::vector<std::string>;

// Notes a mouse release on one widget.
struct ReleaseSeen : QObject {
    explicit ReleaseSeen(QWidget* target) { target->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) seen = true;
        return false;
    }
    bool seen = false;
};

struct PoolSheetsOnScreen : ::testing::Test {
    static void SetUpTestSuite() { started = screen::startDisplay(); }
    static void TearDownTestSuite() { screen::stopDisplay(); }
    static inline screen::DisplayStart started;

    // The process's, as in the app: it outlives every timer still queued when a test ends.
    platform::dispatch::SystemDispatcher& system = platform::dispatch::SystemDispatcher::shared();
    std::unique_ptr<ui::qt::MainQueueDriver> driver;
    std::unique_ptr<poolsheets::FakeStore> pool;
    kit::PoolStore* store = nullptr;
    int behindClicks = 0;
    std::unique_ptr<ui::Host> host;
    std::unique_ptr<ui::qt::RenderedView> view;

    void SetUp() override {
        screen::requireDisplay(started);
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure()) return;
        if (!screen::pointerAvailable()) GTEST_SKIP() << "xdotool is not installed";
        driver = std::make_unique<ui::qt::MainQueueDriver>(system);
        pool = std::make_unique<poolsheets::FakeStore>(system);
        store = pool->store.get();
        host = std::make_unique<ui::Host>(system.main(), std::vector<ui::Observable*>{&store->observable},
                                          ui::Environment{}, [this](ui::BuildContext& context) {
                                              return poolsheets::SheetsWindow(*store, context, pool->browsers,
                                                                              [this] { ++behindClicks; });
                                          });
        view = std::make_unique<ui::qt::RenderedView>(*host);
        ASSERT_TRUE(screen::showWindow(view->widget()));
    }
    void TearDown() override {
        if (store) {
            store->cancelAddAccount();
            store->cancelReauth();
            screen::processEventsUntil([&] { return !store->hasWorkInFlight(); });
        }
        view.reset();
        host.reset();
        pool.reset();
        QCoreApplication::processEvents();
        driver.reset();
    }

    QDialog* dialog() const { return qobject_cast<QDialog*>(view->sheet()); }
    // Waits for the sheet to be on screen, then moves it off its window, so a click on the window lands there.
    QDialog* presented() {
        if (!screen::processEventsUntil([&] { return dialog() && dialog()->isVisible(); })) return nullptr;
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog()));
        dialog()->move(view->widget()->window()->geometry().right() + 40, 40);
        screen::processEventsUntil([&] { return dialog()->geometry().left() > view->widget()->window()->geometry().right(); });
        QCoreApplication::processEvents();
        return dialog();
    }
    // Each sheet: a window-modal dialog of the test window, as wide as its content, mirroring its nodes, and
    // the window behind takes no click.
    void expectModalSheet(int width, const std::string& title) {
        QDialog* sheet = dialog();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet->parentWidget(), view->widget()->window());
        EXPECT_EQ(sheet->width(), width);
        EXPECT_TRUE(screen::mirrors(host->presentedSheet()->children.front(), sheet));
        // A click on the window, then one on the sheet's title: once the second has arrived, so has the first.
        QWidget* marker = screen::findWidget(sheet, ui::Kind::text, title);
        ASSERT_NE(marker, nullptr);
        ReleaseSeen seen(marker);
        screen::clickAt(button(view->widget(), "Behind the sheet"));
        screen::clickAt(marker);
        ASSERT_TRUE(until([&] { return seen.seen; }));
        EXPECT_EQ(behindClicks, 0);
    }
    // The visible button under root titled so (a content button: holding a text so), or null.
    static QWidget* button(QWidget* root, const std::string& title) {
        for (auto* b : root->findChildren<QPushButton*>())
            if (b->isVisible() && b->text().toStdString() == title) return b;
        return screen::findWidget(root, ui::Kind::text, title);
    }
    void clickIn(const std::string& title) {
        QWidget* target = button(dialog(), title);
        ASSERT_NE(target, nullptr) << title;
        screen::clickAt(target);
    }
    // The dialog's text, read back.
    std::vector<std::string> read() {
        // Read without the hover look the pointer leaves on a control.
        for (auto* w : dialog()->findChildren<QWidget*>()) w->setAttribute(Qt::WA_UnderMouse, false);
        dialog()->repaint();
        return screen::ocrLines(dialog()->grab().toImage());
    }
    // The lines, in order, where tesseract is installed.
    void expectRead(const std::vector<std::string>& lines) {
        if (screen::ocrAvailable()) {
            EXPECT_TRUE(screen::linesInOrder(read(), lines));
        }
    }
    bool until(const std::function<bool()>& done) { return screen::processEventsUntil(done, std::chrono::seconds(30)); }
};

}  // namespace

TEST_F(PoolSheetsOnScreen, OnboardingIsAModalSheetWhoseRealClicksAndTypingTurnThePoolOn) {
    store->showOnboarding = true;
    ASSERT_NE(presented(), nullptr);
    expectModalSheet(460, "Set Up Unified Claude Pool");
    expectRead({"Set Up Unified Claude Pool", "Step 1 of 3 One chat hub unlimited accounts",
                "1. Your Chat Hub Account", "Vellumar automatically uses your existing local Claude login",
                "claude.ai/code, and Mobile.", "Continue"});

    clickIn("Continue →");
    ASSERT_TRUE(until([&] { return button(dialog(), "← Back") != nullptr; }));
    clickIn("Continue →");
    ASSERT_TRUE(until([&] { return button(dialog(), "Turn On Unified Pool") != nullptr; }));
    auto* field = dialog()->findChild<QLineEdit*>(QStringLiteral("fieldEdit"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text().toStdString(), kit::CLIDetector::realHome() + "/vl");
    EXPECT_EQ(field->placeholderText().toStdString(), "Workspace path");
    EXPECT_TRUE(screen::mirrors(host->presentedSheet()->children.front(), dialog()));
    expectRead({"Set Up Unified Claude Pool", "Step 3 of 3", "3. Workspace & Turn On",
                "Sandboxed to workspace via macOS Seatbelt", "Back",
                "Turn On Unified Pool"});

    screen::clickAt(field);
    ASSERT_TRUE(until([&] { return field->hasFocus(); }));
    screen::pressKeys("ctrl+a");
    screen::typeText("/tmp/typed workspace");
    ASSERT_TRUE(until([&] { return field->text() == QStringLiteral("/tmp/typed workspace"); }));
    clickIn("Turn On Unified Pool");
    ASSERT_TRUE(until([&] { return !store->showOnboarding && view->sheet() == nullptr; }));
    EXPECT_EQ(pool->lastCommand(), (Words{"setup", "--workspace", "/tmp/typed workspace"}));
}

TEST_F(PoolSheetsOnScreen, AddAccountsSwatchAndLinkButtonTakeRealClicksAndEscapeEndsTheRun) {
    pool->fake.script({{"tool", {{"add", {{"fault", "waitSignIn"}}}}}});
    store->showAddAccount = true;
    ASSERT_NE(presented(), nullptr);
    expectModalSheet(480, "Add Claude Account to Pool");
    expectRead({"Add Claude Account to Pool", "Credentials stay strictly local in macOS Keychain",
                "Optional nickname (e.g. Work Overflow)",
                "Pick Incognito or a separate browser profile", "Or Open in Browser", "Default Browser", "Brave",
                "Print / Copy Sign-In Link Instead"});

    // The rose swatch: the fifth circle, painted pink.
    QWidget* rose = nullptr;
    for (auto* widget : dialog()->findChildren<QWidget*>(QStringLiteral("shape")))
        if (auto* shape = dynamic_cast<ui::qt::ShapeWidget*>(widget);
            shape && shape->isVisible() && shape->fill() == ui::qt::colour("pink"))
            rose = shape;
    ASSERT_NE(rose, nullptr);
    screen::clickAt(rose);
    ASSERT_TRUE(until([&] { return ui::dump(*host->presentedSheet()).find("shape id=\"rose\" shape=circle fill=pink stroke=primary/2") != std::string::npos; }));

    const std::size_t before = pool->fake.logged("waiting").size();
    clickIn("Print / Copy Sign-In Link Instead");
    ASSERT_TRUE(until([&] { return button(dialog(), "Cancel") != nullptr; }));
    ASSERT_TRUE(until([&] { return pool->fake.logged("waiting").size() == before + 3; }));
    EXPECT_EQ(pool->lastCommand(), (Words{"add", "--color", "rose", "--print-url"}));
    expectRead({"Add Claude Account to Pool", "Sign-in link copied to your clipboard",
                "Paste the copied link into any browser window", "Cancel"});

    screen::pressKeys("Escape");
    ASSERT_TRUE(until([&] { return view->sheet() == nullptr; }));
    EXPECT_FALSE(store->showAddAccount);
    EXPECT_TRUE(pool->waitersTerminated(before));  // the fake and its child got SIGTERM
}

TEST_F(PoolSheetsOnScreen, SignInAgainIsAModalSheetWhoseProfileButtonStartsTheRunWithThatProfile) {
    const kit::PoolAccountSnapshot account = pool->pool().accounts.back();
    store->beginReauth(account);
    store->browserProfiles = {{"Brave", "brave", "Profile 2", "Side", std::string("side@example.com")}};
    ASSERT_NE(presented(), nullptr);
    expectModalSheet(480, "Sign In to " + account.label);
    expectRead({"Sign In to " + account.label, "Choose which browser or profile to open",
                "Detected Browser Profiles", "Brave Side", "Or Open in Browser",
                "Default Browser", "Copy Sign-In Link"});

    clickIn("Brave · Side");
    ASSERT_TRUE(until([&] { return !store->reauthTarget->has_value() && view->sheet() == nullptr; }));
    EXPECT_EQ(pool->lastCommand(), (Words{"reauth", account.id, "--browser", "brave", "--profile", "Profile 2"}));
}
