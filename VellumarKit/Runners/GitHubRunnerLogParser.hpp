#pragma once
// One line of runner output as an event: a job started or finished, the runner connected or listening, or,
// for the Linux container's lines that begin with "[<target slug>]", a target's registration failed or its
// listener exited.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellumar::kit {

struct GitHubRunnerLogEvent {
    // The names of jobs on a prefixed line carry the prefix: "[<target>] <job>".
    struct JobStarted {
        std::string name;
        bool operator==(const JobStarted&) const = default;
    };
    struct JobCompleted {
        std::string name;
        std::string result;
        bool operator==(const JobCompleted&) const = default;
    };
    struct TargetRegistrationFailed {
        std::string target;
        bool operator==(const TargetRegistrationFailed&) const = default;
    };
    struct TargetListenerExited {
        std::string target;
        std::int32_t exitCode = 0;
        bool operator==(const TargetListenerExited&) const = default;
    };
    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    struct Listening {
        bool operator==(const Listening&) const = default;
    };

    std::variant<JobStarted, JobCompleted, TargetRegistrationFailed, TargetListenerExited, Connected, Listening> value;

    bool operator==(const GitHubRunnerLogEvent&) const = default;
};

struct GitHubRunnerLogParser {
    // The event of one output line; none for a line it does not recognise. Safe on any thread.
    static std::optional<GitHubRunnerLogEvent> parse(std::string_view line);
};

}  // namespace vellumar::kit
