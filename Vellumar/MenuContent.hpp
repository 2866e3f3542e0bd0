#pragma once
// The panel of the menu-bar extra: who is signed in, the device-code sign-in, the welcome and finish-setup
// invitations, the set-up steps, the pool section, the approval request, the status lines, the runner block,
// the login item, updates, and the sign-in, settings and quit controls. It keeps nothing of its own: every
// line is a field of the model, the updater or the pool store, and every control calls one of their
// operations or one small platform action. Showing the panel loads the credentials, then refreshes the pools.
// Its host follows the model's, the updater's and the pool store's observables.

#include <set>
#include <string>

#include "Platform/UI/Actions.hpp"
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Node.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/MenuRows.hpp"
#include "Vellumar/Updater.hpp"
#include "VellumarKit/Pools/PoolStore.hpp"

namespace vellumar::app {

// What the panel reaches besides the model; all of it outlives the host that shows the panel.
struct MenuServices {
    Updater& updater;
    kit::PoolStore& poolStore;
    platform::ui::PlatformActions& platform;
    PoolMenuSectionSlot poolSection;             // the pool section's view
    std::set<std::string> runnerAllowedEmails;  // the runner gate's allow-list
};

platform::ui::Node MenuContent(AppModel& model, const MenuServices& services, platform::ui::BuildContext& context);

}  // namespace vellumar::app
