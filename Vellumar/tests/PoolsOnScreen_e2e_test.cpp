// The real menu panel with the pool section on a display of the test's own, on the real main queue in Qt's
// event loop, its store talking to vl-fake's router: the widgets mirror the nodes, a screenshot reads the
// section's lines in order, the capacity bar paints its fills, and real clicks reach the router.

#include <gtest/gtest.h>

#include <algorithm>

#include <QPushButton>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/UI/Qt/MainQueue.hpp"
#include "Platform/UI/Qt/Renderer.hpp"
#include "Platform/UI/Qt/Widgets.hpp"
#include "Platform/UI/Qt/testing/DisplaySuite.hpp"
#include "Platform/UI/Qt/testing/Mirror.hpp"
#include "Platform/UI/Qt/testing/Ocr.hpp"
#include "Platform/UI/Qt/testing/Pointer.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/MenuContent.hpp"
#include "Vellumar/Pools/PoolMenuSection.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "Vellumar/tests/FakeUpdateController.hpp"
#include "VellumarKit/Pools/tests/VlFakeFolder.hpp"

namespace {

using namespace platform;
namespace screen = platform::ui::qt::testing;

// The percentage is the share already used, so the bar fills with the rest: 20 gives 0.8. State
// and health keep the snapshot's defaults.
kit::PoolAccountSnapshot account(std::string id, std::string label, std::string color, std::uint8_t fiveHourPct) {
    kit::PoolAccountSnapshot a;
    a.id = std::move(id);
    a.label = std::move(label);
    a.color = std::move(color);
    a.fiveHourPct = fiveHourPct;
    return a;
}

// One display serves the whole suite, while each test builds its own store, host and widgets. Time
// is real here, so the tests run Qt's event loop until a condition holds instead of advancing a
// clock.
struct PoolsOnScreen : AppFixture {
    static void SetUpTestSuite() { started = screen::startDisplay(); }
    static void TearDownTestSuite() { screen::stopDisplay(); }
    static inline screen::DisplayStart started;

    vlfake::Folder fake;
    // The process's, as in the app: it outlives every timer still queued when a test ends.
    dispatch::SystemDispatcher& system = dispatch::SystemDispatcher::shared();
    std::unique_ptr<ui::qt::MainQueueDriver> driver;
    // Shared by the fake update controller and the window opener, so an empty log means that
    // neither was called on.
    std::vector<std::string> log;
    ui::RecordingApplication application;
    ui::PlatformActions platform{*workspace, application};
    std::unique_ptr<app::AppModel> model;
    std::unique_ptr<app::Updater> updater;
    std::unique_ptr<kit::PoolStore> store;
    std::optional<vlfake::Router> router;
    std::optional<app::MenuServices> services;
    std::unique_ptr<ui::Host> host;
    std::unique_ptr<ui::qt::RenderedView> view;

    // Builds from the bottom up, since each part takes references to those before it: the queue
    // driver, the model, the updater and the store, then the services, the host and the view.
    void SetUp() override {
        screen::requireDisplay(started);
        // A skip or failure inside requireDisplay() returns from that function alone, so SetUp has
        // to look at the result and stop by itself.
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure()) return;
        driver = std::make_unique<ui::qt::MainQueueDriver>(system);
        env.dispatcher = &system;  // the real main queue, run by Qt's event loop on this thread
        model = std::make_unique<app::AppModel>(env);
        model->cliPath = std::string("/usr/local/bin/vl");
        updater = std::make_unique<app::Updater>(system.main(), nlohmann::json::object(), [this](update::UpdaterDelegate&) {
            return std::make_unique<FakeController>(log);
        });
        updater->start();
        std::filesystem::create_directories(fake.root() / "home");
        process::Environment environment = fake.environment();
        environment["PATH"] = (fake.root() / "bin").string() + ":/usr/bin:/bin";
        store = std::make_unique<kit::PoolStore>(
            system, [] { return std::optional<std::string>(); }, environment, (fake.root() / "home").string(),
            fake.root() / "home" / ".config", bundle::Bundle(fake.root() / "Vellumar.app", nlohmann::json::object()),
            nullptr, [this](const std::string& text) { platform.copy(text); });
        services.emplace(app::MenuServices{*updater, *store, platform, app::PoolMenuSection, {}});
        ui::Environment scene{.openSettings = {}, .openWindow = [this](const std::string& id) { log.push_back("openWindow " + id); }};
        // The panel draws from the model, the updater and the store, so a change in any of the
        // three has to rebuild it.
        host = std::make_unique<ui::Host>(
            system.main(), std::vector<ui::Observable*>{&model->observable, &updater->observable, &store->observable},
            scene, [this](ui::BuildContext& context) { return app::MenuContent(*model, *services, context); });
        view = std::make_unique<ui::qt::RenderedView>(*host);
        ASSERT_TRUE(screen::showWindow(view->widget()));
    }
    // Also runs when SetUp stopped early, which is why the store is tested for null; the resets do
    // nothing on empty pointers. Otherwise the store is brought to rest while the event loop can
    // still deliver its replies. The view goes before the host it renders, and the host before the
    // objects it observes. The driver goes last, after one more pass over the events that the
    // destruction may have queued.
    void TearDown() override {
        if (store) {
            store->stopPolling();
            screen::processEventsUntil([&] { return !store->hasWorkInFlight(); });
        }
        view.reset();
        host.reset();
        store.reset();
        router.reset();
        updater.reset();
        model.reset();
        QCoreApplication::processEvents();
        driver.reset();
    }

