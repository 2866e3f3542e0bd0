#pragma once
// Hides an operation's runner tokens in output text. Registration and removal tokens have no fixed shape, so
// the Scrubber's patterns miss them: every runner or Docker output line an engine passes on (a log event, an
// error text, the unified log) goes through the operation's mask first.

#include <string>
#include <string_view>
#include <vector>

#include "VellumarKit/Runners/GitHubRunnerBrokerRecords.hpp"

namespace vellumar::kit {

class SecretMask {
public:
    SecretMask() = default;
    // The token texts the operation holds (empty ones are ignored).
    explicit SecretMask(std::vector<std::string> secrets);
    // The tokens' token texts.
    static SecretMask of(const std::vector<GitHubRunnerToken>& tokens);

    // Scrubber::scrub of the text, then every occurrence of each token as "<redacted>" (the longest token
    // first where two start at one place).
    std::string apply(std::string_view text) const;

private:
    std::vector<std::string> secrets_;  // longest first
};

}  // namespace vellumar::kit
