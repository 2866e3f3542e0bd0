// The pull, the apply steps and the blob fetch over a scripted transport.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <map>
#include <set>
#include <sstream>

#include "crypto/blob_key.hpp"
#include "engine/engine.hpp"
#include "engine/moves/moves.hpp"
#include "engine/remote/fetch.hpp"
#include "engine/remote/remote.hpp"
#include "engine_fakes.hpp"
#include "engine_temp_dir.hpp"
#include "fsutil/meta.hpp"
#include "hash/blake3.hpp"
#include "transport/http/transport.hpp"
#include "wire/base64.hpp"

namespace engine::testing {
namespace {

namespace fs = std::filesystem;

// Serves scripted feed pages and blobs: inline ones, and sealed ones from one in-memory pack.
class ScriptedTransport final : public transport::Transport {
 public:
  // Must be set before a pull: feed() calls it unchecked, and an empty std::function throws
  // std::bad_function_call.
  std::function<Result<wire::FeedResponse>(std::uint64_t cursor, std::uint32_t limit)> on_feed;
  // Holds each feed request in order, including those answered with an error.
  std::vector<std::uint64_t> feed_cursors;
  // Gains one number per locate call, also when the call is then refused. Empty therefore means
  // that no download was even attempted.
  std::vector<std::size_t> locate_sizes;
  // Plain content by its hash. locate() looks here first, so a blob that is also packed is served
  // inline.
  std::map<std::string, std::string> inline_blobs;
  std::map<std::string, wire::BlobLocation> packed;
  // Only ever appended to, so offsets handed out earlier in `packed` stay right.
  std::string pack;
  bool tamper = false;
  std::set<std::string> wrong_key;            // located with a key that does not open them
  bool twice = false;                         // every packed blob is located twice
  std::optional<std::uint16_t> refuse_locate;  // locate answers with this HTTP status
  // Atomic so that range reads made on several threads are all counted.
  std::atomic<int> ranges{0};

  // Seals `plain` under a fixed key and nonce and appends it to the pack. The location takes
  // pack.size() as its start before the append; the other way round it would point behind the
  // blob. Its length is that of the sealed bytes, not of the plain ones, while the hash is that of
  // the plain content.
  void add_packed(const std::string& plain) {
    const std::string key(32, 'k'), nonce(12, 'n');
    auto blob_key = crypto::BlobKey::from_b64(wire::base64_encode(key), wire::base64_encode(nonce)).value();
    auto sealed = crypto::encrypt(blob_key, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    wire::BlobLocation location{hash::hash_bytes(plain), "p1", pack.size(), sealed.size(), wire::base64_encode(key),
                                wire::base64_encode(nonce), std::nullopt};
    pack.append(sealed.begin(), sealed.end());
    packed[location.hash] = location;
  }

  // Commits, like the other calls not needed for pulling, answer with a network error; only the
  // feed, locate and range reads are scripted.
  Result<wire::CommitResponse> commit(std::string_view, const wire::CommitRequest&) override { return fail(); }
  Result<wire::CommitResponse> confirm(std::string_view, std::string_view, const wire::ConfirmRequest&) override { return fail(); }
  Result<wire::FeedResponse> feed(std::string_view, std::uint64_t cursor, std::uint32_t limit) override {
    feed_cursors.push_back(cursor);
    return on_feed(cursor, limit);
  }
  // Sorts each hash into inline, packed or missing, and reports an unknown one in the reply
  // instead of failing the call. The size is recorded before a refusal, so refused calls are
  // counted too.
  Result<wire::LocateResponse> locate(std::string_view, const std::vector<std::string>& hashes) override {
    locate_sizes.push_back(hashes.size());
    if (refuse_locate) return error::Error(error::TransportError::http(*refuse_locate, wire::Problem{}));
    wire::LocateResponse reply;
    reply.packs.push_back({"p1", "mem://p1", ""});
    for (const auto& h : hashes) {
      if (auto it = inline_blobs.find(h); it != inline_blobs.end()) {
        // An inline blob has no pack, offset, length or key, only its content in Base64.
        reply.blobs.push_back({h, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, wire::base64_encode(it->second)});
      } else if (auto p = packed.find(h); p != packed.end()) {
        reply.blobs.push_back(p->second);
        // Only the reply gets the wrong key. The stored location stays as it was, so taking the
        // hash out of `wrong_key` makes the blob readable again.
        if (wrong_key.contains(h)) reply.blobs.back().key = wire::base64_encode(std::string(32, 'w'));
        // Runs after the key was swapped, so both copies of a location agree.
        if (twice) reply.blobs.push_back(reply.blobs.back());
      } else {
        reply.missing.push_back(h);
      }
    }
    return reply;
  }
  Result<wire::VersionsResponse> versions(std::string_view, std::string_view) override { return fail(); }
  Result<wire::RestoreResponse> restore(std::string_view, std::string_view, std::uint64_t) override { return fail(); }
  Result<wire::StatusResponse> status(std::string_view) override { return fail(); }
  Result<void> put_pack(std::string_view, transport::Bytes&) override { return fail(); }
  // `end` is exclusive, and the URL is ignored because there is one pack.
  Result<transport::Bytes> get_range(std::string_view, std::uint64_t start, std::uint64_t end) override {
    ++ranges;
    transport::Bytes out(pack.begin() + static_cast<std::ptrdiff_t>(start), pack.begin() + static_cast<std::ptrdiff_t>(end));
    // Flips the lowest bit of the middle byte, in the copy alone: of 10 bytes, the one at index 5.
    // The pack stays intact, so clearing `tamper` is enough to go on.
    if (tamper && !out.empty()) out[out.size() / 2] ^= 1;
    return out;
  }
  std::optional<std::string> pack_origin() override { return std::nullopt; }
  void preconnect(std::string_view) override {}
  void preconnect_api() override {}

 private:
  static error::Error fail() { return error::TransportError::network("not scripted"); }
};

// Builds a live entry of version 1 with its content inline, so that applying it needs no locate
// call. A folder gets neither hash, size nor content; for a symlink `content` is the link's
// target. Tests then alter single fields, above all the version, which has to rise for an entry to
// count as a change of content or a delete.
wire::RemoteFile file_entry(const std::string& id, const std::string& path, const std::string& content, std::uint64_t seq,
                            wire::Kind kind = wire::Kind::File) {
  wire::RemoteFile e;
  e.file_id = id;
  e.path = path;
  e.kind = kind;
  e.version = 1;
  e.seq = seq;
  if (kind != wire::Kind::Dir) {
    e.hash = hash::hash_bytes(content);
    e.size = content.size();
    e.inline_content = wire::base64_encode(content);
  }
  return e;
}

wire::FeedResponse page_of(std::vector<wire::RemoteFile> files, std::uint64_t next) {
  wire::FeedResponse page;
  // Taken before the vector is moved away. Whether a page is full is judged by this count against
  // the limit, so a page with 0 here would end the paging.
  page.raw_count = files.size();
  page.files = std::move(files);
  page.next_cursor = next;
  return page;
}

// A file that cannot be opened reads as "", so a comparison with non-empty content also proves
// that the file exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own root and state folder and a server that outlives any single engine.
// Members are destroyed in reverse order, so the engine closes before its temporary folder goes.
class RemoteApply : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ScriptedTransport> server = std::make_shared<ScriptedTransport>();
  std::optional<Engine> engine;

