/*
 * Lays out the setup pane: one row per onboarding step with its latest result, the approval
 * request when it is due, and a button that starts the run. The pane stores nothing; results and
 * flags come from the model at each build, and the button hands control back to the model.
 */
#include "Vellumar/OnboardingSettings.hpp"

#include "Vellumar/ApprovalRequest.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"
#include "VellumarKit/Setup/MenuStatus.hpp"

namespace vellumar::app {

using namespace platform::ui;

namespace {

// A step without an entry and one marked pending both read "Not run". Completed text is
// abbreviated with the home folder, but an error is shown in full, unlike in the menu panel.
Node StepResult(const kit::OnboardingResults& results, kit::OnboardingStep step, const std::string& home) {
    auto entry = results.find(step);
    if (entry == results.end()) return Text("Not run").foreground(Color::secondary);
    using K = kit::OnboardingStepStatus::Kind;
    switch (entry->second.kind) {
    case K::running: return ProgressView();
    case K::complete: return Text(kit::MenuStatus::abbreviate(entry->second.text, home)).foreground(Color::secondary);
    case K::failed: return Text(entry->second.text).foreground(Color::red);  // unchanged: the whole error
    case K::pending: break;
    }
    return Text("Not run").foreground(Color::secondary);
}

}  // namespace

Node OnboardingSettings(AppModel& model, PlatformActions& platform) {
    const auto& results = model.onboardingResults.get();
    const std::string home = kit::CLIDetector::realHome();
    // The row builder borrows the results and the home folder by reference, so it has to run
    // before this function returns.
    Node rows = ForEach(
        kit::allOnboardingSteps, [](kit::OnboardingStep step) { return std::string(kit::rawValue(step)); },
        [&](kit::OnboardingStep step) {
            return HStack(Alignment::center, 8,
                          {Text(std::string(kit::title(step))), Spacer(), StepResult(results, step, home)});
        });
    // An empty Group fills the place when no approval is due, so the section's list keeps its
    // shape.
    Node approval = kit::MenuStatus::asksForApproval(model.needsUserApproval, model.onboardingPrompt,
                                                     model.onboardingRunning, results)
                        ? ApprovalRequest(model, platform)
                        : Group();
    // Completion changes only the title, so a finished setup can be run again. The button is
    // disabled without credentials and during a run.
    Node run = Button(model.onboardingComplete ? "Run setup again" : "Run setup", [&model] { model.runOnboarding(); })
                   .disabledIf(!model.credentials->has_value() || model.onboardingRunning);
    return Form({Section("Vellumar setup",
                         {Text("Install or update vl, prepare ~/vl if it is missing, set up sync, then turn on "
                               "the Vellumar folder ~/CloudStorage/Vellumar-Vellumar.")
                              .wrapping(),
                          std::move(rows), std::move(approval), std::move(run)})})
        .padding(20)
        .width(520);
}

}  // namespace vellumar::app
