#pragma once
// The one way to reach an item under the synced root by its sync path. Every folder on the way is opened
// beneath the root with O_NOFOLLOW, one component at a time, so a symbolic link in a parent component is
// refused (ELOOP) instead of followed out of the root. The last component is left to the *_at call, which
// handles a link there as a link (fstatat with AT_SYMLINK_NOFOLLOW, readlinkat, unlinkat, renameat,
// O_NOFOLLOW opens).
//
//   auto root = VL_TRY(fsutil::Root::open(root_dir));
//   auto parent = VL_TRY(root.parent("docs/report.txt"));
//   auto meta = VL_TRY(fsutil::stat_at(parent.at()));
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "fsutil/fd.hpp"
#include "fsutil/meta.hpp"

namespace fsutil {

// An open folder beneath the root and the last name of the sync path inside it.
struct Parent {
  UniqueFd dir;      // an O_PATH descriptor: usable as the directory of every *at() call
  std::string name;  // the sync path's last component
  At at() const { return {dir.get(), name}; }
};

class Root {
 public:
  // Opens the synced root folder (the root's own path is trusted as given).
  static Result<Root> open(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // The folder of a sync path and its last name. The path must be a valid sync path (Invalid otherwise).
  // Fails with ELOOP when a folder on the way is a symbolic link, ENOTDIR when it is not a folder, ENOENT when
  // it is missing; with `create`, missing folders are made (0777 before the umask).
  Result<Parent> parent(std::string_view sync_path, bool create = false) const;

  // A folder under the root by its sync path ("" is the root itself), opened the same way, itself included.
  Result<UniqueFd> dir(std::string_view sync_path, bool create = false) const;

  // The item's own metadata; none when it or a folder on the way is missing.
  Result<std::optional<LocalMeta>> stat(std::string_view sync_path) const;

  // parent() and dir() for paths whose names the caller has checked by its own rules (any name on disk: no
  // NFC, length or empty-piece rule). Empty pieces are skipped for the lookup; "." and ".." are refused
  // (Invalid), so no walk leaves the root. checked_parent() needs at least one non-empty piece.
  Result<Parent> checked_parent(std::string_view path, bool create = false) const;
  Result<UniqueFd> checked_dir(std::string_view path, bool create = false) const;

 private:
  Root(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  Result<UniqueFd> walk(std::string_view folders, bool create) const;

  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace fsutil
