#pragma once
// JSON form of hash::ChunkRef: {"hash":...,"offset":...,"length":...}, or the array [hash, offset, length].
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "hash/chunk_ref.hpp"
#include "json/read.hpp"

namespace json {

void write_chunk_ref(std::string& out, const hash::ChunkRef& chunk);
// "[" then the chunk objects separated by ",", then "]".
void write_chunk_array(std::string& out, const std::vector<hash::ChunkRef>& chunks);

Result<hash::ChunkRef> chunk_ref_from_json(std::string_view text);
// A JSON array of chunk records (the inverse of write_chunk_array).
Result<std::vector<hash::ChunkRef>> chunk_array_from_json(std::string_view text);

}  // namespace json

namespace hash {
// Found by argument-dependent lookup from the generic readers.
Result<void> read_value(const json::Value& value, ChunkRef& out, const json::Path& path);
}  // namespace hash
