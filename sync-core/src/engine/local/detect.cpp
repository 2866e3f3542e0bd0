#include "engine/local/detect.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "engine/clock.hpp"
#include "engine/local/content.hpp"
#include "engine/local/push.hpp"
#include "engine/remote/remote.hpp"
#include "paths/paths.hpp"
#include "scan/scan.hpp"

namespace engine::local {
namespace {

constexpr std::uint64_t kTooLarge = 2147483648ULL;

bool within(std::string_view path, std::string_view place) {
  return path == place || (path.size() > place.size() && path.starts_with(place) && path[place.size()] == '/');
}

std::size_t depth(std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

class Detection {
 public:
  Detection(Engine& engine, const filter::Filter& filter, const std::optional<std::vector<std::string>>& targets,
            Report& report, RemoteSide* remote, const std::function<void()>& scanned)
      : e_(engine), filter_(filter), targets_(targets), report_(report), remote_(remote), scanned_(scanned),
        now_(unix_seconds(*engine.options.clock)) {}

  Result<void> run() {
    scan_ = VL_TRY(scan::scan(e_.root, filter_, targets_));
    if (scanned_) scanned_();
    blacklist_ = VL_TRY(e_.state.blacklist());
    for (const auto& [path, message] : scan_.errors) {
      if (waiting(path)) continue;
      VL_CHECK(e_.record_failure(report_, path, state::ErrorClass::Transient, message));
    }
    records_ = VL_TRY(e_.state.all_files());
    VL_CHECK(case_clashes());

    std::vector<const scan::LocalEntry*> local;  // std::map iterates in byte order of the path
    for (const auto& [path, entry] : scan_.entries)
      if (!live_copies_.contains(path)) local.push_back(&entry);

    std::vector<const state::FileRecord*> vanished, excluded, placeholders;
    {
      std::vector<const state::FileRecord*> sorted;
      for (const auto& [path, rec] : records_) sorted.push_back(&rec);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->path < b->path; });
      for (const auto* rec : sorted) {
        if (rec->base_version == 0 || scan_.entries.contains(rec->path) || scan_.unreadable(rec->path) ||
            !in_targets(rec->path))
          continue;
        if (filter_.is_ignored(rec->path, rec->kind == wire::Kind::Dir)) {
          excluded.push_back(rec);
        } else if (rec->materialized) {
          vanished.push_back(rec);
        } else {
          placeholders.push_back(rec);
        }
      }
    }
    for (const auto* rec : excluded) VL_CHECK(forget_excluded(*rec));
    for (const auto* rec : vanished)
      if (rec->inode) by_inode_[*rec->inode] = rec;

    for (const auto* entry : local) VL_CHECK(examine(*entry));

    std::vector<const state::FileRecord*> candidates;
    for (const auto* rec : placeholders) {
      if (rec->path.find('/') == std::string::npos) continue;
      bool under_moved = false;
      for (const auto& [old_path, _] : moved_folders_) under_moved = under_moved || within(rec->path, old_path);
      if (under_moved) continue;
      const std::string parent = rec->path.substr(0, rec->path.rfind('/'));
      const auto meta = VL_TRY(stat_if_present(paths::to_local(e_.root, parent)));
      if ((!meta || meta->kind != wire::Kind::Dir) && in_synced_folder(rec->path)) candidates.push_back(rec);
    }
    if (!candidates.empty()) VL_CHECK(keep_folders_moved_meanwhile(candidates, vanished));
    vanished.insert(vanished.end(), candidates.begin(), candidates.end());
    for (const auto* rec : vanished) {
      if (claimed_.contains(rec->path)) continue;
      if (filter_.is_ignored(rec->path, rec->kind == wire::Kind::Dir)) {
        VL_CHECK(forget_excluded(*rec));
        continue;
      }
      if (e_.waiting_for_retry(blacklist_, rec->path)) continue;
      Change del;
      del.path = rec->path;
      del.file_id = rec->file_id;
      del.kind = rec->kind;
      del.base_version = rec->base_version;
      del.record_inode = rec->inode;
      del.del = true;
      add(std::move(del));
    }

    for (const auto& row : VL_TRY(e_.state.leaving())) {
      if (filter_.leaves_cloud(row.path, row.kind == wire::Kind::Dir)) {
        if (e_.waiting_for_retry(blacklist_, row.path) || built_.contains(row.path)) continue;
        Change del;
        del.path = row.path;
        del.file_id = row.file_id;
        del.kind = row.kind;
        del.base_version = row.version;
        del.del = true;
        del.leaving = true;
        add(std::move(del));
      } else {
        VL_CHECK(e_.state.drop_leaving(row.file_id));
      }
    }
    return commit();
  }

