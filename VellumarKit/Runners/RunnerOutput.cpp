/*
 * Turns raw output chunks of runner processes into engine events. A chunk is cut into complete
 * lines, and each line is prefixed, masked, logged and then parsed. For persistent listeners the
 * parsed event goes through a tracker that merges all targets into one phase; for an on-demand
 * runner, EphemeralJobOutput sets the phase itself and drives the watchdog. That watchdog's two
 * flags, started and timed out, later decide the run's result, so result() is meant for after the
 * process has ended and its output has been read.
 */
#include "VellumarKit/Runners/RunnerOutput.hpp"

#include <algorithm>
#include <cmath>

#include "VellumarKit/Account/AccessToken.hpp"
#include "VellumarKit/Runners/Cases.hpp"
#include "VellumarKit/Runners/RunnerText.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {

namespace dispatch = platform::dispatch;
using Event = RunnerEngineEvent;
using LogEvent = GitHubRunnerLogEvent;

namespace {

RunnerPhase runningJob(std::string name, dispatch::Date now) { return {RunnerPhase::RunningJob{std::move(name), now}}; }
RunnerPhase idle() { return {RunnerPhase::Idle{}}; }
RunnerPhase preparing(std::string message) { return {RunnerPhase::Preparing{std::move(message)}}; }

void emitAll(const RunnerEventHandler& onEvent, const std::vector<Event>& events) {
    for (const auto& event : events) onEvent(event);
}

}  // namespace

// ---- lines and tails -------------------------------------------------------------------------------------------

std::vector<std::string> LineAccumulator::append(std::string_view bytes) {
    std::vector<std::string> lines;
    std::lock_guard lock(mutex_);
    buffer_.append(bytes);
    std::size_t from = 0;
    // With "ab\ncd" this yields "ab" and keeps "cd"; a following "e\n" then yields "cde".
    for (std::size_t feed = buffer_.find('\n'); feed != std::string::npos; feed = buffer_.find('\n', from)) {
        std::string_view line(buffer_.data() + from, feed - from);
        while (line.starts_with('\r')) line.remove_prefix(1);
        while (line.ends_with('\r')) line.remove_suffix(1);
        // Decoding waits for the whole line, so a multi-byte character split between two chunks is
        // joined first and not replaced.
        lines.push_back(paths::lossy_utf8(line));
        from = feed + 1;
    }
    // Done once after the loop, because the line views and from index into the buffer. Without a
    // line feed from is 0 and nothing is erased.
    buffer_.erase(0, from);
    return lines;
}

void TailBox::push(const std::vector<std::string>& lines) {
    // With a limit of 0 the loop below would erase from an empty vector, which is undefined.
    if (limit_ == 0) return;
    std::lock_guard lock(mutex_);
    for (const auto& line : lines) {
        if (lines_.size() >= limit_) lines_.erase(lines_.begin());
        lines_.push_back(line);
    }
}

std::vector<std::string> TailBox::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string TailBox::text() const {
    std::string out;
    // lines() locks and returns a copy. Taking the mutex here as well would deadlock, since it is
    // not recursive.
    for (const auto& line : lines()) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// ---- the phase of several listeners ----------------------------------------------------------------------------

std::vector<Event> MultiTargetPhaseTracker::events(const LogEvent& event) {
    const dispatch::Date now = clock_.now();
    std::lock_guard lock(mutex_);
    return std::visit(
        detail::Cases{
            [&](const LogEvent::JobStarted& e) -> std::vector<Event> {
                // A repeated start line must not add the name twice: completion erases one entry,
                // and a leftover would keep the phase at running.
                if (std::find(activeJobs_.begin(), activeJobs_.end(), e.name) == activeJobs_.end())
                    activeJobs_.push_back(e.name);
                return {Event::phase(runningJob(e.name, now))};
            },
            [&](const LogEvent::JobCompleted& e) -> std::vector<Event> {
                if (auto at = std::find(activeJobs_.begin(), activeJobs_.end(), e.name); at != activeJobs_.end())
                    activeJobs_.erase(at);
                // The latest started of the remaining jobs is shown: with A, B and C active,
                // completing C shows B, and completing A shows C.
                RunnerPhase phase = activeJobs_.empty() ? idle() : runningJob(activeJobs_.back(), now);
                return {Event::phase(std::move(phase)), Event::jobCompleted({e.name, e.result, now})};
            },
            [&](const LogEvent::TargetRegistrationFailed& e) -> std::vector<Event> {
                return {Event::targetRegistrationFailed(e.target)};
            },
            [&](const LogEvent::TargetListenerExited& e) -> std::vector<Event> {
                std::vector<Event> out = dropJobs(e.target);
                out.push_back(Event::targetExitedUnexpectedly(e.target, e.exitCode));
                return out;
            },
            [&](const LogEvent::Listening&) -> std::vector<Event> {
                // Never reset, so after the first listening line a reconnecting target no longer
                // moves the shared phase back to preparing.
                hasListening_ = true;
                // One target starting to listen must not hide a job that another target is
                // running.
                if (!activeJobs_.empty()) return {};
                return {Event::phase(idle())};
            },
            [&](const LogEvent::Connected&) -> std::vector<Event> {
                if (!activeJobs_.empty() || hasListening_) return {};
                return {Event::phase(preparing("Connected to GitHub\u2026"))};
            },
        },
        event.value);
}

// Gives the same events as a parsed TargetListenerExited line, for an end learned from the process
// and not from its output.
std::vector<Event> MultiTargetPhaseTracker::listenerExited(const std::string& target, std::int32_t exitCode) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out = dropJobs(target);
    out.push_back(Event::targetExitedUnexpectedly(target, exitCode));
    return out;
}

