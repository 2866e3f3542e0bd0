#pragma once
// The engine's own pass steps: local detection and commit, the remote pull, and the bridge through which
// commit replies reach the remote side and the cross-namespace move registry.
#include "engine/local/replies.hpp"
#include "engine/passes/pass.hpp"

namespace engine::passes {

class EngineRemoteSide final : public local::RemoteSide {
 public:
  Result<void> apply_entry(Engine& engine, const wire::RemoteFile& entry, Report& report) override;
  Result<bool> adopt_own_commit(Engine& engine, const wire::RemoteFile& entry, Report& report) override;
  Result<std::string> make_conflict_copy(Engine& engine, std::string_view path, state::ConflictKind kind,
                                         Report& report) override;
  std::optional<MoveAcross> vanished(std::string_view ns, std::string_view path, std::uint64_t inode) override;
  std::optional<MoveAcross> appeared(std::string_view ns, std::string_view path, std::uint64_t inode) override;

  explicit EngineRemoteSide(Engine& engine) : engine_(engine) {}

 private:
  Engine& engine_;
};

class EngineSteps final : public Steps {
 public:
  explicit EngineSteps(Engine& engine) : engine_(engine), remote_(engine) {}
  Result<void> update_ignore_rules() override;
  Result<void> detect_changes(Report& report, const std::optional<std::vector<std::string>>& targets) override;
  Result<void> pull(Report& report) override;
  Result<void> resolve_conflicts() override;
  Result<std::uint64_t> update_change_log() override;
  bool is_ignored(std::string_view path) override;

 private:
  Engine& engine_;
  EngineRemoteSide remote_;
};

}  // namespace engine::passes
