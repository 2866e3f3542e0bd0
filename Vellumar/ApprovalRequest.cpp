#include "Vellumar/ApprovalRequest.hpp"

#include "VellumarKit/Setup/MenuStatus.hpp"

namespace vellumar::app {

using namespace platform::ui;

Node ApprovalRequest(const AppModel& model, PlatformActions& platform) {
    Node loginSteps = model.loginNeedsApproval
                          ? Text(std::string(kit::MenuStatus::loginApprovalSteps)).font(Font::caption).wrapping()
                          : Group();
    // No settings pane on Linux: the workspace opens the autostart folder, where login items are managed.
    return Group({Text(std::string(kit::MenuStatus::approvalSteps)).font(Font::caption).wrapping(),
                  std::move(loginSteps),
                  Button("Open the Autostart Folder…", [&platform] { platform.openSettingsPane(); })});
}

}  // namespace vellumar::app
