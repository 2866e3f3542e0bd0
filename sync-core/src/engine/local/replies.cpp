#include "engine/local/replies.hpp"

#include <cstdio>
#include <limits>
#include <unordered_map>

#include "engine/clock.hpp"
#include "fsutil/meta.hpp"
#include "paths/paths.hpp"

namespace engine::local {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDenied = "denied: no write access";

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

class Replies {
 public:
  Replies(Engine& engine, const wire::CommitResponse& reply, Report& report, RemoteSide* remote)
      : e_(engine), reply_(reply), report_(report), remote_(remote), now_(unix_seconds(*engine.options.clock)) {}

  Result<void> ok(const Change& c, const wire::FileResult& r) {
    auto& st = e_.state;
    if (c.del) {
      if (c.leaving && c.file_id) VL_CHECK(st.execute("DELETE FROM leaving WHERE file_id = ?1", *c.file_id));
      if (c.file_id) {
        if (auto rec = VL_TRY(st.file_by_id(*c.file_id)); rec && rec->path != c.path)
          VL_CHECK(st.bury(rec->path, false, now_, reply_.seq));
      }
      VL_CHECK(st.bury(c.path, c.kind == wire::Kind::Dir, now_, reply_.seq));
      report_.deletedRemote.push_back(c.path);
      if (remote_ && regular(c) && c.record_inode) {
        if (auto m = remote_->vanished(e_.name, c.path, *c.record_inode)) report_.movedAcross.push_back(*m);
      }
      VL_CHECK(st.execute("DELETE FROM blacklist WHERE path = ?1", c.path));
      return {};
    }
    bool list_uploaded = true;
    if (c.moved_from) {
      if (c.kind == wire::Kind::Dir) {
        VL_CHECK(st.rebase_within(*c.moved_from, c.path));
        list_uploaded = false;
      } else {
        auto old = VL_TRY(st.file(*c.moved_from));
        const std::optional<std::string> old_hash = old ? old->base_hash : std::nullopt;
        list_uploaded = hash_of(c) != old_hash;
        VL_CHECK(st.execute("DELETE FROM files WHERE path = ?1", *c.moved_from));
      }
      report_.movedRemote.push_back(Move{*c.moved_from, c.path});
    }
    VL_CHECK(st.put_file(record_from_change(c, r.file_id ? r.file_id : c.file_id, r.version)));
    VL_CHECK(st.execute("DELETE FROM in_flight WHERE path = ?1", c.path));
    if (list_uploaded) report_.uploaded.push_back(c.path);
    if (remote_ && !c.file_id && !c.moved_from && regular(c) && c.meta && c.meta->inode) {
      if (auto m = remote_->appeared(e_.name, c.path, *c.meta->inode)) report_.movedAcross.push_back(*m);
    }
    VL_CHECK(st.execute("DELETE FROM blacklist WHERE path = ?1", c.path));
    return {};
  }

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
      return apply(c, cur);
    }
    if (c.del) {
      if (cur.deleted) return st.bury(c.path, c.kind == wire::Kind::Dir, now_, cur.seq);
      if (!remote_) return needs_remote(c);
      VL_CHECK(st.execute("DELETE FROM files WHERE path = ?1", c.path));
      if (c.kind == wire::Kind::Dir) e_.resync_pending = true;
      return apply(c, cur);
    }
    if (c.moved_from) {
      if (!remote_) return needs_remote(c);
      if (c.file_id && *c.file_id == cur.file_id) {
        if (c.kind == wire::Kind::Dir) {
          VL_CHECK(st.rebase_within(*c.moved_from, c.path));
        } else if (auto old = VL_TRY(st.file(*c.moved_from))) {
          VL_CHECK(st.delete_file(*c.moved_from));
          old->path = c.path;
          old->inode = c.meta ? c.meta->inode : old->inode;
          VL_CHECK(st.put_file(*old));
        }
        return apply(c, cur);
      }
      const fs::path old_local = paths::to_local(e_.root, *c.moved_from);
      const auto taken = VL_TRY(fsutil::stat(old_local));
      if (!taken) {
        if (std::rename(paths::to_local(e_.root, c.path).c_str(), old_local.c_str()) != 0)
          return error::Error::io(errno);
        report_.errors.push_back(PathError{c.path, c.path + ", already exists on the server; rename undone"});
      } else {
        VL_CHECK(remote_->make_conflict_copy(e_, c.path, state::ConflictKind::Conflict, report_));
      }
      return apply(c, cur);
    }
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
    if (c.kind == cur.kind && (c.kind == wire::Kind::Dir || hash_of(c) == cur.hash)) {
      VL_CHECK(st.put_file(record_from_change(c, cur.file_id, cur.version)));
      VL_CHECK(st.clear_in_flight(c.path));
      return st.clear_blacklist(c.path);
    }
    if (!remote_) return needs_remote(c);
    if (VL_TRY(remote_->adopt_own_commit(e_, cur, report_))) {
      e_.local_rescan = true;
      return {};
    }
    VL_CHECK(remote_->make_conflict_copy(e_, c.path, state::ConflictKind::Conflict, report_));
    return apply(c, cur);
  }

  Result<void> denied(const Change& c, const wire::FileResult& r) {
    auto& st = e_.state;
    if (c.del && c.leaving) {
      if (c.file_id) VL_CHECK(st.execute("UPDATE leaving SET denied = 1 WHERE file_id = ?1", *c.file_id));
      VL_CHECK(st.execute("DELETE FROM blacklist WHERE path = ?1", c.path));
      return {};
    }
    if (c.del) {
      e_.resync_pending = true;
      report_.errors.push_back(PathError{c.path, "denied: no write access; restoring"});
      return ensure_denied(c);
    }
    const bool update = !c.moved_from && c.kind != wire::Kind::Dir && r.current && r.current->kind == c.kind &&
                        r.current->path == c.path && !r.current->deleted;
    if (update && remote_) {
      const std::string copy = VL_TRY(remote_->make_conflict_copy(e_, c.path, state::ConflictKind::Denied, report_));
      if (auto meta = VL_TRY(fsutil::stat(paths::to_local(e_.root, copy)))) {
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
      return apply(c, *r.current);
    }
    VL_CHECK(e_.record_failure(report_, c.path, state::ErrorClass::Permission, kDenied, size_of(c), mtime_of(c)));
    return ensure_denied(c);
  }

 private:
  Result<void> apply(const Change& c, const wire::RemoteFile& cur) {
    if (!remote_) return needs_remote(c);
    return remote_->apply_entry(e_, cur, report_);
  }

  // Without the remote side the local item stays as it is and the path is tried again later.
  Result<void> needs_remote(const Change& c) {
    return e_.record_failure(report_, c.path, state::ErrorClass::Transient,
                             "stale: the server holds a newer version", size_of(c), mtime_of(c));
  }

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

state::FileRecord record_from_change(const Change& change, std::optional<std::string> file_id, std::uint64_t version) {
  state::FileRecord rec;
  rec.path = change.path;
  rec.file_id = std::move(file_id);
  rec.kind = change.kind;
  if (change.meta) {
    rec.inode = change.meta->inode;
    rec.base_mtime = change.meta->mtime;
    rec.base_size = change.kind == wire::Kind::Dir ? 0 : change.meta->size;
  }
  if (change.content) rec.base_hash = rec.remote_hash = change.content->hash;
  rec.base_version = rec.remote_version = version;
  rec.materialized = true;
  return rec;
}

Result<std::vector<Change>> commit_replies(Engine& engine, const std::vector<Change>& changes,
                                           const wire::CommitResponse& reply, Report& report, RemoteSide* remote) {
  std::unordered_map<std::string_view, const Change*> by_path;
  for (const auto& c : changes) by_path[c.path] = &c;
  Replies replies(engine, reply, report, remote);
  std::vector<Change> pending;
  for (const auto& r : reply.files) {
    auto it = by_path.find(r.path);
    if (it == by_path.end()) continue;
    const Change& c = *it->second;
    switch (r.status) {
      case wire::CommitStatus::Ok: VL_CHECK(replies.ok(c, r)); break;
      case wire::CommitStatus::Stale: VL_CHECK(replies.stale(c, r)); break;
      case wire::CommitStatus::Denied: VL_CHECK(replies.denied(c, r)); break;
      case wire::CommitStatus::Pending: pending.push_back(c); break;
    }
  }
  return pending;
}

}  // namespace engine::local
