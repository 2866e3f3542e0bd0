// Local changes committed to vellumar-devserver: new files, edits, moves, deletes, stale and denied
// results, packs, rejected entries and a vanished root.
#include <set>

#include "crypto/blob_key.hpp"
#include "engine/local/content.hpp"
#include "engine/local/push.hpp"
#include "engine/moves/moves.hpp"
#include "engine/remote/remote.hpp"
#include "hash/digest.hpp"
#include "local_fixture.hpp"

namespace engine::local::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Keeps the order of the log. The path must start with the prefix, so requests to other routes of
// the server drop out.
std::vector<json> of_method(const json& log, const std::string& method, const std::string& prefix) {
  std::vector<json> out;
  for (const auto& r : log)
    if (r["method"] == method && r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
  return out;
}

// Sums what was sent to storage, not what was stored: a blob sent twice counts twice, and the
// bytes that encryption adds are included.
std::uint64_t put_bytes(const json& log) {
  std::uint64_t total = 0;
  for (const auto& r : of_method(log, "PUT", "/storage/")) total += r["bodyBytes"].get<std::uint64_t>();
  return total;
}

// Builds the error a refused HTTP request would give, for a hook to return in place of the
// server's reply. The code may be absent, so that the status alone has to decide how the error is
// classed.
error::Error http_error(std::uint16_t status, std::optional<std::string> code) {
  wire::Problem problem;
  problem.status = status;
  problem.title = "rejected";
  problem.code = std::move(code);
  return error::TransportError::http(status, problem);
}

TEST_F(LocalE2e, NewFilesThenAnEditUploadsOnlyTheChangedChunks) {
  Device a(server_, token_, "me", "device-a");
  const std::string big = random_bytes(12 << 20, 1);
  write_file(a.at("docs/small.txt"), "small file");
  // The two sizes sit on either side of the inline limit: 16384 bytes still travel inside the
  // commit entry, 16385 go up as chunks.
  write_file(a.at("docs/edge.bin"), random_bytes(16384, 2));
  write_file(a.at("docs/mid.bin"), random_bytes(16385, 3));
  write_file(a.at("big.bin"), big);

  Report first = a.detect_ok();
  EXPECT_THAT(first.errors, IsEmpty());
  // The folder "docs" is an entry of its own, which makes five uploads from four files.
  EXPECT_THAT(first.uploaded, UnorderedElementsAre("big.bin", "docs", "docs/edge.bin", "docs/mid.bin", "docs/small.txt"));
  auto files = server_files();
  ASSERT_EQ(files.size(), 5u);
  EXPECT_TRUE(files["docs/edge.bin"].contains("inline"));
  EXPECT_FALSE(files["docs/mid.bin"].contains("inline"));
  EXPECT_GT(files["big.bin"]["chunks"].size(), 2u);
  const auto rec = a.record("big.bin");
  ASSERT_TRUE(rec);
  // After a commit the record's base is the version, hash and size the server now holds. The next
  // pass compares against these, which is why it finds nothing to send.
  EXPECT_EQ(rec->base_version, rec->remote_version);
  EXPECT_EQ(rec->base_hash, files["big.bin"]["hash"].get<std::string>());
  EXPECT_EQ(rec->base_size, big.size());

  // Nothing changed: nothing is sent.
  server_.control("DELETE", "requests");
  EXPECT_EQ(a.detect_ok(), Report{});
  EXPECT_THAT(requests(), IsEmpty());

  // One byte in the middle of the large file: only the chunks that differ travel.
  const auto before = hash::digest_file(a.at("big.bin"), big.size()).value();
  std::string edited = big;
  // The XOR with a nonzero value is certain to change the byte while the size stays the same.
  edited[edited.size() / 2] ^= 0x5a;
  write_file(a.at("big.bin"), edited);
  const auto after = hash::digest_file(a.at("big.bin"), edited.size()).value();
  std::set<std::string> old_chunks;
  for (const auto& c : *before.chunks) old_chunks.insert(c.hash);
  std::uint64_t expected = 0;
  std::set<std::string> counted;
  // Adds up the chunks of the edited file that the old one did not have. A chunk that occurs twice
  // is counted once, since insert reports false the second time. Each blob travels 16 bytes longer
  // than its chunk because it is encrypted.
  for (const auto& c : *after.chunks)
    if (!old_chunks.contains(c.hash) && counted.insert(c.hash).second) expected += c.length + 16;

  Report second = a.detect_ok();
  EXPECT_THAT(second.uploaded, ElementsAre("big.bin"));
  EXPECT_EQ(put_bytes(requests()), expected);
  // Guards the expectation itself: if one changed byte shifted all chunk borders, the sum above
  // would cover the whole file and the comparison before would still pass.
  EXPECT_LT(expected, edited.size() / 2);
  EXPECT_EQ(server_files()["big.bin"]["hash"], after.hash);
}

TEST_F(LocalE2e, RenamesAndFolderMovesAreCommittedAsMovesThenDeletes) {
  Device a(server_, token_, "me", "device-a");
  write_file(a.at("d/a.bin"), random_bytes(100000, 4));
  write_file(a.at("d/b.txt"), "b");
  write_file(a.at("d/c.txt"), "c");
  write_file(a.at("f.bin"), random_bytes(50000, 5));
  a.detect_ok();
  // The ids are taken before the renames; finding them again under the new paths shows that the
  // records moved and were not made anew.
  const auto id_f = a.record("f.bin")->file_id;
  const auto id_a = a.record("d/a.bin")->file_id;

  server_.control("DELETE", "requests");
  fs::rename(a.at("f.bin"), a.at("g.bin"));
  fs::rename(a.at("d"), a.at("e"));
  // The edit falls into the same pass as the move of its folder, so the pass has to send both: the
  // move of "d" and then new content for a file inside it. The content is short enough to go
  // inline.
  write_file(a.at("e/c.txt"), "changed");
  Report moved = a.detect_ok();
  // A folder move is reported once for the folder; the files inside it are not listed as moves of
  // their own.
  EXPECT_THAT(moved.movedRemote, UnorderedElementsAre(Move{"d", "e"}, Move{"f.bin", "g.bin"}));
  EXPECT_THAT(moved.uploaded, ElementsAre("e/c.txt"));
  EXPECT_THAT(moved.deletedRemote, IsEmpty());
  EXPECT_THAT(of_method(requests(), "PUT", "/storage/"), IsEmpty());  // no content re-sent
  EXPECT_EQ(a.record("g.bin")->file_id, id_f);
  EXPECT_EQ(a.record("e/a.bin")->file_id, id_a);
  EXPECT_FALSE(a.record("d/a.bin"));
  auto files = server_files();
  std::set<std::string> paths;
  for (const auto& [p, _] : files) paths.insert(p);
  EXPECT_EQ(paths, (std::set<std::string>{"e", "e/a.bin", "e/b.txt", "e/c.txt", "g.bin"}));
  EXPECT_EQ(files["e/a.bin"]["fileId"], *id_a);

  fs::remove_all(a.at("e"));
  Report deleted = a.detect_ok();
  // The order matters here: children go before their folder, and siblings in descending path
  // order, so the folder is already empty when its own delete comes.
  EXPECT_THAT(deleted.deletedRemote, ElementsAre("e/c.txt", "e/b.txt", "e/a.bin", "e"));
  EXPECT_EQ(server_files().size(), 1u);
  EXPECT_FALSE(a.record("e"));
  // The record is gone after the delete, but a tombstone for the path stays in the local state.
  EXPECT_TRUE(a.engine->state.tombstone("e/a.bin").value());
}

TEST_F(LocalE2e, StaleCommitsAdoptEqualContentAndKeepOtherContentAsACopy) {
  Device a(server_, token_, "me", "device-a");
  Device b(server_, token_, "me", "device-b");
  write_file(a.at("same.txt"), "one text");
  write_file(a.at("gone.txt"), "gone");
  a.detect_ok();
  // Device b has not pulled, so to it the file is new and its commit carries no knowledge of a's
  // version. The server answers stale, and because the content is equal b takes over the server's
  // id and version without an upload.
  write_file(b.at("same.txt"), "one text");
  Report stale = b.detect_ok();
  EXPECT_THAT(stale.errors, IsEmpty());
  EXPECT_THAT(stale.uploaded, IsEmpty());
  const auto rec = b.record("same.txt");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->file_id, a.record("same.txt")->file_id);
  EXPECT_EQ(rec->base_version, 1u);
  EXPECT_EQ(rec->base_hash, a.record("same.txt")->base_hash);

  // Different content at the same new path: the local file is kept as a conflicted copy and the server's
  // version comes down in its place.
  write_file(a.at("both.txt"), "from a");
  a.detect_ok();
  write_file(b.at("both.txt"), "from b");
  Report clash = b.detect_ok();
  EXPECT_THAT(clash.uploaded, IsEmpty());
  ASSERT_TRUE(remote::process_pending(*b.engine, clash).ok());  // the pass's pull places the server's file
  EXPECT_EQ(read_file(b.at("both.txt")), "from a");
  ASSERT_EQ(clash.conflicts.size(), 1u);
  // The report lists the path of the conflicted copy, which is where b's own bytes must be found.
  EXPECT_EQ(read_file(b.at(clash.conflicts[0])), "from b");

  // Both devices delete the same file: the second delete meets a deleted entry and is buried quietly.
  write_file(b.at("gone.txt"), "gone");
  // This pass gives b a record of the file by adopting the equal content. Without it b would have
  // nothing to delete below.
  b.detect_ok();
  fs::remove(a.at("gone.txt"));
  fs::remove(b.at("gone.txt"));
  // Device a must commit its delete first, so that b's delete is the one that arrives late.
  EXPECT_THAT(a.detect_ok().deletedRemote, ElementsAre("gone.txt"));
  Report second = b.detect_ok();
  EXPECT_THAT(second.errors, IsEmpty());
  EXPECT_FALSE(b.record("gone.txt"));
}

