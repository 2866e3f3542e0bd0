/*
 * Turns the server's reply to a commit into local state, file changes and report entries.
 * commit_replies indexes the sent changes by path, walks the results in reply order and hands each
 * accepted, stale or denied one to a shared Replies object; pending ones go back to the caller.
 * Order matters, because an accepted folder move shifts the records beneath it before later
 * results look them up. Work that goes beyond the state database, such as applying a server entry
 * or making a conflict copy, passes through a RemoteSide, for which EngineRemote is the fallback.
 */
#include "engine/local/replies.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "engine/clock.hpp"
#include "engine/local/content.hpp"
#include "engine/outcomes/outcomes.hpp"
#include "engine/remote/remote.hpp"
#include "fsutil/meta.hpp"
#include "fsutil/root.hpp"
#include "paths/paths.hpp"

namespace engine::local {
namespace {

constexpr std::string_view kDenied = "denied: no write access";

// Like the two helpers after it, this gives no value when the data is absent, so a missing size is
// not confused with a size of 0.
std::optional<std::uint64_t> size_of(const Change& c) {
  return c.meta ? std::optional<std::uint64_t>(c.meta->size) : std::nullopt;
}
std::optional<std::int64_t> mtime_of(const Change& c) {
  return c.meta ? std::optional<std::int64_t>(c.meta->mtime) : std::nullopt;
}
std::optional<std::string> hash_of(const Change& c) {
  return c.content ? std::optional<std::string>(c.content->hash) : std::nullopt;
}
bool regular(const Change& c) { return c.kind == wire::Kind::File; }

// Handles the results of one reply. It keeps references to the engine, reply and report, so these
// must outlive it, and reads the clock once, so that deletions and conflicts from the same reply
// share one timestamp.
class Replies {
 public:
  Replies(Engine& engine, const wire::CommitResponse& reply, Report& report, RemoteSide* remote)
      : e_(engine), reply_(reply), report_(report), remote_(remote), now_(unix_seconds(*engine.options.clock)) {}

  // Records an accepted change. The body writes state and the report but does not touch the user's
  // files, which lets commit_replies run several calls in one transaction.
  Result<void> ok(const Change& c, const wire::FileResult& r) {
    auto& st = e_.state;
    if (c.del) {
      if (c.leaving && c.file_id) VL_CHECK(st.execute("DELETE FROM leaving WHERE file_id = ?1", *c.file_id));
      if (c.file_id) {
        // The record with this file id can sit at another path than the one deleted. If the id is
        // recorded at a/x while the change deletes b/x, both paths are buried, so that no live
        // record of the deleted item stays behind.
        if (auto rec = VL_TRY(st.file_by_id(*c.file_id)); rec && rec->path != c.path)
          VL_CHECK(st.bury(rec->path, false, now_, reply_.seq));
      }
      VL_CHECK(st.bury(c.path, c.kind == wire::Kind::Dir, now_, reply_.seq));
      report_.deletedRemote.push_back(c.path);
      // The inode links a file that goes from one namespace with one that comes up in another.
      // This call and the one to appeared further down are the two halves, and either may return
      // the finished move.
      if (regular(c) && c.record_inode) {
        if (auto m = remote_->vanished(e_.name, c.path, *c.record_inode)) report_.movedAcross.push_back(*m);
      }
      VL_CHECK(st.execute("DELETE FROM blacklist WHERE path = ?1", c.path));
      return {};
    }
    // Tells a plain move from a move with new content. If the old record has hash h1 and the
    // change also has h1, just the move is reported; with h2 the path is listed as uploaded too. A
    // folder move is not listed as an upload.
    bool list_uploaded = true;
    if (c.moved_from) {
      if (c.kind == wire::Kind::Dir) {
        VL_CHECK(st.rebase_within(*c.moved_from, c.path));
        list_uploaded = false;
      } else {
        auto old = VL_TRY(moved_record(c));
        const std::optional<std::string> old_hash = old ? old->base_hash : std::nullopt;
        list_uploaded = hash_of(c) != old_hash;
        // The record at the old place has to go before the one at the new path is written, or the
        // item would be recorded twice.
        VL_CHECK(st.delete_file(old ? old->path : *c.moved_from));
      }
      report_.movedRemote.push_back(Move{*c.moved_from, c.path});
    }
    VL_CHECK(st.put_file(record_from_change(c, r.file_id ? r.file_id : c.file_id, r.version)));
    // The reply has arrived, so the sent content is no longer in doubt. own_earlier_commit takes
    // rows left in this table as a sign of a commit that got no answer.
    VL_CHECK(st.execute("DELETE FROM in_flight WHERE path = ?1", c.path));
    if (list_uploaded) report_.uploaded.push_back(c.path);
    if (!c.file_id && !c.moved_from && regular(c) && c.meta && c.meta->inode) {
      if (auto m = remote_->appeared(e_.name, c.path, *c.meta->inode)) report_.movedAcross.push_back(*m);
    }
    VL_CHECK(st.execute("DELETE FROM blacklist WHERE path = ?1", c.path));
    return {};
  }

