#pragma once
// The File Provider domain manager as the application uses it for its own domains: list them (with the flag
// that tells whether the user enabled each), add one, remove one, and record again the extension-host
// executable that serves them. Failures throw ProviderError; listing fails with providerNotFound while the
// recorded host executable is missing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/ProviderError.hpp"

namespace platform::fileprovider {

struct Domain {
    std::string identifier;
    std::string displayName;
    // False while the user has not enabled the domain (it then needs the user's approval).
    bool userEnabled = true;
    bool operator==(const Domain&) const = default;
};

// How a removal treats the domain's files on disk (raw values as the system numbers them).
enum class DomainRemovalMode : int {
    removeAll = 0,
    preserveDirtyUserData = 1,
    preserveDownloadedUserData = 2,
};

class DomainManaging {
public:
    virtual ~DomainManaging() = default;
    // Every domain of this application, in registration order.
    virtual std::vector<Domain> domains() = 0;
    virtual void add(const Domain& domain) = 0;
    // Removes the domain; returns where the preserved files were kept, when the mode kept any.
    virtual std::optional<std::filesystem::path> remove(const Domain& domain, DomainRemovalMode mode) = 0;
    // Records the host executable that serves this application's domains; 0 or the errno of the failure.
    virtual int registerHost(const std::filesystem::path& executable) noexcept = 0;
    // The folder where the user sees the domain's root; none when the manager cannot tell.
    virtual std::optional<std::filesystem::path> userVisibleRoot(const Domain&) { return std::nullopt; }
    // While on, the server of an enabled domain that goes away without being stopped (a crash) is started again
    // as soon as it is gone; the new server clears the mount the old one left.
    virtual void keepServing(bool) {}
};

}  // namespace platform::fileprovider