// Called with mutex_ held.
std::vector<Event> MultiTargetPhaseTracker::dropJobs(const std::string& target) {
    // The closing bracket and space keep similar targets apart: "Acme/App" gives "[acme/app] ",
    // which matches the job "[Acme/App] build" but not "[acme/app2] build".
    const std::string prefix = "[" + detail::lowercased(target) + "] ";
    const auto removed = std::erase_if(
        activeJobs_, [&](const std::string& job) { return detail::lowercased(job).starts_with(prefix); });
    // No job was dropped, so the phase is unaffected and no phase event is due.
    if (removed == 0) return {};
    if (!activeJobs_.empty()) return {Event::phase(runningJob(activeJobs_.back(), clock_.now()))};
    if (hasListening_) return {Event::phase(idle())};
    return {};
}

// ---- the idle-job watchdog -------------------------------------------------------------------------------------

bool EphemeralJobWatchdog::arm(const dispatch::QueuePtr& queue, dispatch::Seconds timeout,
                               std::function<void()> onTimeout) {
    {
        std::lock_guard lock(mutex_);
        // Neither flag is ever cleared, so later calls cannot extend the timeout, not even after
        // disarm().
        if (started_ || armed_) return false;
        armed_ = true;
    }
    // Scheduled outside the lock, which the timer itself takes.
    dispatch::Cancellable item =
        queue->after(timeout, [weak = weak_from_this(), onTimeout = std::move(onTimeout)] {
            auto self = weak.lock();
            if (!self) return;
            {
                // The mutex settles the race between timeout and job start: if started_ is set
                // first the timer gives up, otherwise timedOut_ is set and stays set.
                std::lock_guard lock(self->mutex_);
                if (self->started_) return;
                self->timedOut_ = true;
            }
            // Called without the mutex, so the callback may query this watchdog without
            // deadlocking.
            onTimeout();
        });
    bool late;
    {
        std::lock_guard lock(mutex_);
        // A job may start after the timer was scheduled but before its handle is stored.
        // jobStarted() then found no handle to cancel, so the cancelling falls to this call.
        late = started_;
        if (!late) workItem_ = item;
    }
    if (late) item.cancel();
    return true;
}

void EphemeralJobWatchdog::jobStarted() {
    dispatch::Cancellable item;
    {
        std::lock_guard lock(mutex_);
        started_ = true;
        // The handle is moved out under the lock and cancelled after it, because the timer's own
        // body takes the same mutex.
        item = std::exchange(workItem_, {});
    }
    item.cancel();
}

void EphemeralJobWatchdog::disarm() {
    dispatch::Cancellable item;
    {
        std::lock_guard lock(mutex_);
        item = std::exchange(workItem_, {});
    }
    item.cancel();
}

bool EphemeralJobWatchdog::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool EphemeralJobWatchdog::timedOut() const {
    std::lock_guard lock(mutex_);
    return timedOut_;
}

// ---- the reading routines --------------------------------------------------------------------------------------

