/*
 * Brings the Finder location to the enabled state by asking state() again after each action.
 * prepare() is called only when the first answer is missing, and the settings are opened once,
 * before the polling starts.
 */
#include "VellumarKit/Setup/FinderOnboarding.hpp"

#include <chrono>

namespace vellumar::kit {

using platform::dispatch::Task;

Task<void> FinderOnboarding::waitBetweenPolls() { co_await platform::dispatch::sleep(std::chrono::seconds(2)); }

Task<std::string> FinderOnboarding::run() const {
    FinderApproval approval = co_await state();
    if (approval == FinderApproval::missing) {
        co_await prepare();
        approval = co_await state();
        co_await platform::dispatch::checkCancellation();
        if (approval == FinderApproval::missing) throw FinderOnboardingError();
    } else {
        co_await platform::dispatch::checkCancellation();
    }
    if (approval == FinderApproval::enabled) co_return "On";

    co_await openSettings();
    for (;;) {
        co_await wait();
        approval = co_await state();
        // Checked before the answer is used, so a cancelled task ends with the cancellation and
        // not with "On" or the missing error.
        co_await platform::dispatch::checkCancellation();
        if (approval == FinderApproval::enabled) co_return "On";
        if (approval == FinderApproval::missing) throw FinderOnboardingError();
    }
}

Task<std::string> SetupActions::run(OnboardingStep step) {
    if (step == OnboardingStep::finder) co_return co_await finder.run();
    co_return co_await cli->run(step);
}

}  // namespace vellumar::kit
