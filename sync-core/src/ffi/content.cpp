// Content on demand: evict, delete a placeholder, materialize in place, fetch to a chosen destination.
#include <filesystem>

#include "ffi/handle.hpp"
#include "ffi/items.hpp"

using namespace ffi;

namespace {

namespace fs = std::filesystem;

// Files up to this size are one blob on the server and have no chunk list.
constexpr std::uint64_t kOneBlobLimit = 4'194'304;

bool may_have_chunk_list(const state::FileRecord& record) {
  return record.file_id && record.base_hash && (!record.base_size || *record.base_size > kOneBlobLimit);
}

// Runs `op(state)` with the pass lock and then the state mutex held.
template <class Op>
auto under_pass_and_state(VlEngine& handle, Op&& op) {
  std::lock_guard pass(*handle.pass_lock);
  std::lock_guard state(handle.state_mutex);
  return op(*handle.state);
}

void remember_pack_origin(VlEngine& handle) {
  const auto origin = handle.transport->pack_origin();
  if (!origin) return;
  std::lock_guard lock(handle.state_mutex);
  const auto stored = handle.state->meta("pack_origin");
  if (stored.ok() && stored.value() == origin) return;
  (void)handle.state->set_meta("pack_origin", *origin);
}

// Fetches a committed record's content to `dest` with no lock held, using and learning its chunk list.
Result<void> fetch_content(VlEngine& handle, const state::FileRecord& record, const fs::path& dest) {
  std::optional<std::vector<std::string>> cached;
  if (may_have_chunk_list(record)) {
    std::lock_guard lock(handle.state_mutex);
    cached = VL_TRY(handle.state->chunk_list(*record.file_id, record.base_version, *record.base_hash));
  }
  const std::vector<std::string> chunks = VL_TRY(
      handle.ops->fetch_record(*handle.transport, handle.ns, handle.download_workers, record, cached, dest));
  if (!cached && !chunks.empty() && may_have_chunk_list(record)) {
    std::lock_guard lock(handle.state_mutex);
    (void)handle.state->put_chunk_list(*record.file_id, record.base_version, *record.base_hash, chunks);
  }
  remember_pack_origin(handle);
  return {};
}

}  // namespace

extern "C" {

bool vl_engine_evict(VlEngine* engine, const char* path, char** out_error) {
  return guarded(out_error, false, [&]() -> Result<bool> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    VL_CHECK(under_pass_and_state(*engine, [&](state::State& s) { return engine->ops->evict(engine->root, s, sync_path); }));
    return true;
  });
}

bool vl_engine_delete_placeholder(VlEngine* engine, const char* path, char** out_error) {
  return guarded(out_error, false, [&]() -> Result<bool> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    VL_CHECK(under_pass_and_state(
        *engine, [&](state::State& s) { return engine->ops->delete_placeholder(engine->root, s, sync_path); }));
    engine::Waker(engine->wake).request_pass();
    return true;
  });
}

bool vl_engine_materialize(VlEngine* engine, const char* path, char** out_error) {
  return guarded(out_error, false, [&]() -> Result<bool> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    const auto target = VL_TRY(under_pass_and_state(
        *engine, [&](state::State& s) { return engine->ops->materialize_target(engine->root, s, sync_path); }));
    if (!target) return true;
    if (auto fetched = fetch_content(*engine, target->record, target->temp); !fetched.ok()) {
      std::error_code ignored;
      fs::remove(target->temp, ignored);
      return std::move(fetched).error();
    }
    VL_CHECK(under_pass_and_state(*engine, [&](state::State& s) { return engine->ops->install(engine->root, s, *target); }));
    return true;
  });
}

char* vl_engine_fetch(VlEngine* engine, const char* path, const char* dest, char** out_error) {
  return guarded(out_error, static_cast<char*>(nullptr), [&]() -> Result<char*> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    const fs::path destination = VL_TRY(read_arg(dest, "dest"));
    state::FileRecord record;
    if (running(*engine)) {
      {
        std::lock_guard lock(engine->state_mutex);
        record = VL_TRY(engine->ops->fetchable(engine->root, *engine->state, sync_path));
      }
      VL_CHECK(fetch_content(*engine, record, destination));
    } else {
      record = VL_TRY(single_thread(*engine, [&](engine::Engine& e) { return engine->ops->fetch(e, sync_path, destination); }));
      remember_pack_origin(*engine);
    }
    std::string out;
    item_from_record(record).serialize(out);
    return to_c_string(out);
  });
}

}  // extern "C"
