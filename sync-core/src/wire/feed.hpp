#pragma once
// One page of the server's change feed. The page frame is read strictly; each entry is read on its own,
// and an entry that does not read is dropped with one line on standard error, so that one bad entry never
// blocks the feed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "json/value.hpp"
#include "wire/remote_file.hpp"

namespace wire {

// The page as it travels; "files" stays unparsed, pointing into the parsed document.
struct Envelope {
  std::uint32_t protocol = 0;
  const json::Array* files = nullptr;
  std::uint64_t next_cursor = 0;
  std::uint64_t min_retained_seq = 0;
  std::uint64_t acl_seq = 0;
};

Result<Envelope> read_envelope(const json::Value& value);

struct FeedResponse {
  std::optional<std::size_t> raw_count{};  // values in "files", skipped ones included
  std::vector<RemoteFile> files{};
  std::vector<std::string> skipped_ids{};
  bool skipped_without_id = false;
  std::uint64_t next_cursor = 0;
  std::uint64_t min_retained_seq = 0;
  std::uint64_t acl_seq = 0;
  std::uint32_t protocol = 0;

  // `ns` only names the namespace in the line written for a skipped entry.
  static Result<FeedResponse> parse_for_namespace(std::string_view body, std::string_view ns);

  bool operator==(const FeedResponse&) const = default;
};

// Reads one entry; on failure records its "fileId" (or that it had none), writes the report line to
// standard error and returns none.
std::optional<RemoteFile> read_feed_entry(const json::Value& entry, std::string_view ns,
                                          std::vector<std::string>& skipped_ids, bool& skipped_without_id);

// The report line for a skipped entry, line feed included. Control characters of the texts (which can
// come from the server) are written as \u00xx so that nothing reaches a terminal as an escape sequence.
std::string skipped_entry_line(std::uint64_t seq, std::string_view ns, std::string_view error_text);

// A page as the server writes it: protocol, files, nextCursor, minRetainedSeq, aclSeq.
void write_feed_page(std::string& out, std::uint32_t protocol, const std::vector<RemoteFile>& files,
                     std::uint64_t next_cursor, std::uint64_t min_retained_seq, std::uint64_t acl_seq);

}  // namespace wire
