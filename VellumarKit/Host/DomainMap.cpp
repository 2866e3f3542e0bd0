/*
 * Translates identifiers and paths between single namespaces and the one domain. identifier and
 * ref form one pair, domainPath and locate the other: the building side checks nothing, while the
 * reading side validates organisation names and answers unknown or outside for a bad one.
 * isExcluded uses locate to ask a namespace's records about a path relative to that namespace.
 */
#include "VellumarKit/Host/DomainMap.hpp"

#include <string_view>

#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"

namespace vellumar::kit::DomainMap {

using platform::fileprovider::rootContainer;

namespace {
constexpr std::string_view orgPrefix = "@org:";
}  // namespace

ItemIdentifier identifier(const std::string& ns, const ItemIdentifier& inner) {
    if (inner == rootContainer) return ns == personal ? rootContainer : orgRootIdentifier(ns);
    return ns + ":" + inner;
}

Ref ref(const ItemIdentifier& identifier) {
    if (identifier == rootContainer) return Ref::root();
    if (identifier == platform::fileprovider::workingSetContainer) return Ref::workingSet();
    if (identifier == platform::fileprovider::trashContainer) return Ref::trash();
    if (identifier == organizationsIdentifier) return Ref::organizationsFolder();
    std::string_view text(identifier);
    // Tested before the general split at a colon, which would take "@org:acme" as item "acme" of a
    // namespace "@org".
    if (text.starts_with(orgPrefix)) {
        std::string slug(text.substr(orgPrefix.size()));
        return isValidOrgNamespace(slug) ? Ref::orgRoot(std::move(slug)) : Ref::unknown();
    }
    // The first colon ends the namespace, so the inner part may hold more of them: "me:a:b" is
    // item "a:b" of "me".
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return Ref::unknown();
    std::string ns(text.substr(0, colon));
    std::string inner(text.substr(colon + 1));
    if ((ns != personal && !isValidOrgNamespace(ns)) || inner.empty()) return Ref::unknown();
    return Ref::item(std::move(ns), std::move(inner));
}

ItemIdentifier orgRootIdentifier(const std::string& slug) { return std::string(orgPrefix) + slug; }

Location locate(const std::string& domainPath) {
    if (domainPath.empty()) return Location::root();
    auto first = domainPath.find('/');
    if (domainPath.substr(0, first) != organizations) return Location::item(personal, domainPath);
    if (first == std::string::npos) return Location::organizationsFolder();
    auto second = domainPath.find('/', first + 1);
    // In "organizations/acme/docs/a.txt" the slashes are at 13 and 18, so the slug is the 4
    // characters from 14 and the item's path starts at 19.
    std::string slug = domainPath.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (!isValidOrgNamespace(slug)) return Location::outside();
    // A trailing slash names no item: "organizations/acme/" is the organisation's root, just like
    // "organizations/acme".
    if (second != std::string::npos && second + 1 < domainPath.size()) {
        return Location::item(std::move(slug), domainPath.substr(second + 1));
    }
    return Location::orgRoot(std::move(slug));
}

std::string domainPath(const std::string& ns, const std::string& path) {
    if (ns == personal) return path;
    std::string out = organizations + "/" + ns;
    if (!path.empty()) out += "/" + path;
    return out;
}

bool isShadowed(const std::string& personalPath) {
    // The slash in the prefix keeps a sibling such as "organizations2" visible.
    return personalPath == organizations || personalPath.starts_with(organizations + "/");
}

bool isExcluded(const std::string& domainPath, const std::function<Exclusion*(const std::string& ns)>& exclusions) {
    Location where = locate(domainPath);
    // The domain root, the organisations folder, organisation roots and outside paths are never
    // excluded, and the records are not asked about them.
    if (where.kind != Location::Case::item) return false;
    Exclusion* records = exclusions(where.ns);
    return records != nullptr && records->covers(where.path);
}

}  // namespace vellumar::kit::DomainMap
