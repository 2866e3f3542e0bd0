#pragma once
// Sending changes to the server: batches, commits, packs of encrypted blobs read back from the files, the
// presigned upload and the confirm.
#include <functional>
#include <optional>
#include <vector>

#include "engine/engine.hpp"
#include "engine/local/change.hpp"
#include "engine/local/replies.hpp"
#include "error/result.hpp"

namespace engine::local {

// Halvings after timeouts before a timed-out batch fails the push.
inline constexpr int kMaxTimeoutDepth = 3;
// Re-commits after an expired upload slot within one push.
inline constexpr int kMaxRecommits = 3;

// The changes of an ordered list one at a time, none once it is done. Each is asked for only when its
// batch is made, so that a long list is never held whole; a failure ends the push.
using ChangeSource = std::function<Result<std::optional<Change>>()>;

// Cuts the ordered list into batches (option limits on changes and counted bytes) and pushes each.
Result<void> push_in_batches(Engine& engine, ChangeSource changes, Report& report, RemoteSide* remote = nullptr);
Result<void> push_in_batches(Engine& engine, const std::vector<Change>& changes, Report& report,
                             RemoteSide* remote = nullptr);
// Commits one list through its upload cycles; `depth` counts halvings after timeouts (0 for a fresh list).
Result<void> push(Engine& engine, std::vector<Change> changes, Report& report, int depth = 0,
                  RemoteSide* remote = nullptr);

}  // namespace engine::local