TEST_F(LocalE2e, AFileMovedBetweenTwoNamespacesOfOneProcessIsPairedByItsInode) {
  server_.create_org("acme");
  server_.set_access("acme", "alice", "write");
  // Both devices share one registry, as two namespaces in one process would; with a registry each,
  // neither could learn what the other saw leave or arrive.
  auto registry = std::make_shared<moves::Registry>(std::chrono::seconds(30));
  Options options;
  options.moves = registry;
  Device mine(server_, token_, "me", "device-a", options);
  Device team(server_, token_, "acme", "device-a", options);
  write_file(mine.at("plan.txt"), "the plan");
  write_file(mine.at("stays.txt"), "stays");
  mine.detect_ok();
  // A rename keeps the inode, which the pairing relies on. It also works only within one file
  // system, so both device folders have to lie on the same one.
  fs::rename(mine.at("plan.txt"), team.at("plan.txt"));
  // The namespace the file left is looked at first, so its departure is known when the other one
  // finds the file.
  EXPECT_THAT(mine.detect_ok().deletedRemote, ElementsAre("plan.txt"));
  Report arrived = team.detect_ok();
  // The file is still uploaded to its new namespace and deleted from the old one; the pairing is
  // reported in addition to that.
  EXPECT_THAT(arrived.uploaded, ElementsAre("plan.txt"));
  EXPECT_THAT(arrived.movedAcross, ElementsAre(MoveAcross{"me", "plan.txt", "acme", "plan.txt"}));

  // Deleted and recreated with the same inode inside one namespace: no move between namespaces.
  fs::rename(mine.at("stays.txt"), mine.dir.path() / "aside");
  // This pass in between has to see the file missing. Without it the two renames would cancel out
  // and the last check would prove nothing.
  mine.detect_ok();
  fs::rename(mine.dir.path() / "aside", mine.at("stays.txt"));
  EXPECT_THAT(mine.detect_ok().movedAcross, IsEmpty());
}

