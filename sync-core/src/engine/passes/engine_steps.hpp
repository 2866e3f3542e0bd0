#pragma once
// The engine's own pass steps: local detection and commit (whose replies reach the remote side through the
// local side's own bridge), and the remote pull.
#include "engine/passes/pass.hpp"

namespace engine::passes {

class EngineSteps final : public Steps {
 public:
  explicit EngineSteps(Engine& engine) : engine_(engine) {}
  Result<void> update_ignore_rules() override;
  Result<void> detect_changes(Report& report, const std::optional<std::vector<std::string>>& targets) override;
  Result<void> pull(Report& report) override;
  Result<void> resolve_conflicts() override;
  Result<std::uint64_t> update_change_log() override;
  bool is_ignored(std::string_view path) override;

 private:
  Engine& engine_;
};

}  // namespace engine::passes
