/*
 * Turns a failure case and an optional message into an exception: each factory picks the case, and
 * the constructor has describe() choose the text that what() returns.
 */
#include "VellumarKit/Runners/LinuxDockerRunnerError.hpp"

namespace vellumar::kit {

namespace {

using Error = LinuxDockerRunnerError;

std::string describe(Error::Case kind, const std::string& message) {
    switch (kind) {
        case Error::Case::commandFailed: return message;
        case Error::Case::dockerNotFound:
            return "Docker CLI not found. Install and open Docker Desktop to run Linux GitHub Actions.";
        case Error::Case::dockerDaemonUnavailable:
            return "Docker Desktop is not running. Start Docker Desktop to run Linux GitHub Actions.";
        case Error::Case::missingBundleAssets: return "Bundled Linux runner Dockerfile is missing from Vellumar.app.";
    }
    // Reached only by a value outside the cases above, so that each path returns a string.
    return message;
}

}  // namespace

// The base is initialised before the members, so describe() reads message before it is moved from.
LinuxDockerRunnerError::LinuxDockerRunnerError(Case kind, std::string message)
    : std::runtime_error(describe(kind, message)), case_(kind), message_(std::move(message)) {}

Error Error::commandFailed(std::string message) { return {Case::commandFailed, std::move(message)}; }
// The fixed-text cases leave message_ empty; their wording exists only in what().
Error Error::dockerNotFound() { return {Case::dockerNotFound, {}}; }
Error Error::dockerDaemonUnavailable() { return {Case::dockerDaemonUnavailable, {}}; }
Error Error::missingBundleAssets() { return {Case::missingBundleAssets, {}}; }

}  // namespace vellumar::kit
