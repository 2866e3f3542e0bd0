/*
 * Converts file entries, version records and kinds between JSON and the wire structs. Reading runs
 * through the read_value overloads: a record is filled from a field table, and RemoteFile is then
 * also held to the size limits from the header. The from_json and from_value functions are entry
 * points into that same reading, for text and for an already parsed value. Writing goes the other
 * way, appending members by hand to a caller's buffer, so a member added to a struct needs both a
 * table row and a line in its serialize.
 */
#include "wire/remote_file.hpp"

namespace wire {

namespace {

// Parallel to kKinds: the position of a name here selects the Kind there, so "symlink" at index 2
// gives Kind::Symlink. Add or reorder entries in both arrays together.
constexpr std::string_view kKindNames[] = {"file", "dir", "symlink"};
constexpr Kind kKinds[] = {Kind::File, Kind::Dir, Kind::Symlink};

using json::field;
using json::required;

// Row order matters beyond looks, because an entry may also arrive as an array read by position.
// The rows follow the members of RemoteFile, and moving one would give such arrays another
// meaning.
constexpr json::Field<RemoteFile> kRemoteFileFields[] = {
    required<&RemoteFile::file_id>("fileId"),
    required<&RemoteFile::path>("path"),
    required<&RemoteFile::kind>("kind"),
    required<&RemoteFile::version>("version"),
    field<&RemoteFile::hash>("hash"),
    field<&RemoteFile::chunks>("chunks"),
    field<&RemoteFile::size>("size"),
    field<&RemoteFile::mtime>("mtime"),
    field<&RemoteFile::deleted>("deleted"),
    field<&RemoteFile::seq>("seq"),
    field<&RemoteFile::scope_id>("scopeId"),
    field<&RemoteFile::actor_sub>("actorSub"),
    field<&RemoteFile::actor_device>("actorDevice"),
    field<&RemoteFile::inline_content>("inline"),
    field<&RemoteFile::read_only>("readOnly"),
};

// Here too the rows follow the order of the struct's members. Just version, op and path are
// required.
constexpr json::Field<FileVersion> kFileVersionFields[] = {
    required<&FileVersion::version>("version"),
    required<&FileVersion::op>("op"),
    required<&FileVersion::path>("path"),
    field<&FileVersion::hash>("hash"),
    field<&FileVersion::chunks>("chunks"),
    field<&FileVersion::size>("size"),
    field<&FileVersion::mtime>("mtime"),
    field<&FileVersion::actor_sub>("actorSub"),
    field<&FileVersion::actor_device>("actorDevice"),
    field<&FileVersion::committed_at>("committedAt"),
    field<&FileVersion::pinned>("pinned"),
};

}  // namespace

Result<void> read_value(const json::Value& value, Kind& out, const json::Path& path) {
  // The index is used without a range check, so both arrays must have the same length. When the
  // name is not matched, VL_TRY returns the error and `out` keeps its old value.
  out = kKinds[VL_TRY(json::read_variant(value, kKindNames, path))];
  return {};
}

// Works in three steps: count the chunks on the raw value, fill `out` from the table, then measure
// the texts. A limit can therefore fail after `out` has been filled, so its content counts only
// when the result is a success.
Result<void> read_value(const json::Value& value, RemoteFile& out, const json::Path& path) {
  // Counting before read_record refuses an oversized list before its hashes are copied into `out`.
  // A list of 65536 hashes passes and one of 65537 fails. A "chunks" that is not an array is left
  // for the table to judge.
  if (const json::Value* chunks = value.find("chunks");
      chunks && chunks->is_array() && chunks->as_array().size() > kMaxChunks) {
    return json::fail(path, "chunks holds more than " + std::to_string(kMaxChunks) + " hashes");
  }
  VL_CHECK(json::read_record(value, out, path, {.name = "RemoteFile"}, kRemoteFileFields));
  // An entry beyond these bounds is malformed: no sound server sends one, and kept it would be stored,
  // held in memory and quoted again and again.
  const auto too_long = [&](std::string_view key, std::size_t limit) {
    // Gives messages such as "hash longer than 256 bytes", using the JSON key and not the member
    // name.
    return json::fail(path, std::string(key) + " longer than " + std::to_string(limit) + " bytes");
  };
  // mtime is no id but shares their limit. The lists hold pointers, so the texts are measured in
  // place and not copied.
  const std::pair<std::string_view, const std::string*> ids[] = {
      {"fileId", &out.file_id}, {"mtime", &out.mtime}, {"scopeId", &out.scope_id}};
  for (const auto& [key, text] : ids) {
    if (text->size() > kMaxIdBytes) return too_long(key, kMaxIdBytes);
  }
  const std::pair<std::string_view, const std::optional<std::string>*> optional_ids[] = {
      {"hash", &out.hash}, {"actorSub", &out.actor_sub}, {"actorDevice", &out.actor_device}};
  for (const auto& [key, text] : optional_ids) {
    // The first test asks whether the optional holds a text; an absent one has nothing to measure.
    if (*text && (*text)->size() > kMaxIdBytes) return too_long(key, kMaxIdBytes);
  }
  if (out.path.size() > kMaxPathTextBytes) return too_long("path", kMaxPathTextBytes);
  // Measures the Base64 text as it arrived, not the smaller content it decodes to.
  if (out.inline_content && out.inline_content->size() > kMaxInlineTextBytes) {
    return too_long("inline", kMaxInlineTextBytes);
  }
  if (out.chunks) {
    // Needed besides the early count: an entry in array form has no "chunks" key to find, so its
    // list is first counted here.
    if (out.chunks->size() > kMaxChunks) {
      return json::fail(path, "chunks holds more than " + std::to_string(kMaxChunks) + " hashes");
    }
    for (const auto& chunk : *out.chunks) {
      // One overlong hash rejects the whole entry; the message names the list and not the position
      // in it.
      if (chunk.size() > kMaxIdBytes) return too_long("chunks", kMaxIdBytes);
    }
  }
  return {};
}

Result<void> read_value(const json::Value& value, FileVersion& out, const json::Path& path) {
  return json::read_record(value, out, path, {.name = "FileVersion"}, kFileVersionFields);
}

Result<RemoteFile> RemoteFile::from_json(std::string_view text) { return json::read_json<RemoteFile>(text); }

Result<RemoteFile> RemoteFile::from_value(const json::Value& value) { return json::read_from<RemoteFile>(value); }

Result<FileVersion> FileVersion::from_json(std::string_view text) { return json::read_json<FileVersion>(text); }

Result<FileVersion> FileVersion::from_value(const json::Value& value) {
  return json::read_from<FileVersion>(value);
}

Result<std::vector<FileVersion>> FileVersion::list_from_json(std::string_view text) {
  return json::read_json<std::vector<FileVersion>>(text);
}

Result<Kind> kind_from_value(const json::Value& value) { return json::read_from<Kind>(value); }

Result<std::optional<std::string>> opt_string_from_value(const json::Value& value) {
  return json::read_from<std::optional<std::string>>(value);
}

Result<std::optional<std::vector<std::string>>> opt_string_list_from_value(const json::Value& value) {
  return json::read_from<std::optional<std::vector<std::string>>>(value);
}

Result<std::vector<std::string>> string_list_from_value(const json::Value& value) {
  return json::read_from<std::vector<std::string>>(value);
}

void write_hash_list(std::string& out, const std::vector<std::string>& hashes) {
  json::write_string_array(out, hashes);
}

// Null and an empty list stay distinct: no list is written as null, a list without hashes as [].
void write_chunks_field(json::ObjectWriter& object, const std::optional<std::vector<std::string>>& chunks) {
  // key() writes the name and hands back the buffer, so exactly one value has to be appended
  // before the next member is begun.
  std::string& out = object.key("chunks");
  if (chunks) {
    write_hash_list(out, *chunks);
  } else {
    json::write_null(out);
  }
}

// Absence is written in two ways. hash, chunks, size and inline are left out when they hold
// nothing, while actorSub and actorDevice are always written, with null for none. Both forms read
// back as an empty optional, which keeps the round trip equal.
void RemoteFile::serialize(std::string& out) const {
  json::ObjectWriter o(out);
  json::write_entry_string(o, "fileId", file_id);
  json::write_entry_string(o, "path", path);
  json::write_entry_str(o, "kind", kind_name(kind));
  json::write_entry_u64(o, "version", version);
  if (hash) json::write_entry_string(o, "hash", *hash);
  // Because of this test the null branch of write_chunks_field is not reached from here; it serves
  // FileVersion.
  if (chunks) write_chunks_field(o, chunks);
  if (size) json::write_entry_u64(o, "size", *size);
  json::write_entry_string(o, "mtime", mtime);
  json::write_entry_bool(o, "deleted", deleted);
  json::write_entry_u64(o, "seq", seq);
  json::write_entry_string(o, "scopeId", scope_id);
  json::write_entry_opt_string(o, "actorSub", actor_sub);
  json::write_entry_opt_string(o, "actorDevice", actor_device);
  if (inline_content) json::write_entry_string(o, "inline", *inline_content);
  // Written just when true, since an entry without the member reads back as false.
  if (read_only) json::write_entry_bool(o, "readOnly", true);
  o.end();
}

std::string RemoteFile::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

// Each version gets its own ObjectWriter on the shared buffer, opened and ended inside the
// callback. Unlike a file entry, a version without a hash still carries "hash":null.
void FileVersion::serialize(const std::vector<FileVersion>& versions, std::string& out) {
  json::write_array(out, versions, [](std::string& buf, const FileVersion& v) {
    json::ObjectWriter o(buf);
    json::write_entry_u64(o, "version", v.version);
    json::write_entry_string(o, "op", v.op);
    json::write_entry_string(o, "path", v.path);
    json::write_entry_opt_string(o, "hash", v.hash);
    write_chunks_field(o, v.chunks);
    json::write_entry_opt_u64(o, "size", v.size);
    json::write_entry_string(o, "mtime", v.mtime);
    json::write_entry_opt_string(o, "actorSub", v.actor_sub);
    json::write_entry_opt_string(o, "actorDevice", v.actor_device);
    json::write_entry_string(o, "committedAt", v.committed_at);
    json::write_entry_bool(o, "pinned", v.pinned);
    o.end();
  });
}

std::string FileVersion::to_json(const std::vector<FileVersion>& versions) {
  std::string out;
  serialize(versions, out);
  return out;
}

}  // namespace wire
