// The small steps that the passes and the local and remote sides share.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "engine/engine.hpp"
#include "fsutil/files.hpp"
#include "fsutil/root.hpp"
#include "fsutil/tree.hpp"
#include "hash/blake3.hpp"
#include "paths/paths.hpp"

namespace engine {
namespace {

namespace fs = std::filesystem;

// The whole file, or none when it cannot be read.
std::optional<std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is repeated; any other error gives none, not a partial text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// 10 s x 5^(count-1), at most `cap` seconds.
std::int64_t growing_delay(std::uint32_t count, std::int64_t cap) {
  // With cap 3600, counts 1 to 5 give 10, 50, 250, 1250 and 3600. Stopping once the cap is reached
  // keeps the product from overflowing, however large the count.
  std::int64_t delay = 10;
  for (std::uint32_t i = 1; i < count && delay < cap; ++i) delay *= 5;
  return std::min(delay, cap);
}

// Removes one temporary of the folder open at `fd` when it is a regular file last written before `cutoff`.
void remove_if_stale(int fd, const char* name, std::int64_t cutoff) {
  struct ::stat st {};
  if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_mtim.tv_sec < cutoff) ::unlinkat(fd, name, 0);
}

// Removes the stale temporaries directly inside one folder beneath the root; a folder that cannot be
// reached or read is passed over.
void remove_stale_in(const fsutil::Root& tree, std::string_view folder, std::int64_t cutoff) {
  auto at = tree.dir(folder);
  if (!at.ok()) return;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a second one is
  // opened and the one held by `at` is left alone.
  const int fd = ::openat(at->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    ::close(fd);
    return;
  }
  while (const dirent* item = ::readdir(stream)) {
    if (is_own_temporary(item->d_name)) remove_if_stale(fd, item->d_name, cutoff);
  }
  ::closedir(stream);
}

}  // namespace

bool is_own_temporary(std::string_view name) {
  if (!name.starts_with(".vl-") || !name.ends_with(".tmp")) return false;
  // The prefix and suffix cannot overlap, so a name that reaches this line has at least 8
  // characters and the subtraction cannot wrap.
  std::string_view hex = name.substr(4, name.size() - 8);
  if (hex.starts_with("case-")) hex.remove_prefix(5);
  return hex.size() == 32 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Works through the list in `temporaries_seen` when there is one, and otherwise scans the root and
// the synced folders. With `writers_gone` the cutoff is the largest time, so age no longer
// matters; without it, a file written within the last 3600 seconds may still be in use and stays.
// A root that cannot be opened is no error.
Result<void> Engine::remove_stale_temporaries(bool writers_gone) {
  constexpr std::int64_t kStaleAfter = 3600;
  auto tree = fsutil::Root::open(root);
  if (!tree.ok()) return {};
  const std::int64_t cutoff =
      writers_gone ? std::numeric_limits<std::int64_t>::max() : unix_seconds(*options.clock) - kStaleAfter;
  if (temporaries_seen) {
    // Taking the list also clears it, so the next call scans unless a new list has been set. The
    // names are not tested again below, so the list must hold only own temporaries.
    const std::vector<std::string> seen = *std::exchange(temporaries_seen, std::nullopt);
    for (const auto& path : seen) {
      const auto slash = path.rfind('/');
      // "a/b.tmp" splits into folder "a" and name "b.tmp"; a path without a slash lies in the
      // root, which is the empty folder name.
      auto at = tree->dir(slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash));
      if (at.ok()) remove_if_stale(at->get(), path.c_str() + (slash == std::string::npos ? 0 : slash + 1), cutoff);
    }
    return {};
  }
  // Temporaries are written beside their targets, so only synced folders can hold them.
  remove_stale_in(*tree, "", cutoff);
  for (const auto& path : VL_TRY(state.folder_paths())) remove_stale_in(*tree, path, cutoff);
  return {};
}

fs::path Engine::local_rules_path() const { return filter::local_ignore(state_dir, name); }

// Hashes the marker, the shared rules and the local rules with a zero byte between them, so moving
// text from one file to the other changes the result. An unreadable shared file counts the same as
// an empty one, while an unreadable local file leaves out its zero byte and so differs from an
// empty one.
std::string Engine::rules_signature() const {
  std::string input(filter::kBuiltinRulesMarker);
  input += '\0';
  if (auto shared = read_whole(root / filter::kSharedRulesName)) input += *shared;
  if (auto local = read_whole(local_rules_path())) {
    input += '\0';
    input += *local;
  }
  return hash::hash_bytes(input);
}

