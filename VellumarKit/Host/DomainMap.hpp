#pragma once
// The layout of the one domain over all namespaces, and its item identifiers. The domain root is the root
// of "me"; the folder "organizations" at its top holds one folder per organisation, named by its slug; an
// entry "organizations" of "me" itself is hidden by that folder.
//
// Identifiers: the root, working-set and trash containers; "@organizations" (the organisations folder);
// "@org:" + slug (an organisation's root folder); namespace + ":" + inner (an item of a namespace, inner
// being its identifier within the namespace). No state: every function is pure and never fails.

#include <functional>
#include <string>

#include "Platform/FileProvider/Item.hpp"

namespace vellumar::kit {

class Exclusion;

namespace DomainMap {

using platform::fileprovider::ItemIdentifier;

inline const std::string personal = "me";
inline const std::string organizations = "organizations";
inline const ItemIdentifier organizationsIdentifier = "@organizations";

// What an identifier designates.
struct Ref {
    enum class Case { orgRoot, item, root, workingSet, trash, organizations, unknown };
    Case kind = Case::unknown;
    std::string ns;        // orgRoot: the slug; item: the namespace
    ItemIdentifier inner;  // item: the identifier within the namespace

    static Ref orgRoot(std::string slug) { return {Case::orgRoot, std::move(slug), {}}; }
    static Ref item(std::string ns, ItemIdentifier inner) { return {Case::item, std::move(ns), std::move(inner)}; }
    static Ref root() { return {Case::root, {}, {}}; }
    static Ref workingSet() { return {Case::workingSet, {}, {}}; }
    static Ref trash() { return {Case::trash, {}, {}}; }
    static Ref organizationsFolder() { return {Case::organizations, {}, {}}; }
    static Ref unknown() { return {Case::unknown, {}, {}}; }
    bool operator==(const Ref&) const = default;
};

// Where a domain-relative path lies.
struct Location {
    enum class Case { orgRoot, item, root, organizations, outside };
    Case kind = Case::outside;
    std::string ns;    // orgRoot: the slug; item: the namespace
    std::string path;  // item: the path within the namespace

    static Location orgRoot(std::string slug) { return {Case::orgRoot, std::move(slug), {}}; }
    static Location item(std::string ns, std::string path) { return {Case::item, std::move(ns), std::move(path)}; }
    static Location root() { return {Case::root, {}, {}}; }
    static Location organizationsFolder() { return {Case::organizations, {}, {}}; }
    // A path under "organizations" that names no valid organisation.
    static Location outside() { return {Case::outside, {}, {}}; }
    bool operator==(const Location&) const = default;
};

// The domain identifier of an item of a namespace (the namespace's root becomes the domain root for "me"
// and "@org:" + ns otherwise). Neither part is checked.
ItemIdentifier identifier(const std::string& ns, const ItemIdentifier& inner);
Ref ref(const ItemIdentifier& identifier);
// "@org:" + slug (not checked).
ItemIdentifier orgRootIdentifier(const std::string& slug);
Location locate(const std::string& domainPath);
// The domain-relative path of a path of a namespace (not checked).
std::string domainPath(const std::string& ns, const std::string& path);
// Whether a path of "me" is hidden by the organisations folder.
bool isShadowed(const std::string& personalPath);
// Whether the path is an item its namespace's exclusion records cover; `exclusions` gives a namespace's
// records, or null when it has none.
bool isExcluded(const std::string& domainPath, const std::function<Exclusion*(const std::string& ns)>& exclusions);

}  // namespace DomainMap

}  // namespace vellumar::kit
