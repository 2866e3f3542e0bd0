/*
 * Runs SQL over one SQLite connection, with compiled statements lent out of a cache and given back
 * to it. A Stmt takes the compiled form of its text when built, is bound, stepped and read, and
 * hands it back reset when destroyed, so a Stmt must be gone before its Db is. A failed open,
 * prepare, bind, step or exec throws DbError. Connections keeps one Db per thread, opened when the
 * thread first asks for it, and has the shared checkpointer watch it.
 */
#include "devserver/src/db.hpp"

#include <iostream>

namespace devserver {

// Members are initialized in the order the class declares them, so sql_ is set before take() reads
// it; it stays the key under which the statement goes back.
Stmt::Stmt(Db& owner, std::string_view sql) : owner_(owner), sql_(sql), db_(owner.db_), stmt_(owner.take(sql_)) {}

Stmt::~Stmt() {
  // The result is ignored: a reset only repeats the failure of the last step, which step() has
  // already thrown.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  owner_.give_back(sql_, stmt_);
}

Stmt& Stmt::bind(int index, const Value& value) {
  bind_with(index, value, SQLITE_TRANSIENT);
  return *this;
}

void Stmt::bind_borrowed(int index, const Value& value) { bind_with(index, value, SQLITE_STATIC); }

void Stmt::bind_with(int index, const Value& value, void (*lifetime)(void*)) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* s = std::get_if<std::string>(&value)) {
    // The explicit length keeps NUL bytes inside the text. An empty string still has a non-null
    // data() and so is bound as empty text, not as NULL.
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), lifetime, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&value)) {
    rc = sqlite3_bind_blob64(stmt_, index, b->bytes.data(), b->bytes.size(), lifetime);
  }
  if (rc != SQLITE_OK) throw DbError(std::string("bind: ") + sqlite3_errmsg(db_));
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A database still locked when the busy timeout runs out ends up here too.
  throw DbError(std::string("step: ") + sqlite3_errmsg(db_));
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::i64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::text(int col) const {
  // Fetch the pointer before the length: the call may convert the value to UTF-8, and the byte
  // count is that of the converted text.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), std::size_t(sqlite3_column_bytes(stmt_, col)))
           : std::string();
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Stmt::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}

std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  return p ? std::string(static_cast<const char*>(p), std::size_t(sqlite3_column_bytes(stmt_, col))) : std::string();
}

std::optional<std::string_view> Stmt::opt_bytes(int col) const {
  if (is_null(col)) return std::nullopt;
  // SQLite gives a null pointer for a zero-length blob; with length 0 that is a valid empty view,
  // distinct from the nullopt of a NULL column.
  const void* p = sqlite3_column_blob(stmt_, col);
  return std::string_view(static_cast<const char*>(p), std::size_t(sqlite3_column_bytes(stmt_, col)));
}

Db::Db(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. The handle is null when
    // SQLite could not allocate it.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw DbError("can't open " + path + ": " + msg);
  }
  // Writers on other threads' connections take turns; a large commit may hold the write lock for seconds.
  sqlite3_busy_timeout(db_, 60000);
  exec("PRAGMA journal_mode=WAL");
  // With the log, NORMAL syncs only at checkpoints: a crash of the process loses nothing, one of the system
  // at most the newest commits, and neither leaves the database damaged (OFF could).
  exec("PRAGMA synchronous=NORMAL");
  // SQLite keeps this setting per connection and leaves it off by default.
  exec("PRAGMA foreign_keys=ON");
  // The index on content hashes takes inserts at random places: a page cache that holds it and reads through
  // the shared mapping spare a read per insert. (Checkpoints: Connections.)
  exec("PRAGMA cache_size=-32768");
  exec("PRAGMA mmap_size=268435456");
}

Db::~Db() {
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

sqlite3_stmt* Db::take(const std::string& sql) {
  {
    std::lock_guard lock(idle_mutex_);
    if (auto it = idle_.find(sql); it != idle_.end()) {
      sqlite3_stmt* stmt = it->second;
      // Taken out of the cache while in use, so two live Stmts of the same text get separate
      // compiled statements. Both come back later, hence a multimap.
      idle_.erase(it);
      return stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw DbError(std::string("prepare: ") + sqlite3_errmsg(db_));
  }
  return stmt;
}

void Db::give_back(const std::string& sql, sqlite3_stmt* stmt) {
  // Text without any SQL, such as a lone comment, compiles to a null statement.
  if (stmt == nullptr) return;
  std::lock_guard lock(idle_mutex_);
  idle_.emplace(sql, stmt);
}

void Db::exec(std::string_view sql) {
  char* err = nullptr;
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string s(sql);
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw DbError(msg);
  }
}

void Db::run(std::string_view sql, std::initializer_list<Value> params) {
  Stmt st = prepare(sql);  // reset and cleared before `params` go
  // SQLite numbers parameters from 1: the first of `params` is ?1.
  int i = 1;
  for (const auto& p : params) st.bind_borrowed(i++, p);
  while (st.step()) {
  }
}

Connections::Connections(std::string path)
    : path_(std::move(path)), checkpointer_(kCheckpointFrames, [](const std::string& why) {
        std::cerr << "devserver: " << why << '\n';
      }) {}

Db& Connections::local() {
  std::lock_guard lock(mutex_);
  // Entries are not removed when a thread ends; a later thread that is given the same id takes
  // over the connection. The returned reference stays valid as the map grows, since each Db has
  // its own allocation.
  auto& slot = open_[std::this_thread::get_id()];
  if (!slot) {
    // If opening throws, the slot stays empty and the thread's next call tries again.
    slot = std::make_unique<Db>(path_);
    checkpointer_.watch(slot->handle());
  }
  return *slot;
}

}  // namespace devserver
