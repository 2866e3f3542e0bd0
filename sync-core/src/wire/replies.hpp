/*
 * Declares the bodies of three server exchanges as plain structs, each with a strict reader and a
 * writer that is a free function. A restore request names one version, and its reply carries the
 * resulting file entry. The structs compare member by member, so a body that was written and read
 * back can be checked with ==.
 */
#pragma once
// The status, history and restore exchanges.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "json/read.hpp"
#include "wire/remote_file.hpp"

namespace wire {

// Apart from the protocol number the counters are 64 bits wide.
struct StatusResponse {
  std::uint32_t protocol = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t min_retained_seq = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t packs = 0;
  // Stays empty when the reply lacks the member, which keeps "not given" apart from a count of
  // zero.
  std::optional<std::uint64_t> scope_mismatches{};

  static Result<StatusResponse> from_json(std::string_view body);
  bool operator==(const StatusResponse&) const = default;
};

struct VersionsResponse {
  std::uint32_t protocol = 0;
  std::vector<FileVersion> versions{};

  static Result<VersionsResponse> from_json(std::string_view body);
  bool operator==(const VersionsResponse&) const = default;
};

struct RestoreRequest {
  std::uint64_t version = 0;

  static Result<RestoreRequest> from_json(std::string_view body);
  bool operator==(const RestoreRequest&) const = default;
};

struct RestoreResponse {
  std::uint32_t protocol = 0;
  std::uint64_t seq = 0;
  RemoteFile file{};

  static Result<RestoreResponse> from_json(std::string_view body);
  bool operator==(const RestoreResponse&) const = default;
};

// {"version":N}
void write_restore_request(const RestoreRequest& request, std::string& out);

// Replies, as the server sends them: members in table order, absent optional members left out.
void write_status_response(const StatusResponse& response, std::string& out);
void write_versions_response(const VersionsResponse& response, std::string& out);
void write_restore_response(const RestoreResponse& response, std::string& out);

// The overload is picked by the type of `out`. They live in the same namespace as the structs, so
// generic code in another namespace can find them by argument-dependent lookup.
Result<void> read_value(const json::Value& value, StatusResponse& out, const json::Path& path);
Result<void> read_value(const json::Value& value, VersionsResponse& out, const json::Path& path);
Result<void> read_value(const json::Value& value, RestoreRequest& out, const json::Path& path);
Result<void> read_value(const json::Value& value, RestoreResponse& out, const json::Path& path);

}  // namespace wire
