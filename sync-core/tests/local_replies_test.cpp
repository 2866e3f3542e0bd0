// Commit replies: ok records, moves, stale and denied results with a stand-in for the remote side.
#include "engine/local/replies.hpp"
#include "local_scripted.hpp"

namespace engine::local::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives commit_replies with hand-built changes and server results, then checks what it left in
// the engine's records, on disk and in the Report. A test writes its files first, turns them into
// Change objects through entry_of and put_of, and hands them with matching results to apply, which
// wraps the results in one CommitResponse. FakeRemote notes which entries and conflict copies it
// was asked for, so a test can tell a reply settled from the records apart from one handed to the
// remote side. Passing nullptr as the side makes the engine's own remote side do that work.
class FakeRemote final : public RemoteSide {
 public:
  std::vector<std::string> applied;
  std::vector<std::string> copies;
  // The fixed answer of adopt_own_commit. It changes no record, so whatever a test finds in the
  // records was written by the code under test.
  bool adopt = false;
  Engine* engine = nullptr;

  Result<void> apply_entry(Engine&, const wire::RemoteFile& entry, Report&) override {
    applied.push_back(entry.path);
    return {};
  }
  Result<bool> adopt_own_commit(Engine&, const wire::RemoteFile&, Report&) override { return adopt; }
  // Really renames the file, so the original path is free afterwards, as it would be before the
  // server's entry is put there: "doc.txt" becomes "doc.txt.copy". The rename throws if the file
  // is missing, so the test must have written it.
  Result<std::string> make_conflict_copy(Engine& e, std::string_view path, state::ConflictKind, Report&) override {
    const std::string copy = std::string(path) + ".copy";
    std::filesystem::rename(e.root / std::string(path), e.root / copy);
    copies.push_back(copy);
    return copy;
  }
  // An empty optional here and in appeared means that no move is ever reported back to the caller.
  std::optional<MoveAcross> vanished(std::string_view, std::string_view, std::uint64_t) override { return {}; }
  std::optional<MoveAcross> appeared(std::string_view, std::string_view, std::uint64_t) override { return {}; }
};

// The path must already exist below the root, because the stat result is unwrapped without a
// check. Size, inode and times are those of this moment, so write the content first.
scan::LocalEntry entry_of(Engine& e, const std::string& path) {
  return scan::LocalEntry{*fsutil::stat(e.root / path).value(), path, {}};
}

// The file id is derived from the path, so a new file "new.txt" is expected to end up with the id
// "id-new.txt". `current` is the server's own entry, which a stale or denied result may carry.
wire::FileResult result(const std::string& path, wire::CommitStatus status, std::uint64_t version = 1,
                        std::optional<wire::RemoteFile> current = std::nullopt) {
  return wire::FileResult{path, "id-" + path, version, status, std::move(current)};
}

// Version 5 is set apart from the versions 1 to 3 the tests use for records and changes, so a
// record at 5 shows that it took over the server's entry.
wire::RemoteFile current_entry(const std::string& path, const std::string& id, wire::Kind kind = wire::Kind::File,
                        std::optional<std::string> hash = std::nullopt) {
  wire::RemoteFile f;
  f.path = path;
  f.file_id = id;
  f.kind = kind;
  f.version = 5;
  f.hash = std::move(hash);
  f.seq = 9;
  return f;
}

