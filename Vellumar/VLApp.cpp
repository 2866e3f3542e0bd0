#include "Vellumar/VLApp.hpp"

namespace vellumar::app {

using namespace platform::ui;

VLApp::VLApp(AppEnvironment& environment, std::vector<std::string> arguments, Application& application,
             SceneSlots slots)
    : env_(environment),
      delegate_(environment, std::move(arguments)),
      platform_(*environment.workspace, application),
      slots_(std::move(slots)),
      menu_{delegate_.updater(), delegate_.poolStore(), platform_, slots_.poolSection, env_.runnerAllowedEmails} {}

std::vector<Scene> VLApp::body() {
    AppModel& model = delegate_.model();
    Scene extra{Kind::menuBarExtra, title, symbol, {}, 0, 0, {&model.observable, &delegate_.updater().observable},
                [this, &model](BuildContext& context) { return MenuContent(model, menu_, context); }};
    Scene pools{Kind::window, poolsWindowTitle, {}, poolsWindowIdentifier, poolsWindowWidth, poolsWindowHeight, {},
                [this](BuildContext&) {
                    return slots_.poolsWindow ? slots_.poolsWindow(delegate_.poolStore()) : Group();
                }};
    Scene settings{Kind::settings, {}, {}, {}, 0, 0, {&model.observable},
                   [this, &model](BuildContext& context) {
                       return SettingsRootView(model, env_.runnerAllowedEmails, context, platform_, slots_.settings);
                   }};
    std::vector<Scene> scenes;
    scenes.push_back(std::move(extra));
    scenes.push_back(std::move(pools));
    scenes.push_back(std::move(settings));
    return scenes;
}

}  // namespace vellumar::app
