#pragma once
// The application: its delegate, which makes the process's three models, and the three scenes the user can
// see: the menu-bar extra holding the menu panel, the window "AI Accounts" holding the pools window, and the
// settings scene. Scenes own no state: a renderer hosts each scene's content, which the host builds again
// from the delegate's models after every published change.

#include <functional>
#include <string>
#include <vector>

#include "Platform/UI/Actions.hpp"
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Node.hpp"
#include "Platform/UI/Observable.hpp"
#include "Vellumar/AppDelegate.hpp"
#include "Vellumar/AppEnvironment.hpp"
#include "Vellumar/MenuContent.hpp"
#include "Vellumar/MenuRows.hpp"
#include "Vellumar/Pools/PoolMenuSection.hpp"
#include "Vellumar/SettingsRootView.hpp"

namespace vellumar::app {

struct Scene {
    platform::ui::Kind kind = platform::ui::Kind::window;  // menuBarExtra, window or settings
    std::string title;
    std::string symbol;      // the menu-bar extra's icon
    std::string identifier;  // the window's, by which it is opened
    int width = 0;           // the window's default size in points
    int height = 0;
    std::vector<platform::ui::Observable*> observed;  // the models the content shows
    platform::ui::Host::Body content;
};

// The place of the "AI Accounts" window's view, given the store and the window's build context (its view
// state); an empty slot leaves the window empty.
using PoolsWindowSlot = std::function<platform::ui::Node(kit::PoolStore& store, platform::ui::BuildContext& context)>;

// Views of other features, the real ones by default; tests put others in their place.
struct SceneSlots {
    PoolMenuSectionSlot poolSection = PoolMenuSection;
    PoolsWindowSlot poolsWindow;
    SettingsSlots settings;
};

class VLApp {
public:
    static constexpr const char* title = "Vellumar";
    static constexpr const char* symbol = "point.3.connected.trianglepath.dotted";
    static constexpr const char* poolsWindowTitle = "AI Accounts";
    static constexpr const char* poolsWindowIdentifier = "ai-accounts";
    static constexpr int poolsWindowWidth = 880;
    static constexpr int poolsWindowHeight = 620;

    // application: the renderer's (pasteboard, activation, quitting). Both must outlive the app.
    VLApp(AppEnvironment& environment, std::vector<std::string> arguments, platform::ui::Application& application,
          SceneSlots slots = {});
    ~VLApp();
    VLApp(const VLApp&) = delete;
    VLApp& operator=(const VLApp&) = delete;

    AppDelegate& delegate() { return delegate_; }
    platform::ui::PlatformActions& platform() { return platform_; }

    // The scenes in order: the menu-bar extra, the "AI Accounts" window, the settings scene.
    std::vector<Scene> body();

private:
    AppEnvironment& env_;
    platform::ui::PlatformActions platform_;
    AppDelegate delegate_;
    SceneSlots slots_;
    MenuServices menu_;
};

}  // namespace vellumar::app
