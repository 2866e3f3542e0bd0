#pragma once
// The state database of one namespace: one SQLite connection, its schema, and every query of the
// state store. A State is used by one thread at a time (the connection runs without SQLite's mutex).
// Statement texts are compiled once per connection and kept for their next use.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "state/checkpointer.hpp"
#include "state/records.hpp"
#include "state/statement.hpp"
#include "wire/remote_file.hpp"

namespace state {

// One record of `files` while it is read: the facts that tell whether a local item is as recorded, read in
// place without copying its texts (valid only during the call that hands it over); `record` reads the
// whole record.
struct FileRow {
  std::string_view path;
  std::optional<std::string_view> file_id;
  wire::Kind kind = wire::Kind::File;
  std::optional<std::uint64_t> inode;
  std::uint64_t base_version = 0;
  std::optional<std::int64_t> base_mtime;
  std::optional<std::uint64_t> base_size;
  bool materialized = true;
  std::optional<std::int64_t> base_ctime;
  const Statement* row = nullptr;

  Result<FileRecord> record() const;
};

struct Options {
  // How long a statement waits for another connection's write lock before failing.
  std::chrono::milliseconds busy_timeout{5000};
  // Test hook: consulted before the transaction statements "BEGIN IMMEDIATE" and "COMMIT"; an error it
  // returns stands in for running the statement.
  std::function<std::optional<error::Error>(std::string_view statement)> fault = nullptr;
};

// Runs the schema batch and the migration list on an open connection.
Result<void> create_schema(sqlite3* db);

class State {
 public:
  // Opens or creates the database at `path` (creating missing parent folders) and brings its schema up
  // to date.
  static Result<State> open(const std::filesystem::path& path, Options options = {});
  // Opens an existing database for reading only: nothing is created, migrated or written.
  static Result<State> open_read_only(const std::filesystem::path& path, Options options = {});

  State(State&& other) noexcept;
  State& operator=(State&& other) noexcept;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // --- Statements -------------------------------------------------------------------------------------

  // Runs one statement that changes rows, with `value` bound as ?1; yields the number of rows changed.
  Result<std::uint64_t> execute(std::string_view sql, std::string_view value);
  Result<std::uint64_t> execute_with_i64(std::string_view sql, std::int64_t value);

  // Runs one statement that changes rows with the values bound to ?1, ?2, ...
  template <class... Args>
  Result<std::uint64_t> run(std::string_view sql, const Args&... args) {
    Statement stmt = VL_TRY(statements_->take(sql));
    VL_CHECK(stmt.bind(args...));
    return stmt.run();
  }

  // Runs a query and maps its first row with `map` (Statement -> Result<T>); no row is none.
  template <class Map, class... Args>
  auto query_row(std::string_view sql, Map map, const Args&... args)
      -> Result<std::optional<typename std::invoke_result_t<Map, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Map, const Statement&>::value_type;
    Statement stmt = VL_TRY(statements_->take(sql));
    VL_CHECK(stmt.bind(args...));
    if (!VL_TRY(stmt.step())) return std::optional<T>();
    return std::optional<T>(VL_TRY(map(static_cast<const Statement&>(stmt))));
  }

  // Runs a query and hands every row to `each` (Statement -> Result<void>), stopping at its first error.
  template <class Each, class... Args>
  Result<void> query_each(std::string_view sql, Each each, const Args&... args) {
    Statement stmt = VL_TRY(statements_->take(sql));
    VL_CHECK(stmt.bind(args...));
    while (VL_TRY(stmt.step())) VL_CHECK(each(static_cast<const Statement&>(stmt)));
    return {};
  }

  // --- Transactions -----------------------------------------------------------------------------------

  // Appends the changes of the synced tree since the last recording to the change log, in one
  // immediate transaction; yields the number of rows appended.
  Result<std::uint64_t> update_change_log();
  // Records the content sent for one commit batch, in one immediate transaction. The upload passes one
  // record for every change of the batch that is not a delete and has content and local metadata.
  Result<void> record_in_flight(std::span<const InFlight> batch);
  // Runs `body` (state writes only, no waiting on anything else) inside one immediate transaction: all of
  // it or, on a failure, none of it.
  Result<void> in_transaction(const std::function<Result<void>()>& body);
  // Runs `body` (state reads only) inside one read transaction: its queries see one snapshot and take the
  // database's locks once, not once each.
  Result<void> reading(const std::function<Result<void>()>& body);

  // --- File records -----------------------------------------------------------------------------------

  Result<void> put_file(const FileRecord& record);
  Result<void> delete_file(std::string_view path);
  // Removes the record at the path and every record under it (no tombstones).
  Result<void> delete_tree(std::string_view path);
  // Removes the path (or, with `subtree`, the path and everything under it), leaving a tombstone for
  // every removed row that has a file id.
  Result<void> bury(std::string_view path, bool subtree, std::int64_t deleted_at, std::optional<std::uint64_t> seq);
  // Moves the records at and under `old_path` to `new_path`, and the unresolved conflicts with them.
  Result<void> rebase_within(std::string_view old_path, std::string_view new_path);
  Result<std::optional<FileRecord>> file(std::string_view path);
  Result<std::optional<FileRecord>> file_by_id(std::string_view file_id);
  // Of the record file_by_id finds, what tells whether a feed entry of the file is already applied, in one
  // query: its path and base version, whether an entry of the file waits in `pending`, whether the file
  // has a read-only mark.
  struct IdState {
    std::string path;
    std::uint64_t base_version = 0;
    bool pending = false;
    bool read_only_mark = false;
  };
  Result<std::optional<IdState>> id_state(std::string_view file_id);
  Result<std::vector<FileRecord>> files_within(std::string_view path);
  Result<std::unordered_map<std::string, FileRecord>> all_files();
  // Hands every record to `each` without holding them all, stopping at its first error.
  Result<void> each_file(const std::function<Result<void>(FileRecord)>& each);
  // Hands every record to `each` as it is read, in no particular order, stopping at its first error.
  Result<void> each_file_row(const std::function<Result<void>(const FileRow&)>& each);
  // The paths of the folder records, without reading the other records.
  Result<std::vector<std::string>> folder_paths();
  // The direct children of a directory path ("" for the root), ordered bytewise by path.
  Result<std::vector<FileRecord>> children(std::string_view dir);
  Result<bool> has_placeholders();
  // (number of file rows, number of pending rows)
  Result<std::pair<std::uint64_t, std::uint64_t>> counts();
  // Local changes the server does not have yet: uploads in flight and paths never committed.
  Result<std::uint64_t> uncommitted_local_changes();

