// hash::digest_file: method chosen by the size argument, tiers and their boundaries, limits, errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hash/blake3.hpp"
#include "hash/digest.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Owns a fresh directory for one test and deletes it with its contents on destruction. Paths
// returned by file() are plain strings and are of use only while the object lives.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/vl-digest-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Creates or truncates the named file and returns its full path. A write may take fewer bytes
  // than asked, so the loop goes on from the count already written; empty data just leaves an
  // empty file.
  std::string file(const std::string& name, const Bytes& data) const {
    const std::string p = path_ + "/" + name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t done = 0; done < data.size();) done += static_cast<std::size_t>(::write(fd, data.data() + done, data.size() - done));
    ::close(fd);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The standard fixes the output of mt19937_64, so a seed gives the same bytes, and therefore the
// same chunk boundaries, in every run.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Cuts in memory, each time handing cut() the whole rest of the data. The step reads out.back()
// after the body has pushed it, so the offset moves by the chunk just found. Empty data gives an
// empty list.
std::vector<std::uint64_t> reference_lengths(const hash::fastcdc::Params& p, const Bytes& data) {
  std::vector<std::uint64_t> out;
  for (std::size_t at = 0; at < data.size(); at += out.back()) out.push_back(hash::fastcdc::cut(p, std::span(data).subspan(at)));
  return out;
}

// The chunk list of a chunked digest: contiguous from 0 to the end of the data, each hash right.
std::vector<std::uint64_t> checked_lengths(const hash::Digest& d, const Bytes& data) {
  EXPECT_EQ(d.hash, hash::hash_bytes(data));
  std::vector<std::uint64_t> lengths;
  if (!d.chunks) {
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // so the failure is recorded and the empty list handed back.
    ADD_FAILURE() << "no chunk list";
    return lengths;
  }
  std::uint64_t offset = 0;
  for (const auto& c : *d.chunks) {
    EXPECT_EQ(c.offset, offset);
    EXPECT_EQ(c.hash, hash::hash_bytes(std::span(data).subspan(c.offset, c.length)));
    offset += c.length;
    lengths.push_back(c.length);
  }
  // Together with the offset check in the loop, this shows that the chunks cover the data with no
  // gap, overlap or missing tail.
  EXPECT_EQ(offset, data.size());
  return lengths;
}

// Upper bounds belong to the lower tier: exactly 2 GiB still averages 1 MiB, and one byte more
// averages 2 MiB, with a minimum of 512 KiB and a maximum of 8 MiB.
TEST(DigestFile, TierIsChosenByTheSizeArgument) {
  struct Case {
    std::uint64_t size;
    std::uint64_t average;  // 0: hashed whole
  } cases[] = {
      {0, 0},
      {4 * MiB, 0},
      {4 * MiB + 1, 1 * MiB},
      {2 * GiB, 1 * MiB},
      {2 * GiB + 1, 2 * MiB},
      {4 * GiB, 2 * MiB},
      {4 * GiB + 1, 4 * MiB},
      {8 * GiB, 4 * MiB},
  };
  for (const auto& c : cases) {
    const auto tier = hash::chunk_tier(c.size);
    ASSERT_EQ(tier.has_value(), c.average != 0) << c.size;
    if (tier) {
      EXPECT_EQ(tier->average, c.average) << c.size;
      EXPECT_EQ(tier->minimum, c.average / 4) << c.size;
      EXPECT_EQ(tier->maximum, c.average * 4) << c.size;
      EXPECT_EQ(tier->level, 1u) << c.size;
    }
  }
}

TEST(DigestFile, WholeFileUpToFourMiBChunkedAbove) {
  const TempDir dir;
  const Bytes empty;
  auto d = hash::digest_file(dir.file("empty", empty), 0);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->hash, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_FALSE(d->chunks);

  const Bytes data = random_bytes(4 * MiB + 1, 1);
  // Dropping the last byte gives exactly 4 MiB, so the two inputs lie on either side of the limit
  // for hashing whole.
  const Bytes four(data.begin(), data.end() - 1);
  d = hash::digest_file(dir.file("four", four), four.size());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->hash, hash::hash_bytes(four));
  EXPECT_FALSE(d->chunks);

  d = hash::digest_file(dir.file("more", data), data.size());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(checked_lengths(*d, data), reference_lengths(*hash::chunk_tier(data.size()), data));

  // A size argument below the real length still hashes every byte read, whole.
  d = hash::digest_file(dir.path() + "/more", 10);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->hash, hash::hash_bytes(data));
  EXPECT_FALSE(d->chunks);
  // And one above it chunks what is there: a short file becomes one short chunk, an empty one no chunk.
  d = hash::digest_file(dir.file("short", Bytes(1000, 7)), 5 * MiB);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(checked_lengths(*d, Bytes(1000, 7)), std::vector<std::uint64_t>{1000});
  d = hash::digest_file(dir.path() + "/empty", 5 * MiB);
  ASSERT_TRUE(d.ok());
  // A chunked result with no chunks differs from a whole-file one: the list is present but empty.
  ASSERT_TRUE(d->chunks);
  EXPECT_TRUE(d->chunks->empty());
}

