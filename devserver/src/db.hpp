#pragma once
// A thin layer over one SQLite connection: prepared statements with bound parameters only, each statement
// text compiled once and its compiled form kept for the next use.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "state/checkpointer.hpp"

namespace devserver {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Blob {
  std::string bytes;
};
using Value = std::variant<std::nullptr_t, std::int64_t, std::string, Blob>;

class Db;

class Stmt {
 public:
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, const Value& value);  // SQLite keeps its own copy of a text or blob
  bool step();  // true while a row is available
  void reset();

  bool is_null(int col) const;
  std::int64_t i64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_i64(int col) const;
  std::string blob(int col) const;
  std::optional<std::string_view> opt_bytes(int col) const;  // a text or blob in place, until the next step

 private:
  friend class Db;
  Stmt(Db& owner, std::string_view sql);
  // Binds without a copy: `value` must outlive the statement's use (Db::run's parameters do).
  void bind_borrowed(int index, const Value& value);
  void bind_with(int index, const Value& value, void (*lifetime)(void*));

  Db& owner_;
  std::string sql_;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  explicit Db(const std::string& path);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  void exec(std::string_view sql);  // for fixed statements without parameters
  Stmt prepare(std::string_view sql) { return Stmt(*this, sql); }
  // Runs one statement with parameters to completion.
  void run(std::string_view sql, std::initializer_list<Value> params = {});
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  sqlite3* handle() const { return db_; }

  // BEGIN IMMEDIATE ... COMMIT, rolled back when the body throws.
  template <class F>
  auto transaction(F&& body) {
    exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        exec("COMMIT");
      } else {
        auto result = body();
        exec("COMMIT");
        return result;
      }
    } catch (...) {
      exec("ROLLBACK");
      throw;
    }
  }

 private:
  friend class Stmt;
  // A compiled statement of this text not in use (prepared anew when there is none), and its return.
  sqlite3_stmt* take(const std::string& sql);
  void give_back(const std::string& sql, sqlite3_stmt* stmt);

  sqlite3* db_ = nullptr;
  std::mutex idle_mutex_;
  std::unordered_multimap<std::string, sqlite3_stmt*> idle_;
};

// One connection per thread on the same database file, so that requests served on several threads read
// side by side (WAL) while writers take turns. Each call uses the calling thread's connection. The log is
// checkpointed by a thread of its own once it holds kCheckpointFrames pages.
class Connections {
 public:
  // 32 MiB of 4 KiB pages: a checkpoint this far apart (not SQLite's 4 MiB) writes a page of the content
  // hash index that several commits changed once.
  static constexpr int kCheckpointFrames = 8192;

  explicit Connections(std::string path);
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  Db& local();  // opened on the thread's first use
  void exec(std::string_view sql) { local().exec(sql); }
  Stmt prepare(std::string_view sql) { return local().prepare(sql); }
  void run(std::string_view sql, std::initializer_list<Value> params = {}) { local().run(sql, params); }
  std::int64_t changes() { return local().changes(); }
  template <class F>
  auto transaction(F&& body) {
    return local().transaction(std::forward<F>(body));
  }

 private:
  std::string path_;
  state::Checkpointer checkpointer_;  // outlives the connections it watches
  std::mutex mutex_;
  std::map<std::thread::id, std::unique_ptr<Db>> open_;
};

}  // namespace devserver
