/*
 * Tests the change log, which is built by comparing the files table with the state seen at the
 * last update. Writes alone log nothing: update_change_log() makes the comparison, appends
 * numbered rows and returns how many. Readers then page forward with changes_since() from a
 * position they hold, usually the anchor taken before the writes. The tests pin the order of rows,
 * the trimming of old ones, and when a position is reported as expired.
 */
#include <algorithm>

#include "state_fixture.hpp"

using state::ChangeKind;
using state::ChangeRow;
using state::State;
using state_test::file_record;
using state_test::must;

namespace {

class StateChangeLog : public state_test::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    db_.emplace(open());
  }
  // The rows appended by one update, without their seq.
  std::vector<std::tuple<ChangeKind, std::string, std::optional<std::string>>> logged(std::uint64_t since) {
    std::vector<std::tuple<ChangeKind, std::string, std::optional<std::string>>> out;
    // Reads a single page, so it suits updates of at most 1000 rows; the larger tests page for
    // themselves. The seq is dropped so that expected rows can be written by hand.
    for (const ChangeRow& c : must(db_->changes_since(since)).changes) out.emplace_back(c.kind, c.path, c.old_path);
    return out;
  }
  // Adds `n` files f00000.. with ids id00000.. in one transaction.
  void bulk_files(int n, const std::string& prefix = "f") {
    // The recursive query counts from 0 to n - 1. Padding to five digits makes text order equal
    // number order, which the paging and sorting checks depend on.
    raw("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(n) +
        ") INSERT INTO files (path, file_id, kind, base_hash, base_version, base_size) SELECT '" + prefix +
        "' || printf('%05d', i), 'id" + prefix + "' || printf('%05d', i), 'file', 'h', 1, 1 FROM n");
  }
  std::optional<State> db_;
};

using Rows = std::vector<std::tuple<ChangeKind, std::string, std::optional<std::string>>>;

TEST_F(StateChangeLog, RecordsCreatesUpdatesMovesAndDeletesDeletionsFirst) {
  must(db_->put_file(file_record("b", "id-b")));
  must(db_->put_file(file_record("z", "id-z")));
  must(db_->put_file(file_record("d", "id-d", wire::Kind::Dir)));
  must(db_->put_file(file_record("local-only", std::nullopt)));
  // Four records but three changes: local-only has no file id and is left out of the log.
  EXPECT_EQ(must(db_->update_change_log()), 3u);
  // Within one update the creates come sorted by path, whatever the order of the puts.
  EXPECT_EQ(logged(0), (Rows{{ChangeKind::Create, "b", {}}, {ChangeKind::Create, "d", {}}, {ChangeKind::Create, "z", {}}}));
  std::uint64_t anchor = must(db_->change_anchor());
  EXPECT_EQ(anchor, 3u);

  // Nothing that the signature leaves out is a change.
  auto b = *must(db_->file("b"));
  // None of these fields is part of the signature, so changing them together must log nothing and
  // leave the anchor still.
  b.materialized = false;
  b.inode = 99;
  b.base_mtime = 12345;
  b.remote_version = 7;
  b.remote_hash = "newer";
  must(db_->put_file(b));
  EXPECT_EQ(must(db_->update_change_log()), 0u);
  EXPECT_EQ(must(db_->change_anchor()), anchor);

  // z is deleted; b moves to c and is edited; d's directory record moves; a is new and sorts before z.
  must(db_->delete_file("z"));
  // The record moves from b to c but keeps its file id, which is how the comparison can tell a
  // move from a delete and a create.
  must(db_->rebase_within("b", "c"));
  auto c = *must(db_->file("c"));
  c.base_version = 2;
  c.base_hash = "h2";
  must(db_->put_file(c));
  must(db_->rebase_within("d", "e"));
  must(db_->put_file(file_record("a", "id-a")));
  // Moving and editing b yields one Move row with no extra Update. The delete of z comes first
  // although z sorts last; the others follow by new path: a, c, e.
  EXPECT_EQ(must(db_->update_change_log()), 4u);
  EXPECT_EQ(logged(anchor), (Rows{{ChangeKind::Delete, "z", {}},
                                  {ChangeKind::Create, "a", {}},
                                  {ChangeKind::Move, "c", "b"},
                                  {ChangeKind::Move, "e", "d"}}));
  EXPECT_EQ(raw_count("SELECT count(*) FROM change_view WHERE file_id = 'id-z'"), 0);
  EXPECT_EQ(must(db_->update_change_log()), 0u);  // the moved-and-edited file's new signature was kept

  anchor = must(db_->change_anchor());
  // Size alone is enough for an Update, as it belongs to the signature.
  c.base_size = 99;
  must(db_->put_file(c));
  EXPECT_EQ(must(db_->update_change_log()), 1u);
  EXPECT_EQ(logged(anchor), (Rows{{ChangeKind::Update, "c", {}}}));
}