  fs::path root() const { return dir.path() / "root"; }
  // The new engine is created while a previous one is still open, and only then takes its place. A
  // test that needs the old one closed first, as after a crash, must reset `engine` itself. EXPECT
  // is used because ASSERT cannot return from a function with a result.
  Engine& open(Options options = Options::defaults()) {
    auto created = Engine::create(root(), dir.path() / "state", "me", server, std::move(options));
    EXPECT_TRUE(created.ok()) << created.error().to_string();
    engine.emplace(std::move(created).value());
    return *engine;
  }
  Result<Report> pull() {
    // A fresh report per call: its lists hold what this one pull did and nothing from earlier
    // ones.
    Report report;
    VL_CHECK(remote::pull(*engine, report));
    return report;
  }
};

// The link "a" itself may point outside and is created. What must fail is writing through it
// ("a/x"), climbing with ".." and a name the volume refuses; the entries around these still apply.
TEST_F(RemoteApply, NothingTheServerSendsReachesOutsideTheRoot) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  open();
  wire::RemoteFile link = file_entry("f1", "a", outside.string(), 1, wire::Kind::Symlink);
  // One byte more than the 255 that common file systems allow for a name. As a sync path it is
  // still valid, so it fails only on disk.
  const std::string long_name(256, 'n');
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    if (cursor > 0) return page_of({}, cursor);
    return page_of({link, file_entry("f2", "a/x", "escaped", 2), file_entry("f3", "../up", "up", 3),
                    file_entry("f4", "long/" + long_name, "long", 4), file_entry("f5", "d", "", 5, wire::Kind::Dir),
                    file_entry("f6", "ok.txt", "fine", 6)},
                   6);
  };
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(fs::is_symlink(root() / "a"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_text(root() / "ok.txt"), "fine");
  std::vector<std::string> failed;
  for (const auto& e : report->errors) failed.push_back(e.path);
  // The errors come in path order, not in feed order, where "a/x" precedes "../up".
  EXPECT_EQ(failed, (std::vector<std::string>{"../up", "a/x", "long/" + long_name})) << report->errors.size();
  // Failed entries do not hold the cursor back; otherwise the same page would be read again on
  // each pull.
  EXPECT_EQ(engine->state.cursor().value(), 6u);

  // A folder moved into itself fails as that entry alone; the feed goes on.
  wire::RemoteFile into = file_entry("f5", "d/inner/d", "", 7, wire::Kind::Dir);
  // The id is that of "d", so a higher version with a new path is a move of that folder, not a new
  // one.
  into.version = 2;
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    if (cursor > 6) return page_of({}, cursor);
    return page_of({into, file_entry("f7", "after.txt", "after", 8)}, 8);
  };
  report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // Just the new failure is counted: the three entries from the first pull are not reported again.
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_EQ(report->errors[0].path, "d/inner/d");
  EXPECT_TRUE(fs::is_directory(root() / "d"));
  EXPECT_EQ(read_text(root() / "after.txt"), "after");
}

TEST_F(RemoteApply, PagingFollowsFullPagesAndExpiredCursorsResync) {
  Options options;
  // With two entries per page, a page of two is full and makes the pull ask again, while the empty
  // one ends it. That gives the cursors 0 and 2 and no third request.
  options.feed_page_limit = 2;
  open(options);
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t limit) -> Result<wire::FeedResponse> {
    EXPECT_EQ(limit, 2u);
    if (cursor == 0) return page_of({file_entry("f1", "one", "1", 1), file_entry("f2", "two", "2", 2)}, 2);
    return page_of({}, 2);  // the last page: empty, the same cursor
  };
  ASSERT_TRUE(pull().ok());
  EXPECT_EQ(server->feed_cursors, (std::vector<std::uint64_t>{0, 2}));

  // 401 ends the pull unchanged; 410 re-reads the feed from 0, and a file it no longer lists is trashed.
  server->feed_cursors.clear();
  server->on_feed = [&](std::uint64_t, std::uint32_t) -> Result<wire::FeedResponse> {
    return error::Error(error::TransportError::http(401, wire::Problem{}));
  };
  // The stored cursor has to stay at 2 after this failure, since the next script answers 410 at
  // exactly that cursor.
  EXPECT_FALSE(pull().ok());
  // The answers lead from 2 (expired) to 0, then 1, then 9, where the cursor stops growing. The
  // page at 0 has one entry against a limit of two, so a resync that stopped at a short page would
  // end with cursor 1 instead of 9.
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    if (cursor == 2) return error::Error(error::TransportError::http(410, wire::Problem{}));
    // A server that caps its pages at one entry: the resync must read on while the cursor grows.
    if (cursor == 0) return page_of({file_entry("f1", "one", "1", 1)}, 1);
    return page_of({}, 9);  // f2 is gone; an empty page whose cursor still grows
  };
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->fullResync);
  // "two" is deleted because a complete listing from 0 lacks it; no entry ever marked it as
  // deleted.
  EXPECT_EQ(report->deletedLocal, std::vector<std::string>{"two"});
  EXPECT_TRUE(fs::exists(root() / "one"));
  EXPECT_EQ(engine->state.cursor().value(), 9u);
  // Cleared only once the resync is through, so one that breaks off is taken up again by a later
  // pull.
  EXPECT_FALSE(engine->resync_pending);
}

TEST_F(RemoteApply, BlobFetchLocatesInBatchesAndVerifiesEveryBlob) {
  std::vector<std::string> wanted;
  // 4097 is one more than a locate batch holds, which splits the request into 4096 and 1. The
  // duplicate added below must go before the batches are cut, or the second would have 2.
  for (int i = 0; i < 4097; ++i) {
    const std::string content = "blob " + std::to_string(i);
    server->inline_blobs[hash::hash_bytes(content)] = content;
    wanted.push_back(hash::hash_bytes(content));
  }
  wanted.push_back(wanted.front());  // a duplicate is fetched once
  auto blobs = remote::fetch_blobs(*server, "me", wanted, 0);
  ASSERT_TRUE(blobs.ok()) << blobs.error().to_string();
  EXPECT_EQ(blobs->size(), 4097u);
  EXPECT_EQ(server->locate_sizes, (std::vector<std::size_t>{4096, 1}));

  server->add_packed("first packed blob");
  server->add_packed(std::string(70000, 'x'));
  // Neither blob is among the inline ones, so both have to be read from the pack and decrypted.
  const std::vector<std::string> both = {hash::hash_bytes("first packed blob"), hash::hash_bytes(std::string(70000, 'x'))};
  blobs = remote::fetch_blobs(*server, "me", both, 4);
  ASSERT_TRUE(blobs.ok()) << blobs.error().to_string();
  EXPECT_EQ(std::string(blobs->at(both[0]).begin(), blobs->at(both[0]).end()), "first packed blob");

  // The ranges are read without error but with one bit changed, so the failure has to come from
  // the decryption and not from the transport.
  server->tamper = true;
  blobs = remote::fetch_blobs(*server, "me", both, 4);
  ASSERT_FALSE(blobs.ok());
  EXPECT_EQ(blobs.error().message(), "blob failed to decrypt");
  // Must be undone first, or the next fetch would fail on decrypting the blob it can find and not
  // reach the missing one.
  server->tamper = false;

  const std::string unknown = hash::hash_bytes("nowhere");
  // One missing blob fails the whole call, although the other one is available. Keeping the
  // remaining files alive is up to the pull.
  blobs = remote::fetch_blobs(*server, "me", {both[0], unknown}, 4);
  ASSERT_FALSE(blobs.ok());
  EXPECT_EQ(blobs.error().message(), "blob " + unknown + " is missing on the server");
}

