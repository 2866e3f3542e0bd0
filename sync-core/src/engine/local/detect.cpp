#include "engine/local/detect.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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

using paths::within;

std::size_t depth(std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// Deletes first (deepest, then descending path), then puts (shallowest, then ascending path).
bool goes_before(bool a_del, std::string_view a, bool b_del, std::string_view b) {
  if (a_del != b_del) return a_del;
  const std::size_t da = depth(a), db = depth(b);
  if (a_del) return da != db ? da > db : a > b;
  return da != db ? da < db : a < b;
}

// How a planned change comes to be: built at once, or made from its scanned item when its batch is made.
// A file whose hash decides nothing but its own change is hashed only then, so that a tree of new files
// is not held in memory whole (hashes, bytes, paths) until its last file is read.
enum class How : std::uint8_t {
  Built,        // `change` holds it
  Folder,       // a put of the folder with the base record's file id and version
  KnownFile,    // the base record's own file changed: a put, or the record refreshed when the content is its base
  MovedMember,  // inside a moved folder: a put unless the content is the base record's
  NewFile,      // a put, with the file id of an uncommitted base record
};

struct Planned {
  How how = How::Built;
  const scan::LocalEntry* entry = nullptr;  // the scanned item, unless built
  const state::FileRecord* base = nullptr;  // the record it is compared with or takes its file id from
  std::unique_ptr<Change> change;           // when built

  const std::string& path() const { return change ? change->path : entry->path; }
  bool del() const { return change && change->del; }
};

// In blocks, as the scanned items: a plan for every file of a new tree never moves while it grows.
using Plan = std::deque<Planned>;

class Detection {
 public:
  Detection(Engine& engine, const filter::Filter& filter, const std::optional<std::vector<std::string>>& targets,
            Report& report, RemoteSide* remote, const std::function<void()>& scanned)
      : e_(engine), filter_(filter), targets_(targets), report_(report), remote_(remote), scanned_(scanned),
        now_(unix_seconds(*engine.options.clock)) {}

  Result<void> run() {
    scan_ = VL_TRY(scan::scan(e_.root, filter_, targets_, targets_ ? nullptr : is_own_temporary));
    if (!targets_) e_.temporaries_seen = std::move(scan_.picked);
    if (scanned_) scanned_();
    blacklist_ = VL_TRY(e_.state.blacklist());
    VL_CHECK(record_scan_errors());
    later_.assign(scan_.entries.size(), false);
    VL_CHECK(read_records());
    VL_CHECK(case_clashes());

    std::vector<const state::FileRecord*> vanished, excluded, placeholders;
    for (const auto& rec : records_) {
      if (rec.base_version == 0 || scan_.entries.contains(rec.path)) continue;
      if (scan_.unreadable(rec.path) || !in_targets(rec.path)) continue;
      if (filter_.is_ignored(rec.path, rec.kind == wire::Kind::Dir)) {
        excluded.push_back(&rec);
      } else if (rec.materialized) {
        vanished.push_back(&rec);
      } else {
        placeholders.push_back(&rec);
      }
    }
    for (const auto* rec : excluded) VL_CHECK(forget_excluded(*rec));
    for (const auto* rec : vanished)
      if (rec->inode) by_inode_[*rec->inode] = rec;

    // The scanned items left to look at, in byte order of the path.
    for (std::size_t i = 0; i < scan_.entries.size(); ++i) {
      if (!settled_[i] && !live_copies_.contains(scan_.entries[i].path)) VL_CHECK(examine(i));
    }
    std::vector<bool>().swap(settled_);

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
        if (e_.waiting_for_retry(blacklist_, row.path) || built_.contains(row.path) || planned_later(row.path))
          continue;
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
  // Places the scan could not read are retried later. A name that can never be synced is a fatal failure
  // that stands until the name changes, so every pass reports it, not only the pass that recorded it, and
  // a full scan that no longer meets it (renamed or removed, not merely out of reach) forgets it.
  Result<void> record_scan_errors() {
    std::set<std::string, std::less<>> reported;
    for (const auto& [path, message] : scan_.errors) {
      const bool permanent = scan_.permanent.contains(path);
      if (!reported.insert(path).second) continue;
      if (!waiting(path)) {
        VL_CHECK(e_.record_failure(report_, path,
                                   permanent ? state::ErrorClass::Fatal : state::ErrorClass::Transient, message));
      } else if (permanent) {
        report_.errors.push_back(PathError{path, message});
      }
    }
    for (const auto& row : blacklist_) {
      if (row.error_class != state::ErrorClass::Fatal || row.size || reported.contains(row.path)) continue;
      if (!targets_ && !scan_.unreadable(row.path)) {
        VL_CHECK(e_.state.clear_blacklist(row.path));
      } else {
        report_.errors.push_back(PathError{row.path, row.last_error});
      }
    }
    return {};
  }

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
    for (const auto& entry : now.entries)
      if (entry.meta.kind == wire::Kind::Dir && entry.meta.inode) folders.emplace(*entry.meta.inode, entry.path);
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

  const state::FileRecord* record(std::string_view path) const {
    const auto it = std::lower_bound(records_.begin(), records_.end(), path,
                                     [](const state::FileRecord& r, std::string_view p) { return r.path < p; });
    return it != records_.end() && it->path == path ? &*it : nullptr;
  }

  const state::FileRecord* committed(std::string_view path) const {
    const auto* rec = record(path);
    return rec && rec->base_version != 0 ? rec : nullptr;
  }

  // The scanned item is exactly as its record says, so that examining it would change nothing: a
  // committed item of the same kind, a folder with its base time, or a file or link on disk with its base
  // size, times and inode (not one too large to send, which is recorded as a failure every time).
  static bool as_recorded(const scan::LocalEntry& entry, const state::FileRow& row) {
    const auto& meta = entry.meta;
    if (row.base_version == 0 || row.kind != meta.kind) return false;
    if (meta.dataless) return row.inode == meta.inode;
    if (meta.kind == wire::Kind::Dir) return row.base_mtime.has_value();
    if (meta.kind == wire::Kind::File && meta.size > kTooLarge) return false;
    return row.materialized && match_base(row, meta) == BaseMatch::Same;
  }

  // Reads the records, matching each with its scanned item. Of an item found as recorded nothing more is
  // looked at, and its record is not kept, unless it is a folder or a link (the nearest recorded ancestor
  // of a placeholder, or a folder moved meanwhile, is looked up by path) or shares its file id with an
  // entry the pull left in place (settling that entry may take the record along). On a pass over an
  // unchanged tree of files, only the folders are kept.
  Result<void> read_records() {
    VL_CHECK(load_pending());
    std::set<std::string, std::less<>> held_ids;
    for (const auto& [_, p] : *pending_) held_ids.insert(p.file_id);
    settled_.assign(scan_.entries.size(), false);
    std::size_t next = 0;  // the item after the last one matched: records mostly come in path order
    VL_CHECK(e_.state.each_file_row([&](const state::FileRow& row) -> Result<void> {
      const scan::LocalEntry* entry = nullptr;
      std::size_t i = next;
      if (next < scan_.entries.size() && scan_.entries[next].path == row.path) {
        entry = &scan_.entries[next];
      } else if ((entry = scan_.entries.find(row.path))) {
        i = scan_.entries.index_of(*entry);
      }
      bool keep = true;
      if (entry) {
        next = i + 1;
        if (as_recorded(*entry, row)) {
          settled_[i] = true;
          keep = row.kind != wire::Kind::File || (row.file_id && held_ids.contains(*row.file_id));
        }
      }
      if (keep) records_.push_back(VL_TRY(row.record()));
      return {};
    }));
    const auto by_path = [](const state::FileRecord& a, const state::FileRecord& b) { return a.path < b.path; };
    if (!std::is_sorted(records_.begin(), records_.end(), by_path)) std::sort(records_.begin(), records_.end(), by_path);
    return {};
  }

  void add(Change change) {
    release_inline(change);
    built_.insert(change.path);
    Planned p;
    p.change = std::make_unique<Change>(std::move(change));
    planned_.push_back(std::move(p));
  }

  // A change made from its scanned item when its batch is made.
  void plan(How how, std::size_t i, const state::FileRecord* base) {
    later_[i] = true;
    planned_.push_back(Planned{how, &scan_.entries[i], base, nullptr});
  }

  // A change is planned for the scanned item at the path, to be made later.
  bool planned_later(std::string_view path) const {
    const auto* entry = scan_.entries.find(path);
    return entry && later_[scan_.entries.index_of(*entry)];
  }

  // The file can be hashed when its batch is made: its content decides only its own change. Not so for
  // the shared rules (committed first, on their own) or an item the pull left in place (it may settle a
  // record of another path, which must then not be deleted).
  Result<bool> hashed_later(const scan::LocalEntry& entry) {
    if (entry.path == filter::kSharedRulesName) return false;
    VL_CHECK(load_pending());
    return !pending_->contains(entry.path);
  }

  // The change a planned one stands for; none when its file turned out unchanged, was refreshed or skipped.
  Result<std::optional<Change>> make(Planned& p) {
    if (p.how == How::Built) return std::optional<Change>(std::move(*std::exchange(p.change, nullptr)));
    const scan::LocalEntry& entry = *p.entry;
    const std::optional<std::string> file_id = p.base ? p.base->file_id : std::nullopt;
    const std::uint64_t base_version = p.base ? p.base->base_version : 0;
    if (p.how == How::Folder) return std::optional<Change>(put_of(e_.root, entry, file_id, base_version, std::nullopt));
    auto content = VL_TRY(hash_for_upload(e_, entry, report_));
    if (!content) return std::optional<Change>();
    if (p.how == How::KnownFile && p.base->kind == entry.meta.kind && p.base->base_hash == content->hash) {
      VL_CHECK(refresh_now(*p.base, entry));
      return std::optional<Change>();
    }
    if (p.how == How::MovedMember && content->hash == p.base->base_hash) return std::optional<Change>();
    return std::optional<Change>(put_of(e_.root, entry, file_id, base_version, std::move(content)));
  }

  // The changes of one part, made one at a time as the batches ask for them.
  ChangeSource source_of(Plan& part) {
    return [this, &part, i = std::size_t{0}]() mutable -> Result<std::optional<Change>> {
      while (i < part.size()) {
        auto change = VL_TRY(make(part[i++]));
        if (change) return change;
      }
      return std::optional<Change>();
    };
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
    updated.base_ctime = entry.meta.ctime;
    updated.materialized = true;
    return e_.state.put_file(updated);
  }

  // A refresh found only when the batches are made: earlier batches' replies may have rewritten the
  // record meanwhile, and then the file is looked at again instead.
  Result<void> refresh_now(const state::FileRecord& rec, const scan::LocalEntry& entry) {
    const auto now = VL_TRY(e_.state.file(rec.path));
    if (!now || now->file_id != rec.file_id || now->base_version != rec.base_version || now->base_hash != rec.base_hash ||
        now->kind != rec.kind) {
      e_.local_rescan = true;
      return {};
    }
    return refresh(*now, entry);
  }

  // The scanned item at `i`.
  Result<void> examine(std::size_t i) {
    const scan::LocalEntry& entry = scan_.entries[i];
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
        if (!rec->base_mtime) plan(How::Folder, i, rec);
        return {};
      }
      // A file at its path with its base size and time may still be another one (renamed over it) or
      // rewritten with its time put back: only the same inode and change time make it unchanged. A record
      // from before change times were kept takes the file's as it stands.
      if (const BaseMatch match = rec->materialized ? match_base(*rec, meta) : BaseMatch::Different;
          match != BaseMatch::Different) {
        if (match == BaseMatch::NoCtime) {
          state::FileRecord updated = *rec;
          updated.base_ctime = meta.ctime;
          VL_CHECK(e_.state.put_file(updated));
        }
        return {};
      }
      if (is_dir) {
        plan(How::Folder, i, rec);
        return {};
      }
      if (VL_TRY(hashed_later(entry))) {
        plan(How::KnownFile, i, rec);
        return {};
      }
      auto content = VL_TRY(hash_for_upload(e_, entry, report_));
      if (!content) return {};
      if (rec->kind == meta.kind && rec->base_hash == content->hash) return refresh(*rec, entry);
      if (VL_TRY(settle_download(entry, content->hash))) return {};
      add(put_of(e_.root, entry, rec->file_id, rec->base_version, std::move(content)));
      return {};
    }

    // A new path: inside a moved folder, the same inode as a vanished record, or new.
    for (const auto& [old_dir, new_dir] : moved_folders_) {
      if (!within(entry.path, new_dir)) continue;
      const std::string old_path = *paths::rebase(entry.path, new_dir, old_dir);
      const auto* old = committed(old_path);
      if (old && old->kind == meta.kind && !scan_.entries.contains(old_path)) {
        claimed_.insert(old_path);
        if (meta.kind != wire::Kind::Dir && !meta.dataless && match_base(*old, meta) == BaseMatch::Different)
          plan(How::MovedMember, i, old);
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
          add(put_of(e_.root, entry, v.file_id, v.base_version, std::nullopt, v.path));
          return {};
        }
        if (meta.dataless) {
          claimed_.insert(v.path);
          return {};
        }
        auto content = VL_TRY(hash_for_upload(e_, entry, report_));
        if (!content) return {};
        claimed_.insert(v.path);
        add(put_of(e_.root, entry, v.file_id, v.base_version, std::move(content), v.path));
        return {};
      }
    }
    // An uncommitted record at the path lends its file id (its base version is 0).
    const state::FileRecord* uncommitted = nullptr;
    if (const auto* rec = record(entry.path)) uncommitted = rec;
    std::optional<std::string> file_id;
    if (uncommitted) file_id = uncommitted->file_id;
    if (is_dir) {
      if (!VL_TRY(settle_download(entry, std::nullopt))) plan(How::Folder, i, uncommitted);
      return {};
    }
    if (meta.dataless) return {};
    if (VL_TRY(hashed_later(entry))) {
      plan(How::NewFile, i, uncommitted);
      return {};
    }
    auto content = VL_TRY(hash_for_upload(e_, entry, report_));
    if (content && !VL_TRY(settle_download(entry, content->hash))) add(put_of(e_.root, entry, file_id, 0, std::move(content)));
    return {};
  }

  // The pull puts a downloaded file (or a folder) in place before it writes its record, and the entry
  // stays held back in `pending` until then. An item that is exactly such an entry was put there by a
  // pull that stopped in between: it is recorded as that version rather than sent as a change, which
  // would give the server a second copy once the file has moved on there. A record of the same file id
  // whose item is gone (the file moved with that entry) goes with it; one whose item is still there
  // leaves the item to the usual course.
  Result<void> load_pending() {
    if (pending_) return {};
    pending_.emplace();
    for (auto& p : VL_TRY(e_.state.pending())) {
      auto [it, fresh] = pending_->try_emplace(p.path, p);
      if (!fresh && it->second.seq < p.seq) it->second = std::move(p);
    }
    return {};
  }

  Result<bool> settle_download(const scan::LocalEntry& entry, const std::optional<std::string>& hash) {
    VL_CHECK(load_pending());
    const auto it = pending_->find(entry.path);
    if (it == pending_->end()) return false;
    const wire::RemoteFile& p = it->second;
    if (p.deleted || p.kind != entry.meta.kind || (p.kind != wire::Kind::Dir && (!hash || p.hash != hash))) return false;
    std::optional<std::string> gone;
    for (const auto& rec : records_) {
      const std::string& path = rec.path;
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
    std::stable_sort(planned_.begin(), planned_.end(), [](const Planned& a, const Planned& b) {
      return goes_before(a.del(), a.path(), b.del(), b.path());
    });
    std::vector<Change> leaving;
    Plan rules;
    std::erase_if(planned_, [&](Planned& p) {
      if (p.del() && p.change->leaving) {
        leaving.push_back(std::move(*p.change));
      } else if (p.path() == filter::kSharedRulesName) {
        rules.push_back(std::move(p));
      } else {
        return false;
      }
      return true;
    });
    Plan rest = std::move(planned_);  // the rest, in place
    if (!rules.empty()) {
      std::vector<Change> made;
      for (auto& p : rules)
        if (auto change = VL_TRY(make(p))) made.push_back(std::move(*change));
      VL_CHECK(push(e_, std::move(made), report_, 0, remote_));
    }
    // What lies inside a folder moved in this pass goes only once the server has taken the move. Sent
    // beside a move it refused, it would put items under a path where the server has no folder, and a
    // device applying that would make the folder itself and later find the moved folder's place taken.
    Plan inside;
    std::erase_if(rest, [&](Planned& p) {
      if (p.del() || !under_moved_folder(p.path())) return false;
      inside.push_back(std::move(p));
      return true;
    });
    VL_CHECK(push_in_batches(e_, source_of(rest), report_, remote_));
    Plan().swap(rest);
    if (!inside.empty()) {
      std::set<std::string> refused;
      for (const auto& [old_dir, new_dir] : moved_folders_) {
        if (under_moved_folder(new_dir)) continue;  // this move itself goes with the second part
        const auto* old_rec = record(old_dir);
        const auto now = VL_TRY(e_.state.file(new_dir));
        if (!old_rec || !now || now->file_id != old_rec->file_id ||
            VL_TRY(e_.state.file(old_dir))) {
          refused.insert(new_dir);
        }
      }
      std::erase_if(inside, [&](const Planned& p) {
        for (const auto& dir : refused)
          if (within(p.path(), dir)) return true;
        return false;
      });
      if (!refused.empty()) e_.local_rescan = true;  // found again, on the records as the replies left them
      VL_CHECK(push_in_batches(e_, source_of(inside), report_, remote_));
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
  std::vector<state::FileRecord> records_;  // by path: the records read that this call may look at again
  std::vector<bool> settled_;                // by scanned item: found as recorded, nothing more to do
  std::set<std::string> live_copies_;
  std::vector<std::pair<std::string, std::string>> moved_folders_;
  std::set<std::string> claimed_;
  std::unordered_map<std::uint64_t, const state::FileRecord*> by_inode_;
  std::optional<std::unordered_map<std::string, wire::RemoteFile>> pending_;  // newest held-back entry by path
  std::set<std::string> built_;         // paths of the changes built at once
  std::vector<bool> later_;             // by scanned item: a change of it is planned, to be made later
  Plan planned_;
};

}  // namespace

void order_changes(std::vector<Change>& changes) {
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return goes_before(a.del, a.path, b.del, b.path); });
}

Result<void> detect_changes(Engine& engine, const std::optional<std::vector<std::string>>& targets, Report& report,
                            RemoteSide* remote, const std::function<void()>& scanned) {
  Detection detection(engine, engine.filter, targets, report, remote, scanned);
  return detection.run();
}

}  // namespace engine::local
