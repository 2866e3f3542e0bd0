/*
 * Exercises the small tables of the state store: cursor, meta, device, pending entries,
 * tombstones, leaving files, conflicts, blacklist and read-only marks. Most tests write through
 * the store's calls, read back through them and compare whole values, so a lost or changed field
 * shows. Raw SQL puts in rows the store's own calls would not write, or counts rows that its
 * readers hide. The tests share a fixture that opens a store in SetUp, and their steps build on
 * the rows left by earlier steps.
 */
#include "state_fixture.hpp"

using state::State;
using state_test::must;

namespace {

class StateBookkeeping : public state_test::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    db_.emplace(open());
  }
  std::optional<State> db_;
};

// An unset cursor reads as 0, while an unset meta key reads as no value.
TEST_F(StateBookkeeping, CursorMetaAndDevice) {
  EXPECT_EQ(must(db_->cursor()), 0u);
  // The same upsert runs twice on row id 0, so the second run takes the conflict branch and 18
  // overwrites 17 instead of adding a row.
  must(db_->execute_with_i64(
      "INSERT INTO cursor (id, seq) VALUES (0, ?1) ON CONFLICT (id) DO UPDATE SET seq = excluded.seq", 17));
  must(db_->execute_with_i64(
      "INSERT INTO cursor (id, seq) VALUES (0, ?1) ON CONFLICT (id) DO UPDATE SET seq = excluded.seq", 18));
  EXPECT_EQ(must(db_->cursor()), 18u);

  EXPECT_EQ(must(db_->meta("account")), std::nullopt);
  must(db_->set_meta("account", "u1"));
  must(db_->set_meta("account", "u2"));
  EXPECT_EQ(must(db_->meta("account")), "u2");

  must(db_->set_device("dev-1"));
  must(db_->set_device("dev-2"));
  EXPECT_EQ(raw_count("SELECT count(*) FROM device WHERE id = 'dev-2'"), 1);
  // Together with the count above this shows that dev-2 replaced dev-1: the table holds one
  // device.
  EXPECT_EQ(raw_count("SELECT count(*) FROM device"), 1);
}

// Version follows seq and the other fields are fixed, so building the same entry again gives the
// expected value for a full comparison after storage.
wire::RemoteFile entry(std::string file_id, std::uint64_t seq, std::string path) {
  wire::RemoteFile e;
  e.file_id = std::move(file_id);
  e.seq = seq;
  e.path = std::move(path);
  e.version = seq;
  e.hash = "h";
  e.chunks = std::vector<std::string>{"c1", "c2"};
  e.actor_device = "dev";
  return e;
}

// One entry is kept per file id, and a put wins only if its seq is not lower than the stored one.
// This keeps a late, older entry from undoing a newer one.
TEST_F(StateBookkeeping, PendingEntriesAreGuardedBySeq) {
  must(db_->put_pending(entry("f1", 9, "nine")));
  must(db_->put_pending(entry("f1", 7, "seven")));  // older: ignored, no error
  EXPECT_EQ(must(db_->pending()), std::vector<wire::RemoteFile>{entry("f1", 9, "nine")});
  must(db_->put_pending(entry("f1", 9, "nine again")));  // equal seq replaces
  EXPECT_EQ(must(db_->pending()), std::vector<wire::RemoteFile>{entry("f1", 9, "nine again")});
  must(db_->put_pending(entry("f0", 3, "three")));
  must(db_->put_pending(entry("f2", 5, "five")));
  // Listed by seq (3, 5, 9), not by file id or by order of insertion.
  EXPECT_EQ(must(db_->pending()),
            (std::vector<wire::RemoteFile>{entry("f0", 3, "three"), entry("f2", 5, "five"), entry("f1", 9, "nine again")}));

  EXPECT_TRUE(must(db_->has_pending("f1")));
  // The caller passes the seq it has handled; a stored entry above it stays, so 8 does not remove
  // 9.
  must(db_->delete_pending("f1", 8));  // a newer entry was stored meanwhile: it survives
  EXPECT_TRUE(must(db_->has_pending("f1")));
  must(db_->delete_pending("f1", 9));
  EXPECT_FALSE(must(db_->has_pending("f1")));
  EXPECT_EQ(must(db_->counts()).second, 2u);
}

