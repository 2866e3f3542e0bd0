#pragma once
// The Finder step: makes sure the Finder location is registered, opens the settings where the user turns it
// on, and polls until it is on. SetupActions sends this step here and the three tool steps to the tool's
// actions.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/Dispatch/Task.hpp"
#include "VellumarKit/Setup/Onboarding.hpp"

namespace vellumar::kit {

enum class FinderApproval {
    enabled,  // registered and turned on
    off,      // registered, not turned on by the user
    missing,  // not registered
};

class FinderOnboardingError : public std::runtime_error {
public:
    FinderOnboardingError()
        : std::runtime_error(
              "Vellumar could not add its Finder location, so macOS has nothing to turn on yet. Try setup again.") {}
};

// The application's four operations. Keep the object alive while run() runs: the operations are called from it.
struct FinderOnboarding {
    std::function<platform::dispatch::Task<void>()> prepare;         // applies the domain plan
    std::function<platform::dispatch::Task<FinderApproval>()> state;  // where the location stands now
    std::function<platform::dispatch::Task<void>()> openSettings;    // shows where the user turns it on
    std::function<platform::dispatch::Task<void>()> wait = waitBetweenPolls;

    // Sleeps 2 s on the task's queue clock; throws CancellationError when the task is cancelled.
    static platform::dispatch::Task<void> waitBetweenPolls();

    // "On" once the location is turned on; throws FinderOnboardingError when it is missing after prepare or
    // disappears while waiting, and the errors of `state` and `wait` (cancellation included). No poll limit.
    platform::dispatch::Task<std::string> run() const;
};

struct SetupActions final : OnboardingActions {
    std::shared_ptr<OnboardingActions> cli;
    FinderOnboarding finder;

    SetupActions(std::shared_ptr<OnboardingActions> cli, FinderOnboarding finder)
        : cli(std::move(cli)), finder(std::move(finder)) {}

    platform::dispatch::Task<std::string> run(OnboardingStep step) override;
};

}  // namespace vellumar::kit
