/*
 * Settles what applying a server entry leaves to do locally: it clears or blacklists the entry,
 * renames local work out of the way, picks a free name when two differ only in letter case, and
 * switches write bits off and on. The downloader checks for a clash first, takes the name offered
 * here, and sets a blocking item aside before renaming its own file into place. The results live
 * in the engine's database rows, while the report and the local_rescan flag carry news to the
 * running pass. Database errors go back to the caller; failed mode changes do not.
 */
#include "engine/outcomes/outcomes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "fsutil/files.hpp"
#include "fsutil/root.hpp"
#include "fsutil/tree.hpp"
#include "paths/nfc.hpp"
#include "paths/paths.hpp"

namespace engine {

// Both names of a comparison must pass through here. Lower-casing can change the length in bytes,
// so offsets into the result do not fit the original text.
std::string fold_case(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

namespace {

// Whether anything (a link included) exists at a sync path. A folder on the way that cannot be walked
// (a link, a file) is an error: it would stand in the way of every candidate name alike.
Result<bool> exists(const fsutil::Root& tree, std::string_view path) {
  // An error is passed up instead of read as "free" or "taken", which ends the numbering loops of
  // the callers at once.
  return VL_TRY(tree.stat(path)).has_value();
}

// The names in a folder beneath the root; none when it cannot be read.
std::optional<std::vector<std::string>> list_names(const fsutil::Root& tree, std::string_view dir) {
  auto opened = tree.dir(dir);
  if (!opened.ok()) return std::nullopt;
  // Opens the folder a second time because fdopendir takes over the descriptor it is given and
  // closedir closes it, while `opened` still closes its own.
  const int fd = ::openat(opened->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* stream = ::fdopendir(fd);
  // On failure the descriptor was not taken over, so it has to be closed by hand.
  if (!stream) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(stream)) {
    std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

// Sets the permission bits of the regular file at a sync path without following a link; failures ignored.
// Returns the file's mode bits before the change, or none when it is not a regular file.
std::optional<std::uint32_t> chmod_regular(const Engine& engine, std::string_view path,
                                           const std::function<std::optional<mode_t>(mode_t)>& next) {
  auto tree = fsutil::Root::open(engine.root);
  if (!tree.ok()) return std::nullopt;
  auto parent = tree->parent(path);
  if (!parent.ok()) return std::nullopt;
  // O_NOFOLLOW refuses a link in the last component, and O_NONBLOCK keeps the open from hanging on
  // a FIFO. The type check and the mode change then use this one descriptor, so both concern the
  // same file even if the name is replaced meanwhile.
  fsutil::UniqueFd fd(::openat(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const mode_t bits = st.st_mode & 07777;
  // When `next` gives none, the mode is left alone and the current bits are still returned.
  if (auto mode = next(bits)) {
    if (::fchmod(fd.get(), *mode) != 0) return std::nullopt;
  }
  return bits;
}

}  // namespace

// Callers wrap the outcome of each entry in this call, so one failed file is noted and the rest of
// the batch goes on.
Result<void> finish_pending(Engine& engine, const wire::RemoteFile& entry, const Result<void>& outcome,
                            Report& report) {
  if (outcome.ok()) {
    VL_CHECK(engine.state.delete_pending(entry.file_id, entry.seq));
    VL_CHECK(engine.state.clear_blacklist(entry.path));
    return {};
  }
  const error::Error& failure = outcome.error();
  // Blacklist rows live in the same database, so a database failure is handed up rather than
  // recorded there.
  if (failure.is_state()) return failure;
  state::ErrorClass error_class = state::ErrorClass::Transient;
  if (failure.kind() == error::Error::Kind::Transport &&
      failure.transport_error().kind() == error::TransportError::Kind::Http &&
      failure.transport_error().status() == 403) {
    error_class = state::ErrorClass::Permission;
  }
  return engine.record_failure(report, entry.path, error_class, failure.to_string());
}

Result<std::string> make_conflict_copy(Engine& engine, std::string_view path, state::ConflictKind kind,
                                       Report& report) {
  const std::int64_t now = unix_seconds(*engine.options.clock);
  const paths::LocalTime when = paths::in_local_zone(now);
  const fsutil::Root tree = VL_TRY(fsutil::Root::open(engine.root));
  // An ignored item is kept out of sync by its user (often a secret): renamed to a synced name it would be
  // uploaded. It stays where it is, and the server's item waits until it is gone.
  if (const auto local = VL_TRY(tree.stat(path)); local && engine.filter.is_ignored(path, local->kind == wire::Kind::Dir)) {
    return error::Error::io_message(std::string(path) + " is ignored on this device and stands in the way");
  }
  std::string candidate = paths::conflict_copy(path, when, engine.options.user_label);
  // Tries the plain label first, then the label followed by 2, 3 and so on, until no local item
  // has the name.
  for (int n = 2; VL_TRY(exists(tree, candidate)); ++n) {
    candidate = paths::conflict_copy(path, when, engine.options.user_label + " " + std::to_string(n));
  }
  const fsutil::Parent source = VL_TRY(tree.parent(path));
  const fsutil::Parent target = VL_TRY(tree.parent(candidate));
  // The move comes before the database changes: if it fails, the rows still describe the item at
  // its old path.
  VL_CHECK(fsutil::move_at(source.at(), target.at()));
  VL_CHECK(engine.state.delete_tree(path));
  VL_CHECK(engine.state.add_conflict(path, kind, candidate, now));
  report.conflicts.push_back(candidate);
  // The copy has no row yet. The pass sees this flag and runs detection again, which is how the
  // copy gets noticed.
  engine.local_rescan = true;
  return candidate;
}

// Walks down one component at a time, listing each parent folder. With a local folder "docs", the
// path "Docs/x.txt" gives index 0 and "docs"; with "a/read.txt", the path "a/Read.txt" gives index
// 1 and "read.txt".
std::optional<CaseClash> find_case_clash(const Engine& engine, std::string_view path) {
  if (!engine.case_insensitive) return std::nullopt;
  auto tree = fsutil::Root::open(engine.root);
  if (!tree.ok()) return std::nullopt;
  std::string dir;
  std::size_t index = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string component(path.substr(start, slash - start));
    auto names = list_names(*tree, dir);
    if (!names) return std::nullopt;
    const std::string wanted = fold_case(component);
    bool exact = false;
    std::optional<std::string> variant;
    for (const auto& raw : *names) {
      // Local names may be stored with decomposed accents, so they are normalized before they are
      // compared with the sync path.
      const std::string name = paths::to_nfc(raw);
      if (name == component) {
        exact = true;
        break;
      }
      // The scan goes on after a variant is found, since a later name may match exactly, and an
      // exact match wins.
      if (fold_case(name) == wanted) variant = name;
    }
    if (!exact) {
      if (variant) return CaseClash{index, *variant};
      return std::nullopt;
    }
    dir = dir.empty() ? component : dir + "/" + component;
    ++index;
    start = slash + 1;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> divert_case_clash(Engine& engine, const wire::RemoteFile& entry,
                                                     const CaseClash& clash, Report& report) {
  std::optional<std::string> candidate;
  const std::size_t depth = static_cast<std::size_t>(std::count(entry.path.begin(), entry.path.end(), '/'));
  // The index equals the number of slashes only when the clash is in the last component:
  // "a/Read.txt" has one slash, so index 1 can be renamed. A clash at index 0 lies in the folder,
  // and another file name would not avoid it.
  if (clash.index == depth) {
    const fsutil::Root tree = VL_TRY(fsutil::Root::open(engine.root));
    std::string name = paths::case_clash_copy(entry.path, clash.existing_name);
    for (int n = 2; VL_TRY(exists(tree, name)); ++n) {
      name = paths::case_clash_copy(entry.path, clash.existing_name + " " + std::to_string(n));
    }
    candidate = std::move(name);
  }
  const auto conflicts = VL_TRY(engine.state.conflicts());
  const bool recorded = std::any_of(conflicts.begin(), conflicts.end(), [&](const state::Conflict& c) {
    return c.kind == state::ConflictKind::CaseClash && c.path == entry.path;
  });
  if (!recorded) {
    // An empty copy name records that there is no place for the file; the downloader then skips
    // the entry when it meets this conflict.
    VL_CHECK(engine.state.add_conflict(entry.path, state::ConflictKind::CaseClash, candidate.value_or(""),
                                       unix_seconds(*engine.options.clock)));
    report.conflicts.push_back(candidate.value_or(entry.path));
  }
  return candidate;
}

Result<void> sync_read_only(Engine& engine, const wire::RemoteFile& entry) {
  if (entry.kind != wire::Kind::File || entry.deleted) return {};
  const auto mark = VL_TRY(engine.state.read_only_mark(entry.file_id));
  // Acts only when the server's flag and the stored mark disagree, so repeated calls with the same
  // flag change nothing.
  if (entry.read_only && !mark) {
    const auto before = chmod_regular(engine, entry.path, [](mode_t bits) -> std::optional<mode_t> {
      if ((bits & 0222) == 0) return std::nullopt;
      return bits & ~mode_t{0222};
    });
    // The mark is stored only if write bits were really removed: 0644 becomes 0444 and 0644 is
    // remembered. A file already at 0444 gets no mark, so its mode is not touched later.
    if (before && (*before & 0222) != 0) VL_CHECK(engine.state.set_read_only_mark(entry.file_id, *before));
  } else if (!entry.read_only && mark) {
    VL_CHECK(restore_write_access(engine, entry.file_id, entry.path));
  }
  return {};
}

// Also called by the downloader before it replaces a file, so the old mode is put back and the
// mark cleared before the new content is recorded and marked afresh.
Result<void> restore_write_access(Engine& engine, std::string_view file_id, std::string_view path) {
  const auto mark = VL_TRY(engine.state.read_only_mark(file_id));
  if (!mark) return {};
  const mode_t saved = static_cast<mode_t>(*mark);
  chmod_regular(engine, path, [saved](mode_t) -> std::optional<mode_t> { return saved; });
  // The row goes whether or not the mode could be set, so a file that is gone leaves no mark
  // behind.
  VL_TRY(engine.state.execute("DELETE FROM read_only WHERE file_id = ?1", file_id));
  return {};
}

}  // namespace engine
