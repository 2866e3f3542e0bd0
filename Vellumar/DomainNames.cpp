/*
 * Turns domain errors into one line of text and finds the known namespaces in the stored
 * organisation list.
 */
#include "Vellumar/DomainNames.hpp"

#include "VellumarKit/Account/Orgs.hpp"
#include "VellumarKit/Setup/Domains.hpp"

namespace vellumar::app {

std::string domainErrorsText(const std::map<std::string, platform::fileprovider::ProviderError>& errors) {
    std::string text;
    for (const auto& [key, error] : errors) {  // std::map keeps the keys in ascending order
        // The separator goes in front of every entry but the first, so an empty map gives an empty
        // string.
        if (!text.empty()) text += "; ";
        text += key + ": " + error.message() + " (" + error.domain() + " " + std::to_string(error.code()) + ")";
    }
    return text;
}

std::vector<std::string> cachedNamespaces(const kit::AppGroupLayout& layout) {
    std::vector<std::string> namespaces{"me"};
    auto cached = kit::OrgList::load(layout.orgs());
    if (!cached) return namespaces;
    for (const kit::Org& org : kit::Orgs::normalize(cached->orgs)) {
        // The slug is tested after normalisation, so what is checked is exactly what is returned.
        if (kit::Domains::isOrgNamespace(org.slug)) namespaces.push_back(org.slug);
    }
    return namespaces;
}

}  // namespace vellumar::app
