#pragma once
// What the engine keeps of one local item's metadata, read without following a final symbolic link.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "fsutil/fd.hpp"
#include "wire/kind.hpp"

namespace fsutil {

struct LocalMeta {
  std::optional<std::uint64_t> inode;  // always present on Linux
  std::uint64_t size = 0;              // file bytes, link target length, 0 for a directory
  std::int64_t mtime = 0;              // nanoseconds since 1970-01-01 UTC
  bool dataless = false;               // Linux has no dataless files: always false
  wire::Kind kind = wire::Kind::File;
  std::int64_t ctime = 0;              // inode change time, nanoseconds; changes on any rewrite, even
                                       // when size and mtime are put back (cp -p, touch -r, rsync -t)

  bool operator==(const LocalMeta&) const = default;
};

// The item's own metadata; none when it is missing or not a file, directory or symbolic link.
// A path through a regular file fails (ENOTDIR).
Result<std::optional<LocalMeta>> stat(const std::filesystem::path& path);
// The same for an item named relative to an open directory.
Result<std::optional<LocalMeta>> stat_at(const At& item);

// Metadata read elsewhere (a directory walk) in the engine's form; none for sockets, pipes and devices.
std::optional<LocalMeta> meta_of(const struct ::stat& st);

// Signed nanoseconds since the epoch, limited to +/- (2^63 - 1).
std::int64_t to_ns(const struct timespec& t);
// The inverse: a normalised timespec (0 <= tv_nsec < 10^9).
struct timespec from_ns(std::int64_t ns);

}  // namespace fsutil
