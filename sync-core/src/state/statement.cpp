/*
 * Wraps prepared SQLite statements in move-only handles and keeps compiled ones for reuse by their
 * text. A handle comes from Statement::prepare or StatementCache::take, has its values bound, is
 * stepped, and is read column by column after a step that returned true. Destroying it finalizes
 * the statement, or puts a cached one back on the idle list of its text. Failures come back as
 * error values carrying a primary SQLite result code.
 */
#include "state/statement.hpp"

#include <cctype>

namespace state {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// True when `rest` holds only blanks and SQL comments.
bool only_blanks_and_comments(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    // std::isspace is undefined for negative values, which a plain char can hold for bytes above
    // 0x7F.
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      // A line comment with no newline after it runs to the end of the text.
      std::size_t end = rest.find('\n', i);
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      std::size_t end = rest.find("*/", i + 2);
      if (end == std::string_view::npos) return true;  // SQLite treats an open comment as ending the text
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

error::Error sqlite_error(sqlite3* db) {
  // The low byte of an extended code is its primary code: 2067 (a unique constraint) becomes 19
  // (SQLITE_CONSTRAINT). The message belongs to the connection, so read it before another call on
  // db replaces it.
  return error::Error::state(sqlite3_extended_errcode(db) & 0xff, sqlite3_errmsg(db));
}

error::Error sqlite_error(int code) { return error::Error::state(code & 0xff, sqlite3_errstr(code)); }

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return sqlite_error(db);
  // Owning the statement from here on means the refusals below finalize it. A text of only blanks
  // or comments compiles without error but gives a null stmt.
  Statement statement(db, stmt);
  if (stmt == nullptr) return error::Error::state(SQLITE_MISUSE, "the statement text holds no statement");
  // tail points into sql just past the first statement. "SELECT 1; -- x" leaves " -- x" and
  // passes; "SELECT 1; SELECT 2" leaves " SELECT 2" and is refused, as is a second semicolon.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_blanks_and_comments(rest)) {
    return error::Error::state(SQLITE_MISUSE, "the statement text holds more than one statement");
  }
  return statement;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    this->~Statement();
    db_ = other.db_;
    stmt_ = other.stmt_;
    home_ = other.home_;
    // A null stmt_ makes the source's destructor do nothing, so the statement keeps a single
    // owner.
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (home_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset ends the statement's read of the database; the bindings go so that no text is held.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  home_->push_back(stmt_);
}

StatementCache::~StatementCache() {
  // Only idle statements are listed here. One still in use points at a list inside this map, so it
  // must be destroyed before the cache.
  for (auto& [sql, stmts] : idle_)
    for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
}

Result<Statement> StatementCache::take(std::string_view sql) {
  auto it = idle_.find(sql);
  // The lookup works on the view, so a string is built only for a new text. A text that then fails
  // to compile leaves an empty list behind.
  if (it == idle_.end()) it = idle_.emplace(std::string(sql), std::vector<sqlite3_stmt*>()).first;
  // References to unordered_map values survive rehashing, so statements can keep this address
  // while other texts are added.
  std::vector<sqlite3_stmt*>& idle = it->second;
  if (!idle.empty()) {
    sqlite3_stmt* stmt = idle.back();
    // Removed while in use, so a second take of the same text finds the list empty and compiles
    // its own. Both end up in the list afterwards.
    idle.pop_back();
    return Statement(db_, stmt, &idle);
  }
  Statement fresh = VL_TRY(Statement::prepare(db_, sql));
  // prepare leaves home_ null; without this the destructor would finalize the statement instead of
  // keeping it for reuse.
  fresh.home_ = &idle;
  return fresh;
}

Result<void> Statement::reset_for(int count) {
  // SQLite refuses to bind a statement that is in the middle of a run. The return value only
  // repeats the failure of an earlier step, so it is ignored.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // This is the highest parameter index, not the number of places used: "VALUES (?1, ?1)" takes
  // one value.
  int wanted = sqlite3_bind_parameter_count(stmt_);
  if (wanted != count) {
    return error::Error::state(SQLITE_RANGE, "wrong number of parameters: the statement takes " +
                                                 std::to_string(wanted) + ", " + std::to_string(count) +
                                                 " given");
  }
  return {};
}

Result<void> Statement::bind_one(int i, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) return sqlite_error(db_);
  return {};
}

Result<void> Statement::bind_one(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // step.
  if (sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return sqlite_error(db_);
  }
  return {};
}

Result<void> Statement::bind_one(int i, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, i) != SQLITE_OK) return sqlite_error(db_);
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is captured first; the reset then ends the failed run, leaving the statement ready
  // to use again.
  error::Error e = sqlite_error(db_);
  sqlite3_reset(stmt_);
  return e;
}

Result<std::uint64_t> Statement::run() {
  bool row = VL_TRY(step());
  if (row) {
    sqlite3_reset(stmt_);
    return error::Error::state(SQLITE_MISUSE, "a statement that changes rows returned rows");
  }
  // The count belongs to the connection and covers its latest INSERT, UPDATE or DELETE, so it must
  // be read before another one runs.
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

Result<void> Statement::check_type(int col, int expected) const {
  // The type must be read before the value, since SQLite's column reads can convert the value and
  // leave its type undefined.
  int type = sqlite3_column_type(stmt_, col);
  if (type == expected) return {};
  const char* name = sqlite3_column_name(stmt_, col);
  return error::Error::state(SQLITE_MISMATCH, std::string("invalid column type ") + type_name(type) +
                                                  " at index " + std::to_string(col) + " (" +
                                                  (name ? name : "?") + "), expected " +
                                                  type_name(expected));
}

Result<std::int64_t> Statement::i64(int col) const {
  VL_CHECK(check_type(col, SQLITE_INTEGER));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::uint64_t> Statement::u64(int col) const {
  // Undoes the cast made when binding: a stored -1 reads back as 18446744073709551615.
  return static_cast<std::uint64_t>(VL_TRY(i64(col)));
}

Result<bool> Statement::boolean(int col) const { return VL_TRY(i64(col)) != 0; }

Result<std::string> Statement::text(int col) const {
  VL_CHECK(check_type(col, SQLITE_TEXT));
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // Asking for the length after the text gives the size of the UTF-8 form, and keeps any NUL bytes
  // inside it.
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<std::string_view> Statement::text_view(int col) const {
  VL_CHECK(check_type(col, SQLITE_TEXT));
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // The view points into SQLite's memory, so destroying the statement ends it too.
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<std::optional<std::string_view>> Statement::opt_text_view(int col) const {
  // NULL is tested first because text_view would refuse it; any other wrong type still fails
  // there. The other optional reads work the same way.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string_view>();
  return std::optional<std::string_view>(VL_TRY(text_view(col)));
}

Result<std::optional<std::int64_t>> Statement::opt_i64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(VL_TRY(i64(col)));
}

Result<std::optional<std::uint64_t>> Statement::opt_u64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(VL_TRY(u64(col)));
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  return std::optional<std::string>(VL_TRY(text(col)));
}

}  // namespace state
