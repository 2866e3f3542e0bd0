#include "Vellumar/DomainNames.hpp"

#include "VellumarKit/Setup/Domains.hpp"

namespace vellumar::app {

std::string domainErrorsText(const std::map<std::string, platform::fileprovider::ProviderError>& errors) {
    std::string text;
    for (const auto& [key, error] : errors) {  // std::map keeps the keys in ascending order
        if (!text.empty()) text += "; ";
        text += key + ": " + error.message() + " (" + error.domain() + " " + std::to_string(error.code()) + ")";
    }
    return text;
}

std::vector<std::string> cachedNamespaces(const std::vector<std::string>& slugs) {
    std::vector<std::string> namespaces{"me"};
    for (const std::string& slug : slugs) {
        if (kit::Domains::isOrgNamespace(slug)) namespaces.push_back(slug);
    }
    return namespaces;
}

}  // namespace vellumar::app
