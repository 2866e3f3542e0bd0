/*
 * Builds the settings content from the model on each call: the gate decides from the credentials
 * and the allowed addresses whether the runner tab exists at all.
 */
#include "Vellumar/SettingsRootView.hpp"

#include "Vellumar/OnboardingSettings.hpp"
#include "VellumarKit/Account/DeviceName.hpp"
#include "VellumarKit/Runners/GitHubRunnerGate.hpp"
#include "VellumarKit/Runners/HostResources.hpp"

namespace vellumar::app {

using namespace platform::ui;

RunnerPaneState initialRunnerPaneState() {
    auto host = kit::HostResources::current();
    auto name = kit::DeviceName::computerName();
    return RunnerPaneState{kit::GitHubRunnerConfig::defaults(host, name), "", false, false};
}

Node SettingsRootView(AppModel& model, const std::set<std::string>& runnerAllowedEmails, BuildContext& context,
                      PlatformActions& platform, const SettingsSlots& slots) {
    Node onboardingPane = OnboardingSettings(model, platform);
    if (!kit::GitHubRunnerGate::isEnabled(model.credentials, runnerAllowedEmails)) return onboardingPane;
    // Reached only past the gate, so no runner state is made here for an account it keeps out.
    auto& state = context.state.of<RunnerPaneState>("github-runner-settings", slots.makeRunnerPaneState);
    // An unset slot would throw std::bad_function_call if called, so it is tested first.
    Node runnerPane = slots.runnerPane ? slots.runnerPane(model, state, platform, context) : Group();
    return TabView({Tab("General", "gearshape", std::move(onboardingPane)),
                    Tab("GitHub Actions", "cpu", std::move(runnerPane))})
        .width(580);
}

}  // namespace vellumar::app
