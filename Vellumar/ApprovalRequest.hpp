#pragma once
// The request to turn the File Provider extension on, shown by the menu and the set-up pane: what to do in
// the system's settings, the login sentence while the login item waits for approval, and the button that
// opens the place where both are allowed.

#include "Platform/UI/Actions.hpp"
#include "Platform/UI/Node.hpp"
#include "Vellumar/AppModel.hpp"

namespace vellumar::app {

platform::ui::Node ApprovalRequest(const AppModel& model, platform::ui::PlatformActions& platform);

}  // namespace vellumar::app
