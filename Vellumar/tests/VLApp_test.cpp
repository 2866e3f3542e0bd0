// The application's scenes: their order, titles, symbol, identifier and size, and contents built from the
// delegate's one set of models, so that a change of a model shows in an open scene.

#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/VLApp.hpp"
#include "Vellumar/tests/AppFixture.hpp"

namespace {

using namespace platform;

// The application is a fixture member, so it outlives each VLApp that is given it and its record
// can be read after the app is gone.
struct VLAppTest : AppFixture {
    ui::RecordingApplication application;
};

TEST_F(VLAppTest, TheScenesAreTheMenuBarExtraThePoolsWindowAndTheSettings) {
    app::VLApp app(env, {"vellumar"}, application);
    auto scenes = app.body();
    ASSERT_EQ(scenes.size(), 3u);
    EXPECT_EQ(scenes[0].kind, ui::Kind::menuBarExtra);
    EXPECT_EQ(scenes[0].title, "Vellumar");
    EXPECT_EQ(scenes[0].symbol, "point.3.connected.trianglepath.dotted");
    EXPECT_EQ(scenes[1].kind, ui::Kind::window);
    EXPECT_EQ(scenes[1].title, "AI Accounts");
    EXPECT_EQ(scenes[1].identifier, "ai-accounts");
    EXPECT_EQ(scenes[1].width, 880);
    EXPECT_EQ(scenes[1].height, 620);
    EXPECT_EQ(scenes[2].kind, ui::Kind::settings);
}

TEST_F(VLAppTest, EverySceneShowsTheDelegatesModelsAndFollowsTheirChanges) {
    // Filled in by the window's builder, so the store the scene receives can be compared by
    // address with the delegate's: an equal copy would not do.
    kit::PoolStore* windowStore = nullptr;
    app::SceneSlots slots;
    slots.poolsWindow = [&](kit::PoolStore& store, platform::ui::BuildContext&) {
        windowStore = &store;
        return ui::Text("pools");
    };
    app::VLApp app(env, {"vellumar"}, application, slots);
    auto scenes = app.body();
    int windowBuilds = 0;
    // Wraps the window's content to count its builds. The init-capture copies the original
    // function before the assignment replaces it; reaching it through the reference to `scenes`
    // would make the wrapper call itself without end.
    scenes[1].content = [&, content = scenes[1].content](ui::BuildContext& context) {
        ++windowBuilds;
        return content(context);
    };
    std::vector<std::unique_ptr<ui::Host>> hosts;
    // Made after the wrapper is in place, since each host is given the content function as it
    // stands at this point.
    for (auto& scene : scenes) hosts.push_back(std::make_unique<ui::Host>(dispatcher.main(), scene.observed,
                                                                          ui::Environment{}, scene.content));
    EXPECT_EQ(windowStore, &app.delegate().poolStore());
    EXPECT_NE(ui::findText(hosts[1]->tree(), "pools"), nullptr);

    // The pools window follows the store.
    const int builds = windowBuilds;
    // Any observed field of the store would do; the text stays "pools", so only the build count
    // can show that the window was built again.
    app.delegate().poolStore().showOnboarding = true;
    dispatcher.runUntilIdle();
    EXPECT_GT(windowBuilds, builds);

    // The model's change shows in the open menu panel without building its scene again.
    EXPECT_EQ(ui::findText(hosts[0]->tree(), "Disk is full"), nullptr);
    app.delegate().model().message = std::string("Disk is full");
    dispatcher.runUntilIdle();
    EXPECT_NE(ui::findText(hosts[0]->tree(), "Disk is full"), nullptr);

    // The settings follow the same model: signed in, the set-up pane stays (no runner tab for this account).
    app.delegate().model().credentials = kit::Credentials{"t", "http://127.0.0.1:1", "u1", "u1@example.com"};
    dispatcher.runUntilIdle();
    EXPECT_NE(ui::findText(hosts[0]->tree(), "Signed in as u1@example.com"), nullptr);
    EXPECT_EQ(ui::find(hosts[2]->tree(), ui::Kind::tabView, ""), nullptr);
}

TEST_F(VLAppTest, ThePoolStoreCopiesOnTheApplicationsPasteboardAndAChosenNotificationActivatesIt) {
    auto center = std::make_shared<notify::RecordingNotificationCenter>();
    env.notifications = center;
    {
        app::VLApp app(env, {"vellumar"}, application);
        kit::PoolSnapshot pool = kit::PoolSnapshot::empty(kit::PoolProvider::claude);
        pool.remoteControlUrl = "https://remote.example/claude";
        app.delegate().poolStore().apply(pool);
        app.delegate().poolStore().copyRemoteControlLink();
        // Copying the link posted a notification; choosing it is what adds "activate" after the
        // two pasteboard calls.
        center->chooseForegroundAction();
        EXPECT_EQ(application.calls, (std::vector<std::string>{"clearPasteboard",
                                                               "setPasteboardString https://remote.example/claude",
                                                               "activate"}));
        // Still inside the scope, so work waiting on the virtual clock for up to three seconds
        // runs while the application exists.
        dispatcher.advance(3s);
    }
    center->chooseForegroundAction();  // the application is gone: nothing runs
    // Still the three calls from before: the center outlives the app, and the late choice must not
    // reach the destroyed one.
    EXPECT_EQ(application.calls.size(), 3u);
}

TEST_F(VLAppTest, QuitAsksTheApplicationToTerminate) {
    app::VLApp app(env, {"vellumar"}, application);
    auto scenes = app.body();
    // Only the menu bar scene gets a host, as the Quit button is in its panel.
    ui::Host menu(dispatcher.main(), scenes[0].observed, {}, scenes[0].content);
    ui::click(*ui::find(menu.tree(), ui::Kind::button, "Quit"));
    EXPECT_EQ(application.calls, (std::vector<std::string>{"terminate"}));
}

}  // namespace

