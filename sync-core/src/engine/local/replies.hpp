#pragma once
// Turning the server's per-file answers to a commit or confirm into records, report lists, conflict copies
// and path failures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/local/change.hpp"
#include "error/result.hpp"
#include "state/records.hpp"
#include "wire/commit.hpp"

namespace engine::local {

// What the commit replies need of the remote side (apply, own-commit adoption, conflict copies) and of the
// cross-namespace move registry. Without one, a stale or denied result that would need the remote side is
// recorded as a path failure and the local item stays untouched.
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
  virtual std::optional<MoveAcross> vanished(std::string_view, std::string_view, std::uint64_t) { return std::nullopt; }
  virtual std::optional<MoveAcross> appeared(std::string_view, std::string_view, std::uint64_t) { return std::nullopt; }
};

// The record of a committed put.
state::FileRecord record_from_change(const Change& change, std::optional<std::string> file_id, std::uint64_t version);

// Applies the reply's results to the sent changes; yields the changes whose result is pending.
Result<std::vector<Change>> commit_replies(Engine& engine, const std::vector<Change>& changes,
                                           const wire::CommitResponse& reply, Report& report,
                                           RemoteSide* remote = nullptr);

}  // namespace engine::local
