#pragma once
// Coalescing of blob byte ranges inside one pack into a few ranged reads.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace spans {

// One ranged read: the bytes [start, end) of a pack, covering each member's whole range.
struct Span {
  std::vector<std::size_t> members;  // indices into the list given to merge, in the order they joined
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  bool operator==(const Span&) const = default;
};

// Largest gap of unwanted bytes always read through rather than split.
inline constexpr std::uint64_t kMaxGap = 65536;

// Groups (offset, length) ranges into spans, in (offset, length) order (stable for ties). A range joins
// the open span when the gap before it is at most 64 KiB or at most a fifth of the span's length;
// overlapping and touching ranges always join. Spans are returned in the order they were opened.
std::vector<Span> merge(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

// About this many bytes per ranged read after splitting: large enough to cost little per request, small
// enough that the reads of one pack keep every download worker busy.
inline constexpr std::uint64_t kPieceBytes = std::uint64_t{4} << 20;

// Cuts a span of merge into pieces of about `piece` bytes, only between members and never between
// members whose ranges overlap, so that each piece still covers its members' whole ranges; the gaps
// between pieces are not read. Members keep their order; a span no longer than `piece` stays whole.
std::vector<Span> split(const Span& span, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                        std::uint64_t piece = kPieceBytes);

}  // namespace spans
