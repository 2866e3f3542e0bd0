#pragma once
// The four set-up steps and the workflow that runs them in order on the main queue: it skips steps already
// complete, stops at the first failure (the next run resumes there) and reports every change of its results.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Dispatch/Task.hpp"

namespace vellumar::kit {

enum class OnboardingStep { cli, root, sync, finder };

inline constexpr std::array<OnboardingStep, 4> allOnboardingSteps{OnboardingStep::cli, OnboardingStep::root,
                                                                  OnboardingStep::sync, OnboardingStep::finder};

std::string_view rawValue(OnboardingStep step);
std::optional<OnboardingStep> onboardingStep(std::string_view rawValue);
std::string_view title(OnboardingStep step);

struct OnboardingStepStatus {
    enum class Kind { complete, failed, pending, running };
    Kind kind = Kind::pending;
    std::string text;  // the step's message (complete) or the error's description (failed)

    static OnboardingStepStatus complete(std::string message) { return {Kind::complete, std::move(message)}; }
    static OnboardingStepStatus failed(std::string description) { return {Kind::failed, std::move(description)}; }
    static OnboardingStepStatus pending() { return {Kind::pending, {}}; }
    static OnboardingStepStatus running() { return {Kind::running, {}}; }

    bool is(Kind k) const { return kind == k; }
    bool operator==(const OnboardingStepStatus&) const = default;
};

using OnboardingResults = std::map<OnboardingStep, OnboardingStepStatus>;

// The work of the steps: returns the step's message or throws.
class OnboardingActions {
public:
    virtual ~OnboardingActions() = default;
    virtual platform::dispatch::Task<std::string> run(OnboardingStep step) = 0;
};

class OnboardingWorkflow {
public:
    using OnChange = std::function<void(const OnboardingResults&)>;

    // Every step pending. `main` is the queue the workflow lives on.
    OnboardingWorkflow(platform::dispatch::QueuePtr main, std::unique_ptr<OnboardingActions> actions,
                       OnChange onChange = {});

    // The earlier workflow while it is not complete (with its own results, actions and callback), else a new
    // one built from the arguments.
    static std::shared_ptr<OnboardingWorkflow> forRerun(const std::shared_ptr<OnboardingWorkflow>& existing,
                                                        platform::dispatch::QueuePtr main,
                                                        std::unique_ptr<OnboardingActions> actions,
                                                        OnChange onChange = {});

    // Read on the main queue.
    const OnboardingResults& results() const { return results_; }
    bool isComplete() const;

    // Runs the steps from the first one not complete until one fails, all are complete or the task is
    // cancelled. Never throws. Keep the workflow alive until it returns.
    platform::dispatch::Task<void> run();

private:
    void set(OnboardingStep step, OnboardingStepStatus status);
    std::optional<OnboardingStep> nextIncomplete(std::size_t from) const;

    platform::dispatch::QueuePtr main_;
    std::unique_ptr<OnboardingActions> actions_;
    OnChange onChange_;
    OnboardingResults results_;
};

}  // namespace vellumar::kit
