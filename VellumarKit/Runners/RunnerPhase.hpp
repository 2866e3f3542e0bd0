#pragma once
// The phase of one platform's runner, as the menu shows it, and the published state of a platform's runner.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
    bool operator==(const RunnerPhase&) const = default;
};

enum class RunnerPlatform { linux, macos };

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
    std::vector<std::string> recentLogs;
    bool operator==(const RunnerSnapshot&) const = default;
};

}  // namespace vellumar::kit
