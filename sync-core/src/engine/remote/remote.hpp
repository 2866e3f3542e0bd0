#pragma once
// The remote half of a pass: the server's feed pulled from the stored cursor and applied to the state and
// the disk. Entries that need content or touch local files in bulk wait in `pending` and are applied at
// the end of the pull: folders parents first, then files, then deletes children first.
//
// Nothing the server sends can make the engine act outside the synced root: every local item is reached
// through fsutil::Root, which refuses symbolic links on the way. A local failure while applying one entry
// fails that entry alone (a path error in the report) and the pull goes on.
#include <optional>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/report.hpp"
#include "error/result.hpp"
#include "fsutil/meta.hpp"
#include "state/records.hpp"
#include "wire/remote_file.hpp"

namespace engine::remote {

// Files above this size are streamed in chunk groups; downloads are batched up to this much content.
inline constexpr std::uint64_t kBatchBytes = std::uint64_t{64} << 20;
// Chunks fetched at once while streaming a large file.
inline constexpr std::size_t kStreamGroup = 16;
// Feed pages one pull reads; the next pass goes on from the stored cursor, so that a feed whose pages never
// end still leaves room for local changes and reports. A pull from cursor 0 (a device that has nothing yet)
// reads on to the feed's end, as a full resync does: its first pass brings the whole namespace.
inline constexpr std::size_t kPagesPerPull = 100;
// Feed pages a full resync reads before it gives up; it has to see the whole feed to find what is gone.
inline constexpr std::size_t kPagesPerResync = 10000;

// Reads the feed from the cursor in pages, applies every entry, then the pending ones.
Result<void> pull(Engine& engine, Report& report);
// Re-reads the whole feed from cursor 0; known files the server no longer lists become pending deletes.
Result<void> full_resync(Engine& engine, Report& report);
// Settles one feed entry in the state, or defers it into `pending`. An error ends the pull; a problem of
// the entry alone (an invalid path, a local failure) goes to the report's errors.
Result<void> apply_entry(Engine& engine, const wire::RemoteFile& entry, Report& report);
// The sorting step of apply_entry for an entry with a valid path; a local failure is returned.
Result<void> sort_entry(Engine& engine, const wire::RemoteFile& entry, Report& report);
// Moves a known item to the entry's new path, locally and in the state.
Result<void> apply_remote_move(Engine& engine, const state::FileRecord& row, std::string_view new_path, Report& report);
// Settles an entry that is this device's own commit coming back; whether it did.
Result<bool> adopt_own_commit(Engine& engine, const wire::RemoteFile& entry);

// Applies the pending entries; with `deletes_too` false, all but the deletes, which stay pending.
Result<void> process_pending(Engine& engine, Report& report, bool deletes_too = true);
// Applies at once the held-back deletes of the files recorded at or under `path` (but the file
// `except_id`), children first; whether there were any. A move onto a path whose file the server deleted
// just before (a replacing rename) then finds the place free instead of waiting for the end of the pull.
Result<bool> apply_deletes_within(Engine& engine, std::string_view path, std::string_view except_id,
                                  Report& report);
// Places the pending file and link entries: placeholders in on-demand mode, downloads otherwise.
Result<void> download_files(Engine& engine, const std::vector<wire::RemoteFile>& entries, Report& report);
// Writes the row of a file whose local content is the entry's version.
Result<void> record_download(Engine& engine, const wire::RemoteFile& entry, const fsutil::LocalMeta& meta);
// Writes the row of a folder that stands locally for the entry's version.
Result<void> record_folder(Engine& engine, const wire::RemoteFile& entry, const fsutil::LocalMeta& meta);

// The entry's blobs: its chunk list when it has one (even empty), else its hash, else nothing.
std::vector<std::string> blob_hashes(const wire::RemoteFile& entry);

// The row was committed and still describes the local item: same kind, and for a file or link the
// recorded size, times and inode (match_base), or else the same content.
Result<bool> unchanged_since_base(Engine& engine, const state::FileRecord& row, const fsutil::LocalMeta& meta);
// The BLAKE3 hex of the regular file at a sync path, read beneath the root.
Result<std::string> local_content_hash(const Engine& engine, std::string_view path);

}  // namespace engine::remote
