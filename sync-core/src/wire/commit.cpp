/*
 * Turns the commit, confirm and locate bodies into JSON text and back. Reading is driven by
 * tables: from_json starts the JSON reader, and the read_value overloads hand each record's field
 * table to json::read_record. Writing is spelled out in the write_ functions, which append to the
 * caller's string through an ObjectWriter and close each object with end(). The tables do not
 * drive the writers, so a member added, renamed or dropped on one side must be changed on the
 * other too, or it is lost between sender and receiver.
 */
#include "wire/commit.hpp"

#include "json/write.hpp"

namespace wire {

namespace {

using json::field;
using json::required;

// Used in both directions by position: the enum value is the index when writing, and the index
// found when reading is cast back to CommitOp. "delete" stands at index 1 because CommitOp::Delete
// is 1; reordering only one side would swap puts and deletes without any error.
constexpr std::string_view kOpNames[] = {"put", "delete"};
// Same pairing with CommitStatus, up to "pending" at index 3. A new status needs its name at the
// same position, or commit_status_name would index past the end of the array.
constexpr std::string_view kStatusNames[] = {"ok", "stale", "denied", "pending"};

// The members marked required are the ones write_commit_request emits for every entry; the others
// are optionals, left out when they hold no value. The member is called "inline" in the text, but
// the field cannot be, since that is a C++ keyword.
constexpr json::Field<CommitEntry> kCommitEntryFields[] = {
    required<&CommitEntry::op>("op"),
    required<&CommitEntry::path>("path"),
    field<&CommitEntry::file_id>("fileId"),
    required<&CommitEntry::kind>("kind"),
    field<&CommitEntry::hash>("hash"),
    field<&CommitEntry::chunks>("chunks"),
    field<&CommitEntry::size>("size"),
    field<&CommitEntry::mtime>("mtime"),
    required<&CommitEntry::base_version>("baseVersion"),
    field<&CommitEntry::inline_content>("inline"),
};
constexpr json::Field<CommitRequest> kCommitRequestFields[] = {required<&CommitRequest::files>("files")};

// "version" is not marked required, although write_commit_response writes it for every result.
constexpr json::Field<FileResult> kFileResultFields[] = {
    required<&FileResult::path>("path"),
    field<&FileResult::file_id>("fileId"),
    field<&FileResult::version>("version"),
    required<&FileResult::status>("status"),
    field<&FileResult::current>("current"),
};
constexpr json::Field<MissingBlob> kMissingBlobFields[] = {
    required<&MissingBlob::hash>("hash"),
    required<&MissingBlob::key>("key"),
    required<&MissingBlob::nonce>("nonce"),
    field<&MissingBlob::length>("length"),
};
constexpr json::Field<Upload> kUploadFields[] = {
    required<&Upload::commit_id>("commitId"),
    required<&Upload::pack_key>("packKey"),
    required<&Upload::url>("url"),
    field<&Upload::expires_at>("expiresAt"),
    required<&Upload::max_bytes>("maxBytes"),
};
// No member is marked required, though the writer leaves out only "seq" and "upload", and only
// when they hold no value.
constexpr json::Field<CommitResponse> kCommitResponseFields[] = {
    field<&CommitResponse::protocol>("protocol"),
    field<&CommitResponse::seq>("seq"),
    field<&CommitResponse::files>("files"),
    field<&CommitResponse::missing>("missing"),
    field<&CommitResponse::upload>("upload"),
};

constexpr json::Field<PackBlob> kPackBlobFields[] = {
    required<&PackBlob::hash>("hash"),
    required<&PackBlob::offset>("offset"),
    required<&PackBlob::length>("length"),
};
constexpr json::Field<PackManifest> kPackManifestFields[] = {
    required<&PackManifest::pack_key>("packKey"),
    required<&PackManifest::size>("size"),
    required<&PackManifest::blobs>("blobs"),
};
constexpr json::Field<ConfirmRequest> kConfirmRequestFields[] = {required<&ConfirmRequest::packs>("packs")};
constexpr json::Field<LocateRequest> kLocateRequestFields[] = {required<&LocateRequest::hashes>("hashes")};

constexpr json::Field<PackUrl> kPackUrlFields[] = {
    required<&PackUrl::pack_key>("packKey"),
    required<&PackUrl::url>("url"),
    field<&PackUrl::expires_at>("expiresAt"),
};
// Only the hash is required. The table does not tie the optional members to each other, so a
// location that reads without error may still hold an offset and no pack key; users have to test
// each one they need.
constexpr json::Field<BlobLocation> kBlobLocationFields[] = {
    required<&BlobLocation::hash>("hash"),
    field<&BlobLocation::pack_key>("packKey"),
    field<&BlobLocation::offset>("offset"),
    field<&BlobLocation::length>("length"),
    field<&BlobLocation::key>("key"),
    field<&BlobLocation::nonce>("nonce"),
    field<&BlobLocation::inline_content>("inline"),
};
constexpr json::Field<LocateResponse> kLocateResponseFields[] = {
    field<&LocateResponse::protocol>("protocol"),
    field<&LocateResponse::packs>("packs"),
    field<&LocateResponse::blobs>("blobs"),
    field<&LocateResponse::missing>("missing"),
};

// Tests whether a value is present, not whether it is empty: a present empty string is still
// written, so it stays distinct from an absent one when read back.
void write_opt_string(json::ObjectWriter& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) json::write_entry_string(o, key, *value);
}

// A present 0 is written as well, so an empty file's size goes out as 0 and is not dropped.
void write_opt_u64(json::ObjectWriter& o, std::string_view key, std::optional<std::uint64_t> value) {
  if (value) json::write_entry_u64(o, key, *value);
}

}  // namespace

