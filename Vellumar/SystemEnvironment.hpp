#pragma once
// The application's environment filled from the running system: the user's folders from $HOME and the XDG
// variables, the main bundle, the standard user defaults, this machine's File Provider domain manager, the
// desktop workspace, the XDG autostart login item, the bundle's update controller, the netlink path monitor,
// the production runner factory.

#include <functional>

#include "Platform/Dispatch/Queue.hpp"
#include "Vellumar/AppEnvironment.hpp"

namespace vellumar::app {

// dispatcher must outlive the environment; requestTerminate ends the application (also after an update was
// installed and the new copy started).
AppEnvironment systemEnvironment(platform::dispatch::Dispatcher& dispatcher, std::function<void()> requestTerminate);

// The application's maker of its spawn server: the standard server on the dispatcher, its queue named after the
// identifier, with the tmux paths that the defaults allow when the server is made.
decltype(AppEnvironment::makePoolSpawnServer) poolSpawnServerMaker(
    platform::dispatch::Dispatcher& dispatcher, std::string identifier,
    std::shared_ptr<platform::defaults::UserDefaults> defaults);

}  // namespace vellumar::app
