#pragma once
// Blob download: where the server keeps each wanted blob, ranged reads of its packs (neighbouring blobs
// read together) on a few worker threads, decryption and a hash check of every blob.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/result.hpp"
#include "hash/blake3.hpp"
#include "transport/http/transport.hpp"

namespace engine::remote {

// The plaintext of one blob. The blobs of one ranged read are decrypted where they lie and share its
// buffer, which lives as long as the last of them.
class Blob {
 public:
  Blob() = default;
  Blob(std::vector<std::uint8_t> bytes)  // NOLINT: a blob of its own bytes
      : buffer_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))), size_(buffer_->size()) {}
  template <class It>
  Blob(It first, It last) : Blob(std::vector<std::uint8_t>(first, last)) {}
  Blob(std::shared_ptr<const std::vector<std::uint8_t>> buffer, std::size_t offset, std::size_t size)
      : buffer_(std::move(buffer)), offset_(offset), size_(size) {}

  const std::uint8_t* data() const { return buffer_ ? buffer_->data() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  operator std::span<const std::uint8_t>() const { return {data(), size_}; }  // NOLINT: read as bytes

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buffer_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

using Blobs = std::unordered_map<std::string, Blob>;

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

// Writes a new file's content in order and feeds its whole-file hash. Every few MiB it starts the disk
// writes of what it wrote, without waiting for them, so that the flush before the file goes in place finds
// little left to do; a failure of those writes shows at that flush.
class ContentWriter {
 public:
  // `fd`: a file opened for writing, empty.
  explicit ContentWriter(int fd) : fd_(fd) {}
  Result<void> append(std::span<const std::uint8_t> bytes) {
    hasher_.update(bytes);
    return write(bytes);
  }
  Result<void> append(std::string_view bytes) {
    return append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Appends the pieces in order; they are hashed on a second thread while this one writes them.
  Result<void> append(const std::vector<std::span<const std::uint8_t>>& pieces);
  // Writes bytes the caller has already checked against the file's hash, without hashing them again.
  Result<void> write(std::span<const std::uint8_t> bytes);
  // The hash of everything appended so far.
  std::string hex() const { return hasher_.hex(); }
  // Bytes written so far.
  std::uint64_t written() const { return written_; }

 private:
  int fd_;
  hash::Hasher hasher_;
  std::uint64_t written_ = 0;  // bytes appended
  std::uint64_t started_ = 0;  // bytes whose disk writes were started
};

// Fetches the verified bytes of one group of blobs, by hash.
using FetchGroup = std::function<Result<Blobs>(const std::vector<std::string>& hashes)>;

// Told after each group but the last is appended (with what `out` has written by then); its failure stops the
// stream and is returned.
using GroupWritten = std::function<Result<void>(std::uint64_t written)>;

// Fetches the chunks in groups of `group` and appends them in order to `out`. With `overlap` one group is
// written while the next one downloads, so at most two are held; without it only one. A chunk its group's
// fetch did not return fails with "blob <hash> missing".
Result<void> stream_chunks(const FetchGroup& fetch, const std::vector<std::string>& hashes, std::size_t group,
                           bool overlap, ContentWriter& out, const GroupWritten& written = {});
// The same through fetch_blobs with `workers` workers, overlapped, each group bounded by stream_bounds.
Result<void> stream_chunks(transport::Transport& transport, std::string_view ns, const std::vector<std::string>& hashes,
                           std::size_t group, std::size_t workers, ContentWriter& out);

}  // namespace engine::remote