class LocalReplies : public LocalScripted {
 protected:
  // Both lists keep the order the test gives. That order matters for the results: a folder's move
  // has to come before results that rely on its records having moved along.
  Result<std::vector<Change>> apply(const std::vector<Change>& changes, std::vector<wire::FileResult> files,
                                    Report& report, RemoteSide* side) {
    wire::CommitResponse reply;
    reply.seq = 11;
    reply.files = std::move(files);
    return commit_replies(*engine, changes, reply, report, side);
  }
  // Records of committed items at version 1, file id "id-" + path; files with content `hash`.
  void committed(const std::vector<std::pair<std::string, wire::Kind>>& items, const std::string& hash) {
    for (const auto& [p, kind] : items) {
      state::FileRecord r;
      r.path = p;
      r.file_id = "id-" + p;
      r.kind = kind;
      // Equal base and remote versions make the item look settled, with no newer server version
      // waiting for it.
      r.base_version = r.remote_version = 1;
      // Folders have no content, so their records stay without a hash.
      if (kind == wire::Kind::File) r.base_hash = hash;
      // ASSERT_TRUE needs a function returning void. A failure here leaves this helper, while the
      // calling test goes on.
      ASSERT_TRUE(engine->state.put_file(r).ok());
    }
  }
  // gtest builds a new fixture for each test, so both lists start empty. A test that loops over
  // several cases has to clear them itself.
  FakeRemote side;
};

TEST_F(LocalReplies, OkWritesTheCommittedRecordAndIgnoresUnknownPaths) {
  write("new.txt", "hello");
  // No file id and base version 0 mark a new file. The hash "h" is made up and is not that of
  // "hello", so finding it in the record shows that it came from the change and not from hashing
  // the file again.
  Change c = put_of(engine->root, entry_of(*engine, "new.txt"), std::nullopt, 0, Content{"h", std::nullopt, std::nullopt});
  // A leftover error row for the same path, put there to show that an ok result clears it.
  ASSERT_TRUE(engine->state.put_blacklist({"new.txt", state::ErrorClass::Transient, 1, 0, "x", {}, {}}).ok());
  Report report;
  // "other" matches no change, so there is no local item to build a record from, and its result
  // must leave none.
  auto pending = apply({c}, {result("new.txt", wire::CommitStatus::Ok, 3), result("other", wire::CommitStatus::Ok)},
                       report, &side);
  ASSERT_TRUE(pending.ok());
  EXPECT_THAT(pending.value(), IsEmpty());
  const auto rec = record("new.txt");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->file_id, "id-new.txt");
  EXPECT_EQ(rec->base_version, 3u);
  EXPECT_EQ(rec->remote_version, 3u);
  EXPECT_EQ(rec->base_hash, "h");
  EXPECT_EQ(rec->remote_hash, "h");
  // "hello" is 5 bytes; the size comes from the metadata taken by entry_of.
  EXPECT_EQ(rec->base_size, 5u);
  EXPECT_TRUE(rec->materialized);
  EXPECT_FALSE(record("other"));
  EXPECT_THAT(report.uploaded, ElementsAre("new.txt"));
  EXPECT_THAT(engine->state.blacklist().value(), IsEmpty());
}

TEST_F(LocalReplies, OkMovesReportMovedRemoteAndUploadedOnlyForChangedContent) {
  // The disk shows the moves as already made: "e", "g.txt" and "i.txt" are the new places, while
  // the records still lie at "d", "f.txt" and "h.txt".
  write("e/inner.txt", "i");
  write("g.txt", "g");
  committed({{"d", wire::Kind::Dir}, {"d/inner.txt", wire::Kind::File}, {"f.txt", wire::Kind::File},
             {"h.txt", wire::Kind::File}},
            "old");
  write("i.txt", "i");
  Change dir = put_of(engine->root, entry_of(*engine, "e"), "id-d", 1, std::nullopt, "d");
  // The hash "old" equals the record's base hash, so this is a pure move. The next change carries
  // "new" instead, so it counts as a move and as an upload.
  Change same = put_of(engine->root, entry_of(*engine, "g.txt"), "id-f.txt", 1, Content{"old", {}, {}}, "f.txt");
  Change changed = put_of(engine->root, entry_of(*engine, "i.txt"), "id-h.txt", 1, Content{"new", {}, {}}, "h.txt");
  Report report;
  ASSERT_TRUE(apply({dir, same, changed},
                    {result("e", wire::CommitStatus::Ok, 2), result("g.txt", wire::CommitStatus::Ok, 2),
                     result("i.txt", wire::CommitStatus::Ok, 2)},
                    report, &side)
                  .ok());
  EXPECT_THAT(report.movedRemote, ElementsAre(Move{"d", "e"}, Move{"f.txt", "g.txt"}, Move{"h.txt", "i.txt"}));
  EXPECT_THAT(report.uploaded, ElementsAre("i.txt"));
  // No change names the inner file. Its record has to follow the folder's, from "d/inner.txt" to
  // "e/inner.txt", or the file would look deleted in one place and new in the other.
  EXPECT_TRUE(record("e/inner.txt"));
  EXPECT_FALSE(record("d/inner.txt"));
  EXPECT_FALSE(record("f.txt"));
}

