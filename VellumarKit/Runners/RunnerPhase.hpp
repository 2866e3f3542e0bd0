#pragma once
// The phase of one platform's runner, as the menu shows it, and the published state of a platform's runner.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VellumarKit/Runners/RunnerPlatform.hpp"

namespace vellumar::kit {

struct RunnerPhase {
    struct Preparing { std::string message; bool operator==(const Preparing&) const = default; };
    struct RunningJob {
        std::string name;
        std::chrono::system_clock::time_point startedAt;
        bool operator==(const RunningJob&) const = default;
    };
    struct Failed { std::string message; bool operator==(const Failed&) const = default; };
    struct Stopped { bool operator==(const Stopped&) const = default; };
    struct Idle { bool operator==(const Idle&) const = default; };
    struct PausedBattery { bool operator==(const PausedBattery&) const = default; };
    struct Stopping { bool operator==(const Stopping&) const = default; };

    std::variant<Preparing, RunningJob, Failed, Stopped, Idle, PausedBattery, Stopping> value = Stopped{};

    static RunnerPhase stopped() { return {Stopped{}}; }

    std::string shortLabel() const;
    std::string symbolName() const;
    // Preparing, running a job or idle: the platform's runner is up or coming up.
    bool isActive() const;
    // Running a job.
    bool isBusy() const;
    bool operator==(const RunnerPhase&) const = default;
};

struct CompletedRunnerJob {
    std::string name;
    std::string result;
    std::chrono::system_clock::time_point finishedAt;
    bool operator==(const CompletedRunnerJob&) const = default;
};

struct RunnerSnapshot {
    RunnerPlatform platform = RunnerPlatform::linux;
    RunnerPhase phase;
    std::optional<CompletedRunnerJob> lastJob;
    std::vector<std::string> recentLogs;  // oldest first, at most maxLogLines

    static constexpr std::size_t maxLogLines = 60;

    // Adds the line trimmed and scrubbed of tokens and the home path; a blank line adds nothing. Keeps the
    // last maxLogLines lines.
    void appendLog(std::string_view line);

    bool operator==(const RunnerSnapshot&) const = default;
};

}  // namespace vellumar::kit
