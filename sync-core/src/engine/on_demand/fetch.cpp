// Writing a committed version's content to a destination, verified against its hash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/engine.hpp"
#include "engine/on_demand/placeholders.hpp"
#include "engine/remote/remote.hpp"
#include "fsutil/files.hpp"
#include "fsutil/meta.hpp"
#include "hash/blake3.hpp"

namespace engine::on_demand {
namespace {

namespace fs = std::filesystem;

error::Error not_committed(std::string_view path) {
  return error::Error::pending(std::string(path) + " has not been committed yet");
}

// Picks the blobs that make up the record's base version, cheapest source first: the caller's
// list, then the size, then the server's version list. The record must have a `base_hash`, which
// is dereferenced unchecked; `fetch_record` tests it first.
Result<std::vector<std::string>> choose_hashes(const FetchVersions& versions, const state::FileRecord& record,
                                               const std::optional<std::vector<std::string>>& known) {
  const std::string& base_hash = *record.base_hash;
  if (known && !known->empty()) return *known;
  // A file this small is one blob stored under its content hash, so no version list is needed. An
  // unknown size goes on to the lookup.
  if (record.base_size && *record.base_size <= kSingleBlobMax) return std::vector<std::string>{base_hash};
  if (!record.file_id) return not_committed(record.path);
  const auto list = VL_TRY(versions(*record.file_id));
  for (const auto& version : list) {
    // Number and hash must both match, so a version numbered alike but with other content isn't
    // taken.
    if (version.version != record.base_version || version.hash != base_hash) continue;
    if (version.chunks && !version.chunks->empty()) return *version.chunks;
    return std::vector<std::string>{base_hash};
  }
  return error::Error::integrity("version " + std::to_string(record.base_version) + " of " + record.path +
                                 " is no longer on the server");
}

// Fetches the groups in order into the open file `temp`; the content's hash must be the record's base hash. The
// progress hears of each group written but the last, and of the whole once it matched, before the flush.
Result<void> write_content(int fd, const std::filesystem::path& temp, const FetchBlobs& fetch_blobs,
                           const state::FileRecord& record, const std::vector<std::string>& hashes,
                           const FetchProgress& progress) {
  // A progress callback that returns false cancels the fetch, which surfaces as an ECANCELED
  // error.
  const auto tell = [&](std::uint64_t bytes, bool whole) -> Result<void> {
    if (progress && !progress(temp, bytes, whole)) return error::Error::io(ECANCELED);
    return {};
  };
  remote::ContentWriter out(fd);
  // One group is written while the next downloads, as the engine's own downloads do.
  VL_CHECK(remote::stream_chunks(fetch_blobs, hashes, kBlobGroup, true, out,
                                 [&](std::uint64_t written) { return tell(written, false); }));
  // The hash covers the joined content, so a wrong list in `known` ends here as an error instead
  // of reaching the destination.
  if (out.hex() != *record.base_hash) {
    return error::Error::integrity(record.path + " does not match its hash");
  }
  VL_CHECK(tell(out.written(), true));
  // Flushed before the caller's rename, so the destination name isn't given to content that a
  // crash could still lose.
  if (::fsync(fd) != 0) return error::Error::io(errno);
  if (record.base_mtime) {
    // Set after the last write, as a write would move the modification time again. The access time
    // is left alone.
    const struct timespec times[2] = {{0, UTIME_OMIT}, fsutil::from_ns(*record.base_mtime)};
    if (::futimens(fd, times) != 0) return error::Error::io(errno);
  }
  return {};
}

}  // namespace

// Content is built in a temporary file and renamed over the destination, so a failed fetch leaves
// an existing destination as it was. Returns the hashes used, which `Engine::fetch` can store for
// next time.
Result<std::vector<std::string>> fetch_record(const FetchBlobs& fetch_blobs, const FetchVersions& versions,
                                              const state::FileRecord& record,
                                              const std::optional<std::vector<std::string>>& known,
                                              const fs::path& destination, const FetchProgress& progress) {
  if (!record.base_hash) return not_committed(record.path);
  auto hashes = VL_TRY(choose_hashes(versions, record, known));

  VL_CHECK(fsutil::create_dirs(destination.parent_path()));
  const fs::path temp = fsutil::temp_path(destination);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return error::Error::io(errno);
  // The result is kept, not returned at once, because on failure the descriptor must still be
  // closed and the temporary file removed.
  auto written = write_content(fd, temp, fetch_blobs, record, hashes, progress);
  const bool closed = ::close(fd) == 0;
  const int close_err = errno;
  // A write error takes precedence over a close error, and either one skips the rename.
  if (written && !closed) written = error::Error::io(close_err);
  if (written && ::rename(temp.c_str(), destination.c_str()) != 0) written = error::Error::io(errno);
  if (!written) {
    ::unlink(temp.c_str());
    return written.error();
  }
  return hashes;
}

Result<std::vector<std::string>> fetch_record(transport::Transport& transport, std::string_view ns,
                                              std::size_t workers, const state::FileRecord& record,
                                              const std::optional<std::vector<std::string>>& known,
                                              const fs::path& destination, const FetchProgress& progress) {
  const FetchBlobs blobs = [&](const std::vector<std::string>& hashes) {
    // A file in one blob is no longer than its size; chunks no longer than the chunker cuts them.
    remote::FetchBounds bounds = remote::stream_bounds(hashes.size());
    // The hash comparison matters because groups are fetched separately: the last group of a
    // chunked file may also hold a single hash, and that chunk keeps the general bound.
    if (record.base_size && *record.base_size <= kSingleBlobMax && hashes.size() == 1 && hashes[0] == record.base_hash) {
      bounds.each[hashes[0]] = *record.base_size;
    }
    return remote::fetch_blobs(transport, ns, hashes, workers, bounds);
  };
  const FetchVersions versions = [&](std::string_view file_id) -> Result<std::vector<wire::FileVersion>> {
    auto reply = VL_TRY(transport.versions(ns, file_id));
    return std::move(reply.versions);
  };
  return fetch_record(blobs, versions, record, known, destination, progress);
}

}  // namespace engine::on_demand

namespace engine {

Result<state::FileRecord> Engine::fetch(std::string_view path, const std::filesystem::path& destination,
                                        const on_demand::FetchProgress& progress) {
  // What the pull changes reaches the next delivered report.
  VL_CHECK(remote::pull(*this, pending_report));
  // Read after the pull, so the version fetched is the one the pull left in the records.
  auto record = VL_TRY(on_demand::Placeholders(root, state).fetchable(path));
  const bool chunked = record.file_id && record.base_hash &&
                       (!record.base_size || *record.base_size > on_demand::kSingleBlobMax);
  std::optional<std::vector<std::string>> known;
  if (chunked) known = VL_TRY(state.chunk_list(*record.file_id, record.base_version, *record.base_hash));
  const auto used = VL_TRY(on_demand::fetch_record(*transport, name, options.download_workers, record, known,
                                                   destination, progress));
  // Stored only when no list was known. A failed store is ignored, since it merely costs another
  // version lookup next time.
  if (chunked && !known && !used.empty()) {
    (void)state.put_chunk_list(*record.file_id, record.base_version, *record.base_hash, used);
  }
  return record;
}

}  // namespace engine