// A folder move and a move of a file out of that folder, committed in one batch: the folder's result carries
// the file's record along first, and the file's result must still leave one record of it, at its new path.
TEST_F(LocalReplies, AFileMovedOutOfAMovedFolderKeepsOneRecord) {
  write("e/keep.txt", "k");
  write("y.txt", "x");
  committed({{"d", wire::Kind::Dir}, {"d/keep.txt", wire::Kind::File}, {"d/x.txt", wire::Kind::File}}, "h");
  Change dir = put_of(engine->root, entry_of(*engine, "e"), "id-d", 1, std::nullopt, "d");
  // Names the path and id the file had before the batch. By the time its result is handled, the
  // folder's result has already carried the record from "d/x.txt" to "e/x.txt", so the old path
  // alone no longer finds it.
  Change file = put_of(engine->root, entry_of(*engine, "y.txt"), "id-d/x.txt", 1, Content{"h", {}, {}}, "d/x.txt");
  Report report;
  ASSERT_TRUE(apply({dir, file}, {result("e", wire::CommitStatus::Ok, 2), result("y.txt", wire::CommitStatus::Ok, 2)},
                    report, &side)
                  .ok());
  EXPECT_TRUE(record("e/keep.txt"));
  // Catches a leftover at the in-between path, which would give one file two records.
  EXPECT_FALSE(record("e/x.txt"));
  EXPECT_TRUE(record("y.txt"));
  // Both hashes are "h", so moving the file sends no content.
  EXPECT_THAT(report.uploaded, IsEmpty());
}

TEST_F(LocalReplies, AStaleMoveOntoAnotherFilesPathIsUndone) {
  write("new.txt", "n");
  // The change's id is "mine" and the server's entry for the same path has the id "theirs": two
  // different files claim "new.txt".
  Change moved = put_of(engine->root, entry_of(*engine, "new.txt"), "mine", 1, Content{"h", {}, {}}, "old.txt");
  Report report;
  ASSERT_TRUE(apply({moved}, {result("new.txt", wire::CommitStatus::Stale, 5, current_entry("new.txt", "theirs"))}, report,
                    &side)
                  .ok());
  EXPECT_TRUE(std::filesystem::exists(at("old.txt")));
  // The undo frees the path before the server's file is applied there. The path stays empty here
  // because FakeRemote notes the entry without writing a file.
  EXPECT_FALSE(std::filesystem::exists(at("new.txt")));
  EXPECT_THAT(report.errors, ElementsAre(PathError{"new.txt", "new.txt, already exists on the server; rename undone"}));
  EXPECT_THAT(side.applied, ElementsAre("new.txt"));
}

