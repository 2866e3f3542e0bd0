#pragma once
// Whether the signed-in account may use the runner feature: its e-mail address, trimmed and lower-cased, is
// in the allow-list. The list comes from the bundle information key "VLRunnerAllowedEmails" (empty unless the
// build sets it), so by default the feature stays closed.

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "VellumarKit/Account/Credentials.hpp"

namespace vellumar::kit {

struct GitHubRunnerGate {
    static constexpr const char* allowedEmailsKey = "VLRunnerAllowedEmails";

    // The main bundle's allow-list, read once per process.
    static const std::set<std::string>& allowedEmails();
    // The allow-list of a bundle information object: its array of strings under allowedEmailsKey, each
    // trimmed and lower-cased (blank ones dropped); empty when the key is absent or is not such an array.
    static std::set<std::string> allowedEmails(const nlohmann::json& info);

    static bool isEnabled(const std::optional<Credentials>& credentials);
    static bool isEnabled(const std::optional<Credentials>& credentials, const std::set<std::string>& allowed);
};

}  // namespace vellumar::kit