  // Settles a change that was based on an outdated server state. The cases run from special to
  // general: leaving, deletion, move, item deleted on the server, same content, own commit, and
  // last a true conflict. Each later case relies on the earlier ones having returned.
  Result<void> stale(const Change& c, const wire::FileResult& r) {
    auto& st = e_.state;
    if (!r.current) {
      return e_.record_failure(report_, c.path, state::ErrorClass::Transient, "stale without the current state",
                               size_of(c), mtime_of(c));
    }
    const wire::RemoteFile& cur = *r.current;
    if (c.del && c.leaving) {
      if (c.file_id) VL_CHECK(st.execute("DELETE FROM leaving WHERE file_id = ?1", *c.file_id));
      VL_CHECK(st.execute("DELETE FROM blacklist WHERE path = ?1", c.path));
      return apply(cur);
    }
    if (c.del) {
      // Both sides agree that the item is gone, so it is enough to bury the path at the server's
      // sequence number.
      if (cur.deleted) return st.bury(c.path, c.kind == wire::Kind::Dir, now_, cur.seq);
      VL_CHECK(st.delete_file(c.path));
      // The reply describes the folder alone, not what was beneath it, so a resync is requested
      // for the rest.
      if (c.kind == wire::Kind::Dir) e_.resync_pending = true;
      return apply(cur);
    }
    if (c.moved_from) {
      if (c.file_id && *c.file_id == cur.file_id) {
        // The item was deleted on the server meanwhile (or this device's own deletion of the old path
        // went through before a crash). Applying that deletion would remove the user's item at its new
        // place; instead its records are forgotten, so the next detection uploads it as new.
        if (cur.deleted) {
          VL_CHECK(st.delete_tree(*c.moved_from));
          e_.local_rescan = true;
          return {};
        }
        // The server's newer state can be this device's own earlier commit whose reply never arrived (a
        // crash), at the old path or at a place the item was moved to before. Taken as such, the records
        // follow it there and the next detection sends the move again on top of it, instead of the
        // server's state moving the user's item back.
        if (VL_TRY(own_earlier_commit(c, cur))) {
          if (c.kind == wire::Kind::Dir) {
            // Suppose the record is at A, an unanswered commit moved the folder to B, and it now
            // lies at C. The records go from A to B here, and the rescan then finds the move from
            // B to C.
            if (cur.path != *c.moved_from) VL_CHECK(st.rebase_within(*c.moved_from, cur.path));
            // The dereference relies on own_earlier_commit having found the folder's record at the
            // old path, and on the rebase having carried it to the server's path.
            auto dir = VL_TRY(st.file(cur.path));
            dir->base_version = dir->remote_version = cur.version;
            VL_CHECK(st.put_file(*dir));
            e_.local_rescan = true;
            return {};
          }
          if (auto old = VL_TRY(moved_record(c)); old->path != cur.path) {
            VL_CHECK(st.delete_file(old->path));
            old->path = cur.path;
            VL_CHECK(st.put_file(*old));
          }
          // If the commit is not adopted, control falls through to the general move handling
          // below. The record may by then be at the server's path, where moved_record still finds
          // it by file id.
          if (VL_TRY(remote_->adopt_own_commit(e_, cur, report_))) {
            e_.local_rescan = true;
            return {};
          }
        }
        // The same item was changed on the server by someone else. Its records are first brought
        // to where the item now lies on disk, so that applying the server's entry starts from the
        // true local place.
        if (c.kind == wire::Kind::Dir) {
          VL_CHECK(st.rebase_within(*c.moved_from, c.path));
        } else if (auto old = VL_TRY(moved_record(c))) {
          VL_CHECK(st.delete_file(old->path));
          old->path = c.path;
          old->inode = c.meta ? c.meta->inode : old->inode;
          VL_CHECK(st.put_file(*old));
        }
        return apply(cur);
      }
      // Both places are reached beneath the root, so a link on the way cannot lead the rename elsewhere.
      const auto root = VL_TRY(fsutil::Root::open(e_.root));
      // From here the server's entry at the target path is a different item. If notes.txt was
      // renamed to plan.txt and the server has another plan.txt, the local file goes back to
      // notes.txt when that name is free; otherwise it is kept as a conflict copy. Either way the
      // path is vacated before the server's entry is applied.
      const auto taken = VL_TRY(stat_if_present(paths::to_local(e_.root, *c.moved_from)));
      if (!taken) {
        const auto from = VL_TRY(root.parent(c.path));
        const auto to = VL_TRY(root.parent(*c.moved_from, true));
        if (::renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0)
          return error::Error::io(errno);
        report_.errors.push_back(PathError{c.path, c.path + ", already exists on the server; rename undone"});
      } else {
        VL_CHECK(remote_->make_conflict_copy(e_, c.path, state::ConflictKind::Conflict, report_));
      }
      return apply(cur);
    }
    // The item was deleted on the server but still exists here. The new record carries the
    // server's file id and version but no base hash, size or time, so the rescan can see the local
    // item as changed and send it on top of the deletion.
    if (cur.deleted) {
      state::FileRecord rec;
      rec.path = c.path;
      rec.file_id = cur.file_id;
      rec.kind = c.kind;
      rec.inode = c.meta ? c.meta->inode : std::nullopt;
      rec.base_version = rec.remote_version = cur.version;
      rec.materialized = true;
      VL_CHECK(st.put_file(rec));
      e_.local_rescan = true;
      return {};
    }
    // Both sides hold the same thing, two folders or equal content, so the server's id and version
    // are taken over without a conflict or a transfer.
    if (c.kind == cur.kind && (c.kind == wire::Kind::Dir || hash_of(c) == cur.hash)) {
      VL_CHECK(st.put_file(record_from_change(c, cur.file_id, cur.version)));
      VL_CHECK(st.clear_in_flight(c.path));
      return st.clear_blacklist(c.path);
    }
    if (VL_TRY(remote_->adopt_own_commit(e_, cur, report_))) {
      e_.local_rescan = true;
      return {};
    }
    // The local content must be set aside before the server's entry is applied to the same path.
    VL_CHECK(remote_->make_conflict_copy(e_, c.path, state::ConflictKind::Conflict, report_));
    return apply(cur);
  }

