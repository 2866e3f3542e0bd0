/*
 * Brings the system's registered domains in line with the sign-in state. desired() gives the
 * wanted set, diff() compares it with what is registered, and apply() carries out the difference,
 * collecting errors by domain instead of stopping. Generation stands apart from that path: it lets
 * a caller take a number with begin() before some work and ask isCurrent() afterwards whether an
 * invalidate() came in between.
 */
#include "VellumarKit/Setup/Domains.hpp"

#include <algorithm>
#include <unordered_map>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Account/AppGroup.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"

namespace vellumar::kit {

using platform::fileprovider::DomainManaging;
using platform::fileprovider::DomainRemovalMode;
using platform::fileprovider::ProviderError;

// The pointer must not be null, since rethrowing a null one is undefined. Rethrowing lets the
// handlers sort the error by type; filesystem_error derives from std::exception, so its handler
// has to stand before the general one or the errno would be lost.
ProviderError providerError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProviderError& e) {
        return e;
    } catch (const std::filesystem::filesystem_error& e) {
        return ProviderError("NSPOSIXErrorDomain", e.code().value(), e.code().message());
    } catch (const std::exception& e) {
        return ProviderError::cocoa(ProviderError::cocoaFileWriteUnknown, e.what());
    } catch (...) {
        return ProviderError::cocoa(ProviderError::cocoaFileWriteUnknown, "unknown error");
    }
}

const DomainSpec& Domains::single() {
    static const DomainSpec spec{std::string(AppGroup::singleDomainIdentifier),
                                 std::string(AppGroup::domainDisplayName)};
    return spec;
}

const std::array<std::string, 2>& Domains::locationNames() {
    static const std::array<std::string, 2> names{
        std::string(AppGroup::appName) + "-" + std::string(AppGroup::appName),
        std::string(AppGroup::legacyAppName) + "-" + std::string(AppGroup::appName)};
    return names;
}

std::vector<DomainSpec> Domains::desired(bool signedIn) {
    // Signed out, the empty set makes diff() put every registered domain in `remove`.
    if (!signedIn) return {};
    return {single()};
}

bool Domains::finderWanted(bool signedIn, const std::vector<std::string>& arguments) {
    return signedIn && std::find(arguments.begin(), arguments.end(), "--disable-finder") == arguments.end();
}

std::string Domains::menuName(std::string_view ns, const std::vector<Org>& orgs) {
    if (ns == "me") return "Personal";
    for (const Org& org : orgs) {
        // The first match decides even when it has no name: the namespace itself is returned, and
        // later entries with the same slug aren't looked at.
        if (org.slug == ns) return org.name ? *org.name : std::string(ns);
    }
    return std::string(ns);
}

std::string Domains::legacyDisplayName(const Org& org) {
    return std::string(AppGroup::appName) + " \u2013 " + (org.name ? *org.name : org.slug);
}

bool Domains::isOrgNamespace(std::string_view ns) { return isValidOrgNamespace(ns); }

std::vector<DomainSpec> Domains::Plan::adds(const std::set<std::string>& failedRemovals) const {
    if (!failedRemovals.empty()) return {};
    return add;
}

Domains::Plan Domains::diff(const std::vector<DomainSpec>& existing, const std::vector<DomainSpec>& desired) {
    std::set<std::string> wanted;
    for (const DomainSpec& spec : desired) wanted.insert(spec.identifier);
    std::unordered_map<std::string, const DomainSpec*> registered;
    // The map points into `existing`, so this loop has to bind by reference; a copy would leave
    // dangling pointers.
    for (const DomainSpec& spec : existing) registered.try_emplace(spec.identifier, &spec);

    Plan plan;
    for (const DomainSpec& spec : desired) {
        auto found = registered.find(spec.identifier);
        // A changed display name counts as an addition only: with A "Old" and B registered and A
        // "New" wanted, add is {A "New"} and remove is {B}.
        if (found == registered.end() || found->second->displayName != spec.displayName) plan.add.push_back(spec);
    }
    for (const DomainSpec& spec : existing) {
        if (!wanted.contains(spec.identifier)) plan.remove.push_back(spec);
    }
    return plan;
}

// `wanted` is taken by value so that the coroutine owns it, whatever the caller does with its own
// list.
platform::dispatch::Task<Domains::Applied> Domains::apply(std::vector<DomainSpec> wanted, DomainManaging& manager) {
    const platform::log::Logger log(platform::bundle::Bundle::main().identifier(), "domains");
    Applied applied;
    std::vector<DomainSpec> existing;
    try {
        for (const auto& domain : manager.domains()) existing.emplace_back(domain);
    } catch (...) {
        // Without the registered list no difference can be worked out, so nothing is removed or
        // added.
        applied.errors.insert_or_assign("*", providerError(std::current_exception()));
        co_return applied;
    }

    Plan plan = diff(existing, wanted);
    std::set<std::string> failedRemovals;
    for (const DomainSpec& spec : plan.remove) {
        try {
            auto kept = manager.remove(spec.domain(), DomainRemovalMode::preserveDownloadedUserData);
            log.notice("removed domain %{public}s; preserved data at %{public}s", spec.identifier,
                       kept ? kept->string() : std::string("(none)"));
            if (kept) applied.preserved.emplace_back(spec, *kept);
        } catch (...) {
            applied.errors.insert_or_assign(spec.identifier, providerError(std::current_exception()));
            // One failed removal doesn't stop the others, but it makes adds() return nothing
            // below.
            failedRemovals.insert(spec.identifier);
        }
    }
    for (const DomainSpec& spec : plan.adds(failedRemovals)) {
        try {
            manager.add(spec.domain());
        } catch (...) {
            applied.errors.insert_or_assign(spec.identifier, providerError(std::current_exception()));
        }
    }
    co_return applied;
}

std::int64_t Domains::Generation::begin() const {
    std::lock_guard guard(lock_);
    return current_;
}

void Domains::Generation::invalidate() {
    std::lock_guard guard(lock_);
    ++current_;
}

// Work that began at 0 is stale once invalidate() has made the number 1. The answer holds only for
// the moment of the call, as the lock is released on return.
bool Domains::Generation::isCurrent(std::int64_t generation) const {
    std::lock_guard guard(lock_);
    return generation == current_;
}

}  // namespace vellumar::kit
