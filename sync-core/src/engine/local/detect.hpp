#pragma once
// Local change detection: compares the disk with the file records, settles the local bookkeeping that
// depends on it, and commits the changes in a fixed order.
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/local/change.hpp"
#include "engine/local/replies.hpp"
#include "error/result.hpp"
#include "filter/filter.hpp"

namespace engine::local {

// Detects the changes of the whole tree (targets absent) or of the targets, and commits them. Fails on a
// state database error, an unreadable synced root (full pass), an I/O error while examining a
// placeholder's parent or ".syncignore", and a failed commit.
Result<void> detect_changes(Engine& engine, const filter::Filter& filter,
                            const std::optional<std::vector<std::string>>& targets, Report& report,
                            RemoteSide* remote = nullptr);

// Deletes first (deepest, then descending path), then puts (shallowest, then ascending path); stable.
void order_changes(std::vector<Change>& changes);

}  // namespace engine::local
