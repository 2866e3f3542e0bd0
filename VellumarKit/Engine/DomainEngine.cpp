#include "VellumarKit/Engine/DomainEngine.hpp"

#include <array>

namespace vellumar::kit {

bool isValidOrgNamespace(std::string_view name) {
    static constexpr std::array<std::string_view, 6> reserved{"me", "state", "status", "ids", "exclusions", "hints"};
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    }
    for (auto word : reserved) {
        if (name == word) return false;
    }
    return true;
}

NamespaceError::NamespaceError(const std::string& ns) : std::runtime_error("no such namespace: \"" + ns + "\"") {}

DomainEngine::DomainEngine(std::string ns, const std::filesystem::path& container) {
    if (ns != "me" && !isValidOrgNamespace(ns)) throw NamespaceError(ns);
    auto fileprovider = container / "fileprovider";
    mirror_ = fileprovider / ns / "";
    state_ = fileprovider / "state" / ns / "";
    status_ = fileprovider / "status" / (ns + ".json");
    identities_ = fileprovider / "ids" / (ns + ".json");
    ns_ = std::move(ns);
}

DomainEngine::OpenArgs DomainEngine::openArgs(const std::string& apiUrl, const std::string& cliToken,
                                              const std::string& userLabel, const std::string& deviceName,
                                              std::optional<HandedToken> accessToken) const {
    return OpenArgs{apiUrl, cliToken, mirror_, state_, ns_, userLabel, deviceName, std::move(accessToken)};
}

}  // namespace vellumar::kit
