/*
 * Removes, copies and moves items by recursion over directory descriptors, naming each entry
 * relative to its open parent. The path versions wrap the *_at versions with AT_FDCWD. A move
 * tries a rename first and only across file systems becomes a copy followed by removal of the
 * source. The no-replace versions pass `exclusive` down to copy_item_at and use its `created` flag
 * to decide whether a failed copy may be cleaned up.
 */
#include "fsutil/tree.hpp"

#include "Platform/Files/Copy.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "fsutil/files.hpp"

namespace fsutil {
namespace {

// The entry names of an open directory, in the order the listing yields them. Takes over the descriptor.
Result<std::vector<std::string>> list_names(UniqueFd dir) {
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return error::Error::io(errno);
  // The stream owns the descriptor only once fdopendir has succeeded, so it is released here and
  // not before: on failure UniqueFd still closes it, on success closedir does, and it is never
  // closed twice.
  dir.release();
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart. It is saved after the loop because closedir may change it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return error::Error::io(err);
  return names;
}

Result<UniqueFd> open_dir_nofollow(const At& item) {
  UniqueFd fd(::openat(item.dir, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return error::Error::io(errno);
  return fd;
}

// Copies a regular file's bytes and permission bits; `exclusive` refuses an existing destination (EEXIST).
// `*created` is set once the destination file exists because of this call.
Result<void> copy_file_at(const At& source, const At& destination, mode_t mode, bool exclusive, bool* created) {
  UniqueFd in(::openat(source.dir, source.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return error::Error::io(errno);
  // Without O_EXCL an existing file is truncated and overwritten in place, and the open can't tell
  // whether it was there before; `*created` is therefore set in exclusive mode alone.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  UniqueFd out(::openat(destination.dir, destination.name.c_str(), flags, mode & 07777));
  if (!out.valid()) return error::Error::io(errno);
  *created = exclusive;
  // A clone where the file system shares extents, else only the data ranges: holes stay holes.
  try {
    platform::files::copyBytes(in.get(), out.get(), source.name);
  } catch (const platform::files::FileError& e) {
    return error::Error::io(e.code());
  }
  // The mode given to openat is cut by the umask and ignored for an existing file, so the bits are
  // set again here.
  if (::fchmod(out.get(), mode & 07777) != 0) return error::Error::io(errno);
  // Closed by hand because some file systems report a failed write only at close; release() keeps
  // the destructor from closing it again.
  if (::close(out.release()) != 0) return error::Error::io(errno);
  return {};
}

}  // namespace

Result<void> remove_tree_at(const At& item) {
  struct ::stat st {};
  if (::fstatat(item.dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return error::Error::io(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(item.dir, item.name.c_str(), 0) != 0 && errno != ENOENT) return error::Error::io(errno);
    return {};
  }
  UniqueFd dir = VL_TRY(open_dir_nofollow(item));
  // list_names consumes its descriptor, so it gets a duplicate; `dir` must stay open as the base
  // for removing the children.
  UniqueFd listing(::dup(dir.get()));
  if (!listing.valid()) return error::Error::io(errno);
  std::vector<std::string> names = VL_TRY(list_names(std::move(listing)));
  // The names were all collected first, so these removals can't disturb a listing in progress. The
  // first failure stops the removal and leaves the rest in place.
  for (const std::string& name : names) VL_CHECK(remove_tree_at({dir.get(), name}));
  if (::unlinkat(item.dir, item.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return error::Error::io(errno);
  return {};
}

Result<void> remove_tree(const std::filesystem::path& path) { return remove_tree_at({AT_FDCWD, path.native()}); }

namespace {

// Copies an item; `exclusive` makes the top item only where nothing is (EEXIST otherwise), and `*created` is
// set once that top item exists because of this call.
Result<void> copy_item_at(const At& source, const At& destination, bool exclusive, bool* created) {
  struct ::stat st {};
  if (::fstatat(source.dir, source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return error::Error::io(errno);
  if (S_ISDIR(st.st_mode)) {
    // A new folder gets 0777 less the umask, not the source's mode. When not exclusive, an
    // existing folder is accepted and the copy merges into it; an existing file also gives EEXIST,
    // but then opening it as a directory fails.
    if (::mkdirat(destination.dir, destination.name.c_str(), 0777) == 0) {
      *created = exclusive;
    } else if (errno != EEXIST || exclusive) {
      return error::Error::io(errno);
    }
    UniqueFd from = VL_TRY(open_dir_nofollow(source));
    UniqueFd to = VL_TRY(open_dir_nofollow(destination));
    UniqueFd listing(::dup(from.get()));
    if (!listing.valid()) return error::Error::io(errno);
    std::vector<std::string> names = VL_TRY(list_names(std::move(listing)));
    // Only the top item is made exclusively; the children go through copy_tree_at.
    for (const std::string& name : names) VL_CHECK(copy_tree_at({from.get(), name}, {to.get(), name}));
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target = VL_TRY(read_link_at(source));
    // symlinkat doesn't replace anything, so an existing name fails with EEXIST even when
    // `exclusive` is false.
    if (::symlinkat(target.c_str(), destination.dir, destination.name.c_str()) != 0) return error::Error::io(errno);
    *created = exclusive;
    return {};
  }
  // Sockets, pipes and device nodes have no content to copy (and opening a pipe would block).
  if (!S_ISREG(st.st_mode)) return error::Error::io(EOPNOTSUPP);
  return copy_file_at(source, destination, st.st_mode, exclusive, created);
}

}  // namespace

Result<void> copy_tree_at(const At& source, const At& destination) {
  bool created = false;
  return copy_item_at(source, destination, false, &created);
}

Result<std::vector<std::string>> list_names_at(int dir) {
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return error::Error::io(errno);
  return list_names(std::move(listing));
}

Result<void> copy_noreplace_at(const At& source, const At& destination, bool* arrived) {
  bool created = false;
  auto copied = copy_item_at(source, destination, true, &created);
  if (arrived != nullptr) *arrived = created;
  // After EEXIST `created` is false, so an item that was already there is not removed. The copy's
  // own error is returned, whatever the cleanup gives.
  if (!copied.ok() && created) (void)remove_tree_at(destination);
  return copied;
}

Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination) {
  struct ::stat st {};
  if (::lstat(source.c_str(), &st) != 0) return error::Error::io(errno);
  // lstat makes a link to a folder count as a link, so parents are created for a real folder only.
  if (S_ISDIR(st.st_mode) && destination.has_parent_path()) VL_CHECK(create_dirs(destination.parent_path()));
  return copy_tree_at({AT_FDCWD, source.native()}, {AT_FDCWD, destination.native()});
}

Result<void> move_at(const At& source, const At& destination) {
  if (::renameat(source.dir, source.name.c_str(), destination.dir, destination.name.c_str()) == 0) return {};
  if (errno != EXDEV) return error::Error::io(errno);
  // The source is removed only after the whole copy has succeeded; a failed copy returns here with
  // the source intact.
  VL_CHECK(copy_tree_at(source, destination));
  return remove_tree_at(source);
}

Result<void> move_noreplace_at(const At& source, const At& destination, bool* arrived) {
  if (::renameat2(source.dir, source.name.c_str(), destination.dir, destination.name.c_str(), RENAME_NOREPLACE) == 0) {
    if (arrived != nullptr) *arrived = true;
    return {};
  }
  // `*arrived` is not written on this return; it is set by a successful rename or by the copy
  // after EXDEV.
  if (errno != EXDEV) return error::Error::io(errno);
  VL_CHECK(copy_noreplace_at(source, destination, arrived));
  return remove_tree_at(source);
}

Result<void> move_path(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (destination.has_parent_path()) VL_CHECK(create_dirs(destination.parent_path()));
  return move_at({AT_FDCWD, source.native()}, {AT_FDCWD, destination.native()});
}

}  // namespace fsutil
