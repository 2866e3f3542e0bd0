/*
 * Turns scattered byte ranges into a few reads. merge sorts them and joins near neighbours; split
 * then cuts a long result between members. Both grow the last span of their output and name ranges
 * by index, so split needs the very list merge was given.
 */
#include "spans/spans.hpp"

#include <algorithm>
#include <numeric>

namespace spans {

std::vector<Span> merge(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::vector<std::size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranges[a] < ranges[b]; });

  std::vector<Span> out;
  for (const std::size_t index : order) {
    const auto [offset, length] = ranges[index];
    // Saturate: a range reaching past 2^64 cannot be read anyway, and must not wrap to a small end.
    const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    if (!out.empty()) {
      Span& open = out.back();
      const std::uint64_t gap = offset >= open.end ? offset - open.end : 0;
      // After a 600000-byte span a gap of 100000 joins, as a fifth is 120000; after 400000 bytes
      // it opens a new span.
      if (gap <= kMaxGap || 0.2 * static_cast<double>(open.end - open.start) >= static_cast<double>(gap)) {
        open.members.push_back(index);
        // A range nested in the span ends earlier, so the end must not move back.
        open.end = std::max(open.end, end);
        continue;
      }
    }
    out.push_back(Span{{index}, offset, end});
  }
  return out;
}

std::vector<Span> split(const Span& span, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                        std::uint64_t piece) {
  if (span.end - span.start <= piece) return {span};
  std::vector<Span> out;
  for (const std::size_t index : span.members) {
    const auto [offset, length] = ranges[index];
    const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    if (!out.empty()) {
      Span& open = out.back();
      // Size is tested before joining: with a 4 MiB piece, two adjoining 3 MiB members make one of
      // 6 MiB.
      if (offset < open.end || open.end - open.start < piece) {
        open.members.push_back(index);
        open.end = std::max(open.end, end);
        continue;
      }
    }
    out.push_back(Span{{index}, offset, end});
  }
  return out;
}

}  // namespace spans