// Packed blobs that lie near each other are fetched with one range read and then cut out of it.
// The cases cover the cutting where two members share the same bytes and where bytes nobody asked
// for lie between them.
TEST_F(RemoteApply, BlobsOfOneReadComeBackWhenTheyShareBytesOrLieApart) {
  // Packed in this order, so 1000 bytes plus their sealing separate alpha from omega.
  const std::string alpha = "alpha blob", between(1000, 'b'), omega = "omega blob";
  for (const auto& plain : {alpha, between, omega}) server->add_packed(plain);
  const struct {
    const char* name;
    bool twice;  // each location given twice: the read holds the same bytes for two members
    std::vector<std::string> wanted;
  } cases[] = {
      {"located twice", true, {alpha, between, omega}},
      {"an unwanted blob read between them", false, {alpha, omega}},
  };
  for (const auto& c : cases) {
    server->twice = c.twice;
    // All cases share one server, so the count has to start again for each.
    server->ranges = 0;
    std::vector<std::string> hashes;
    for (const auto& plain : c.wanted) hashes.push_back(hash::hash_bytes(plain));
    auto blobs = remote::fetch_blobs(*server, "me", hashes, 2);
    ASSERT_TRUE(blobs.ok()) << c.name << ": " << blobs.error().to_string();
    // In both cases one read must do: the doubled locations are not read twice, and the gap is
    // read through instead of splitting the request.
    EXPECT_EQ(server->ranges.load(), 1) << c.name;
    for (const auto& plain : c.wanted) {
      const auto& blob = blobs->at(hash::hash_bytes(plain));
      EXPECT_EQ(std::string(blob.begin(), blob.end()), plain) << c.name;
    }
  }
}

// On demand, a file normally becomes a row without a file on disk. Two entries are exceptions: the
// rules file, whose content the engine itself needs, and a file whose content already lies
// locally.
TEST_F(RemoteApply, OnDemandLeavesPlaceholdersButKeepsTheRulesFileAndKnownContent) {
  Options options;
  options.on_demand = true;
  open(options);
  {
    // Written before the first pull with the same content as the entry, so it can be adopted as it
    // stands.
    std::ofstream(root() / "same.txt") << "same";
  }
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    if (cursor > 0) return page_of({}, cursor);
    return page_of({file_entry("f1", ".syncignore", "*.tmp\n", 1), file_entry("f2", "doc.txt", "document", 2),
                    file_entry("f3", "same.txt", "same", 3)},
                   3);
  };
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->placeholders, std::vector<std::string>{"doc.txt"});
  EXPECT_FALSE(fs::exists(root() / "doc.txt"));
  EXPECT_EQ(read_text(root() / ".syncignore"), "*.tmp\n");
  const auto doc = engine->state.file("doc.txt").value();
  ASSERT_TRUE(doc);
  // The row alone tells a placeholder from a deleted file, because in both cases nothing lies on
  // disk. The size, 8 for "document", comes from the entry.
  EXPECT_FALSE(doc->materialized);
  EXPECT_EQ(doc->base_size, 8u);
  EXPECT_TRUE(engine->state.file("same.txt").value()->materialized);
  // A placeholder counts as applied; it does not wait for its content.
  EXPECT_TRUE(engine->state.pending().value().empty());
}

// Both pages list the folders in an awkward order: the first names "a/b/c" before its parents, the
// second deletes "a" before what it holds. Applying them in feed order would fail both times.
TEST_F(RemoteApply, FoldersComeParentsFirstAndGoChildrenFirstKeepingLocalWork) {
  open();
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    if (cursor > 0) return page_of({}, cursor);
    return page_of({file_entry("c", "a/b/c", "", 1, wire::Kind::Dir), file_entry("a", "a", "", 2, wire::Kind::Dir),
                    file_entry("b", "a/b", "", 3, wire::Kind::Dir), file_entry("f", "a/b/f", "file", 4),
                    file_entry("k", "keep", "", 5, wire::Kind::Dir)},
                   5);
  };
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_TRUE(report->errors.empty()) << report->errors[0].path << ": " << report->errors[0].message;
  EXPECT_TRUE(fs::is_directory(root() / "a/b/c"));
  EXPECT_EQ(read_text(root() / "a/b/f"), "file");
  {
    // Local work the server knows nothing of; the delete of "keep" must not take it along.
    std::ofstream(root() / "keep/new.txt") << "not yet uploaded";
  }

  // Turns an entry into its delete. Version 2 is above the 1 that the first pull stored.
  auto gone = [](wire::RemoteFile e, std::uint64_t seq) {
    e.deleted = true;
    e.version = 2;
    e.seq = seq;
    return e;
  };
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    if (cursor > 5) return page_of({}, cursor);
    return page_of({gone(file_entry("a", "a", "", 0, wire::Kind::Dir), 6), gone(file_entry("b", "a/b", "", 0, wire::Kind::Dir), 7),
                    gone(file_entry("c", "a/b/c", "", 0, wire::Kind::Dir), 8), gone(file_entry("f", "a/b/f", "file", 0), 9),
                    gone(file_entry("k", "keep", "", 0, wire::Kind::Dir), 10)},
                   10);
  };
  report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // The file first, then the folders from the deepest up, since a folder can be removed only once
  // it is empty.
  EXPECT_EQ(report->deletedLocal, (std::vector<std::string>{"a/b/f", "a/b/c", "a/b", "a"}));
  EXPECT_FALSE(fs::exists(root() / "a"));
  EXPECT_EQ(read_text(root() / "keep/new.txt"), "not yet uploaded");
  // The delete of "keep" counts as done: its row goes and nothing stays pending, while the folder
  // remains on disk. The rescan asked for lets the scan find it again as local content.
  EXPECT_FALSE(engine->state.file("keep").value());
  EXPECT_TRUE(engine->local_rescan);
  EXPECT_TRUE(engine->state.pending().value().empty());
}

