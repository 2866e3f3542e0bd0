#pragma once
// The content step: a scanned item's hash, chunk list and, for small items, its bytes.
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/engine.hpp"
#include "engine/local/change.hpp"
#include "error/result.hpp"
#include "scan/scan.hpp"
#include "state/records.hpp"

namespace engine::local {

// The content of a scanned entry read from `local_path`; Io errors ("directories have no content", read
// and hashing failures). Small files are read up to INLINE_MAX + 1 bytes, so a file that grew since the
// scan yields more bytes than scanned instead of being read whole.
Result<Content> content_of(Engine& engine, const std::filesystem::path& local_path, const scan::LocalEntry& entry);
// The same for a sync path under the engine's root.
Result<Content> content_of_path(Engine& engine, std::string_view path, const scan::LocalEntry& entry);

// The content of a scanned entry, confirmed by a fresh look at the file. None ("skip") when the file
// vanished, changed while it was read (local_rescan is set), or could not be read (recorded as a path
// failure). Fails only on a state database error while recording.
Result<std::optional<Content>> hash_for_upload(Engine& engine, const scan::LocalEntry& entry, Report& report);

// Lets go of the bytes of a regular file's inline content until its batch is sent (read_at_send).
void release_inline(Change& change);
// Reads the let-go bytes back. False when the file no longer holds exactly the hashed content (changed,
// grown, gone or unreadable): the change must not be sent, and the next detection looks at it again.
bool read_back_inline(Change& change);

// The item's own metadata; none when it is absent: missing (ENOENT), or a file stands where a folder of
// the path should be (ENOTDIR). Every other failure is an error, never taken for absence.
Result<std::optional<fsutil::LocalMeta>> stat_if_present(const std::filesystem::path& path);

}  // namespace engine::local
