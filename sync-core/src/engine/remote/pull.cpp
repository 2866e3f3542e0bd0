// The feed pull, the full resync and the sorting of each feed entry.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <future>
#include <limits>
#include <unordered_set>

#include "engine/outcomes/outcomes.hpp"
#include "engine/remote/remote.hpp"
#include "filter/filter.hpp"
#include "fsutil/root.hpp"
#include "fsutil/tree.hpp"
#include "paths/paths.hpp"
#include "transport/http/transport.hpp"

namespace engine::remote {
namespace {

constexpr std::string_view kCursorUpsert =
    "INSERT INTO cursor (id, seq) VALUES (0, ?1) ON CONFLICT (id) DO UPDATE SET seq = excluded.seq";

// An unsigned decimal with an optional leading '+'; anything else, or an overflow, is 0.
std::uint64_t parse_seq(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view digits(*text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

bool expired_cursor(const error::Error& failure) {
  if (failure.kind() != error::Error::Kind::Transport) return false;
  const auto& transport = failure.transport_error();
  if (transport.kind() != error::TransportError::Kind::Http) return false;
  return transport.status() == 410 || transport.problem().code == std::optional<std::string>("cursor_expired");
}

Result<void> store_cursor(Engine& engine, std::uint64_t cursor) {
  VL_TRY(engine.state.execute_with_i64(kCursorUpsert, static_cast<std::int64_t>(cursor)));
  return {};
}

bool page_full(const wire::FeedResponse& page, std::uint32_t limit) {
  return page.raw_count.value_or(page.files.size()) >= limit;
}

// The item at a sync path, or none; reached beneath the root.
Result<std::optional<fsutil::LocalMeta>> local_stat(const Engine& engine, std::string_view path) {
  const fsutil::Root tree = VL_TRY(fsutil::Root::open(engine.root));
  return tree.stat(path);
}

bool is_excluded(const Engine& engine, std::string_view path, bool is_dir) {
  return engine.filter.is_ignored(path, is_dir);
}

// The state holds the entry's version: older entries of the file that still wait (one held back after a
// local failure) are superseded and must not be applied over it.
Result<void> settle(Engine& engine, const wire::RemoteFile& entry) {
  if (VL_TRY(engine.state.has_pending(entry.file_id))) {
    for (const auto& waiting : VL_TRY(engine.state.pending())) {
      // Its retry delay goes with it.
      if (waiting.file_id == entry.file_id && waiting.seq <= entry.seq) {
        VL_CHECK(engine.state.clear_blacklist(waiting.path));
      }
    }
    VL_CHECK(engine.state.delete_pending(entry.file_id, entry.seq));
  }
  return sync_read_only(engine, entry);
}

// The entry would change nothing, so sorting it would only read: the state holds its version at its path,
// no entry of the file waits and its read-only mark is as the entry says (this device's own commits coming
// back through the feed). Never during a full resync, which must look for a missing local file.
Result<bool> already_applied(Engine& engine, const wire::RemoteFile& entry) {
  if (engine.resync_pending || entry.deleted) return false;
  const auto known = VL_TRY(engine.state.id_state(entry.file_id));
  if (!known || known->path != entry.path || known->base_version < entry.version || known->pending) return false;
  if (entry.kind == wire::Kind::File && entry.read_only != known->read_only_mark) return false;
  return paths::validate_on(entry.path, false).ok() && !is_excluded(engine, entry.path, entry.kind == wire::Kind::Dir);
}

// Applies a page's entries in order; each run of entries already applied is only read, in one read
// transaction.
Result<void> apply_page(Engine& engine, const std::vector<wire::RemoteFile>& files, Report& report) {
  std::size_t next = 0;
  while (next < files.size()) {
    VL_CHECK(engine.state.reading([&]() -> Result<void> {
      while (next < files.size() && VL_TRY(already_applied(engine, files[next]))) ++next;
      return {};
    }));
    if (next < files.size()) VL_CHECK(apply_entry(engine, files[next++], report));
  }
  return {};
}

// A file moved onto the place of one the server deleted just before it (a rename over an existing file)
// arrives as a delete and a move in one feed. The delete waits for the end of the pull, so it is applied
// first here: the move would otherwise find the place taken, leave the moved file at its old path and
// have it come back as a new file. Local edits of the deleted file that the delete keeps are moved aside
// as a conflict copy, as for any incoming file in their way.
Result<void> clear_move_target(Engine& engine, const wire::RemoteFile& entry, Report& report) {
  if (!VL_TRY(apply_deletes_within(engine, entry.path, entry.file_id, report))) return {};
  if (VL_TRY(engine.state.file(entry.path)) || !VL_TRY(local_stat(engine, entry.path))) return {};
  VL_TRY(make_conflict_copy(engine, entry.path, state::ConflictKind::Conflict, report));
  return {};
}

}  // namespace

Result<void> sort_entry(Engine& engine, const wire::RemoteFile& entry, Report& report) {
  const bool is_dir = entry.kind == wire::Kind::Dir;
  if (is_excluded(engine, entry.path, is_dir)) {
    if (entry.deleted) {
      VL_TRY(engine.state.execute("DELETE FROM leaving WHERE file_id = ?1", entry.file_id));
      const auto row = VL_TRY(engine.state.file_by_id(entry.file_id));
      if (!row && !VL_TRY(local_stat(engine, entry.path))) return {};
      return engine.state.put_pending(entry);
    }
    const auto row = VL_TRY(engine.state.file_by_id(entry.file_id));
    if (row && row->path != entry.path) VL_CHECK(apply_remote_move(engine, *row, entry.path, report));
    VL_CHECK(engine.state.delete_file(entry.path));
    if (row) VL_CHECK(engine.state.delete_file(row->path));
    VL_CHECK(engine.state.delete_pending(entry.file_id, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (!engine.filter.leaves_cloud(entry.path, is_dir)) return engine.state.drop_leaving(entry.file_id);
    VL_CHECK(engine.state.put_leaving(entry.file_id, entry.path, entry.kind, entry.version));
    engine.local_rescan = true;
    return {};
  }

  const auto row = VL_TRY(engine.state.file_by_id(entry.file_id));
  if (entry.deleted) {
    if (!row && !VL_TRY(engine.state.has_pending(entry.file_id))) return {};
    return engine.state.put_pending(entry);
  }
  bool adopted = false;
  if (row && row->path != entry.path) {
    VL_CHECK(clear_move_target(engine, entry, report));
    VL_CHECK(apply_remote_move(engine, *row, entry.path, report));
  } else if (row && row->base_version >= entry.version) {
    bool missing = false;
    if (engine.resync_pending && !(engine.options.on_demand && !row->materialized)) {
      missing = !VL_TRY(local_stat(engine, entry.path));
    }
    if (!missing) return settle(engine, entry);
  } else {
    adopted = VL_TRY(adopt_own_commit(engine, entry));
    if (adopted) return sync_read_only(engine, entry);
  }

  // Step 4: a row at the path that already holds this content is adopted, else the entry waits.
  auto at_path = VL_TRY(engine.state.file(entry.path));
  const bool matches = at_path && at_path->base_version != 0 && at_path->kind == entry.kind &&
                       (entry.kind == wire::Kind::Dir || at_path->base_hash == entry.hash) &&
                       (!at_path->file_id || *at_path->file_id == entry.file_id);
  const auto local = VL_TRY(local_stat(engine, entry.path));
  if (matches && local && local->kind == entry.kind) {
    at_path->file_id = entry.file_id;
    at_path->base_version = entry.version;
    at_path->remote_version = entry.version;
    at_path->remote_hash = entry.hash;
    VL_CHECK(engine.state.put_file(*at_path));
    return settle(engine, entry);
  }
  return engine.state.put_pending(entry);
}

Result<void> apply_entry(Engine& engine, const wire::RemoteFile& entry, Report& report) {
  if (auto valid = paths::validate_on(entry.path, false); !valid.ok()) {
    report.errors.push_back(PathError{entry.path, valid.error().to_string()});
    return {};
  }
  auto applied = sort_entry(engine, entry, report);
  if (applied.ok() || applied.error().is_state()) return applied;
  // A local failure (a link or a file on the way, a name too long, a refused rename) fails this entry
  // alone, and the entry is held back in `pending` with a retry delay on its path: a later pass sorts it
  // again, until it applies or a newer entry of the same file replaces it.
  VL_CHECK(engine.state.put_pending(entry));
  return finish_pending(engine, entry, applied, report);
}

Result<void> apply_remote_move(Engine& engine, const state::FileRecord& row, std::string_view new_path,
                               Report& report) {
  const fsutil::Root tree = VL_TRY(fsutil::Root::open(engine.root));
  const bool case_only = engine.case_insensitive && fold_case(row.path) == fold_case(new_path);
  const bool old_exists = VL_TRY(tree.stat(row.path)).has_value();
  if (!row.materialized && !old_exists) {
    VL_CHECK(engine.state.rebase_within(row.path, new_path));
    report.movedLocal.push_back(Move{row.path, std::string(new_path)});
    return {};
  }
  if (!old_exists) {
    VL_CHECK(engine.state.delete_tree(row.path));
    return {};
  }
  if (!case_only && VL_TRY(tree.stat(new_path)).has_value()) {
    VL_CHECK(engine.state.delete_tree(row.path));
    engine.local_rescan = true;
    return {};
  }
  const fsutil::Parent source = VL_TRY(tree.parent(row.path));
  const fsutil::Parent target = VL_TRY(tree.parent(new_path, true));
  if (::renameat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str()) != 0) {
    return error::Error::io(errno);
  }
  VL_CHECK(engine.state.rebase_within(row.path, new_path));
  report.movedLocal.push_back(Move{row.path, std::string(new_path)});
  return {};
}

Result<bool> adopt_own_commit(Engine& engine, const wire::RemoteFile& entry) {
  if (entry.deleted || !entry.hash || entry.actor_device != std::optional<std::string>(engine.device_id)) return false;
  const auto row = VL_TRY(engine.state.file(entry.path));
  if (row && (row->base_version >= entry.version || row->kind != entry.kind ||
              (row->file_id && *row->file_id != entry.file_id))) {
    return false;
  }
  state::FileRecord adopted;
  adopted.path = entry.path;
  adopted.file_id = entry.file_id;
  adopted.kind = entry.kind;
  if (const auto sent = VL_TRY(engine.state.in_flight(entry.path, *entry.hash))) {
    adopted.inode = sent->inode ? sent->inode : (row ? row->inode : std::nullopt);
    adopted.base_size = sent->size;
    adopted.base_mtime = sent->mtime;
    adopted.base_ctime = sent->ctime;
    adopted.materialized = true;
  } else {
    if (!row || !carries_committed_hash(*row, *entry.hash)) return false;
    if (engine.resync_pending && !VL_TRY(local_stat(engine, entry.path))) return false;
    adopted.inode = row->inode;
    adopted.base_size = row->base_size;
    adopted.base_mtime = row->base_mtime;
    adopted.base_ctime = row->base_ctime;
    adopted.materialized = row->materialized;
  }
  adopted.base_hash = entry.hash;
  adopted.remote_hash = entry.hash;
  adopted.base_version = entry.version;
  adopted.remote_version = entry.version;
  VL_CHECK(engine.state.put_file(adopted));
  VL_CHECK(engine.state.clear_in_flight(entry.path));
  VL_CHECK(engine.state.delete_pending(entry.file_id, entry.seq));
  engine.local_rescan = true;
  return true;
}

Result<void> full_resync(Engine& engine, Report& report) {
  report.fullResync = true;
  engine.resync_pending = true;
  std::unordered_set<std::string> seen;
  std::uint64_t cursor = 0;
  std::uint64_t acl_seq = 0;
  bool unreadable_without_id = false;
  // A server may hand out shorter pages than asked for, so the feed ends only where its cursor stops
  // moving: a file on a page never read must not turn into a delete.
  for (std::size_t pages = 0;; ++pages) {
    if (pages == kPagesPerResync) {
      return error::Error(error::TransportError::protocol("the feed did not end within " +
                                                          std::to_string(kPagesPerResync) + " pages"));
    }
    const wire::FeedResponse page = VL_TRY(engine.transport->feed(engine.name, cursor, engine.options.feed_page_limit));
    for (const auto& entry : page.files) {
      seen.insert(entry.file_id);
      VL_CHECK(apply_entry(engine, entry, report));
    }
    seen.insert(page.skipped_ids.begin(), page.skipped_ids.end());
    acl_seq = std::max(acl_seq, page.acl_seq);
    unreadable_without_id = unreadable_without_id || page.skipped_without_id;
    if (page.next_cursor <= cursor) break;
    cursor = page.next_cursor;
  }
  if (!unreadable_without_id) {
    const auto files = VL_TRY(engine.state.all_files());
    for (const auto& [path, row] : files) {
      if (!row.file_id || row.base_version == 0 || seen.contains(*row.file_id)) continue;
      if (is_excluded(engine, path, row.kind == wire::Kind::Dir)) {
        VL_TRY(engine.state.execute("DELETE FROM files WHERE path = ?1", path));
        continue;
      }
      wire::RemoteFile gone;
      gone.file_id = *row.file_id;
      gone.path = path;
      gone.kind = row.kind;
      gone.version = row.base_version + 1;
      gone.seq = cursor;
      gone.deleted = true;
      VL_CHECK(engine.state.put_pending(gone));
    }
  }
  // The resync's own final value, even when it is below the stored one: a server whose sequence restarted
  // lower would otherwise never hand out its newer entries.
  VL_CHECK(store_cursor(engine, cursor));
  VL_CHECK(engine.state.set_meta("syncignore", engine.rules_signature()));
  VL_CHECK(engine.state.set_meta("acl_seq", std::to_string(acl_seq)));
  engine.resync_pending = false;
  return {};
}

Result<void> pull(Engine& engine, Report& report) {
  if (engine.resync_pending) {
    VL_CHECK(full_resync(engine, report));
  } else {
    std::uint64_t cursor = VL_TRY(engine.state.cursor());
    const std::uint64_t started = cursor;
    const std::uint64_t acl_seq = parse_seq(VL_TRY(engine.state.meta("acl_seq")));
    const std::size_t page_cap = started == 0 ? kPagesPerResync : kPagesPerPull;
    std::uint64_t placed = VL_TRY(engine.state.pending_count());  // pending rows a slice left, or the pull found
    // The next page is asked for while this one is applied: the request depends only on this page.
    std::future<Result<wire::FeedResponse>> ahead;
    for (std::size_t pages = 0;; ++pages) {
      if (pages == page_cap) {
        // More is waiting: the next pass pulls on from here.
        if (engine.wake) Waker(engine.wake).notify_changes(cursor + 1);
        break;
      }
      auto fetched = ahead.valid() ? ahead.get() : engine.transport->feed(engine.name, cursor, engine.options.feed_page_limit);
      if (!fetched.ok()) {
        if (!expired_cursor(fetched.error())) return std::move(fetched).error();
        VL_CHECK(full_resync(engine, report));
        break;
      }
      const wire::FeedResponse& page = *fetched;
      if (started != 0 && page.acl_seq > acl_seq) {
        VL_CHECK(full_resync(engine, report));
        break;
      }
      if (page.acl_seq > acl_seq) VL_CHECK(engine.state.set_meta("acl_seq", std::to_string(page.acl_seq)));
      const bool grew = cursor < page.next_cursor;
      const bool more = grew && page_full(page, engine.options.feed_page_limit);
      if (more && pages + 1 < page_cap) {
        ahead = std::async(std::launch::async, [transport = engine.transport, ns = engine.name, from = page.next_cursor,
                                                limit = engine.options.feed_page_limit] {
          return transport->feed(ns, from, limit);
        });
      }
      VL_CHECK(apply_page(engine, page.files, report));
      cursor = std::max(page.next_cursor, cursor);
      VL_CHECK(store_cursor(engine, cursor));
      if (!more) break;
      // A first pull (a device that has nothing yet) places what a page's worth of held-back entries brings
      // (folders, files and links; deletes wait for the pull's end) before it reads on, so that a long feed
      // is never held whole in `pending` or in memory. What is left pending after it (deletes, entries waiting
      // for a retry) counts from there. A later pull places nothing before its end: a file it would place may
      // stand where a local one waits for a delete further on in the feed.
      if (started == 0 && VL_TRY(engine.state.pending_count()) >= placed + engine.options.feed_page_limit) {
        VL_CHECK(process_pending(engine, report, false));
        placed = VL_TRY(engine.state.pending_count());
      }
    }
  }
  VL_CHECK(process_pending(engine, report));
  engine.pulled = true;
  if (engine.uploaded_since_pull) engine.local_rescan = true;
  engine.uploaded_since_pull = false;
  return {};
}

}  // namespace engine::remote
