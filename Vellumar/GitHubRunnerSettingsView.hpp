#pragma once
// The "GitHub Actions" settings pane: a grouped form of 580 × 640 points that edits a draft of the runner
// configuration and shows what the model publishes of the runners and the broker. Only three things apply the
// draft (with the extra labels parsed and clamped to this host): a change of the draft's `enabled` or
// `pauseOnBattery`, whatever made it, without restart, and "Apply & Restart Runners" with restart. The draft's
// `enabled` follows the published configuration's; no other field does.

#include <string>
#include <vector>

#include "Platform/UI/Actions.hpp"
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Node.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/SettingsRootView.hpp"
#include "VellumarKit/Runners/RunnerPlatform.hpp"

namespace vellumar::app {

platform::ui::Node GitHubRunnerSettingsView(AppModel& model, RunnerPaneState& state,
                                            platform::ui::PlatformActions& platform,
                                            platform::ui::BuildContext& context);

// The extra-labels text as labels: split at ",", pieces trimmed, blanks dropped, after the base label
// "vellumar", normalised.
std::vector<std::string> parsedExtraLabels(const std::string& text);

// The address "Manage on GitHub…" opens: the code host's app installations.
std::string runnerInstallationsURL();

}  // namespace vellumar::app