TEST_F(LocalE2e, ADeniedPutIsAPermissionFailureWithOneDeniedConflict) {
  server_.create_org("zeta");
  // Read access lets the device work with the namespace but makes the server deny its put.
  server_.set_access("zeta", "alice", "read");
  Device a(server_, token_, "zeta", "device-a");
  write_file(a.at("mine.txt"), "local only");
  Report first = a.detect_ok();
  ASSERT_EQ(first.errors.size(), 1u);
  EXPECT_EQ(first.errors[0], (PathError{"mine.txt", "denied: no write access"}));
  // The denial is remembered in the blacklist, and that row lets the next pass leave the unchanged
  // file alone.
  auto row = a.engine->state.blacklist().value();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].error_class, state::ErrorClass::Permission);
  EXPECT_TRUE(fs::exists(a.at("mine.txt")));

  // Unchanged and waiting: not tried again. Changed: tried again, and still only one conflict row.
  EXPECT_THAT(a.detect_ok().errors, IsEmpty());
  write_file(a.at("mine.txt"), "edited");
  EXPECT_EQ(a.detect_ok().errors.size(), 1u);
  auto conflicts = a.engine->state.conflicts().value();
  // The put was denied twice by now, so the second denial must have found the open conflict and
  // not added another.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].kind, state::ConflictKind::Denied);
  EXPECT_TRUE(server_files("zeta").empty());
}

