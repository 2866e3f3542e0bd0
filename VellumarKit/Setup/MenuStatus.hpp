#pragma once
// What the menu and the settings window say about sync, the push link and setup: pure functions and fixed
// texts, callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "VellumarKit/Push/PushLink.hpp"
#include "VellumarKit/Setup/Onboarding.hpp"

namespace vellumar::kit::MenuStatus {

// Which setup block the menu shows.
enum class Setup { hidden, steps, done, needsApproval };

inline constexpr std::string_view approvalSteps =
    "In System Settings → General → Login Items & Extensions, click the info button next to File Providers and "
    "turn on Vellumar. It can't sync files in Finder until then.";
inline constexpr std::string_view loginApprovalSteps = "To start Vellumar at login, also turn it on under Open at Login.";

struct Connection {
    std::string title;
    std::string symbol;  // the system symbol's name
    bool operator==(const Connection&) const = default;
};

// A namespace's line from the approval flag and its last-sync text (none before its first status).
std::string namespaceLine(bool needsUserApproval, const std::optional<std::string>& report);

// The push line; none while the location waits for approval or the link is stopped.
std::optional<Connection> connection(PushLinkState state, bool needsUserApproval);

Setup setup(bool running, bool complete, bool needsUserApproval, const OnboardingResults& results);

// Whether to ask for the approval: the flag is set, the onboarding prompt is not shown, and nothing but the
// Finder step (which waits for this approval) is running.
bool asksForApproval(bool needsUserApproval, bool prompt, bool running, const OnboardingResults& results);

// Every "<home>/" in the path shown as "~/"; unchanged for an empty home or "/".
std::string abbreviate(std::string_view path, std::string_view home);

}  // namespace vellumar::kit::MenuStatus
