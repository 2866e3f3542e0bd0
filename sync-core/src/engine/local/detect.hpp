#pragma once
// Local change detection: compares the disk with the file records, settles the local bookkeeping that
// depends on it, and commits the changes in a fixed order.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/local/change.hpp"
#include "engine/local/replies.hpp"
#include "error/result.hpp"

namespace engine::local {

// Detects the changes of the whole tree (targets absent) or of the targets under the engine's rules
// (`Engine::filter`), and commits them. Fails on a state database error, an unreadable synced root (full
// pass, or the second look taken before placeholders are deleted), an I/O error while examining a
// placeholder's parent or ".syncignore", and a failed commit.
// `remote` stands in for the engine's own remote side and `scanned` runs right after the local scan (tests).
Result<void> detect_changes(Engine& engine, const std::optional<std::vector<std::string>>& targets, Report& report,
                            RemoteSide* remote = nullptr, const std::function<void()>& scanned = {});

// Deletes first (deepest, then descending path), then puts (shallowest, then ascending path); stable.
void order_changes(std::vector<Change>& changes);

}  // namespace engine::local
