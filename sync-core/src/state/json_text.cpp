#include "state/json_text.hpp"

#include <nlohmann/json.hpp>

namespace state {

std::string chunk_list_json(const std::vector<std::string>& chunks) {
  // Chunk hashes are hex texts; replacing bad UTF-8 keeps writing infallible for anything else.
  return nlohmann::json(chunks).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<std::string>> parse_chunk_list(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace state
