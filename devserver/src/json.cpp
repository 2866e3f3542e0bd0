/*
 * Turns request bodies into json values, reads typed fields out of them and writes strings and
 * error bodies for replies. parse_strict runs the engine's reader, then rebuilds its document as
 * an ordered json value, where a repeated key shows up. The field readers work on that value and
 * report a problem by throwing BadRequest. The opt_ readers treat null like an absent key, whereas
 * require counts null as present and leaves it to the caller's type check.
 */
#include "devserver/src/json.hpp"

#include "devserver/src/util.hpp"
#include "json/value.hpp"

#include <cstdlib>

namespace devserver {

namespace {

// The engine's parsed document as a json value; a key twice in one object is refused.
json from_document(const ::json::Value& v) {
  using Type = ::json::Value::Type;
  switch (v.type()) {
    case Type::Null: return nullptr;
    case Type::Bool: return v.as_bool();
    case Type::Int: return v.as_int();
    case Type::UInt: return v.as_uint();
    case Type::BigInt: return std::strtod(v.as_big_int().c_str(), nullptr);  // beyond 64 bits: a double, as ever
    case Type::Float: return v.as_float();
    case Type::String: return v.as_string();
    case Type::Array: {
      json out = json::array();
      auto& items = out.get_ref<json::array_t&>();
      items.reserve(v.as_array().size());
      // Recursion carries the duplicate check to each nested object.
      for (const ::json::Value& item : v.as_array()) items.push_back(from_document(item));
      return out;
    }
    case Type::Object: {
      json out = json::object();
      auto& members = out.get_ref<json::object_t&>();
      for (const ::json::Member& m : v.as_object()) {
        // The member's value is converted before the insertion is tried, so a duplicate inside it
        // is reported first. emplace leaves the existing member in place and returns it, which
        // gives the key for the message.
        if (auto [it, added] = members.emplace(m.key, from_document(m.value)); !added)
          throw BadRequest(400, "bad_json", "duplicate key \"" + it->first + "\"");
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// Read by the engine's JSON reader, which takes strings in runs: inline content is most of a commit's bytes.
json parse_strict(std::string_view body) {
  auto document = ::json::parse(body);
  if (!document.ok()) throw BadRequest(400, "bad_json", "malformed JSON: " + document.error().message());
  return from_document(document.value());
}

const json& require(const json& object, const char* key) {
  // find() on something that is no object returns end(), so without this check a body such as []
  // would be reported as a missing field.
  if (!object.is_object()) throw BadRequest(400, "bad_request", "the body is not a JSON object");
  auto it = object.find(key);
  if (it == object.end()) throw BadRequest(400, "bad_request", std::string("missing field \"") + key + "\"");
  // The reference points into `object` and lasts as long as that is neither changed nor destroyed.
  return *it;
}

std::string get_string(const json& object, const char* key) {
  const json& v = require(object, key);
  if (!v.is_string()) throw BadRequest(400, "bad_request", std::string("\"") + key + "\" must be a string");
  return v.get<std::string>();
}

std::optional<std::string> opt_string(const json& object, const char* key) {
  const std::string* text = opt_string_ref(object, key);
  if (!text) return std::nullopt;
  return *text;
}

const std::string* opt_string_ref(const json& object, const char* key) {
  if (!object.is_object()) throw BadRequest(400, "bad_request", "the body is not a JSON object");
  auto it = object.find(key);
  // Null and absent give the same answer; a value of another type is an error, not an absence.
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_string()) throw BadRequest(400, "bad_request", std::string("\"") + key + "\" must be a string");
  return &it->get_ref<const std::string&>();
}

// Scans once and copies the text between quotes when nothing in it needs changing: a/b takes that
// path, while a"b goes to the library for its escape.
void write_string(std::string& out, std::string_view text) {
  bool plain = true, ascii = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\') {
      plain = false;
      // `ascii` may be unsettled after this break, which does no harm: a text that is not plain
      // goes to the library either way.
      break;
    }
    ascii &= byte < 0x80;
  }
  // Texts that need escapes or replacements are rare (ids, paths and hashes need none): the library writes them.
  if (!plain || (!ascii && !valid_utf8(text))) {
    // With ensure_ascii false the library leaves valid non-ASCII characters as they are, like the
    // direct path below.
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::uint64_t get_u64(const json& object, const char* key) {
  const json& v = require(object, key);
  // Tests how the number is stored, not its value, so a negative number or a float is refused
  // instead of being converted.
  if (!v.is_number_unsigned())
    throw BadRequest(400, "bad_request", std::string("\"") + key + "\" must be an unsigned integer");
  return v.get<std::uint64_t>();
}

std::optional<std::uint64_t> opt_u64(const json& object, const char* key) {
  if (!object.is_object()) throw BadRequest(400, "bad_request", "the body is not a JSON object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned())
    throw BadRequest(400, "bad_request", std::string("\"") + key + "\" must be an unsigned integer");
  return it->get<std::uint64_t>();
}

std::string_view status_title(unsigned status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Meant for error statuses: 418 gives "Client Error" and 504 gives "Server Error".
    default: return status < 500 ? "Client Error" : "Server Error";
  }
}

std::string problem_body(unsigned status, std::string_view code, std::string_view detail) {
  json p;
  p["type"] = "about:blank";
  p["title"] = std::string(status_title(status));
  p["status"] = status;
  p["detail"] = std::string(detail);
  // An empty code leaves the member out instead of sending an empty string.
  if (!code.empty()) p["code"] = std::string(code);
  // `detail` may quote text from the request; the library's default handling would throw on
  // invalid UTF-8 while the error reply is being built.
  return p.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace devserver
