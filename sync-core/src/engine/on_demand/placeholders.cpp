// Placeholders and their materialized files.
#include "engine/on_demand/placeholders.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fsutil/files.hpp"
#include "fsutil/meta.hpp"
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
  updated.materialized = true;
  VL_CHECK(state_.put_file(updated));
  return updated;
}

Result<void> Placeholders::evict(std::string_view path) {
  const fs::path target = local(path);
  const auto meta = VL_TRY(fsutil::stat(target));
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
  bool unchanged = record.base_size && record.base_mtime && *record.base_size == meta->size &&
                   *record.base_mtime == meta->mtime;
  if (!unchanged) {
    const auto digest = hash::digest_file(target, meta->size);
    unchanged = digest && digest->hash == *record.base_hash;
  }
  if (!unchanged) return local_changes(path);
  if (evict_hook) evict_hook(EvictStage::Checked);

  // A write may land between the checks above and the removal. Check once more just before moving the
  // file aside, then compare the moved file with what was checked: nothing can reach it by its name any
  // more, so a match means the removed bytes are the committed ones. The move itself updates the inode
  // change time, so the moved file is compared on inode, size and modification time.
  const auto before = VL_TRY(fsutil::stat(target));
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
  const fs::path aside = fsutil::temp_path(target);
  if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};  // gone already: the placeholder stands
    return restore_row(error::Error::io(err));
  }
  auto moved = fsutil::stat(aside);
  if (!moved || !*moved || !same_item(*before, **moved, false)) {
    // Put the file back; should something have appeared at its place meanwhile, keep both and say where
    // the evicted copy is.
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      return restore_row(error::Error::io_message(std::string(path) + " could not be put back from " +
                                                  aside.string() + ": " + std::strerror(err)));
    }
    if (!moved) return restore_row(moved.error());
    return restore_row(local_changes(path));
  }
  if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      return restore_row(error::Error::io_message(std::string(path) + " could not be put back from " +
                                                  aside.string() + ": " + std::strerror(errno)));
    }
    return restore_row(error::Error::io(err));
  }
  return {};
}

Result<void> Placeholders::delete_placeholder(std::string_view path) {
  auto record = VL_TRY(state_.file(path));
  if (!record) return not_synced(path);
  if (record->kind == wire::Kind::File && !record->materialized) {
    const auto meta = VL_TRY(fsutil::stat(local(path)));
    if (!meta) {
      // A materialized committed file missing from disk is what the next pass commits as a deletion.
      record->materialized = true;
      return state_.put_file(*record);
    }
  }
  return error::Error::invalid(std::string(path) + " is not a placeholder");
}

}  // namespace engine::on_demand
