/*
 * Resolves sync paths to open folder descriptors beneath one root descriptor. A Root is opened
 * first; parent and dir validate the path, while the checked_ pair leaves the name rules to the
 * caller. All four end in walk, which goes down one component at a time through open_child. The
 * result is a folder descriptor, with the last name beside it where an item is meant, ready for a
 * later *at call.
 */
#include "fsutil/root.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "paths/paths.hpp"

namespace fsutil {
namespace {

// One step down: the folder `name` in `dir`, never through a symbolic link.
Result<UniqueFd> open_child(int dir, const std::string& name, bool create) {
  // The first pass may find the folder missing and make it; the second opens whatever is there by
  // then, under the same no-link rule. EEXIST from mkdirat only means that someone else made it
  // first, so it is no failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    int err = errno;
    if (err == ENOTDIR) {
      // O_PATH | O_NOFOLLOW reports a link as "not a directory"; say which it was.
      struct ::stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return error::Error::io(ELOOP);
      }
      return error::Error::io(ENOTDIR);
    }
    if (err != ENOENT || !create || attempt > 0) return error::Error::io(err);
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return error::Error::io(errno);
  }
  return error::Error::io(ENOENT);
}

error::Error bad_piece(std::string_view path, std::string_view piece) {
  return error::Error::invalid(std::string(path) + ": bad component \"" + std::string(piece) + "\"");
}

}  // namespace

Result<Root> Root::open(const std::filesystem::path& root) {
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return error::Error::io(errno);
  return Root(root, std::move(fd));
}

Result<UniqueFd> Root::walk(std::string_view folders, bool create) const {
  // Starts on a duplicate, so the caller owns the result even when `folders` is empty, and fd_
  // stays open.
  UniqueFd cur(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return error::Error::io(errno);
  std::size_t start = 0;
  while (start < folders.size()) {
    std::size_t slash = folders.find('/', start);
    if (slash == std::string_view::npos) slash = folders.size();
    std::string_view piece = folders.substr(start, slash - start);
    start = slash + 1;
    // "a//b" splits into "a", "" and "b"; the empty piece is passed over.
    if (piece.empty()) continue;
    if (piece == "." || piece == "..") return bad_piece(folders, piece);
    cur = VL_TRY(open_child(cur.get(), std::string(piece), create));
  }
  return cur;
}

Result<Parent> Root::parent(std::string_view sync_path, bool create) const {
  VL_CHECK(paths::validate_on(sync_path, false));
  // A name without a slash leaves `folders` empty, and walk then returns the root itself.
  std::size_t slash = sync_path.rfind('/');
  std::string_view folders = slash == std::string_view::npos ? std::string_view() : sync_path.substr(0, slash);
  std::string name(slash == std::string_view::npos ? sync_path : sync_path.substr(slash + 1));
  UniqueFd dir = VL_TRY(walk(folders, create));
  return Parent{std::move(dir), std::move(name)};
}

Result<UniqueFd> Root::dir(std::string_view sync_path, bool create) const {
  if (!sync_path.empty()) VL_CHECK(paths::validate_on(sync_path, false));
  return walk(sync_path, create);
}

Result<Parent> Root::checked_parent(std::string_view path, bool create) const {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view folders = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // "a/b//" has been trimmed to "a/b", giving folder "a" and name "b"; "" and "/" arrive here with
  // no name left.
  if (name.empty()) return error::Error::invalid("the path names the root itself");
  if (name == "." || name == "..") return bad_piece(path, name);
  UniqueFd dir = VL_TRY(walk(folders, create));
  return Parent{std::move(dir), std::move(name)};
}

Result<UniqueFd> Root::checked_dir(std::string_view path, bool create) const { return walk(path, create); }

Result<std::optional<LocalMeta>> Root::stat(std::string_view sync_path) const {
  auto parent = this->parent(sync_path);
  if (!parent.ok()) {
    // Only a missing folder means a missing item. A link or a plain file on the way stays an
    // error, so the caller can tell it from an absence.
    if (parent.error().is_io_errno(ENOENT)) return std::optional<LocalMeta>();
    return std::move(parent).error();
  }
  return stat_at(parent->at());
}

}  // namespace fsutil
