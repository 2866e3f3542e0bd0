/*
 * Derives a phase's label, symbol name and active and busy flags, and bounds the snapshot's log.
 * The label and symbol visit every alternative, so a new phase must be added to both to compile;
 * the flags test named alternatives, so a new phase silently counts as neither active nor busy.
 */
#include "VellumarKit/Runners/RunnerPhase.hpp"

#include "VellumarKit/Account/Scrubber.hpp"
#include "VellumarKit/Runners/Cases.hpp"
#include "VellumarKit/Runners/RunnerText.hpp"

namespace vellumar::kit {

using detail::Cases;

std::string RunnerPhase::shortLabel() const {
    // The lambdas must share one return type, hence the literals wrapped in std::string beside the
    // concatenated texts.
    return std::visit(Cases{
                          [](const Preparing& p) { return p.message; },
                          [](const RunningJob& r) { return "Running " + r.name; },
                          [](const Failed& f) { return "Error: " + f.message; },
                          [](const Stopped&) { return std::string("Stopped"); },
                          [](const Idle&) { return std::string("Idle"); },
                          [](const PausedBattery&) { return std::string("Paused (battery)"); },
                          [](const Stopping&) { return std::string("Stopping\u2026"); },
                      },
                      value);
}

std::string RunnerPhase::symbolName() const {
    return std::visit(Cases{
                          [](const Preparing&) { return "arrow.triangle.2.circlepath"; },
                          [](const RunningJob&) { return "bolt.circle.fill"; },
                          [](const Failed&) { return "exclamationmark.triangle.fill"; },
                          [](const Stopped&) { return "pause.circle"; },
                          [](const Idle&) { return "checkmark.circle.fill"; },
                          [](const PausedBattery&) { return "battery.25"; },
                          [](const Stopping&) { return "arrow.triangle.2.circlepath"; },
                      },
                      value);
}

// Stopping and PausedBattery count as inactive, like Stopped and Failed.
bool RunnerPhase::isActive() const {
    return std::holds_alternative<Preparing>(value) || std::holds_alternative<RunningJob>(value) ||
           std::holds_alternative<Idle>(value);
}

bool RunnerPhase::isBusy() const { return std::holds_alternative<RunningJob>(value); }

void RunnerSnapshot::appendLog(std::string_view line) {
    std::string text = Scrubber::scrub(detail::trimmed(line));
    // Tested after trimming and scrubbing, so a line that either step leaves empty is dropped.
    if (text.empty()) return;
    recentLogs.push_back(std::move(text));
    // Removes the whole excess, oldest first: 61 lines lose one, and a list filled elsewhere to 70
    // would also return to 60.
    if (recentLogs.size() > maxLogLines)
        recentLogs.erase(recentLogs.begin(), recentLogs.end() - static_cast<std::ptrdiff_t>(maxLogLines));
}

}  // namespace vellumar::kit
