// What the remote side needs to know of a local item: whether it still is what the row last synced, and
// its content hash. Everything is read beneath the root, never through a symbolic link.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engine/remote/remote.hpp"
#include "fsutil/files.hpp"
#include "fsutil/root.hpp"
#include "hash/blake3.hpp"

namespace engine::remote {

Result<std::string> local_content_hash(const Engine& engine, std::string_view path) {
  const fsutil::Root tree = VL_TRY(fsutil::Root::open(engine.root));
  const fsutil::Parent parent = VL_TRY(tree.parent(path));
  const auto meta = VL_TRY(fsutil::stat_at(parent.at()));
  if (meta && meta->kind == wire::Kind::Symlink) {
    return hash::hash_bytes(VL_TRY(fsutil::read_link_at(parent.at())));
  }
  const fsutil::UniqueFd fd(::openat(parent.dir.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return error::Error::io(errno);
  hash::Hasher hasher;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Error::io(errno);
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hasher.hex();
}

Result<bool> unchanged_since_base(Engine& engine, const state::FileRecord& row, const fsutil::LocalMeta& meta) {
  if (row.base_version == 0 || row.kind != meta.kind) return false;
  if (row.kind == wire::Kind::Dir) return true;
  if (match_base(row, meta) == BaseMatch::Same) return true;
  if (!row.base_hash) return false;
  auto hash = local_content_hash(engine, row.path);
  return hash.ok() && *hash == *row.base_hash;
}

std::vector<std::string> blob_hashes(const wire::RemoteFile& entry) {
  if (entry.chunks) return *entry.chunks;
  if (entry.hash) return {*entry.hash};
  return {};
}

}  // namespace engine::remote
