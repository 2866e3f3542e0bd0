#pragma once
// A parsed JSON document: members kept in input order (duplicates included, so that each record reader
// decides what a repeated key means), integers kept exact over the signed and unsigned 64-bit ranges.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/result.hpp"

namespace json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// The deepest nesting of arrays and objects that parse() accepts.
inline constexpr std::size_t kMaxDepth = 128;

class Value {
 public:
  enum class Type : std::uint8_t {
    Null,
    Bool,
    Int,     // a negative integer (or "-0") within the signed 64-bit range
    UInt,    // a non-negative integer within the unsigned 64-bit range
    BigInt,  // an integer literal outside both ranges; kept as its text
    Float,   // a number with a fraction or an exponent
    String,
    Array,
    Object,
  };

  struct BigIntText {
    std::string text;
  };

  Value();
  static Value null();
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value unsigned_integer(std::uint64_t u);
  static Value big_integer(std::string text);
  static Value number(double d);
  static Value string(std::string s);
  static Value array();
  static Value array(Array items);
  static Value object();
  static Value object(Object members);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; each requires the matching type().
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  const std::string& as_big_int() const { return std::get<BigIntText>(data_).text; }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The first member named `key` of an object; nullptr when there is none or this is not an object.
  const Value* find(std::string_view key) const;

  // "null", "boolean", "integer", "number", "string", "array" or "object", for error texts.
  std::string_view type_name() const;

 private:
  template <class T>
  explicit Value(std::in_place_type_t<T>, T v);

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, BigIntText, double, std::string, Array, Object>
      data_;
};

struct Member {
  std::string key;
  Value value;
};

// Defined here, where Member is complete: building or destroying a Value needs it.
inline Value::Value() = default;
template <class T>
inline Value::Value(std::in_place_type_t<T>, T v) : data_(std::in_place_type<T>, std::move(v)) {}
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { return Value(std::in_place_type<bool>, b); }
inline Value Value::integer(std::int64_t i) { return Value(std::in_place_type<std::int64_t>, i); }
inline Value Value::unsigned_integer(std::uint64_t u) { return Value(std::in_place_type<std::uint64_t>, u); }
inline Value Value::big_integer(std::string text) {
  return Value(std::in_place_type<BigIntText>, BigIntText{std::move(text)});
}
inline Value Value::number(double d) { return Value(std::in_place_type<double>, d); }
inline Value Value::string(std::string s) { return Value(std::in_place_type<std::string>, std::move(s)); }

// Parses exactly one JSON value (RFC 8259, UTF-8; a leading byte order mark is ignored) followed by nothing
// but white space. Fails with an Invalid error whose text says what is wrong: bad syntax with its position,
// trailing data, or nesting deeper than kMaxDepth.
Result<Value> parse(std::string_view text);

// How much of a document parse() keeps: an array nested more than `array_depth` levels deep keeps its first
// `array_items` elements; those beyond are read and dropped, so that an outsider's long list inside a
// record costs no memory (a reader that allows fewer sees that the list was too long).
struct Limits {
  std::size_t array_depth = kMaxDepth;
  std::size_t array_items = SIZE_MAX;
};
Result<Value> parse(std::string_view text, const Limits& limits);

}  // namespace json
