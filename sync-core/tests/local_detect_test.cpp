// Detection, ordering, commit entries, batching and the upload cycle against a scripted transport.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "crypto/blob_key.hpp"
#include "engine/local/push.hpp"
#include "local_scripted.hpp"
#include "hash/blake3.hpp"
#include "wire/base64.hpp"

namespace engine::local::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

Change put_change(const std::string& path, wire::Kind kind = wire::Kind::File, std::uint64_t size = 1) {
  Change c;
  c.path = path;
  c.kind = kind;
  c.meta = fsutil::LocalMeta{.inode = 7, .size = size, .kind = kind};
  if (kind != wire::Kind::Dir) c.content = Content{std::string(64, 'a'), std::nullopt, std::nullopt};
  return c;
}

Change delete_change(const std::string& path) {
  Change c;
  c.path = path;
  c.del = true;
  return c;
}

std::vector<std::string> paths_of(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.path);
  return out;
}

TEST(LocalOrder, DeletesDeepestFirstThenPutsShallowestFirst) {
  std::vector<Change> changes{put_change("d/x"), delete_change("d"), put_change("a"), delete_change("d/a"),
                              put_change("d"), delete_change("d/b"), put_change("c/b")};
  order_changes(changes);
  EXPECT_THAT(paths_of(changes), ElementsAre("d/b", "d/a", "d", "a", "d", "c/b", "d/x"));
}

TEST(LocalEntry, PutsCarrySizeAndMicrosecondTimesDeletesCarryNeither) {
  Change file = put_change("f.txt", wire::Kind::File, 3);
  file.meta->mtime = 1'700'000'000'500'000'000;
  file.content->inline_bytes = std::vector<std::uint8_t>{'a', 'b', 'c'};
  file.file_id = "F";
  file.base_version = 4;
  const wire::CommitEntry e = file.to_entry();
  EXPECT_EQ(e.op, wire::CommitOp::Put);
  EXPECT_EQ(e.mtime, "2023-11-14T22:13:20.500000Z");
  EXPECT_EQ(e.size, 3u);
  EXPECT_EQ(e.inline_content, "YWJj");
  EXPECT_EQ(e.file_id, "F");
  EXPECT_EQ(e.base_version, 4u);

  Change before = put_change("old", wire::Kind::File, 1);
  before.meta->mtime = -1'500'000'000;  // 1.5 s before the epoch
  EXPECT_EQ(before.to_entry().mtime, "1969-12-31T23:59:58.500000Z");

  const wire::CommitEntry dir = put_change("d", wire::Kind::Dir).to_entry();
  EXPECT_FALSE(dir.size);
  EXPECT_FALSE(dir.hash);
  EXPECT_TRUE(dir.mtime);

  Change chunked = put_change("big");
  chunked.content->chunks = std::vector<hash::ChunkRef>{{"h1", 0, 5}, {"h2", 5, 5}};
  EXPECT_EQ(chunked.to_entry().chunks, (std::vector<std::string>{"h1", "h2"}));

  const wire::CommitEntry del = delete_change("gone").to_entry();
  EXPECT_EQ(del.op, wire::CommitOp::Delete);
  EXPECT_FALSE(del.size);
  EXPECT_FALSE(del.mtime);
}

TEST_F(LocalScripted, BatchesHoldAtMostTheChangeAndByteLimits) {
  std::vector<Change> small;
  for (int i = 0; i < 600; ++i) small.push_back(delete_change("f" + std::to_string(i)));
  Report report;
  ASSERT_TRUE(push_in_batches(*engine, small, report).ok());
  std::vector<std::size_t> sizes;
  for (const auto& c : transport->commits) sizes.push_back(c.files.size());
  EXPECT_THAT(sizes, ElementsAre(250, 250, 100));

  transport->commits.clear();
  std::vector<Change> big{put_change("a", wire::Kind::File, 20 << 20), put_change("b", wire::Kind::File, 20 << 20),
                          put_change("c", wire::Kind::File, 20 << 20), put_change("d", wire::Kind::File, 40 << 20),
                          put_change("e", wire::Kind::Dir), put_change("f", wire::Kind::File, 1000)};
  ASSERT_TRUE(push_in_batches(*engine, big, report).ok());
  sizes.clear();
  for (const auto& c : transport->commits) sizes.push_back(c.files.size());
  EXPECT_THAT(sizes, ElementsAre(1, 1, 1, 1, 2));  // a batch already over the limit takes nothing more
}

