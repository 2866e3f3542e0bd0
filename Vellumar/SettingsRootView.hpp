#pragma once
// The settings scene's content: the set-up pane alone, or, for an account the runner gate lets in, a tab view
// of the set-up pane ("General") and the GitHub Actions pane, 580 points wide. The choice follows every change
// of the credentials. The GitHub Actions pane is a view the runner feature registers; its view state lives in
// the host, made once when first asked for.

#include <functional>
#include <set>
#include <string>

#include "Platform/UI/Actions.hpp"
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Node.hpp"
#include "Vellumar/AppModel.hpp"
#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"

namespace vellumar::app {

struct RunnerPaneState {
    kit::GitHubRunnerConfig draft;
    std::string extraLabelsText;
    bool initialized = false;
    bool showLogs = false;
};

// The pane's first state: the defaults for this computer's resources (read first) and its name.
RunnerPaneState initialRunnerPaneState();

// The pane's view: it opens addresses through the platform and asks the context for a redraw when it changes
// its state.
using RunnerPaneView = std::function<platform::ui::Node(AppModel& model, RunnerPaneState& state,
                                                        platform::ui::PlatformActions& platform,
                                                        platform::ui::BuildContext& context)>;

struct SettingsSlots {
    RunnerPaneView runnerPane;  // none: the tab is empty
    std::function<RunnerPaneState()> makeRunnerPaneState = initialRunnerPaneState;
};

platform::ui::Node SettingsRootView(AppModel& model, const std::set<std::string>& runnerAllowedEmails,
                                    platform::ui::BuildContext& context, platform::ui::PlatformActions& platform,
                                    const SettingsSlots& slots);

}  // namespace vellumar::app