TEST_F(StateBookkeeping, UnreadablePendingEntriesAreSkippedAndStay) {
  must(db_->put_pending(entry("f1", 1, "one")));
  must(db_->put_pending(entry("f3", 3, "three")));
  // Three kinds of bad text: an object with fields missing, text that is not JSON, and an object
  // that gives path twice. The good rows around them must still be returned.
  raw("INSERT INTO pending (file_id, seq, entry) VALUES ('f2', 2, '{\"fileId\":\"f2\"}'),"
      " ('f4', 4, 'not json'), ('f5', 5, '{\"fileId\":\"f5\",\"path\":\"p\",\"kind\":\"file\",\"version\":1,"
      "\"seq\":5,\"path\":\"q\"}')");
  EXPECT_EQ(must(db_->pending()), (std::vector<wire::RemoteFile>{entry("f1", 1, "one"), entry("f3", 3, "three")}));
  // The count covers stored rows, so it includes the three that pending() leaves out.
  EXPECT_EQ(must(db_->counts()).second, 5u);
  must(db_->put_pending(entry("f4", 4, "four")));  // a readable entry of the same seq replaces the bad one
  EXPECT_EQ(must(db_->pending()).size(), 3u);
}

// The second put for path a replaces both the id and the time. Purging below 100 then removes only
// b, stamped 50, and the returned number is the count of deleted rows.
TEST_F(StateBookkeeping, TombstonesAreReplacedAndPurgedByAge) {
  must(db_->put_tombstone("a", "f1", 100, std::nullopt));
  must(db_->put_tombstone("a", "f2", 200, 5));
  must(db_->put_tombstone("b", "f3", 50, std::nullopt));
  EXPECT_EQ(must(db_->tombstone("a")), "f2");
  EXPECT_EQ(must(db_->execute_with_i64("DELETE FROM tombstones WHERE deleted_at < ?1", 100)), 1u);
  EXPECT_EQ(must(db_->tombstone("b")), std::nullopt);
  EXPECT_EQ(must(db_->tombstone("a")), "f2");
}

// leaving() hides denied rows but they stay in the table. The mark belongs to the version: a put
// with version 3 updates the path and keeps it, while version 4 makes the row visible again.
TEST_F(StateBookkeeping, LeavingKeepsTheDeniedMarkPerVersion) {
  must(db_->put_leaving("f1", "build/out", wire::Kind::Dir, 3));
  must(db_->put_leaving("f2", "x.tmp", wire::Kind::File, 1));
  EXPECT_EQ(must(db_->leaving()).size(), 2u);

  must(db_->execute("UPDATE leaving SET denied = 1 WHERE file_id = ?1", "f1"));
  must(db_->put_leaving("f1", "build/moved", wire::Kind::Dir, 3));  // same version: still denied
  auto listed = must(db_->leaving());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (state::LeavingEntry{"f2", "x.tmp", wire::Kind::File, 1}));
  // Needs raw SQL, because the denied row is not visible through leaving().
  EXPECT_EQ(raw_count("SELECT count(*) FROM leaving WHERE path = 'build/moved' AND denied = 1"), 1);

  must(db_->put_leaving("f1", "build/moved", wire::Kind::Dir, 4));  // a new version clears the mark
  EXPECT_EQ(must(db_->leaving()).size(), 2u);

  must(db_->drop_leaving("f2"));
  listed = must(db_->leaving());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (state::LeavingEntry{"f1", "build/moved", wire::Kind::Dir, 4}));
}

