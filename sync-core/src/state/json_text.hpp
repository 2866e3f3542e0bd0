#pragma once
// The JSON texts the state store writes and reads itself: a chunk list is an array of hash strings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace state {

std::string chunk_list_json(const std::vector<std::string>& chunks);
// The whole text must be one array of strings (surrounding white space allowed); anything else is none.
std::optional<std::vector<std::string>> parse_chunk_list(std::string_view text);

}  // namespace state
