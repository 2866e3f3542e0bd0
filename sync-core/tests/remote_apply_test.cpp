// The pull, the apply steps and the blob fetch over a scripted transport.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "crypto/blob_key.hpp"
#include "engine/engine.hpp"
#include "engine/moves/moves.hpp"
#include "engine/remote/fetch.hpp"
#include "engine/remote/remote.hpp"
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
  std::function<Result<wire::FeedResponse>(std::uint64_t cursor, std::uint32_t limit)> on_feed;
  std::vector<std::uint64_t> feed_cursors;
  std::vector<std::size_t> locate_sizes;
  std::map<std::string, std::string> inline_blobs;
  std::map<std::string, wire::BlobLocation> packed;
  std::string pack;
  bool tamper = false;

  void add_packed(const std::string& plain) {
    const std::string key(32, 'k'), nonce(12, 'n');
    auto blob_key = crypto::BlobKey::from_b64(wire::base64_encode(key), wire::base64_encode(nonce)).value();
    auto sealed = crypto::encrypt(blob_key, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    wire::BlobLocation location{hash::hash_bytes(plain), "p1", pack.size(), sealed.size(), wire::base64_encode(key),
                                wire::base64_encode(nonce), std::nullopt};
    pack.append(sealed.begin(), sealed.end());
    packed[location.hash] = location;
  }

  Result<wire::CommitResponse> commit(std::string_view, const wire::CommitRequest&) override { return fail(); }
  Result<wire::CommitResponse> confirm(std::string_view, std::string_view, const wire::ConfirmRequest&) override { return fail(); }
  Result<wire::FeedResponse> feed(std::string_view, std::uint64_t cursor, std::uint32_t limit) override {
    feed_cursors.push_back(cursor);
    return on_feed(cursor, limit);
  }
  Result<wire::LocateResponse> locate(std::string_view, const std::vector<std::string>& hashes) override {
    locate_sizes.push_back(hashes.size());
    wire::LocateResponse reply;
    reply.packs.push_back({"p1", "mem://p1", ""});
    for (const auto& h : hashes) {
      if (auto it = inline_blobs.find(h); it != inline_blobs.end()) {
        reply.blobs.push_back({h, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, wire::base64_encode(it->second)});
      } else if (auto p = packed.find(h); p != packed.end()) {
        reply.blobs.push_back(p->second);
      } else {
        reply.missing.push_back(h);
      }
    }
    return reply;
  }
  Result<wire::VersionsResponse> versions(std::string_view, std::string_view) override { return fail(); }
  Result<wire::RestoreResponse> restore(std::string_view, std::string_view, std::uint64_t) override { return fail(); }
  Result<wire::StatusResponse> status(std::string_view) override { return fail(); }
  Result<void> put_pack(std::string_view, transport::Bytes) override { return fail(); }
  Result<transport::Bytes> get_range(std::string_view, std::uint64_t start, std::uint64_t end) override {
    transport::Bytes out(pack.begin() + static_cast<std::ptrdiff_t>(start), pack.begin() + static_cast<std::ptrdiff_t>(end));
    if (tamper && !out.empty()) out[out.size() / 2] ^= 1;
    return out;
  }
  std::optional<std::string> pack_origin() override { return std::nullopt; }
  void preconnect(std::string_view) override {}
  void preconnect_api() override {}

 private:
  static error::Error fail() { return error::TransportError::network("not scripted"); }
};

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
  page.raw_count = files.size();
  page.files = std::move(files);
  page.next_cursor = next;
  return page;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RemoteApply : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ScriptedTransport> server = std::make_shared<ScriptedTransport>();
  std::optional<Engine> engine;

  fs::path root() const { return dir.path() / "root"; }
  Engine& open(Options options = Options::defaults()) {
    auto created = Engine::create(root(), dir.path() / "state", "me", server, std::move(options));
    EXPECT_TRUE(created.ok()) << created.error().to_string();
    engine.emplace(std::move(created).value());
    return *engine;
  }
  Result<Report> pull() {
    Report report;
    VL_CHECK(remote::pull(*engine, report));
    return report;
  }
};

TEST_F(RemoteApply, NothingTheServerSendsReachesOutsideTheRoot) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  open();
  wire::RemoteFile link = file_entry("f1", "a", outside.string(), 1, wire::Kind::Symlink);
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
  EXPECT_EQ(failed, (std::vector<std::string>{"../up", "a/x", "long/" + long_name})) << report->errors.size();
  EXPECT_EQ(engine->state.cursor().value(), 6u);

  // A folder moved into itself fails as that entry alone; the feed goes on.
  wire::RemoteFile into = file_entry("f5", "d/inner/d", "", 7, wire::Kind::Dir);
  into.version = 2;
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    if (cursor > 6) return page_of({}, cursor);
    return page_of({into, file_entry("f7", "after.txt", "after", 8)}, 8);
  };
  report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_EQ(report->errors[0].path, "d/inner/d");
  EXPECT_TRUE(fs::is_directory(root() / "d"));
  EXPECT_EQ(read_text(root() / "after.txt"), "after");
}

