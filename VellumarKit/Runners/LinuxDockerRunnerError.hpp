#pragma once
// The Linux engine's failures, each with its one-line description for the user.

#include <stdexcept>
#include <string>

namespace vellumar::kit {

class LinuxDockerRunnerError : public std::runtime_error {
public:
    enum class Case { commandFailed, dockerNotFound, dockerDaemonUnavailable, missingBundleAssets };

    // A Docker command failed; the message is the description.
    static LinuxDockerRunnerError commandFailed(std::string message);
    static LinuxDockerRunnerError dockerNotFound();
    static LinuxDockerRunnerError dockerDaemonUnavailable();
    static LinuxDockerRunnerError missingBundleAssets();

    Case kind() const { return case_; }
    const std::string& message() const { return message_; }  // commandFailed; empty otherwise

    bool operator==(const LinuxDockerRunnerError& other) const {
        return case_ == other.case_ && message_ == other.message_;
    }

private:
    LinuxDockerRunnerError(Case kind, std::string message);
    Case case_;
    std::string message_;
};

}  // namespace vellumar::kit