// A move whose reply says stale because the server already holds this device's own earlier commit of the
// item (its reply lost in a crash) must not move the user's item back: the records follow the server's
// state and the next detection sends the move again.
TEST_F(LocalReplies, AStaleMoveOverThisDevicesOwnLostCommitIsNotUndone) {
  struct Case {
    std::string name;
    wire::Kind kind;
    bool in_flight;  // the content sent for the server's path is remembered
    bool own;        // the server's entry names this device as its author
    bool settled;    // the records follow the server's entry; nothing is applied
  };
  // A folder has no content to remember, so the author alone settles its case. A file needs the
  // remembered content: the third case names this device as author but has no in-flight row, and
  // the server's entry is applied.
  for (const auto& c : std::vector<Case>{{"file", wire::Kind::File, true, true, true},
                                         {"folder", wire::Kind::Dir, false, true, true},
                                         {"file sent by nobody", wire::Kind::File, false, true, false},
                                         {"folder of another device", wire::Kind::Dir, false, false, false}}) {
    SCOPED_TRACE(c.name);
    const bool dir = c.kind == wire::Kind::Dir;
    // Three places for one item: the record is still at the old path at version 1, the server has
    // it at the middle path at version 5, and on disk it has moved on to the new one.
    const std::string old_path = "old-" + c.name, mid = "mid-" + c.name, now = "new-" + c.name;
    if (dir) {
      std::filesystem::create_directories(at(now));
    } else {
      write(now, "content");
    }
    state::FileRecord r;
    r.path = old_path;
    r.file_id = "id-" + c.name;
    r.kind = c.kind;
    r.base_version = r.remote_version = 1;
    if (!dir) r.base_hash = "h";
    ASSERT_TRUE(engine->state.put_file(r).ok());
    if (c.in_flight) {
      // Stored under the server's path with the same hash "h" as the server's entry, which is what
      // ties that entry to an upload from here.
      ASSERT_TRUE(engine->state.put_in_flight({mid, "h", 7, 0, std::nullopt}).ok());
    }
    wire::RemoteFile cur = current_entry(mid, "id-" + c.name, c.kind, dir ? std::nullopt : std::optional<std::string>("h"));
    if (c.own) cur.actor_device = engine->device_id;
    Change moved = put_of(engine->root, entry_of(*engine, now), "id-" + c.name, 1,
                          dir ? std::nullopt : std::optional<Content>(Content{"h", {}, {}}), old_path);
    // The fixture is shared by all four cases, so the list and the rescan flag are reset.
    // Otherwise an earlier case could satisfy or break the checks of a later one.
    side.applied.clear();
    side.adopt = true;
    engine->local_rescan = false;
    Report report;
    ASSERT_TRUE(apply({moved}, {result(now, wire::CommitStatus::Stale, 5, cur)}, report, &side).ok());
    // Whoever wrote the server's entry, the user's item stays at its newest place.
    EXPECT_TRUE(std::filesystem::exists(at(now)));
    if (c.settled) {
      EXPECT_THAT(side.applied, IsEmpty());
      EXPECT_TRUE(engine->local_rescan);
      EXPECT_FALSE(record(old_path));
      const auto followed = record(mid);
      ASSERT_TRUE(followed);
      if (dir) {
        // The record started at version 1 and 5 is the server's, so the folder's record took over
        // the version and not just the path.
        EXPECT_EQ(followed->base_version, 5u);
      }
    } else {
      // The server's entry goes to the remote side under its own path, not under the path the
      // change was sent for.
      EXPECT_THAT(side.applied, ElementsAre(mid));
    }
  }
}

// An edit whose reply says stale because the server holds this device's own earlier upload of the file, sent
// before the file's folder moved and its reply lost: the folder's move in the same batch carries what was
// sent along, so the upload is recognised as this device's own (the engine's remote side, not a stand-in)
// and no conflict copy is made.
TEST_F(LocalReplies, AnOwnLostUploadIsRecognisedAfterItsFolderMoved) {
  write("e/f.txt", "edited again");
  committed({{"d", wire::Kind::Dir}, {"d/f.txt", wire::Kind::File}}, "h1");
  // Three hashes tell the stages apart: "h1" was last committed, "h2" was sent and is now on the
  // server, and "h3" is the edit on disk. The row still has the path from before the folder moved.
  ASSERT_TRUE(engine->state.put_in_flight({"d/f.txt", "h2", 12, 34, 56}).ok());  // sent; the reply was lost
  Change dir = put_of(engine->root, entry_of(*engine, "e"), "id-d", 1, std::nullopt, "d");
  // No old path is given, since the file moved with its folder. Its record and in-flight row reach
  // "e/f.txt" through the folder's result, which therefore comes first in the reply.
  Change edit = put_of(engine->root, entry_of(*engine, "e/f.txt"), "id-d/f.txt", 1, Content{"h3", {}, {}});
  wire::RemoteFile cur = current_entry("e/f.txt", "id-d/f.txt", wire::Kind::File, "h2");
  cur.version = 2;
  cur.actor_device = engine->device_id;
  Report report;
  ASSERT_TRUE(apply({dir, edit},
                    {result("e", wire::CommitStatus::Ok, 2), result("e/f.txt", wire::CommitStatus::Stale, 2, cur)},
                    report, nullptr)
                  .ok());
  EXPECT_THAT(report.conflicts, IsEmpty());
  // Adopting the upload must touch the record alone and leave the newer edit on disk as it is.
  std::string text;
  std::getline(std::ifstream(at("e/f.txt")), text);
  EXPECT_EQ(text, "edited again");
  const auto adopted = record("e/f.txt");
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->base_version, 2u);
  EXPECT_EQ(adopted->base_hash, "h2");
  EXPECT_EQ(adopted->base_size, 12u);  // what was sent, so the next detection sends the newer edit
  EXPECT_TRUE(engine->local_rescan);
}