void readListenerOutput(std::string_view chunk, std::string_view prefix, LineAccumulator& lines,
                        MultiTargetPhaseTracker& tracker, const SecretMask& mask, const RunnerEventHandler& onEvent) {
    for (const auto& line : lines.append(chunk)) {
        // Masking covers the prefix and line together and comes before both logging and parsing,
        // so names taken from the parsed text are masked too.
        std::string text = mask.apply(std::string(prefix) + line);
        onEvent(Event::log(text));
        if (auto parsed = GitHubRunnerLogParser::parse(text)) emitAll(onEvent, tracker.events(*parsed));
    }
}

namespace {
// Not finite, zero or negative: no timeout.
double usableTimeout(double seconds) { return std::isfinite(seconds) && seconds > 0 ? seconds : 0; }
}  // namespace

EphemeralJobOutput::EphemeralJobOutput(dispatch::Dispatcher& dispatcher, Options options)
    : dispatcher_(dispatcher), options_([&] {
          // Normalised once here so that the later "<= 0" test is enough; NaN would pass that test
          // as a usable timeout.
          options.idleTimeout = usableTimeout(options.idleTimeout);
          return std::move(options);
      }()) {}

// Shared ownership is required: the timeout callback reaches the object through weak_from_this(),
// which is empty for an object no shared_ptr owns.
std::shared_ptr<EphemeralJobOutput> EphemeralJobOutput::make(dispatch::Dispatcher& dispatcher, Options options) {
    return std::make_shared<EphemeralJobOutput>(dispatcher, std::move(options));
}

void EphemeralJobOutput::read(std::string_view chunk) {
    std::vector<std::string> texts;
    for (const auto& line : lines_.append(chunk)) texts.push_back(options_.mask.apply(options_.linePrefix + line));
    // The whole chunk enters the tail before any event goes out, so a handler that asks for the
    // tail already sees these lines.
    tail_.push(texts);
    const auto& onEvent = options_.onEvent;
    for (const auto& text : texts) {
        onEvent(Event::log(text));
        auto parsed = GitHubRunnerLogParser::parse(text);
        if (!parsed) continue;
        std::visit(detail::Cases{
                       [&](const LogEvent::JobStarted& e) {
                           // The timeout is cancelled before the handler runs, so a slow handler
                           // cannot let it expire on a job that has started.
                           watchdog_->jobStarted();
                           onEvent(Event::phase(runningJob(e.name, dispatcher_.now())));
                       },
                       [&](const LogEvent::JobCompleted& e) {
                           onEvent(Event::phase(idle()));
                           onEvent(Event::jobCompleted({e.name, e.result, dispatcher_.now()}));
                       },
                       [&](const LogEvent::Listening&) {
                           if (options_.idleTimeout <= 0) return;
                           // Reached on every listening line, but only the first one arms; the
                           // timeout is not restarted.
                           watchdog_->arm(dispatcher_.global(dispatch::QoS::utility),
                                          dispatch::Seconds(options_.idleTimeout),
                                          [weak = weak_from_this()] {
                                              if (auto self = weak.lock()) self->timedOut();
                                          });
                       },
                       [&](const LogEvent::Connected&) {
                           // Once a job has started, a later connected line must not turn the
                           // phase back to preparing.
                           if (!watchdog_->started())
                               onEvent(Event::phase(preparing("Connected [" + options_.target + "]\u2026")));
                       },
                       [](const auto&) {},
                   },
                   parsed->value);
    }
}

// The watchdog has set its timed-out flag before this runs, so the exit that terminate causes is
// already judged as a timeout by result().
void EphemeralJobOutput::timedOut() {
    options_.onEvent(Event::log("[" + options_.target + "] no job picked up within " +
                                std::to_string(detail::saturatingSeconds(options_.idleTimeout)) +
                                "s (likely cancelled); releasing runner."));
    if (options_.terminate) options_.terminate();
}

void EphemeralJobOutput::finish() { watchdog_->disarm(); }

// The timeout is checked first and outweighs a started job. Otherwise, status 1 with no job gives
// none, or false if a stop was requested; status 0 with no job gives false; status 1 after a job
// started gives true.
std::optional<bool> EphemeralJobOutput::result(int exitStatus, bool stopRequested) const {
    if (watchdog_->timedOut()) return false;
    const bool started = watchdog_->started();
    if (exitStatus != 0 && !started && !stopRequested) return std::nullopt;
    return started;
}

}  // namespace vellumar::kit
