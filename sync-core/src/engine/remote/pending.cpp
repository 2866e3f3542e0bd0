// The pending entries of a pull: folders parents first, then files and links, then deletes children first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "engine/outcomes/outcomes.hpp"
#include "engine/remote/remote.hpp"
#include "filter/filter.hpp"
#include "fsutil/root.hpp"
#include "paths/paths.hpp"
#include "paths/utf8.hpp"
#include "transport/http/transport.hpp"

namespace engine::remote {
namespace {

// Counts separators, so "a" is 0 and "a/b/c" is 2; sorting on it puts a folder before or after
// what it holds.
std::size_t depth(std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

bool excluded(const Engine& engine, std::string_view path, bool is_dir) { return engine.filter.is_ignored(path, is_dir); }

std::int64_t now_seconds(const Engine& engine) { return unix_seconds(*engine.options.clock); }

// Ignores next_retry_at: process_pending has already skipped paths whose delay still runs, so a
// match here means the retry is due.
bool retried(const std::vector<state::BlacklistEntry>& blacklist, std::string_view path) {
  return std::any_of(blacklist.begin(), blacklist.end(), [&](const state::BlacklistEntry& b) { return b.path == path; });
}

Result<void> apply_dir(Engine& engine, const wire::RemoteFile& entry, Report& report) {
  auto row = VL_TRY(engine.state.file(entry.path));
  // A clash is looked for only when the exact path has no row; a diverted entry ends here as a
  // success and no folder is made at its own path.
  if (!row) {
    if (auto clash = find_case_clash(engine, entry.path)) {
      VL_TRY(divert_case_clash(engine, entry, *clash, report));
      return {};
    }
  }
  const fsutil::Root tree = VL_TRY(fsutil::Root::open(engine.root));
  const auto local = VL_TRY(tree.stat(entry.path));
  if (!local || local->kind != wire::Kind::Dir) {
    if (local) {
      // What stands in the folder's way goes to the trash only if its row shows it is still the
      // synced content. Without a row, or with local edits, it is kept as a conflict copy.
      if (row && VL_TRY(unchanged_since_base(engine, *row, *local))) {
        VL_CHECK(engine.move_to_trash(entry.path));
      } else {
        VL_TRY(make_conflict_copy(engine, entry.path, state::ConflictKind::Conflict, report));
      }
    }
    VL_TRY(tree.dir(entry.path, true));
  }
  // Read again because `local` may describe the item just moved away, or nothing at all; the row
  // must be written from the folder that stands there now.
  const auto made = VL_TRY(tree.stat(entry.path));
  if (!made || made->kind != wire::Kind::Dir) return error::Error::io(ENOTDIR);
  return record_folder(engine, entry, *made);
}

// What a folder holds besides OS junk: whether anything is not ignored, and whether anything is left at all.
struct DirContent {
  bool kept = false;     // something neither junk nor ignored
  bool ignored = false;  // something ignored
};

Result<DirContent> inspect_dir(const Engine& engine, const fsutil::Root& tree, std::string_view path) {
  const fsutil::UniqueFd at = VL_TRY(tree.dir(path));
  // The stream needs a descriptor of its own: closedir closes the one it was given, while `at`
  // remains the owner of the first.
  const int fd = ::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return error::Error::io(errno);
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return error::Error::io(err);
  }
  DirContent content;
  while (const dirent* item = ::readdir(stream)) {
    const std::string_view name(item->d_name);
    if (name == "." || name == ".." || filter::is_os_junk(name)) continue;
    // Counted as ignored without asking the filter, which is enough to make apply_delete leave the
    // folder on disk.
    if (!paths::is_utf8(name)) {
      content.ignored = true;
      continue;
    }
    struct ::stat st {};
    // A link to a folder, or an item that cannot be read, is matched against the rules as a
    // non-folder.
    const bool is_dir = ::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    const std::string child = std::string(path) + "/" + std::string(name);
    if (engine.filter.is_ignored(child, is_dir)) {
      content.ignored = true;
    } else {
      content.kept = true;
    }
  }
  ::closedir(stream);
  return content;
}

// The row is found by file id, so the delete acts on the path the file has locally, which may
// differ from the entry's. Content that differs from the synced version is left on disk.
Result<void> apply_delete(Engine& engine, const wire::RemoteFile& entry, Report& report) {
  const std::int64_t now = now_seconds(engine);
  const std::optional<std::uint64_t> seq = entry.seq;
  const auto row = VL_TRY(engine.state.file_by_id(entry.file_id));
  const fsutil::Root tree = VL_TRY(fsutil::Root::open(engine.root));
  if (!row) {
    if (excluded(engine, entry.path, entry.kind == wire::Kind::Dir)) return {};
    // No row has this id, so a row at the path is not this file's: neither the item nor its state
    // is touched.
    if (VL_TRY(engine.state.file(entry.path))) return {};
    const auto local = VL_TRY(tree.stat(entry.path));
    if (local && local->kind == wire::Kind::File && entry.kind == wire::Kind::File) {
      // A local copy of a file deleted before this device knew it: trash it when it holds the last live
      // version; any other content stays and is uploaded as new.
      if (auto history = engine.transport->versions(engine.name, entry.file_id); history.ok()) {
        // Takes the first version that is not a delete, so the list's order matters: delete, v4,
        // v3 gives v4. If the request fails or no hash is found, the file stays and only the
        // tombstone is written.
        auto live = std::find_if(history->versions.begin(), history->versions.end(),
                                 [](const wire::FileVersion& v) { return v.op != "delete"; });
        if (live != history->versions.end() && live->hash) {
          auto hash = local_content_hash(engine, entry.path);
          if (hash.ok() && *hash == *live->hash) {
            VL_CHECK(engine.move_to_trash(entry.path));
            VL_CHECK(engine.state.put_tombstone(entry.path, entry.file_id, now, seq));
            report.deletedLocal.push_back(entry.path);
            return {};
          }
        }
      }
    }
    return engine.state.put_tombstone(entry.path, entry.file_id, now, seq);
  }
  // Only the state forgets an excluded item; the disk is not touched.
  if (excluded(engine, row->path, row->kind == wire::Kind::Dir)) return engine.state.delete_tree(row->path);
  const auto local = VL_TRY(tree.stat(row->path));
  if (!local) return engine.state.bury(row->path, true, now, seq);
  if (row->kind == wire::Kind::Dir && local->kind == wire::Kind::Dir) {
    // Deletes run children first, so what is found here is what they left behind, such as an
    // edited file that was kept.
    const DirContent content = VL_TRY(inspect_dir(engine, tree, row->path));
    if (content.kept) {
      VL_CHECK(engine.state.delete_file(row->path));
      engine.local_rescan = true;
    } else if (content.ignored) {
      // The folder keeps its row but loses its file id, which passes to the tombstone. The change
      // is made on a copy because the id is still read from `row` below; it is set, as the row was
      // found by it.
      state::FileRecord local_only = *row;
      local_only.file_id.reset();
      VL_CHECK(engine.state.put_file(local_only));
      VL_CHECK(engine.state.put_tombstone(row->path, *row->file_id, now, seq));
    } else {
      // At most OS junk is left, and it goes to the trash with the folder.
      VL_CHECK(engine.move_to_trash(row->path));
      VL_CHECK(engine.state.bury(row->path, true, now, seq));
      report.deletedLocal.push_back(row->path);
    }
    return {};
  }
  VL_CHECK(restore_write_access(engine, entry.file_id, row->path));
  if (VL_TRY(unchanged_since_base(engine, *row, *local))) {
    VL_CHECK(engine.move_to_trash(row->path));
    VL_CHECK(engine.state.bury(row->path, true, now, seq));
    report.deletedLocal.push_back(row->path);
  } else {
    // The edited item stays while its row goes, without a tombstone, so the rescan meets it as an
    // item the state does not know.
    VL_CHECK(engine.state.delete_file(row->path));
    engine.local_rescan = true;
  }
  return {};
}

// Deletes paired with the path each has locally (its row's, else the entry's own), children first.
using PlacedDeletes = std::vector<std::pair<std::string, wire::RemoteFile>>;
// Deepest first, then by descending path: a, a/b, a/b/c, z becomes a/b/c, a/b, z, a.
void order_deletes(PlacedDeletes& deletes) {
  std::stable_sort(deletes.begin(), deletes.end(), [](const auto& a, const auto& b) {
    const std::size_t da = depth(a.first), db = depth(b.first);
    if (da != db) return da > db;
    return a.first > b.first;
  });
}

}  // namespace

Result<bool> apply_deletes_within(Engine& engine, std::string_view path, std::string_view except_id,
                                  Report& report) {
  // Without a row at `path` itself nothing is applied, even if deletes wait for files below it.
  if (!VL_TRY(engine.state.file(path))) return false;
  PlacedDeletes deletes;
  // All matches are gathered before the first is applied, since applying them changes the rows
  // this search reads. Deletes without a row have no local place and are left for process_pending.
  for (auto& entry : VL_TRY(engine.state.pending())) {
    if (!entry.deleted || entry.file_id == except_id) continue;
    const auto row = VL_TRY(engine.state.file_by_id(entry.file_id));
    if (row && paths::within(row->path, path)) deletes.emplace_back(row->path, std::move(entry));
  }
  order_deletes(deletes);
  for (const auto& [_, entry] : deletes) {
    VL_CHECK(finish_pending(engine, entry, apply_delete(engine, entry, report), report));
  }
  // True says that deletes were tried, not that the place is free: an edited file may still stand
  // there, which clear_move_target checks.
  return !deletes.empty();
}

Result<void> process_pending(Engine& engine, Report& report, bool deletes_too) {
  const auto blacklist = VL_TRY(engine.state.blacklist());
  const auto pending = VL_TRY(engine.state.pending());
  const std::int64_t now = now_seconds(engine);
  std::vector<wire::RemoteFile> dirs, files, deletes;
  for (const auto& entry : pending) {
    if (entry.deleted && !deletes_too) continue;
    // A retry time equal to `now` is due: at 100, an entry set for 100 goes on and one for 101
    // waits.
    const bool waiting = std::any_of(blacklist.begin(), blacklist.end(), [&](const state::BlacklistEntry& b) {
      return b.path == entry.path && b.next_retry_at > now;
    });
    if (waiting) continue;
    if (retried(blacklist, entry.path)) {
      // A held-back entry (or one whose last attempt failed) is sorted again first: the step that failed
      // may have been its move, and it may be settled by now.
      auto sorted = sort_entry(engine, entry, report);
      if (!sorted.ok()) {
        VL_CHECK(finish_pending(engine, entry, sorted, report));
        continue;
      }
      // Settled now: dropped from `pending`, or its version is in place (a move that went through).
      bool settled = !VL_TRY(engine.state.has_pending(entry.file_id));
      // A delete is settled only by leaving `pending`. Any other entry also is when its own file's
      // row has reached its version: for version 7, a row at 7 or 8 will do, while one at 6 still
      // needs the content.
      if (!settled && !entry.deleted) {
        const auto row = VL_TRY(engine.state.file(entry.path));
        settled = row && row->file_id == std::optional<std::string>(entry.file_id) && row->base_version >= entry.version;
      }
      if (settled) {
        VL_CHECK(finish_pending(engine, entry, sorted, report));
        continue;
      }
    }
    // The rules may have changed since the entry was deferred. Deletes pass through because
    // apply_delete tests the row's path instead.
    if (!entry.deleted && excluded(engine, entry.path, entry.kind == wire::Kind::Dir)) {
      VL_CHECK(engine.state.delete_pending(entry.file_id, entry.seq));
      continue;
    }
    if (entry.deleted) {
      deletes.push_back(entry);
    } else if (entry.kind == wire::Kind::Dir) {
      dirs.push_back(entry);
    } else {
      files.push_back(entry);
    }
  }

  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const auto& a, const auto& b) { return depth(a.path) < depth(b.path); });
  // The result goes to finish_pending instead of being returned directly, so the loop stops only
  // on an error that finish_pending itself returns.
  for (const auto& entry : dirs) VL_CHECK(finish_pending(engine, entry, apply_dir(engine, entry, report), report));

  if (!files.empty()) {
    VL_CHECK(download_files(engine, files, report));
    // New rules must be loaded before the deletes below, which use the filter to decide what is
    // excluded and what a folder still holds.
    const bool rules = std::any_of(files.begin(), files.end(), [](const auto& e) { return e.path == ".syncignore"; });
    if (rules) VL_CHECK(engine.update_ignore_rules());
  }

  PlacedDeletes ordered;
  ordered.reserve(deletes.size());
  for (auto& entry : deletes) {
    // Looked up only now, because placing folders and files may have changed the rows; the order
    // has to follow the paths as they are locally.
    const auto row = VL_TRY(engine.state.file_by_id(entry.file_id));
    ordered.emplace_back(row ? row->path : entry.path, std::move(entry));
  }
  order_deletes(ordered);
  for (const auto& [path, entry] : ordered) {
    VL_CHECK(finish_pending(engine, entry, apply_delete(engine, entry, report), report));
  }
  return {};
}

}  // namespace engine::remote
