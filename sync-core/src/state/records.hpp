#pragma once
// The rows of the state database as the engine holds them, and the texts their kinds are stored as.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/kind.hpp"

namespace state {

// The column list of `files`, in the order FileRecord declares its fields.
inline constexpr std::string_view FILE_COLUMNS =
    "path, file_id, kind, inode, base_hash, base_version, base_mtime, base_size, remote_version, remote_hash, "
    "materialized, base_ctime";

// The engine's record of one synced path.
struct FileRecord {
  std::string path;
  std::optional<std::string> file_id;  // absent until the path was first committed
  wire::Kind kind = wire::Kind::File;
  std::optional<std::uint64_t> inode;  // of the local copy when last in sync
  std::optional<std::string> base_hash;
  std::uint64_t base_version = 0;
  std::optional<std::int64_t> base_mtime;  // nanoseconds since the Unix epoch
  std::optional<std::uint64_t> base_size;
  std::uint64_t remote_version = 0;
  std::optional<std::string> remote_hash;
  bool materialized = true;  // false for a placeholder fetched on demand
  // Inode change time of the local copy when last in sync, nanoseconds. Any rewrite moves it on, even one
  // that keeps the size and puts the modification time back; absent in rows from before it was kept.
  std::optional<std::int64_t> base_ctime = std::nullopt;

  bool operator==(const FileRecord&) const = default;
};

// How a stored kind text reads back: "dir" and "symlink" by name, anything else as a file.
wire::Kind stored_kind(std::string_view text);

enum class ConflictKind { Conflict, CaseClash, Denied };
std::string_view conflict_kind_name(ConflictKind kind);
ConflictKind conflict_kind_from_name(std::string_view text);  // unknown texts read as Conflict

struct Conflict {
  std::int64_t id = 0;
  std::string path;
  ConflictKind kind = ConflictKind::Conflict;
  std::string copy_path;
  std::int64_t created_at = 0;  // seconds since the Unix epoch

  bool operator==(const Conflict&) const = default;
};

enum class ErrorClass { Transient, Permission, Fatal };
std::string_view error_class_name(ErrorClass error_class);
ErrorClass error_class_from_name(std::string_view text);  // unknown texts read as Transient

struct BlacklistEntry {
  std::string path;
  ErrorClass error_class = ErrorClass::Transient;
  std::uint32_t retry_count = 0;
  std::int64_t next_retry_at = 0;  // seconds since the Unix epoch
  std::string last_error;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;  // nanoseconds since the Unix epoch

  bool operator==(const BlacklistEntry&) const = default;
};

// A server file whose path the shared ignore rules exclude; it is committed as a delete.
struct LeavingEntry {
  std::string file_id;
  std::string path;
  wire::Kind kind = wire::Kind::File;
  std::uint64_t version = 0;

  bool operator==(const LeavingEntry&) const = default;
};

enum class ChangeKind { Create, Update, Delete, Move };
std::string_view change_kind_name(ChangeKind kind);
ChangeKind change_kind_from_name(std::string_view text);  // unknown texts read as Update

inline constexpr std::uint64_t CHANGE_LOG_RETAIN = 10000;
inline constexpr std::uint64_t CHANGE_PAGE_LIMIT = 1000;

struct ChangeRow {
  std::uint64_t seq = 0;
  std::string file_id;
  ChangeKind kind = ChangeKind::Update;
  std::string path;
  std::optional<std::string> old_path;  // moves only

  bool operator==(const ChangeRow&) const = default;
};

struct ChangeLogPage {
  std::vector<ChangeRow> changes;  // increasing seq
  std::uint64_t next = 0;          // the position to ask from next time
  bool more = false;               // rows beyond this page exist
  bool expired = false;            // the position asked for is no longer served
};

// What identifies one version of a local file's content for the hash cache. The inode change time is
// part of it because it cannot be set from user space: content rewritten in place with its size and
// modification time restored (cp -p, touch -r, rsync -t) still gets a new ctime.
struct HashKey {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds since the Unix epoch
  std::int64_t ctime = 0;  // nanoseconds since the Unix epoch
};

struct CachedHash {
  std::string hash;
  std::optional<std::string> chunks;  // the caller's JSON text of the chunk list, unchecked

  bool operator==(const CachedHash&) const = default;
};

// Inode numbers, sizes and times of content this device sent in a commit whose reply has not arrived.
struct InFlight {
  std::string path;
  std::string hash;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds since the Unix epoch
  std::optional<std::uint64_t> inode;
  std::optional<std::int64_t> ctime = std::nullopt;  // nanoseconds since the Unix epoch

  bool operator==(const InFlight&) const = default;
};

inline constexpr std::int64_t IN_FLIGHT_KEEP = 4;

}  // namespace state
