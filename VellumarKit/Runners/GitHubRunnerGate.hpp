#pragma once
// Whether the signed-in account may use the runner feature: its e-mail address, trimmed and lower-cased, is
// in the allow-list. The list is empty in this build, so the feature stays closed.

#include <optional>
#include <set>
#include <string>

#include "VellumarKit/Account/Credentials.hpp"

namespace vellumar::kit {

struct GitHubRunnerGate {
    static const std::set<std::string>& allowedEmails();
    static bool isEnabled(const std::optional<Credentials>& credentials);
    static bool isEnabled(const std::optional<Credentials>& credentials, const std::set<std::string>& allowed);
};

}  // namespace vellumar::kit