 private:
  bool waiting(std::string_view path) const {
    for (const auto& row : blacklist_)
      if (row.path == path) return now_ < row.next_retry_at;
    return false;
  }

  const state::BlacklistEntry* row_of(std::string_view path) const {
    for (const auto& row : blacklist_)
      if (row.path == path) return &row;
    return nullptr;
  }

  bool in_targets(std::string_view path) const {
    if (!targets_) return true;
    for (const auto& t : *targets_)
      if (within(path, t)) return true;
    return false;
  }

  // The nearest recorded ancestor of a path is a committed folder: a placeholder without its folder on
  // disk was removed with that folder. One whose folder was never synced (the server sent no entry for
  // it) or is a link stays, for its absence alone is never a deletion.
  bool in_synced_folder(std::string_view path) const {
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/', slash - 1)) {
      if (const auto* rec = committed(std::string(path.substr(0, slash)))) return rec->kind == wire::Kind::Dir;
      if (slash == 0) break;
    }
    return false;
  }

  // A placeholder's content is only on the server. The scan is no snapshot: a folder moved while this pass
  // looks may have been missed at both places, or seen at its old place before its placeholders' folder was
  // found gone. A second look at the whole tree, after the move, finds such a folder by its inode: nothing
  // within its old place is deleted now, and the next detection sees the move.
  Result<void> keep_folders_moved_meanwhile(std::vector<const state::FileRecord*>& candidates,
                                            std::vector<const state::FileRecord*>& vanished) {
    const scan::ScanResult now = VL_TRY(scan::scan(e_.root, filter_, std::nullopt));
    std::unordered_map<std::uint64_t, std::string> folders;  // inode -> path, of the folders on disk now
    for (const auto& [path, entry] : now.entries)
      if (entry.meta.kind == wire::Kind::Dir && entry.meta.inode) folders.emplace(*entry.meta.inode, path);
    std::set<std::string> moved;  // old places
    for (const auto* rec : candidates) {
      std::optional<std::string> outermost;
      for (std::size_t slash = rec->path.rfind('/'); slash != std::string::npos && slash > 0;
           slash = rec->path.rfind('/', slash - 1)) {
        const std::string folder = rec->path.substr(0, slash);
        const auto* dir = committed(folder);
        if (!dir || dir->kind != wire::Kind::Dir || !dir->inode) continue;
        const auto it = folders.find(*dir->inode);
        if (it != folders.end() && it->second != folder) outermost = folder;
      }
      if (outermost) moved.insert(*outermost);
    }
    if (moved.empty()) return {};
    const auto inside_moved = [&](const state::FileRecord* rec) {
      for (const auto& place : moved)
        if (within(rec->path, place)) return true;
      return false;
    };
    std::erase_if(candidates, inside_moved);
    std::erase_if(vanished, inside_moved);
    e_.local_rescan = true;
    return {};
  }

  const state::FileRecord* committed(const std::string& path) const {
    auto it = records_.find(path);
    return it != records_.end() && it->second.base_version != 0 ? &it->second : nullptr;
  }

