/*
 * Runs a database handle against real files in a temporary folder and checks what survives
 * reopening, migration, misuse, lock contention, failed commits and log growth. Tests write
 * through the handle, then look through it again or through a separate raw connection, which sees
 * only committed data. Raw SQL also plants states such as an old schema, a wrongly typed column or
 * a failing trigger. The fault option receives statement text and can run code or inject an error
 * at COMMIT.
 */
#include <chrono>
#include <fstream>
#include <thread>

#include "state_fixture.hpp"
#include "wal_log.hpp"

using state::State;
using state_test::file_record;
using state_test::must;

namespace {

class StateDatabase : public state_test::StateTest {};

std::string text_of(State& db, const char* sql) {
  auto value = must(db.query_row(sql, [](const state::Statement& row) { return row.text(0); }));
  return value.value_or("<none>");
}

TEST_F(StateDatabase, OpenCreatesMissingFoldersAndReopeningKeepsEveryRow) {
  // SetUp creates only the temporary folder, so three levels are missing here: a, b and sync.
  db_path_ = dir_ / "a" / "b" / "sync" / "me.sqlite";
  {
    // The inner scope closes this handle, so the reads after it come from the file and not from
    // anything the first handle kept.
    State db = open();
    EXPECT_EQ(text_of(db, "PRAGMA journal_mode"), "wal");
    // This setting belongs to a connection, not to the file, so it has to be read through the
    // handle; a raw connection would report its own.
    EXPECT_EQ(must(db.query_row("PRAGMA synchronous", [](const state::Statement& row) { return row.i64(0); })), 1);
    must(db.put_file(file_record("docs/a.txt", "f1")));
    must(db.set_meta("account", "u1"));
    must(db.add_conflict("x", state::ConflictKind::Denied, "x (conflict)", 5));
    EXPECT_EQ(must(db.update_change_log()), 1u);
  }
  ASSERT_TRUE(std::filesystem::exists(db_path_));
  State db = open();
  EXPECT_EQ(must(db.file("docs/a.txt")), file_record("docs/a.txt", "f1"));
  EXPECT_EQ(must(db.meta("account")), "u1");
  EXPECT_EQ(must(db.conflicts()).size(), 1u);
  EXPECT_EQ(must(db.change_anchor()), 1u);
  // What was last logged is stored as well: after reopening, the same single file row makes no
  // difference, so nothing is appended.
  EXPECT_EQ(must(db.update_change_log()), 0u);
}

TEST_F(StateDatabase, OpenUnderAFileFailsWithTheOsError) {
  // The temporary stream closes at the end of the statement, leaving a regular file where open
  // needs a folder.
  std::ofstream(dir_ / "plain") << "x";
  auto opened = State::open(dir_ / "plain" / "sync" / "me.sqlite");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(opened.error().to_string(), "Not a directory (os error 20)");
}

TEST_F(StateDatabase, OldDatabasesGainTheMigratedColumnsOnce) {
  // SQLite creates a missing database file but not its folder, so the folder must exist before the
  // raw connection opens it.
  std::filesystem::create_directories(db_path_.parent_path());
  // An older layout with one or two rows per table: files has ten columns, and neither hash_cache
  // nor in_flight has a ctime column.
  raw("CREATE TABLE files (path TEXT PRIMARY KEY, file_id TEXT, kind TEXT NOT NULL, inode INTEGER,"
      " base_hash TEXT, base_version INTEGER NOT NULL DEFAULT 0, base_mtime INTEGER, base_size INTEGER,"
      " remote_version INTEGER NOT NULL DEFAULT 0, remote_hash TEXT);"
      "INSERT INTO files (path, file_id, kind, inode) VALUES ('a', 'f1', 'file', 7), ('d', 'f2', 'dir', 8);"
      "CREATE TABLE hash_cache (inode INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
      " hash TEXT NOT NULL, chunks TEXT, PRIMARY KEY (inode, size, mtime));"
      "INSERT INTO hash_cache VALUES (7, 3, 100, 'old', NULL);"
      "CREATE TABLE in_flight (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, hash TEXT NOT NULL,"
      " size INTEGER NOT NULL, mtime INTEGER NOT NULL, inode INTEGER, UNIQUE (path, hash));"
      "INSERT INTO in_flight (path, hash, size, mtime, inode) VALUES ('a', 'h', 3, 100, 7);");
  {
    State db = open();
    auto a = must(db.file("a"));
    ASSERT_TRUE(a);
    // A row that predates the column has to count as materialized; otherwise has_placeholders
    // would turn true below for files that are fully present.
    EXPECT_TRUE(a->materialized);
    // Rows from before change times were kept have none (detection takes the file's as it stands).
    EXPECT_EQ(a->base_ctime, std::nullopt);
    EXPECT_EQ(must(db.in_flight("a", "h")), (state::InFlight{"a", "h", 3, 100, 7, std::nullopt}));
    EXPECT_TRUE(must(db.file("d"))->materialized);
    EXPECT_FALSE(must(db.has_placeholders()));
    // A cached hash from before change times were kept cannot vouch for the content: it is not found.
    EXPECT_EQ(must(db.cached_hash({7, 3, 100, 0})), std::nullopt);
  }
  State again = open();  // already migrated: no "duplicate column"
  EXPECT_EQ(raw_count("SELECT count(*) FROM pragma_table_info('files') WHERE name = 'materialized'"), 1);
  EXPECT_EQ(raw_count("SELECT count(*) FROM pragma_table_info('hash_cache') WHERE name = 'ctime'"), 1);
  EXPECT_EQ(raw_count("SELECT count(*) FROM pragma_table_info('in_flight') WHERE name = 'ctime'"), 1);
  // Ten columns in the old layout plus two added by the first open. The second open must leave the
  // number alone.
  EXPECT_EQ(raw_count("SELECT count(*) FROM pragma_table_info('files')"), 12);
}

TEST_F(StateDatabase, StatementHelpersRefuseMisuse) {
  State db = open();
  must(db.set_meta("k", "v"));
  // The six statements run while the array is being filled, in the order written, so all their
  // effects are in place before the loop looks at the first result.
  struct Case {
    Result<std::uint64_t> result;
    std::string text;
  } cases[] = {
      {db.execute("DELETE FROM meta WHERE key = ?1 AND value = ?2", "k"),
       "state database: wrong number of parameters: the statement takes 2, 1 given"},
      {db.execute_with_i64("DELETE FROM cursor", 1), "state database: wrong number of parameters: the statement takes 0, 1 given"},
      {db.execute("DELETE FROM meta WHERE key = ?1; DELETE FROM files", "k"),
       "state database: the statement text holds more than one statement"},
      {db.execute("SELECT value FROM meta WHERE key = ?1", "k"),
       "state database: a statement that changes rows returned rows"},
      {db.execute("DELETE FROM nowhere WHERE key = ?1", "k"), "state database: no such table: nowhere"},
      {db.execute("INSERT INTO meta (key, value) VALUES (?1, NULL)", "z"),
       "state database: NOT NULL constraint failed: meta.value"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.text;
    EXPECT_TRUE(c.result.error().is_state());
    EXPECT_EQ(c.result.error().to_string(), c.text);
  }
  // This also shows that the two-statement text was refused before its first half ran, since that
  // half alone would have deleted this row.
  EXPECT_EQ(must(db.meta("k")), "v");
  // Text after the statement is accepted when it is only a comment. The result is the number of
  // rows changed, here 1.
  EXPECT_EQ(must(db.execute("DELETE FROM meta WHERE key = ?1 -- trailing comment\n", "k")), 1u);
  EXPECT_EQ(must(db.execute_with_i64("INSERT INTO cursor (id, seq) VALUES (0, ?1)", -1)), 1u);
  EXPECT_EQ(must(db.cursor()), UINT64_MAX);  // unsigned values round-trip through their signed bits
}

TEST_F(StateDatabase, AValueOfTheWrongTypeFailsTheRead) {
  State db = open();
  must(db.put_file(file_record("a", "f1")));
  must(db.put_file(file_record("b", "f2")));
  // An INTEGER column keeps text that is not a number as TEXT, so this reaches the reader with the
  // wrong type; '7' would have been converted and the read would succeed.
  raw("UPDATE files SET base_version = 'seven' WHERE path = 'b'");
  EXPECT_TRUE(must(db.file("a")));
  auto b = db.file("b");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().to_string(),
            "state database: invalid column type TEXT at index 5 (base_version), expected INTEGER");
  EXPECT_FALSE(db.all_files().ok());  // no row is skipped silently
  // The version is valid again, which leaves the blob in base_hash as the one fault. The change
  // log has to fail on it too, rather than record a diff built from the readable rows.
  raw("UPDATE files SET base_version = 1, base_hash = X'00' WHERE path = 'b'");
  EXPECT_FALSE(db.file("b").ok());
  EXPECT_FALSE(db.update_change_log().ok());
}

TEST_F(StateDatabase, AWriterWaitsForTheBusyTimeoutThenFails) {
  // Declared before the other handle because that one's fault callback uses it by reference, and
  // locals are destroyed in reverse order.
  State second = open({.busy_timeout = std::chrono::milliseconds(100)});
  // Stays empty unless the callback sees COMMIT, so the later check on it also proves that the
  // write was attempted.
  std::optional<Result<void>> blocked;
  State first = open({.busy_timeout = std::chrono::milliseconds(100), .fault = [&](std::string_view statement) {
                        // Runs while "BEGIN IMMEDIATE" holds the write lock, just before "COMMIT".
                        if (statement == "COMMIT") blocked = second.set_meta("k", "v");
                        // No error is injected: the first handle's own COMMIT goes ahead once the
                        // callback returns.
                        return std::optional<error::Error>();
                      }});
  must(first.put_file(file_record("a", "f1")));
  auto started = std::chrono::steady_clock::now();
  // The second handle's write happens inside this call. The lock cannot be released until the
  // callback returns, so the wait has to run its full 100 ms and be part of the measured time.
  EXPECT_EQ(must(first.update_change_log()), 1u);
  ASSERT_TRUE(blocked);
  ASSERT_FALSE(blocked->ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_EQ(blocked->error().to_string(), "state database: database is locked");
  // The reader side is never blocked, and once the transaction is over the write goes through.
  must(second.set_meta("k", "v"));
  EXPECT_EQ(must(second.changes_since(0)).changes.size(), 1u);
}

TEST_F(StateDatabase, AFailedCommitRollsBackAndFreesTheConnection) {
  // Captured by reference, so clearing it later lets the same handle commit without being
  // reopened.
  bool fail_commit = true;
  State db = open({.fault = [&](std::string_view statement) -> std::optional<error::Error> {
    if (statement == "COMMIT" && fail_commit) return error::Error::state(SQLITE_IOERR, "disk I/O error");
    return std::nullopt;
  }});
  must(db.put_file(file_record("a", "f1")));
  auto logged = db.update_change_log();
  ASSERT_FALSE(logged.ok());
  EXPECT_EQ(logged.error().to_string(), "state database: disk I/O error");
  state::InFlight sent{"a", "h", 1, 2, 3};
  auto recorded = db.record_in_flight(std::span(&sent, 1));
  ASSERT_FALSE(recorded.ok());  // a transaction left open would make this BEGIN fail instead
  EXPECT_EQ(recorded.error().to_string(), "state database: disk I/O error");

  // Nothing stayed, and no write lock is held: another handle writes without waiting.
  EXPECT_EQ(raw_count("SELECT count(*) FROM changes") + raw_count("SELECT count(*) FROM change_view") +
                raw_count("SELECT count(*) FROM in_flight"),
            0);
  // With a timeout of 0 a lock that is still held gives an error at once, instead of a wait that
  // could hide it.
  State other = open({.busy_timeout = std::chrono::milliseconds(0)});
  must(other.set_meta("k", "v"));

  fail_commit = false;
  // The failed attempt left no trace in the view of logged files, so the same row is still a
  // difference and counts as 1.
  EXPECT_EQ(must(db.update_change_log()), 1u);
  must(db.record_in_flight(std::span(&sent, 1)));
  EXPECT_EQ(must(db.in_flight("a", "h")), sent);
}

TEST_F(StateDatabase, AHalfFailedTransactionLeavesNoRows) {
  State db = open();
  for (const char* path : {"a", "m", "z"}) must(db.put_file(file_record(path, std::string("id-") + path)));
  // Triggers are stored in the database file, so they fire for the handle's connection too.
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open; rows inserted
  // before it disappear only if the store rolls back.
  raw("CREATE TRIGGER fail_view AFTER INSERT ON change_view WHEN NEW.path = 'm'"
      " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"
      "CREATE TRIGGER fail_sent AFTER INSERT ON in_flight WHEN NEW.hash = 'bad'"
      " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  auto logged = db.update_change_log();
  ASSERT_FALSE(logged.ok());
  EXPECT_EQ(logged.error().to_string(), "state database: injected failure");
  EXPECT_EQ(raw_count("SELECT count(*) FROM changes"), 0);
  EXPECT_EQ(raw_count("SELECT count(*) FROM change_view"), 0);

  must(db.put_in_flight({"kept", "h0", 1, 1, std::nullopt}));
  // The failing row stands in the middle. If the rows were inserted in this order and kept one by
  // one, h1 would remain and the count below would be 2.
  std::vector<state::InFlight> batch = {{"a", "h1", 1, 1, 1}, {"m", "bad", 1, 1, 2}, {"z", "h3", 1, 1, 3}};
  auto recorded = db.record_in_flight(batch);
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(raw_count("SELECT count(*) FROM in_flight"), 1);  // only the row from before the batch

  raw("DROP TRIGGER fail_view; DROP TRIGGER fail_sent;");
  EXPECT_EQ(must(db.update_change_log()), 3u);  // the same diff again
  must(db.record_in_flight(batch));
  // The one row from before plus the three of the batch; the failed attempt left nothing that
  // collides with the retry.
  EXPECT_EQ(raw_count("SELECT count(*) FROM in_flight"), 4);
}

TEST_F(StateDatabase, TheLogIsCheckpointedOnceItPassesTheMarkAndNothingIsLost) {
  State db = open();
  // Commits of a 4 KiB value each, together well past the mark of 1,000 pages.
  const std::string value(4096, 'v');
  constexpr int kKeys = 1500;
  // One write comes before the snapshot, so the comparison starts from a log that already exists.
  must(db.set_meta("k0", value));
  const wal_test::LogState before = wal_test::log_state(db_path_);
  // Each commit adds at least one frame, so these 1,499 commits pass 1,000 frames even if each
  // wrote a single page.
  for (int i = 1; i < kKeys; ++i) must(db.set_meta("k" + std::to_string(i), value));
  const wal_test::LogState log = wal_test::after_a_checkpoint(db_path_, before);
  EXPECT_TRUE(wal_test::checkpointed_since(before, log)) << "no checkpoint ran; the log holds " << log.frames << " frames";
  // A raw connection reads the main file and the log together, so k0 to k1499 must all be there
  // wherever a checkpoint has left them.
  EXPECT_EQ(raw_count("SELECT count(*) FROM meta WHERE length(value) = 4096"), kKeys);
}

TEST_F(StateDatabase, CommitsInQuickSuccessionStillLetTheLogStartAgain) {
  State db = open();
  // Commits of ~100 pages each with short gaps between them, as a long upload makes them: a checkpoint
  // that only ever copies what it finds never catches up with them, and the log must still start again
  // from its beginning long before it holds twenty times the mark.
  std::uint32_t last = 0;
  bool started_again = false;
  std::string written;
  // At 4 KiB a page, 400 KiB is about 100 pages, so 200 rounds write some 20,000 frames: twenty
  // times the mark of 1,000. The loop ends early once the log has restarted.
  for (int i = 0; i < 200 && !started_again; ++i) {
    written.assign(400 * 1024, static_cast<char>('a' + i % 26));  // every page of the value changes
    must(db.set_meta("k", written));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint32_t frames = wal_test::log_state(db_path_).frames;
    // Appending only raises the number, so a drop means that writing began again at the start of
    // the log. In the first round last is 0 and the test cannot be true.
    started_again = frames < last;
    last = frames;
  }
  EXPECT_TRUE(started_again) << "the log holds " << last << " frames";
  // The last value may lie in the restarted log, so it must read back whole after the older frames
  // were overwritten.
  EXPECT_EQ(must(db.meta("k")), written);
}

}  // namespace
