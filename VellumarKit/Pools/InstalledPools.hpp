#pragma once
// What the application asks of the AI-account pools that the user installed with the vl tool, at launch:
// the tool's pool status and its daemon commands, one request to a pool router's control socket, and the
// tool's accounts command. Every operation blocks (child processes, a socket exchange); the application calls
// them off the main queue. The pool code supplies the implementation.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Process/Process.hpp"
#include "VellumarKit/Pools/PoolSocketClient.hpp"

namespace vellumar::kit {

class InstalledPools {
public:
    // The pool status as the tool's status command reports it.
    struct Status {
        bool installed = false;
        bool running = false;
        std::optional<bool> available;
        bool operator==(const Status&) const = default;
    };
    struct Located {
        std::string tool;  // the tool that answered
        Status status;
    };
    using Reply = PoolSocketClient::Reply;

    virtual ~InstalledPools() = default;

    // Asks the preferred tool, then each tool in the search folders, for the pool status ("daemon", "pools",
    // "status", "--json"): the first that answers. Throws when none does.
    virtual Located locateStatus(const std::string& preferredTool) = 0;
    // Runs the tool with "daemon", "pools" and the arguments (standard input the null device) and returns its
    // standard output. Throws on a non-zero exit, with the exit status and the trimmed standard error.
    virtual std::string runDaemonPools(const std::string& tool, const std::vector<std::string>& arguments) = 0;
    // Sends one JSON request line to the control socket of the provider's pool router and reads one reply
    // line. None when the socket file is missing, its path is too long or the connection is refused; throws
    // when writing fails.
    virtual std::optional<Reply> send(const PoolSocketClient::Request& request, PoolProvider provider) = 0;
    // Runs the tool's "accounts" command with the arguments, trying the preferred tool, the second choice and
    // the fallback paths until one knows the command; returns its standard output. Throws when the command
    // fails or no tool is found.
    virtual std::string runAccounts(const std::vector<std::string>& args, const std::optional<std::string>& preferredCLI,
                                    const std::optional<std::string>& bundledCLI,
                                    const std::vector<std::string>& fallbackPaths,
                                    const platform::process::Environment& environment) = 0;
};

}  // namespace vellumar::kit