// After a commit the same change comes back through the feed. If path and hash match a record in
// flight, the row is written from that record and the file on disk is left alone.
TEST_F(RemoteApply, OwnCommitsComingBackAreAdoptedWithoutADownload) {
  open();
  {
    std::ofstream(root() / "mine.txt") << "mine";
  }
  const auto meta = fsutil::stat(root() / "mine.txt").value().value();
  // Size, mtime and inode are those of the file as it was committed, which is how the engine can
  // tell that it has not changed since.
  ASSERT_TRUE(engine->state.put_in_flight({"mine.txt", hash::hash_bytes("mine"), meta.size, meta.mtime, meta.inode}).ok());
  wire::RemoteFile own = file_entry("m", "mine.txt", "mine", 1);
  // Without inline content the bytes could only come through locate, so the empty `locate_sizes`
  // below proves that nothing was downloaded.
  own.inline_content.reset();
  own.actor_device = engine->device_id;
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    if (cursor > 0) return page_of({}, cursor);
    return page_of({own}, 1);
  };
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(server->locate_sizes.empty());
  EXPECT_TRUE(report->downloaded.empty());
  const auto row = engine->state.file("mine.txt").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->file_id, "m");
  EXPECT_EQ(row->base_version, 1u);
  // The inode is taken over from the record in flight, so later scans know the file as the same
  // one.
  EXPECT_EQ(row->inode, meta.inode);
  // The record is used up; left behind, it could claim a later entry with the same content.
  EXPECT_FALSE(engine->state.in_flight("mine.txt", hash::hash_bytes("mine")).value());
}

// A page mixes entries the state already holds, which change nothing, with entries of the same versions
// that still have something to do: each of those is done, wherever it sits in the page.
TEST_F(RemoteApply, EntriesTheStateHoldsChangeOnlyWhatIsLeftToDo) {
  open();
  // Each file contains its own name, so the content shows later where a file came from:
  // "moved.txt" has to read "moves.txt".
  const std::vector<std::string> names = {"held.txt", "ro.txt", "rw.txt", "waits.txt", "moves.txt"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::ofstream(root() / names[i]) << names[i];
    // Set explicitly because the mode of a new file depends on the umask, and the modes are
    // compared exactly below.
    ASSERT_EQ(::chmod((root() / names[i]).c_str(), 0644), 0);
    const auto meta = fsutil::stat(root() / names[i]).value().value();
    state::FileRecord row;
    row.path = names[i];
    row.file_id = "f" + std::to_string(i);
    row.inode = meta.inode;
    // Equal base and remote hashes, with the matching size and mtime, describe a file in sync with
    // no change on either side.
    row.base_hash = row.remote_hash = hash::hash_bytes(names[i]);
    row.base_version = row.remote_version = 2;
    row.base_mtime = meta.mtime;
    row.base_size = meta.size;
    ASSERT_TRUE(engine->state.put_file(row).ok());
  }
  // rw.txt was made read-only earlier; waits.txt has an older entry held back.
  ASSERT_EQ(::chmod((root() / "rw.txt").c_str(), 0444), 0);
  // The mark is kept under the file id and holds the mode from before the file was made read-only,
  // here 0644.
  ASSERT_TRUE(engine->state.set_read_only_mark("f2", 0644).ok());
  wire::RemoteFile older = file_entry("f3", "waits.txt", "older", 1);
  ASSERT_TRUE(engine->state.put_pending(older).ok());

  std::vector<wire::RemoteFile> entries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    wire::RemoteFile e = file_entry("f" + std::to_string(i), names[i], names[i], 10 + i);
    // The same version as in the rows: no entry brings new content, and what is left to do lies in
    // its other fields.
    e.version = 2;
    e.actor_device = engine->device_id;
    entries.push_back(e);
  }
  // Same version and content, but the server now wants the file read-only.
  entries[1].read_only = true;
  // Same version, but a path other than the row's, so the file still has to move.
  entries[4].path = "moved.txt";
  // Held entries before, between and after the others.
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    if (cursor > 0) return page_of({}, cursor);
    // The held entry is repeated around the others, so skipping it must not skip its neighbours.
    // The cursor to store is the page's 20, not the highest sequence number in it, 14.
    return page_of({entries[0], entries[1], entries[0], entries[2], entries[3], entries[0], entries[4], entries[0]},
                   20);
  };
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->errors.empty());
  EXPECT_TRUE(server->locate_sizes.empty());
  // Returns the nine permission bits only, without the file type that st_mode also carries.
  const auto mode = [&](const std::string& name) {
    struct ::stat st {};
    EXPECT_EQ(::stat((root() / name).c_str(), &st), 0) << name;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode("held.txt"), 0644u);
  EXPECT_EQ(mode("ro.txt"), 0444u);
  // The earlier mode is remembered when write access is taken away, so that it can be given back.
  EXPECT_EQ(engine->state.read_only_mark("f1").value(), 0644u);
  // The entry for "rw.txt" is not read-only, so the remembered 0644 is restored and its mark
  // removed.
  EXPECT_EQ(mode("rw.txt"), 0644u);
  EXPECT_FALSE(engine->state.read_only_mark("f2").value());
  EXPECT_TRUE(engine->state.pending().value().empty());
  // The held-back entry of version 1 is dropped, not applied: its content "older" must not replace
  // version 2.
  EXPECT_EQ(read_text(root() / "waits.txt"), "waits.txt");
  EXPECT_FALSE(fs::exists(root() / "moves.txt"));
  EXPECT_EQ(read_text(root() / "moved.txt"), "moves.txt");
  ASSERT_TRUE(engine->state.file("moved.txt").value());
  EXPECT_EQ(engine->state.file("moved.txt").value()->file_id, "f4");
  EXPECT_EQ(engine->state.cursor().value(), 20u);
}

// An entry whose content lies in the scripted pack.
wire::RemoteFile packed_entry(ScriptedTransport& server, const std::string& id, const std::string& path,
                              const std::string& content, std::uint64_t seq) {
  server.add_packed(content);
  wire::RemoteFile e = file_entry(id, path, content, seq);
  // Hash and size stay those of the content; without the inline copy, the pull has to locate it
  // and read it from the pack.
  e.inline_content.reset();
  return e;
}

// Keeps the report's order, which the callers compare as well.
std::vector<std::string> error_paths(const Report& report) {
  std::vector<std::string> out;
  for (const auto& e : report.errors) out.push_back(e.path);
  return out;
}

// Adds a clock under the test's control, so that a failed entry's waiting time can pass without
// sleeping.
class RemoteRetry : public RemoteApply {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1'000'000);
  // Hides the base version without overriding it, and sets the clock in any options passed in. An
  // engine opened without this, as the direct Engine::create below, has to be given the clock by
  // hand.
  Engine& open(Options options = Options::defaults()) {
    options.clock = clock;
    return RemoteApply::open(std::move(options));
  }
  // Three days on, which has to exceed the wait after the failures these tests cause.
  void later() { clock->set(unix_seconds(*clock) + 3 * 86400); }
  // Serves `pages` from their cursors on, an empty page at the last cursor after that.
  void serve(std::map<std::uint64_t, wire::FeedResponse> pages) {
    // The map moves into the function and pages are returned as copies, so the same page can be
    // served again, for instance to a resync.
    server->on_feed = [pages = std::move(pages)](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
      if (auto it = pages.find(cursor); it != pages.end()) return it->second;
      return page_of({}, cursor);
    };
  }
};

