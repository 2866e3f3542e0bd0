// Content on demand: evict, delete a placeholder, materialize in place (from the server or a local copy),
// fetch to a chosen destination (telling the caller as the content comes in, when it asks).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fsutil/fd.hpp"
#include "hash/digest.hpp"

#include "ffi/handle.hpp"
#include "ffi/items.hpp"

using namespace ffi;

namespace {

namespace fs = std::filesystem;

// Files up to this size are one blob on the server and have no chunk list.
constexpr std::uint64_t kOneBlobLimit = 4'194'304;

// Chunk lists are looked up by file id, version and hash, so a record without an id or hash has
// none. An unknown size counts as possibly chunked, while a size of exactly 4,194,304 does not.
bool may_have_chunk_list(const state::FileRecord& record) {
  return record.file_id && record.base_hash && (!record.base_size || *record.base_size > kOneBlobLimit);
}

// Runs `op(state)` with the pass lock and then the state mutex held.
template <class Op>
auto under_pass_and_state(VlEngine& handle, Op&& op) {
  // The pass lock comes before the state mutex, the same order as in vl_engine_evict_unless_busy;
  // code taking them the other way round could deadlock with this.
  std::lock_guard pass(*handle.pass_lock);
  std::lock_guard state(handle.state_mutex);
  return op(*handle.state);
}

void remember_pack_origin(VlEngine& handle) {
  const auto origin = handle.transport->pack_origin();
  if (!origin) return;
  std::lock_guard lock(handle.state_mutex);
  const auto stored = handle.state->meta("pack_origin");
  // Skips the write when the stored origin is already the same. If the stored value cannot be
  // read, the origin is written anyway.
  if (stored.ok() && stored.value() == origin) return;
  (void)handle.state->set_meta("pack_origin", *origin);
}

// Fetches a committed record's content to `dest` with no lock held, using and learning its chunk list.
Result<void> fetch_content(VlEngine& handle, const state::FileRecord& record, const fs::path& dest,
                           const engine::on_demand::FetchProgress& progress = {}) {
  std::optional<std::vector<std::string>> cached;
  if (may_have_chunk_list(record)) {
    // The mutex covers the lookup alone, so the download that follows does not hold up other users
    // of the state.
    std::lock_guard lock(handle.state_mutex);
    cached = VL_TRY(handle.state->chunk_list(*record.file_id, record.base_version, *record.base_hash));
  }
  const std::vector<std::string> chunks = VL_TRY(
      handle.ops->fetch_record(*handle.transport, handle.ns, handle.download_workers, record, cached, dest, progress));
  // A list that came from the cache is not written back. A failure to store a new one is ignored,
  // because the content has already been fetched and the list merely helps later fetches.
  if (!cached && !chunks.empty() && may_have_chunk_list(record)) {
    std::lock_guard lock(handle.state_mutex);
    (void)handle.state->put_chunk_list(*record.file_id, record.base_version, *record.base_hash, chunks);
  }
  remember_pack_origin(handle);
  return {};
}

// Copies a local copy of a committed record's bytes (an open file, read from its start) to `dest` (made new),
// checked against the record's hash: bytes of another version are refused, never installed.
Result<void> copy_checked(int source, const state::FileRecord& record, const fs::path& dest) {
  // Without a committed hash there is nothing to check the copy against.
  if (!record.base_hash) return error::Error::invalid(record.path + " is not committed yet");
  struct ::stat st {};
  if (::fstat(source, &st) != 0) return error::Error::io(errno);
  // Tested before `dest` is created, so a folder or pipe is refused without leaving a file behind.
  if (!S_ISREG(st.st_mode)) return error::Error::invalid("the copy of " + record.path + " is not a file");
  // O_EXCL makes the open fail if anything is already at `dest`, a symlink included. The file is
  // opened for reading too because it is hashed afterwards.
  fsutil::UniqueFd out(::open(dest.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return error::Error::io(errno);
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    // pread takes its own offset, so the copy starts at byte 0 wherever the caller's descriptor
    // stands and leaves that position unchanged.
    const ssize_t got = ::pread(source, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return error::Error::io(errno);
    if (got == 0) break;
    at += got;
    // write may take fewer bytes than asked: if 40,000 of 65,536 are written, the next round sends
    // the other 25,536.
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = ::write(out.get(), buffer + put, static_cast<size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error::Error::io(errno);
      put += n;
    }
  }
  // The hash is computed from the written copy, not from the source, so a source that changes
  // during the copying is judged by the bytes that really arrived.
  struct ::stat copied {};
  if (::fstat(out.get(), &copied) != 0) return error::Error::io(errno);
  if (::lseek(out.get(), 0, SEEK_SET) != 0) return error::Error::io(errno);
  const auto digest = VL_TRY(hash::digest_fd(out.get(), static_cast<std::uint64_t>(copied.st_size)));
  if (digest.hash != *record.base_hash) {
    return error::Error::pending("the copy of " + record.path + " holds other bytes than its committed version");
  }
  return {};
}

}  // namespace

extern "C" {

// Waits for the pass lock, so the call can block while another thread holds it;
// vl_engine_evict_unless_busy gives up instead.
bool vl_engine_evict(VlEngine* engine, const char* path, char** out_error) {
  return guarded(out_error, false, [&]() -> Result<bool> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    VL_CHECK(under_pass_and_state(*engine, [&](state::State& s) { return engine->ops->evict(engine->root, s, sync_path); }));
    return true;
  });
}

// A busy engine is not an error: the call then returns true with `*evicted` false, so a caller has
// to read both. `*evicted` becomes true after the eviction has succeeded.
bool vl_engine_evict_unless_busy(VlEngine* engine, const char* path, bool* evicted, char** out_error) {
  return guarded(out_error, false, [&]() -> Result<bool> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    if (evicted == nullptr) return error::Error::invalid("evicted is NULL");
    *evicted = false;
    // The pass lock is tried without waiting, but once it is held the state mutex is waited for as
    // usual.
    std::unique_lock pass(*engine->pass_lock, std::try_to_lock);
    if (!pass.owns_lock()) return true;
    std::lock_guard state(engine->state_mutex);
    VL_CHECK(engine->ops->evict(engine->root, *engine->state, sync_path));
    *evicted = true;
    return true;
  });
}

bool vl_engine_delete_placeholder(VlEngine* engine, const char* path, char** out_error) {
  return guarded(out_error, false, [&]() -> Result<bool> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    VL_CHECK(under_pass_and_state(
        *engine, [&](state::State& s) { return engine->ops->delete_placeholder(engine->root, s, sync_path); }));
    // Runs after a successful deletion and with both locks released, so the sync thread is not
    // woken just to wait for them.
    engine::Waker(engine->wake).request_pass();
    return true;
  });
}