  // Settles a change the server refused. A refused deletion asks for a resync to bring the item
  // back, a refused edit keeps the user's version as a copy and restores the server's, and
  // anything else stays in place with a recorded permission failure.
  Result<void> denied(const Change& c, const wire::FileResult& r) {
    auto& st = e_.state;
    if (c.del && c.leaving) {
      // The row is kept and marked instead of removed, so the refused departure stays known.
      if (c.file_id) VL_CHECK(st.execute("UPDATE leaving SET denied = 1 WHERE file_id = ?1", *c.file_id));
      VL_CHECK(st.execute("DELETE FROM blacklist WHERE path = ?1", c.path));
      return {};
    }
    if (c.del) {
      e_.resync_pending = true;
      report_.errors.push_back(PathError{c.path, "denied: no write access; restoring"});
      return ensure_denied(c);
    }
    // True just for an edit of an existing file or link: the server must show a live item of the
    // same kind at the same path. Without that there is nothing to restore, so new items, moves
    // and folders take the last branch.
    const bool update = !c.moved_from && c.kind != wire::Kind::Dir && r.current && r.current->kind == c.kind &&
                        r.current->path == c.path && !r.current->deleted;
    if (update) {
      const std::string copy = VL_TRY(remote_->make_conflict_copy(e_, c.path, state::ConflictKind::Denied, report_));
      if (auto meta = VL_TRY(stat_if_present(paths::to_local(e_.root, copy)))) {
        // The copy has a new name and would otherwise look like a new item to upload. The largest
        // possible retry time keeps it from coming due again.
        VL_CHECK(st.put_blacklist(state::BlacklistEntry{
            .path = copy,
            .error_class = state::ErrorClass::Permission,
            .retry_count = 1,
            .next_retry_at = std::numeric_limits<std::int64_t>::max(),
            .last_error = "denied: no write access; kept on this device",
            .size = meta->size,
            .mtime = meta->mtime,
        }));
      }
      VL_CHECK(st.clear_blacklist(c.path));
      return apply(*r.current);
    }
    VL_CHECK(e_.record_failure(report_, c.path, state::ErrorClass::Permission, kDenied, size_of(c), mtime_of(c)));
    return ensure_denied(c);
  }

