// Records 100,000 file rows and runs the change-log update on them, beside SQLite's own bulk insert of
// the same rows into the same tables in the same run. Usage: bench_state [rows] [folder]
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "state/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Unwraps a Result or ends the whole process with status 1, so code after a call can rely on
// success. For Result<void> the `if constexpr` drops the value() branch, and the call serves
// purely as a check.
template <class T>
T must(Result<T> result, const char* what) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().to_string().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

// Accepts SQLITE_DONE and SQLITE_ROW besides SQLITE_OK, so one helper serves sqlite3_step as well
// as open, exec and prepare. The message is read from the connection, so it has to be fetched
// before another call on db replaces it.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Every field derives from the index, so runs with the same n use identical data and each path and
// file_id is distinct. Row 107, for example, gets "dir007/file000107.txt" and "fid-00000107". The
// i % 100 spreads the rows evenly over a hundred folders, which the move step in main depends on.
std::vector<state::FileRecord> make_records(int n) {
  std::vector<state::FileRecord> out;
  out.reserve(static_cast<std::size_t>(n));
  char buf[96];
  for (int i = 0; i < n; ++i) {
    state::FileRecord r;
    std::snprintf(buf, sizeof buf, "dir%03d/file%06d.txt", i % 100, i);
    r.path = buf;
    std::snprintf(buf, sizeof buf, "fid-%08d", i);
    r.file_id = buf;
    r.kind = wire::Kind::File;
    r.inode = 1000000u + static_cast<std::uint64_t>(i);
    // Zero-padded to 64 hex digits, so hashes have equal length yet differ per row: i = 255 gives
    // 62 zeros followed by "ff".
    std::snprintf(buf, sizeof buf, "%064x", i);
    r.base_hash = buf;
    r.base_version = 1;
    r.base_mtime = 1700000000'000000000 + i;
    r.base_size = 4096u + static_cast<std::uint64_t>(i);
    r.remote_version = 1;
    r.remote_hash = r.base_hash;
    out.push_back(std::move(r));
  }
  return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(const char* what, std::size_t rows, double secs) {
  std::printf("%-58s %8zu rows %9.3f s %12.0f rows/s\n", what, rows, secs, static_cast<double>(rows) / secs);
}

// SQLite alone: one connection with the same pragmas, one transaction, one prepared statement.
double raw_bulk(const std::filesystem::path& path, const char* sql, std::size_t rows,
                void (*bind)(sqlite3_stmt*, std::size_t, const void*), const void* data) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  // synchronous applies per connection, so it has to be set again on each open.
  check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr), db,
        "pragmas");
  auto start = Clock::now();
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, "prepare");
  for (std::size_t i = 0; i < rows; ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset. On the first
    // round the reset does nothing.
    sqlite3_reset(stmt);
    bind(stmt, i, data);
    check(sqlite3_step(stmt), db, "insert");
  }
  // Must precede sqlite3_close, which refuses to close a connection that still has unfinalized
  // statements.
  sqlite3_finalize(stmt);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  double secs = seconds_since(start);
  sqlite3_close(db);
  return secs;
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so s must stay alive and unchanged
// until the row has been stepped. Parameter numbers start at 1.
void text(sqlite3_stmt* stmt, int i, const std::string& s) {
  sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// data must point to the record vector, and the positions must match ?1 to ?11 in main's INSERT
// into files. The optional fields are dereferenced unchecked, which relies on make_records filling
// them all.
void bind_file(sqlite3_stmt* stmt, std::size_t i, const void* data) {
  const auto& r = (*static_cast<const std::vector<state::FileRecord>*>(data))[i];
  text(stmt, 1, r.path);
  text(stmt, 2, *r.file_id);
  sqlite3_bind_text(stmt, 3, "file", 4, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 4, static_cast<std::int64_t>(*r.inode));
  text(stmt, 5, *r.base_hash);
  sqlite3_bind_int64(stmt, 6, static_cast<std::int64_t>(r.base_version));
  sqlite3_bind_int64(stmt, 7, *r.base_mtime);
  sqlite3_bind_int64(stmt, 8, static_cast<std::int64_t>(*r.base_size));
  sqlite3_bind_int64(stmt, 9, static_cast<std::int64_t>(r.remote_version));
  text(stmt, 10, *r.remote_hash);
  sqlite3_bind_int64(stmt, 11, 1);
}

void bind_change(sqlite3_stmt* stmt, std::size_t i, const void* data) {
  const auto& r = (*static_cast<const std::vector<state::FileRecord>*>(data))[i];
  text(stmt, 1, *r.file_id);
  sqlite3_bind_text(stmt, 2, "create", 6, SQLITE_STATIC);
  text(stmt, 3, r.path);
  // A created file has no earlier path, so old_path is NULL.
  sqlite3_bind_null(stmt, 4);
}

void bind_view(sqlite3_stmt* stmt, std::size_t i, const void* data) {
  const auto& r = (*static_cast<const std::vector<state::FileRecord>*>(data))[i];
  // Static because text() hands SQLite a bare pointer that is read after this function returns.
  // Overwriting it on the next call is fine, since raw_bulk resets the statement first and steps
  // again only after rebinding. Row 1 ends in ":4097".
  static thread_local std::string sig;
  sig = "file:1:" + *r.base_hash + ":" + std::to_string(*r.base_size);
  text(stmt, 1, *r.file_id);
  text(stmt, 2, r.path);
  text(stmt, 3, sig);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string tmpl = argc > 2 ? std::string(argv[2]) + "/vl-bench-state-XXXXXX"
                              : (std::filesystem::temp_directory_path() / "vl-bench-state-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name from here
  // on.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::path dir = tmpl;
  auto records = make_records(n);
  auto rows = static_cast<std::size_t>(n);
  std::printf("state store, %d file rows, SQLite %s, folder %s\n", n, sqlite3_libversion(), dir.c_str());

  // The reference first, on a database of its own with the same schema.
  auto ref_path = dir / "reference.sqlite";
  // Opened for its effect on the file: the returned State is destroyed at the end of this
  // statement, before raw_bulk opens its own connection and inserts into the tables.
  must(state::State::open(ref_path), "open reference");
  double ref_files = raw_bulk(ref_path,
                              "INSERT INTO files (path, file_id, kind, inode, base_hash, base_version, base_mtime, "
                              "base_size, remote_version, remote_hash, materialized) VALUES "
                              "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                              rows, bind_file, &records);
  // Changes and view rows are loaded in two separate transactions, whose times are added together
  // for the report.
  double ref_changes = raw_bulk(ref_path, "INSERT INTO changes (file_id, kind, path, old_path) VALUES (?1, ?2, ?3, ?4)",
                                rows, bind_change, &records);
  double ref_view = raw_bulk(ref_path, "INSERT OR REPLACE INTO change_view (file_id, path, sig) VALUES (?1, ?2, ?3)",
                             rows, bind_view, &records);

  state::State db = must(state::State::open(dir / "sync" / "me.sqlite"), "open");
  auto start = Clock::now();
  for (const auto& r : records) must(db.put_file(r), "put_file");
  double put = seconds_since(start);

  // Nothing has been logged yet, so each record should yield one change. A different count is only
  // warned about, and the timings are still printed.
  start = Clock::now();
  std::uint64_t appended = must(db.update_change_log(), "update_change_log");
  double first = seconds_since(start);
  if (appended != rows) std::fprintf(stderr, "expected %zu changes, got %llu\n", rows, (unsigned long long)appended);

  // No write happens since the previous call, so this times the cost of finding that nothing
  // changed.
  start = Clock::now();
  std::uint64_t none = must(db.update_change_log(), "update_change_log");
  double unchanged = seconds_since(start);
  if (none != 0) std::fprintf(stderr, "expected no change, got %llu\n", (unsigned long long)none);

  // One directory of the hundred moves: 1% of the rows change path.
  must(db.rebase_within("dir007", "moved007"), "rebase_within");
  // Restarted after the rebase, so the move itself is not timed. With 100,000 rows, the folder
  // holds the 1,000 whose index ends in 07.
  start = Clock::now();
  std::uint64_t moved = must(db.update_change_log(), "update_change_log");
  double after_move = seconds_since(start);

  report("state::State::put_file, one transaction per row", rows, put);
  report("reference: SQLite bulk insert into files, one transaction", rows, ref_files);
  report("state::State::update_change_log, every row new", rows, first);
  report("reference: SQLite bulk insert into changes + change_view", rows, ref_changes + ref_view);
  report("state::State::update_change_log, nothing changed", rows, unchanged);
  std::printf("%-58s %8llu moves %7.3f s\n", "state::State::update_change_log, one folder of 100 moved",
              (unsigned long long)moved, after_move);

  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, and the result is ignored.
  // db is still open here and closes when main returns.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
