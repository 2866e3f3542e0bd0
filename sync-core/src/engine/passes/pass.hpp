#pragma once
// The road of one pass: the full pass (rules reload, trash sweep, up to three detect-and-commit rounds,
// pull, a last detection when asked, conflict resolution, tombstone purge, change log) and the targeted
// pass over a set of changed paths. The steps that belong to the local and remote sides are reached
// through `Steps`, so the order is the same whichever steps run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/report.hpp"
#include "error/result.hpp"

namespace engine::passes {

class Steps {
 public:
  virtual ~Steps() = default;
  virtual Result<void> update_ignore_rules() = 0;
  // Local detection and commit; none = the whole tree.
  virtual Result<void> detect_changes(Report& report, const std::optional<std::vector<std::string>>& targets) = 0;
  // Pulls and applies the server's changes.
  virtual Result<void> pull(Report& report) = 0;
  virtual Result<void> resolve_conflicts() = 0;
  virtual Result<std::uint64_t> update_change_log() = 0;
  // The sync path is excluded (always, or by the rules), taken as a file.
  virtual bool is_ignored(std::string_view path) = 0;
};

// Tombstones are kept this long (seconds).
inline constexpr std::int64_t kTombstoneRetention = 7'776'000;

Result<Report> full_pass(Engine& engine, Steps& steps);
// As above, starting from `report` in place of the engine's pending report.
Result<Report> full_pass(Engine& engine, Steps& steps, Report report);
Result<Report> targeted_pass(Engine& engine, Steps& steps, const std::vector<std::filesystem::path>& changed,
                             bool pull);

// Removes the trash entries whose leading decimal number (the name up to the first '-') is below
// `cutoff`; every problem is ignored.
void sweep_trash(const std::filesystem::path& trash, std::int64_t cutoff);

// The targeted pass's scope: the sync paths of the changed paths, with paths inside another dropped; none
// when the pass must become a full pass (the root or the shared rules file changed).
std::optional<std::vector<std::string>> build_scope(const std::filesystem::path& root, Steps& steps,
                                                    const std::vector<std::filesystem::path>& changed);

}  // namespace engine::passes