TEST_F(LocalE2e, PendingBlobsTravelInSeveralPacksThatTheServerVerifies) {
  // Chunks of a 12 MiB file are at most 4 MiB, so every pack holds one to a few of them.
  server_.control("POST", "settings", {{"maxPackBytes", (4 << 20) + 4096}});
  Device a(server_, token_, "me", "device-a");
  const std::string big = random_bytes(12 << 20, 6);
  write_file(a.at("big.bin"), big);
  write_file(a.at("two.bin"), random_bytes(300000, 7));
  Report report = a.detect_ok();
  EXPECT_THAT(report.errors, IsEmpty());
  EXPECT_THAT(report.uploaded, UnorderedElementsAre("big.bin", "two.bin"));
  const auto puts = of_method(requests(), "PUT", "/storage/");
  EXPECT_GT(puts.size(), 2u);
  for (const auto& p : puts) EXPECT_EQ(p["status"], 200);
  auto files = server_files();
  // Comparing the hash of the whole file shows that chunks sent in different packs were put
  // together as one version.
  EXPECT_EQ(files["big.bin"]["hash"], hash::digest_file(a.at("big.bin"), big.size()).value().hash);
  auto status = server_.get("/v1/sync/me/status", token_).json_body();
  // The server counts the plain sizes of the files, without the bytes encryption adds.
  EXPECT_EQ(status["bytes"], big.size() + 300000);
}

