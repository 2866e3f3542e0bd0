#pragma once
// The system side of the domain listing: the File Provider domain manager's domains with the user-enabled
// flag, a re-registration of the extension host when the system cannot find the provider, and the pause
// before the second attempt.

#include <filesystem>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/FileProvider/DomainManaging.hpp"
#include "VellumarKit/Setup/DomainListing.hpp"

namespace vellumar::app {

class SystemDomainListingManager final : public kit::DomainListingManaging {
public:
    // The name of the extension-host executable installed beside the application's.
    static constexpr const char* hostExecutableName = "vellumar-fileprovider";

    // The manager must outlive this object; `hostExecutable` defaults to the one beside the running program.
    explicit SystemDomainListingManager(platform::fileprovider::DomainManaging& manager,
                                        std::filesystem::path hostExecutable = {});

    // Throws the manager's error (logged first).
    platform::dispatch::Task<kit::DomainListing> listDomains() override;
    platform::dispatch::Task<void> reregisterApp() override;
    // 0.75 s; cancelling the task ends it at once.
    platform::dispatch::Task<void> pauseBeforeRetry() override;

private:
    platform::fileprovider::DomainManaging& manager_;
    std::filesystem::path hostExecutable_;
};

}  // namespace vellumar::app