// A move whose item was deleted on the server meanwhile keeps the user's item at its new place: its records
// are forgotten, nothing is applied, and the next detection uploads it as new.
TEST_F(LocalReplies, AStaleMoveOfAnItemDeletedOnTheServerKeepsTheItem) {
  for (const wire::Kind kind : {wire::Kind::File, wire::Kind::Dir}) {
    const bool dir = kind == wire::Kind::Dir;
    const std::string from = dir ? "old-dir" : "old.txt", to = dir ? "new-dir" : "new.txt";
    SCOPED_TRACE(to);
    if (dir) {
      write(to + "/inner.txt", "kept");
    } else {
      write(to, "kept");
    }
    // A folder gets a second record for the file inside it, to show that forgetting the folder
    // also forgets what lies below.
    for (const std::string& p : dir ? std::vector<std::string>{from, from + "/inner.txt"} : std::vector<std::string>{from}) {
      state::FileRecord r;
      r.path = p;
      r.file_id = "id-" + p;
      r.kind = p == from ? kind : wire::Kind::File;
      r.base_version = r.remote_version = 1;
      ASSERT_TRUE(engine->state.put_file(r).ok());
    }
    // The server's entry still has the old path and the same id, so it is the moved item itself
    // that was deleted and not another one at the new path.
    wire::RemoteFile gone = current_entry(from, "id-" + from, kind);
    gone.deleted = true;
    Change moved = put_of(engine->root, entry_of(*engine, to), "id-" + from, 1,
                          dir ? std::nullopt : std::optional<Content>(Content{"h", {}, {}}), from);
    side.applied.clear();
    engine->local_rescan = false;
    Report report;
    ASSERT_TRUE(apply({moved}, {result(to, wire::CommitStatus::Stale, 5, gone)}, report, &side).ok());
    EXPECT_THAT(side.applied, IsEmpty());
    EXPECT_TRUE(engine->local_rescan);
    EXPECT_TRUE(std::filesystem::exists(at(dir ? to + "/inner.txt" : to)));
    EXPECT_FALSE(record(from));
    // Matters for the folder case; in the file case no such record was ever made.
    EXPECT_FALSE(record(from + "/inner.txt"));
    EXPECT_FALSE(record(to));
  }
}

// Two replies that leave nothing to apply. Without the server's entry there is nothing to follow,
// so "a.txt" becomes an error. With a deleted entry, "b.txt" gets a record with that entry's id
// and version 5 but no base hash, so its content still counts as not committed, and a rescan is
// asked for.
TEST_F(LocalReplies, StaleResultsWithoutACurrentEntryOrOnADeletedEntry) {
  write("a.txt", "a");
  write("b.txt", "b");
  Change a = put_of(engine->root, entry_of(*engine, "a.txt"), std::nullopt, 0, Content{"h", {}, {}});
  Change b = put_of(engine->root, entry_of(*engine, "b.txt"), std::nullopt, 0, Content{"h", {}, {}});
  wire::RemoteFile deleted = current_entry("b.txt", "gone-id");
  deleted.deleted = true;
  Report report;
  ASSERT_TRUE(apply({a, b}, {result("a.txt", wire::CommitStatus::Stale), result("b.txt", wire::CommitStatus::Stale, 5, deleted)},
                    report, &side)
                  .ok());
  EXPECT_THAT(report.errors, ElementsAre(PathError{"a.txt", "stale without the current state"}));
  const auto rec = record("b.txt");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->file_id, "gone-id");
  EXPECT_EQ(rec->base_version, 5u);
  EXPECT_FALSE(rec->base_hash);
  EXPECT_TRUE(engine->local_rescan);
}

