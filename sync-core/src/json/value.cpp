#include "json/value.hpp"

#include <nlohmann/json.hpp>

namespace json {

Value Value::array() { return array(Array()); }

Value Value::object() { return object(Object()); }

Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string_view Value::type_name() const {
  switch (type()) {
    case Type::Null: return "null";
    case Type::Bool: return "boolean";
    case Type::Int:
    case Type::UInt:
    case Type::BigInt: return "integer";
    case Type::Float: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "value";
}

namespace {

// Builds a Value from nlohmann's SAX events. Containers being filled are kept on an explicit stack, so
// neither parsing nor building recurses.
class Builder {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(number_integer_t i) { return add(Value::integer(i)); }
  bool number_unsigned(number_unsigned_t u) { return add(Value::unsigned_integer(u)); }
  bool number_float(number_float_t d, const string_t& text) {
    // nlohmann falls back to a double for integers that overflow 64 bits; keep those as integers.
    if (text.find_first_of(".eE") == string_t::npos) return add(Value::big_integer(text));
    return add(Value::number(d));
  }
  bool string(string_t& s) { return skipping() || add(Value::string(std::move(s))); }
  bool binary(binary_t&) { return false; }  // never produced by the JSON lexer

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(string_t& k) {
    if (dropped_ > 0) return true;
    stack_.back()->as_object().push_back(Member{std::move(k), Value()});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (done_) {
      error_ = "trailing data after the JSON value at byte " + std::to_string(position > 0 ? position - 1 : 0);
      return false;
    }
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep its position and reason.
    if (auto tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != std::string::npos) {
      what.erase(0, tag_end + 2);
    }
    error_ = "invalid JSON: " + what;
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      top->as_array().push_back(std::move(v));
      return &top->as_array().back();
    }
    Value& slot = top->as_object().back().value;
    slot = std::move(v);
    return &slot;
  }

  // Inside a dropped element, or at an array that is full: the value is read and not kept.
  bool skipping() const {
    if (dropped_ > 0) return true;
    if (stack_.size() <= limits_.array_depth) return false;
    const Value* top = stack_.back();
    return top->is_array() && top->as_array().size() >= limits_.array_items;
  }

  bool add(Value v) {
    if (skipping()) return true;
    place(std::move(v));
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool open(Value container) {
    if (stack_.size() + dropped_ >= kMaxDepth) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    if (skipping()) {
      ++dropped_;
      return true;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    if (dropped_ > 0) {
      --dropped_;
      return true;
    }
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  Limits limits_;
  std::size_t dropped_ = 0;  // depth inside a dropped container
  Value root_;
  std::vector<Value*> stack_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text) { return parse(text, Limits{}); }

Result<Value> parse(std::string_view text, const Limits& limits) {
  // nlohmann's lexer takes a NUL byte for the end of the input. A NUL can never be part of a JSON text, so
  // parse what comes before it and call the NUL trailing data when that much is a whole value.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    VL_CHECK(parse(text.substr(0, nul), limits));
    return error::Error::invalid("trailing data after the JSON value at byte " + std::to_string(nul));
  }
  Builder builder(limits);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {  // allocation failure; the SAX parser reports syntax itself
    return error::Error::invalid(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) {
    return error::Error::invalid(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take_root();
}

}  // namespace json
