#pragma once
// The server's file entry (`RemoteFile`) and one version of a file's history (`FileVersion`), with their
// strict JSON readers and their writers. Written and read back, a record is equal to the one written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "wire/kind.hpp"

namespace wire {

// Bounds of a readable entry: ids, hashes and times; the path (a sync path is at most 1024 bytes, a longer
// one up to this is still reported as an invalid path); the Base64 of inline content (at most 16 KiB of
// content or a link target); the chunk list (a file of 8 GiB in chunks of 128 KiB).
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::size_t kMaxPathTextBytes = 4096;
inline constexpr std::size_t kMaxInlineTextBytes = 65536;
inline constexpr std::size_t kMaxChunks = 65536;

struct RemoteFile {
  std::string file_id{};
  std::string path{};
  Kind kind = Kind::File;
  std::uint64_t version = 0;
  std::optional<std::string> hash{};
  std::optional<std::vector<std::string>> chunks{};
  std::optional<std::uint64_t> size{};
  std::string mtime{};  // RFC 3339, carried as text; empty when the server gave none
  bool deleted = false;
  std::uint64_t seq = 0;
  std::string scope_id{};
  std::optional<std::string> actor_sub{};
  std::optional<std::string> actor_device{};
  std::optional<std::string> inline_content{};  // "inline": the content in Base64, kept encoded
  bool read_only = false;

  // The whole text is one entry (white space may follow).
  static Result<RemoteFile> from_json(std::string_view text);
  // An object by its keys, or an array read positionally in declaration order.
  static Result<RemoteFile> from_value(const json::Value& value);
  // Appends the entry as compact JSON.
  void serialize(std::string& out) const;
  std::string to_json() const;

  bool operator==(const RemoteFile&) const = default;
};

struct FileVersion {
  std::uint64_t version = 0;
  std::string op{};
  std::string path{};
  std::optional<std::string> hash{};
  std::optional<std::vector<std::string>> chunks{};
  std::optional<std::uint64_t> size{};
  std::string mtime{};
  std::optional<std::string> actor_sub{};
  std::optional<std::string> actor_device{};
  std::string committed_at{};
  bool pinned = false;

  static Result<FileVersion> from_json(std::string_view text);
  static Result<FileVersion> from_value(const json::Value& value);
  // Appends the list as one JSON array of version objects, every member written (none as null).
  static void serialize(const std::vector<FileVersion>& versions, std::string& out);
  static std::string to_json(const std::vector<FileVersion>& versions);
  // The inverse of serialize: a JSON array of versions.
  static Result<std::vector<FileVersion>> list_from_json(std::string_view text);

  bool operator==(const FileVersion&) const = default;
};

// A kind from a parsed value: its name, or an object whose one member is the name with the value null.
Result<Kind> kind_from_value(const json::Value& value);

// Field readers of the value form: null gives none; otherwise a string, or an array of strings.
Result<std::optional<std::string>> opt_string_from_value(const json::Value& value);
Result<std::optional<std::vector<std::string>>> opt_string_list_from_value(const json::Value& value);
Result<std::vector<std::string>> string_list_from_value(const json::Value& value);

// The member "chunks": null when there is no list, else the array of chunk hashes.
void write_chunks_field(json::ObjectWriter& object, const std::optional<std::vector<std::string>>& chunks);
// A list of texts as a JSON array ("[]" when empty).
void write_hash_list(std::string& out, const std::vector<std::string>& hashes);

// Readers used by the record tables of the wire records.
Result<void> read_value(const json::Value& value, Kind& out, const json::Path& path);
Result<void> read_value(const json::Value& value, RemoteFile& out, const json::Path& path);
Result<void> read_value(const json::Value& value, FileVersion& out, const json::Path& path);

}  // namespace wire
