/*
 * Checks the store's caches: file hashes by inode, size and times, chunk lists by file, version
 * and hash, and uploads in flight by path and hash. For all three a miss is an empty optional and
 * not an error, and a stale or unreadable row must count as a miss. The tests also pin which rows
 * are dropped: older ones of the same inode or file, hashes of inodes that no file record has, and
 * in-flight rows beyond four per path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "state_fixture.hpp"

using state::HashKey;
using state::InFlight;
using state::State;
using state_test::file_record;
using state_test::must;

namespace {

class StateCaches : public state_test::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    db_.emplace(open());
  }
  // Uses EXPECT because ASSERT needs a void function. Both times are turned into whole
  // nanoseconds, so changes within one second still alter the key.
  HashKey key_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return {st.st_ino, static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
  }
  std::optional<State> db_;
};

// Writing the same key again overwrites the hash and its chunk text.
TEST_F(StateCaches, HashCacheMatchesTheWholeKeyAndKeepsTheNewestRowPerInode) {
  must(db_->cache_hash({1, 10, 100, 1000}, "h1", std::nullopt));
  must(db_->cache_hash({1, 10, 100, 1000}, "h1b", R"([{"hash":"c","offset":0,"length":10}])"));
  must(db_->cache_hash({2, 10, 100, 1000}, "h2", std::nullopt));
  EXPECT_EQ(must(db_->cached_hash({1, 10, 100, 1000})),
            (state::CachedHash{"h1b", R"([{"hash":"c","offset":0,"length":10}])"}));
  EXPECT_EQ(must(db_->cached_hash({2, 10, 100, 1000})), (state::CachedHash{"h2", std::nullopt}));
  // The first three keys differ from the stored row in one field each: mtime, size, then ctime.
  // The last has an unknown inode.
  for (HashKey miss : {HashKey{1, 10, 101, 1000}, HashKey{1, 11, 100, 1000}, HashKey{1, 10, 100, 1001},
                       HashKey{3, 10, 100, 1000}}) {
    EXPECT_EQ(must(db_->cached_hash(miss)), std::nullopt);
  }
  // A new key for inode 1 replaces the old row, so the table does not grow with each edit of a
  // file.
  must(db_->cache_hash({1, 12, 200, 2000}, "h1c", std::nullopt));  // the content of inode 1 changed
  EXPECT_EQ(raw_count("SELECT count(*) FROM hash_cache WHERE inode = 1"), 1);
  // SQLite integers are signed 64-bit, so the largest unsigned inode and size must survive the
  // trip through a signed column.
  must(db_->cache_hash({UINT64_MAX, UINT64_MAX, -1, -1}, "edge", std::nullopt));
  EXPECT_EQ(must(db_->cached_hash({UINT64_MAX, UINT64_MAX, -1, -1}))->hash, "edge");
}

TEST_F(StateCaches, ContentRewrittenWithItsSizeAndTimeRestoredIsNotServedTheOldHash) {
  auto path = dir_ / "doc.txt";
  std::ofstream(path) << "first";
  HashKey before = key_of(path);
  must(db_->cache_hash(before, "hash-of-first", std::nullopt));
  EXPECT_TRUE(must(db_->cached_hash(key_of(path))));

  // As `cp -p` over the file does: same inode, same size, the old modification time put back.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Both words have five bytes, so the size stays equal. The pause before this lets the file
  // system clock move on, as timestamps can advance in coarse steps.
  std::ofstream(path, std::ios::trunc) << "other";
  // The first entry is the access time, left alone; the second puts back the old modification
  // time. No call here can set the change time, which the system updates itself.
  timespec times[2] = {{0, UTIME_OMIT}, {before.mtime / 1'000'000'000, before.mtime % 1'000'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  HashKey after = key_of(path);
  // These three checks prove that only ctime is left to tell the contents apart; without them the
  // miss below could have another cause.
  ASSERT_EQ(after.inode, before.inode);
  ASSERT_EQ(after.size, before.size);
  ASSERT_EQ(after.mtime, before.mtime);
  EXPECT_EQ(must(db_->cached_hash(after)), std::nullopt);
}

TEST_F(StateCaches, PruneDropsHashesOfInodesNoSyncedFileHas) {
  auto synced = file_record("a", "f1");
  synced.inode = 5;
  must(db_->put_file(synced));
  // A record without an inode must neither protect a cached hash nor upset the pruning.
  must(db_->put_file(file_record("b", "f2")));  // no inode
  must(db_->cache_hash({5, 1, 1, 1}, "kept", std::nullopt));
  must(db_->cache_hash({6, 1, 1, 1}, "gone", std::nullopt));
  must(db_->cache_hash({7, 1, 1, 1}, "gone", std::nullopt));
  EXPECT_EQ(must(db_->prune_hash_cache()), 2u);
  EXPECT_TRUE(must(db_->cached_hash({5, 1, 1, 1})));
  EXPECT_EQ(must(db_->prune_hash_cache()), 0u);
  // Once the record is gone nothing holds inode 5, so its hash goes with the next prune.
  must(db_->delete_file("a"));
  EXPECT_EQ(must(db_->prune_hash_cache()), 1u);
}

// Version and hash must both match. A put for version 4 replaces the row of version 3, so the
// older list is then missing.
TEST_F(StateCaches, ChunkListsMatchExactlyAndUnreadableOnesAreMissing) {
  std::vector<std::string> chunks = {"c1", "c2", "c3"};
  must(db_->put_chunk_list("f1", 3, "h3", chunks));
  EXPECT_EQ(raw_count("SELECT count(*) FROM chunk_lists WHERE chunks = '[\"c1\",\"c2\",\"c3\"]'"), 1);
  EXPECT_EQ(must(db_->chunk_list("f1", 3, "h3")), chunks);
  EXPECT_EQ(must(db_->chunk_list("f1", 3, "other")), std::nullopt);
  EXPECT_EQ(must(db_->chunk_list("f1", 2, "h3")), std::nullopt);
  must(db_->put_chunk_list("f1", 4, "h4", {"d1"}));  // one row per file id
  EXPECT_EQ(must(db_->chunk_list("f1", 3, "h3")), std::nullopt);
  EXPECT_EQ(must(db_->chunk_list("f1", 4, "h4")), std::vector<std::string>{"d1"});

  // An empty array, a non-string element, other JSON types, trailing text, a cut-off array and
  // empty text all read as missing. An empty list is thus not taken for a file without chunks.
  for (const char* stored : {"[]", "[\"a\",1]", "{\"a\":\"b\"}", "\"a\"", "[\"a\"] x", "[\"a\"", ""}) {
    must(db_->execute("UPDATE chunk_lists SET chunks = ?1 WHERE file_id = 'f1'", stored));
    EXPECT_EQ(must(db_->chunk_list("f1", 4, "h4")), std::nullopt) << stored;
  }
  // White space around and inside the array is allowed.
  must(db_->execute("UPDATE chunk_lists SET chunks = ?1 WHERE file_id = 'f1'", " [ \"a\" ]\n"));
  EXPECT_EQ(must(db_->chunk_list("f1", 4, "h4")), std::vector<std::string>{"a"});
}

// The limit counts per path: the fifth row for a pushes out h1, while the h1 of b stays.
TEST_F(StateCaches, InFlightKeepsTheNewestFourPerPath) {
  for (int i = 1; i <= 5; ++i) must(db_->put_in_flight({"a", "h" + std::to_string(i), 10, 20, std::nullopt}));
  must(db_->put_in_flight({"b", "h1", 1, 2, 3}));
  EXPECT_EQ(must(db_->in_flight("a", "h1")), std::nullopt);  // pruned
  EXPECT_EQ(must(db_->in_flight("a", "h5")), (InFlight{"a", "h5", 10, 20, std::nullopt}));

  // Sending h2 again updates its row and moves it to the end, giving h3, h4, h5, h2. The h6 that
  // follows therefore pushes out h3, not h2.
  must(db_->put_in_flight({"a", "h2", 11, 21, 7}));  // re-sent: now the newest, nothing else lost
  for (const char* h : {"h2", "h3", "h4", "h5"}) EXPECT_TRUE(must(db_->in_flight("a", h))) << h;
  EXPECT_EQ(must(db_->in_flight("a", "h2")), (InFlight{"a", "h2", 11, 21, 7}));
  must(db_->put_in_flight({"a", "h6", 1, 1, std::nullopt}));
  EXPECT_EQ(must(db_->in_flight("a", "h3")), std::nullopt);  // the oldest after the re-send
  EXPECT_TRUE(must(db_->in_flight("a", "h2")));

  must(db_->clear_in_flight("a"));
  EXPECT_EQ(raw_count("SELECT count(*) FROM in_flight WHERE path = 'a'"), 0);
  EXPECT_EQ(must(db_->in_flight("b", "h1")), (InFlight{"b", "h1", 1, 2, 3}));
}

}  // namespace
