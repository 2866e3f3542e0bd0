// The FastCDC 2020 chunker: published constants, the published check vector, limits, and the streaming
// parallel chunker of digest_chunked against the plain cut loop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "hash/blake3.hpp"
#include "hash/digest.hpp"
#include "hash/fastcdc.hpp"

namespace {

using hash::fastcdc::Params;
using Bytes = std::vector<std::uint8_t>;

// VL_TEST_DATA must be defined by the build as a string literal, since it is joined to the file
// name at compile time.
std::string fixture_path() { return VL_TEST_DATA "/SekienAkashita.jpg"; }

// The stream buffer iterators copy raw bytes without skipping white space. A file that cannot be
// opened gives an empty vector, which the size check in PublishedCheckVector catches.
Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The plain answer that the streaming chunker must reproduce: cut() sees all the remaining data at
// once, so no read block border can influence a boundary.
std::vector<std::uint64_t> reference_lengths(const Params& p, const Bytes& data) {
  std::vector<std::uint64_t> out;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = hash::fastcdc::cut(p, std::span(data).subspan(at));
    out.push_back(n);
    at += n;
  }
  return out;
}

class TempFile {
 public:
  // mkstemp creates the file and replaces the X's in t with the real name, so the path can only be
  // copied after the call.
  explicit TempFile(const Bytes& data) {
    char t[] = "/tmp/vl-cdc-XXXXXX";
    const int fd = mkstemp(t);
    path_ = t;
    std::size_t done = 0;
    while (done < data.size()) done += static_cast<std::size_t>(::write(fd, data.data() + done, data.size() - done));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(FastCdc, PublishedTablesAndMasks) {
  EXPECT_EQ(hash::fastcdc::gear()[0], 0x3b5d3c7d207e37dcull);
  EXPECT_EQ(hash::fastcdc::gear()[1], 0x784d68ba91123086ull);
  EXPECT_EQ(hash::fastcdc::gear()[255], 0xaabd2b2a451504e1ull);
  // Entries of the second table are those of the first shifted left by one, with the top bit lost:
  // this one becomes 0x557a56548a2a09c2.
  EXPECT_EQ(hash::fastcdc::gear_ls()[255], 0xaabd2b2a451504e1ull << 1);
  // The average 16384 is 2^14, and level 1 moves the masks one bit apart from that: 14 + 1 bits
  // set in mask_s and 14 - 1 in mask_l. At level 0, as in the last check of this test, mask_s
  // keeps the rounded 22 bits.
  const Params p = Params::make(4096, 16384, 65535, 1).value();
  EXPECT_EQ(p.mask_s, 0x0000d90f03530000ull);  // 15 bits
  EXPECT_EQ(p.mask_l, 0x0000d90303530000ull);  // 13 bits
  // log2 of the average is rounded: 3 MiB is nearer 2^22 than 2^21.
  EXPECT_EQ(Params::make(1 << 20, 3 << 20, 16 << 20, 0).value().mask_s, 0x0000d93767537000ull);
}

// The two accepted rows sit on the lowest and highest sizes. Each refused row breaks a single
// bound by one, so a failure points at one check.
TEST(FastCdc, LimitsAreThePublishedOnes) {
  struct Case {
    std::uint64_t min, avg, max;
    std::uint32_t level;
    bool ok;
  } cases[] = {
      {64, 256, 1024, 1, true},           {1 << 20, 4 << 20, 16 << 20, 3, true},
      {63, 256, 1024, 1, false},          {(1 << 20) + 1, 4 << 20, 16 << 20, 1, false},
      {64, 255, 1024, 1, false},          {64, (4 << 20) + 1, 16 << 20, 1, false},
      {64, 256, 1023, 1, false},          {64, 256, (16 << 20) + 1, 1, false},
      {64, 256, 1024, 4, false},
  };
  for (const auto& c : cases) {
    auto r = Params::make(c.min, c.avg, c.max, c.level);
    EXPECT_EQ(r.ok(), c.ok) << c.min << " " << c.avg << " " << c.max << " " << c.level;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), error::Error::Kind::Invalid);
    }
  }
  EXPECT_EQ(Params::make(63, 256, 1024, 1).error().message(), "minimum chunk size 63 is outside 64..1048576");
}

