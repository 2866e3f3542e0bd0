#pragma once
// The sync engine of one namespace: its settings, the synced root and state folder, the state database, the
// shared records that other threads reach (wake-ups, pass lock) and the flags that the passes share.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/on_demand/placeholders.hpp"
#include "engine/options.hpp"
#include "engine/report.hpp"
#include "engine/wake.hpp"
#include "error/result.hpp"
#include "hash/chunk_ref.hpp"
#include "filter/filter.hpp"
#include "fsutil/fd.hpp"
#include "fsutil/meta.hpp"
#include "state/records.hpp"
#include "state/state.hpp"
#include "wire/remote_file.hpp"
#include "transport/http/transport.hpp"

namespace engine {

class Passes;
struct OpenedEngine;

// Where the sync thread delivers its results. The engine interface turns them into report JSON.
struct ReportSink {
  // One pass's result.
  std::function<void(const Result<Report>& result)> pass_result;
  // An error-only report with this text ("sync stopped: ..." when the thread ends on an error).
  std::function<void(const std::string& message)> error_text;
};

// The copy of the ignore rules that the file-system watcher reads; replaced whole on every reload.
struct SharedFilter {
  std::shared_mutex lock;
  filter::Filter filter;
};

class Engine {
 public:
  // Builds the engine over `root` and `state_dir` (both created when missing). The checks run in a fixed
  // order and the first failure ends construction.
  static Result<Engine> create(const std::filesystem::path& root, const std::filesystem::path& state_dir,
                               std::string_view name, std::shared_ptr<transport::Transport> transport,
                               Options options);

  // Builds the engine and the companions that the engine interface keeps in its handle.
  static Result<OpenedEngine> open(const std::filesystem::path& root, const std::filesystem::path& state_dir,
                             std::string_view name, std::shared_ptr<transport::Transport> transport,
                             Options options);

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;

  // --- The sync thread -----------------------------------------------------------------------------------

  // Runs the sync thread's loop until `stop` is set (ok) or a state database error ends it. `passes` runs
  // the full and targeted passes; the two-argument form (engine/engine_passes.hpp) runs the engine's own.
  Result<void> run(const std::atomic<bool>& stop, const ReportSink& sink, Passes& passes);
  Result<void> run(const std::atomic<bool>& stop, const ReportSink& sink);

  // --- Passes (the full and targeted passes live with the passes) ------------------------------------------

  Result<Report> run_once();
  Result<Report> targeted_pass(const std::vector<std::filesystem::path>& changed, bool pull);

  // --- Operations of the engine interface (engine/restore, engine/on_demand) ------------------------------

  // Makes an earlier version of a synced file current again and applies it locally.
  Result<wire::RemoteFile> restore(std::string_view path, std::uint64_t version);
  // Pulls, then writes the committed content of a synced file to `destination`; the record fetched.
  Result<state::FileRecord> fetch(std::string_view path, const std::filesystem::path& destination,
                                  const on_demand::FetchProgress& progress = {});

  // --- Shared pass steps --------------------------------------------------------------------------------

  // Reloads both copies of the ignore rules and asks for a full resync when the rules changed.
  Result<void> update_ignore_rules();
  // The report a pass starts from; the engine's pending report becomes empty.
  Report take_pending_report();
  // The signature of the built-in rules marker and both rule files.
  std::string rules_signature() const;
  // The engine's trash folder.
  std::filesystem::path trash_dir() const;
  // Moves the item at a sync path into a new entry of the trash.
  Result<void> move_to_trash(std::string_view path);
  // Marks conflicts resolved whose copy the user removed and whose removal was committed.
  Result<void> resolve_conflicts();
  // Blacklists a path with a growing retry delay and adds it to the report's errors.
  Result<void> record_failure(Report& report, std::string_view path, state::ErrorClass error_class,
                              std::string_view message, std::optional<std::uint64_t> size = std::nullopt,
                              std::optional<std::int64_t> mtime = std::nullopt);
  // The path waits for its blacklist retry deadline.
  bool waiting_for_retry(const std::vector<state::BlacklistEntry>& entries, std::string_view path) const;
  // The local rules file of this namespace.
  std::filesystem::path local_rules_path() const;
  // Removes the engine's own temporary files that a stop between writing and renaming left in the synced
  // folders, once they were not written to for an hour, or at once when `writers_gone` (no other engine of
  // this state is open, so whoever wrote them is gone): those the last full scan met when there is one
  // (`temporaries_seen`, then cleared), else those in every recorded folder. Only database errors are
  // returned.
  Result<void> remove_stale_temporaries(bool writers_gone = false);

