/*
 * Puts the application together: the constructor wires the delegate, the menu and the notification
 * handler to one another, and body() describes the menu bar extra, the pools window and the
 * settings as scenes. Each scene pairs a builder with the observables of the objects it draws
 * from. The builders capture this object, so it must outlive the scenes.
 */
#include "Vellumar/VLApp.hpp"

namespace vellumar::app {

using namespace platform::ui;

// Members are initialised in declaration order, not the order written here; menu_ reads delegate_,
// platform_ and slots_, so it has to be declared after them.
VLApp::VLApp(AppEnvironment& environment, std::vector<std::string> arguments, Application& application,
             SceneSlots slots)
    : env_(environment),
      platform_(*environment.workspace, application),
      delegate_(environment, std::move(arguments), [this](const std::string& text) { platform_.copy(text); }),
      slots_(std::move(slots)),
      menu_{delegate_.updater(), delegate_.poolStore(), platform_, slots_.poolSection, env_.runnerAllowedEmails} {
    // A chosen "Sign in again" or "Add Account" brings the application to the front.
    if (env_.notifications) env_.notifications->setForegroundHandler([this] { platform_.activate(); });
}

VLApp::~VLApp() {
    // The notification center is shared and may outlive this object, which the handler captures.
    if (env_.notifications) env_.notifications->setForegroundHandler(nullptr);
}

std::vector<Scene> VLApp::body() {
    AppModel& model = delegate_.model();
    kit::PoolStore& pools = delegate_.poolStore();
    Scene extra{Kind::menuBarExtra, title, symbol, {}, 0, 0,
                {&model.observable, &delegate_.updater().observable, &pools.observable},
                [this, &model](BuildContext& context) { return MenuContent(model, menu_, context); }};
    Scene window{Kind::window, poolsWindowTitle, {}, poolsWindowIdentifier, poolsWindowWidth, poolsWindowHeight,
                 {&pools.observable}, [this, &pools](BuildContext& context) {
                     // Without a slot for it, the window shows an empty group.
                     return slots_.poolsWindow ? slots_.poolsWindow(pools, context) : Group();
                 }};
    Scene settings{Kind::settings, {}, {}, {}, 0, 0, {&model.observable},
                   [this, &model](BuildContext& context) {
                       return SettingsRootView(model, env_.runnerAllowedEmails, context, platform_, slots_.settings);
                   }};
    std::vector<Scene> scenes;
    scenes.push_back(std::move(extra));
    scenes.push_back(std::move(window));
    scenes.push_back(std::move(settings));
    return scenes;
}

}  // namespace vellumar::app