// Unlike the test with a fixed text, this one leaves the menu's pool section as it is and
// publishes a whole snapshot, so one apply() has to reach two open scenes.
TEST_F(VLAppTest, APublishedPoolSnapshotShowsInTheOpenPanelAndWindowWithTheRealSection) {
    app::SceneSlots slots;  // the real pool section; a window view that shows the store's pool
    slots.poolsWindow = [](kit::PoolStore& store, ui::BuildContext&) {
        return ui::Text(std::to_string(store.snapshot->accounts.size()) + " accounts");
    };
    app::VLApp app(env, {"vellumar"}, application, slots);
    auto scenes = app.body();  // once: the hosts below follow the store from here on
    std::vector<std::unique_ptr<ui::Host>> hosts;
    for (auto& scene : scenes)
        hosts.push_back(std::make_unique<ui::Host>(dispatcher.main(), scene.observed, ui::Environment{}, scene.content));
    EXPECT_NE(ui::findText(hosts[0]->tree(), "Set up Unified Pool…"), nullptr);
    EXPECT_NE(ui::findText(hosts[1]->tree(), "0 accounts"), nullptr);

    kit::PoolSnapshot pool = kit::PoolSnapshot::empty(kit::PoolProvider::claude);
    // The panel offers the set-up while the pool is not installed; with this flag it shows the
    // pool and its accounts instead.
    pool.installed = true;
    kit::PoolAccountSnapshot work;
    work.id = "acct-1";
    work.label = "Work";
    pool.accounts = {work};
    app.delegate().poolStore().apply(pool);
    dispatcher.runUntilIdle();
    EXPECT_NE(ui::findText(hosts[0]->tree(), "Claude Pool"), nullptr);
    EXPECT_NE(ui::findText(hosts[0]->tree(), "Work"), nullptr);
    EXPECT_EQ(ui::findText(hosts[0]->tree(), "Set up Unified Pool…"), nullptr);
    // The wording comes from the builder above, which puts the count before a fixed word, hence "1
    // accounts".
    EXPECT_NE(ui::findText(hosts[1]->tree(), "1 accounts"), nullptr);
}