// Works in three steps: choose the target under both locks, download to its temporary path with
// neither held, then install under both locks again. The state may change during the download, so
// the target chosen at the start is handed to install along with the current state.
bool vl_engine_materialize(VlEngine* engine, const char* path, char** out_error) {
  return guarded(out_error, false, [&]() -> Result<bool> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    const auto target = VL_TRY(under_pass_and_state(
        *engine, [&](state::State& s) { return engine->ops->materialize_target(engine->root, s, sync_path); }));
    // No target means there is nothing to fetch, which counts as success.
    if (!target) return true;
    if (auto fetched = fetch_content(*engine, target->record, target->temp_path); !fetched.ok()) {
      std::error_code ignored;
      // The error_code overload keeps a failed removal from throwing, so the caller gets the fetch
      // error and not one from the cleanup.
      fs::remove(target->temp_path, ignored);
      return std::move(fetched).error();
    }
    VL_CHECK(under_pass_and_state(*engine, [&](state::State& s) { return engine->ops->install(engine->root, s, *target); }));
    return true;
  });
}

// Follows the steps of vl_engine_materialize with a local copy in place of the download.
// `source_fd` stays the caller's: it is read here but not closed.
bool vl_engine_materialize_from(VlEngine* engine, const char* path, int source_fd, char** out_error) {
  return guarded(out_error, false, [&]() -> Result<bool> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    const auto target = VL_TRY(under_pass_and_state(
        *engine, [&](state::State& s) { return engine->ops->materialize_target(engine->root, s, sync_path); }));
    if (!target) return true;
    // copy_checked can fail with `temp_path` partly or fully written, for instance when the hash
    // differs, so the file is removed before the error is returned.
    if (auto copied = copy_checked(source_fd, target->record, target->temp_path); !copied.ok()) {
      std::error_code ignored;
      fs::remove(target->temp_path, ignored);
      return std::move(copied).error();
    }
    VL_CHECK(under_pass_and_state(*engine, [&](state::State& s) { return engine->ops->install(engine->root, s, *target); }));
    return true;
  });
}

char* vl_engine_fetch(VlEngine* engine, const char* path, const char* dest, char** out_error) {
  return vl_engine_fetch_streaming(engine, path, dest, nullptr, nullptr, out_error);
}

// Returns the fetched record as serialized item text, which the caller releases with
// vl_string_free.
char* vl_engine_fetch_streaming(VlEngine* engine, const char* path, const char* dest, VlFetchProgress on_progress,
                                void* ctx, char** out_error) {
  return guarded(out_error, static_cast<char*>(nullptr), [&]() -> Result<char*> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    const fs::path destination = VL_TRY(read_arg(dest, "dest"));
    engine::on_demand::FetchProgress progress;
    if (on_progress) {
      // Callback and `ctx` are captured by value, so `ctx` must stay valid for as long as the
      // fetch reports progress. The file name points into the path passed in, so a callback that
      // keeps it must copy the text.
      progress = [on_progress, ctx](const fs::path& file, std::uint64_t bytes, bool whole) {
        return on_progress(ctx, file.c_str(), bytes, whole);
      };
    }
    state::FileRecord record;
    // While the engine is running, the record is looked up under the state mutex and its content
    // fetched with that mutex released. Otherwise single_thread supplies the Engine that the fetch
    // operation needs.
    if (running(*engine)) {
      {
        std::lock_guard lock(engine->state_mutex);
        record = VL_TRY(engine->ops->fetchable(engine->root, *engine->state, sync_path));
      }
      VL_CHECK(fetch_content(*engine, record, destination, progress));
    } else {
      record = VL_TRY(single_thread(
          *engine, [&](engine::Engine& e) { return engine->ops->fetch(e, sync_path, destination, progress); }));
      // fetch_content does this itself in the other branch; this one does not go through it.
      remember_pack_origin(*engine);
    }
    std::string out;
    item_from_record(record).serialize(out);
    return to_c_string(out);
  });
}

}  // extern "C"