 private:
  Result<void> apply(const wire::RemoteFile& cur) { return remote_->apply_entry(e_, cur, report_); }

  // `cur` is this device's own commit of the item recorded at `from`, newer than the record: a folder
  // by the commit's author alone, a file or link also by content sent for that path whose reply never
  // came. No other record may be in the way at the server's path.
  Result<bool> own_earlier_commit(const Change& c, const wire::RemoteFile& cur) {
    if (cur.deleted || cur.actor_device != std::optional<std::string>(e_.device_id)) return false;
    const auto old = VL_TRY(moved_record(c));
    // The server's version must be newer than the recorded one. With a record at version 4, a
    // server version of 5 can be the unanswered commit, while 4 brings nothing new.
    if (!old || old->file_id != std::optional<std::string>(cur.file_id) || old->kind != cur.kind ||
        old->base_version >= cur.version) {
      return false;
    }
    if (cur.kind != wire::Kind::Dir && (!cur.hash || !VL_TRY(e_.state.in_flight(cur.path, *cur.hash)))) return false;
    return cur.path == old->path || !VL_TRY(e_.state.file(cur.path));
  }

  // The record a moved file or link leaves: the one at its old path or, when a folder move of the same
  // batch carried it along already, the one with its file id at another place than its new path.
  Result<std::optional<state::FileRecord>> moved_record(const Change& c) {
    if (auto old = VL_TRY(e_.state.file(*c.moved_from))) return old;
    // The search by file id is for files and links; a folder is looked up at its old path alone.
    if (c.kind == wire::Kind::Dir || !c.file_id) return std::optional<state::FileRecord>();
    auto by_id = VL_TRY(e_.state.file_by_id(*c.file_id));
    if (!by_id || by_id->path == c.path || by_id->kind != c.kind) return std::optional<state::FileRecord>();
    return by_id;
  }

  // Adds a denied conflict unless one already names this path, as original or as copy, so repeated
  // refusals do not pile up entries. With no separate copy, the path stands for both.
  Result<void> ensure_denied(const Change& c) {
    for (const auto& k : VL_TRY(e_.state.conflicts())) {
      if (k.kind == state::ConflictKind::Denied && (k.path == c.path || k.copy_path == c.path)) return {};
    }
    return e_.state.add_conflict(c.path, state::ConflictKind::Denied, c.path, now_);
  }

