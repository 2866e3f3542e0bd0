#include "state/state.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace state {

namespace {

// Tables are created in this order on every open; existing ones are left as they are.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS files (
  path TEXT PRIMARY KEY,
  file_id TEXT,
  kind TEXT NOT NULL,
  inode INTEGER,
  base_hash TEXT,
  base_version INTEGER NOT NULL DEFAULT 0,
  base_mtime INTEGER,
  base_size INTEGER,
  remote_version INTEGER NOT NULL DEFAULT 0,
  remote_hash TEXT
);
CREATE INDEX IF NOT EXISTS files_by_id ON files (file_id);
CREATE TABLE IF NOT EXISTS cursor (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  seq INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS hash_cache (
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  hash TEXT NOT NULL,
  chunks TEXT,
  PRIMARY KEY (inode, size, mtime)
);
CREATE TABLE IF NOT EXISTS blacklist (
  path TEXT PRIMARY KEY,
  error_class TEXT NOT NULL,
  retry_count INTEGER NOT NULL,
  next_retry_at INTEGER NOT NULL,
  last_error TEXT NOT NULL,
  size INTEGER,
  mtime INTEGER
);
CREATE TABLE IF NOT EXISTS conflicts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  kind TEXT NOT NULL,
  copy_path TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  resolved INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS device (
  id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pending (
  file_id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  entry TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tombstones (
  path TEXT PRIMARY KEY,
  file_id TEXT NOT NULL,
  deleted_at INTEGER NOT NULL,
  seq INTEGER
);
-- Files that the engine made read-only because their scope is not writable, with the permission bits
-- they had before, so that the engine only ever undoes its own marks.
CREATE TABLE IF NOT EXISTS read_only (
  file_id TEXT PRIMARY KEY,
  mode INTEGER NOT NULL
);
-- Files that the server has at paths which the shared ignore rules exclude; each is committed as a
-- delete. `denied` marks one whose delete the server refused (no write access), which is left alone
-- until its version changes.
CREATE TABLE IF NOT EXISTS leaving (
  file_id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  kind TEXT NOT NULL,
  version INTEGER NOT NULL,
  denied INTEGER NOT NULL DEFAULT 0
);
-- The change log: the last CHANGE_LOG_RETAIN changes of the synced tree in order. `seq` is local to
-- this database and is not the server's feed sequence.
CREATE TABLE IF NOT EXISTS changes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  file_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  old_path TEXT
);
-- Content that this device sent for a path in a commit or confirm whose reply has not arrived; only
-- the newest few per path remain, and they are dropped once one is committed.
CREATE TABLE IF NOT EXISTS in_flight (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  inode INTEGER,
  UNIQUE (path, hash)
);
-- What the change log last saw of each synced file, to diff the next pass against.
CREATE TABLE IF NOT EXISTS change_view (
  file_id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  sig TEXT NOT NULL
);
-- The chunk list (a JSON array) of the last version of each chunked file recorded from the server, so
-- that fetching it needs no `versions` call; only an exact (version, hash) match is used, and a deleted
-- file's row is left in place.
CREATE TABLE IF NOT EXISTS chunk_lists (
  file_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  hash TEXT NOT NULL,
  chunks TEXT NOT NULL
);
-- Holds its one row while the file records may differ from change_view: every write to files that can
-- change what the change log diffs puts it there, and the log's diff takes it away. A pass that changed
-- nothing then needs no diff.
CREATE TABLE IF NOT EXISTS change_log_due (
  id INTEGER PRIMARY KEY CHECK (id = 0)
);
)sql";

// The triggers that keep change_log_due; created, with the row, by the open that finds them missing, so
// that writes made before they existed are diffed too. A write that leaves the path and the signature's
// columns as they were (put_file replacing a row with itself but for its inode or mtime) is no change.
constexpr const char* CHANGE_LOG_TRIGGERS = R"sql(
CREATE TRIGGER files_due_on_insert BEFORE INSERT ON files
  WHEN NOT EXISTS (SELECT 1 FROM files o WHERE o.path = NEW.path AND o.file_id IS NEW.file_id
                   AND o.kind IS NEW.kind AND o.base_version IS NEW.base_version
                   AND o.base_hash IS NEW.base_hash AND o.base_size IS NEW.base_size)
  BEGIN INSERT OR IGNORE INTO change_log_due (id) VALUES (0); END;
CREATE TRIGGER files_due_on_delete AFTER DELETE ON files
  BEGIN INSERT OR IGNORE INTO change_log_due (id) VALUES (0); END;
CREATE TRIGGER files_due_on_update AFTER UPDATE OF path, file_id, kind, base_version, base_hash, base_size ON files
  WHEN OLD.path IS NOT NEW.path OR OLD.file_id IS NOT NEW.file_id OR OLD.kind IS NOT NEW.kind
       OR OLD.base_version IS NOT NEW.base_version OR OLD.base_hash IS NOT NEW.base_hash
       OR OLD.base_size IS NOT NEW.base_size
  BEGIN INSERT OR IGNORE INTO change_log_due (id) VALUES (0); END;
INSERT OR IGNORE INTO change_log_due (id) VALUES (0);
)sql";

