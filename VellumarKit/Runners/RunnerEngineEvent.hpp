#pragma once
// What a runner engine reports to the coordinator: its runner's phase, a log line, a finished job, the whole
// runner ending unasked, and one target's registration failing or its listener ending.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "VellumarKit/Runners/RunnerPhase.hpp"

namespace vellumar::kit {

struct RunnerEngineEvent {
    struct Phase {
        RunnerPhase phase;
        bool operator==(const Phase&) const = default;
    };
    struct Log {
        std::string line;
        bool operator==(const Log&) const = default;
    };
    struct JobCompleted {
        CompletedRunnerJob job;
        bool operator==(const JobCompleted&) const = default;
    };
    // The engine's runner ended without a stop request; the status of the process that ended.
    struct ExitedUnexpectedly {
        std::int32_t exitCode = 0;
        bool operator==(const ExitedUnexpectedly&) const = default;
    };
    // One target's runner could not register; the others carry on.
    struct TargetRegistrationFailed {
        std::string target;
        bool operator==(const TargetRegistrationFailed&) const = default;
    };
    // One target's listener ended; the others carry on.
    struct TargetExitedUnexpectedly {
        std::string target;
        std::int32_t exitCode = 0;
        bool operator==(const TargetExitedUnexpectedly&) const = default;
    };

    std::variant<Phase, Log, JobCompleted, ExitedUnexpectedly, TargetRegistrationFailed, TargetExitedUnexpectedly>
        value;

    static RunnerEngineEvent phase(RunnerPhase phase) { return {Phase{std::move(phase)}}; }
    static RunnerEngineEvent log(std::string line) { return {Log{std::move(line)}}; }
    static RunnerEngineEvent jobCompleted(CompletedRunnerJob job) { return {JobCompleted{std::move(job)}}; }
    static RunnerEngineEvent exitedUnexpectedly(std::int32_t exitCode) { return {ExitedUnexpectedly{exitCode}}; }
    static RunnerEngineEvent targetRegistrationFailed(std::string target) {
        return {TargetRegistrationFailed{std::move(target)}};
    }
    static RunnerEngineEvent targetExitedUnexpectedly(std::string target, std::int32_t exitCode) {
        return {TargetExitedUnexpectedly{std::move(target), exitCode}};
    }

    // One line for diagnostics and test output: "phase(Idle)", "log(<line>)", "jobCompleted(<name>, <result>)",
    // "exitedUnexpectedly(<code>)", "targetRegistrationFailed(<target>)", "targetExitedUnexpectedly(<target>, <code>)".
    std::string description() const;

    bool operator==(const RunnerEngineEvent&) const = default;
};

// The callback every engine operation reports through: called from any thread, never under an engine's or
// a helper's lock.
using RunnerEventHandler = std::function<void(const RunnerEngineEvent&)>;

}  // namespace vellumar::kit
