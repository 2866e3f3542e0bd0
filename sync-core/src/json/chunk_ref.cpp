/*
 * Writes chunk references as JSON and reads them back, singly or as an array. Writing goes entry
 * by entry through ObjectWriter; reading goes from read_json to read_value, which hands the field
 * table to the generic record reader.
 */
#include "json/chunk_ref.hpp"

#include "json/write.hpp"

namespace hash {

namespace {
// All three are required, and their order matches the array form.
constexpr json::Field<ChunkRef> kChunkRefFields[] = {
    json::required<&ChunkRef::hash>("hash"),
    json::required<&ChunkRef::offset>("offset"),
    json::required<&ChunkRef::length>("length"),
};
}  // namespace

Result<void> read_value(const json::Value& value, ChunkRef& out, const json::Path& path) {
  // With this flag an array of four elements is reported as trailing data, not as an invalid
  // length.
  return json::read_record(value, out, path, {.name = "ChunkRef", .long_array_is_trailing = true}, kChunkRefFields);
}

}  // namespace hash

namespace json {

void write_chunk_ref(std::string& out, const hash::ChunkRef& chunk) {
  ObjectWriter o(out);
  write_entry_string(o, "hash", chunk.hash);
  write_entry_u64(o, "offset", chunk.offset);
  write_entry_u64(o, "length", chunk.length);
  o.end();
}

void write_chunk_array(std::string& out, const std::vector<hash::ChunkRef>& chunks) {
  write_array(out, chunks, [](std::string& buf, const hash::ChunkRef& c) { write_chunk_ref(buf, c); });
}

Result<hash::ChunkRef> chunk_ref_from_json(std::string_view text) { return read_json<hash::ChunkRef>(text); }

Result<std::vector<hash::ChunkRef>> chunk_array_from_json(std::string_view text) {
  return read_json<std::vector<hash::ChunkRef>>(text);
}

}  // namespace json
