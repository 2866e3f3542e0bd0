/*
 * Forwards each operation to the static pool helpers, adding the environment and real home kept at
 * construction or a time limit picked from the arguments.
 */
#include "VellumarKit/Pools/SystemInstalledPools.hpp"

#include "VellumarKit/Pools/PoolCLI.hpp"

namespace vellumar::kit {

InstalledPools::Located SystemInstalledPools::locateStatus(const std::string& preferredTool) {
    // Both the unpacking and the returned braces go by position, so the tool must stay ahead of
    // the status.
    auto [tool, status] = PoolControl::locateStatus(preferredTool, environment_, realHome_);
    return {tool, status};
}

std::string SystemInstalledPools::runDaemonPools(const std::string& tool, const std::vector<std::string>& arguments) {
    // The emptiness test guards arguments[0]; an empty list, like any first word but "status",
    // gets the start limit.
    const bool status = !arguments.empty() && arguments[0] == "status";
    return PoolControl::runDaemonPools(arguments, tool, status ? PoolControl::statusLimit : PoolControl::startLimit);
}

std::optional<InstalledPools::Reply> SystemInstalledPools::send(const PoolSocketClient::Request& request,
                                                                PoolProvider provider) {
    // The socket path is worked out on each call, so requests for different providers need no
    // switch in between.
    return PoolSocketClient::send(request, PoolSocketClient::defaultSocketURL(provider, environment_, realHome_));
}

std::string SystemInstalledPools::runAccounts(const std::vector<std::string>& args,
                                              const std::optional<std::string>& preferredCLI,
                                              const std::optional<std::string>& bundledCLI,
                                              const std::vector<std::string>& fallbackPaths,
                                              const platform::process::Environment& environment) {
    // Uses the caller's environment, not the stored one, and passes a null process handle.
    return PoolCLIResolver::runAccounts(args, preferredCLI, bundledCLI, fallbackPaths, environment, nullptr,
                                        PoolCLIResolver::timeLimit(args));
}

}  // namespace vellumar::kit