TEST(FastCdc, PublishedCheckVector) {
  const std::string path = fixture_path();
  const Bytes data = read_all(path);
  ASSERT_EQ(data.size(), 109466u);
  const Params p = Params::make(4096, 16384, 65535, 1).value();
  // The five lengths add up to 109466, the size of the fixture, so the last chunk ends with the
  // file.
  const std::vector<std::uint64_t> expected = {21325, 17140, 28084, 18217, 24700};
  EXPECT_EQ(reference_lengths(p, data), expected);

  // The same parameters now go through the file reader, which must give the lengths that the
  // in-memory loop gave above.
  auto d = hash::digest_chunked(path, p);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  ASSERT_TRUE(d->chunks);
  std::vector<std::uint64_t> lengths;
  std::uint64_t offset = 0;
  for (const auto& c : *d->chunks) {
    EXPECT_EQ(c.offset, offset);
    EXPECT_EQ(c.hash, hash::hash_bytes(std::span(data).subspan(c.offset, c.length)));
    lengths.push_back(c.length);
    offset += c.length;
  }
  EXPECT_EQ(lengths, expected);
  EXPECT_EQ(d->hash, hash::hash_bytes(data));
}

// Runs two kinds of content through six parameter sets and compares the lengths with
// reference_lengths, so a chunk that spans read blocks must come out as if the data were in one
// piece.
TEST(FastCdc, StreamingChunkerMatchesTheCutLoop) {
  std::mt19937_64 rng(11);
  Bytes random(3 * 1024 * 1024 + 12345);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  // Low-entropy data: long runs find no cut, so chunks end at the maximum, also across read blocks.
  Bytes runs(2 * 1024 * 1024 + 7);
  // The base value changes only every 300000 bytes, and each index divisible by 7 adds one: byte
  // 300000 is 37 and byte 300006 is 38.
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<std::uint8_t>((i / 300000) * 37 + (i % 7 == 0));
  const Params params[] = {
      Params::make(64, 256, 1024, 1).value(),          // many chunks, many cross read blocks
      Params::make(65, 300, 1500, 0).value(),          // odd minimum, level 0
      Params::make(4096, 16384, 65535, 2).value(),
      Params::make(2000, 1000, 8000, 3).value(),       // minimum above the average
      Params::make(256 << 10, 1 << 20, 4 << 20, 1).value(),
      Params::make(1 << 20, 4 << 20, 16 << 20, 1).value(),
  };
  for (const Bytes* data : {&random, &runs}) {
    const TempFile file(*data);
    for (const Params& p : params) {
      // Names the parameter set in any failure below, as minimum/average/maximum.
      SCOPED_TRACE(std::to_string(p.minimum) + "/" + std::to_string(p.average) + "/" + std::to_string(p.maximum));
      auto d = hash::digest_chunked(file.path(), p);
      ASSERT_TRUE(d.ok());
      ASSERT_TRUE(d->chunks);
      std::vector<std::uint64_t> lengths;
      for (const auto& c : *d->chunks) lengths.push_back(c.length);
      EXPECT_EQ(lengths, reference_lengths(p, *data));
      EXPECT_EQ(d->hash, hash::hash_bytes(*data));
      // Spot-check chunk hashes (all of them for the larger sizes).
      for (std::size_t i = 0; i < d->chunks->size(); i += 1 + d->chunks->size() / 64) {
        const auto& c = (*d->chunks)[i];
        EXPECT_EQ(c.hash, hash::hash_bytes(std::span(*data).subspan(c.offset, c.length)));
      }
    }
  }
}

TEST(FastCdc, ShortFilesAndEmptyFiles) {
  const Params p = Params::make(64, 256, 1024, 1).value();
  // The sizes sit on and just past the minimum of 64 and the maximum of 1024; 1025 bytes cannot
  // fit in one chunk. Size 0 must give a list that is present and empty, because the loop below
  // walks it.
  for (std::size_t size : {0, 1, 64, 65, 1024, 1025}) {
    Bytes data(size, 0xa5);
    const TempFile file(data);
    auto d = hash::digest_chunked(file.path(), p);
    ASSERT_TRUE(d.ok());
    std::vector<std::uint64_t> lengths;
    for (const auto& c : *d->chunks) lengths.push_back(c.length);
    EXPECT_EQ(lengths, reference_lengths(p, data)) << size;
    EXPECT_EQ(d->hash, hash::hash_bytes(data));
  }
}

}  // namespace
