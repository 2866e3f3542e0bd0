/*
 * Renders an engine event as one line of text by visiting its variant with one lambda per
 * alternative, so an event kind added without a lambda here does not compile.
 */
#include "VellumarKit/Runners/RunnerEngineEvent.hpp"

#include "VellumarKit/Runners/Cases.hpp"

namespace vellumar::kit {

using detail::Cases;

std::string RunnerEngineEvent::description() const {
    // A phase shows its label, not its type name: a running job called build gives "phase(Running
    // build)", and a failure includes its message after "Error: ".
    return std::visit(Cases{
                          [](const Phase& p) { return "phase(" + p.phase.shortLabel() + ")"; },
                          [](const Log& l) { return "log(" + l.line + ")"; },
                          [](const JobCompleted& j) { return "jobCompleted(" + j.job.name + ", " + j.job.result + ")"; },
                          [](const ExitedUnexpectedly& e) {
                              return "exitedUnexpectedly(" + std::to_string(e.exitCode) + ")";
                          },
                          [](const TargetRegistrationFailed& t) { return "targetRegistrationFailed(" + t.target + ")"; },
                          [](const TargetExitedUnexpectedly& t) {
                              return "targetExitedUnexpectedly(" + t.target + ", " + std::to_string(t.exitCode) + ")";
                          },
                      },
                      value);
}

}  // namespace vellumar::kit