  void add(Change change) {
    release_inline(change);
    built_.insert(change.path);
    changes_.push_back(std::move(change));
  }

  Result<void> case_clashes() {
    for (const auto& k : VL_TRY(e_.state.conflicts())) {
      if (k.kind != state::ConflictKind::CaseClash || k.copy_path.empty()) continue;
      bool outside = false;
      if (targets_) outside = !in_targets(k.copy_path);
      if (scan_.entries.contains(k.copy_path) || outside) {
        live_copies_.insert(k.copy_path);
      } else {
        VL_CHECK(e_.state.execute_with_i64("UPDATE conflicts SET resolved = 1 WHERE id = ?1", k.id));
      }
    }
    return {};
  }

  Result<void> forget_excluded(const state::FileRecord& rec) {
    if (rec.file_id && filter_.leaves_cloud(rec.path, rec.kind == wire::Kind::Dir)) {
      VL_CHECK(e_.state.put_leaving(*rec.file_id, rec.path, rec.kind, rec.base_version));
      e_.local_rescan = true;
    }
    VL_CHECK(e_.state.execute("DELETE FROM files WHERE path = ?1", rec.path));
    return {};
  }

  // Same content as the record's base: the record is brought up to date instead of committing.
  Result<void> refresh(const state::FileRecord& rec, const scan::LocalEntry& entry) {
    state::FileRecord updated = rec;
    updated.inode = entry.meta.inode;
    updated.base_mtime = entry.meta.mtime;
    updated.base_size = entry.meta.size;
    updated.materialized = true;
    return e_.state.put_file(updated);
  }

  Result<void> examine(const scan::LocalEntry& entry) {
    const auto& meta = entry.meta;
    const bool is_dir = meta.kind == wire::Kind::Dir;
    if (const auto* row = row_of(entry.path);
        row && now_ < row->next_retry_at && row->size == meta.size && row->mtime == meta.mtime)
      return {};
    if (meta.kind == wire::Kind::File && !meta.dataless && meta.size > kTooLarge) {
      return e_.record_failure(report_, entry.path, state::ErrorClass::Fatal, "larger than 2 GiB (too_large)",
                               meta.size, meta.mtime);
    }
    if (const auto* rec = committed(entry.path)) {
      if (meta.dataless) {
        if (rec->inode != meta.inode) {
          state::FileRecord updated = *rec;
          updated.inode = meta.inode;
          VL_CHECK(e_.state.put_file(updated));
        }
        return {};
      }
      if (rec->kind == meta.kind && is_dir) {
        if (!rec->base_mtime) add(put_of(entry, rec->file_id, rec->base_version, std::nullopt));
        return {};
      }
      if (rec->kind == meta.kind && rec->materialized && rec->base_size && rec->base_mtime &&
          *rec->base_size == meta.size && *rec->base_mtime == meta.mtime) {
        if (rec->inode != meta.inode) {
          state::FileRecord updated = *rec;
          updated.inode = meta.inode;
          VL_CHECK(e_.state.put_file(updated));
        }
        return {};
      }
      if (is_dir) {
        add(put_of(entry, rec->file_id, rec->base_version, std::nullopt));
        return {};
      }
      auto content = VL_TRY(hash_for_upload(e_, entry, report_));
      if (!content) return {};
      if (rec->kind == meta.kind && rec->base_hash == content->hash) return refresh(*rec, entry);
      if (VL_TRY(settle_download(entry, content->hash))) return {};
      add(put_of(entry, rec->file_id, rec->base_version, std::move(content)));
      return {};
    }

    // A new path: inside a moved folder, the same inode as a vanished record, or new.
    for (const auto& [old_dir, new_dir] : moved_folders_) {
      if (!within(entry.path, new_dir)) continue;
      const std::string old_path = *paths::rebase(entry.path, new_dir, old_dir);
      const auto* old = committed(old_path);
      if (old && old->kind == meta.kind && !scan_.entries.contains(old_path)) {
        claimed_.insert(old_path);
        if (meta.kind != wire::Kind::Dir && !meta.dataless &&
            !(old->base_size && old->base_mtime && *old->base_size == meta.size && *old->base_mtime == meta.mtime)) {
          auto content = VL_TRY(hash_for_upload(e_, entry, report_));
          if (content && content->hash != old->base_hash)
            add(put_of(entry, old->file_id, old->base_version, std::move(content)));
        }
        return {};
      }
      break;  // the first pair that holds the path decides
    }
    if (meta.inode) {
      auto it = by_inode_.find(*meta.inode);
      if (it != by_inode_.end() && it->second->kind == meta.kind && !claimed_.contains(it->second->path)) {
        const state::FileRecord& v = *it->second;
        if (is_dir) {
          claimed_.insert(v.path);
          moved_folders_.emplace_back(v.path, entry.path);
          add(put_of(entry, v.file_id, v.base_version, std::nullopt, v.path));
          return {};
        }
        if (meta.dataless) {
          claimed_.insert(v.path);
          return {};
        }
        auto content = VL_TRY(hash_for_upload(e_, entry, report_));
        if (!content) return {};
        claimed_.insert(v.path);
        add(put_of(entry, v.file_id, v.base_version, std::move(content), v.path));
        return {};
      }
    }
    std::optional<std::string> file_id;
    if (auto it = records_.find(entry.path); it != records_.end()) file_id = it->second.file_id;
    if (is_dir) {
      if (!VL_TRY(settle_download(entry, std::nullopt))) add(put_of(entry, file_id, 0, std::nullopt));
      return {};
    }
    if (meta.dataless) return {};
    auto content = VL_TRY(hash_for_upload(e_, entry, report_));
    if (content && !VL_TRY(settle_download(entry, content->hash))) add(put_of(entry, file_id, 0, std::move(content)));
    return {};
  }