    // Applies the snapshot and lets the rebuild it queues and Qt's layout run.
    void show(const kit::PoolSnapshot& pool) {
        // The count is taken before the snapshot is applied, so the wait ends with a rebuild that
        // came after it. Any higher count will do, as several changes may lead to one rebuild or
        // to more. The extra pass over the events lets the layout settle before anything is
        // measured or grabbed.
        const int before = host->builds();
        store->apply(pool);
        ASSERT_TRUE(screen::processEventsUntil([&] { return host->builds() > before; }));
        QCoreApplication::processEvents();
    }
    // Looks by object name and skips hidden widgets, so a bar that is not on screen is not
    // measured. Null when no bar is visible, as for a pool that is not set up.
    ui::qt::SegmentsWidget* shownBar() {
        ui::qt::SegmentsWidget* bar = nullptr;
        for (auto* shown : view->widget()->findChildren<QWidget*>(QStringLiteral("segments")))
            if (shown->isVisible()) bar = dynamic_cast<ui::qt::SegmentsWidget*>(shown);
        return bar;
    }
    std::vector<std::string> read() { return screen::ocrLines(view->widget()->grab().toImage()); }
    // The headroom is set by hand and not computed from the accounts: 62 is what the header shows
    // as "62% left". Pausing the third account makes the count beside it "2/3".
    kit::PoolSnapshot three() const {
        kit::PoolSnapshot s = kit::PoolSnapshot::empty(kit::PoolProvider::claude);
        s.installed = true;
        s.running = true;
        s.combinedHeadroom = 62;
        s.accounts = {account("acct-1", "Work", "emerald", 20), account("acct-2", "Personal", "violet", 60),
                      account("acct-3", "Spare", "amber", 50)};
        s.accounts[2].state = kit::PoolAccountState::paused;
        return s;
    }
    // The visible buttons titled so, top to bottom.
    std::vector<QPushButton*> buttons(const QString& title) {
        std::vector<QPushButton*> out;
        for (auto* b : view->widget()->findChildren<QPushButton*>())
            if (b->isVisible() && b->text() == title) out.push_back(b);
        // Each button's position is relative to its own parent, so the buttons are compared by
        // their global height. Index 0 is then the topmost row, whatever order the widget search
        // returned.
        std::sort(out.begin(), out.end(),
                  [](QWidget* a, QWidget* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
        return out;
    }
};

}  // namespace

TEST_F(PoolsOnScreen, ThePanelShowsTheSectionNotSetUpAPoolAndAWarning) {
    struct Case {
        std::string name;
        std::function<kit::PoolSnapshot()> pool;
        std::vector<std::string> lines;
    };
    // Each case replaces the snapshot in the same window, so the later ones also check that
    // widgets are updated from one pool to the next. The lines need only appear in this order.
    const std::vector<Case> cases{
        {"not set up", [] { return kit::PoolSnapshot::empty(kit::PoolProvider::claude); },
         {"AI Account Pools", "Not set up", "Set up Unified Pool…"}},
        {"a pool of three", [&] { return three(); },
         // Tesseract reads the small "Copy Chat Link" as one word and not the mini white-on-accent "Sign in";
         // the mirror check covers both.
         {"Claude Pool", "62% left · 2/3", "Work", "Personal", "Spare", "+ Add Account",
          "Manage AI Accounts & Live Chats…"}},
        {"a pool with a warning",
         [&] {
             kit::PoolSnapshot s = three();
             s.accounts[1].authHealth = kit::PoolAuthHealth::reauthNeeded;
             return s;
         },
         {"Claude Pool", "Personal needs sign-in", "Work", "Personal", "Manage AI Accounts & Live Chats…"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.pool());
        // Needs no text recognition, so the nodes and widgets are compared even where the OCR tool
        // is missing.
        EXPECT_TRUE(screen::mirrors(host->tree(), view->widget()));
        EXPECT_EQ(view->widget()->findChild<QWidget*>(QStringLiteral("vstack"))->width(), 340);
        if (screen::ocrAvailable()) {
            EXPECT_TRUE(screen::linesInOrder(read(), c.lines));
        }
        if (c.name != "a pool of three") continue;
        // Its bar: Work 0.8, Personal 0.4, Spare (paused) empty, in their colours.
        auto* bar = shownBar();
        ASSERT_NE(bar, nullptr);
        QRectF work = bar->fillRect(0), personal = bar->fillRect(1);
        // Work has used 20 and Personal 60 percent, which leaves 0.8 and 0.4, a ratio of 2.0
        // whatever the bar's width. The tolerance leaves room for rounding to pixels.
        EXPECT_NEAR(work.width() / personal.width(), 2.0, 0.05);
        // Spare has used 50 percent and would fill half of its segment if it were active, so the
        // zero width comes from the pause.
        EXPECT_EQ(bar->fillRect(2).width(), 0);
        QImage image = bar->grab().toImage();
        // The fill rectangles are in logical units and the grabbed image is in device pixels. With
        // a ratio of 2, a centre at x = 10 is read from pixel 20.
        const qreal ratio = bar->devicePixelRatioF();
        auto pixel = [&](const QRectF& r) { return image.pixelColor(int(r.center().x() * ratio), int(r.center().y() * ratio)); };
        // The account's colour names are mapped to the interface's own: "emerald" is painted as
        // green and, below, "violet" as purple.
        EXPECT_EQ(pixel(work), ui::qt::colour("green"));
        EXPECT_EQ(pixel(personal), ui::qt::colour("purple"));
    }
}

TEST_F(PoolsOnScreen, AClickOnARowsPauseReachesTheRouterAndAPollShowsTheFakesChange) {
    if (!screen::pointerAvailable()) GTEST_SKIP() << "xdotool is not installed";
    kit::PoolSnapshot pool = three();
    // With Spare active too, each of the three rows offers "Pause", so three such buttons mean
    // that the router's pool has arrived and been drawn.
    pool.accounts[2].state = kit::PoolAccountState::active;
    fake.setPool(pool);
    router.emplace(fake);
    // From here the store fetches the pool itself; no snapshot is applied by hand in this test.
    store->start();
    ASSERT_TRUE(screen::processEventsUntil([&] { return buttons("Pause").size() == 3; }, std::chrono::seconds(30)));

    // The second button from the top belongs to Personal, which is acct-2, the id expected in the
    // request below.
    screen::clickAt(buttons("Pause")[1]);
    ASSERT_TRUE(screen::processEventsUntil([&] { return buttons("Resume").size() == 1; }, std::chrono::seconds(30)));
    bool sent = false;
    // The whole log is searched because the store's other requests are in it as well, and the
    // click's need not be the last.
    for (const auto& e : fake.logged("request"))
        sent = sent || nlohmann::json::parse(e["request"].get<std::string>()) ==
                           nlohmann::json({{"op", "set_account_state"}, {"accountId", "acct-2"}, {"state", "paused"}});
    EXPECT_TRUE(sent);
    // Two "Pause" buttons remain, those of the first and third rows. A "Resume" between them shows
    // that the clicked row changed in place.
    const int resumeY = buttons("Resume")[0]->mapToGlobal(QPoint()).y();
    EXPECT_GT(resumeY, buttons("Pause")[0]->mapToGlobal(QPoint()).y());  // the second row's
    EXPECT_LT(resumeY, buttons("Pause")[1]->mapToGlobal(QPoint()).y());
    if (screen::ocrAvailable()) {
        // Read without the hover look the pointer left on the clicked row.
        for (auto* b : view->widget()->findChildren<QPushButton*>()) b->setAttribute(Qt::WA_UnderMouse, false);
        view->widget()->repaint();
        EXPECT_TRUE(screen::linesInOrder(read(), {"Work", "Pause", "Personal", "Resume", "Spare", "Pause"}));
    }

    // A change made behind the store's back shows after the next poll.
    kit::PoolSnapshot changed = pool;
    // The copy still has acct-2 active, and setPool() replaces the whole pool, so the pause is
    // repeated to keep what the click achieved. The new label is then the one visible difference
    // to wait for.
    changed.accounts[0].label = "Renamed";
    changed.accounts[1].state = kit::PoolAccountState::paused;
    fake.setPool(changed);
    // Waits for the widget's text and not for the store's snapshot, so the poll, the rebuild and
    // the rendering must all have happened.
    ASSERT_TRUE(screen::processEventsUntil(
        [&] { return screen::findWidget(view->widget(), ui::Kind::text, "Renamed") != nullptr; },
        std::chrono::seconds(30)));
    EXPECT_TRUE(log.empty());  // no window opened
}
