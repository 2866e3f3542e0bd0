/*
 * Answers a domain listing's requests from the system: the domains, a fresh registration of the
 * host, and a wait between attempts. The coroutines share only the borrowed manager and the host's
 * path, and none calls another, so the order of listing, registering and trying again is the
 * caller's. A failed listing is thrown on to the caller, while the registration status is merely
 * logged and a cancelled wait ends normally.
 */
#include "Vellumar/SystemDomainListingManager.hpp"

#include <algorithm>
#include <chrono>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Log/Logger.hpp"

namespace vellumar::app {

using platform::dispatch::Task;

namespace {
platform::log::Logger logger() { return {platform::bundle::Bundle::main().identifier(), "app"}; }
}  // namespace

SystemDomainListingManager::SystemDomainListingManager(platform::fileprovider::DomainManaging& manager,
                                                       std::filesystem::path hostExecutable)
    : manager_(manager),
      hostExecutable_(hostExecutable.empty() ? platform::bundle::Bundle::executableFolder() / hostExecutableName
                                             : std::move(hostExecutable)) {}

Task<kit::DomainListing> SystemDomainListingManager::listDomains() {
    std::vector<platform::fileprovider::Domain> domains;
    try {
        domains = manager_.domains();
    } catch (...) {
        // The exception is current only while this handler runs, so the conversion has to stay
        // inside it.
        auto error = kit::providerError(std::current_exception());
        // A provider not found yet is what every first start meets (the listing records the host and lists
        // again): it is not an error.
        const bool expected = error.is(kit::DomainListingRecovery::providerNotFoundDomain,
                                       kit::DomainListingRecovery::providerNotFoundCode);
        logger().log(expected ? platform::log::Level::info : platform::log::Level::error,
                     "getDomains failed: %{public}s(%ld): %{public}s", error.domain(), error.code(), error.message());
        // Passes on the original exception; the converted error served only the log.
        throw;
    }
    kit::DomainListing listing;
    // One switched-off domain among three is enough for true; with no domains any_of gives false,
    // so an empty listing asks for no approval.
    listing.needsUserApproval =
        std::any_of(domains.begin(), domains.end(), [](const auto& domain) { return !domain.userEnabled; });
    for (const auto& domain : domains) listing.domains.emplace_back(domain);
    co_return listing;
}

Task<void> SystemDomainListingManager::reregisterApp() {
    int status = manager_.registerHost(hostExecutable_);
    logger().info("re-registered app bundle with Launch Services: OSStatus %d", status);
    co_return;
}

Task<void> SystemDomainListingManager::pauseBeforeRetry() {
    try {
        co_await platform::dispatch::sleep(std::chrono::milliseconds(750));
    } catch (const platform::dispatch::CancellationError&) {
    }
}

}  // namespace vellumar::app
