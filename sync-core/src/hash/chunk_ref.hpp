#pragma once
// One content chunk of a file, and the result of hashing a file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hash {

struct ChunkRef {
  std::string hash;  // content hash of the chunk's bytes, 64 lower-case hex characters
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const ChunkRef&) const = default;
};

struct Digest {
  std::string hash;
  std::optional<std::vector<ChunkRef>> chunks;  // present only for chunked files

  bool operator==(const Digest&) const = default;
};

}  // namespace hash