TEST_F(RemoteApply, PagingFollowsFullPagesAndExpiredCursorsResync) {
  Options options;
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
  EXPECT_FALSE(pull().ok());
  server->on_feed = [&](std::uint64_t cursor, std::uint32_t) -> Result<wire::FeedResponse> {
    if (cursor == 2) return error::Error(error::TransportError::http(410, wire::Problem{}));
    // A server that caps its pages at one entry: the resync must read on while the cursor grows.
    if (cursor == 0) return page_of({file_entry("f1", "one", "1", 1)}, 1);
    return page_of({}, 9);  // f2 is gone; an empty page whose cursor still grows
  };
  auto report = pull();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->fullResync);
  EXPECT_EQ(report->deletedLocal, std::vector<std::string>{"two"});
  EXPECT_TRUE(fs::exists(root() / "one"));
  EXPECT_EQ(engine->state.cursor().value(), 9u);
  EXPECT_FALSE(engine->resync_pending);
}

TEST_F(RemoteApply, BlobFetchLocatesInBatchesAndVerifiesEveryBlob) {
  std::vector<std::string> wanted;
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
  const std::vector<std::string> both = {hash::hash_bytes("first packed blob"), hash::hash_bytes(std::string(70000, 'x'))};
  blobs = remote::fetch_blobs(*server, "me", both, 4);
  ASSERT_TRUE(blobs.ok()) << blobs.error().to_string();
  EXPECT_EQ(std::string(blobs->at(both[0]).begin(), blobs->at(both[0]).end()), "first packed blob");

  server->tamper = true;
  blobs = remote::fetch_blobs(*server, "me", both, 4);
  ASSERT_FALSE(blobs.ok());
  EXPECT_EQ(blobs.error().message(), "blob failed to decrypt");
  server->tamper = false;

  const std::string unknown = hash::hash_bytes("nowhere");
  blobs = remote::fetch_blobs(*server, "me", {both[0], unknown}, 4);
  ASSERT_FALSE(blobs.ok());
  EXPECT_EQ(blobs.error().message(), "blob " + unknown + " is missing on the server");
}

TEST_F(RemoteApply, OnDemandLeavesPlaceholdersButKeepsTheRulesFileAndKnownContent) {
  Options options;
  options.on_demand = true;
  open(options);
  {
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
  EXPECT_FALSE(doc->materialized);
  EXPECT_EQ(doc->base_size, 8u);
  EXPECT_TRUE(engine->state.file("same.txt").value()->materialized);
  EXPECT_TRUE(engine->state.pending().value().empty());
}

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
    std::ofstream(root() / "keep/new.txt") << "not yet uploaded";
  }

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
  EXPECT_EQ(report->deletedLocal, (std::vector<std::string>{"a/b/f", "a/b/c", "a/b", "a"}));
  EXPECT_FALSE(fs::exists(root() / "a"));
  EXPECT_EQ(read_text(root() / "keep/new.txt"), "not yet uploaded");
  EXPECT_FALSE(engine->state.file("keep").value());
  EXPECT_TRUE(engine->local_rescan);
  EXPECT_TRUE(engine->state.pending().value().empty());
}

TEST_F(RemoteApply, OwnCommitsComingBackAreAdoptedWithoutADownload) {
  open();
  {
    std::ofstream(root() / "mine.txt") << "mine";
  }
  const auto meta = fsutil::stat(root() / "mine.txt").value().value();
  ASSERT_TRUE(engine->state.put_in_flight({"mine.txt", hash::hash_bytes("mine"), meta.size, meta.mtime, meta.inode}).ok());
  wire::RemoteFile own = file_entry("m", "mine.txt", "mine", 1);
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
  EXPECT_EQ(row->inode, meta.inode);
  EXPECT_FALSE(engine->state.in_flight("mine.txt", hash::hash_bytes("mine")).value());
}

TEST(MoveRegistry, PairsAVanishedFileWithItsAppearanceInAnotherNamespace) {
  moves::Registry registry(std::chrono::seconds(5));
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  EXPECT_FALSE(registry.vanished("a", "x.txt", 7, t0));
  auto moved = registry.appeared("b", "y.txt", 7, t0 + std::chrono::seconds(1));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (moves::MovedAcross{"a", "x.txt", "b", "y.txt"}));
  // Within one namespace it is no move; outside the window it is forgotten.
  EXPECT_FALSE(registry.vanished("a", "p", 8, t0));
  EXPECT_FALSE(registry.appeared("a", "q", 8, t0));
  EXPECT_FALSE(registry.vanished("a", "r", 9, t0));
  EXPECT_FALSE(registry.appeared("b", "s", 9, t0 + std::chrono::seconds(6)));
  auto back = registry.vanished("c", "t", 9, t0 + std::chrono::seconds(7));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (moves::MovedAcross{"c", "t", "b", "s"}));
}

}  // namespace
}  // namespace engine::testing