// The diff is skipped while no write touched what it compares; writes that bypass the store's own calls, and
// those made to a database from before the store kept track, are diffed all the same.
TEST_F(StateChangeLog, WritesOfEveryKindAreDiffedEvenWhenMadeBehindTheStoresBack) {
  must(db_->put_file(file_record("a", "id-a")));
  must(db_->put_file(file_record("b", "id-b")));
  EXPECT_EQ(must(db_->update_change_log()), 2u);
  std::uint64_t anchor = must(db_->change_anchor());

  // The cases run in order on one database: the delete in the last one needs the path c made by
  // the second.
  struct Case {
    const char* what;
    const char* sql;
    Rows rows;
  } cases[] = {
      {"an update of a signature column", "UPDATE files SET base_hash = 'other' WHERE path = 'a'",
       {{ChangeKind::Update, "a", {}}}},
      {"a move by update", "UPDATE files SET path = 'c' WHERE path = 'b'", {{ChangeKind::Move, "c", "b"}}},
      {"a replace by the same path", "INSERT OR REPLACE INTO files (path, file_id, kind) VALUES ('a', 'id-a', 'dir')",
       {{ChangeKind::Update, "a", {}}}},
      {"a delete", "DELETE FROM files WHERE path = 'c'", {{ChangeKind::Delete, "c", {}}}},
  };
  for (const Case& c : cases) {
    raw(c.sql);
    // The raw write must not show up yet, since rows are appended only by the update call below.
    EXPECT_EQ(logged(anchor), Rows{}) << c.what;
    must(db_->update_change_log());
    EXPECT_EQ(logged(anchor), c.rows) << c.what;
    // Moves the starting point on, so the next case sees just its own rows.
    anchor = must(db_->change_anchor());
  }

  // A database whose writes were not tracked: the first open that tracks them diffs once.
  db_.reset();
  // Runs while the store is closed. The triggers go first, so the insert after them leaves no mark
  // that a comparison is due; the reopen has to arrange that itself.
  raw("DROP TRIGGER files_due_on_insert; DROP TRIGGER files_due_on_delete; DROP TRIGGER files_due_on_update;"
      "DELETE FROM change_log_due; INSERT INTO files (path, file_id, kind) VALUES ('old', 'id-old', 'dir')");
  db_.emplace(open());
  EXPECT_EQ(must(db_->update_change_log()), 1u);
  EXPECT_EQ(logged(anchor), (Rows{{ChangeKind::Create, "old", {}}}));
  raw("UPDATE files SET kind = 'file' WHERE path = 'old'");
  EXPECT_EQ(must(db_->update_change_log()), 1u);  // tracked from then on
}

// Of several paths with one id the smallest stands for it: k out of k, m and x. When k is deleted,
// m takes over, which is logged as a Move and not as a Delete.
TEST_F(StateChangeLog, AFileIdOnTwoPathsCountsOnceUnderTheSmallerPath) {
  must(db_->put_file(file_record("m", "same")));
  must(db_->put_file(file_record("k", "same")));
  must(db_->put_file(file_record("x", "same")));
  EXPECT_EQ(must(db_->update_change_log()), 1u);
  EXPECT_EQ(logged(0), (Rows{{ChangeKind::Create, "k", {}}}));
  must(db_->delete_file("k"));
  EXPECT_EQ(must(db_->update_change_log()), 1u);
  EXPECT_EQ(logged(1), (Rows{{ChangeKind::Move, "m", "k"}}));
}

TEST_F(StateChangeLog, SubtreeMovesAndBurialsOverThousandsOfRowsPageInOrder) {
  bulk_files(3000, "a/");
  bulk_files(1000, "b/");
  EXPECT_EQ(must(db_->update_change_log()), 4000u);
  std::uint64_t anchor = must(db_->change_anchor());

  // Renaming the folder touches 3000 rows. The new name sorts before b/, so the deletes can only
  // come first because of their kind.
  must(db_->rebase_within("a", "0moved"));  // sorts before everything else
  must(db_->bury("b", true, 1000, std::nullopt));
  must(db_->put_file(file_record("new", "id-new")));
  // 3000 moves, 1000 deletes and one create.
  EXPECT_EQ(must(db_->update_change_log()), 4001u);

  std::vector<ChangeRow> rows;
  std::uint64_t since = anchor;
  int pages = 0;
  // Each page hands back the position for the next one. 4001 rows at 1000 per page give four full
  // pages and one with a single row.
  for (;;) {
    auto page = must(db_->changes_since(since));
    ASSERT_FALSE(page.expired);
    ASSERT_LE(page.changes.size(), state::CHANGE_PAGE_LIMIT);
    rows.insert(rows.end(), page.changes.begin(), page.changes.end());
    since = page.next;
    ++pages;
    if (!page.more) break;
  }
  EXPECT_EQ(pages, 5);
  EXPECT_EQ(since, must(db_->change_anchor()));
  ASSERT_EQ(rows.size(), 4001u);
  // The seqs follow on without gaps or repeats, also across page borders.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].seq, anchor + 1 + i);
  for (std::size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(rows[i].kind, ChangeKind::Delete);
    ASSERT_EQ(rows[i].old_path, std::nullopt);
  }
  EXPECT_EQ(rows[0].path, "b/00000");
  EXPECT_EQ(rows[999].path, "b/00999");
  EXPECT_EQ(rows[1000].kind, ChangeKind::Move);
  EXPECT_EQ(rows[1000].path, "0moved/00000");
  EXPECT_EQ(rows[1000].old_path, "a/00000");
  EXPECT_EQ(rows.back().kind, ChangeKind::Create);
  EXPECT_EQ(rows.back().path, "new");
  // Skips the 1000 deletes, which have an order of their own; moves and the create share one order
  // by path.
  EXPECT_TRUE(std::is_sorted(rows.begin() + 1000, rows.end(),
                             [](const ChangeRow& x, const ChangeRow& y) { return x.path < y.path; }));
}