TEST_F(RemoteRetry, AnEntryThatFailsLocallyWaitsUntilItAppliesOrANewerOneReplacesIt) {
  struct Case {
    std::string name;
    std::string moved_to;                 // where the server moves a.txt
    std::function<void()> obstacle;       // what stands in the way locally
    std::function<void()> clear;          // what lets it through later (none: a newer entry comes)
    std::string final_path;
  };
  const std::vector<Case> cases = {
      {"a file where a folder must go", "blk/a.txt", [&] { std::ofstream(root() / "blk") << "a local file"; },
       [&] { fs::remove(root() / "blk"); }, "blk/a.txt"},
      {"a name too long for the volume", "long/" + std::string(256, 'n'), [] {}, nullptr, "short.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing. The engine was reset at the end of the previous round, so no
    // open state lies in the folders removed here.
    fs::remove_all(root());
    fs::remove_all(dir.path() / "state");
    open();
    serve({{0, page_of({file_entry("f1", "a.txt", "content", 1)}, 1)}});
    ASSERT_TRUE(pull().ok());
    c.obstacle();
    wire::RemoteFile moved = file_entry("f1", c.moved_to, "content", 2);
    // The same id with a higher version and another path: the server moved the file.
    moved.version = 2;
    serve({{1, page_of({moved}, 2)}});
    auto report = pull();
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_EQ(error_paths(*report), std::vector<std::string>{c.moved_to});
    EXPECT_EQ(engine->state.cursor().value(), 2u);  // one bad entry never blocks the feed
    // The failed entry is kept under its file id, because the feed will not send it again once the
    // cursor is past it.
    EXPECT_TRUE(engine->state.has_pending("f1").value());
    report = pull();  // before its retry time nothing is tried
    ASSERT_TRUE(report.ok());
    EXPECT_TRUE(report->errors.empty());
    // Until the move can be made, the file stays usable under its old name.
    EXPECT_TRUE(fs::exists(root() / "a.txt"));

    // With the obstacle gone, the waiting entry itself is tried again, as the feed brings nothing
    // new. Otherwise version 3 arrives and replaces the waiting version 2, whose name could never
    // be created.
    if (c.clear) {
      c.clear();
    } else {
      wire::RemoteFile newer = file_entry("f1", c.final_path, "content", 3);
      newer.version = 3;
      serve({{2, page_of({newer}, 3)}});
    }
    later();
    report = pull();
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    // The streamed message is evaluated only when the check fails, so an empty error list is not
    // indexed.
    EXPECT_TRUE(report->errors.empty()) << report->errors[0].message;
    EXPECT_EQ(read_text(root() / c.final_path), "content");
    EXPECT_FALSE(engine->state.file("a.txt").value());
    EXPECT_TRUE(engine->state.file(c.final_path).value());
    EXPECT_TRUE(engine->state.pending().value().empty());
    // The path's failure record has to go together with the waiting entry.
    EXPECT_TRUE(engine->state.blacklist().value().empty());
    engine.reset();
  }
}

TEST_F(RemoteRetry, AnIgnoredItemInTheWayStaysWhereItIsAndTheEntryWaits) {
  fs::create_directories(root());
  {
    // The first rule ignores "blk", the second takes folders of that name out again. So the local
    // file is ignored while the folder from the server is wanted, and both claim one name.
    std::ofstream(root() / ".syncignore") << "blk\n!blk/\n";
    std::ofstream(root() / "blk") << "secret";
  }
  open();
  serve({{0, page_of({file_entry("d1", "blk", "", 1, wire::Kind::Dir), file_entry("f2", "blk2", "x", 2)}, 2)}});
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_EQ(report->errors[0].path, "blk");
  EXPECT_EQ(report->errors[0].message, "blk is ignored on this device and stands in the way");
  EXPECT_TRUE(report->conflicts.empty());
  // An ignored file is private to the device: it is neither overwritten nor renamed to a conflict
  // copy, which would no longer match the rule and could be uploaded.
  EXPECT_EQ(read_text(root() / "blk"), "secret");
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(root())) names.push_back(item.path().filename().string());
  // directory_iterator gives no particular order. The full list proves that no copy of "blk" was
  // made under another name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".syncignore", "blk", "blk2"}));

  fs::remove(root() / "blk");
  // Removing the file is not enough by itself; the entry is tried again only after its waiting
  // time.
  later();
  report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(fs::is_directory(root() / "blk"));
  EXPECT_TRUE(engine->state.file("blk").value());
}

TEST_F(RemoteRetry, OnDemandPlaceholdersGetTheirFoldersAndWaitWhereNoneCanBeMade) {
  Options options;
  options.on_demand = true;
  open(options);
  // "nodir/f.txt" has no entry for its folder, so the folder must be made on the way. Both links
  // point at names that do not exist in the root.
  serve({{0, page_of({file_entry("f1", "nodir/f.txt", "no folder entry", 1), file_entry("l1", "lnk", "f1", 2, wire::Kind::Symlink),
                      file_entry("l2", "l2", "x", 3, wire::Kind::Symlink)},
                     3)}});
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(fs::is_directory(root() / "nodir"));
  EXPECT_EQ(report->placeholders, std::vector<std::string>{"nodir/f.txt"});
  // Links are created for real even on demand; only the file above is listed as a placeholder.
  ASSERT_TRUE(fs::is_symlink(root() / "l2"));

  // A placeholder under a link cannot be placed: it waits. A synced, unchanged link that became a file is
  // replaced by its placeholder without a conflict copy.
  wire::RemoteFile now_file = file_entry("l2", "l2", "now a file", 5);
  now_file.version = 2;
  serve({{3, page_of({file_entry("f4", "lnk/g.txt", "under a link", 4), now_file}, 5)}});
  report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(error_paths(*report), std::vector<std::string>{"lnk/g.txt"});
  EXPECT_TRUE(report->conflicts.empty());
  EXPECT_EQ(report->placeholders, std::vector<std::string>{"l2"});
  // symlink_status looks at the link itself. A plain exists() follows it, and because the target
  // "x" is missing it would report false even if the old link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "l2")));
  EXPECT_FALSE(engine->state.file("lnk/g.txt").value());
  EXPECT_TRUE(engine->state.has_pending("f4").value());
}

// A pull must outlive a blob that cannot be opened, although a direct fetch of several blobs fails
// as a whole.
TEST_F(RemoteRetry, OneBadBlobFailsOnlyTheFileThatNeedsIt) {
  open();
  const auto good = packed_entry(*server, "g", "good.txt", "good content", 1);
  const auto bad = packed_entry(*server, "b", "bad.txt", "bad content", 2);
  // Both blobs lie in the same pack and are read correctly; only the key located for this one does
  // not open it.
  server->wrong_key.insert(*bad.hash);
  serve({{0, page_of({bad, good}, 2)}});
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(read_text(root() / "good.txt"), "good content");
  EXPECT_EQ(error_paths(*report), std::vector<std::string>{"bad.txt"});
  EXPECT_FALSE(fs::exists(root() / "bad.txt"));
  // The file waits for another try, since the cursor has moved past its entry.
  EXPECT_TRUE(engine->state.has_pending("b").value());
}

