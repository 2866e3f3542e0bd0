/*
 * Plain value records for three request and reply pairs, with the functions that parse and write
 * them. Records nest by value and own their strings, so a parsed one does not depend on the body
 * it came from. An optional member is one that may be absent from the text; the others start from
 * a default. Callers enter through the static from_json functions for reading and the write_
 * functions for sending, while the read_value overloads let the JSON reader descend into nested
 * records.
 */
#pragma once
// The bodies of the commit, confirm and locate exchanges. Requests are written by the engine and read by
// the server; replies the other way round. Every record reads back equal to what was written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "json/read.hpp"
#include "wire/kind.hpp"
#include "wire/remote_file.hpp"

namespace wire {

// The name sent is looked up by the enumerator's position, so inserting one here shifts the names
// of those behind it unless the table in commit.cpp follows.
enum class CommitOp { Put, Delete };
std::string_view commit_op_name(CommitOp op);

// One shape serves both operations and all kinds, which is why so much is optional. The type
// itself allows a Put with neither hash nor inline content, so which members go together is for
// the code that fills or uses it to decide.
struct CommitEntry {
  CommitOp op = CommitOp::Put;
  std::string path{};
  std::optional<std::string> file_id{};
  Kind kind = Kind::File;
  std::optional<std::string> hash{};
  // No list and an empty list are different values: they compare unequal and are written
  // differently.
  std::optional<std::vector<std::string>> chunks{};
  std::optional<std::uint64_t> size{};
  std::optional<std::string> mtime{};
  // Not optional, so 0 is sent like any other number.
  std::uint64_t base_version = 0;
  std::optional<std::string> inline_content{};

  // Compares every member, and an absent optional equals only another absent one; a new field
  // joins the comparison by itself.
  bool operator==(const CommitEntry&) const = default;
};

struct CommitRequest {
  std::vector<CommitEntry> files{};

  static Result<CommitRequest> from_json(std::string_view body);
  bool operator==(const CommitRequest&) const = default;
};

enum class CommitStatus { Ok, Stale, Denied, Pending };
std::string_view commit_status_name(CommitStatus status);

struct FileResult {
  std::string path{};
  std::optional<std::string> file_id{};
  std::uint64_t version = 0;
  // A result built in code counts as Ok until its status is set.
  CommitStatus status = CommitStatus::Ok;
  std::optional<RemoteFile> current{};

  bool operator==(const FileResult&) const = default;
};

struct MissingBlob {
  std::string hash{};
  std::string key{};    // Base64
  std::string nonce{};  // Base64
  // Written even when 0, so the text does not tell an unset length from a zero one.
  std::uint64_t length = 0;

  bool operator==(const MissingBlob&) const = default;
};

struct Upload {
  std::string commit_id{};
  std::string pack_key{};
  std::string url{};
  // Kept as text; no date is parsed when reading or writing it.
  std::string expires_at{};
  std::uint64_t max_bytes = 0;

  bool operator==(const Upload&) const = default;
};

struct CommitResponse {
  std::uint32_t protocol = 0;
  // None differs from a present 0, which is written as a number.
  std::optional<std::uint64_t> seq{};
  std::vector<FileResult> files{};
  std::vector<MissingBlob> missing{};
  std::optional<Upload> upload{};

  static Result<CommitResponse> from_json(std::string_view body);
  bool operator==(const CommitResponse&) const = default;
};

// Offset and length are read as two independent numbers; comparing their sum with the manifest's
// size is left to the user of the record.
struct PackBlob {
  std::string hash{};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const PackBlob&) const = default;
};

struct PackManifest {
  std::string pack_key{};
  std::uint64_t size = 0;
  std::vector<PackBlob> blobs{};

  bool operator==(const PackManifest&) const = default;
};

struct ConfirmRequest {
  std::vector<PackManifest> packs{};

  static Result<ConfirmRequest> from_json(std::string_view body);
  bool operator==(const ConfirmRequest&) const = default;
};

struct LocateRequest {
  std::vector<std::string> hashes{};

  static Result<LocateRequest> from_json(std::string_view body);
  bool operator==(const LocateRequest&) const = default;
};

// Shares pack_key with BlobLocation, so one URL can serve many blobs of the same pack instead of
// being repeated in each.
struct PackUrl {
  std::string pack_key{};
  std::string url{};
  std::string expires_at{};

  bool operator==(const PackUrl&) const = default;
};

// Has room for a place in a pack (pack_key, offset, length) and for the content itself
// (inline_content); test which is present before use.
struct BlobLocation {
  std::string hash{};
  std::optional<std::string> pack_key{};
  std::optional<std::uint64_t> offset{};
  std::optional<std::uint64_t> length{};
  std::optional<std::string> key{};
  std::optional<std::string> nonce{};
  std::optional<std::string> inline_content{};

  bool operator==(const BlobLocation&) const = default;
};

struct LocateResponse {
  std::uint32_t protocol = 0;
  std::vector<PackUrl> packs{};
  std::vector<BlobLocation> blobs{};
  std::vector<std::string> missing{};

  static Result<LocateResponse> from_json(std::string_view body);
  bool operator==(const LocateResponse&) const = default;
};

// Requests, as the engine sends them: members in table order, absent optional members left out.
void write_commit_request(const CommitRequest& request, std::string& out);
// Takes the full request with all its packs, despite the singular name.
void write_pack_manifest(const ConfirmRequest& request, std::string& out);
void write_locate_request(const std::vector<std::string>& hashes, std::string& out);

// Replies, as the server sends them: members in table order, absent optional members left out.
void write_commit_response(const CommitResponse& response, std::string& out);
void write_locate_response(const LocateResponse& response, std::string& out);

// These are declared here so that JSON reader templates used in other source files can find them
// for nested records. `path` tells where in the document the value stands, for error texts.
Result<void> read_value(const json::Value& value, CommitOp& out, const json::Path& path);
Result<void> read_value(const json::Value& value, CommitStatus& out, const json::Path& path);
Result<void> read_value(const json::Value& value, CommitEntry& out, const json::Path& path);
Result<void> read_value(const json::Value& value, CommitRequest& out, const json::Path& path);
Result<void> read_value(const json::Value& value, FileResult& out, const json::Path& path);
Result<void> read_value(const json::Value& value, MissingBlob& out, const json::Path& path);
Result<void> read_value(const json::Value& value, Upload& out, const json::Path& path);
Result<void> read_value(const json::Value& value, CommitResponse& out, const json::Path& path);
Result<void> read_value(const json::Value& value, PackBlob& out, const json::Path& path);
Result<void> read_value(const json::Value& value, PackManifest& out, const json::Path& path);
Result<void> read_value(const json::Value& value, ConfirmRequest& out, const json::Path& path);
Result<void> read_value(const json::Value& value, LocateRequest& out, const json::Path& path);
Result<void> read_value(const json::Value& value, PackUrl& out, const json::Path& path);
Result<void> read_value(const json::Value& value, BlobLocation& out, const json::Path& path);
Result<void> read_value(const json::Value& value, LocateResponse& out, const json::Path& path);

}  // namespace wire
