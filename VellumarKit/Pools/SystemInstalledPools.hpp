#pragma once
// The installed pools as they are on this machine: the vl tool's daemon commands and accounts command, and
// the provider's router socket under the real home (or VL_STATE_DIR).

#include <string>

#include "VellumarKit/Pools/InstalledPools.hpp"

namespace vellumar::kit {

class SystemInstalledPools final : public InstalledPools {
public:
    SystemInstalledPools(platform::process::Environment environment, std::string realHome)
        : environment_(std::move(environment)), realHome_(std::move(realHome)) {}

    Located locateStatus(const std::string& preferredTool) override;
    // A start may take 300 s, a status 30 s.
    std::string runDaemonPools(const std::string& tool, const std::vector<std::string>& arguments) override;
    std::optional<Reply> send(const PoolSocketClient::Request& request, PoolProvider provider) override;
    // "setup" and "link" may take 300 s, the listing and the one-shot actions 30 s; sign-ins are not limited.
    std::string runAccounts(const std::vector<std::string>& args, const std::optional<std::string>& preferredCLI,
                            const std::optional<std::string>& bundledCLI, const std::vector<std::string>& fallbackPaths,
                            const platform::process::Environment& environment) override;

private:
    platform::process::Environment environment_;
    std::string realHome_;
};

}  // namespace vellumar::kit