  Engine& e_;
  const wire::CommitResponse& reply_;
  Report& report_;
  RemoteSide* remote_;
  std::int64_t now_;
};

}  // namespace

Result<void> EngineRemote::apply_entry(Engine& engine, const wire::RemoteFile& entry, Report& report) {
  return remote::apply_entry(engine, entry, report);
}

Result<bool> EngineRemote::adopt_own_commit(Engine& engine, const wire::RemoteFile& entry, Report&) {
  return remote::adopt_own_commit(engine, entry);
}

Result<std::string> EngineRemote::make_conflict_copy(Engine& engine, std::string_view path, state::ConflictKind kind,
                                                     Report& report) {
  return engine::make_conflict_copy(engine, path, kind, report);
}

namespace {
std::optional<MoveAcross> across(const std::optional<moves::MovedAcross>& m) {
  if (!m) return std::nullopt;
  return MoveAcross{m->from_namespace, m->from, m->to_namespace, m->to};
}
}  // namespace

// Without a registry, moves between namespaces are not detected and the result is empty; the same
// holds for appeared.
std::optional<MoveAcross> EngineRemote::vanished(std::string_view ns, std::string_view path, std::uint64_t inode) {
  return registry ? across(registry->vanished(ns, path, inode)) : std::nullopt;
}

std::optional<MoveAcross> EngineRemote::appeared(std::string_view ns, std::string_view path, std::uint64_t inode) {
  return registry ? across(registry->appeared(ns, path, inode)) : std::nullopt;
}

// Builds the record of an item on which both sides agree, so the base and remote values are set
// alike. Without metadata or content the matching fields keep their defaults.
state::FileRecord record_from_change(const Change& change, std::optional<std::string> file_id, std::uint64_t version) {
  state::FileRecord rec;
  rec.path = change.path;
  rec.file_id = std::move(file_id);
  rec.kind = change.kind;
  if (change.meta) {
    rec.inode = change.meta->inode;
    rec.base_mtime = change.meta->mtime;
    // A folder's size on disk says nothing about its contents, so it is recorded as 0.
    rec.base_size = change.kind == wire::Kind::Dir ? 0 : change.meta->size;
    rec.base_ctime = change.meta->ctime;
  }
  if (change.content) rec.base_hash = rec.remote_hash = change.content->hash;
  rec.base_version = rec.remote_version = version;
  rec.materialized = true;
  return rec;
}

Result<std::vector<Change>> commit_replies(Engine& engine, const std::vector<Change>& changes,
                                           const wire::CommitResponse& reply, Report& report, RemoteSide* remote) {
  // The keys are views into the paths of the changes, which must stay unmodified while the map is
  // used. If two changes share a path, the later one receives the result.
  std::unordered_map<std::string_view, const Change*> by_path;
  for (const auto& c : changes) by_path[c.path] = &c;
  // Used when the caller passes no remote side. It is declared here so that it outlives the
  // handler that points to it.
  EngineRemote own;
  own.registry = engine.options.moves;
  Replies replies(engine, reply, report, remote != nullptr ? remote : &own);
  std::vector<Change> pending;
  // The results in order; each run of ok results (state writes alone) is recorded in one transaction.
  const auto& files = reply.files;
  // For the results ok, ok, stale, ok, the first two share a transaction, the stale one is handled
  // outside of one, since it may touch files, and the last gets its own. The index advances past a
  // whole run at a time.
  for (std::size_t i = 0; i < files.size();) {
    if (files[i].status == wire::CommitStatus::Ok) {
      std::size_t end = i;
      while (end < files.size() && files[end].status == wire::CommitStatus::Ok) ++end;
      VL_CHECK(engine.state.in_transaction([&]() -> Result<void> {
        for (std::size_t k = i; k < end; ++k) {
          if (auto it = by_path.find(files[k].path); it != by_path.end()) VL_CHECK(replies.ok(*it->second, files[k]));
        }
        return {};
      }));
      i = end;
      continue;
    }
    const wire::FileResult& r = files[i++];
    auto it = by_path.find(r.path);
    // A result for a path that was not sent is skipped, as there is no change to settle it with.
    if (it == by_path.end()) continue;
    const Change& c = *it->second;
    switch (r.status) {
      case wire::CommitStatus::Stale: VL_CHECK(replies.stale(c, r)); break;
      case wire::CommitStatus::Denied: VL_CHECK(replies.denied(c, r)); break;
      // Nothing is recorded yet for a pending change; a copy is returned so that the caller can
      // carry it further.
      case wire::CommitStatus::Pending: pending.push_back(c); break;
      case wire::CommitStatus::Ok: break;
    }
  }
  return pending;
}

}  // namespace engine::local
