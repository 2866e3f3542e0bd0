/*
 * Reads the organisation list, compares it with the list used before, and finds exclusion records
 * whose organisation is not among the members. read() says how sure its answer is and reconcile()
 * acts on that, so a file that cannot be read for a while does not look like organisations having
 * been left.
 */
#include "VellumarKit/Host/Membership.hpp"

#include <algorithm>
#include <system_error>

#include "VellumarKit/Account/Orgs.hpp"
#include "VellumarKit/Host/DomainMap.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"

namespace vellumar::kit {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Membership::Snapshot Membership::read() {
    std::lock_guard guard(lock_);
    auto list = OrgList::load(file_);
    if (!list) return lastGood_ ? Snapshot::lastKnown(*lastGood_) : Snapshot::unknown();
    std::vector<std::string> slugs;
    for (const auto& org : Orgs::normalize(list->orgs)) {
        if (isValidOrgNamespace(org.slug)) slugs.push_back(org.slug);
    }
    // Copied here because slugs is moved out below. A readable list without organisations is
    // remembered and confirmed too, and reconcile() then drops all the previous ones.
    lastGood_ = slugs;
    return Snapshot::confirmed(std::move(slugs));
}

Membership::Change Membership::reconcile(const std::vector<std::string>& previous, const Snapshot& snapshot) {
    if (snapshot.kind != Snapshot::Case::confirmed) return {previous, {}, {}};
    // With {a, b} before and {b, c} confirmed, c is added and a is dropped.
    Change change{snapshot.orgs, {}, {}};
    for (const auto& slug : snapshot.orgs) {
        if (!contains(previous, slug)) change.added.push_back(slug);
    }
    for (const auto& slug : previous) {
        if (!contains(snapshot.orgs, slug)) change.dropped.push_back(slug);
    }
    return change;
}

std::vector<std::string> Membership::leftBehind(const AppGroupLayout& layout, const std::vector<std::string>& members) {
    static constexpr std::string_view suffix = ".jsonl";
    // exclusions() gives the path of a file; "x" only serves to reach its folder.
    const auto folder = layout.exclusions("x").parent_path();
    std::vector<std::string> namespaces;
    std::error_code error;
    // With the error code nothing is thrown here: a missing folder gives no names, and an error
    // midway ends the loop with those found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (!name.ends_with(suffix)) continue;
        name.resize(name.size() - suffix.size());
        if (isValidOrgNamespace(name) && !contains(members, name)) namespaces.push_back(std::move(name));
    }
    std::sort(namespaces.begin(), namespaces.end());
    std::vector<std::string> paths;
    for (const auto& ns : namespaces) {
        Exclusion records(layout.exclusions(ns));
        for (const auto& record : records.all()) paths.push_back(DomainMap::domainPath(ns, record.path));
    }
    return paths;
}

}  // namespace vellumar::kit
