#pragma once
// Two rows of the menu panel: the login-item row and the update block.

#include "Platform/UI/Actions.hpp"
#include "Platform/UI/Node.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/Updater.hpp"

namespace vellumar::app {

// The login line, and "Allow…" while the login item waits for approval, else the button that toggles it.
platform::ui::Node LoginItemRow(AppModel& model, platform::ui::PlatformActions& platform);

// The update note, "Restart to Update" when an update is ready, and "Check for Updates…" (disabled unless the
// controller can check now).
platform::ui::Node UpdateBlock(const Updater& updater, platform::ui::PlatformActions& platform);

}  // namespace vellumar::app