  // The pull puts a downloaded file (or a folder) in place before it writes its record, and the entry
  // stays held back in `pending` until then. An item that is exactly such an entry was put there by a
  // pull that stopped in between: it is recorded as that version rather than sent as a change, which
  // would give the server a second copy once the file has moved on there. A record of the same file id
  // whose item is gone (the file moved with that entry) goes with it; one whose item is still there
  // leaves the item to the usual course.
  Result<bool> settle_download(const scan::LocalEntry& entry, const std::optional<std::string>& hash) {
    if (!pending_) {
      pending_.emplace();
      for (auto& p : VL_TRY(e_.state.pending())) {
        auto [it, fresh] = pending_->try_emplace(p.path, p);
        if (!fresh && it->second.seq < p.seq) it->second = std::move(p);
      }
    }
    const auto it = pending_->find(entry.path);
    if (it == pending_->end()) return false;
    const wire::RemoteFile& p = it->second;
    if (p.deleted || p.kind != entry.meta.kind || (p.kind != wire::Kind::Dir && (!hash || p.hash != hash))) return false;
    std::optional<std::string> gone;
    for (const auto& [path, rec] : records_) {
      if (path == entry.path || rec.file_id != std::optional<std::string>(p.file_id)) continue;
      if (p.kind == wire::Kind::Dir || scan_.entries.contains(path) || claimed_.contains(path)) return false;
      gone = path;
    }
    if (gone) {
      claimed_.insert(*gone);
      VL_CHECK(e_.state.delete_file(*gone));
    }
    if (p.kind == wire::Kind::Dir) {
      VL_CHECK(remote::record_folder(e_, p, entry.meta));
    } else {
      VL_CHECK(remote::record_download(e_, p, entry.meta));
    }
    VL_CHECK(e_.state.delete_pending(p.file_id, p.seq));
    return true;
  }

  bool under_moved_folder(std::string_view path) const {
    for (const auto& [old_dir, new_dir] : moved_folders_)
      if (path != new_dir && within(path, new_dir)) return true;
    return false;
  }