// 10000 rows are kept, so logging 10500 trims the first 500 and sets the mark to 500. The lowest
// stored seq is then 501.
TEST_F(StateChangeLog, TrimsToTheRetainLimitAndExpiresOlderPositions) {
  bulk_files(10500);
  EXPECT_EQ(must(db_->update_change_log()), 10500u);
  EXPECT_EQ(must(db_->change_anchor()), 10500u);
  EXPECT_EQ(must(db_->changes_trimmed()), 500u);
  EXPECT_EQ(raw_count("SELECT min(seq) FROM changes"), 501);
  EXPECT_EQ(raw_count("SELECT count(*) FROM changes"), 10000);

  // A reader at 499 still needs row 500, which is gone. It gets no rows, only the expired flag and
  // the current anchor to start again from.
  auto old = must(db_->changes_since(499));
  EXPECT_TRUE(old.expired);
  EXPECT_TRUE(old.changes.empty());
  EXPECT_EQ(old.next, 10500u);
  EXPECT_FALSE(old.more);

  auto at_mark = must(db_->changes_since(500));  // still served: every row above the mark is stored
  EXPECT_FALSE(at_mark.expired);
  ASSERT_EQ(at_mark.changes.size(), 1000u);
  EXPECT_EQ(at_mark.changes.front().seq, 501u);
  EXPECT_EQ(at_mark.next, 1500u);
  EXPECT_TRUE(at_mark.more);

  auto last_full = must(db_->changes_since(9500));  // exactly 1000 rows, reaching the anchor
  EXPECT_EQ(last_full.changes.size(), 1000u);
  EXPECT_EQ(last_full.next, 10500u);
  // A full page does not by itself mean that more follows; here it ends exactly at the anchor.
  EXPECT_FALSE(last_full.more);

  auto at_anchor = must(db_->changes_since(10500));
  EXPECT_FALSE(at_anchor.expired);
  EXPECT_TRUE(at_anchor.changes.empty());
  EXPECT_EQ(at_anchor.next, 10500u);
  EXPECT_FALSE(at_anchor.more);

  // A position beyond the anchor cannot have come from this log, so it counts as expired too.
  auto ahead = must(db_->changes_since(10501));
  EXPECT_TRUE(ahead.expired);
  EXPECT_EQ(ahead.next, 10500u);

  // With every row trimmed away the anchor stays at the mark, and seqs are never reused.
  raw("DELETE FROM changes");
  EXPECT_EQ(must(db_->change_anchor()), 500u);
  must(db_->put_file(file_record("late", "id-late")));
  EXPECT_EQ(must(db_->update_change_log()), 1u);
  // The newest seq is now 10501, and 10501 - 10000 gives 501, even though the table holds one row.
  EXPECT_EQ(must(db_->changes_trimmed()), 501u);  // the mark follows the anchor
  EXPECT_EQ(must(db_->changes_since(501)).changes.at(0).seq, 10501u);
}

TEST_F(StateChangeLog, StoredTextsReadLeniently) {
  // Kind names match by exact case, so CREATE is unknown and reads as Update. The move has no old
  // path and is still returned.
  raw("INSERT INTO changes (file_id, kind, path) VALUES ('f', 'create', 'a'), ('f', 'delete', 'a'),"
      " ('f', 'move', 'a'), ('f', 'update', 'a'), ('f', 'CREATE', 'a')");
  std::vector<ChangeKind> kinds;
  for (const auto& c : must(db_->changes_since(0)).changes) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<ChangeKind>{ChangeKind::Create, ChangeKind::Delete, ChangeKind::Move,
                                            ChangeKind::Update, ChangeKind::Update}));

  // The whole text must be decimal digits with at most one leading plus. Anything else reads as 0,
  // as does a number one above the 64-bit maximum, which must not wrap or stop at the limit.
  struct Case {
    const char* text;
    std::uint64_t mark;
  } cases[] = {{"3", 3}, {"+3", 3}, {"", 0}, {"+", 0}, {"-3", 0}, {" 3", 0}, {"3x", 0}, {"0x10", 0},
               {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0}};
  for (const auto& c : cases) {
    must(db_->set_meta("changes_trimmed", c.text));
    EXPECT_EQ(must(db_->changes_trimmed()), c.mark) << c.text;
  }
}

}  // namespace
