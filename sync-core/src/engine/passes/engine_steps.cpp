// The engine's full and targeted passes over its own steps.
#include "engine/passes/engine_steps.hpp"

#include "engine/local/detect.hpp"
#include "engine/moves/moves.hpp"
#include "engine/outcomes/outcomes.hpp"
#include "engine/remote/remote.hpp"

namespace engine {
namespace passes {
namespace {

std::optional<MoveAcross> across(const std::optional<moves::MovedAcross>& moved) {
  if (!moved) return std::nullopt;
  return MoveAcross{moved->from_namespace, moved->from, moved->to_namespace, moved->to};
}

}  // namespace

Result<void> EngineRemoteSide::apply_entry(Engine& engine, const wire::RemoteFile& entry, Report& report) {
  return remote::apply_entry(engine, entry, report);
}
Result<bool> EngineRemoteSide::adopt_own_commit(Engine& engine, const wire::RemoteFile& entry, Report&) {
  return remote::adopt_own_commit(engine, entry);
}
Result<std::string> EngineRemoteSide::make_conflict_copy(Engine& engine, std::string_view path,
                                                         state::ConflictKind kind, Report& report) {
  return engine::make_conflict_copy(engine, path, kind, report);
}
std::optional<MoveAcross> EngineRemoteSide::vanished(std::string_view ns, std::string_view path,
                                                     std::uint64_t inode) {
  if (!engine_.options.moves) return std::nullopt;
  return across(engine_.options.moves->vanished(ns, path, inode));
}
std::optional<MoveAcross> EngineRemoteSide::appeared(std::string_view ns, std::string_view path,
                                                     std::uint64_t inode) {
  if (!engine_.options.moves) return std::nullopt;
  return across(engine_.options.moves->appeared(ns, path, inode));
}

Result<void> EngineSteps::update_ignore_rules() { return engine_.update_ignore_rules(); }
Result<void> EngineSteps::detect_changes(Report& report, const std::optional<std::vector<std::string>>& targets) {
  return local::detect_changes(engine_, engine_.filter, targets, report, &remote_);
}
Result<void> EngineSteps::pull(Report& report) { return remote::pull(engine_, report); }
Result<void> EngineSteps::resolve_conflicts() { return engine_.resolve_conflicts(); }
Result<std::uint64_t> EngineSteps::update_change_log() { return engine_.state.update_change_log(); }
bool EngineSteps::is_ignored(std::string_view path) { return engine_.filter.is_ignored(path, false); }

}  // namespace passes

Result<Report> Engine::run_once() {
  passes::EngineSteps steps(*this);
  return passes::full_pass(*this, steps);
}

Result<Report> Engine::targeted_pass(const std::vector<std::filesystem::path>& changed, bool pull) {
  passes::EngineSteps steps(*this);
  return passes::targeted_pass(*this, steps, changed, pull);
}

}  // namespace engine