// Several packs travel at once; the confirm of the first answers that its commit expired, so its blobs
// were not stored. The packs under way beside it are still confirmed and stored, and only the lost pack's
// blobs go up again.
TEST_F(LocalE2e, AnExpiredConfirmSendsAgainOnlyTheBlobsOfItsOwnPack) {
  // A file of 1 MiB has to travel as a single blob for the sums below to hold; kSealed is the size
  // of that blob once encrypted.
  constexpr std::uint64_t kFile = 1 << 20, kSealed = kFile + crypto::kTagSize;
  server_.control("POST", "settings", {{"maxPackBytes", 2 * kSealed}});  // two files to a pack
  server_.control("POST", "faults",
                  {{"method", "POST"}, {"path", "/v1/sync/me/commits/*"}, {"status", 410}, {"code", "commit_expired"}});
  Device a(server_, token_, "me", "device-a");
  // Numbers from 10 to 21 keep all names equally long, and a seed of its own gives each file
  // different content, so that no two share a blob.
  for (int i = 0; i < 12; ++i) write_file(a.at("f" + std::to_string(10 + i)), random_bytes(kFile, 20 + i));
  Report report = a.detect_ok();
  EXPECT_THAT(report.errors, IsEmpty());
  EXPECT_EQ(report.uploaded.size(), 12u);
  // Twelve files at two to a pack make six packs. The two blobs of the lost pack travel again,
  // hence 12 + 2; sending everything again would give 24.
  EXPECT_EQ(put_bytes(requests()), (12 + 2) * kSealed);
  // The resent blobs leave no trace in the total: each file counts once.
  EXPECT_EQ(server_.get("/v1/sync/me/status", token_).json_body()["bytes"], 12 * kFile);
}

// Another device commits the same path while the first pack of a large file is under way: the next
// commit's reply settles the file as stale (the local bytes kept as a conflicted copy), and the confirm of
// the pack already under way changes nothing more.
TEST_F(LocalE2e, AFileSettledWhileItsPacksAreUnderWayIsSettledOnce) {
  server_.control("POST", "settings", {{"maxPackBytes", (4 << 20) + 4096}});
  Device a(server_, token_, "me", "device-a");
  Device b(server_, token_, "me", "device-b");
  const std::string big = random_bytes(12 << 20, 31);
  write_file(a.at("big.bin"), big);
  int commits = 0;
  // The hook runs before each commit of device a; returning nullopt lets the request go on to the
  // server, an error would take the place of its reply.
  a.transport->on_commit = [&](const wire::CommitRequest&) -> std::optional<error::Error> {
    // The first commit has handed out a pack by now, so b's commit slips in between that one and
    // the next. Device b has its own transport, so its commit does not come back into this hook.
    if (++commits == 2) {
      write_file(b.at("big.bin"), "from b");
      EXPECT_THAT(b.detect_ok().uploaded, ElementsAre("big.bin"));
    }
    return std::nullopt;
  };
  Report report = a.detect_ok();
  EXPECT_THAT(report.errors, IsEmpty());
  EXPECT_THAT(report.uploaded, IsEmpty());
  // Detection alone does not fetch b's version; it is held as pending, and this call puts it in
  // place.
  ASSERT_TRUE(remote::process_pending(*a.engine, report).ok());
  EXPECT_EQ(read_file(a.at("big.bin")), "from b");
  ASSERT_EQ(report.conflicts.size(), 1u);
  EXPECT_EQ(read_file(a.at(report.conflicts[0])), big);
  // Version 1 is b's commit. Had the late confirm still settled a's file, there would be a second
  // version.
  EXPECT_EQ(server_files()["big.bin"]["version"], 1);
}

