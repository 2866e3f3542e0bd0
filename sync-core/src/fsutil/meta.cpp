/*
 * Turns the kernel's stat record into a LocalMeta and converts between timespec and signed
 * nanoseconds. stat calls stat_at with AT_FDCWD, and stat_at passes the record fstatat fills in to
 * meta_of, which does the mapping for both.
 */
#include "fsutil/meta.hpp"

#include <cerrno>
#include <limits>

namespace fsutil {

std::optional<LocalMeta> meta_of(const struct ::stat& st) {
  LocalMeta m;
  if (S_ISREG(st.st_mode)) {
    m.kind = wire::Kind::File;
    m.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    m.kind = wire::Kind::Dir;
    m.size = 0;
  } else if (S_ISLNK(st.st_mode)) {
    m.kind = wire::Kind::Symlink;
    m.size = static_cast<std::uint64_t>(st.st_size);  // the length of the target text
  } else {
    return std::nullopt;
  }
  m.inode = static_cast<std::uint64_t>(st.st_ino);
  m.mtime = to_ns(st.st_mtim);
  m.ctime = to_ns(st.st_ctim);
  m.dataless = false;
  return m;
}

Result<std::optional<LocalMeta>> stat_at(const At& item) {
  struct ::stat st {};
  if (::fstatat(item.dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT becomes an empty result; ENOTDIR and the rest stay errors.
    if (errno == ENOENT) return std::optional<LocalMeta>();
    return error::Error::io(errno);
  }
  return meta_of(st);
}

Result<std::optional<LocalMeta>> stat(const std::filesystem::path& path) {
  return stat_at({AT_FDCWD, path.native()});
}

std::int64_t to_ns(const struct timespec& t) {
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  // Formed in 128 bits because seconds times 10^9 can exceed 64 bits, and limited before it is
  // narrowed.
  __int128 ns = static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  if (ns > kMax) ns = kMax;
  if (ns < -kMax) ns = -kMax;
  return static_cast<std::int64_t>(ns);
}

struct timespec from_ns(std::int64_t ns) {
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero: -1 ns gives sec 0 and rem -1, which becomes sec -1 and
  // 999999999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    sec -= 1;
  }
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = static_cast<long>(rem);
  return t;
}

}  // namespace fsutil
