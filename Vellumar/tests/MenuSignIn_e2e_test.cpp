/*
 * Signs in from the menu panel by clicking nodes of its UI tree, with no display, and then
 * cancels. The fixture removes the credentials file and points the environment at the test server
 * before it builds the model, so the order in its constructor matters. The click starts the
 * model's sign-in task, pumping carries it to the waiting state, and Cancel must finish it with
 * neither credentials nor a message left behind.
 */
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/MenuContent.hpp"
#include "Vellumar/tests/AppModelE2E.hpp"

namespace {

struct MenuSignInE2E : AppModelE2E {
    platform::ui::RecordingApplication application;
    platform::ui::PlatformActions platform{*workspace, application};
    std::unique_ptr<app::AppModel> model;
    kit::PoolStore pools{dispatcher, [] { return std::optional<std::string>(); }, env.environment, env.home.string(),
                         env.configHome, env.bundle, nullptr, {}};
    app::Updater updater{dispatcher.main(), nlohmann::json::object(), [](platform::update::UpdaterDelegate&) { return nullptr; }};

    MenuSignInE2E() {
        std::filesystem::remove(data() / "credentials.json");
        env.defaultAPIURL = server.url();
        model = std::make_unique<app::AppModel>(env);
    }
    // A failed assertion can leave the task waiting for its code, so it is cancelled and the queue
    // drained while the model still exists.
    ~MenuSignInE2E() override {
        model->signInTask.cancel();
        dispatcher.runUntilIdle();
    }
};

}  // namespace

TEST_F(MenuSignInE2E, SignInFromThePanelWaitsForTheCodeAndCancelEndsIt) {
    app::MenuServices services{updater, pools, platform, {}, {}};
    platform::ui::Host host(dispatcher.main(), {&model->observable}, {},
                            [&](platform::ui::BuildContext& context) { return app::MenuContent(*model, services, context); });
    platform::ui::click(host.tree().children.back().children.front());  // the bottom row's "Sign in…"
    ASSERT_TRUE(pumpUntil([&] { return model->signIn->waiting(); })) << model->message.get().value_or("");
    const std::string code = model->signIn->code->userCode;
    EXPECT_EQ(server.control("GET", "device")["codes"][0]["userCode"], code);

    // Runs the rebuild still queued, so that the dump and the search for "Cancel" see the waiting
    // panel.
    dispatcher.runUntilIdle();
    const std::string shown = platform::ui::dump(host.tree());
    EXPECT_NE(shown.find("text \"Confirm the code " + code + " in your browser…\""), std::string::npos) << shown;
    platform::ui::click(*platform::ui::findText(host.tree(), "Cancel"));
    ASSERT_TRUE(pumpUntil([&] { return model->signInTask.isFinished(); }));
    EXPECT_FALSE(model->signIn->waiting());
    EXPECT_EQ(model->credentials.get(), std::nullopt);
    EXPECT_EQ(model->message.get(), std::nullopt);
}
