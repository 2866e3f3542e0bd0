#pragma once
// Bringing back an earlier version of a synced file: the server makes the version current again, and its
// answer is applied locally as if it had come through the feed (folders deleted meanwhile first).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "error/result.hpp"
#include "wire/remote_file.hpp"

namespace engine::restore {

// How a restored entry reaches the state and the disk: the remote side's feed-entry apply and its
// processing of deferred entries (downloads, or placeholders in on-demand mode).
class Apply {
 public:
  virtual ~Apply() = default;
  virtual Result<void> apply_entry(Engine& engine, const wire::RemoteFile& entry, Report& report) = 0;
  virtual Result<void> process_pending(Engine& engine, Report& report) = 0;
};

// The file id of a synced path, from its record or else its tombstone.
Result<std::string> file_id_for(Engine& engine, std::string_view path);
// Restores the deleted folders above `path` (top-most first) to their latest version that is not a
// delete; server failures skip the folder.
Result<std::vector<wire::RemoteFile>> restore_ancestors(Engine& engine, std::string_view path);
// Makes `version` of `path` current again and applies it; returns the restored entry.
Result<wire::RemoteFile> restore(Engine& engine, Apply& apply, std::string_view path, std::uint64_t version);

}  // namespace engine::restore
