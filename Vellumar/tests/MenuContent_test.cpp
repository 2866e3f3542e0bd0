#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/MenuContent.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "Vellumar/tests/FakeUpdateController.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"

namespace {

using namespace platform;
using Status = kit::OnboardingStepStatus;

// The application side of the platform actions, logging into the same list as the update controller, so the
// order of an activation and a check shows.
class LoggingApplication final : public ui::Application {
public:
    explicit LoggingApplication(std::vector<std::string>& log) : log(log) {}
    void clearPasteboard() override { log.push_back("clearPasteboard"); }
    void setPasteboardString(const std::string& text) override { log.push_back("setPasteboardString " + text); }
    void activate() override { log.push_back("activate"); }
    void terminate() override { log.push_back("terminate"); }
    std::vector<std::string>& log;
};

struct MenuContentTest : AppFixture {
    std::vector<std::string> log;
    LoggingApplication application{log};
    ui::PlatformActions platform{*workspace, application};
    std::unique_ptr<app::AppModel> model = std::make_unique<app::AppModel>(env);
    kit::PoolStore pools{dispatcher.main(), [this] { return model->cliPath.get(); }};
    app::Updater updater{nlohmann::json::object(), [](update::UpdaterDelegate&) { return nullptr; }};
    app::MenuServices services{updater, pools, platform, {}, {"dev@example.com"}};
    ui::Environment environment{.openSettings = [this] { log.push_back("openSettings"); },
                                .openWindow = [this](const std::string& id) { log.push_back("openWindow " + id); }};
    std::unique_ptr<ui::Host> host;

    void show() {
        host = std::make_unique<ui::Host>(dispatcher.main(), std::vector<ui::Observable*>{&model->observable},
                                          environment, [this](ui::BuildContext& context) {
                                              return app::MenuContent(*model, services, context);
                                          });
    }
    std::string dump() {
        dispatcher.runUntilIdle();
        return ui::dump(host->tree());
    }
    const ui::Node& control(const std::string& title) {
        dispatcher.runUntilIdle();
        const ui::Node* node = ui::findText(host->tree(), title);
        if (!node) throw std::logic_error("no control " + title + " in\n" + ui::dump(host->tree()));
        return *node;
    }
};

}  // namespace

TEST_F(MenuContentTest, SignedOutThePanelInvitesToSignIn) {
    model->cliPath = std::string("/usr/local/bin/vl");
    model->refreshLoginItem();
    show();
    const std::string shown = dump();
    EXPECT_EQ(shown,
              "vstack alignment=leading spacing=8 padding=16 width=340\n"
              "  text \"Vellumar\" font=headline\n"
              "  divider\n"
              "  text \"Welcome to Vellumar\" font=title3 bold=true\n"
              "  text \"Sign in or create an account to set up Vellumar on this Mac.\" font=caption "
              "foreground=secondary\n"
              "  button \"Sign in…\"\n"
              "  button \"Create an account…\"\n"
              "  divider\n"
              "  divider\n"
              "  list\n"  // no Finder locations
              "  list\n"  // no notices
              "  divider\n"
              "  hstack alignment=center spacing=8\n"
              "    text \"" + model->loginLine.get() + "\" font=caption foreground=secondary wrapping=true\n"
              "    spacer\n"
              "    button \"" + model->loginToggleTitle.get() + "\" font=caption\n"
              "  divider\n"
              "  label \"Updates are off in development builds.\" symbol=info.circle font=caption wrapping=true\n"
              "  hstack alignment=center spacing=8\n"
              "    button \"Check for Updates…\" disabled\n"
              "  divider\n"
              "  hstack alignment=center spacing=8\n"
              "    button \"Sign in…\"\n"
              "    spacer\n"
              "    button \"Settings…\"\n"
              "    button \"Quit\" shortcut=Ctrl+Q\n");
}
