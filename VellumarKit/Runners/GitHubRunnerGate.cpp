/*
 * Decides whether an account may use the runner feature by looking its e-mail address up in a set
 * taken from the bundle's information. Listed and signed-in addresses pass through the same
 * normalising helper, so case and surrounding blanks don't matter.
 */
#include "VellumarKit/Runners/GitHubRunnerGate.hpp"

#include <mutex>

#include "Platform/Bundle/Bundle.hpp"
#include "VellumarKit/Runners/RunnerText.hpp"

namespace vellumar::kit {

namespace {
std::string emailKey(std::string_view email) { return detail::lowercased(detail::trimmed(email)); }
}  // namespace

const std::set<std::string>& GitHubRunnerGate::allowedEmails() {
    static std::once_flag once;
    static std::set<std::string> allowed;
    std::call_once(once, [] { allowed = allowedEmails(platform::bundle::Bundle::main().infoDictionary()); });
    return allowed;
}

std::set<std::string> GitHubRunnerGate::allowedEmails(const nlohmann::json& info) {
    auto list = info.is_object() ? info.find(allowedEmailsKey) : info.end();
    if (list == info.end() || !list->is_array()) return {};
    std::set<std::string> out;
    for (const auto& entry : *list) {
        // One entry of another type voids the whole list, addresses already collected included: a
        // valid address followed by the number 5 gives an empty set.
        if (!entry.is_string()) return {};
        std::string key = emailKey(entry.get_ref<const std::string&>());
        if (!key.empty()) out.insert(std::move(key));
    }
    return out;
}

bool GitHubRunnerGate::isEnabled(const std::optional<Credentials>& credentials) {
    return isEnabled(credentials, allowedEmails());
}

bool GitHubRunnerGate::isEnabled(const std::optional<Credentials>& credentials, const std::set<std::string>& allowed) {
    return credentials && allowed.contains(emailKey(credentials->email));
}

}  // namespace vellumar::kit
