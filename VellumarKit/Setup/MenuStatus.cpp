/*
 * Maps approval, push and onboarding states to menu texts and choices, and shortens home paths.
 * Each function works from its arguments alone, so a caller has to give the same approval flag to
 * those that take it for the menu to agree with itself.
 */
#include "VellumarKit/Setup/MenuStatus.hpp"

#include <algorithm>

namespace vellumar::kit::MenuStatus {

namespace {
bool any(const OnboardingResults& results, OnboardingStepStatus::Kind kind) {
    return std::any_of(results.begin(), results.end(), [&](const auto& entry) { return entry.second.is(kind); });
}
}  // namespace

std::string namespaceLine(bool needsUserApproval, const std::optional<std::string>& report) {
    if (needsUserApproval) return report ? "Off in System Settings. Last sync: " + *report : "Off in System Settings";
    return report ? *report : "Waiting for the first sync…";
}

std::optional<Connection> connection(PushLinkState state, bool needsUserApproval) {
    if (needsUserApproval) return std::nullopt;
    switch (state) {
    case PushLinkState::stopped: return std::nullopt;
    case PushLinkState::connecting: return Connection{"Polling (every 2 min)", "clock.arrow.circlepath"};
    case PushLinkState::live: return Connection{"Live", "bolt.horizontal.circle"};
    }
    return std::nullopt;
}

Setup setup(bool running, bool complete, bool needsUserApproval, const OnboardingResults& results) {
    using Kind = OnboardingStepStatus::Kind;
    // The order matters: a failed or running step keeps the steps in view even when `complete` is
    // set. Further down, one finished step with the rest pending still gives steps, while all
    // pending gives hidden.
    if (any(results, Kind::failed) || running) return Setup::steps;
    if (complete) return needsUserApproval ? Setup::needsApproval : Setup::done;
    return any(results, Kind::complete) ? Setup::steps : Setup::hidden;
}

bool asksForApproval(bool needsUserApproval, bool prompt, bool running, const OnboardingResults& results) {
    if (!needsUserApproval || prompt) return false;
    if (!running) return true;
    auto finder = results.find(OnboardingStep::finder);
    return finder != results.end() && finder->second.is(OnboardingStepStatus::Kind::running);
}

std::string abbreviate(std::string_view path, std::string_view home) {
    if (home.empty() || home == "/") return std::string(path);
    // The trailing slash limits the match to whole folder names: with home "/home/u", "/home/u/vl"
    // becomes "~/vl", while "/home/u2/vl" and a bare "/home/u" stay as they are.
    std::string prefix = std::string(home) + "/";
    std::string out;
    std::size_t at = 0;
    for (auto found = path.find(prefix); found != std::string_view::npos; found = path.find(prefix, at)) {
        out.append(path.substr(at, found - at)).append("~/");
        at = found + prefix.size();
    }
    out.append(path.substr(at));
    return out;
}

}  // namespace vellumar::kit::MenuStatus
