// The queries of the handle's own state connection, versions, tokens and file hashing.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "error/error.hpp"
#include "ffi/handle.hpp"
#include "ffi/items.hpp"
#include "hash/digest.hpp"
#include "json/engine_output.hpp"
#include "json/write.hpp"
#include "wire/remote_file.hpp"
#include "wire/replies.hpp"

using namespace ffi;

namespace {

// A typed null: guarded deduces its return type from this argument, and a bare nullptr would give
// std::nullptr_t instead of char*.
char* const kNoText = nullptr;

std::string items_text(const std::vector<state::FileRecord>& records) {
  std::string out;
  json::write_item_array(out, items_from_records(records));
  return out;
}

// One record's item JSON, or the text "null" for none.
char* item_text(const std::optional<state::FileRecord>& record) {
  // The text "null" is a successful answer for an unknown file. A failure gives a null pointer
  // plus an error text, so callers can tell the two apart.
  if (!record) return to_c_string("null");
  std::string out;
  item_from_record(*record).serialize(out);
  return to_c_string(out);
}

}  // namespace

extern "C" {

char* vl_engine_status(VlEngine* engine, char** out_error) {
  return guarded(out_error, kNoText, [&]() -> Result<char*> {
    VL_CHECK(need_handle(engine));
    // Asked before state_mutex is taken, because running() locks run_mutex, which comes first in
    // the lock order. The flag is a snapshot and may be out of date by the time the JSON is
    // returned.
    const bool is_running = running(*engine);
    // One lock spans the five reads, so no other call that takes this mutex can run between them.
    // The first read that fails ends the call without partial JSON.
    std::lock_guard lock(engine->state_mutex);
    state::State& state = *engine->state;
    const auto [files, pending] = VL_TRY(state.counts());
    const std::uint64_t cursor = VL_TRY(state.cursor());
    const auto conflicts = VL_TRY(state.conflicts());
    const auto blacklist = VL_TRY(state.blacklist());
    const std::uint64_t anchor = VL_TRY(state.change_anchor());
    std::string out;
    json::ObjectWriter object(out);
    json::write_entry_string(object, "deviceId", engine->device_id);
    json::write_entry_u64(object, "cursor", cursor);
    json::write_entry_u64(object, "files", files);
    json::write_entry_u64(object, "pending", pending);
    json::write_entry_u64(object, "conflicts", conflicts.size());
    json::write_entry_u64(object, "blacklisted", blacklist.size());
    json::write_entry_bool(object, "running", is_running);
    json::write_entry_u64(object, "changeSeq", anchor);
    object.end();
    return to_c_string(out);
  });
}

char* vl_engine_list_all(VlEngine* engine, char** out_error) {
  return guarded(out_error, kNoText, [&]() -> Result<char*> {
    VL_CHECK(need_handle(engine));
    std::vector<state::FileRecord> records;
    {
      // Only the read needs the state; the block ends the lock before the sorting and serializing,
      // which can take long for a large tree. The map's key is dropped because the record carries
      // its path.
      std::lock_guard lock(engine->state_mutex);
      auto all = VL_TRY(engine->state->all_files());
      records.reserve(all.size());
      for (auto& [path, record] : all) records.push_back(std::move(record));
    }
    // Puts the list in path order, so callers needn't depend on the order all_files gives.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return to_c_string(items_text(records));
  });
}

char* vl_engine_list(VlEngine* engine, const char* dir, char** out_error) {
  return guarded(out_error, kNoText, [&]() -> Result<char*> {
    VL_CHECK(need_handle(engine));
    std::string folder = VL_TRY(read_arg(dir, "dir"));
    const auto first = folder.find_first_not_of('/');
    // Strips slashes at both ends and keeps the inner ones. For "/docs/2024/" the first other
    // character is at 1 and the last at 9, so substr(1, 9) gives "docs/2024". An empty text or one
    // of slashes alone gives the empty folder.
    folder = first == std::string::npos ? std::string() : folder.substr(first, folder.find_last_not_of('/') - first + 1);
    std::lock_guard lock(engine->state_mutex);
    return to_c_string(items_text(VL_TRY(engine->state->children(folder))));
  });
}

char* vl_engine_item(VlEngine* engine, const char* file_id, char** out_error) {
  return guarded(out_error, kNoText, [&]() -> Result<char*> {
    VL_CHECK(need_handle(engine));
    const std::string id = VL_TRY(read_arg(file_id, "file_id"));
    std::lock_guard lock(engine->state_mutex);
    return item_text(VL_TRY(engine->state->file_by_id(id)));
  });
}

char* vl_engine_item_at(VlEngine* engine, const char* path, char** out_error) {
  return guarded(out_error, kNoText, [&]() -> Result<char*> {
    VL_CHECK(need_handle(engine));
    const std::string at = VL_TRY(read_arg(path, "path"));
    std::lock_guard lock(engine->state_mutex);
    return item_text(VL_TRY(engine->state->file(at)));
  });
}

// Gives one page of the change log in two forms: the raw changes, and a summary that names each
// file once, either as a current item or as a deleted id. The lock covers the page and the record
// lookups that go with it.
char* vl_engine_changes(VlEngine* engine, uint64_t since, char** out_error) {
  return guarded(out_error, kNoText, [&]() -> Result<char*> {
    VL_CHECK(need_handle(engine));
    std::lock_guard lock(engine->state_mutex);
    const state::ChangeLogPage page = VL_TRY(engine->state->changes_since(since));
    std::vector<json::ItemJson> items;
    std::vector<std::string> deleted;
    std::unordered_set<std::string> seen;
    // Walks from newest to oldest so that a file's last change decides. With 5 create A, 6 modify
    // B, 7 delete A, the walk puts A in deleted at 7 and B in items at 6, then skips 5.
    for (auto change = page.changes.rbegin(); change != page.changes.rend(); ++change) {
      if (!seen.insert(change->file_id).second) continue;
      const auto record = VL_TRY(engine->state->file_by_id(change->file_id));
      // A file whose record is gone by now counts as deleted even if its last change on this page
      // is of another kind, since there is no item to show.
      if (!record || change->kind == state::ChangeKind::Delete)
        deleted.push_back(change->file_id);
      else
        items.push_back(item_from_record(*record));
    }
    // The walk collected newest first; reversing puts both lists back in log order, by each file's
    // last change.
    std::reverse(items.begin(), items.end());
    std::reverse(deleted.begin(), deleted.end());
    std::vector<json::ChangeJson> changes;
    changes.reserve(page.changes.size());
    // Unlike the summary, this list keeps repeated changes of the same file.
    for (const auto& c : page.changes)
      changes.push_back({c.seq, c.file_id, std::string(state::change_kind_name(c.kind)), c.path, c.old_path});
    std::string out;
    json::ObjectWriter object(out);
    json::write_entry_items(object, "items", items);
    json::write_entry_string_list(object, "deletedIds", deleted);
    json::write_entry_changes(object, "changes", changes);
    json::write_entry_u64(object, "next", page.next);
    json::write_entry_bool(object, "more", page.more);
    json::write_entry_bool(object, "expired", page.expired);
    object.end();
    return to_c_string(out);
  });
}

char* vl_engine_versions(VlEngine* engine, const char* path, char** out_error) {
  return guarded(out_error, kNoText, [&]() -> Result<char*> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    std::optional<std::string> file_id;
    {
      // Released before the versions request, so a slow network doesn't block the other state
      // queries.
      std::lock_guard lock(engine->state_mutex);
      const auto record = VL_TRY(engine->state->file(sync_path));
      if (record && record->file_id) file_id = record->file_id;
      // A path without a live file id may belong to a deleted file; its tombstone still gives the
      // id, so the versions of a deleted file can be listed.
      if (!file_id) file_id = VL_TRY(engine->state->tombstone(sync_path));
    }
    if (!file_id) return error::Error::invalid(sync_path + " is not synced");
    const wire::VersionsResponse reply = VL_TRY(engine->transport->versions(engine->ns, *file_id));
    return to_c_string(wire::FileVersion::to_json(reply.versions));
  });
}

bool vl_engine_set_token(VlEngine* engine, const char* access_token, int64_t expires_at, char** out_error) {
  return guarded(out_error, false, [&]() -> Result<bool> {
    VL_CHECK(need_handle(engine));
    const std::string token = VL_TRY(read_arg(access_token, "access_token"));
    // Checked because tokens is a shared pointer that may be empty, and the next line dereferences
    // it.
    if (!engine->tokens) return error::Error::invalid("this engine does not exchange tokens");
    return token::accept_handed(*engine->tokens, token, expires_at);
  });
}

char* vl_hash_file(const char* path, char** out_error) {
  return guarded(out_error, kNoText, [&]() -> Result<char*> {
    const std::string file = VL_TRY(read_arg(path, "path"));
    struct stat meta {};
    // The size from stat goes into the digest call. This call needs no handle and takes no lock.
    if (::stat(file.c_str(), &meta) != 0)
      return error::Error::invalid("can't read " + file + ": " + error::Error::io(errno).to_string());
    auto digest = hash::digest_file(file, static_cast<std::uint64_t>(meta.st_size));
    if (!digest.ok()) return error::Error::invalid("can't hash " + file + ": " + digest.error().to_string());
    return to_c_string(digest.value().hash);
  });
}

}  // extern "C"