// Ids run from 1 in order of insertion. Resolving id 1 hides it, and the rest come back by rising
// id.
TEST_F(StateBookkeeping, ConflictsComeBackOpenOnesOldestFirst) {
  must(db_->add_conflict("a", state::ConflictKind::Conflict, "a (1)", 10));
  must(db_->add_conflict("B", state::ConflictKind::CaseClash, "B (2)", 11));
  must(db_->add_conflict("c", state::ConflictKind::Denied, "c (3)", 12));
  must(db_->execute_with_i64("UPDATE conflicts SET resolved = 1 WHERE id = ?1", 1));
  // An unknown kind text is read as a plain Conflict, so the row is still shown to the caller.
  raw("INSERT INTO conflicts (path, kind, copy_path, created_at) VALUES ('d', 'odd', 'd (4)', 13)");
  auto open_conflicts = must(db_->conflicts());
  ASSERT_EQ(open_conflicts.size(), 3u);
  EXPECT_EQ(open_conflicts[0], (state::Conflict{2, "B", state::ConflictKind::CaseClash, "B (2)", 11}));
  EXPECT_EQ(open_conflicts[1], (state::Conflict{3, "c", state::ConflictKind::Denied, "c (3)", 12}));
  EXPECT_EQ(open_conflicts[2], (state::Conflict{4, "d", state::ConflictKind::Conflict, "d (4)", 13}));

  // Ids are never reused, even after the newest row is gone.
  raw("DELETE FROM conflicts WHERE id = 4");
  must(db_->add_conflict("e", state::ConflictKind::Conflict, "e (5)", 14));
  EXPECT_EQ(must(db_->conflicts()).back().id, 5);
}

// The path is the key: the second put for big.iso overwrites the first, and retry_count is
// whatever the caller stores, not a counter kept by the table.
TEST_F(StateBookkeeping, BlacklistGrowsPerPathAndReadsUnknownClassesAsTransient) {
  state::BlacklistEntry entry{"big.iso", state::ErrorClass::Transient, 1, 100, "HTTP 503", 4096, -1};
  must(db_->put_blacklist(entry));
  entry.retry_count = 2;
  entry.next_retry_at = 400;
  entry.error_class = state::ErrorClass::Fatal;
  entry.last_error = "HTTP 413: too large";
  must(db_->put_blacklist(entry));
  // Checks the largest retry count, and that absent optional values come back as absent, not as 0.
  state::BlacklistEntry other{"A.txt", state::ErrorClass::Permission, UINT32_MAX, 5, "denied", std::nullopt,
                              std::nullopt};
  must(db_->put_blacklist(other));
  EXPECT_EQ(must(db_->blacklist()), (std::vector<state::BlacklistEntry>{other, entry}));  // bytewise by path

  // Class names match by exact case, so FATAL is unknown and falls back to Transient.
  raw("UPDATE blacklist SET error_class = 'FATAL' WHERE path = 'big.iso'");
  EXPECT_EQ(must(db_->blacklist())[1].error_class, state::ErrorClass::Transient);
  must(db_->clear_blacklist("big.iso"));
  EXPECT_EQ(must(db_->blacklist()), std::vector<state::BlacklistEntry>{other});
}

// A second set for the same id overwrites the first, and removing one id's mark leaves the other's
// in place.
TEST_F(StateBookkeeping, ReadOnlyMarksKeepTheSavedBits) {
  EXPECT_EQ(must(db_->read_only_mark("f1")), std::nullopt);
  must(db_->set_read_only_mark("f1", 0644));
  must(db_->set_read_only_mark("f1", 0755));
  must(db_->set_read_only_mark("f2", 0600));
  EXPECT_EQ(must(db_->read_only_mark("f1")), 0755u);
  must(db_->execute("DELETE FROM read_only WHERE file_id = ?1", "f1"));
  EXPECT_EQ(must(db_->read_only_mark("f1")), std::nullopt);
  EXPECT_EQ(must(db_->read_only_mark("f2")), 0600u);
}

}  // namespace