TEST_F(RemoteRetry, BlobsLongerThanTheirFilesDeclareAreNeverRead) {
  open();
  wire::RemoteFile liar = packed_entry(*server, "l", "liar.txt", std::string(70000, 'y'), 1);
  // The entry declares 1 byte while the located blob has 70000 and its sealing. The declared size
  // is the bound, so the length in the location is enough to refuse it.
  liar.size = 1;
  serve({{0, page_of({liar}, 1)}});
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_EQ(report->errors[0].message, "integrity check failed: blob " + *liar.hash + " is longer than its file allows");
  // No range was read: the check comes before the transfer, not after it.
  EXPECT_EQ(server->ranges.load(), 0);

  // All blobs of one fetch together are bounded as well.
  server->add_packed(std::string(300, 'a'));
  const std::vector<std::string> two = {*liar.hash, hash::hash_bytes(std::string(300, 'a'))};
  remote::FetchBounds bounds;
  // 70000 and 300 bytes together exceed 50000. No bound per blob is set here, so this has to be
  // caught by the total.
  bounds.total = 50000;
  auto blobs = remote::fetch_blobs(*server, "me", two, 2, bounds);
  ASSERT_FALSE(blobs.ok());
  EXPECT_EQ(blobs.error().message(), "the blobs of one download exceed 50000 bytes");
  EXPECT_EQ(server->ranges.load(), 0);

  // A blob exactly as long as its file, inline (its Base64 padded) or packed, is read.
  for (const std::string exact : {"thirteen byte", "fourteen bytes", "fifteen  bytes!"}) {
    // The texts have 13, 14 and 15 bytes, and each takes 20 Base64 characters, with two, one and
    // no padding signs. A length estimated as 20 / 4 * 3 = 15 without regard to padding would
    // wrongly refuse the first two.
    server->inline_blobs[hash::hash_bytes(exact)] = exact;
    // The added "+" gives another hash, so this blob is found in the pack and not among the inline
    // ones.
    server->add_packed(exact + "+");
    remote::FetchBounds fits;
    fits.each[hash::hash_bytes(exact)] = exact.size();
    fits.each[hash::hash_bytes(exact + "+")] = exact.size() + 1;
    blobs = remote::fetch_blobs(*server, "me", {hash::hash_bytes(exact), hash::hash_bytes(exact + "+")}, 2, fits);
    EXPECT_TRUE(blobs.ok()) << exact << ": " << blobs.error().to_string();
  }
}

TEST_F(RemoteRetry, ARefusedDownloadWaitsAsAPermissionFailure) {
  open();
  serve({{0, page_of({packed_entry(*server, "p", "private.txt", "private", 1)}, 1)}});
  // The content is packed, so the pull has to call locate and meets the 403 there. The pull itself
  // still succeeds, and the refusal is recorded against the one path.
  server->refuse_locate = 403;
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  const auto blacklist = engine->state.blacklist().value();
  ASSERT_EQ(blacklist.size(), 1u);
  EXPECT_EQ(blacklist[0].path, "private.txt");
  EXPECT_EQ(blacklist[0].error_class, state::ErrorClass::Permission);
}

TEST_F(RemoteRetry, ALinkTargetThatIsNotUtf8IsRefused) {
  open();
  // The bytes FF and FE occur in no valid UTF-8 text, so this target cannot be passed on as text.
  serve({{0, page_of({file_entry("l", "bad-link", "\xff\xfe", 1, wire::Kind::Symlink)}, 1)}});
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_EQ(report->errors[0].message, "integrity check failed: symlink target is not UTF-8");
  // Checks for the link itself, because a dangling one would look absent to a plain exists().
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "bad-link")));
}

// A resync may set the cursor back and may delete, but only on a complete listing and only what
// the server once had. Three pulls check this: an incomplete listing, an ordinary page and a
// complete listing.
TEST_F(RemoteRetry, ResyncsTakeTheServersCursorAndDeleteOnlyWhatTheyKnowIsGone) {
  open();
  // Places the cursor at 500 directly, far beyond anything the scripted feed reaches.
  ASSERT_TRUE(engine->state.execute_with_i64("INSERT INTO cursor (id, seq) VALUES (0, ?1)", 500).ok());
  const auto row = [&](const std::string& path, const std::string& id, std::uint64_t version) {
    state::FileRecord r;
    r.path = path;
    r.file_id = id;
    // Version 0 stands for a file never committed. The server cannot list such a file, so its
    // absence from the feed says nothing.
    r.base_version = r.remote_version = version;
    r.base_hash = r.remote_hash = hash::hash_bytes(path);
    ASSERT_TRUE(engine->state.put_file(r).ok());
  };
  row("known.txt", "k", 1);
  row("uncommitted.txt", "u", 0);

  // The server's sequence restarted lower; one of its entries cannot be read and has no id.
  wire::Problem expired;
  // With this code a 400 has to start a resync just as a 410 does.
  expired.code = "cursor_expired";
  wire::FeedResponse unreadable = page_of({}, 3);
  // The page counts one entry but delivers none, and there is no id to tell which file it was. Any
  // known file could be it, so nothing may be deleted on the strength of this listing.
  unreadable.raw_count = 1;
  unreadable.skipped_without_id = true;
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    if (cursor == 500) return error::Error(error::TransportError::http(400, expired));
    return cursor == 0 ? unreadable : page_of({}, cursor);
  };
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->fullResync);
  // The cursor goes down from 500 to 3. Keeping the larger one would make the device miss each new
  // entry until the sequence had passed 500.
  EXPECT_EQ(engine->state.cursor().value(), 3u);
  EXPECT_TRUE(engine->state.file("known.txt").value());  // it may be the unreadable entry

  // From the lower cursor the normal feed works again, without another resync.
  serve({{3, page_of({file_entry("n", "new.txt", "new", 4)}, 4)}});
  report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_FALSE(report->fullResync);
  EXPECT_EQ(read_text(root() / "new.txt"), "new");

  // New access rules resync; a file the feed no longer lists goes, one never committed stays.
  wire::FeedResponse acl = page_of({}, 4);
  // A sequence of access rules other than the stored one means that files may have appeared or
  // gone without entries of their own, so the feed has to be read again from 0.
  acl.acl_seq = 7;
  wire::FeedResponse all = page_of({file_entry("n", "new.txt", "new", 4)}, 4);
  all.acl_seq = 7;
  // Cursor 4 is asked first and reveals the new rules; the page at 0 is then the full listing.
  serve({{4, acl}, {0, all}});
  report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->fullResync);
  // Nothing was skipped in this listing, so its absence now proves that the file is gone.
  EXPECT_FALSE(engine->state.file("known.txt").value());
  EXPECT_TRUE(engine->state.file("uncommitted.txt").value());
  // Stored so that later pages carrying the same 7 start no further resync.
  EXPECT_EQ(engine->state.meta("acl_seq").value(), std::optional<std::string>("7"));
  EXPECT_EQ(engine->state.cursor().value(), 4u);
}