// The batches after the first are sent ahead of the sync thread, each as soon as the one before it is
// settled; still each goes once, in order, and none overtakes a refused batch's halves or goes after a
// failure.
TEST_F(LocalScripted, BatchesGoOnceInOrderAndNoneOvertakesARefusalOrAFailure) {
  engine->options.batch_max_changes = 2;
  std::vector<Change> changes;
  for (int i = 0; i < 8; ++i) changes.push_back(delete_change("f" + std::to_string(i)));
  struct Case {
    const char* name;
    std::optional<error::Error> f4_fails_with;
    bool push_ok;
    std::vector<std::vector<std::string>> commits;
  };
  wire::Problem invalid;
  invalid.code = "invalid_entry";
  const std::vector<Case> cases{
      {"all settled", std::nullopt, true, {{"f0", "f1"}, {"f2", "f3"}, {"f4", "f5"}, {"f6", "f7"}}},
      {"refused", error::Error(error::TransportError::http(422, invalid)), true,
       {{"f0", "f1"}, {"f2", "f3"}, {"f4", "f5"}, {"f4"}, {"f5"}, {"f6", "f7"}}},
      {"failed", error::Error(error::TransportError::network("connection refused")), false,
       {{"f0", "f1"}, {"f2", "f3"}, {"f4", "f5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->commits.clear();
    transport->on_commit = [&](const wire::CommitRequest& request) -> Result<wire::CommitResponse> {
      for (const auto& f : request.files)
        if (f.path == "f4" && c.f4_fails_with) return *c.f4_fails_with;
      return Scripted::all_ok(request);
    };
    Report report;
    EXPECT_EQ(push_in_batches(*engine, changes, report).ok(), c.push_ok);
    std::vector<std::vector<std::string>> sent;
    for (const auto& commit : transport->commits) {
      sent.emplace_back();
      for (const auto& f : commit.files) sent.back().push_back(f.path);
    }
    EXPECT_EQ(sent, c.commits);
  }
}

TEST_F(LocalScripted, AnUploadCycleThatSendsNothingEndsWithNoProgress) {
  write("big.bin", std::string(20000, 'x'));
  transport->on_commit = [](const wire::CommitRequest& request) -> Result<wire::CommitResponse> {
    wire::CommitResponse reply;
    reply.protocol = 1;
    for (const auto& f : request.files) reply.files.push_back({f.path, "id", 0, wire::CommitStatus::Pending, {}});
    reply.missing.push_back({std::string(64, 'b'), wire::base64_encode(std::string(32, 'k')),
                             wire::base64_encode(std::string(12, 'n')), 5});
    reply.upload = wire::Upload{"commit-1", "pack-1", "http://127.0.0.1:1/pack", "", 0};
    return reply;
  };
  std::size_t confirms = 0;
  transport->on_confirm = [&](std::string_view id, const wire::ConfirmRequest& r) -> Result<wire::CommitResponse> {
    ++confirms;
    EXPECT_EQ(id, "commit-1");
    EXPECT_THAT(r.packs, IsEmpty());
    wire::CommitResponse reply;
    reply.files.push_back({"big.bin", "id", 0, wire::CommitStatus::Pending, {}});
    return reply;
  };
  Report report = detect();
  EXPECT_EQ(confirms, 1u);
  EXPECT_THAT(transport->packs, IsEmpty());
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0], (PathError{"big.bin", "upload made no progress"}));

  // Pending without an upload slot is a protocol error.
  transport->on_commit = [](const wire::CommitRequest& request) -> Result<wire::CommitResponse> {
    wire::CommitResponse reply;
    for (const auto& f : request.files) reply.files.push_back({f.path, "id", 0, wire::CommitStatus::Pending, {}});
    return reply;
  };
  Report second;
  auto failed = push(*engine, {put_change("x")}, second);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string().find("pending files without an upload") == std::string::npos, false);
}

