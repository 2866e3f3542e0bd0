// Placeholders and their materialized files.
#include "engine/on_demand/placeholders.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/engine.hpp"
#include "fsutil/files.hpp"
#include "fsutil/meta.hpp"
#include "fsutil/root.hpp"
#include "hash/digest.hpp"
#include "paths/paths.hpp"

namespace engine::on_demand {
namespace {

namespace fs = std::filesystem;

error::Error not_synced(std::string_view path) { return error::Error::invalid(std::string(path) + " is not synced"); }
error::Error local_changes(std::string_view path) {
  return error::Error::pending(std::string(path) + " has local changes that are not committed yet");
}
error::Error changed_meanwhile(std::string_view path) {
  return error::Error::pending(std::string(path) + " changed while it was fetched");
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// The item still is the one that was checked: same inode, size and modification time (and, where given,
// inode change time, which also moves on rewrites that put size and mtime back).
bool same_item(const fsutil::LocalMeta& a, const fsutil::LocalMeta& b, bool with_ctime) {
  return a.kind == b.kind && a.inode == b.inode && a.size == b.size && a.mtime == b.mtime &&
         (!with_ctime || a.ctime == b.ctime);
}

}  // namespace

fs::path Placeholders::local(std::string_view path) const { return paths::to_local(root_, path); }

Result<state::FileRecord> Placeholders::fetchable(std::string_view path) {
  auto record = VL_TRY(state_.file(path));
  if (!record) return not_synced(path);
  if (record->kind == wire::Kind::Dir) return error::Error::invalid(std::string(path) + " is a directory");
  if (record->kind == wire::Kind::Symlink) return error::Error::invalid(std::string(path) + " is a symbolic link");
  if (record->base_version == 0 || !record->base_hash) {
    return error::Error::pending(std::string(path) + " has not been committed yet");
  }
  return *std::move(record);
}

Result<std::optional<MaterializeTarget>> Placeholders::materialize_target(std::string_view path) {
  auto record = VL_TRY(fetchable(path));
  const fs::path target = local(path);
  if (record.materialized) {
    const auto meta = VL_TRY(fsutil::stat(target));
    // A materialized file missing from disk was deleted locally; the pass has yet to commit that.
    if (!meta) return local_changes(path);
    return std::optional<MaterializeTarget>{};
  }
  VL_CHECK(fsutil::create_dirs(target.parent_path()));
  return std::optional<MaterializeTarget>{MaterializeTarget{std::move(record), fsutil::temp_path(target)}};
}

Result<state::FileRecord> Placeholders::install(const state::FileRecord& record, const fs::path& temp_path) {
  const std::string_view path = record.path;
  const fs::path target = local(path);
  auto refuse = [&](error::Error error) -> Result<state::FileRecord> {
    remove_quietly(temp_path);
    return error;
  };
  auto current = state_.file(path);
  if (!current) return refuse(current.error());
  if (!*current || **current != record) return refuse(changed_meanwhile(path));
  auto occupant = fsutil::stat(target);
  if (!occupant) return refuse(occupant.error());
  if (*occupant) return refuse(changed_meanwhile(path));
  // No replacing rename: something that appears at the local path after the check above is kept.
  if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    return refuse(err == EEXIST ? changed_meanwhile(path) : error::Error::io(err));
  }
  const auto meta = VL_TRY(fsutil::stat(target));
  if (!meta) return error::Error::invalid(std::string(path) + " vanished");
  state::FileRecord updated = record;
  updated.inode = meta->inode;
  updated.base_size = meta->size;
  updated.base_mtime = meta->mtime;
  updated.base_ctime = meta->ctime;
  updated.materialized = true;
  VL_CHECK(state_.put_file(updated));
  return updated;
}

Result<void> Placeholders::evict(std::string_view path) {
  // The file is reached through its folder beneath the root, never through a link on the way, so a folder
  // swapped for a link can't make evict act outside the root. A missing folder means no local item.
  const auto root = VL_TRY(fsutil::Root::open(root_));
  std::optional<fsutil::Parent> parent;
  std::optional<fsutil::LocalMeta> meta;
  if (auto found = root.parent(path); found.ok()) {
    parent = *std::move(found);
    meta = VL_TRY(fsutil::stat_at(parent->at()));
  } else if (!found.error().is_io_errno(ENOENT)) {
    return std::move(found).error();
  }
  const auto found = VL_TRY(state_.file(path));
  if (!found) return meta ? local_changes(path) : not_synced(path);
  const state::FileRecord& record = *found;
  if (record.kind != wire::Kind::File) return error::Error::invalid(std::string(path) + " is not a file");
  if (path == ".syncignore") {
    return error::Error::invalid(std::string(path) + " holds the ignore rules and stays on disk");
  }
  if (!meta && !record.materialized) return {};  // a placeholder already
  if (!record.file_id) return local_changes(path);

  const bool up_to_date = record.remote_hash && record.base_hash && *record.remote_hash == *record.base_hash &&
                          record.base_version != 0 && record.base_version == record.remote_version &&
                          !VL_TRY(state_.has_pending(*record.file_id));
  if (!up_to_date || !meta || meta->kind != wire::Kind::File) return local_changes(path);
  const int dir = parent->dir.get();
  const std::string& name = parent->name;
  bool unchanged = match_base(record, *meta) == BaseMatch::Same;
  if (!unchanged) {
    // A hashing failure counts as changed.
    fsutil::UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.valid()) {
      const auto digest = hash::digest_fd(file.get(), meta->size);
      unchanged = digest && digest->hash == *record.base_hash;
    }
  }
  if (!unchanged) return local_changes(path);
  if (evict_hook) evict_hook(EvictStage::Checked);

