#pragma once
// The remote side as the commit replies use it: applying the server's current entry, adopting this
// device's own commits, conflict copies, and the cross-namespace move registry when the engine has one.
#include <memory>

#include "engine/local/replies.hpp"
#include "engine/moves/moves.hpp"

namespace engine::remote {

class RemoteSide final : public local::RemoteSide {
 public:
  // `moves` may be null: then no move between namespaces is ever paired.
  explicit RemoteSide(std::shared_ptr<moves::Registry> moves) : moves_(std::move(moves)) {}

  Result<void> apply_entry(Engine& engine, const wire::RemoteFile& entry, Report& report) override;
  Result<bool> adopt_own_commit(Engine& engine, const wire::RemoteFile& entry, Report& report) override;
  Result<std::string> make_conflict_copy(Engine& engine, std::string_view path, state::ConflictKind kind,
                                         Report& report) override;
  std::optional<MoveAcross> vanished(std::string_view ns, std::string_view path, std::uint64_t inode) override;
  std::optional<MoveAcross> appeared(std::string_view ns, std::string_view path, std::uint64_t inode) override;

 private:
  std::shared_ptr<moves::Registry> moves_;
};

}  // namespace engine::remote