TEST_F(LocalScripted, AnExpiredConfirmAfterATimeoutEndsThePushForTheNextPull) {
  write("big.bin", std::string(20000, 'x'));
  const std::string hash = hash::hash_bytes(std::string(20000, 'x'));
  transport->on_commit = [&](const wire::CommitRequest& request) -> Result<wire::CommitResponse> {
    wire::CommitResponse reply;
    for (const auto& f : request.files) reply.files.push_back({f.path, "id", 0, wire::CommitStatus::Pending, {}});
    reply.missing.push_back({hash, wire::base64_encode(std::string(32, 'k')), wire::base64_encode(std::string(12, 'n')),
                             20000});
    reply.upload = wire::Upload{"c", "p", "http://127.0.0.1:1/pack", "", 1 << 20};
    return reply;
  };
  int confirms = 0;
  transport->on_confirm = [&](std::string_view, const wire::ConfirmRequest& r) -> Result<wire::CommitResponse> {
    EXPECT_EQ(r.packs.size(), 1u);
    if (++confirms == 1) return error::Error(error::TransportError::network("request timed out"));
    wire::Problem problem;
    problem.code = "commit_expired";
    return error::Error(error::TransportError::http(409, problem));
  };
  Report report = detect();
  EXPECT_EQ(confirms, 2);
  EXPECT_TRUE(engine->uploaded_since_pull);
  ASSERT_EQ(transport->packs.size(), 1u);
  EXPECT_EQ(transport->packs[0].size(), 20000u + 16u);
  EXPECT_THAT(report.errors, IsEmpty());
}

// One blob per pack: each commit names what is still missing under fresh keys, in the order the case
// says, and the next commits go out while earlier packs travel; every pack must hold the right bytes under
// the keys of its own commit, and the confirms come in the order of the commits.
TEST_F(LocalScripted, EachPackHoldsTheBlobsItsOwnCommitAskedForUnderItsKeys) {
  struct Case {
    const char* name;
    bool reversed;          // later commits name the missing blobs in reverse order
    bool edit_b_at_commit;  // b changes after it was hashed, before any of it is read back
    std::vector<std::string> packed;
  };
  for (const Case& c : {Case{"same order", false, false, {"a", "b", "c"}},
                        Case{"another order", true, false, {"a", "c", "b"}},
                        Case{"b changed", false, true, {"a", "c"}}}) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> content;
    for (const char* name : {"a", "b", "c"}) {
      content[name] = std::string(20000, name[0]);
      write(name, content[name]);
    }
    std::map<std::string, std::string> by_hash;  // blob hash -> file
    for (const auto& [name, bytes] : content) by_hash[hash::hash_bytes(bytes)] = name;
    std::set<std::string> stored;
    std::vector<std::vector<wire::MissingBlob>> asked;  // per commit, "commit-1" first
    auto reply_for = [&](const std::vector<std::string>& paths, bool commit) {
      wire::CommitResponse reply;
      std::vector<wire::MissingBlob> missing;
      for (const auto& path : paths) {
        const bool done = stored.contains(path);
        reply.files.push_back({path, "id-" + path, done ? 1u : 0u,
                               done ? wire::CommitStatus::Ok : wire::CommitStatus::Pending, {}});
        if (done || !commit) continue;
        const std::string key(32, static_cast<char>('0' + asked.size())), nonce(12, path[0]);
        missing.push_back({hash::hash_bytes(content[path]), wire::base64_encode(key), wire::base64_encode(nonce),
                           20000});
      }
      if (commit && !missing.empty()) {
        if (c.reversed && !asked.empty()) std::reverse(missing.begin(), missing.end());
        reply.missing = missing;
        asked.push_back(missing);
        const std::string id = "commit-" + std::to_string(asked.size());
        reply.upload = wire::Upload{id, "pack", "http://127.0.0.1:1/" + id, "", 20000 + 16};
      }
      return reply;
    };
    transport->packs.clear();
    transport->on_commit = [&](const wire::CommitRequest& request) -> Result<wire::CommitResponse> {
      if (c.edit_b_at_commit && asked.empty()) write("b", std::string(20000, 'B'));
      std::vector<std::string> paths;
      for (const auto& f : request.files) paths.push_back(f.path);
      return reply_for(paths, true);
    };
    std::vector<std::string> packed;
    std::size_t confirmed = 0;
    transport->on_confirm = [&](std::string_view id, const wire::ConfirmRequest& r) -> Result<wire::CommitResponse> {
      EXPECT_EQ(id, "commit-" + std::to_string(++confirmed));
      const auto& its_missing = asked.at(confirmed - 1);
      // A pack whose blobs all changed before they were read is not sent.
      EXPECT_LE(r.packs.size(), 1u);
      const auto pack = transport->pack_at("http://127.0.0.1:1/" + std::string(id));
      for (const auto& blob : r.packs.empty() ? std::vector<wire::PackBlob>() : r.packs[0].blobs) {
        const auto& m = *std::find_if(its_missing.begin(), its_missing.end(),
                                      [&](const auto& x) { return x.hash == blob.hash; });
        const auto key = crypto::BlobKey::from_b64(m.key, m.nonce).value();
        const auto plain = crypto::decrypt(key, std::span(pack).subspan(blob.offset, blob.length));
        EXPECT_TRUE(plain.ok()) << by_hash[blob.hash];
        if (!plain.ok()) continue;
        EXPECT_EQ(hash::hash_bytes(plain.value()), blob.hash);
        packed.push_back(by_hash[blob.hash]);
        stored.insert(by_hash[blob.hash]);
      }
      std::vector<std::string> paths;
      for (const auto& f : its_missing) paths.push_back(by_hash[f.hash]);
      return reply_for(paths, false);
    };
    engine->local_rescan = false;
    Report report = detect();
    EXPECT_EQ(packed, c.packed);
    EXPECT_EQ(report.uploaded.size(), c.packed.size());
    EXPECT_EQ(engine->local_rescan, c.edit_b_at_commit);
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(engine->state.execute("DELETE FROM files WHERE path = ?1", name).ok());
    fs::remove(at("b"));
    fs::remove(at("a"));
    fs::remove(at("c"));
  }
}

