#pragma once
// Shared by the state store's suites: a fresh temporary folder per test, a handle on a database in it,
// and raw SQLite access for setting up what the store itself would never write.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "state/state.hpp"

namespace state_test {

// The value of a Result that must have succeeded; a failure ends the test with the error's text.
template <class T>
T must(Result<T> result) {
  if (!result.ok()) throw std::runtime_error("unexpected error: " + result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-state-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_path_ = dir_ / "sync" / "me.sqlite";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  state::State open(state::Options options = {}) { return must(state::State::open(db_path_, std::move(options))); }

  // Runs SQL on a separate raw connection to the same file.
  void raw(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  // The single integer a query on a raw connection returns.
  std::int64_t raw_count(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }

  std::filesystem::path dir_;
  std::filesystem::path db_path_;
};

inline state::FileRecord file_record(std::string path, std::optional<std::string> file_id,
                                     wire::Kind kind = wire::Kind::File, std::uint64_t version = 1,
                                     std::optional<std::string> hash = "h", std::optional<std::uint64_t> size = 10) {
  state::FileRecord r;
  r.path = std::move(path);
  r.file_id = std::move(file_id);
  r.kind = kind;
  r.base_version = version;
  if (kind != wire::Kind::Dir) {
    r.base_hash = std::move(hash);
    r.base_size = size;
  }
  return r;
}

}  // namespace state_test