TEST_F(LocalE2e, RejectedBatchesAreBisectedDownToTheOneBadChange) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> code;
    state::ErrorClass error_class;
  };
  // The class follows from status and code together: invalid_entry counts as transient, while a
  // bare 413 and the code too_large under a 400 are both fatal.
  for (const Case& c : {Case{422, "invalid_entry", state::ErrorClass::Transient},
                        Case{413, std::nullopt, state::ErrorClass::Fatal},
                        Case{400, "too_large", state::ErrorClass::Fatal}}) {
    SCOPED_TRACE(c.status);
    // Each case gets a fresh device, so its blacklist starts empty, and a folder of its own,
    // because all cases share one server.
    Device a(server_, token_, "me", "device-" + std::to_string(c.status));
    for (int i = 0; i < 8; ++i) write_file(a.at(std::to_string(c.status) + "/f" + std::to_string(i)), "x");
    const std::string bad = std::to_string(c.status) + "/f5";
    std::vector<std::size_t> sizes;
    // One bad entry refuses the whole request, as a server that cannot name the culprit would. The
    // sizes are noted before the decision, so refused requests are in the list too.
    a.transport->on_commit = [&](const wire::CommitRequest& request) -> std::optional<error::Error> {
      sizes.push_back(request.files.size());
      for (const auto& f : request.files)
        if (f.path == bad) return http_error(c.status, c.code);
      return std::nullopt;
    };
    Report report = a.detect_ok();
    // The folder and 8 files: 9 -> 4 (ok) + 5 -> 2 (ok) + 3 -> 1 (rejected, recorded) + 2 (ok).
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0].path, bad);
    // Eight entries got through: the folder and seven of the eight files.
    EXPECT_EQ(report.uploaded.size(), 8u);
    EXPECT_EQ(sizes.front(), 9u);
    // With the folder first and f0 to f7 after it, the 4 are the folder to f2 and the 5 are f3 to
    // f7. These split into f3, f4 and f5 to f7, and then f5 stands alone, followed by f6, f7. An
    // odd batch puts the smaller half first.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{9, 4, 5, 2, 3, 1, 2}));
    const auto rows = a.engine->state.blacklist().value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].error_class, c.error_class);
    // The rejected file gets no record, so it does not pass for a synced one.
    EXPECT_FALSE(a.record(bad));
  }
}

TEST_F(LocalE2e, TimedOutBatchesAreHalvedThreeTimesThenFail) {
  Device a(server_, token_, "me", "device-a");
  // Two digits, f00 to f15, keep the name order equal to the number order.
  for (int i = 0; i < 16; ++i) write_file(a.at("f" + std::to_string(i / 10) + std::to_string(i % 10)), "x");
  std::vector<std::size_t> sizes;
  a.transport->on_commit = [&](const wire::CommitRequest& request) -> std::optional<error::Error> {
    sizes.push_back(request.files.size());
    // The wording of the message is what marks this network error as a timeout.
    return error::Error(error::TransportError::network("operation timed out"));
  };
  // Uses detect and not detect_ok, because the pass itself is expected to fail.
  auto result = a.detect();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().transport_error().is_timeout());
  // Only the first half is tried after each timeout. When the batch of 2 times out as well, the
  // push ends and the remaining 14 files are not sent at all.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 8, 4, 2}));
}

TEST_F(LocalE2e, AFileChangedBeforeItsBlobIsPackedIsDroppedAndTheOthersProceed) {
  Device a(server_, token_, "me", "device-a");
  write_file(a.at("moving.bin"), random_bytes(200000, 8));
  write_file(a.at("steady.bin"), random_bytes(200000, 9));
  // Both files are above the inline limit, so the commit carries only their hashes and the bytes
  // are read again for the pack. The hook runs between those two reads, and the new content has
  // the same size, so size alone would not give the change away.
  a.transport->on_commit = [&](const wire::CommitRequest&) -> std::optional<error::Error> {
    write_file(a.at("moving.bin"), random_bytes(200000, 10));  // after it was hashed, before it is read back
    a.transport->on_commit = nullptr;
    return std::nullopt;
  };
  Report report = a.detect_ok();
  EXPECT_THAT(report.uploaded, ElementsAre("steady.bin"));
  // The flag asks for another pass; the dropped file is neither an upload nor recorded, so a later
  // pass has to pick it up.
  EXPECT_TRUE(a.engine->local_rescan);
  EXPECT_FALSE(a.record("moving.bin"));

  // The next detection finds it again and commits the new content.
  a.engine->local_rescan = false;
  // Only the dropped file goes now, since steady.bin got its record in the first pass.
  EXPECT_THAT(a.detect_ok().uploaded, ElementsAre("moving.bin"));
  EXPECT_EQ(server_files()["moving.bin"]["hash"],
            hash::digest_file(a.at("moving.bin"), 200000).value().hash);
}