// A file changed after the scan is never sent with a mix of old and new facts, whether it is hashed when
// its batch is made (a new file) or while detection finds it (a moved one, whose bytes are read again
// when its batch goes): it is left out and the next pass finds it again.
TEST_F(LocalScripted, SmallFilesChangedBeforeTheirBatchGoesAreLeftOutAndFoundAgain) {
  engine->options.batch_max_changes = 1;
  write("old.txt", "moved");
  detect();
  fs::rename(at("old.txt"), at("new.txt"));
  write("a.txt", "first");
  write("b.txt", "second");
  transport->commits.clear();
  transport->on_commit = [&](const wire::CommitRequest& request) -> Result<wire::CommitResponse> {
    if (request.files.at(0).path == "a.txt") {
      write("b.txt", "changed while a.txt travelled");
      write("new.txt", "moved, then changed");
    }
    return Scripted::all_ok(request);
  };
  Report report = detect();
  ASSERT_EQ(transport->commits.size(), 1u);
  EXPECT_EQ(transport->commits[0].files.at(0).inline_content, wire::base64_encode(std::string("first")));
  EXPECT_THAT(report.uploaded, ElementsAre("a.txt"));
  EXPECT_TRUE(engine->local_rescan);
  EXPECT_TRUE(record("old.txt"));
  EXPECT_FALSE(record("b.txt"));
  EXPECT_FALSE(record("new.txt"));

  engine->local_rescan = false;
  transport->commits.clear();
  detect();
  std::map<std::string, std::optional<std::string>> sent;
  for (const auto& commit : transport->commits)
    for (const auto& f : commit.files) sent[f.path] = f.inline_content;
  EXPECT_THAT(sent, ElementsAre(Pair("b.txt", wire::base64_encode(std::string("changed while a.txt travelled"))),
                                Pair("new.txt", wire::base64_encode(std::string("moved, then changed")))));
  EXPECT_TRUE(record("new.txt"));
  EXPECT_FALSE(record("old.txt"));
  EXPECT_FALSE(engine->local_rescan);
}

