#pragma once
// Strict reading of request bodies and the problem-details error body.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace devserver {

using json = nlohmann::ordered_json;

// A request that cannot be served as sent; becomes a problem reply with this status and code.
struct BadRequest : std::runtime_error {
  BadRequest(unsigned status, std::string code, const std::string& detail)
      : std::runtime_error(detail), status(status), code(std::move(code)) {}
  unsigned status;
  std::string code;
};

// Parses one JSON value; refuses invalid JSON and duplicated keys (BadRequest 400 "bad_json").
json parse_strict(std::string_view body);

// Field readers: throw BadRequest 400 "bad_request" naming the key when the type is wrong.
const json& require(const json& object, const char* key);
std::string get_string(const json& object, const char* key);
std::optional<std::string> opt_string(const json& object, const char* key);
const std::string* opt_string_ref(const json& object, const char* key);  // into `object`; null when absent
std::uint64_t get_u64(const json& object, const char* key);
std::optional<std::uint64_t> opt_u64(const json& object, const char* key);

// Appends `text` as a JSON string, byte for byte as json::dump with invalid UTF-8 replaced writes it, so that
// replies written as text read the same as those written from a json value.
void write_string(std::string& out, std::string_view text);

std::string problem_body(unsigned status, std::string_view code, std::string_view detail);
std::string_view status_title(unsigned status);

}  // namespace devserver