TEST_F(LocalE2e, AFileChangedWhileItIsHashedIsSkippedAndLookedAtAgain) {
  Device a(server_, token_, "me", "device-a");
  write_file(a.at("f.bin"), random_bytes(30000, 11));
  // The scan is run by hand so that the test holds an entry with the facts of that moment and can
  // change the file before hash_for_upload sees it.
  auto scanned = scan::scan(a.root(), filter::Filter::load_with(a.root(), "me", std::nullopt).value(), std::nullopt);
  ASSERT_TRUE(scanned.ok());
  const scan::LocalEntry entry = scanned.value().entries.at("f.bin");
  Report report;
  write_file(a.at("f.bin"), random_bytes(30001, 12));
  // The outer result is a success and the value inside is empty: skipping a changed file is not an
  // error.
  EXPECT_FALSE(hash_for_upload(*a.engine, entry, report).value());
  EXPECT_TRUE(a.engine->local_rescan);
  // Cleared so that the check further down shows the second skip setting the flag again by itself.
  a.engine->local_rescan = false;

  // A small file that grew after the scan is read only up to one byte past the inline limit, and skipped.
  write_file(a.at("s.txt"), "short");
  auto small = scan::scan(a.root(), filter::Filter::load_with(a.root(), "me", std::nullopt).value(), std::nullopt);
  const scan::LocalEntry s = small.value().entries.at("s.txt");
  write_file(a.at("s.txt"), random_bytes(1 << 20, 13));
  auto content = content_of(*a.engine, s.local_path(a.engine->root), s);
  ASSERT_TRUE(content.ok());
  // The one byte beyond the limit is enough to tell that the file no longer fits inline, without
  // reading the whole MiB.
  EXPECT_EQ(content.value().inline_bytes->size(), INLINE_MAX + 1);
  EXPECT_FALSE(hash_for_upload(*a.engine, s, report).value());
  EXPECT_TRUE(a.engine->local_rescan);

  // A file deleted in between is skipped without a failure.
  fs::remove(a.at("f.bin"));
  // The entry is still the one from the first scan, so it names a file that no longer exists.
  EXPECT_FALSE(hash_for_upload(*a.engine, entry, report).value());
  // The same report went through all three calls, so this covers each of the skips.
  EXPECT_THAT(report.errors, IsEmpty());
}

TEST_F(LocalE2e, ARootThatDisappearsBetweenPassesDeletesNothingOnTheServer) {
  Device a(server_, token_, "me", "device-a");
  write_file(a.at("d/one.txt"), "1");
  write_file(a.at("two.txt"), "2");
  a.detect_ok();
  server_.control("DELETE", "requests");

  const fs::path away = a.dir.path() / "away";
  // With the root gone every recorded file looks deleted. The pass must fail before it compares
  // anything, or it would send deletes for the whole tree.
  fs::rename(a.root(), away);
  auto missing = a.detect();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("cannot be read"), std::string::npos);

  // A plain file in the root's place exists and can be read, so a check for existence alone would
  // not stop this pass.
  write_file(a.root(), "not a folder");
  auto file = a.detect();
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().to_string().find("is not a folder"), std::string::npos);

  EXPECT_THAT(requests(), IsEmpty());
  // The three entries are the folder "d" and the two files.
  EXPECT_EQ(server_files().size(), 3u);
  EXPECT_TRUE(a.record("d/one.txt"));
  // The file has to go first, because a folder cannot be renamed over it.
  fs::remove(a.root());
  fs::rename(away, a.root());
  // An empty report shows that the failed passes left the records as they were and that the
  // returned tree still matches them.
  EXPECT_EQ(a.detect_ok(), Report{});
}

}  // namespace
}  // namespace engine::local::testing