TEST_F(LocalScripted, PlaceholdersBecomeDeletesOnlyWhenTheirSyncedFolderIsGone) {
  write("keep/present.txt", "x");
  detect();
  const auto put = [&](const std::string& path, wire::Kind kind, bool materialized) {
    state::FileRecord rec;
    rec.path = path;
    rec.file_id = "id-" + path;
    rec.kind = kind;
    rec.base_version = rec.remote_version = 3;
    if (kind != wire::Kind::Dir) rec.base_hash = std::string(64, 'c');
    rec.materialized = materialized;
    ASSERT_TRUE(engine->state.put_file(rec).ok());
  };
  // "lost" was a synced folder the user removed; "never" was never synced as a folder (the server sent
  // no entry for it) and "lnk" is a link: their placeholders' absence is no deletion.
  put("lost", wire::Kind::Dir, true);
  put("lnk", wire::Kind::Symlink, true);
  fs::create_symlink("keep", at("lnk"));
  for (const std::string p : {"keep/ph.txt", "lost/ph.txt", "never/ph.txt", "lnk/ph.txt"}) put(p, wire::Kind::File, false);
  transport->commits.clear();
  Report report = detect();
  EXPECT_THAT(report.deletedRemote, UnorderedElementsAre("lost", "lost/ph.txt"));
  for (const std::string p : {"keep/ph.txt", "never/ph.txt", "lnk/ph.txt"}) EXPECT_TRUE(record(p)) << p;
}

