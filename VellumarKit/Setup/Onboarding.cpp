/*
 * Runs the onboarding steps one at a time in the order of allOnboardingSteps and reports each
 * status change of a run through a callback. The results map is the only record of progress: run()
 * starts at the first step that isn't complete and stops at the first failure, so calling it again
 * resumes there without repeating finished steps.
 */
#include "VellumarKit/Setup/Onboarding.hpp"

#include <exception>

namespace vellumar::kit {

using platform::dispatch::Task;

std::string_view rawValue(OnboardingStep step) {
    switch (step) {
    case OnboardingStep::cli: return "cli";
    case OnboardingStep::root: return "root";
    case OnboardingStep::sync: return "sync";
    case OnboardingStep::finder: return "finder";
    }
    return {};
}

// Searches through rawValue(), so the two directions can't disagree. The match is exact: "root"
// gives a step, "Root" or an empty text gives none.
std::optional<OnboardingStep> onboardingStep(std::string_view value) {
    for (auto step : allOnboardingSteps) {
        if (rawValue(step) == value) return step;
    }
    return std::nullopt;
}

std::string_view title(OnboardingStep step) {
    switch (step) {
    case OnboardingStep::cli: return "Install or update vl";
    case OnboardingStep::root: return "Set up ~/vl";
    case OnboardingStep::sync: return "Set up sync";
    case OnboardingStep::finder: return "Turn on the Vellumar folder";
    }
    return {};
}

OnboardingWorkflow::OnboardingWorkflow(platform::dispatch::QueuePtr main, std::unique_ptr<OnboardingActions> actions,
                                       OnChange onChange)
    : main_(std::move(main)), actions_(std::move(actions)), onChange_(std::move(onChange)) {
    // Written straight into the map, so onChange_ isn't called for the initial pending states.
    for (auto step : allOnboardingSteps) results_[step] = OnboardingStepStatus::pending();
}

std::shared_ptr<OnboardingWorkflow> OnboardingWorkflow::forRerun(const std::shared_ptr<OnboardingWorkflow>& existing,
                                                                 platform::dispatch::QueuePtr main,
                                                                 std::unique_ptr<OnboardingActions> actions,
                                                                 OnChange onChange) {
    // An unfinished workflow is handed back with its results, and the new actions and callback are
    // dropped; only a missing or complete one is replaced.
    if (existing && !existing->isComplete()) return existing;
    return std::make_shared<OnboardingWorkflow>(std::move(main), std::move(actions), std::move(onChange));
}

bool OnboardingWorkflow::isComplete() const {
    for (auto step : allOnboardingSteps) {
        auto result = results_.find(step);
        if (result == results_.end() || !result->second.is(OnboardingStepStatus::Kind::complete)) return false;
    }
    return true;
}

// `from` is an index into allOnboardingSteps; one past the end gives none, which ends the loop in
// run().
std::optional<OnboardingStep> OnboardingWorkflow::nextIncomplete(std::size_t from) const {
    for (std::size_t i = from; i < allOnboardingSteps.size(); ++i) {
        auto result = results_.find(allOnboardingSteps[i]);
        if (result == results_.end() || !result->second.is(OnboardingStepStatus::Kind::complete)) {
            return allOnboardingSteps[i];
        }
    }
    return std::nullopt;
}

void OnboardingWorkflow::set(OnboardingStep step, OnboardingStepStatus status) {
    results_[step] = std::move(status);
    if (onChange_) onChange_(results_);
}

Task<void> OnboardingWorkflow::run() {
    co_await platform::dispatch::switchTo(main_);
    // The cast needs each enumerator's value to equal its index in allOnboardingSteps: after the
    // step with value 1 succeeds, the search goes on from index 2.
    for (auto step = nextIncomplete(0); step; step = nextIncomplete(static_cast<std::size_t>(*step) + 1)) {
        // Cancellation is looked at only between steps here; a step not yet started keeps its
        // earlier status.
        if (co_await platform::dispatch::isCancelled()) co_return;
        set(*step, OnboardingStepStatus::running());
        std::string failure;
        try {
            std::string message = co_await actions_->run(*step);
            set(*step, OnboardingStepStatus::complete(std::move(message)));
            continue;
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown error";
        }
        set(*step, OnboardingStepStatus::failed(std::move(failure)));
        co_return;
    }
}

}  // namespace vellumar::kit
