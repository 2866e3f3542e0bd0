/*
 * Reads and writes the JSON bodies of the status, history and restore exchanges. Each from_json
 * hands its text to the json reader, which fills the struct through the matching read_value
 * overload and its field table. The write functions are the counterpart and append one object to
 * the caller's buffer without clearing it. File entries and versions nested in a reply are left to
 * the code of RemoteFile and FileVersion, so their format is defined in one place.
 */
#include "wire/replies.hpp"

#include "json/write.hpp"

namespace wire {

namespace {

using json::field;
using json::required;

// A reply without "protocol" or "scopeMismatches" is still accepted; lacking one of the other five
// it is an error. The write functions repeat these key names by hand, so a renamed key has to
// change in both places.
constexpr json::Field<StatusResponse> kStatusFields[] = {
    field<&StatusResponse::protocol>("protocol"),
    required<&StatusResponse::last_seq>("lastSeq"),
    required<&StatusResponse::min_retained_seq>("minRetainedSeq"),
    required<&StatusResponse::files>("files"),
    required<&StatusResponse::bytes>("bytes"),
    required<&StatusResponse::packs>("packs"),
    field<&StatusResponse::scope_mismatches>("scopeMismatches"),
};
constexpr json::Field<VersionsResponse> kVersionsFields[] = {
    field<&VersionsResponse::protocol>("protocol"),
    required<&VersionsResponse::versions>("versions"),
};
constexpr json::Field<RestoreRequest> kRestoreRequestFields[] = {required<&RestoreRequest::version>("version")};
// "file" is read by the RemoteFile overload of read_value, so its size limits hold here too: a
// restore reply whose fileId has 300 bytes is refused as a whole.
constexpr json::Field<RestoreResponse> kRestoreFields[] = {
    field<&RestoreResponse::protocol>("protocol"),
    required<&RestoreResponse::seq>("seq"),
    required<&RestoreResponse::file>("file"),
};

}  // namespace

Result<void> read_value(const json::Value& value, StatusResponse& out, const json::Path& path) {
  return json::read_record(value, out, path, {.name = "StatusResponse"}, kStatusFields);
}
Result<void> read_value(const json::Value& value, VersionsResponse& out, const json::Path& path) {
  return json::read_record(value, out, path, {.name = "VersionsResponse"}, kVersionsFields);
}
Result<void> read_value(const json::Value& value, RestoreRequest& out, const json::Path& path) {
  return json::read_record(value, out, path, {.name = "RestoreRequest"}, kRestoreRequestFields);
}
Result<void> read_value(const json::Value& value, RestoreResponse& out, const json::Path& path) {
  return json::read_record(value, out, path, {.name = "RestoreResponse"}, kRestoreFields);
}

Result<StatusResponse> StatusResponse::from_json(std::string_view body) {
  return json::read_json<StatusResponse>(body);
}
Result<VersionsResponse> VersionsResponse::from_json(std::string_view body) {
  return json::read_json<VersionsResponse>(body);
}
Result<RestoreRequest> RestoreRequest::from_json(std::string_view body) {
  return json::read_json<RestoreRequest>(body);
}
Result<RestoreResponse> RestoreResponse::from_json(std::string_view body) {
  return json::read_json<RestoreResponse>(body);
}

// end() closes the object, so it must follow the last member; for version 3 the buffer gains
// {"version":3}.
void write_restore_request(const RestoreRequest& request, std::string& out) {
  json::ObjectWriter o(out);
  json::write_entry_u64(o, "version", request.version);
  o.end();
}

void write_status_response(const StatusResponse& response, std::string& out) {
  json::ObjectWriter o(out);
  json::write_entry_u64(o, "protocol", response.protocol);
  json::write_entry_u64(o, "lastSeq", response.last_seq);
  json::write_entry_u64(o, "minRetainedSeq", response.min_retained_seq);
  json::write_entry_u64(o, "files", response.files);
  json::write_entry_u64(o, "bytes", response.bytes);
  json::write_entry_u64(o, "packs", response.packs);
  // A count of 0 is still written, because the test is whether a value is present and not whether
  // it is nonzero.
  if (response.scope_mismatches) json::write_entry_u64(o, "scopeMismatches", *response.scope_mismatches);
  o.end();
}

void write_versions_response(const VersionsResponse& response, std::string& out) {
  json::ObjectWriter o(out);
  json::write_entry_u64(o, "protocol", response.protocol);
  // key() returns the buffer right after the member name, and the array is appended there
  // directly, without building a separate string first.
  FileVersion::serialize(response.versions, o.key("versions"));
  o.end();
}

void write_restore_response(const RestoreResponse& response, std::string& out) {
  json::ObjectWriter o(out);
  json::write_entry_u64(o, "protocol", response.protocol);
  json::write_entry_u64(o, "seq", response.seq);
  // Written in the compact form of an entry, where an absent hash, chunk list, size or inline
  // content is left out and not set to null.
  response.file.serialize(o.key("file"));
  o.end();
}

}  // namespace wire
