// The "GitHub Actions" pane over the application model with the production runner factory, against the
// devserver's runner broker: what the broker reports reaches the pane, and unregistering turns the runners off
// in the settings file.

#include <gtest/gtest.h>

#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/GitHubRunnerSettingsView.hpp"
#include "Vellumar/RunnerFactory.hpp"
#include "Vellumar/tests/AppModelE2E.hpp"

namespace {

using namespace platform;

// Members are built in this order after the AppModelE2E base, so platform can take the base's
// workspace and the application declared just above it. The host is fixed as a Linux machine,
// which keeps the pane's wording the same on whatever computer runs the test.
struct AppRunnerPane : AppModelE2E {
    ui::RecordingApplication application;
    ui::PlatformActions platform{*workspace, application};
    kit::HostResources host{8, 16, kit::RunnerArch::x64, "linux"};

    AppRunnerPane() {
        env.runnerAllowedEmails = {account.email};
        env.hostResources = [this] { return host; };
        env.runnerFactory = app::productionRunnerFactory(dispatcher, "dev.vellumar.test", env.bundle);
        // One target under the account's sub: this is the 1 in "Connected (1 repos/orgs" that the
        // test waits for.
        server.set_runner_broker({{"sub", account.sub}, {"targets", {{{"target", "acme/widget"}, {"private", true}}}}});
        server.set_remote_runners(account.sub, "acme/widget",
                                  {{{"id", 7}, {"name", "box-linux"}, {"os", "Linux"}, {"status", "online"},
                                    {"busy", false}, {"labels", {"self-hosted"}}}});
        // Written before a model exists, so the model finds this repository when it starts. The
        // test relies on the runners being off here until it sets the toggle.
        kit::GitHubRunnerConfig config = kit::GitHubRunnerConfig::defaults(host, "box");
        config.repo = "acme/widget";
        nlohmann::json json = config;
        write(data() / "runners" / "config.json", json.dump());
    }
};

}  // namespace

TEST_F(AppRunnerPane, ThePaneShowsTheBrokersTargetsAndRunnersAndUnregisteringTurnsTheRunnersOff) {
    auto model = std::make_unique<app::AppModel>(env);
    model->start({"vellumar", "--disable-finder"});
    app::RunnerPaneState state = app::initialRunnerPaneState();
    // Declared after the model and so destroyed before it, because the builder refers to the model
    // and to state.
    ui::Host pane(dispatcher.main(), {&model->observable}, {}, [&](ui::BuildContext& context) {
        return app::GitHubRunnerSettingsView(*model, state, platform, context);
    });
    pane.appear();
    // Searches the current tree at every call, so it can serve as a pumpUntil condition while the
    // pane is still changing.
    auto shows = [&](const std::string& text) { return ui::findText(pane.tree(), text) != nullptr; };
    ASSERT_TRUE(pumpUntil([&] { return shows("Connected (1 repos/orgs \u00b7 persistent)"); })) << ui::dump(pane.tree());
    ASSERT_TRUE(pumpUntil([&] { return shows("box-linux"); })) << ui::dump(pane.tree());
    EXPECT_TRUE(shows("acme/widget"));
    EXPECT_TRUE(shows("(Linux)"));
    EXPECT_TRUE(shows("online"));
    EXPECT_TRUE(shows("macOS runners need a Mac; this computer runs Linux."));
    EXPECT_TRUE(shows("Stopped"));  // both platforms while the runners are off

    ui::setToggle(*ui::find(pane.tree(), ui::Kind::toggle, "Allow this Mac to run GitHub Actions"), true);
    ASSERT_TRUE(pumpUntil([&] { return model->runnerConfig.get().enabled; }));
    // Loaded by a separate store, which shows that the toggle reached the file and not just the
    // model's memory.
    EXPECT_TRUE(kit::GitHubRunnerConfigStore(data() / "runners").load(host, "x").enabled);

    ui::click(*ui::find(pane.tree(), ui::Kind::button, "Unregister All from GitHub"));
    // Either sign of the running action is enough: the text in the pane or the model's flag.
    EXPECT_TRUE(shows("Unregistering runners from GitHub\u2026") || model->runnerActionInFlight.get());
    ASSERT_TRUE(pumpUntil([&] { return !model->runnerActionInFlight.get(); }, 30s, 1s));
    EXPECT_FALSE(ui::find(pane.tree(), ui::Kind::toggle, "Allow this Mac to run GitHub Actions")->isOn);
    EXPECT_FALSE(kit::GitHubRunnerConfigStore(data() / "runners").load(host, "x").enabled);
    EXPECT_FALSE(model->runnerActionMessage.get().value_or("").empty());
    model->stop(1s);
    settle(10s);  // what the stop left running ends
}
