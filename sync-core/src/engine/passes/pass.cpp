// The full and targeted passes.
#include "engine/passes/pass.hpp"

#include <charconv>

#include "engine/clock.hpp"
#include "fsutil/tree.hpp"
#include "paths/paths.hpp"

namespace engine::passes {
namespace {

namespace fs = std::filesystem;

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 starts with the bits 110, so n is 2 and one
    // continuation byte (10xxxxxx) must follow. A stray continuation byte gives 0 and is refused,
    // as is a sequence cut off by the end.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The leading number of a trash entry's name: the part before the first '-', decimal, optional '+'.
std::optional<std::int64_t> leading_number(std::string_view name) {
  // Without a '-' the whole name is taken; a name that starts with '-' leaves nothing and gives
  // none.
  std::string_view head = name.substr(0, name.find('-'));
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  // from_chars accepts a minus sign, so without this check "+-5" would pass as -5 once its plus is
  // stripped.
  if (head.empty() || head.front() == '+' || head.front() == '-') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), value);
  // The number must fill the whole part: "12ab-x" is refused, and so is a value too large for 64
  // bits.
  if (ec != std::errc() || end != head.data() + head.size()) return std::nullopt;
  return value;
}

// Uses the monotonic clock, so setting the system time during a pass does not distort the
// duration.
void finish(Engine& engine, Report& report, Monotonic::time_point start) {
  report.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(engine.wake->monotonic->now() - start);
}

// The slash check keeps "docs2/a" out of "docs"; a path is not inside itself.
bool inside(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

Result<Report> full_pass_body(Engine& engine, Steps& steps, Report report, Monotonic::time_point start) {
  VL_CHECK(steps.update_ignore_rules());
  sweep_trash(engine.trash_dir(),
              unix_seconds(*engine.options.clock) - static_cast<std::int64_t>(engine.options.trash_retention.count()));
  // Clears requests left from earlier, so the flag read below comes from this pass's own
  // detection.
  engine.local_rescan = false;
  engine.pulled = false;
  VL_CHECK(steps.detect_changes(report, std::nullopt));
  for (int round = 0; round < 2 && engine.local_rescan; ++round) {
    engine.local_rescan = false;
    VL_CHECK(steps.detect_changes(report, std::nullopt));
  }
  // A request still standing after the extra rounds is dropped here, so that the check after the
  // pull reacts only to what the pull moved aside.
  engine.local_rescan = false;
  VL_CHECK(steps.pull(report));
  if (engine.local_rescan) {
    engine.local_rescan = false;
    VL_CHECK(steps.detect_changes(report, std::nullopt));
  }
  VL_CHECK(steps.resolve_conflicts());
  VL_CHECK(engine.state.execute_with_i64("DELETE FROM tombstones WHERE deleted_at < ?1",
                                         unix_seconds(*engine.options.clock) - kTombstoneRetention));
  // Hashes of files no longer recorded (renamed or deleted) are of no further use.
  VL_CHECK(engine.state.prune_hash_cache());
  VL_CHECK(engine.remove_stale_temporaries());
  report.cursor = VL_TRY(engine.state.cursor());
  finish(engine, report, start);
  return report;
}

}  // namespace

void sweep_trash(const fs::path& trash, std::int64_t cutoff) {
  std::error_code ec;
  // A trash folder that does not exist sets the error code and simply ends the sweep.
  fs::directory_iterator it(trash, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!valid_utf8(name)) continue;
    const auto number = leading_number(name);
    // With a cutoff of 1000, "999-a" is removed while "1000-a" and "notes" stay.
    if (number && *number < cutoff) (void)fsutil::remove_tree(it->path());
  }
}

std::optional<std::vector<std::string>> build_scope(const fs::path& root, Steps& steps,
                                                    const std::vector<fs::path>& changed) {
  std::vector<std::string> scope;
  for (const auto& changed_path : changed) {
    // Works on the text alone, without touching the disk, so deleted paths resolve too; the root
    // has to be spelled the same way as the changed paths.
    const fs::path normal = changed_path.lexically_normal();
    const fs::path rel = normal.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") continue;  // not under the root
    if (rel == ".") return std::nullopt;
    auto path = paths::from_relative(rel);
    if (!path) continue;
    // Tested before the ignore rules, so that a change to the rules file forces a full pass
    // whatever those rules say.
    if (*path == ".syncignore") return std::nullopt;
    if (steps.is_ignored(*path)) continue;
    bool covered = false;
    for (const auto& entry : scope) covered = covered || entry == *path || inside(*path, entry);
    if (covered) continue;
    // A folder replaces the paths below it: after "docs/a" and "docs/b", adding "docs" leaves only
    // "docs", and a later "docs/c" counts as covered.
    std::erase_if(scope, [&](const std::string& entry) { return inside(entry, *path); });
    scope.push_back(*std::move(path));
  }
  return scope;
}

Result<Report> full_pass(Engine& engine, Steps& steps) {
  return full_pass(engine, steps, engine.take_pending_report());
}

Result<Report> full_pass(Engine& engine, Steps& steps, Report report) {
  const auto start = engine.wake->monotonic->now();
  Result<Report> result = full_pass_body(engine, steps, std::move(report), start);
  // The change log is recorded whatever the outcome; its own failure replaces the result.
  auto logged = steps.update_change_log();
  if (!logged) return logged.error();
  return result;
}

// Leaves out the trash sweep, the tombstone purge and the change log, which belong to the full
// pass.
Result<Report> targeted_pass(Engine& engine, Steps& steps, const std::vector<fs::path>& changed, bool pull) {
  const auto start = engine.wake->monotonic->now();
  Report report = engine.take_pending_report();
  auto scope = build_scope(engine.root, steps, changed);
  // The pending report was already taken above, so it is handed over rather than taken a second
  // time.
  if (!scope) return full_pass(engine, steps, std::move(report));
  engine.local_rescan = false;
  engine.pulled = false;
  // An empty scope skips detection but may still pull.
  if (!scope->empty()) VL_CHECK(steps.detect_changes(report, *scope));
  bool must_pull = !scope->empty() || pull;
  if (!must_pull) must_pull = VL_TRY(engine.state.counts()).second > 0;
  if (must_pull) VL_CHECK(steps.pull(report));
  // Covers the whole tree, because a conflict copy made by the pull can lie outside the scope.
  if (engine.local_rescan) VL_CHECK(steps.detect_changes(report, std::nullopt));
  VL_CHECK(steps.resolve_conflicts());
  report.cursor = VL_TRY(engine.state.cursor());
  finish(engine, report, start);
  return report;
}

}  // namespace engine::passes
