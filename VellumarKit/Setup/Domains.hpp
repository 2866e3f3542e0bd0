#pragma once
// The one File Provider domain that shows every namespace: which domain is wanted, how the wanted set is
// compared with the registered one, and how the difference is applied (removals first, keeping the user's
// downloaded data, then additions). Also the names the menu shows for namespaces.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/FileProvider/DomainManaging.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "VellumarKit/Account/Orgs.hpp"

namespace vellumar::kit {

struct DomainSpec {
    std::string identifier;
    std::string displayName;

    DomainSpec() = default;
    DomainSpec(std::string identifier, std::string displayName)
        : identifier(std::move(identifier)), displayName(std::move(displayName)) {}
    explicit DomainSpec(const platform::fileprovider::Domain& domain)
        : identifier(domain.identifier), displayName(domain.displayName) {}

    platform::fileprovider::Domain domain() const { return {identifier, displayName}; }

    auto operator<=>(const DomainSpec&) const = default;
};

// An error of the domain manager read as a platform error (domain, code, description): a ProviderError as it
// is, a file-system error in "NSPOSIXErrorDomain" with its errno, anything else as a Cocoa write failure.
platform::fileprovider::ProviderError providerError(std::exception_ptr error);

struct Domains {
    // "VL-Vellumar", shown as "Vellumar".
    static const DomainSpec& single();
    // The names the folder that shows the domain's files can bear: "Vellumar-Vellumar", "VL-Vellumar".
    static const std::array<std::string, 2>& locationNames();

    static std::vector<DomainSpec> desired(bool signedIn);
    // Signed in and no argument is exactly "--disable-finder".
    static bool finderWanted(bool signedIn, const std::vector<std::string>& arguments);

    // "Personal" for "me"; else the name of the first organisation with that slug, or the namespace itself.
    static std::string menuName(std::string_view ns, const std::vector<Org>& orgs);
    // "Vellumar – " + the organisation's name, or its slug when it has none.
    static std::string legacyDisplayName(const Org& org);
    // The same answer as isValidOrgNamespace.
    static bool isOrgNamespace(std::string_view ns);

    struct Plan {
        std::vector<DomainSpec> add;
        std::vector<DomainSpec> remove;
        // `add` when no removal failed, else nothing: a domain whose removal failed never gets a second one
        // registered beside it.
        std::vector<DomainSpec> adds(const std::set<std::string>& failedRemovals) const;
        bool operator==(const Plan&) const = default;
    };
    // `add`: the wanted specs not registered with the same identifier and display name; `remove`: the
    // registered specs whose identifier is not wanted (the first of a repeated identifier counts).
    static Plan diff(const std::vector<DomainSpec>& existing, const std::vector<DomainSpec>& desired);

    struct Applied {
        // Keyed by domain identifier, or "*" when listing the registered domains failed.
        std::map<std::string, platform::fileprovider::ProviderError> errors;
        // Where the system kept the data of each removed domain that it reported, in removal order.
        std::vector<std::pair<DomainSpec, std::filesystem::path>> preserved;
    };
    // Lists, removes (preserving downloaded data) and adds, one call at a time; never throws. The manager must
    // outlive the task.
    static platform::dispatch::Task<Applied> apply(std::vector<DomainSpec> wanted,
                                                   platform::fileprovider::DomainManaging& manager);

    // Tells a reconciliation started before a sign-out or a Finder change from one that is still valid.
    // Safe from any thread.
    class Generation {
    public:
        std::int64_t begin() const;
        void invalidate();
        bool isCurrent(std::int64_t generation) const;

    private:
        mutable std::mutex lock_;
        std::int64_t current_ = 0;
    };
};

}  // namespace vellumar::kit

template <>
struct std::hash<vellumar::kit::DomainSpec> {
    std::size_t operator()(const vellumar::kit::DomainSpec& spec) const noexcept {
        std::size_t h = std::hash<std::string>{}(spec.identifier);
        return h ^ (std::hash<std::string>{}(spec.displayName) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
