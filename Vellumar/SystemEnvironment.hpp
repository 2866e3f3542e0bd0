#pragma once
// The application's environment filled from the running system: the user's folders from $HOME and the XDG
// variables, the main bundle, the standard user defaults, this machine's File Provider domain manager, the
// desktop workspace, the XDG autostart login item, the bundle's update controller, the netlink path monitor.

#include <functional>

#include "Platform/Dispatch/Queue.hpp"
#include "Vellumar/AppEnvironment.hpp"

namespace vellumar::app {

// dispatcher must outlive the environment; requestTerminate ends the application (also after an update was
// installed and the new copy started).
AppEnvironment systemEnvironment(platform::dispatch::Dispatcher& dispatcher, std::function<void()> requestTerminate);

}  // namespace vellumar::app
