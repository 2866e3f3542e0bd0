#pragma once
// Blob download: where the server keeps each wanted blob, ranged reads of its packs (neighbouring blobs
// read together) on a few worker threads, decryption and a hash check of every blob.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/result.hpp"
#include "hash/blake3.hpp"
#include "transport/http/transport.hpp"

namespace engine::remote {

using Blobs = std::unordered_map<std::string, std::vector<std::uint8_t>>;

// Most hashes in one locate request.
inline constexpr std::size_t kLocateBatch = 4096;

// What one fetch may hold: the server's locate reply is checked against it before any blob is read, so
// that memory follows what the caller expects rather than what the server says.
struct FetchBounds {
  std::uint64_t total = UINT64_MAX;  // plaintext bytes of all blobs of one locate reply
  std::uint64_t blob = UINT64_MAX;   // plaintext bytes of one blob not named in `each`
  std::unordered_map<std::string, std::uint64_t> each;  // plaintext bytes of one blob, by hash
};

// The bounds of a file streamed in groups of chunks: no chunk is larger than the chunker's largest cut.
FetchBounds stream_bounds(std::size_t group);

// The verified plaintext of every distinct wanted hash, or the first failure (no partial result).
Result<Blobs> fetch_blobs(transport::Transport& transport, std::string_view ns, const std::vector<std::string>& hashes,
                          std::size_t workers, const FetchBounds& bounds = {});

// Fetches the chunks in groups of `group` and appends them, in order, to the open file `fd`, feeding
// `hasher`: one group is written and hashed while the next one downloads, so at most two are held.
Result<void> stream_chunks(transport::Transport& transport, std::string_view ns, const std::vector<std::string>& hashes,
                           std::size_t group, std::size_t workers, int fd, hash::Hasher& hasher);

// Writes all bytes to `fd`.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size);

}  // namespace engine::remote
