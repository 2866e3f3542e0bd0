#pragma once
// Listing the registered domains, with one automatic recovery when the system cannot find the provider:
// register the application again, pause, and list once more.

#include <string>
#include <vector>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "VellumarKit/Setup/Domains.hpp"

namespace vellumar::kit {

struct DomainListing {
    std::vector<DomainSpec> domains;  // in the order the system returned them
    bool needsUserApproval = false;   // the user has not enabled a registered domain
    bool operator==(const DomainListing&) const = default;
};

// The system side of a listing (the application supplies it).
class DomainListingManaging {
public:
    virtual ~DomainListingManaging() = default;
    // Throws the system's error (a ProviderError) when the listing fails.
    virtual platform::dispatch::Task<DomainListing> listDomains() = 0;
    // Registers the running application again with the system; never throws.
    virtual platform::dispatch::Task<void> reregisterApp() = 0;
    // Waits before the second listing; never throws.
    virtual platform::dispatch::Task<void> pauseBeforeRetry() = 0;
};

struct DomainListingRecovery {
    static constexpr const char* providerNotFoundDomain = platform::fileprovider::ProviderError::fileProviderDomain;
    static constexpr long providerNotFoundCode = platform::fileprovider::ProviderError::providerNotFound;

    // The listing; on provider-not-found one re-registration, one pause and one more listing, whose result or
    // error is the answer. Any other error is thrown at once. The manager must outlive the task.
    static platform::dispatch::Task<DomainListing> list(DomainListingManaging& manager);

    // "Can't list File Provider domains: <description> (<domain>, code <code>). <hint>"
    static std::string message(const platform::fileprovider::ProviderError& error);
};

}  // namespace vellumar::kit