TEST_F(RemoteRetry, PullsAndResyncsEndOverAFeedThatNeverEnds) {
  Options options;
  options.feed_page_limit = 1;
  open(options);
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    wire::FeedResponse page = page_of({}, cursor + 1);
    // Each page is full at a limit of one and moves the cursor by one, so the cursor also equals
    // the number of pages read.
    page.raw_count = 1;  // always full
    return page;
  };
  // A device that has nothing yet reads on as far as a resync would; a later pull stops at its page cap.
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(engine->state.cursor().value(), remote::kPagesPerResync);
  // A hint beyond the cursor tells the next pass that more is waiting, although no new change was
  // announced.
  EXPECT_GT(engine->wake->hinted_seq, remote::kPagesPerResync);  // the next pass goes on from there
  report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  const std::uint64_t capped = remote::kPagesPerResync + remote::kPagesPerPull;
  EXPECT_EQ(engine->state.cursor().value(), capped);
  EXPECT_GT(engine->wake->hinted_seq, capped);

  // A resync has no useful partial result, since it deletes by absence. Reaching the page cap is
  // therefore an error, and cursor and flag stay as they were.
  engine->resync_pending = true;
  report = pull();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().to_string(), "protocol error: the feed did not end within 10000 pages");
  EXPECT_TRUE(engine->resync_pending);
  EXPECT_EQ(engine->state.cursor().value(), capped);
}

// A first pull takes a feed longer than one pull's page cap whole, placing each page's worth of entries
// before it reads on (so that neither `pending` nor memory holds the whole feed), while deletes wait for
// the pull's end.
TEST_F(RemoteRetry, AFirstPullTakesTheWholeFeedAndPlacesItAPageAtATime) {
  Options options;
  options.feed_page_limit = 2;
  open(options);
  // More pages than an ordinary pull takes. It has to exceed 53 as well, since the script below
  // looks at the disk when page 53 is asked for.
  const std::uint64_t pages = remote::kPagesPerPull + 20;
  // What lay on disk when a page was asked for (on the thread that asks one page ahead).
  std::vector<std::string> seen;
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    // Each page moves the cursor by two, so cursor / 2 is its number: cursor 100 is page 50.
    const std::uint64_t page = cursor / 2;
    if (page >= pages) return page_of({}, cursor);
    // Page 1 may still be on its way to the disk at this moment because requests run one page
    // ahead, so only page 0 can be demanded.
    if (page == 2) seen.push_back(fs::exists(root() / "d0/f0.txt") ? "page 0 placed" : "page 0 not placed");
    // The delete of f3 came with page 50, yet three pages later the file must still be there.
    if (page == 53) seen.push_back(fs::exists(root() / "d3/f3.txt") ? "d3/f3.txt kept" : "d3/f3.txt deleted");
    const std::string n = std::to_string(page);
    std::vector<wire::RemoteFile> files = {file_entry("d" + n, "d" + n, "", cursor + 1, wire::Kind::Dir),
                                           file_entry("f" + n, "d" + n + "/f" + n + ".txt", "content " + n, cursor + 2)};
    if (page == 50) {
      // The page is then over the limit; a server may send more than asked for.
      wire::RemoteFile gone = file_entry("f3", "d3/f3.txt", "", cursor + 2);
      // Refers to the id that page 3 created, with a higher version, so it deletes a file placed
      // earlier in the same pull.
      gone.deleted = true;
      gone.version = 2;
      files.push_back(gone);
    }
    return page_of(std::move(files), cursor + 2);
  };
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(engine->state.cursor().value(), 2 * pages);
  // Exactly two notes also show that pages 2 and 53 were each asked for once.
  EXPECT_EQ(seen, (std::vector<std::string>{"page 0 placed", "d3/f3.txt kept"}));
  for (std::uint64_t page = 0; page < pages; ++page) {
    const std::string n = std::to_string(page);
    if (page == 3) continue;
    EXPECT_EQ(read_text(root() / ("d" + n) / ("f" + n + ".txt")), "content " + n) << n;
  }
  EXPECT_FALSE(fs::exists(root() / "d3/f3.txt"));
  EXPECT_EQ(report->deletedLocal, std::vector<std::string>{"d3/f3.txt"});
  // Counts one file per page, including f3, which was downloaded and then deleted; folders are not
  // counted.
  EXPECT_EQ(report->downloaded.size(), pages);
  EXPECT_EQ(engine->state.pending_count().value(), 0u);
}

TEST_F(RemoteRetry, ExcludedEntriesForgetTheirRowsAndOnlySharedRulesMakeThemLeave) {
  // Root, state folder and both rules files exist before the engine opens, so the rules hold from
  // the first pull on.
  fs::create_directories(root());
  fs::create_directories(dir.path() / "state/sync");
  {
    std::ofstream(root() / ".syncignore") << "shared.txt\n";
    // Named after the namespace "me" and kept in the state folder, outside the synced root: these
    // rules apply to this device alone.
    std::ofstream(dir.path() / "state/sync/me.ignore") << "mine.txt\n";
  }
  open();
  for (const std::string path : {"shared.txt", "mine.txt"}) {
    state::FileRecord r;
    r.path = path;
    r.file_id = "id-" + path;
    // Both rows are at version 1 and so synced before; the entries bring version 2 for files that
    // are now excluded.
    r.base_version = r.remote_version = 1;
    r.base_hash = r.remote_hash = hash::hash_bytes(path);
    ASSERT_TRUE(engine->state.put_file(r).ok());
  }
  wire::RemoteFile shared = file_entry("id-shared.txt", "shared.txt", "v2", 1);
  wire::RemoteFile mine = file_entry("id-mine.txt", "mine.txt", "v2", 2);
  shared.version = mine.version = 2;
  serve({{0, page_of({shared, mine}, 2)}});
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_FALSE(engine->state.file("shared.txt").value());
  EXPECT_FALSE(engine->state.file("mine.txt").value());
  // Excluded entries are finished, not postponed; waiting ones would be tried again and again.
  EXPECT_TRUE(engine->state.pending().value().empty());
  const auto leaving = engine->state.leaving().value();
  // Only the file matched by the shared .syncignore is put on the leaving list. A rule of one
  // device ends the tracking there and must not touch the file for the others.
  ASSERT_EQ(leaving.size(), 1u);
  EXPECT_EQ(leaving[0].file_id, "id-shared.txt");
}

