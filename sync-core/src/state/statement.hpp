#pragma once
// One prepared SQLite statement: positional binding with a parameter-count check, stepping, and typed
// column reads that fail on a value of the wrong SQLite type instead of converting it.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "error/result.hpp"

namespace state {

// The state database error for the last failure on `db`, with SQLite's own description.
error::Error sqlite_error(sqlite3* db);
// The state database error for a result code, described by SQLite.
error::Error sqlite_error(int code);

class StatementCache;

class Statement {
 public:
  // Prepares exactly one statement; text after it other than blanks or comments is refused.
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), home_(other.home_) {
    other.stmt_ = nullptr;
  }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Resets the statement and binds the values to ?1, ?2, ... in order. Fails when the statement takes a
  // different number of parameters. Unsigned 64-bit values are stored as the same bits taken as signed.
  template <class... Args>
  Result<void> bind(const Args&... args) {
    VL_CHECK(reset_for(static_cast<int>(sizeof...(Args))));
    int index = 0;
    Result<void> result;
    ((result.ok() ? (void)(result = bind_one(++index, args)) : (void)0), ...);
    return result;
  }

  // Runs one step: true when a row is ready to read, false when the statement is done.
  Result<bool> step();
  // Steps a statement that must not return rows; yields the number of rows it changed.
  Result<std::uint64_t> run();

  // Typed reads of the current row. A NULL, or a value of another SQLite type, fails the read, except
  // that the optional forms read NULL as none.
  Result<std::int64_t> i64(int col) const;
  Result<std::uint64_t> u64(int col) const;
  Result<bool> boolean(int col) const;
  Result<std::string> text(int col) const;
  Result<std::optional<std::int64_t>> opt_i64(int col) const;
  Result<std::optional<std::uint64_t>> opt_u64(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  // Texts read in place: valid until the next step or reset.
  Result<std::string_view> text_view(int col) const;
  Result<std::optional<std::string_view>> opt_text_view(int col) const;

 private:
  friend class StatementCache;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::vector<sqlite3_stmt*>* home = nullptr)
      : db_(db), stmt_(stmt), home_(home) {}
  Result<void> reset_for(int count);
  Result<void> check_type(int col, int expected) const;

  Result<void> bind_one(int i, std::int64_t v);
  Result<void> bind_one(int i, std::uint64_t v) { return bind_one(i, static_cast<std::int64_t>(v)); }
  Result<void> bind_one(int i, int v) { return bind_one(i, static_cast<std::int64_t>(v)); }
  Result<void> bind_one(int i, unsigned v) { return bind_one(i, static_cast<std::int64_t>(v)); }
  Result<void> bind_one(int i, bool v) { return bind_one(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Result<void> bind_one(int i, std::string_view v);
  Result<void> bind_one(int i, const std::string& v) { return bind_one(i, std::string_view(v)); }
  Result<void> bind_one(int i, const char* v) { return bind_one(i, std::string_view(v)); }
  Result<void> bind_one(int i, std::nullopt_t);
  template <class T>
  Result<void> bind_one(int i, const std::optional<T>& v) {
    if (!v) return bind_one(i, std::nullopt);
    return bind_one(i, *v);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::vector<sqlite3_stmt*>* home_ = nullptr;  // a cache's idle list this statement goes back to, if any
};

// The compiled statements of one connection, by statement text: a text is compiled on its first use and
// its compiled form reused after that (a text in use twice at once gets a second one). Finalizes them all
// when destroyed, which must happen before the connection closes.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // A statement of this text, reset and without bindings; it returns to the cache when destroyed.
  Result<Statement> take(std::string_view sql);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> idle_;
};

}  // namespace state
