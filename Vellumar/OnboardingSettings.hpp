#pragma once
// The set-up pane of the settings ("General"): the four steps with their results, the approval request when
// the Finder location waits for it, and the button that runs the setup (again).

#include "Platform/UI/Actions.hpp"
#include "Platform/UI/Node.hpp"
#include "Vellumar/AppModel.hpp"

namespace vellumar::app {

platform::ui::Node OnboardingSettings(AppModel& model, platform::ui::PlatformActions& platform);

}  // namespace vellumar::app
