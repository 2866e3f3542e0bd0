// Coalescing blob ranges of one pack into ranged reads.
#include <gtest/gtest.h>

#include "spans/spans.hpp"

namespace {

using spans::Span;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A gap joins when it is at most 65536 bytes or at most a fifth of the span so far: 1000000 bytes
// allow 200000, not 200001. In the last case the span has grown to 565536, so a gap of 100000 fits
// under 113107; the first 400000 bytes alone would allow only 80000.
TEST(SpansMerge, Cases) {
  struct Case {
    const char* name;
    Ranges ranges;
    // Members are positions in the input, not in sorted order; start is inclusive and end
    // exclusive.
    std::vector<Span> expected;
  } cases[] = {
      {"empty", {}, {}},
      {"gap of exactly 64 KiB joins", {{0, 100}, {100 + 65536, 10}}, {{{0, 1}, 0, 65646}}},
      {"gap one byte more splits", {{0, 100}, {100 + 65537, 10}}, {{{0}, 0, 100}, {{1}, 65637, 65647}}},
      {"gap of a fifth of the span joins", {{0, 1000000}, {1200000, 10}}, {{{0, 1}, 0, 1200010}}},
      {"gap above a fifth splits", {{0, 1000000}, {1200001, 10}}, {{{0}, 0, 1000000}, {{1}, 1200001, 1200011}}},
      {"sorted by offset, then length, stable",
       {{500000, 10}, {0, 10}, {500000, 5}, {0, 10}},
       {{{1, 3}, 0, 10}, {{2, 0}, 500000, 500010}}},
      {"range inside an earlier one keeps the end", {{0, 1000}, {10, 20}}, {{{0, 1}, 0, 1000}}},
      {"touching and overlapping join", {{0, 10}, {10, 10}, {15, 100}}, {{{0, 1, 2}, 0, 115}}},
      {"zero-length ranges", {{0, 0}, {0, 0}}, {{{0, 1}, 0, 0}}},
      {"the span grows and takes larger gaps", {{0, 400000}, {465536, 100000}, {665536, 10}},
       {{{0, 1, 2}, 0, 665546}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spans::merge(c.ranges), c.expected) << c.name;
  }
}

// A cut needs two things: the piece has reached its length, and the next member starts at or after
// the piece's end. Members of 60 with a piece of 100 therefore give 120, and a member at 90 stays
// with one ending at 100.
TEST(SpansSplit, Cases) {
  struct Case {
    const char* name;
    Ranges ranges;
    std::uint64_t piece;
    std::vector<Span> expected;
  } cases[] = {
      {"no longer than a piece stays whole", {{0, 50}, {50, 50}}, 100, {{{0, 1}, 0, 100}}},
      {"cut once a piece is full", {{0, 60}, {60, 60}, {120, 60}, {180, 60}}, 100,
       {{{0, 1}, 0, 120}, {{2, 3}, 120, 240}}},
      {"the gap between pieces is not read", {{0, 100}, {150, 100}}, 100, {{{0}, 0, 100}, {{1}, 150, 250}}},
      {"overlapping members stay together", {{0, 100}, {90, 100}, {200, 10}}, 100,
       {{{0, 1}, 0, 190}, {{2}, 200, 210}}},
      {"a member inside the last one joins it", {{0, 300}, {100, 10}, {300, 10}}, 100,
       {{{0, 1}, 0, 300}, {{2}, 300, 310}}},
      {"one large member alone", {{0, 500}, {500, 10}}, 100, {{{0}, 0, 500}, {{1}, 500, 510}}},
  };
  for (const auto& c : cases) {
    const auto merged = spans::merge(c.ranges);
    // split takes one span, so each case must use gaps small enough to merge completely.
    ASSERT_EQ(merged.size(), 1u) << c.name;
    EXPECT_EQ(spans::split(merged[0], c.ranges, c.piece), c.expected) << c.name;
  }
}

TEST(SpansMerge, EveryMemberLiesInsideItsSpan) {
  Ranges ranges;
  std::uint64_t x = 12345;
  for (int i = 0; i < 500; ++i) {
    // Unsigned arithmetic wraps, so the fixed start value yields the same 500 ranges on every run.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    ranges.push_back({(x >> 20) % 10000000, (x >> 8) % 300000});
  }
  // Counts instead of flags, so a lost member and one listed twice both fail.
  std::vector<int> seen(ranges.size());
  for (const Span& s : spans::merge(ranges)) {
    for (std::size_t m : s.members) {
      ++seen[m];
      EXPECT_GE(ranges[m].first, s.start);
      EXPECT_LE(ranges[m].first + ranges[m].second, s.end);
    }
  }
  for (int n : seen) EXPECT_EQ(n, 1);
}

}  // namespace