struct Migration {
  const char* table;
  const char* column;
  const char* declaration;
};

// Columns added after their table was first shipped; older databases gain them on open.
constexpr Migration MIGRATIONS[] = {
    {"files", "materialized", "INTEGER NOT NULL DEFAULT 1"},
    // Cached hashes from before it existed have no change time and never match, so they are rehashed.
    {"hash_cache", "ctime", "INTEGER"},
    // Rows from before these existed read as absent: such a record is taken as it stands once its file
    // still has the recorded inode, size and modification time, and gets the change time then.
    {"files", "base_ctime", "INTEGER"},
    {"in_flight", "ctime", "INTEGER"},
};

Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db);
  return {};
}

Result<bool> has_change_log_triggers(sqlite3* db) {
  Statement found = VL_TRY(
      Statement::prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'files_due_on_insert'"));
  VL_CHECK(found.bind());
  return found.step();
}

// Looked for first without the write lock, which an open of a tracked database then never takes; made in
// one immediate transaction, so that of two opens racing only one creates them.
Result<void> create_change_log_triggers(sqlite3* db) {
  if (VL_TRY(has_change_log_triggers(db))) return {};
  VL_CHECK(exec(db, "BEGIN IMMEDIATE"));
  Result<void> made = [&]() -> Result<void> {
    if (VL_TRY(has_change_log_triggers(db))) return {};
    return exec(db, CHANGE_LOG_TRIGGERS);
  }();
  if (made.ok()) made = exec(db, "COMMIT");
  if (!made.ok()) (void)exec(db, "ROLLBACK");
  return made;
}

}  // namespace

Result<void> create_schema(sqlite3* db) {
  VL_CHECK(exec(db, SCHEMA));
  for (const Migration& m : MIGRATIONS) {
    Statement columns = VL_TRY(Statement::prepare(db, std::string("SELECT name FROM pragma_table_info('") +
                                                          m.table + "')"));
    VL_CHECK(columns.bind());
    bool present = false;
    while (!present && VL_TRY(columns.step())) present = VL_TRY(columns.text(0)) == m.column;
    if (present) continue;
    std::string alter = std::string("ALTER TABLE ") + m.table + " ADD COLUMN " + m.column + " " + m.declaration;
    VL_CHECK(exec(db, alter.c_str()));
  }
  return create_change_log_triggers(db);
}

// Opens the connection with `flags` and sets its busy timeout first, so that whatever runs next also waits
// for another handle's write instead of failing at once.
Result<State> State::connect(const std::filesystem::path& path, int flags, Options options) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    error::Error e = db ? sqlite_error(db) : sqlite_error(rc);
    sqlite3_close(db);
    return e;
  }
  State state(db, std::move(options));
  rc = sqlite3_busy_timeout(db, static_cast<int>(state.options_.busy_timeout.count()));
  if (rc != SQLITE_OK) return sqlite_error(db);
  return state;
}

