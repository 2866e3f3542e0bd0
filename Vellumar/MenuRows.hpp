#pragma once
// Rows of the menu panel: the login-item row, the update block, and the welcome block's account button.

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

// The sign-in page of the product's web site (a build setting) with "/login".
std::string createAccountURL();
// Opens createAccountURL() in the browser; nothing when the address does not parse.
platform::ui::Node CreateAccountButton(platform::ui::PlatformActions& platform, std::string url = createAccountURL());

}  // namespace vellumar::app
