/*
 * Runs the vl tool as a child process for its account and pool commands and turns the outcome into
 * text, a Status or a PoolError. Exit status 0 yields the standard output; any other becomes an
 * error with that status and the tool's own message. runAccounts works through a filtered list of
 * tools and moves on only when one lacks the command, while locateStatus looks for the first tool
 * that reports a readable status. Nothing is remembered between calls, so each search starts
 * afresh.
 */
#include "VellumarKit/Pools/PoolCLI.hpp"

#include <algorithm>
#include <cctype>

#include "VellumarKit/Pools/PoolError.hpp"
#include "VellumarKit/Pools/PoolJson.hpp"
#include "VellumarKit/Pools/PoolModels.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {

namespace {

// The tool's message: standard error as UTF-8 without white space at either end; empty when not UTF-8.
std::string failureText(const std::string& standardError) {
    // An empty result makes the callers use their own fixed message, so text that is not UTF-8
    // never gets into a PoolError.
    return paths::is_utf8(standardError) ? trimmed(standardError) : std::string();
}

}  // namespace

std::vector<std::string> PoolCLIResolver::candidatePaths(const std::optional<std::string>& preferredCLI,
                                                         const std::optional<std::string>& bundledCLI,
                                                         const std::vector<std::string>& fallbackPaths) {
    // The order of this list is the order of trial: the preferred tool, the bundled one, then the
    // fallbacks.
    std::vector<std::string> listed;
    if (preferredCLI) listed.push_back(*preferredCLI);
    if (bundledCLI) listed.push_back(*bundledCLI);
    listed.insert(listed.end(), fallbackPaths.begin(), fallbackPaths.end());
    std::vector<std::string> seen, kept;
    for (const auto& path : listed) {
        // A repeated path keeps its first and therefore highest place. With "/a/vl" preferred,
        // "/b/vl" bundled but not executable, and the fallbacks "/a/vl" and "/c/vl", the result is
        // "/a/vl", "/c/vl".
        if (path.empty() || std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
        // Recorded before the file check, so a path that is not executable is not looked up again
        // when it is repeated.
        seen.push_back(path);
        if (CLIDetector::isExecutableFile(path)) kept.push_back(path);
    }
    return kept;
}

std::optional<std::chrono::seconds> PoolCLIResolver::timeLimit(const std::vector<std::string>& args) {
    auto json = std::find(args.begin(), args.end(), "--json");
    // The command is the word right after the first "--json". Both tests are needed before the
    // dereference, as "--json" may be absent or the last word; the command is then empty and gets
    // the status limit. So "--json", "add" has no limit, but "add" alone has the status limit.
    const std::string command = json != args.end() && json + 1 != args.end() ? *(json + 1) : std::string();
    if (command == "setup" || command == "link") return PoolControl::startLimit;
    if (command == "add" || command == "reauth") return std::nullopt;
    return PoolControl::statusLimit;
}

bool PoolCLIResolver::isMissingAccountsSubcommand(std::string_view standardError) {
    std::string lower(standardError);
    // The texts searched for are in lower case, so the message has to be too. The unsigned char
    // parameter matters because tolower is undefined for negative values, which the bytes of
    // non-ASCII text can be.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string_view text : {"unrecognized subcommand 'accounts'", "unrecognized subcommand \"accounts\"",
                                  "unknown command 'accounts'"}) {
        if (lower.find(text) != std::string::npos) return true;
    }
    return false;
}

// The timeLimit parameter hides the class's function of the same name, so the caller's value
// applies as given and is not derived from args. It is passed to each run anew, so several
// attempts together can take longer than one limit.
std::string PoolCLIResolver::runAccounts(const std::vector<std::string>& args, const std::optional<std::string>& preferredCLI,
                                         const std::optional<std::string>& bundledCLI,
                                         const std::vector<std::string>& fallbackPaths,
                                         const std::optional<platform::process::Environment>& environment,
                                         const std::shared_ptr<PoolProcessHandle>& handle,
                                         std::optional<std::chrono::seconds> timeLimit) {
    const std::vector<std::string> candidates = candidatePaths(preferredCLI, bundledCLI, fallbackPaths);
    // 127 is the status a shell reports for a command it can't find.
    if (candidates.empty()) throw PoolError(127, "vl CLI not found; run Vellumar setup first.");
    std::vector<std::string> arguments{"accounts"};
    arguments.insert(arguments.end(), args.begin(), args.end());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        PoolProcessRunner::Output out = PoolProcessRunner::run(candidates[i], arguments, environment, handle, timeLimit);
        if (out.status == 0) return std::move(out.standardOutput);
        const std::string text = failureText(out.standardError);
        // Only a tool that doesn't know "accounts" hands over to the next. Any other failure ends
        // the search, so a command that was understood and failed is not run again by a second
        // tool. The last candidate has no successor and reports its own error, even for a missing
        // command.
        if (i + 1 < candidates.size() && isMissingAccountsSubcommand(text)) continue;
        throw PoolError(out.status, text.empty() ? "vl accounts failed" : text);
    }
    throw PoolError(127, "vl CLI not found; run Vellumar setup first.");  // not reached
}

std::string PoolControl::runDaemonPools(const std::vector<std::string>& arguments, const std::string& tool,
                                        std::optional<std::chrono::seconds> timeLimit) {
    std::vector<std::string> words{"daemon", "pools"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // Unlike runAccounts, this uses exactly the given tool and has no second choice.
    PoolProcessRunner::Output out = PoolProcessRunner::run(tool, words, std::nullopt, nullptr, timeLimit);
    if (out.status == 0) return std::move(out.standardOutput);
    const std::string text = failureText(out.standardError);
    throw PoolError(out.status, text.empty() ? "vl daemon pools failed" : text);
}

PoolControl::Status PoolControl::decodeStatus(std::string_view text) {
    // installed and running have to be present, while available may be missing and then stays
    // unset, which is different from false.
    static constexpr ::json::Field<Status> fields[] = {
        ::json::required<&Status::installed>("installed"),
        ::json::required<&Status::running>("running"),
        ::json::field<&Status::available>("available"),
    };
    Status status;
    decoded(::json::read_record(parsedJSON(text), status, ::json::Path(), ::json::RecordShape{"Status", false}, fields));
    return status;
}

PoolControl::Status PoolControl::status(const std::string& tool) {
    // Throws both when the command fails and when its output is not a valid status, and
    // locateStatus relies on that to tell which tools answer.
    return decodeStatus(runDaemonPools({"status", "--json"}, tool, statusLimit));
}

std::pair<std::string, PoolControl::Status> PoolControl::locateStatus(const std::string& preferredTool,
                                                                      const platform::process::Environment& environment,
                                                                      const std::string& realHome) {
    // The preferred tool goes in front of the search folders, so it is chosen whenever it answers.
    std::vector<std::string> candidates{preferredTool};
    for (auto& path : CLIDetector::candidatePaths(environment, realHome)) candidates.push_back(std::move(path));
    // Answering takes more than being present: the tool has to exit with 0 within the status limit
    // and print a status that can be decoded.
    return CLIDetector::firstResponding(candidates, [](const std::string& tool) { return status(tool); });
}

}  // namespace vellumar::kit