// A folder moved while a detection looks at the tree: its placeholders' content is only on the server, so
// nothing in it may be deleted there; the next detection sends the move. The scan saw the folder at its old
// place (its placeholders' folder is found gone only afterwards), or at neither place (moved from a folder
// not yet walked into one walked already).
TEST_F(LocalScripted, AFolderMovedWhileDetectionLooksKeepsItsPlaceholders) {
  const fs::path away = dir.path() / "away";
  const struct {
    const char* from;
    const char* to;
    bool seen;  // at the old place
  } cases[] = {{"dir", "moved", true}, {"other", "elsewhere", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string from = c.from, to = c.to;
    write(from + "/read.txt", "on disk");
    fs::create_directories(at(from + "/sub"));
    detect();
    for (const std::string name : {"p1.txt", "sub/p2.txt"}) {
      state::FileRecord rec;
      rec.path = from + "/" + name;
      rec.file_id = "id-" + name;
      rec.kind = wire::Kind::File;
      rec.base_version = rec.remote_version = 3;
      rec.base_hash = std::string(64, 'c');
      rec.materialized = false;
      ASSERT_TRUE(engine->state.put_file(rec).ok());
    }
    transport->commits.clear();
    engine->local_rescan = false;

    if (!c.seen) fs::rename(at(from), away);
    scanned = [&] { fs::rename(c.seen ? at(from) : away, at(to)); };
    detect();
    scanned = nullptr;
    EXPECT_TRUE(engine->local_rescan);
    detect();
    const auto sent = [&](bool deletes) {
      std::vector<std::string> out;
      for (const auto& commit : transport->commits) {
        for (const auto& f : commit.files)
          if ((f.op == wire::CommitOp::Delete) == deletes) out.push_back(f.path);
      }
      return out;
    };
    EXPECT_THAT(sent(true), IsEmpty());
    EXPECT_THAT(sent(false), ElementsAre(to));
    for (const std::string name : {"p1.txt", "sub/p2.txt"}) {
      const auto rec = record(to + "/" + name);
      EXPECT_TRUE(rec && !rec->materialized && rec->file_id == "id-" + name) << name;
    }
    EXPECT_EQ(record(to + "/read.txt")->file_id, "id-" + from + "/read.txt");

    // Removed for good, the folder goes with its placeholders.
    fs::remove_all(at(to));
    transport->commits.clear();
    detect();
    EXPECT_THAT(sent(true), UnorderedElementsAre(to, to + "/read.txt", to + "/sub", to + "/p1.txt", to + "/sub/p2.txt"));
  }
}

TEST_F(LocalScripted, SharedRulesGoFirstAndExcludedFilesLeaveOnlyAfterAPullWithSettledRules) {
  write("a.txt", "a");
  write("tmp/x.log", "x");
  write("private.txt", "p");
  detect();
  ASSERT_TRUE(record("tmp/x.log"));
  transport->commits.clear();

  write(".syncignore", "tmp/\n");
  std::ofstream(engine->local_rules_path()) << "private.txt\n";
  Report report = detect();
  ASSERT_GE(transport->commits.size(), 1u);
  EXPECT_EQ(transport->commits[0].files.size(), 1u);
  EXPECT_EQ(transport->commits[0].files[0].path, ".syncignore");
  EXPECT_FALSE(record("tmp/x.log"));
  EXPECT_FALSE(record("private.txt"));
  const auto leaving = engine->state.leaving().value();
  ASSERT_EQ(leaving.size(), 2u);  // the folder and its file; the local-only rule sends nothing
  EXPECT_TRUE(engine->local_rescan);
  EXPECT_THAT(report.deletedRemote, IsEmpty());  // no pull yet

  engine->pulled = true;
  transport->commits.clear();
  Report after = detect();
  EXPECT_THAT(after.deletedRemote, ElementsAre("tmp/x.log", "tmp"));
  EXPECT_TRUE(engine->state.leaving().value().empty());
}

TEST_F(LocalScripted, FilesAboveTwoGibibytesAreFatalUntilTheyChange) {
  {
    const int fd = ::open(at("huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 2147483649LL), 0);
    ::close(fd);
  }
  Report report = detect();
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0], (PathError{"huge.bin", "larger than 2 GiB (too_large)"}));
  EXPECT_EQ(engine->state.blacklist().value()[0].error_class, state::ErrorClass::Fatal);
  EXPECT_THAT(detect().errors, IsEmpty());  // waiting and unchanged
  EXPECT_THAT(transport->commits, IsEmpty());
}

// Names that can never be synced are fatal: they are not retried, yet every pass reports them (a full
// pass and a targeted one elsewhere alike) until the name is gone, and nothing of them is sent.
TEST_F(LocalScripted, NamesThatCanNeverSyncStayReportedAsFatalUntilRenamed) {
  const std::string deep = std::string(250, 'd') + "/" + std::string(250, 'e') + "/" + std::string(250, 'f') + "/" +
                           std::string(250, 'g');
  struct Case {
    const char* what;
    std::vector<std::string> names;  // local names written
    std::string path;                // the reported place
    std::string message;
  };
  const std::vector<Case> cases = {
      {"over 1024 bytes", {deep + "/" + std::string(40, 'x') + ".txt"}, "", "path longer than 1024 bytes"},
      {"not UTF-8", {"bad\xff.txt"}, "bad\xef\xbf\xbd.txt", "bad\xef\xbf\xbd.txt is not UTF-8"},
      {"two names, one path", {"caf\xc3\xa9.txt", "cafe\xcc\x81.txt"}, "caf\xc3\xa9.txt", std::string(scan::kClashMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(engine->root);
    fs::create_directories(engine->root);
    for (const auto& name : c.names) write(name, c.what);
    const std::string place = c.path.empty() ? c.names[0] : c.path;

    Report first = detect();
    ASSERT_EQ(first.errors.size(), 1u);
    EXPECT_EQ(first.errors[0].path, place);
    EXPECT_EQ(first.errors[0].message, c.message);
    auto rows = engine->state.blacklist().value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].error_class, state::ErrorClass::Fatal);

    write("other.txt", c.what);
    EXPECT_EQ(detect().errors, first.errors);                                    // full pass, not retried
    EXPECT_EQ(detect(std::vector<std::string>{"other.txt"}).errors, first.errors);  // targeted pass elsewhere
    EXPECT_EQ(engine->state.blacklist().value(), rows);                            // not counted again
    for (const auto& commit : transport->commits)
      for (const auto& f : commit.files) EXPECT_NE(f.path, place);

    for (const auto& name : c.names) fs::remove(at(name));
    EXPECT_THAT(detect().errors, IsEmpty());
    EXPECT_THAT(engine->state.blacklist().value(), IsEmpty());
    transport->commits.clear();
  }
}

TEST_F(LocalScripted, ALinkWhoseTargetIsNotUtf8WaitsAndIsNotSent) {
  fs::create_directories(engine->root);
  fs::create_symlink("odd\xff", at("odd-link"));
  Report report = detect();
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0].path, "odd-link");
  EXPECT_EQ(report.errors[0].message, "symlink target is not UTF-8");
  EXPECT_EQ(engine->state.blacklist().value()[0].error_class, state::ErrorClass::Transient);
  EXPECT_THAT(transport->commits, IsEmpty());
}

TEST_F(LocalScripted, ACaseClashCopyIsNotUploadedWhileItsConflictIsOpen) {
  write("Doc.txt", "copy");
  ASSERT_TRUE(engine->state.add_conflict("doc.txt", state::ConflictKind::CaseClash, "Doc.txt", 1).ok());
  EXPECT_THAT(detect().uploaded, IsEmpty());
  fs::remove(at("Doc.txt"));
  detect();
  EXPECT_TRUE(engine->state.conflicts().value().empty());
}