TEST_F(RemoteRetry, ADeletedFolderHoldingOnlyIgnoredItemsStaysWithoutItsId) {
  fs::create_directories(root());
  {
    std::ofstream(root() / ".syncignore") << "*.key\n";
  }
  open();
  serve({{0, page_of({file_entry("d", "d", "", 1, wire::Kind::Dir)}, 1)}});
  ASSERT_TRUE(pull().ok());
  {
    // Created after the folder was synced. It is ignored, so the server never learns that the
    // folder is not empty.
    std::ofstream(root() / "d/secret.key") << "k";
  }
  wire::RemoteFile gone = file_entry("d", "d", "", 2, wire::Kind::Dir);
  gone.deleted = true;
  gone.version = 2;
  serve({{1, page_of({gone}, 2)}});
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(read_text(root() / "d/secret.key"), "k");
  // The folder cannot be removed without losing the ignored file, so its row stays but gives up
  // the id the server deleted. That id is kept as the tombstone of the path; here path and id are
  // both "d".
  const auto row = engine->state.file("d").value();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->file_id);
  EXPECT_EQ(engine->state.tombstone("d").value(), std::optional<std::string>("d"));
}

TEST_F(RemoteRetry, ACaseOnlyMoveIsMadeWhereTheVolumeSeesBothNamesAsOne) {
  open();
  serve({{0, page_of({file_entry("r", "README.txt", "read me", 1)}, 1)}});
  ASSERT_TRUE(pull().ok());
  // A case-insensitive volume finds the new name as the old item: a second link to it stands in here.
  engine->case_insensitive = true;
  // Both names now lead to one inode, just as a case-insensitive volume would answer. The engine
  // must see its own file in the new name and not an obstacle.
  fs::create_hard_link(root() / "README.txt", root() / "readme.txt");
  wire::RemoteFile renamed = file_entry("r", "readme.txt", "read me", 2);
  renamed.version = 2;
  serve({{1, page_of({renamed}, 2)}});
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // Reported as a single move, so the item found under the new name was not treated as a conflict.
  ASSERT_EQ(report->movedLocal.size(), 1u);
  EXPECT_EQ(report->movedLocal[0].to, "readme.txt");
  EXPECT_FALSE(engine->state.file("README.txt").value());
  const auto row = engine->state.file("readme.txt").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->file_id, "r");
}

// Temporaries are recognised by their name and removed by age while another engine may be writing,
// but regardless of age when none is. Links and files with other names are left alone.
TEST_F(RemoteRetry, StaleTemporariesAndCachedHashesOfGoneFilesAreCleanedUp) {
  open();
  serve({{0, page_of({file_entry("d", "d", "", 1, wire::Kind::Dir)}, 1)}});
  ASSERT_TRUE(pull().ok());
  const fs::path outside = dir.path() / "outside.txt";
  {
    std::ofstream(outside) << "not the engine's";
  }
  const std::string hex(32, 'a');
  // Creates the file unless something has that name, then sets its times back by `age` seconds on
  // the test's clock. The link is neither written through nor followed: symlink_status and
  // AT_SYMLINK_NOFOLLOW both act on the link itself.
  const auto make = [&](const fs::path& path, std::int64_t age) {
    if (!fs::exists(fs::symlink_status(path))) std::ofstream(path) << "partial";
    const struct timespec times[2] = {{unix_seconds(*clock) - age, 0}, {unix_seconds(*clock) - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  fs::create_symlink(outside, root() / (".vl-" + std::string(32, 'c') + ".tmp"));
  make(root() / (".vl-" + std::string(32, 'c') + ".tmp"), 7200);  // a link: never followed nor removed
  make(root() / (".vl-" + hex + ".tmp"), 7200);
  make(root() / ("d/.vl-case-" + hex + ".tmp"), 7200);
  make(root() / (".vl-" + std::string(32, 'b') + ".tmp"), 60);  // still being written, perhaps
  make(root() / "notes.tmp", 7200);                              // not one of the engine's
  // A cached hash for an inode no file here is meant to have, so that the cleanup has something to
  // drop.
  ASSERT_TRUE(engine->state.cache_hash({424242, 1, 2, 3}, hash::hash_bytes("gone"), std::nullopt).ok());

  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root())) out.push_back(item.path().lexically_relative(root()).string());
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    // At the open of a second engine of the same state while the first is open, which may be writing them: only
    // those not written for an hour.
    Options options = Options::defaults();
    options.clock = clock;
    // Shares root and state with the engine still open, and closes at the end of this block.
    auto second = Engine::create(root(), dir.path() / "state", "me", server, std::move(options));
    ASSERT_TRUE(second.ok()) << second.error().to_string();
  }
  // The two of 7200 seconds are gone, one of them inside "d". The one of 60 seconds stays because
  // it is below the hour.
  EXPECT_EQ(names(), (std::vector<std::string>{".vl-" + std::string(32, 'b') + ".tmp", ".vl-" + std::string(32, 'c') + ".tmp",
                                               "d", "notes.tmp"}));
  // At an open with no other engine of the state open (a crash ended the one that wrote them): all of them.
  engine.reset();
  // The reset above comes first because open() creates the new engine before it replaces the old
  // one, which would then still count as open.
  open();
  EXPECT_EQ(names(), (std::vector<std::string>{".vl-" + std::string(32, 'c') + ".tmp", "d", "notes.tmp"}));
  EXPECT_EQ(read_text(outside), "not the engine's");

  make(root() / ("d/.vl-" + hex + ".tmp"), 7200);
  // A full pass cleans up while its own engine is open, so the age matters again: 7200 seconds is
  // old enough.
  auto report = engine->run_once();  // and after each full pass
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_FALSE(fs::exists(root() / ("d/.vl-" + hex + ".tmp")));
  EXPECT_FALSE(engine->state.cached_hash({424242, 1, 2, 3}).value());
}

// A move between namespaces is seen as two separate events, a vanishing and an appearance, which
// the registry pairs by the number given with both. The first event returns nothing and is
// remembered; the second returns the move.
TEST(MoveRegistry, PairsAVanishedFileWithItsAppearanceInAnotherNamespace) {
  moves::Registry registry(std::chrono::seconds(5));
  // The times are passed in, so the test controls them and never has to wait.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  EXPECT_FALSE(registry.vanished("a", "x.txt", 7, t0));
  auto moved = registry.appeared("b", "y.txt", 7, t0 + std::chrono::seconds(1));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (moves::MovedAcross{"a", "x.txt", "b", "y.txt"}));
  // Within one namespace it is no move; outside the window it is forgotten.
  EXPECT_FALSE(registry.vanished("a", "p", 8, t0));
  // The number matches and no time has passed, but both events lie in namespace "a", where the
  // engine handles moves by itself.
  EXPECT_FALSE(registry.appeared("a", "q", 8, t0));
  EXPECT_FALSE(registry.vanished("a", "r", 9, t0));
  // Six seconds exceed the window of five, so the vanishing is no longer paired. The appearance
  // itself is remembered from now on.
  EXPECT_FALSE(registry.appeared("b", "s", 9, t0 + std::chrono::seconds(6)));
  // The order may be reversed: the appearance at 6 seconds came first, and this vanishing one
  // second later completes it. The result still runs from where the file vanished ("c") to where
  // it appeared ("b").
  auto back = registry.vanished("c", "t", 9, t0 + std::chrono::seconds(7));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (moves::MovedAcross{"c", "t", "b", "s"}));
}

}  // namespace
}  // namespace engine::testing