Result<State> State::open(const std::filesystem::path& path, Options options) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return error::Error::io(ec.value());
  }
  State state = VL_TRY(connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, std::move(options)));
  VL_CHECK(exec(state.db_, "PRAGMA main.journal_mode = WAL"));
  VL_CHECK(exec(state.db_, "PRAGMA main.synchronous = NORMAL"));
  VL_CHECK(create_schema(state.db_));
  // At the mark SQLite itself checkpoints at, but off the thread that commits.
  constexpr int kCheckpointFrames = 1000;
  state.checkpointer_ = std::make_unique<Checkpointer>(kCheckpointFrames, [](const std::string& why) {
    std::fprintf(stderr, "sync-core: %s\n", why.c_str());
  });
  state.checkpointer_->watch(state.db_);
  return state;
}

Result<State> State::open_read_only(const std::filesystem::path& path, Options options) {
  return connect(path, SQLITE_OPEN_READONLY, std::move(options));
}

State::State(sqlite3* db, Options options)
    : db_(db), options_(std::move(options)), statements_(std::make_unique<StatementCache>(db)) {}

State::State(State&& other) noexcept
    : db_(other.db_),
      options_(std::move(other.options_)),
      statements_(std::move(other.statements_)),
      checkpointer_(std::move(other.checkpointer_)) {
  other.db_ = nullptr;
}

State& State::operator=(State&& other) noexcept {
  if (this != &other) {
    statements_.reset();
    checkpointer_.reset();
    sqlite3_close(db_);
    db_ = other.db_;
    options_ = std::move(other.options_);
    statements_ = std::move(other.statements_);
    checkpointer_ = std::move(other.checkpointer_);
    other.db_ = nullptr;
  }
  return *this;
}

State::~State() {
  statements_.reset();  // its statements are finalized before the connection closes
  checkpointer_.reset();  // and the last checkpoint is over
  sqlite3_close(db_);
}

Result<std::uint64_t> State::execute(std::string_view sql, std::string_view value) { return run(sql, value); }

Result<std::uint64_t> State::execute_with_i64(std::string_view sql, std::int64_t value) { return run(sql, value); }

Result<void> State::control(const char* statement) {
  if (options_.fault) {
    if (std::optional<error::Error> injected = options_.fault(statement)) return *std::move(injected);
  }
  return exec(db_, statement);
}

template <class T, class Body>
Result<T> State::immediate(Body body) {
  VL_CHECK(control("BEGIN IMMEDIATE"));
  Result<T> result = body();
  if (result.ok()) {
    Result<void> committed = control("COMMIT");
    if (committed.ok()) return result;
    result = std::move(committed).error();
  }
  // A failed COMMIT can leave the transaction open; roll it back so the connection (and the write lock)
  // is free again. The rollback's own error, if any, is not the one worth reporting.
  (void)exec(db_, "ROLLBACK");
  return result;
}

Result<std::uint64_t> State::update_change_log() {
  return immediate<std::uint64_t>([&] { return record_changes(); });
}

Result<void> State::in_transaction(const std::function<Result<void>()>& body) { return immediate<void>(body); }

Result<void> State::reading(const std::function<Result<void>()>& body) {
  VL_CHECK(exec(db_, "BEGIN"));
  Result<void> result = body();
  // Ending a transaction that wrote nothing cannot fail for want of a lock; should it fail anyway, the
  // rollback frees the connection.
  if (Result<void> ended = exec(db_, "COMMIT"); !ended.ok()) {
    (void)exec(db_, "ROLLBACK");
    if (result.ok()) result = std::move(ended);
  }
  return result;
}

Result<void> State::record_in_flight(std::span<const InFlight> batch) {
  return immediate<void>([&]() -> Result<void> {
    for (const InFlight& record : batch) VL_CHECK(put_in_flight(record));
    return {};
  });
}

}  // namespace state
