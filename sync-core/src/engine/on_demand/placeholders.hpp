#pragma once
// Files fetched on demand: moving a synced file between placeholder and materialized form, and writing a
// committed version's content to any destination.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/remote/fetch.hpp"
#include "error/result.hpp"
#include "state/records.hpp"
#include "state/state.hpp"
#include "wire/remote_file.hpp"

namespace engine::on_demand {

// What materializing needs between its two locked steps: the committed record as read and a fresh
// temporary path beside the file's local path, where the caller writes the fetched content.
struct MaterializeTarget {
  state::FileRecord record;
  std::filesystem::path temp_path;
};

// A short-lived view for one operation: the synced root and a connection to the namespace's database.
class Placeholders {
 public:
  Placeholders(std::filesystem::path root, state::State& state) : root_(std::move(root)), state_(state) {}

  // The committed file record of `path`.
  Result<state::FileRecord> fetchable(std::string_view path);
  // None when the file is on disk already; else the record and where to write its content.
  Result<std::optional<MaterializeTarget>> materialize_target(std::string_view path);
  // Moves the fetched content at `temp_path` into place, provided neither the row nor the local path
  // changed meanwhile; returns the rewritten row. The temporary file is removed on every refusal.
  Result<state::FileRecord> install(const state::FileRecord& record, const std::filesystem::path& temp_path);
  // Turns a materialized, unchanged, up-to-date file back into a placeholder. A file that some process has
  // open for writing, or mapped writable, stays (a pending error, as for local changes).
  Result<void> evict(std::string_view path);
  // Lets the deletion of a placeholder reach the server at the next pass.
  Result<void> delete_placeholder(std::string_view path);

  // For tests of evict's race guard: called after the content checks (Checked) and after the final check,
  // just before the file is moved aside (Moving), so that a test can write to the file there.
  enum class EvictStage { Checked, Moving };
  std::function<void(EvictStage)> evict_hook;
  // For tests of the writer check: stands in for taking the read lease on the moved-aside file (0 or the
  // errno value); the lease, when taken, is released at once.
  std::function<int(int fd)> read_lease;

 private:
  std::filesystem::path local(std::string_view path) const;

  std::filesystem::path root_;
  state::State& state_;
};

// Fetches one group of blobs (at most 16): the verified bytes of each found, by hash.
using FetchBlobs = remote::FetchGroup;
// The versions of a file on the server, for finding a large version's chunk list.
using FetchVersions = std::function<Result<std::vector<wire::FileVersion>>(std::string_view file_id)>;

// Blobs are asked for this many at a time, so memory holds at most one group.
inline constexpr std::size_t kBlobGroup = 16;
// Files up to this size are a single blob named by the whole-file hash.
inline constexpr std::uint64_t kSingleBlobMax = 4'194'304;

// Told as a fetch's content comes in, so that it can be read before the fetch ends: the first `bytes` bytes of
// `file` (the temporary file being written, which the final rename makes the destination, same inode) are
// written, each of their blobs checked against its hash; `whole` once all of the content is, and matched the
// file's hash too. The last group is told only with the whole. False stops the fetch, which fails (ECANCELED).
using FetchProgress = std::function<bool(const std::filesystem::path& file, std::uint64_t bytes, bool whole)>;

// Writes the content of the record's base version to `destination` (verified against its base hash,
// through a temporary file and one rename) and returns the blob hashes used.
Result<std::vector<std::string>> fetch_record(const FetchBlobs& fetch_blobs, const FetchVersions& versions,
                                              const state::FileRecord& record,
                                              const std::optional<std::vector<std::string>>& known,
                                              const std::filesystem::path& destination,
                                              const FetchProgress& progress = {});
// The same through the server: blobs by the remote side's blob download with `workers` workers.
Result<std::vector<std::string>> fetch_record(transport::Transport& transport, std::string_view ns,
                                              std::size_t workers, const state::FileRecord& record,
                                              const std::optional<std::vector<std::string>>& known,
                                              const std::filesystem::path& destination,
                                              const FetchProgress& progress = {});

}  // namespace engine::on_demand
