#pragma once
// One local change to commit and the upload form of its content.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fsutil/meta.hpp"
#include "hash/chunk_ref.hpp"
#include "scan/scan.hpp"
#include "wire/commit.hpp"
#include "wire/kind.hpp"

namespace engine::local {

// A regular file of at most this many bytes is read whole and committed inline.
inline constexpr std::uint64_t INLINE_MAX = 16384;
// Above this size a file's content is chunked.
inline constexpr std::uint64_t CHUNKED_ABOVE = 4194304;

struct Content {
  std::string hash;                                     // content hash, lower-case hex
  std::optional<std::vector<hash::ChunkRef>> chunks;    // present when the content is chunked
  std::optional<std::vector<std::uint8_t>> inline_bytes;  // the whole content when it travels in the commit
  // Travels in the commit, but its bytes were let go after hashing so that a tree of small files is not
  // held in memory whole: they are read again, and checked against the hash, when its batch is sent.
  bool read_at_send = false;
  bool travels_inline() const { return inline_bytes.has_value() || read_at_send; }
  bool operator==(const Content&) const = default;
};

struct Change {
  std::optional<std::uint64_t> record_inode;  // deletes of a vanished record: its inode
  std::optional<fsutil::LocalMeta> meta;      // absent exactly for deletes
  std::string path;                           // for a move: the new path
  std::optional<std::string> file_id;
  std::optional<std::filesystem::path> local_path;  // absent for deletes
  std::optional<Content> content;                   // absent for folders and deletes
  std::optional<std::string> moved_from;
  std::uint64_t base_version = 0;
  bool del = false;      // a delete
  bool leaving = false;  // a delete of a file that leaves the server by the shared rules
  wire::Kind kind = wire::Kind::File;

  // The commit entry of this change.
  wire::CommitEntry to_entry() const;
};

// A put of an entry scanned under `root`.
Change put_of(const std::filesystem::path& root, const scan::LocalEntry& entry, std::optional<std::string> file_id,
              std::uint64_t base_version, std::optional<Content> content,
              std::optional<std::string> moved_from = std::nullopt);

}  // namespace engine::local
