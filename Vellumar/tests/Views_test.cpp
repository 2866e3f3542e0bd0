#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/ApprovalRequest.hpp"
#include "Vellumar/tests/AppFixture.hpp"

namespace {

using namespace platform;

struct ViewsTest : AppFixture {
    ui::RecordingApplication application;
    ui::PlatformActions platform{*workspace, application};
};

TEST_F(ViewsTest, TheApprovalRequestAddsTheLoginSentenceOnlyWhileTheLoginItemNeedsApproval) {
    app::AppModel model(env);
    ui::Host host(dispatcher.main(), {&model.observable}, {},
                  [&](ui::BuildContext&) { return app::ApprovalRequest(model, platform); });
    const std::string fileProvider =
        "text \"In System Settings → General → Login Items & Extensions, click the info button next to File "
        "Providers and turn on Vellumar. It can't sync files in Finder until then.\" font=caption wrapping=true\n";
    const std::string login =
        "text \"To start Vellumar at login, also turn it on under Open at Login.\" font=caption wrapping=true\n";
    const std::string button = "button \"Open System Settings…\"\n";

    model.loginNeedsApproval = false;
    dispatcher.runUntilIdle();
    EXPECT_EQ(ui::dump(host.tree()), fileProvider + button);
    model.loginNeedsApproval = true;
    dispatcher.runUntilIdle();
    EXPECT_EQ(ui::dump(host.tree()), fileProvider + login + button);

    ui::click(*ui::findText(host.tree(), "Open System Settings…"));
    EXPECT_EQ(workspace->settingsOpened(), 1);
    EXPECT_TRUE(workspace->opened().empty());
}

}  // namespace
