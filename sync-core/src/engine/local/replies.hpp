#pragma once
// Turning the server's per-file answers to a commit or confirm into records, report lists, conflict copies
// and path failures.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/local/change.hpp"
#include "engine/moves/moves.hpp"
#include "error/result.hpp"
#include "state/records.hpp"
#include "wire/commit.hpp"

namespace engine::local {

// What the commit replies need of the remote side (apply, own-commit adoption, conflict copies) and of the
// cross-namespace move registry: the seam through which tests stand in for them.
class RemoteSide {
 public:
  virtual ~RemoteSide() = default;
  // Brings the server's state of a path into the tree and the records.
  virtual Result<void> apply_entry(Engine& engine, const wire::RemoteFile& entry, Report& report) = 0;
  // Settles the entry as this device's own earlier commit; true when it did.
  virtual Result<bool> adopt_own_commit(Engine& engine, const wire::RemoteFile& entry, Report& report) = 0;
  // Moves the local item at `path` aside; the copy's sync path.
  virtual Result<std::string> make_conflict_copy(Engine& engine, std::string_view path, state::ConflictKind kind,
                                                 Report& report) = 0;
  // The move between namespaces that a deletion or an appearance completes, if any.
  virtual std::optional<MoveAcross> vanished(std::string_view ns, std::string_view path, std::uint64_t inode) = 0;
  virtual std::optional<MoveAcross> appeared(std::string_view ns, std::string_view path, std::uint64_t inode) = 0;
};

// The engine's own: engine::remote, engine::outcomes and the registry of the `moves` option.
class EngineRemote final : public RemoteSide {
 public:
  Result<void> apply_entry(Engine& engine, const wire::RemoteFile& entry, Report& report) override;
  Result<bool> adopt_own_commit(Engine& engine, const wire::RemoteFile& entry, Report& report) override;
  Result<std::string> make_conflict_copy(Engine& engine, std::string_view path, state::ConflictKind kind,
                                         Report& report) override;
  std::optional<MoveAcross> vanished(std::string_view ns, std::string_view path, std::uint64_t inode) override;
  std::optional<MoveAcross> appeared(std::string_view ns, std::string_view path, std::uint64_t inode) override;
  // The registry of the engine these calls are for; none means no moves between namespaces.
  std::shared_ptr<moves::Registry> registry;
};

// The record of a committed put.
state::FileRecord record_from_change(const Change& change, std::optional<std::string> file_id, std::uint64_t version);

// Applies the reply's results to the sent changes; yields the changes whose result is pending. Without
// `remote`, the engine's own remote side (EngineRemote over the engine's `moves` option) is used.
Result<std::vector<Change>> commit_replies(Engine& engine, const std::vector<Change>& changes,
                                           const wire::CommitResponse& reply, Report& report,
                                           RemoteSide* remote = nullptr);

}  // namespace engine::local