TEST(DigestFile, TierBoundariesWithAShortRealFile) {
  // 12 MiB of content whose chunking differs between the three tiers.
  const TempDir dir;
  const Bytes data = random_bytes(12 * MiB, 2);
  const std::string path = dir.file("data", data);
  // Collects the different length lists. The five sizes fall into three tiers: 2 GiB; 2 GiB + 1
  // and 4 GiB; 4 GiB + 1 and 8 GiB. Equal tiers must give equal lists, so three remain.
  std::set<std::vector<std::uint64_t>> distinct;
  for (std::uint64_t size : {2 * GiB, 2 * GiB + 1, 4 * GiB, 4 * GiB + 1, 8 * GiB}) {
    SCOPED_TRACE(size);
    // The size passed in picks the tier while the bytes come from the 12 MiB file, so the large
    // tiers are tested without gigabytes of data.
    auto d = hash::digest_file(path, size);
    ASSERT_TRUE(d.ok());
    const auto tier = *hash::chunk_tier(size);
    const auto lengths = checked_lengths(*d, data);
    EXPECT_EQ(lengths, reference_lengths(tier, data));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      // The last chunk is exempt from the minimum because it ends where the data ends.
      if (i + 1 < lengths.size()) {
        EXPECT_GE(lengths[i], tier.minimum);
      }
      EXPECT_LE(lengths[i], tier.maximum);
    }
    distinct.insert(lengths);
  }
  EXPECT_EQ(distinct.size(), 3u);
}

TEST(DigestFile, TooLargeIsRefusedBeforeReading) {
  const TempDir dir;
  const std::string sparse = dir.path() + "/sparse";
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
  // Extending by ftruncate writes no data, so a file one byte past the largest tier takes up
  // hardly any disk space.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(8 * GiB + 1)), 0);
  ::close(fd);
  auto d = hash::digest_file(sparse, 8 * GiB + 1);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(d.error().to_string(), "file too large to chunk");
  // The size argument decides, whatever the file holds.
  d = hash::digest_file(dir.file("small", Bytes(10, 1)), UINT64_MAX);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().to_string(), "file too large to chunk");
}

TEST(DigestFile, OpenAndReadFailuresAreIoErrors) {
  const TempDir dir;
  auto d = hash::digest_file(dir.path() + "/missing", 10);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().is_io_errno(ENOENT));
  // A folder opens but cannot be read: both the whole-file and the chunked path report it.
  for (std::uint64_t size : {std::uint64_t{10}, 5 * MiB}) {
    // Size 10 takes the whole-file path and 5 MiB the chunked one.
    d = hash::digest_file(dir.path(), size);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().is_io_errno(EISDIR)) << d.error().to_string();
  }
}

TEST(DigestFile, DeterministicAndLocalToAnEdit) {
  const TempDir dir;
  const Bytes data = random_bytes(24 * MiB, 3);
  Bytes edited = data;
  const Bytes inserted = random_bytes(100, 4);
  // At 24 MiB the minimum chunk is 256 KiB, so byte 5000 lies inside the first chunk. The 100
  // added bytes leave the file in the same tier, so both versions are cut with the same
  // parameters.
  edited.insert(edited.begin() + 5000, inserted.begin(), inserted.end());
  auto a = hash::digest_file(dir.file("a", data), data.size());
  auto again = hash::digest_file(dir.path() + "/a", data.size());
  auto b = hash::digest_file(dir.file("b", edited), edited.size());
  ASSERT_TRUE(a.ok() && again.ok() && b.ok());
  EXPECT_EQ(*a, *again);
  checked_lengths(*b, edited);
  ASSERT_GE(a->chunks->size(), 8u);
  // Only the chunks around the insertion differ; the rest are the same chunks, 100 bytes later.
  std::set<std::string> before;
  for (const auto& c : *a->chunks) before.insert(c.hash);
  std::size_t changed = 0;
  // Chunks are matched by hash and not by offset, since those after the insertion have all moved.
  for (const auto& c : *b->chunks) changed += before.count(c.hash) == 0;
  // Two allows for the chunk that holds the insertion and one more before the boundaries fall on
  // the same content again.
  EXPECT_LE(changed, 2u);
  EXPECT_EQ(a->chunks->back().offset + 100, b->chunks->back().offset);
  EXPECT_EQ(a->chunks->back().hash, b->chunks->back().hash);
}

}  // namespace
