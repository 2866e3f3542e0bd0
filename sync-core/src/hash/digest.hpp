#pragma once
// Hashing a local file: the whole-file content hash and, for files above 4 MiB, its content-defined chunks.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "hash/chunk_ref.hpp"
#include "hash/fastcdc.hpp"

namespace hash {

inline constexpr std::uint64_t kWholeFileLimit = std::uint64_t{4} << 20;  // not chunked up to here
inline constexpr std::uint64_t kChunkLimit = std::uint64_t{1} << 33;      // nothing above is hashed
inline constexpr std::size_t kReadSize = std::size_t{1} << 20;            // one read

// The chunk sizes for a file of `size` bytes: none up to 4 MiB (hashed whole), then 256 KiB/1 MiB/4 MiB
// up to 2 GiB, 512 KiB/2 MiB/8 MiB up to 4 GiB and 1/4/16 MiB up to 8 GiB, all at level 1. Sizes above
// 8 GiB are refused by digest_file before this is asked.
std::optional<fastcdc::Params> chunk_tier(std::uint64_t size);

// Hashes the file at `path`. `size` (the size as the caller knows it) alone chooses the method; the bytes
// actually read decide the result. Io errors: the open or read failure, or "file too large to chunk".
Result<Digest> digest_file(const std::filesystem::path& path, std::uint64_t size);
// The same for a file the caller opened for reading, from offset 0; the descriptor stays the caller's.
Result<Digest> digest_fd(int fd, std::uint64_t size);

// Chunks the whole file with the given sizes (digest_file's chunked path; also for checks against
// reference chunkers). The file is read once; the whole-file hash, the cut search and the chunk hashes
// run on separate threads over a bounded window of reads.
Result<Digest> digest_chunked(const std::filesystem::path& path, const fastcdc::Params& params);

}  // namespace hash