TEST_F(LocalScripted, AnEditBackToTheCommittedContentOnlyRefreshesTheRecord) {
  write("f.txt", "same");
  detect();
  const auto before = *record("f.txt");
  transport->commits.clear();
  write("f.txt", "same");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f.txt").c_str(), times, 0), 0);
  EXPECT_EQ(detect(), Report{});
  EXPECT_THAT(transport->commits, IsEmpty());
  const auto after = *record("f.txt");
  EXPECT_EQ(after.base_version, before.base_version);
  EXPECT_EQ(after.base_mtime, 1'600'000'000'000'000'000);
}

// Items found exactly as recorded are passed over as the records are read. A file with its recorded
// size and modification time is still looked at when its inode or change time moved on: renamed over the
// recorded one (the same bytes: its record takes the new inode, for a later move of it to be found; other
// bytes: sent) or rewritten in place with its time put back (sent). A record from before change times
// were kept takes the file's as it stands, and nothing is sent.
TEST_F(LocalScripted, SizeAndTimeAloneNeverVouchForAFile) {
  write("d/f.txt", "same");
  write("g.txt", "other");
  write("h.txt", "kept");
  detect();
  transport->commits.clear();
  EXPECT_EQ(detect(), Report{});

  auto stat_of = [&](const std::string& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat(at(path).c_str(), &st), 0) << path;
    return st;
  };
  auto dated_like = [&](const std::string& path, const struct ::stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(path).c_str(), times, 0), 0);
  };
  auto sent = [&] {
    std::vector<std::string> paths;
    for (const auto& commit : transport->commits)
      for (const auto& entry : commit.files) paths.push_back(entry.path);
    transport->commits.clear();
    return paths;
  };

  const struct {
    const char* name;
    const char* path;
    const char* bytes;
    bool renamed_over;  // else rewritten in place
    bool is_sent;
  } cases[] = {
      {"a copy of the same bytes renamed over it", "d/f.txt", "same", true, false},
      {"other bytes of its size renamed over it", "d/f.txt", "SAME", true, true},
      {"rewritten in place, its time put back", "g.txt", "OTHER", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const struct ::stat before = stat_of(c.path);
    const std::string written = c.renamed_over ? "d/copy" : c.path;
    write(written, c.bytes);
    ASSERT_NO_FATAL_FAILURE(dated_like(written, before));
    if (c.renamed_over) fs::rename(at(written), at(c.path));
    const struct ::stat now = stat_of(c.path);
    ASSERT_EQ(now.st_size, before.st_size);
    ASSERT_EQ(now.st_ino == before.st_ino, !c.renamed_over);
    detect();
    EXPECT_EQ(sent(), c.is_sent ? std::vector<std::string>{c.path} : std::vector<std::string>{});
    EXPECT_EQ(record(c.path)->inode, std::optional<std::uint64_t>(now.st_ino));
    EXPECT_EQ(record(c.path)->base_ctime, std::optional<std::int64_t>(fsutil::to_ns(now.st_ctim)));
    EXPECT_EQ(detect(), Report{});
    EXPECT_THAT(sent(), IsEmpty());
  }

  ASSERT_TRUE(engine->state.execute("UPDATE files SET base_ctime = NULL WHERE path = ?1", "h.txt").ok());
  EXPECT_EQ(detect(), Report{});
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_EQ(record("h.txt")->base_ctime, std::optional<std::int64_t>(fsutil::to_ns(stat_of("h.txt").st_ctim)));
}

