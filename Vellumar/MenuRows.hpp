#pragma once
// Rows of the menu panel: the status lines, the pool section's slot, the login-item row, the update block, and
// the welcome block's account button.

#include <functional>
#include <string>

#include "Platform/UI/Actions.hpp"
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Node.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/Updater.hpp"
#include "VellumarKit/Pools/PoolStore.hpp"
#include "VellumarKit/Runners/RunnerPhase.hpp"

namespace vellumar::app {

// The push line (none while approval is needed or the link is stopped), one block per Finder location, the
// notices, the message in red, and the warning while no vl tool is found.
platform::ui::Node StatusLines(const AppModel& model);

// The place of the pool section's view (PoolMenuSection by default); it is given the store and the request
// that opens the pools window. An empty slot leaves the section empty.
using PoolMenuSectionSlot =
    std::function<platform::ui::Node(kit::PoolStore& store, std::function<void()> openPoolsWindow)>;
// The section from the slot's view, its request opening the window "ai-accounts" then activating.
platform::ui::Node PoolSection(const PoolMenuSectionSlot& section, kit::PoolStore& store,
                               platform::ui::BuildContext& context, platform::ui::PlatformActions& platform);

// The login line, and "Allow…" while the login item waits for approval, else the button that toggles it.
platform::ui::Node LoginItemRow(AppModel& model, platform::ui::PlatformActions& platform);

// The update note, "Restart to Update" when an update is ready, and "Check for Updates…" (disabled unless the
// controller can check now).
platform::ui::Node UpdateBlock(const Updater& updater, platform::ui::PlatformActions& platform);

// The sign-in page of the product's web site (a build setting) with "/login".
std::string createAccountURL();
// Opens createAccountURL() in the browser; nothing when the address does not parse.
platform::ui::Node CreateAccountButton(platform::ui::PlatformActions& platform, std::string url = createAccountURL());

// A runner phase's colour: blue running a job, red failed, green idle, orange paused on battery, else secondary.
platform::ui::Color runnerPhaseColor(const kit::RunnerPhase& phase);

}  // namespace vellumar::app
