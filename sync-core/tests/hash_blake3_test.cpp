// BLAKE3 hashes against b3sum, the independent reference.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hash/blake3.hpp"

namespace {

// Failure of popen and a command that prints nothing both come back as an empty string, so callers
// must check the length before comparing. The command goes through a shell, hence the quotes, and
// the path must not hold a single quote itself.
std::string b3sum_of(const std::string& path) {
  std::string cmd = "b3sum --no-names '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[128] = {};
  // One read is enough: 64 hex digits and a newline fit well within 128 bytes.
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sumAcrossBlockAndChunkBoundaries) {
  char dir_template[] = "/tmp/vl-hash-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> data(5 * 1024 * 1024 + 3);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1023},
                           std::size_t{1024}, std::size_t{1025}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, data.size()}) {
    SCOPED_TRACE(size);
    const std::string path = dir + "/f";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before b3sum opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(size));
    const std::string expected = b3sum_of(path);
    // Stops here when b3sum gave no hash, so an empty reference is not compared.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(hash::hash_bytes(std::span<const std::uint8_t>(data.data(), size)), expected);
    // Fed in uneven pieces, the state gives the same hash.
    hash::Hasher h;
    for (std::size_t at = 0; at < size;) {
      // Pieces are 1 to 70000 bytes, the last one cut to what remains. For size 0 the loop never
      // runs, so a state without any update is checked too.
      const std::size_t n = std::min<std::size_t>(size - at, 1 + rng() % 70000);
      h.update(data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(h.hex(), expected);
  }
  std::remove((dir + "/f").c_str());
  rmdir(dir.c_str());
}

TEST(Blake3, EmptyInputAndTextOverload) {
  EXPECT_EQ(hash::hash_bytes(std::string_view{}),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hash::hash_bytes(std::string_view("abc")),
            hash::hash_bytes(std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
