#pragma once
// Finding and running the vl tool for the pools: the accounts command over the candidate copies (skipping
// copies too old to know it), and the daemon's pool commands with the status they report.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Process/Process.hpp"
#include "VellumarKit/Pools/InstalledPools.hpp"
#include "VellumarKit/Pools/PoolProcess.hpp"

namespace vellumar::kit {

struct PoolCLIResolver {
    // The preferred tool, the application's copy, then the fallbacks: each kept once (the first time), when
    // not empty and an executable regular file.
    static std::vector<std::string> candidatePaths(const std::optional<std::string>& preferredCLI,
                                                   const std::optional<std::string>& bundledCLI,
                                                   const std::vector<std::string>& fallbackPaths);
    // The time limit of an accounts command, by the word after "--json": 300 s for "setup" and "link", none
    // for the sign-ins "add" and "reauth" (the user cancels them), 30 s for the listing and the actions.
    static std::optional<std::chrono::seconds> timeLimit(const std::vector<std::string>& args);
    // Whether a tool's standard error says it has no "accounts" subcommand.
    static bool isMissingAccountsSubcommand(std::string_view standardError);
    // Runs "accounts" and the arguments with the first candidate that knows the command; its standard output.
    // Throws PoolError (127 when there is no candidate; the status and the trimmed standard error, or "vl
    // accounts failed", when the command fails), or what the run throws (launch, cancellation, time limit),
    // without trying further candidates.
    static std::string runAccounts(const std::vector<std::string>& args, const std::optional<std::string>& preferredCLI,
                                   const std::optional<std::string>& bundledCLI,
                                   const std::vector<std::string>& fallbackPaths,
                                   const std::optional<platform::process::Environment>& environment,
                                   const std::shared_ptr<PoolProcessHandle>& handle,
                                   std::optional<std::chrono::seconds> timeLimit = std::nullopt);
};

struct PoolControl {
    using Status = InstalledPools::Status;

    // Limits of the daemon's commands: a status, and a start.
    static constexpr std::chrono::seconds statusLimit{30};
    static constexpr std::chrono::seconds startLimit{300};

    // Runs the tool with "daemon", "pools" and the arguments, inheriting this process's environment; its
    // standard output. A non-zero exit throws PoolError with the status and the trimmed standard error, or
    // "vl daemon pools failed".
    static std::string runDaemonPools(const std::vector<std::string>& arguments, const std::string& tool,
                                      std::optional<std::chrono::seconds> timeLimit = std::nullopt);
    // "status --json", decoded ({"installed", "running", optional "available"}); throws PoolDecodingError.
    static Status status(const std::string& tool);
    static Status decodeStatus(std::string_view text);
    // The preferred tool, then the search folders' copies: the first that reports a status. Throws the last
    // failure, or CLINotFoundError when there was nothing to ask.
    static std::pair<std::string, Status> locateStatus(const std::string& preferredTool,
                                                       const platform::process::Environment& environment,
                                                       const std::string& realHome);
};

}  // namespace vellumar::kit
