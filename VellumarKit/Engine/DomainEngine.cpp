/*
 * Turns a namespace into the locations its engine uses: the constructor refuses a bad name before
 * it asks the layout for a path, and openArgs joins the stored paths with the account's details
 * for one opening.
 */
#include "VellumarKit/Engine/DomainEngine.hpp"

namespace vellumar::kit {

NamespaceError::NamespaceError(const std::string& ns) : std::runtime_error("no such namespace: \"" + ns + "\"") {}

DomainEngine::DomainEngine(std::string ns, const AppGroupLayout& layout) {
    if (ns != "me" && !isValidOrgNamespace(ns)) throw NamespaceError(ns);
    mirror_ = layout.mirror(ns);
    state_ = layout.state(ns);
    status_ = layout.status(ns);
    identities_ = layout.identities(ns);
    // Moved last, because the layout calls above still read ns.
    ns_ = std::move(ns);
}

DomainEngine::OpenArgs DomainEngine::openArgs(const Credentials& credentials, const std::string& deviceName,
                                              std::optional<HandedToken> accessToken) const {
    // The values are matched to OpenArgs by position, and neighbours share a type, so a changed
    // field order there would still compile here.
    return OpenArgs{credentials.apiUrl, credentials.token, mirror_, state_, ns_, credentials.label(), deviceName,
                    std::move(accessToken)};
}

}  // namespace vellumar::kit
