#pragma once
// Reading runner processes' output, shared by both engines: lines from pipe chunks, the last lines of a
// process for error texts, one phase for several persistent listeners, the idle-job watchdog of an on-demand
// runner, and the two reading routines built from them. Each helper guards its fields with its own mutex;
// events are emitted only after that mutex is released. "Now" is the dispatcher's clock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/Queue.hpp"
#include "VellumarKit/Runners/GitHubRunnerLogParser.hpp"
#include "VellumarKit/Runners/RunnerEngineEvent.hpp"
#include "VellumarKit/Runners/SecretMask.hpp"

namespace vellumar::kit {

// Turns the chunks read from a pipe into complete lines.
class LineAccumulator {
public:
    // The lines the bytes complete, in order: each line's bytes before its line feed, decoded as UTF-8 (each
    // ill-formed sequence as U+FFFD) with carriage returns trimmed from both ends; empty lines included.
    // Bytes after the last line feed wait for the next call.
    std::vector<std::string> append(std::string_view bytes);

private:
    std::mutex mutex_;
    std::string buffer_;
};

// The last `limit` lines of a process's output.
class TailBox {
public:
    explicit TailBox(std::size_t limit) : limit_(limit) {}
    // Appends each line, dropping the oldest ones beyond the limit.
    void push(const std::vector<std::string>& lines);
    // Oldest first.
    std::vector<std::string> lines() const;
    // The lines joined with "\n".
    std::string text() const;

private:
    mutable std::mutex mutex_;
    const std::size_t limit_;
    std::vector<std::string> lines_;
};

// One phase for the persistent listeners of one start (one listener per target).
class MultiTargetPhaseTracker {
public:
    explicit MultiTargetPhaseTracker(platform::dispatch::Dispatcher& clock) : clock_(clock) {}

    // The events one parsed output line gives, in order.
    std::vector<RunnerEngineEvent> events(const GitHubRunnerLogEvent& event);
    // The events of a target's listener ending: its jobs dropped, then targetExitedUnexpectedly.
    std::vector<RunnerEngineEvent> listenerExited(const std::string& target, std::int32_t exitCode);

private:
    std::vector<RunnerEngineEvent> dropJobs(const std::string& target);
    platform::dispatch::Dispatcher& clock_;
    std::mutex mutex_;
    std::vector<std::string> activeJobs_;  // in the order they started
    bool hasListening_ = false;
};

// Gives an on-demand runner up when no job reaches it within the idle timeout, counted from its first
// "listening" line. A started job disarms it for good; a fired timeout decides the run (false) even when a
// job line follows.
class EphemeralJobWatchdog : public std::enable_shared_from_this<EphemeralJobWatchdog> {
public:
    // Arms the timeout on the queue: once `timeout` has passed, unless a job started first, timedOut is set
    // and onTimeout called (on the queue). Nothing when it was armed before or a job started; says whether
    // it armed. The timer holds the watchdog weakly: a released watchdog's timer does nothing.
    bool arm(const platform::dispatch::QueuePtr& queue, platform::dispatch::Seconds timeout,
             std::function<void()> onTimeout);
    // A job started: sets started and cancels a pending timeout.
    void jobStarted();
    // The run has ended: cancels a pending timeout.
    void disarm();

    bool started() const;
    bool timedOut() const;

private:
    mutable std::mutex mutex_;
    bool started_ = false;
    bool timedOut_ = false;
    bool armed_ = false;
    platform::dispatch::Cancellable workItem_;
};

// A persistent listener's output chunk: for each complete line, text = prefix + line (the macOS engine's
// "[<target>] ", nothing for the Linux container), masked; log(text); then the tracker's events of the parsed
// text, in order.
void readListenerOutput(std::string_view chunk, std::string_view prefix, LineAccumulator& lines,
                        MultiTargetPhaseTracker& tracker, const SecretMask& mask, const RunnerEventHandler& onEvent);

// The output of one on-demand job's runner, its tail of 16 lines and its idle-job watchdog.
class EphemeralJobOutput : public std::enable_shared_from_this<EphemeralJobOutput> {
public:
    struct Options {
        std::string target;               // the claimed job's target
        std::string linePrefix;           // put before every line: "[<target>] " (macOS) or nothing (Linux)
        double idleTimeout = 0;           // seconds; 0, less or not finite: no timeout
        SecretMask mask;
        RunnerEventHandler onEvent;
        std::function<void()> terminate;  // ends the job's runner when it still runs (on a timeout)
    };

    static constexpr std::size_t tailLimit = 16;

    // The dispatcher gives the clock and the global utility queue the timeout runs on.
    static std::shared_ptr<EphemeralJobOutput> make(platform::dispatch::Dispatcher& dispatcher, Options options);

    // One chunk of the runner's output: each complete line (prefixed, masked) goes to the tail and a log
    // event, and its parsed event moves the phase and the watchdog.
    void read(std::string_view chunk);
    // The runner has ended: no timeout fires any more.
    void finish();

    // The run's result once the runner has ended with the status: false after a timeout; none (a failure,
    // reported by the engine with the tail) for a non-zero status before any job without a stop request;
    // else whether a job started.
    std::optional<bool> result(int exitStatus, bool stopRequested) const;

    // The last lines, joined with "\n".
    std::string tailText() const { return tail_.text(); }
    const EphemeralJobWatchdog& watchdog() const { return *watchdog_; }

    EphemeralJobOutput(platform::dispatch::Dispatcher& dispatcher, Options options);

private:
    void timedOut();
    platform::dispatch::Dispatcher& dispatcher_;
    const Options options_;
    LineAccumulator lines_;
    TailBox tail_{tailLimit};
    const std::shared_ptr<EphemeralJobWatchdog> watchdog_ = std::make_shared<EphemeralJobWatchdog>();
};

}  // namespace vellumar::kit