// The index is not range-checked; op must be one of the declared enumerators.
std::string_view commit_op_name(CommitOp op) { return kOpNames[static_cast<std::size_t>(op)]; }

std::string_view commit_status_name(CommitStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

// The position of the matching name becomes the enum value, so "delete" gives 1 and thus
// CommitOp::Delete. On any other input VL_TRY returns the error before out is assigned.
Result<void> read_value(const json::Value& value, CommitOp& out, const json::Path& path) {
  out = static_cast<CommitOp>(VL_TRY(json::read_variant(value, kOpNames, path)));
  return {};
}

Result<void> read_value(const json::Value& value, CommitStatus& out, const json::Path& path) {
  out = static_cast<CommitStatus>(VL_TRY(json::read_variant(value, kStatusNames, path)));
  return {};
}

// Stamps out one read_value overload per record, with the type's own name passed to the reader.
// The overloads sit in the records' namespace, where argument-dependent lookup finds them, and
// each needs a matching declaration in commit.hpp.
#define VL_WIRE_RECORD(Type, fields)                                                         \
  Result<void> read_value(const json::Value& value, Type& out, const json::Path& path) {     \
    return json::read_record(value, out, path, {.name = #Type}, fields);                     \
  }
VL_WIRE_RECORD(CommitEntry, kCommitEntryFields)
VL_WIRE_RECORD(CommitRequest, kCommitRequestFields)
VL_WIRE_RECORD(FileResult, kFileResultFields)
VL_WIRE_RECORD(MissingBlob, kMissingBlobFields)
VL_WIRE_RECORD(Upload, kUploadFields)
VL_WIRE_RECORD(CommitResponse, kCommitResponseFields)
VL_WIRE_RECORD(PackBlob, kPackBlobFields)
VL_WIRE_RECORD(PackManifest, kPackManifestFields)
VL_WIRE_RECORD(ConfirmRequest, kConfirmRequestFields)
VL_WIRE_RECORD(LocateRequest, kLocateRequestFields)
VL_WIRE_RECORD(PackUrl, kPackUrlFields)
VL_WIRE_RECORD(BlobLocation, kBlobLocationFields)
VL_WIRE_RECORD(LocateResponse, kLocateResponseFields)
#undef VL_WIRE_RECORD

Result<CommitRequest> CommitRequest::from_json(std::string_view body) { return json::read_json<CommitRequest>(body); }
Result<CommitResponse> CommitResponse::from_json(std::string_view body) {
  return json::read_json<CommitResponse>(body);
}
Result<ConfirmRequest> ConfirmRequest::from_json(std::string_view body) {
  return json::read_json<ConfirmRequest>(body);
}
Result<LocateRequest> LocateRequest::from_json(std::string_view body) { return json::read_json<LocateRequest>(body); }
Result<LocateResponse> LocateResponse::from_json(std::string_view body) {
  return json::read_json<LocateResponse>(body);
}

void write_commit_request(const CommitRequest& request, std::string& out) {
  // Room for the whole body at once: the members' names, numbers and hashes take less than 256 bytes an
  // entry, the rest is the entry's texts.
  std::size_t size = 16;
  // An estimate, not a limit: an entry with a 10-byte path, two chunks and no inline content
  // counts 256 + 10 + 2 * 67 = 400 bytes. Text that grows when escaped may exceed it, and the
  // string then grows as usual.
  for (const CommitEntry& e : request.files) {
    size += 256 + e.path.size() + (e.inline_content ? e.inline_content->size() : 0) +
            (e.chunks ? e.chunks->size() * 67 : 0);
  }
  // reserve takes a total capacity, so the text already in out has to be counted too.
  out.reserve(out.size() + size);
  json::ObjectWriter o(out);
  // Each entry gets its own writer on the string passed in, and must be closed with end() before
  // the lambda returns, because the list goes on right behind it. Keep the calls in the order of
  // kCommitEntryFields.
  json::write_entry_list(o, "files", request.files, [](std::string& buf, const CommitEntry& e) {
    json::ObjectWriter eo(buf);
    json::write_entry_str(eo, "op", commit_op_name(e.op));
    json::write_entry_string(eo, "path", e.path);
    write_opt_string(eo, "fileId", e.file_id);
    json::write_entry_str(eo, "kind", kind_name(e.kind));
    write_opt_string(eo, "hash", e.hash);
    // A present but empty list is still written, unlike an absent one.
    if (e.chunks) json::write_entry_string_list(eo, "chunks", *e.chunks);
    write_opt_u64(eo, "size", e.size);
    write_opt_string(eo, "mtime", e.mtime);
    json::write_entry_u64(eo, "baseVersion", e.base_version);
    write_opt_string(eo, "inline", e.inline_content);
    eo.end();
  });
  o.end();
}

// Writes a whole confirm body, not a single manifest: packs hold blobs, each level has its own
// writer, and the inner objects are closed before the outer ones.
void write_pack_manifest(const ConfirmRequest& request, std::string& out) {
  json::ObjectWriter o(out);
  json::write_entry_list(o, "packs", request.packs, [](std::string& buf, const PackManifest& p) {
    json::ObjectWriter po(buf);
    json::write_entry_string(po, "packKey", p.pack_key);
    json::write_entry_u64(po, "size", p.size);
    json::write_entry_list(po, "blobs", p.blobs, [](std::string& b, const PackBlob& blob) {
      json::ObjectWriter bo(b);
      json::write_entry_string(bo, "hash", blob.hash);
      json::write_entry_u64(bo, "offset", blob.offset);
      json::write_entry_u64(bo, "length", blob.length);
      bo.end();
    });
    po.end();
  });
  o.end();
}

// Takes the bare hashes, so a caller needs no LocateRequest to send one; the text reads back as a
// LocateRequest.
void write_locate_request(const std::vector<std::string>& hashes, std::string& out) {
  json::ObjectWriter o(out);
  json::write_entry_string_list(o, "hashes", hashes);
  o.end();
}

void write_commit_response(const CommitResponse& response, std::string& out) {
  json::ObjectWriter o(out);
  json::write_entry_u64(o, "protocol", response.protocol);
  write_opt_u64(o, "seq", response.seq);
  json::write_entry_list(o, "files", response.files, [](std::string& buf, const FileResult& r) {
    json::ObjectWriter ro(buf);
    json::write_entry_string(ro, "path", r.path);
    write_opt_string(ro, "fileId", r.file_id);
    json::write_entry_u64(ro, "version", r.version);
    json::write_entry_str(ro, "status", commit_status_name(r.status));
    // key() writes the member name and returns the string that the value is appended to, so
    // serialize must run before anything else is written to ro.
    if (r.current) r.current->serialize(ro.key("current"));
    ro.end();
  });
  json::write_entry_list(o, "missing", response.missing, [](std::string& buf, const MissingBlob& m) {
    json::ObjectWriter mo(buf);
    json::write_entry_string(mo, "hash", m.hash);
    json::write_entry_string(mo, "key", m.key);
    json::write_entry_string(mo, "nonce", m.nonce);
    json::write_entry_u64(mo, "length", m.length);
    mo.end();
  });
  if (response.upload) {
    const Upload& u = *response.upload;
    // The nested object is written in place after its key; uo has to be ended before o is used
    // again.
    json::ObjectWriter uo(o.key("upload"));
    json::write_entry_string(uo, "commitId", u.commit_id);
    json::write_entry_string(uo, "packKey", u.pack_key);
    json::write_entry_string(uo, "url", u.url);
    json::write_entry_string(uo, "expiresAt", u.expires_at);
    json::write_entry_u64(uo, "maxBytes", u.max_bytes);
    uo.end();
  }
  o.end();
}

// Here "missing" is a plain list of hashes, while a commit response carries MissingBlob records
// under the same name.
void write_locate_response(const LocateResponse& response, std::string& out) {
  json::ObjectWriter o(out);
  json::write_entry_u64(o, "protocol", response.protocol);
  json::write_entry_list(o, "packs", response.packs, [](std::string& buf, const PackUrl& p) {
    json::ObjectWriter po(buf);
    json::write_entry_string(po, "packKey", p.pack_key);
    json::write_entry_string(po, "url", p.url);
    json::write_entry_string(po, "expiresAt", p.expires_at);
    po.end();
  });
  json::write_entry_list(o, "blobs", response.blobs, [](std::string& buf, const BlobLocation& b) {
    json::ObjectWriter bo(buf);
    json::write_entry_string(bo, "hash", b.hash);
    write_opt_string(bo, "packKey", b.pack_key);
    // The first blob of a pack has offset 0, which is present and therefore written.
    write_opt_u64(bo, "offset", b.offset);
    write_opt_u64(bo, "length", b.length);
    write_opt_string(bo, "key", b.key);
    write_opt_string(bo, "nonce", b.nonce);
    write_opt_string(bo, "inline", b.inline_content);
    bo.end();
  });
  json::write_entry_string_list(o, "missing", response.missing);
  o.end();
}

}  // namespace wire