  Result<void> commit() {
    order_changes(changes_);
    std::vector<Change> leaving, rules, rest;
    for (auto& c : changes_) {
      if (c.del && c.leaving) {
        leaving.push_back(std::move(c));
      } else if (c.path == filter::kSharedRulesName) {
        rules.push_back(std::move(c));
      } else {
        rest.push_back(std::move(c));
      }
    }
    if (!rules.empty()) VL_CHECK(push(e_, std::move(rules), report_, 0, remote_));
    // What lies inside a folder moved in this pass goes only once the server has taken the move. Sent
    // beside a move it refused, it would put items under a path where the server has no folder, and a
    // device applying that would make the folder itself and later find the moved folder's place taken.
    std::vector<Change> inside;
    std::erase_if(rest, [&](Change& c) {
      if (c.del || !under_moved_folder(c.path)) return false;
      inside.push_back(std::move(c));
      return true;
    });
    VL_CHECK(push_in_batches(e_, rest, report_, remote_));
    if (!inside.empty()) {
      std::set<std::string> refused;
      for (const auto& [old_dir, new_dir] : moved_folders_) {
        if (under_moved_folder(new_dir)) continue;  // this move itself goes with the second part
        const auto old_rec = records_.find(old_dir);
        const auto now = VL_TRY(e_.state.file(new_dir));
        if (old_rec == records_.end() || !now || now->file_id != old_rec->second.file_id ||
            VL_TRY(e_.state.file(old_dir))) {
          refused.insert(new_dir);
        }
      }
      std::erase_if(inside, [&](const Change& c) {
        for (const auto& dir : refused)
          if (within(c.path, dir)) return true;
        return false;
      });
      if (!refused.empty()) e_.local_rescan = true;  // found again, on the records as the replies left them
      VL_CHECK(push_in_batches(e_, inside, report_, remote_));
    }
    if (leaving.empty() || !e_.pulled) return {};
    const std::string rules_path(filter::kSharedRulesName);
    const auto local = VL_TRY(stat_if_present(paths::to_local(e_.root, rules_path)));
    const auto record = VL_TRY(e_.state.file(rules_path));
    bool settled = false;
    if (!local) {
      settled = !record || record->base_version == 0;
    } else if (record) {
      auto same = remote::unchanged_since_base(e_, *record, *local);
      settled = same.ok() && same.value();
    }
    if (settled) VL_CHECK(push_in_batches(e_, leaving, report_, remote_));
    return {};
  }

  Engine& e_;
  const filter::Filter& filter_;
  const std::optional<std::vector<std::string>>& targets_;
  Report& report_;
  RemoteSide* remote_;
  const std::function<void()>& scanned_;
  std::int64_t now_;

  scan::ScanResult scan_;
  std::vector<state::BlacklistEntry> blacklist_;
  std::unordered_map<std::string, state::FileRecord> records_;
  std::set<std::string> live_copies_;
  std::vector<std::pair<std::string, std::string>> moved_folders_;
  std::set<std::string> claimed_;
  std::unordered_map<std::uint64_t, const state::FileRecord*> by_inode_;
  std::optional<std::unordered_map<std::string, wire::RemoteFile>> pending_;  // newest held-back entry by path
  std::set<std::string> built_;
  std::vector<Change> changes_;
};

}  // namespace

void order_changes(std::vector<Change>& changes) {
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    if (a.del != b.del) return a.del;
    const std::size_t da = depth(a.path), db = depth(b.path);
    if (a.del) return da != db ? da > db : a.path > b.path;
    return da != db ? da < db : a.path < b.path;
  });
}

Result<void> detect_changes(Engine& engine, const std::optional<std::vector<std::string>>& targets, Report& report,
                            RemoteSide* remote, const std::function<void()>& scanned) {
  Detection detection(engine, engine.filter, targets, report, remote, scanned);
  return detection.run();
}

}  // namespace engine::local