  // A write may land between the checks above and the removal. Check once more just before moving the
  // file aside, then compare the moved file with what was checked: nothing can reach it by its name any
  // more, so a match means the removed bytes are the committed ones. The move itself updates the inode
  // change time, so the moved file is compared on inode, size and modification time.
  const auto before = VL_TRY(fsutil::stat_at({dir, name}));
  if (!before || !same_item(*meta, *before, true)) return local_changes(path);

  state::FileRecord placeholder = record;
  placeholder.inode.reset();
  placeholder.materialized = false;
  VL_CHECK(state_.put_file(placeholder));
  auto restore_row = [&](error::Error error) -> Result<void> {
    VL_CHECK(state_.put_file(record));
    return error;
  };

  if (evict_hook) evict_hook(EvictStage::Moving);
  const std::string aside_name = fsutil::temp_name(".vl-");
  const fsutil::At aside{dir, aside_name};
  if (::renameat2(dir, name.c_str(), dir, aside_name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};  // gone already: the placeholder stands
    return restore_row(error::Error::io(err));
  }
  // Puts the file back (keeping anything that appeared at its place meanwhile) and refuses.
  auto put_back = [&](error::Error error) -> Result<void> {
    if (::renameat2(dir, aside_name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      return restore_row(error::Error::io_message(std::string(path) + " could not be put back from " +
                                                  (root_ / path).replace_filename(aside_name).string() + ": " +
                                                  std::strerror(err)));
    }
    return restore_row(std::move(error));
  };
  auto moved = fsutil::stat_at(aside);
  if (!moved) return put_back(moved.error());
  if (!*moved || !same_item(*before, **moved, false)) return put_back(local_changes(path));

  // Someone may still hold the file open for writing (or mapped writable): their later writes would go to an
  // unlinked inode. A read lease is refused (EAGAIN) exactly while a writer exists; it is released at once.
  {
    fsutil::UniqueFd file(::openat(dir, aside_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return put_back(error::Error::io(errno));
    struct ::stat st {};
    if (::fstat(file.get(), &st) != 0) return put_back(error::Error::io(errno));
    if (!before->inode || st.st_ino != *before->inode) return put_back(local_changes(path));
    const int lease = read_lease ? read_lease(file.get())
                                 : (::fcntl(file.get(), F_SETLEASE, F_RDLCK) == 0 ? 0 : errno);
    if (lease == EAGAIN) return put_back(local_changes(path));
    if (lease != 0) {
      return put_back(error::Error::pending("can't tell whether " + std::string(path) +
                                            " is open for writing: " + std::strerror(lease)));
    }
    ::fcntl(file.get(), F_SETLEASE, F_UNLCK);
  }
  if (::unlinkat(dir, aside_name.c_str(), 0) != 0 && errno != ENOENT) {
    return put_back(error::Error::io(errno));
  }
  return {};
}

Result<void> Placeholders::delete_placeholder(std::string_view path) {
  auto record = VL_TRY(state_.file(path));
  if (!record) return not_synced(path);
  if (record->kind == wire::Kind::File && !record->materialized) {
    // Looked up beneath the root: a folder swapped for a link fails instead of answering for another place.
    const auto root = VL_TRY(fsutil::Root::open(root_));
    const auto meta = VL_TRY(root.stat(path));
    if (!meta) {
      // A materialized committed file missing from disk is what the next pass commits as a deletion.
      record->materialized = true;
      return state_.put_file(*record);
    }
  }
  return error::Error::invalid(std::string(path) + " is not a placeholder");
}

}  // namespace engine::on_demand
