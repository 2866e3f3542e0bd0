#pragma once
// What the remote side and the commit replies share once an entry has been applied: closing a pending
// entry with its outcome, moving local work aside as a conflict copy, spotting and diverting letter-case
// clashes, and mirroring the server's read-only flag in a file's write bits.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "engine/report.hpp"
#include "error/result.hpp"
#include "state/records.hpp"
#include "wire/remote_file.hpp"

namespace engine {

// Closes one pending entry. Success removes its pending row (up to its seq) and its blacklist row; any
// failure but a database error blacklists the path (Permission for an HTTP 403, else Transient) and
// reports it, and the entry stays pending for a later retry. Only a database error is returned.
Result<void> finish_pending(Engine& engine, const wire::RemoteFile& entry, const Result<void>& outcome,
                            Report& report);

// Moves the local item at `path` aside to its "conflicted copy" name, forgets the rows at and under the
// path, records the conflict, reports the copy and asks for a local rescan. Returns the copy's sync path.
Result<std::string> make_conflict_copy(Engine& engine, std::string_view path, state::ConflictKind kind,
                                       Report& report);

// A component of a sync path that exists locally only in another letter case.
struct CaseClash {
  std::size_t index = 0;      // of the component, counting from 0 at the root
  std::string existing_name;  // the local name that differs only in letter case
};

// On a case-insensitive volume: the first component of `path` that is missing locally but has a variant
// in another letter case. None on a case-sensitive volume, when every component exists, or when a folder
// cannot be read.
std::optional<CaseClash> find_case_clash(const Engine& engine, std::string_view path);

// Records a "case_clash" conflict for the entry (once per path) and returns the name to place it under
// instead, or none when the clash lies in a parent folder.
Result<std::optional<std::string>> divert_case_clash(Engine& engine, const wire::RemoteFile& entry,
                                                     const CaseClash& clash, Report& report);

// Removes a file's write bits while the server marks it read-only, remembering its mode, and puts them
// back once it no longer is. File-system failures are ignored; only database errors are returned.
Result<void> sync_read_only(Engine& engine, const wire::RemoteFile& entry);
// Puts back the write bits that the engine removed from the file, if it did.
Result<void> restore_write_access(Engine& engine, std::string_view file_id, std::string_view path);

// The text in lower case (Unicode rules), for comparing names that may differ only in letter case.
std::string fold_case(std::string_view text);

}  // namespace engine
