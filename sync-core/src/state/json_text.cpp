/*
 * Turns a list of chunk strings into JSON array text and back, with none for text that does not
 * read.
 */
#include "state/json_text.hpp"

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace state {

std::string chunk_list_json(const std::vector<std::string>& chunks) {
  std::string out;
  json::write_string_array(out, chunks);
  return out;
}

std::optional<std::vector<std::string>> parse_chunk_list(std::string_view text) {
  Result<json::Value> value = json::parse(text);
  if (!value.ok()) return std::nullopt;
  std::vector<std::string> chunks;
  if (!json::read_value(*value, chunks, json::Path()).ok()) return std::nullopt;
  // An empty array gives an empty list, not none.
  return chunks;
}

}  // namespace state
