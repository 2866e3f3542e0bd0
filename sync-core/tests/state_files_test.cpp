/*
 * Checks that file rows, tombstones, conflicts and in-flight rows agree after a path is stored,
 * deleted, buried or moved. Each test gets a handle on a fresh database. Seeded rows carry the
 * file id "id:" plus their first path, so a later lookup tells which original row now sits at a
 * path. Path lists are sorted where order does not matter and compared as returned where order is
 * part of the check.
 */
#include <algorithm>

#include "state_fixture.hpp"

using state::FileRecord;
using state::State;
using state_test::file_record;
using state_test::must;

namespace {

class StateFiles : public state_test::StateTest {
 protected:
  // The base class must run first: it creates the folder and sets the path that open uses.
  void SetUp() override {
    StateTest::SetUp();
    db_.emplace(open());
  }
  void put(std::initializer_list<const char*> paths) {
    for (const char* p : paths) must(db_->put_file(file_record(p, std::string("id:") + p)));
  }
  static std::vector<std::string> paths(const std::vector<FileRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.path);
    return out;
  }
  std::vector<std::string> sorted_paths(const std::vector<FileRecord>& records) {
    auto out = paths(records);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> all_paths() {
    std::vector<std::string> out;
    for (const auto& [path, r] : must(db_->all_files())) out.push_back(path);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Optional because the handle can be opened only after SetUp has chosen the path.
  std::optional<State> db_;
};

TEST_F(StateFiles, RecordsRoundTripEveryFieldAndKind) {
  // Unsigned values above INT64_MAX have to pass through SQLite's signed integers: UINT64_MAX is
  // stored as -1 and 1 << 63 as INT64_MIN. The negative values check that signed fields keep their
  // sign.
  FileRecord full{"a/ü.txt", "f1", wire::Kind::Symlink, UINT64_MAX, "hash", UINT64_MAX - 1, -5, 1ull << 63, 9, "rh",
                  false, -7};
  // A folder gets neither hash nor size from file_record, so this row covers the empty optionals.
  FileRecord bare = file_record("d", std::nullopt, wire::Kind::Dir, 0);
  must(db_->put_file(full));
  must(db_->put_file(bare));
  EXPECT_EQ(must(db_->file("a/ü.txt")), full);
  EXPECT_EQ(must(db_->file("d")), bare);
  EXPECT_EQ(must(db_->file_by_id("f1")), full);
  EXPECT_EQ(must(db_->file("nope")), std::nullopt);
  EXPECT_EQ(must(db_->file_by_id("nope")), std::nullopt);
  EXPECT_TRUE(must(db_->has_placeholders()));

  // An unknown kind reads as a file instead of failing the read, and below any non-zero number
  // such as 7 reads as materialized.
  raw("UPDATE files SET kind = 'weird' WHERE path = 'd'");
  EXPECT_EQ(must(db_->file("d"))->kind, wire::Kind::File);
  raw("UPDATE files SET materialized = 7 WHERE path = 'd'");
  EXPECT_TRUE(must(db_->file("d"))->materialized);

  must(db_->delete_file("a/ü.txt"));
  // The deleted row was the only one with materialized set to false.
  EXPECT_FALSE(must(db_->has_placeholders()));
  EXPECT_EQ(must(db_->tombstone("a/ü.txt")), std::nullopt);  // delete leaves no tombstone
}

TEST_F(StateFiles, SubtreeQueriesMatchWholeComponents) {
  // "ab" shares its first letter with "a" but is a different component, and "a/B" differs from
  // "a/b" only in case; both would slip through a loose prefix or case-blind match.
  put({"a", "a/b", "a/b/c", "ab", "ab/c", "B", "a/B", ""});
  EXPECT_EQ(sorted_paths(must(db_->files_within("a"))), (std::vector<std::string>{"a", "a/B", "a/b", "a/b/c"}));
  // Direct children only, so "a/b/c" is left out. Upper case comes first because 'B' is 0x42 and
  // 'b' is 0x62.
  EXPECT_EQ(paths(must(db_->children("a"))), (std::vector<std::string>{"a/B", "a/b"}));
  EXPECT_EQ(paths(must(db_->children(""))), (std::vector<std::string>{"B", "a", "ab"}));  // bytewise, never ""
  EXPECT_EQ(paths(must(db_->children("a/b/c"))), std::vector<std::string>{});
  // Here the empty path is an ordinary path that matches just its own row, whereas children takes
  // it as the top level.
  EXPECT_EQ(sorted_paths(must(db_->files_within(""))), std::vector<std::string>{""});
  auto [files, pending] = must(db_->counts());
  EXPECT_EQ(files, 8u);
  EXPECT_EQ(pending, 0u);
}

TEST_F(StateFiles, BuryLeavesTombstonesOnlyForCommittedRows) {
  put({"a", "a/x", "ab"});
  // Without a file id the row was never committed, so burying it removes the row and leaves no
  // tombstone.
  must(db_->put_file(file_record("a/new", std::nullopt)));
  must(db_->put_tombstone("a/x", "older", 1, 1));

  must(db_->bury("a", true, 1000, 42));
  EXPECT_EQ(all_paths(), std::vector<std::string>{"ab"});
  EXPECT_EQ(must(db_->tombstone("a")), "id:a");
  EXPECT_EQ(must(db_->tombstone("a/x")), "id:a/x");  // the older tombstone was replaced
  EXPECT_EQ(must(db_->tombstone("a/new")), std::nullopt);
  // Two tombstones, for "a" and "a/x"; both get the time and sequence number given to bury.
  EXPECT_EQ(raw_count("SELECT count(*) FROM tombstones WHERE deleted_at = 1000 AND seq = 42"), 2);

  must(db_->bury("ab", false, 2000, std::nullopt));
  EXPECT_EQ(raw_count("SELECT count(*) FROM tombstones WHERE path = 'ab' AND seq IS NULL"), 1);
  EXPECT_EQ(all_paths(), std::vector<std::string>{});

  // A path that comes back is no longer remembered as deleted.
  put({"a/x"});
  EXPECT_EQ(must(db_->tombstone("a/x")), std::nullopt);
  EXPECT_EQ(must(db_->tombstone("a")), "id:a");
}

TEST_F(StateFiles, BuryWithoutSubtreeTakesOnlyThePath) {
  put({"a", "a/x"});
  must(db_->bury("a", false, 1, std::nullopt));
  // The row below the buried path stays, even though its parent row is gone.
  EXPECT_EQ(all_paths(), std::vector<std::string>{"a/x"});
}

TEST_F(StateFiles, RebaseMovesTheSubtreeOverWhatWasThereAndItsConflicts) {
  put({"a", "a/x", "a/x/y", "ab", "b/x"});
  must(db_->put_tombstone("b/x/y", "gone", 1, std::nullopt));
  must(db_->put_tombstone("elsewhere", "gone2", 1, std::nullopt));
  must(db_->add_conflict("a/x/y", state::ConflictKind::Conflict, "a/x/y (conflict)", 1));
  must(db_->add_conflict("c", state::ConflictKind::CaseClash, "a/c-copy", 2));
  must(db_->add_conflict("a/x", state::ConflictKind::Conflict, "a/x (old)", 3));
  must(db_->add_conflict("ab/q", state::ConflictKind::Conflict, "ab/q (c)", 4));
  // Ids follow the order of insertion from 1, so 3 is the conflict at "a/x".
  must(db_->execute_with_i64("UPDATE conflicts SET resolved = 1 WHERE id = ?1", 3));
  // "a/x/y" and "b/x/y" both hold h1, so the move makes two rows meet on one path and hash. Their
  // sizes, 1 and 3, tell afterwards which one survived.
  const std::vector<state::InFlight> sent{{"a/x/y", "h1", 1, 1, 7}, {"a/x/y", "h2", 2, 2, 7}, {"b/x/y", "h1", 3, 3, 8},
                                          {"b/x/y", "h3", 4, 4, 8}, {"ab/q", "h1", 5, 5, 9}};
  must(db_->record_in_flight(sent));

  must(db_->rebase_within("a", "b"));
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"ab", "b", "b/x", "b/x/y"}));
  EXPECT_EQ(must(db_->file("b/x"))->file_id, "id:a/x");  // the row already at b/x was dropped
  // A row now lives at this path, so its tombstone has to go; the unrelated one stays.
  EXPECT_EQ(must(db_->tombstone("b/x/y")), std::nullopt);
  EXPECT_EQ(must(db_->tombstone("elsewhere")), "gone2");

  auto open_conflicts = must(db_->conflicts());
  ASSERT_EQ(open_conflicts.size(), 3u);
  EXPECT_EQ(open_conflicts[0].path, "b/x/y");
  EXPECT_EQ(open_conflicts[0].copy_path, "b/x/y (conflict)");
  EXPECT_EQ(open_conflicts[1].path, "c");
  // The copy path is moved on its own merits: this conflict's path "c" lies outside the folder,
  // but its copy lay inside it.
  EXPECT_EQ(open_conflicts[1].copy_path, "b/c-copy");
  EXPECT_EQ(open_conflicts[2].path, "ab/q");
  EXPECT_EQ(raw_count("SELECT count(*) FROM conflicts WHERE id = 3 AND path = 'a/x'"), 1);  // resolved: as it was

  // Content sent for paths under the folder follows it; the moved row wins over one of the same content.
  EXPECT_EQ(must(db_->in_flight("b/x/y", "h1")), (state::InFlight{"b/x/y", "h1", 1, 1, 7}));
  EXPECT_EQ(must(db_->in_flight("b/x/y", "h2"))->size, 2u);
  EXPECT_EQ(must(db_->in_flight("b/x/y", "h3"))->size, 4u);
  EXPECT_EQ(must(db_->in_flight("a/x/y", "h1")), std::nullopt);
  EXPECT_EQ(must(db_->in_flight("ab/q", "h1"))->size, 5u);

  // Clearing the destination before the move would delete the source when both are the same
  // folder.
  must(db_->rebase_within("b", "b"));  // onto itself: nothing is lost
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"ab", "b", "b/x", "b/x/y"}));
}

TEST_F(StateFiles, AFreshDatabaseIsEmpty) {
  EXPECT_EQ(must(db_->counts()), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_FALSE(must(db_->has_placeholders()));
  EXPECT_TRUE(must(db_->all_files()).empty());
}

}  // namespace
