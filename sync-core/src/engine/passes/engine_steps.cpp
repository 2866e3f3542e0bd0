// The engine's full and targeted passes over its own steps.
#include "engine/passes/engine_steps.hpp"

#include "engine/local/detect.hpp"
#include "engine/remote/remote.hpp"

namespace engine {
namespace passes {

Result<void> EngineSteps::update_ignore_rules() { return engine_.update_ignore_rules(); }
// `targets` is passed on as it is: none means the whole tree, a list only those paths.
Result<void> EngineSteps::detect_changes(Report& report, const std::optional<std::vector<std::string>>& targets) {
  return local::detect_changes(engine_, targets, report);
}
Result<void> EngineSteps::pull(Report& report) { return remote::pull(engine_, report); }
Result<void> EngineSteps::resolve_conflicts() { return engine_.resolve_conflicts(); }
Result<std::uint64_t> EngineSteps::update_change_log() { return engine_.state.update_change_log(); }
// A changed path may no longer exist, so its kind is not looked up and it is tested as a file.
bool EngineSteps::is_ignored(std::string_view path) { return engine_.filter.is_ignored(path, false); }

}  // namespace passes

// The steps hold just a reference to this engine and live for the one call.
Result<Report> Engine::run_once() {
  passes::EngineSteps steps(*this);
  return passes::full_pass(*this, steps);
}

// May end up running a full pass, when `changed` includes the root or the shared rules file.
Result<Report> Engine::targeted_pass(const std::vector<std::filesystem::path>& changed, bool pull) {
  passes::EngineSteps steps(*this);
  return passes::targeted_pass(*this, steps, changed, pull);
}

}  // namespace engine
