/*
 * Makes a put from a scanned item and turns any change into the entry sent to the server. A move
 * is sent as a put of the known file id at its new path; `moved_from` is not part of the entry.
 */
#include "engine/local/change.hpp"

#include <string_view>

#include "wire/base64.hpp"
#include "wire/rfc3339.hpp"

namespace engine::local {

wire::CommitEntry Change::to_entry() const {
  wire::CommitEntry entry;
  entry.op = del ? wire::CommitOp::Delete : wire::CommitOp::Put;
  entry.path = path;
  entry.file_id = file_id;
  entry.kind = kind;
  entry.base_version = base_version;
  // Folders and deletes have no content, so their entries carry no hash, chunks or bytes.
  if (content) {
    entry.hash = content->hash;
    if (content->chunks) {
      std::vector<std::string> hashes;
      hashes.reserve(content->chunks->size());
      for (const auto& chunk : *content->chunks) hashes.push_back(chunk.hash);
      entry.chunks = std::move(hashes);
    }
    // Bytes let go by `release_inline` must be read back before this call, or the entry has a hash
    // but no inline content.
    if (content->inline_bytes) {
      const auto& bytes = *content->inline_bytes;
      entry.inline_content =
          wire::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  if (!del && meta) {
    // A folder sends its modification time but no size.
    if (kind != wire::Kind::Dir) entry.size = meta->size;
    entry.mtime = wire::format_rfc3339_micros(meta->mtime);
  }
  return entry;
}

Change put_of(const std::filesystem::path& root, const scan::LocalEntry& entry, std::optional<std::string> file_id,
              std::uint64_t base_version, std::optional<Content> content, std::optional<std::string> moved_from) {
  Change change;
  change.meta = entry.meta;
  change.path = entry.path;
  change.file_id = std::move(file_id);
  change.local_path = entry.local_path(root);
  change.content = std::move(content);
  change.moved_from = std::move(moved_from);
  change.base_version = base_version;
  change.kind = entry.meta.kind;
  return change;
}

}  // namespace engine::local