  // --- Bookkeeping ------------------------------------------------------------------------------------

  Result<std::uint64_t> cursor();
  Result<std::optional<std::string>> meta(std::string_view key);
  Result<void> set_meta(std::string_view key, std::string_view value);
  Result<void> set_device(std::string_view id);

  // Holds back a server entry for later, stored as its JSON text. A stored entry of the same file id is
  // replaced only by one with an equal or higher feed seq.
  Result<void> put_pending(const wire::RemoteFile& entry);
  Result<bool> has_pending(std::string_view file_id);
  // Removes the held-back entry of the file id unless a newer one (higher seq) was stored meanwhile.
  Result<void> delete_pending(std::string_view file_id, std::uint64_t seq);
  // The held-back entries in seq order; a stored text that does not read as an entry is skipped.
  Result<std::vector<wire::RemoteFile>> pending();
  Result<std::uint64_t> pending_count();

  Result<void> put_tombstone(std::string_view path, std::string_view file_id, std::int64_t deleted_at,
                             std::optional<std::uint64_t> seq);
  Result<std::optional<std::string>> tombstone(std::string_view path);

  // Records a leaving file; a refused delete stays marked until the version changes.
  Result<void> put_leaving(std::string_view file_id, std::string_view path, wire::Kind kind, std::uint64_t version);
  Result<void> drop_leaving(std::string_view file_id);
  // Every leaving file still to be committed as a delete (not marked denied).
  Result<std::vector<LeavingEntry>> leaving();

  Result<void> add_conflict(std::string_view path, ConflictKind kind, std::string_view copy_path,
                            std::int64_t created_at);
  // The unresolved conflicts, oldest first.
  Result<std::vector<Conflict>> conflicts();

  Result<void> put_blacklist(const BlacklistEntry& entry);
  Result<void> clear_blacklist(std::string_view path);
  Result<std::vector<BlacklistEntry>> blacklist();

  Result<std::optional<std::uint32_t>> read_only_mark(std::string_view file_id);
  Result<void> set_read_only_mark(std::string_view file_id, std::uint32_t mode);

  // --- Change log -------------------------------------------------------------------------------------

  // Diffs the file records against what the log last saw and appends the changes. Runs inside the
  // transaction of update_change_log.
  Result<std::uint64_t> record_changes();
  Result<std::uint64_t> change_anchor();
  Result<ChangeLogPage> changes_since(std::uint64_t since);
  Result<void> trim_change_log();
  // The highest seq that trimming deleted; 0 when none or unreadable.
  Result<std::uint64_t> changes_trimmed();

  // --- Content caches and in-flight records -----------------------------------------------------------

  // Remembers the content hash of a local file; any older row of the same inode is dropped, since its
  // change time can never match again.
  Result<void> cache_hash(const HashKey& key, std::string_view hash, std::optional<std::string_view> chunks);
  Result<std::optional<CachedHash>> cached_hash(const HashKey& key);
  // Drops cached hashes whose inode no longer belongs to a synced file; yields the number dropped.
  Result<std::uint64_t> prune_hash_cache();

  Result<void> put_chunk_list(std::string_view file_id, std::uint64_t version, std::string_view hash,
                              const std::vector<std::string>& chunks);
  // The chunk list recorded for exactly this version and content hash; an unreadable or empty stored
  // list reads as none.
  Result<std::optional<std::vector<std::string>>> chunk_list(std::string_view file_id, std::uint64_t version,
                                                             std::string_view hash);

  Result<void> put_in_flight(const InFlight& record);
  Result<std::optional<InFlight>> in_flight(std::string_view path, std::string_view hash);
  Result<void> clear_in_flight(std::string_view path);

 private:
  State(sqlite3* db, Options options);
  static Result<State> connect(const std::filesystem::path& path, int flags, Options options);
  // Runs "BEGIN IMMEDIATE", then `body`, then "COMMIT"; a failure after BEGIN rolls back, so the
  // connection is never left inside a transaction.
  template <class T, class Body>
  Result<T> immediate(Body body);
  Result<void> control(const char* statement);
  // each_file over the records that a fixed condition of this store's own selects (and orders, when it
  // ends in ORDER BY).
  Result<void> each_file_where(std::string_view where, const std::function<Result<void>(FileRecord)>& each);

  sqlite3* db_ = nullptr;
  Options options_;
  std::unique_ptr<StatementCache> statements_;  // every statement of the templates above, compiled once
  std::unique_ptr<Checkpointer> checkpointer_;  // of a handle that writes
};

}  // namespace state