TEST_F(LocalReplies, ADeniedUpdateKeepsTheEditAsACopyThatNeverExpires) {
  write("doc.txt", "my edit");
  Change edit = put_of(engine->root, entry_of(*engine, "doc.txt"), "id-doc", 2, Content{"h", {}, {}});
  Report report;
  ASSERT_TRUE(apply({edit}, {result("doc.txt", wire::CommitStatus::Denied, 2, current_entry("doc.txt", "id-doc"))}, report,
                    &side)
                  .ok());
  // The edit has to be moved aside before the server's "doc.txt" is applied, or the edit would be
  // overwritten.
  EXPECT_THAT(side.copies, ElementsAre("doc.txt.copy"));
  EXPECT_THAT(side.applied, ElementsAre("doc.txt"));
  const auto rows = engine->state.blacklist().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "doc.txt.copy");
  EXPECT_EQ(rows[0].last_error, "denied: no write access; kept on this device");
  // The largest 64-bit time is one no clock reaches, so the row never comes due for a retry.
  EXPECT_EQ(rows[0].next_retry_at, std::numeric_limits<std::int64_t>::max());

  // A denied delete restores; two denied puts leave one conflict row.
  Change del;
  del.path = "x.txt";
  del.del = true;
  write("n.txt", "n");
  Change fresh = put_of(engine->root, entry_of(*engine, "n.txt"), std::nullopt, 0, Content{"h", {}, {}});
  Report second;
  ASSERT_TRUE(apply({del, fresh}, {result("x.txt", wire::CommitStatus::Denied), result("n.txt", wire::CommitStatus::Denied)},
                    second, &side)
                  .ok());
  // The same put is denied a second time, as happens when a later detection sends it again.
  ASSERT_TRUE(apply({fresh}, {result("n.txt", wire::CommitStatus::Denied)}, second, &side).ok());
  EXPECT_TRUE(engine->resync_pending);
  // `second` gathers the errors of both calls in the order of the results, so the delete's error
  // is the first.
  EXPECT_EQ(second.errors[0], (PathError{"x.txt", "denied: no write access; restoring"}));
  int denied_for_n = 0;
  const auto conflicts = engine->state.conflicts().value();
  // Adds 1 for each row of "n.txt". A new row per denial would give 2; filtering by path leaves
  // out rows of other files.
  for (const auto& k : conflicts) denied_for_n += k.path == "n.txt";
  EXPECT_EQ(denied_for_n, 1);
}

TEST_F(LocalReplies, PendingResultsComeBackInTheirOrder) {
  write("p.bin", "p");
  write("q.bin", "q");
  Change p = put_of(engine->root, entry_of(*engine, "p.bin"), std::nullopt, 0, Content{"h", {}, {}});
  Change q = put_of(engine->root, entry_of(*engine, "q.bin"), std::nullopt, 0, Content{"h", {}, {}});
  Report report;
  // The changes list p before q and the results list q before p, so the returned order shows which
  // of the two lists it follows.
  auto pending = apply({p, q}, {result("q.bin", wire::CommitStatus::Pending), result("p.bin", wire::CommitStatus::Pending)},
                       report, nullptr);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending.value().size(), 2u);
  EXPECT_EQ(pending.value()[0].path, "q.bin");
  EXPECT_EQ(pending.value()[1].path, "p.bin");
}

}  // namespace
}  // namespace engine::local::testing
