/*
 * Lists the registered domains, repairs one particular failure (provider-not-found) and turns a
 * listing error into text for the user. Both methods test the same domain and code pair, so the
 * error that earns a retry is also the one that gets the move-and-reopen hint.
 */
#include "VellumarKit/Setup/DomainListing.hpp"

namespace vellumar::kit {

using platform::fileprovider::ProviderError;

platform::dispatch::Task<DomainListing> DomainListingRecovery::list(DomainListingManaging& manager) {
    try {
        co_return co_await manager.listDomains();
    } catch (const ProviderError& error) {
        // co_await isn't allowed inside a handler, so a match just falls out of the catch and the
        // recovery runs below it.
        if (!error.is(providerNotFoundDomain, providerNotFoundCode)) throw;
    }
    co_await manager.reregisterApp();
    co_await manager.pauseBeforeRetry();
    co_return co_await manager.listDomains();
}

std::string DomainListingRecovery::message(const ProviderError& error) {
    const std::string hint = error.is(providerNotFoundDomain, providerNotFoundCode)
                                 ? "Move Vellumar.app to ~/Applications/Vellumar.app and reopen it."
                                 : "Check that Vellumar.app and its File Provider extension are registered, then "
                                   "reopen Vellumar.app.";
    return "Can't list File Provider domains: " + error.message() + " (" + error.domain() + ", code " +
           std::to_string(error.code()) + "). " + hint;
}

}  // namespace vellumar::kit
