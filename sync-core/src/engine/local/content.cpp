/*
 * Finds the hash of an item and the form in which its content travels. Links and files up to 16384
 * bytes carry their bytes, larger files only a hash, and those above 4194304 bytes a chunk list
 * too. `hash_for_upload` wraps `content_of` and accepts its result only if the item still matches
 * the scan. `release_inline` and `read_back_inline` drop and reload small files' bytes between
 * detection and sending, with the hash as proof that they are the same.
 */
#include "engine/local/content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsutil/fd.hpp"
#include "fsutil/files.hpp"
#include "hash/blake3.hpp"
#include "hash/digest.hpp"
#include "json/chunk_ref.hpp"
#include "paths/paths.hpp"

namespace engine::local {
namespace {

namespace fs = std::filesystem;

// Up to `cap` bytes from the start of a regular file, opened without following a link.
Result<std::vector<std::uint8_t>> read_capped(const fs::path& path, std::size_t cap) {
  fsutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return error::Error::io(errno);
  std::vector<std::uint8_t> out(cap);
  std::size_t filled = 0;
  // One read may return fewer bytes than asked for, so it goes on until the cap or the end of the
  // file; an interrupted read is repeated.
  while (filled < cap) {
    const ssize_t n = ::read(fd.get(), out.data() + filled, cap - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Error::io(errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // A right-sized copy: the bytes stay in the change until its commit, and a whole tree of small files
  // must not hold a full-size read buffer each.
  return std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(filled));
}

// The hash cache key of the file as it is now, when it still has the scanned size and modification time.
std::optional<state::HashKey> cache_key(const fs::path& path, const fsutil::LocalMeta& scanned) {
  // Without an inode there is no key, and the file is hashed each time.
  if (!scanned.inode) return std::nullopt;
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_ino) != *scanned.inode || static_cast<std::uint64_t>(st.st_size) != scanned.size ||
      fsutil::to_ns(st.st_mtim) != scanned.mtime)
    return std::nullopt;
  // The change time comes from this fresh look, not from the scan. A rewrite that restores size
  // and modification time still moves it, and so misses the old cache entry.
  return state::HashKey{*scanned.inode, scanned.size, scanned.mtime, fsutil::to_ns(st.st_ctim)};
}

// Two absent keys do not count as the same, unlike with the plain comparison of optionals.
bool same_key(const std::optional<state::HashKey>& a, const std::optional<state::HashKey>& b) {
  return a && b && a->inode == b->inode && a->size == b->size && a->mtime == b->mtime && a->ctime == b->ctime;
}

}  // namespace

Result<Content> content_of(Engine& engine, const fs::path& local_path, const scan::LocalEntry& entry) {
  const auto& meta = entry.meta;
  switch (meta.kind) {
    case wire::Kind::Dir:
      return error::Error::io_message("directories have no content");
    case wire::Kind::Symlink: {
      // A link's content is its target text, carried inline whatever its length; the target itself
      // is not opened.
      const std::string target = VL_TRY(fsutil::read_link(local_path));
      std::vector<std::uint8_t> bytes(target.begin(), target.end());
      return Content{hash::hash_bytes(target), std::nullopt, std::move(bytes)};
    }
    case wire::Kind::File:
      break;
  }
  if (meta.size <= INLINE_MAX) {
    // The extra byte reveals growth: a file scanned at 16384 bytes and now at 50000 yields 16385,
    // which `hash_for_upload` rejects as a size mismatch.
    auto bytes = VL_TRY(read_capped(local_path, INLINE_MAX + 1));
    std::string digest = hash::hash_bytes(std::span<const std::uint8_t>(bytes));
    return Content{std::move(digest), std::nullopt, std::move(bytes)};
  }
  // Taken before hashing, so that it can be compared with a second key afterwards.
  const auto key = cache_key(local_path, meta);
  if (key) {
    auto cached = engine.state.cached_hash(*key);
    // A failed lookup counts as a miss; the cache only saves work.
    if (cached.ok() && cached.value()) {
      std::optional<std::vector<hash::ChunkRef>> chunks;
      if (cached.value()->chunks) {
        auto parsed = json::chunk_array_from_json(*cached.value()->chunks);
        if (parsed.ok()) chunks = std::move(parsed.value());
      }
      // A cached hash serves only if a chunk list is there exactly when the size calls for one.
      // For 5000000 bytes, a missing or unparsable list means hashing again.
      if (chunks.has_value() == (meta.size > CHUNKED_ABOVE))
        return Content{cached.value()->hash, std::move(chunks), std::nullopt};
    }
  }
  hash::Digest digest = VL_TRY(hash::digest_file(local_path, meta.size));
  // Remembered only when the file kept its identity (change time included) while it was hashed.
  if (key && same_key(key, cache_key(local_path, meta))) {
    std::optional<std::string> chunks_json;
    if (digest.chunks) {
      chunks_json.emplace();
      json::write_chunk_array(*chunks_json, *digest.chunks);
    }
    (void)engine.state.cache_hash(*key, digest.hash,
                                  chunks_json ? std::optional<std::string_view>(*chunks_json) : std::nullopt);
  }
  return Content{std::move(digest.hash), std::move(digest.chunks), std::nullopt};
}

void release_inline(Change& change) {
  // Links keep their bytes: `read_capped` refuses to follow a link, so it could not read them
  // back.
  if (change.kind != wire::Kind::File || !change.content || !change.content->inline_bytes || !change.local_path) return;
  change.content->inline_bytes.reset();
  change.content->read_at_send = true;
}

bool read_back_inline(Change& change) {
  // The change must have content and a local path, as `release_inline` leaves it.
  Content& content = *change.content;
  auto bytes = read_capped(*change.local_path, INLINE_MAX + 1);
  // The size is compared first, so a grown or shortened file is refused without hashing. On
  // failure the change stays as it was, still marked `read_at_send`.
  if (!bytes.ok() || !change.meta || bytes.value().size() != change.meta->size ||
      hash::hash_bytes(std::span<const std::uint8_t>(bytes.value())) != content.hash)
    return false;
  content.inline_bytes = std::move(bytes).value();
  content.read_at_send = false;
  return true;
}

Result<std::optional<fsutil::LocalMeta>> stat_if_present(const fs::path& path) {
  auto meta = fsutil::stat(path);
  // For "a/b" where "a" is now a file, the system reports ENOTDIR, which here means absent.
  if (!meta.ok() && meta.error().is_io_errno(ENOTDIR)) return std::optional<fsutil::LocalMeta>();
  return meta;
}

Result<Content> content_of_path(Engine& engine, std::string_view path, const scan::LocalEntry& entry) {
  return content_of(engine, paths::to_local(engine.root, path), entry);
}

Result<std::optional<Content>> hash_for_upload(Engine& engine, const scan::LocalEntry& entry, Report& report) {
  const fs::path local_path = entry.local_path(engine.root);
  auto content = content_of(engine, local_path, entry);
  // Still the item scanned, inode and change time included: a rewrite that kept the size and time would
  // otherwise be recorded as the content just read.
  const auto now = fsutil::stat(local_path);
  // An absent item compares unequal to the scanned metadata, so it counts as changed.
  const bool unchanged = now.ok() && now.value() == entry.meta;
  if (!content.ok()) {
    const auto& err = content.error();
    // A file gone since the scan is no failure and is not blacklisted.
    if (err.is_io_errno(ENOENT)) return std::optional<Content>();
    // Size and time go along so that detection can tell an edited file from the one that failed
    // and try it before the retry deadline.
    VL_CHECK(engine.record_failure(report, entry.path, state::ErrorClass::Transient, err.to_string(), entry.meta.size,
                                   entry.meta.mtime));
    return std::optional<Content>();
  }
  // Inline bytes of a file must number exactly the scanned size; links and hashed files are
  // exempt.
  const bool whole = !content.value().inline_bytes || entry.meta.kind != wire::Kind::File ||
                     content.value().inline_bytes->size() == entry.meta.size;
  if (unchanged && whole) return std::optional<Content>(std::move(content.value()));
  // The item moved on under the read, so nothing is sent now and another scan is asked for.
  engine.local_rescan = true;
  return std::optional<Content>();
}

}  // namespace engine::local