// A pull stopped between putting a download (or a folder) in place and writing its record: the entry is
// still held back, and the item that is exactly that version is recorded as it instead of being sent.
TEST_F(LocalScripted, ADownloadInPlaceWithoutItsRecordIsRecordedNotSent) {
  auto held = [&](const std::string& path, const std::string& id, std::uint64_t version, wire::Kind kind,
                  const std::string& content) {
    wire::RemoteFile entry;
    entry.file_id = id;
    entry.path = path;
    entry.kind = kind;
    entry.version = version;
    entry.seq = version * 10;
    if (kind != wire::Kind::Dir) entry.hash = hash::hash_bytes(content), entry.size = content.size();
    ASSERT_TRUE(engine->state.put_pending(entry).ok());
  };
  write("edited.txt", "old");
  write("moved/from.txt", "was here");
  detect();
  transport->commits.clear();

  // A new file, an update of a committed file, a file that came with a move (its old place is empty),
  // a folder; and a file whose content is not the held-back version.
  write("new.txt", "downloaded");
  held("new.txt", "id-new", 3, wire::Kind::File, "downloaded");
  write("edited.txt", "new version");
  held("edited.txt", "id-edited.txt", 2, wire::Kind::File, "new version");
  write("moved/to.txt", "moved and changed");  // written before the old one goes, so not on its inode
  fs::remove(at("moved/from.txt"));
  held("moved/to.txt", "id-moved/from.txt", 2, wire::Kind::File, "moved and changed");
  fs::create_directories(at("folder"));
  held("folder", "id-folder", 4, wire::Kind::Dir, "");
  write("other.txt", "the user's own");
  held("other.txt", "id-other", 5, wire::Kind::File, "what the server has");

  detect();
  ASSERT_EQ(transport->commits.size(), 1u);
  ASSERT_EQ(transport->commits[0].files.size(), 1u) << transport->commits[0].files[1].path;
  EXPECT_EQ(transport->commits[0].files[0].path, "other.txt");
  const std::vector<std::tuple<std::string, std::string, std::uint64_t>> want{
      {"new.txt", "id-new", 3}, {"edited.txt", "id-edited.txt", 2}, {"moved/to.txt", "id-moved/from.txt", 2},
      {"folder", "id-folder", 4}};
  for (const auto& [path, id, version] : want) {
    const auto rec = record(path);
    ASSERT_TRUE(rec) << path;
    EXPECT_EQ(rec->file_id, id) << path;
    EXPECT_EQ(rec->base_version, version) << path;
    EXPECT_EQ(rec->inode, fsutil::stat(at(path)).value()->inode) << path;
  }
  EXPECT_FALSE(record("moved/from.txt"));
  const auto left = engine->state.pending().value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, "other.txt");
}

// A change inside a folder moved in the same pass is sent only after the server took the move; when it
// did not, the change waits for the next round on the records the reply left.
TEST_F(LocalScripted, ChangesInsideAMovedFolderWaitForTheFolderMove) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "move taken" : "move refused");
    fs::remove_all(at("d"));
    fs::remove_all(at("e"));
    write("d/f.txt", "one");
    write("d/g.txt", "two");
    detect();
    transport->commits.clear();
    engine->local_rescan = false;

    fs::rename(at("d"), at("e"));
    write("e/f.txt", "edited");
    write("e/new.txt", "new");
    transport->on_commit = [&](const wire::CommitRequest& request) -> Result<wire::CommitResponse> {
      auto reply = Scripted::all_ok(request);
      if (taken) return reply;
      for (auto& r : reply.files) {
        if (r.path != "e") continue;
        wire::RemoteFile current;  // the folder is somewhere else on the server by now
        current.file_id = *r.file_id;
        current.path = "elsewhere";
        current.kind = wire::Kind::Dir;
        current.version = 5;
        current.seq = 9;
        r.status = wire::CommitStatus::Stale;
        r.current = current;
      }
      return reply;
    };
    detect();
    ASSERT_GE(transport->commits.size(), 1u);
    std::vector<std::string> first;
    for (const auto& f : transport->commits[0].files) first.push_back(f.path);
    EXPECT_THAT(first, ElementsAre("e"));
    if (taken) {
      ASSERT_EQ(transport->commits.size(), 2u);
      std::vector<std::string> second;
      for (const auto& f : transport->commits[1].files) second.push_back(f.path);
      EXPECT_THAT(second, ElementsAre("e/f.txt", "e/new.txt"));
      EXPECT_EQ(record("e/f.txt")->base_version, 2u);
    } else {
      EXPECT_EQ(transport->commits.size(), 1u);
      EXPECT_TRUE(engine->local_rescan);
      EXPECT_TRUE(fs::exists(at("elsewhere/f.txt")));  // the server's state was applied
      fs::remove_all(at("elsewhere"));
    }
    transport->on_commit = nullptr;
  }
}

}  // namespace
}  // namespace engine::local::testing