Result<void> Engine::update_ignore_rules() {
  // Loaded before anything is replaced, so a failed load leaves both filters as they were.
  filter::Filter fresh = VL_TRY(filter::Filter::load_with(root, name, local_rules_path()));
  filter = fresh;
  {
    std::unique_lock lock(shared_filter->lock);
    shared_filter->filter = std::move(fresh);
  }
  const std::string signature = rules_signature();
  const auto stored = VL_TRY(state.meta("syncignore"));
  // With nothing stored there are no earlier rules to differ from, so the signature is saved
  // without asking for a resync.
  if (!stored) {
    VL_CHECK(state.set_meta("syncignore", signature));
  } else if (*stored != signature) {
    // The stored signature stays until the full resync has applied the new rules.
    resync_pending = true;
  }
  return {};
}

fs::path Engine::trash_dir() const { return state_dir / "sync" / "trash" / name; }

Result<void> Engine::move_to_trash(std::string_view path) {
  // The random part separates items trashed within the same second, so the same path can be
  // trashed twice without a clash.
  const std::string entry = std::to_string(unix_seconds(*options.clock)) + "-" + fsutil::random_hex32().substr(0, 8);
  const fs::path destination = trash_dir() / entry / paths::to_local("", path);
  // The item is reached beneath the root without following a symbolic link on the way, so a linked
  // folder can never carry the move outside the synced tree.
  const fsutil::Root tree = VL_TRY(fsutil::Root::open(root));
  const fsutil::Parent source = VL_TRY(tree.parent(path));
  VL_CHECK(fsutil::create_dirs(destination.parent_path()));
  return fsutil::move_at(source.at(), fsutil::At{AT_FDCWD, destination.string()});
}

// Marks a conflict resolved once its copy is gone from both the disk and the state. A copy that
// cannot be looked up, or that still has a record, leaves the conflict open.
Result<void> Engine::resolve_conflicts() {
  const auto conflicts = VL_TRY(state.conflicts());
  std::optional<fsutil::Root> tree;
  for (const auto& conflict : conflicts) {
    if (conflict.kind != state::ConflictKind::Conflict || conflict.copy_path.empty()) continue;
    if (!tree) {
      auto opened = fsutil::Root::open(root);
      if (!opened.ok()) return {};  // the root cannot be looked at: nothing can be settled now
      tree.emplace(std::move(opened).value());
    }
    auto copy = tree->stat(conflict.copy_path);
    if (!copy.ok() || copy->has_value()) continue;
    if (VL_TRY(state.file(conflict.copy_path))) continue;
    VL_CHECK(state.execute_with_i64("UPDATE conflicts SET resolved = 1 WHERE id = ?1", conflict.id));
  }
  return {};
}

// Continues the count of the path's stored entry, or starts at 1, and sets the next retry from it:
// transient failures grow from 10 s to a day, permission failures to an hour, and fatal ones wait
// a day at once. The entry is stored first, so a state error leaves the report unchanged.
Result<void> Engine::record_failure(Report& report, std::string_view path, state::ErrorClass error_class,
                                    std::string_view message, std::optional<std::uint64_t> size,
                                    std::optional<std::int64_t> mtime) {
  const auto entries = VL_TRY(state.blacklist());
  std::uint32_t retry_count = 1;
  for (const auto& entry : entries) {
    if (entry.path == path) {
      // Stays at the largest value; wrapping to 0 would start the delays again at 10 s.
      retry_count = entry.retry_count == std::numeric_limits<std::uint32_t>::max() ? entry.retry_count
                                                                                  : entry.retry_count + 1;
      break;
    }
  }
  std::int64_t delay = 86400;
  switch (error_class) {
    case state::ErrorClass::Transient: delay = growing_delay(retry_count, 86400); break;
    case state::ErrorClass::Permission: delay = growing_delay(retry_count, 3600); break;
    case state::ErrorClass::Fatal: delay = 86400; break;
  }
  VL_CHECK(state.put_blacklist(state::BlacklistEntry{
      .path = std::string(path),
      .error_class = error_class,
      .retry_count = retry_count,
      .next_retry_at = unix_seconds(*options.clock) + delay,
      .last_error = std::string(message),
      .size = size,
      .mtime = mtime,
  }));
  report.errors.push_back(PathError{std::string(path), std::string(message)});
  return {};
}

// Only an entry without a size holds its path back here, and only until its retry time: at exactly
// `next_retry_at` the path is free again.
bool Engine::waiting_for_retry(const std::vector<state::BlacklistEntry>& entries, std::string_view path) const {
  const std::int64_t now = unix_seconds(*options.clock);
  return std::any_of(entries.begin(), entries.end(), [&](const state::BlacklistEntry& entry) {
    return entry.path == path && !entry.size && entry.next_retry_at > now;
  });
}

// Base version 0 counts as not committed, even when a base hash is stored.
bool carries_committed_hash(const state::FileRecord& record, std::string_view hash) {
  return record.base_version != 0 && record.base_hash && *record.base_hash == hash;
}

// A digest that could not be computed counts as different.
bool hash_equals(const Result<hash::Digest>& digest, std::string_view hash) {
  return digest.ok() && digest.value().hash == hash;
}

}  // namespace engine
