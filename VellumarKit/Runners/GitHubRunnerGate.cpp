#include "VellumarKit/Runners/GitHubRunnerGate.hpp"

#include <algorithm>
#include <cctype>

namespace vellumar::kit {

const std::set<std::string>& GitHubRunnerGate::allowedEmails() {
    static const std::set<std::string> allowed;
    return allowed;
}

bool GitHubRunnerGate::isEnabled(const std::optional<Credentials>& credentials) {
    return isEnabled(credentials, allowedEmails());
}

bool GitHubRunnerGate::isEnabled(const std::optional<Credentials>& credentials, const std::set<std::string>& allowed) {
    if (!credentials) return false;
    const std::string& email = credentials->email;
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(email.begin(), email.end(), space);
    auto last = std::find_if_not(email.rbegin(), email.rend(), space).base();
    std::string key = first < last ? std::string(first, last) : std::string();
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return allowed.contains(key);
}

}  // namespace vellumar::kit