  // --- The record ---------------------------------------------------------------------------------------

  std::filesystem::path root;       // canonical synced root
  std::filesystem::path state_dir;  // canonical state folder
  std::string name;                 // the namespace
  Options options;                  // feed_page_limit clamped
  std::string device_id;
  filter::Filter filter;  // the rules the passes use
  Report pending_report;  // results of work done between passes
  state::State state;
  std::shared_ptr<transport::Transport> transport;
  std::shared_ptr<SharedFilter> shared_filter;  // always replaced together with `filter`
  std::shared_ptr<Wake> wake;
  std::shared_ptr<std::mutex> pass_lock;
  bool case_insensitive = false;
  // An exclusive flock on the state folder's "sync/<namespace>.lock", held while the engine is open; not held
  // when another engine of the same state was open at creation.
  fsutil::UniqueFd open_lock;

  // Flags the passes share.
  bool local_rescan = false;         // the local tree must be scanned again
  bool resync_pending = false;       // the next pull re-reads the whole feed
  bool pulled = false;               // a pull happened in the current pass
  bool uploaded_since_pull = false;  // an upload happened since the last pull
  // The sync paths of the engine's own temporary files that the last full scan met (it reads every
  // folder anyway); none until a full scan ran.
  std::optional<std::vector<std::string>> temporaries_seen;

 private:
  explicit Engine(state::State state) : state(std::move(state)) {}
};

// A name the engine gives its temporary files (".vl-" or ".vl-case-", 32 lower-case hex digits, ".tmp").
bool is_own_temporary(std::string_view name);

// An engine together with the companions the engine interface keeps in its handle.
struct OpenedEngine {
  std::filesystem::path root;
  std::string device_id;
  std::string name;
  std::shared_ptr<transport::Transport> transport;
  std::shared_ptr<Wake> wake;
  std::shared_ptr<std::mutex> pass_lock;
  std::optional<Engine> engine;
  // A second connection to the engine's database, for the interface's own queries.
  state::State query;
  std::size_t download_workers = 4;
};

// The sync thread's body: runs the engine and, when it ends on an error, delivers "sync stopped: " and the
// error's text. Hands the engine back in every case.
Engine run_sync_thread(Engine engine, const std::atomic<bool>& stop, const ReportSink& sink, Passes& passes);

// The bodies of the two warm-up threads that the engine interface starts right after opening: one opens a
// connection to the sync API, the other one to the pack storage origin last used (meta "pack_origin").
// Both ignore the outcome.
void warm_api(transport::Transport& transport);
void warm_pack_origin(transport::Transport& transport, const std::string& origin);

// The record's committed content is `hash`: its base hash, with a committed version (not 0).
bool carries_committed_hash(const state::FileRecord& record, std::string_view hash);
// What a local file or link's metadata says of it against the copy its record was last in sync with.
// Size and modification time alone cannot tell: a file renamed over another brings its own size and
// time (but its own inode), and a rewrite may keep the size and put the time back (but the change time
// moves on, and user space cannot set it).
enum class BaseMatch {
  Same,       // kind, size, modification time, inode and change time as recorded
  NoCtime,    // all but the change time as recorded, and the record keeps none (written before it was kept)
  Different,  // anything else: only the content can tell
};
// `Row` is a state::FileRecord or a state::FileRow.
template <class Row>
BaseMatch match_base(const Row& row, const fsutil::LocalMeta& meta) {
  if (row.kind != meta.kind || !row.base_size || *row.base_size != meta.size || !row.base_mtime ||
      *row.base_mtime != meta.mtime || !row.inode || row.inode != meta.inode)
    return BaseMatch::Different;
  if (!row.base_ctime) return BaseMatch::NoCtime;
  return *row.base_ctime == meta.ctime ? BaseMatch::Same : BaseMatch::Different;
}
// Hashing succeeded and gave `hash`; a hashing failure never equals.
bool hash_equals(const Result<hash::Digest>& digest, std::string_view hash);

// The namespace as a double-quoted literal, with quotes, backslashes and control characters escaped.
std::string quote_name(std::string_view name);
// A namespace is 1 to 64 bytes of '0'-'9', 'a'-'z', '-' and '_'.
bool is_valid_name(std::string_view name);

}  // namespace engine
