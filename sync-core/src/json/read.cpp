/*
 * Converts parsed JSON values to C++ types and builds the error texts for values that do not fit.
 * Each reader checks the value's type and range before it assigns its output, and reports a
 * mismatch through fail, which puts the location in front of the message. That location comes from
 * a chain of Path nodes linked to their parents, and it is turned into text only when an error is
 * built. The detail functions word the errors about whole records.
 */
#include "json/read.hpp"

#include <limits>

#include "json/write.hpp"

namespace json {

// Walks from this node up to the root and then prints in reverse, so key "a", index 2 and key "b"
// give a[2].b. The parents are held by raw pointer and must still be alive when this runs.
std::string Path::to_string() const {
  std::vector<const Path*> chain;
  // The root has no parent and is left out, so its own text is empty.
  for (const Path* p = this; p && p->parent_; p = p->parent_) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path& p = **it;
    // index_ holds the array position plus one, which leaves 0 to mark a key: a stored 3 prints as
    // [2].
    if (p.index_ > 0) {
      out += '[';
      out += std::to_string(p.index_ - 1);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += p.key_;
    }
  }
  return out;
}

error::Error fail(const Path& path, std::string_view message) {
  std::string where = path.to_string();
  // At the root there is no location to name, so the message stands without the ": " prefix.
  if (where.empty()) return error::Error::invalid(std::string(message));
  where += ": ";
  where += message;
  return error::Error::invalid(std::move(where));
}

error::Error invalid_type(const Path& path, const Value& value, std::string_view expected) {
  std::string message = "invalid type: ";
  message += value.type_name();
  message += ", expected ";
  message += expected;
  return fail(path, message);
}

// Writes the text as a JSON string, so quotes and control characters in the input arrive escaped
// in the message. When only the head is shown, the byte count that follows is that of the full
// text.
std::string quote(std::string_view text) {
  std::string out;
  const std::string_view head = error::excerpt_head(text);
  write_string(out, head);
  if (head.size() < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

Result<void> read_value(const Value& value, std::string& out, const Path& path) {
  if (!value.is_string()) return invalid_type(path, value, "a string");
  out = value.as_string();
  return {};
}

Result<void> read_value(const Value& value, bool& out, const Path& path) {
  if (!value.is_bool()) return invalid_type(path, value, "a boolean");
  out = value.as_bool();
  return {};
}

namespace {

// An unsigned integer no larger than `max`; `name` is the expectation used in error texts.
Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view name, const Path& path) {
  switch (value.type()) {
    case Value::Type::UInt:
      // For u8 the limit is 255, so 255 is returned and 256 fails here, before the caller narrows
      // the result.
      if (value.as_uint() > max) {
        return fail(path, "invalid value: integer " + std::to_string(value.as_uint()) + ", expected " +
                              std::string(name));
      }
      return value.as_uint();
    case Value::Type::Int:
      // Zero is the one value of this type that fits an unsigned target; others are refused.
      if (value.as_int() == 0) return std::uint64_t{0};  // "-0"
      return fail(path, "invalid value: integer " + std::to_string(value.as_int()) + ", expected " +
                            std::string(name));
    case Value::Type::BigInt:
      return fail(path, "invalid value: integer out of range, expected " + std::string(name));
    case Value::Type::Float:
      // The number's form decides, not its value: 1.0 and 1e2 are refused although they are whole.
      return fail(path, "invalid type: number with a fraction or an exponent, expected " + std::string(name));
    default:
      return invalid_type(path, value, name);
  }
}

}  // namespace

Result<void> read_value(const Value& value, std::uint64_t& out, const Path& path) {
  out = VL_TRY(read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64", path));
  return {};
}

Result<void> read_value(const Value& value, std::uint32_t& out, const Path& path) {
  // The limit passed to read_unsigned makes this cast lossless; the u16 and u8 readers rely on the
  // same step.
  out = static_cast<std::uint32_t>(VL_TRY(read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32", path)));
  return {};
}

Result<void> read_value(const Value& value, std::uint16_t& out, const Path& path) {
  out = static_cast<std::uint16_t>(VL_TRY(read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16", path)));
  return {};
}

Result<void> read_value(const Value& value, std::uint8_t& out, const Path& path) {
  out = static_cast<std::uint8_t>(VL_TRY(read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8", path)));
  return {};
}

Result<void> read_value(const Value& value, std::int32_t& out, const Path& path) {
  constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
  switch (value.type()) {
    case Value::Type::Int:
      // Only the lower bound is tested, since positive integers are expected as UInt and are
      // checked against the upper bound in the next case.
      if (value.as_int() < low) return fail(path, "invalid value: integer " + std::to_string(value.as_int()) + ", expected i32");
      out = static_cast<std::int32_t>(value.as_int());
      return {};
    case Value::Type::UInt:
      // The bound is cast to unsigned so that both sides have the same type; 2147483647 passes and
      // 2147483648 fails.
      if (value.as_uint() > static_cast<std::uint64_t>(high)) {
        return fail(path, "invalid value: integer " + std::to_string(value.as_uint()) + ", expected i32");
      }
      out = static_cast<std::int32_t>(value.as_uint());
      return {};
    case Value::Type::BigInt:
      return fail(path, "invalid value: integer out of range, expected i32");
    case Value::Type::Float:
      return fail(path, "invalid type: number with a fraction or an exponent, expected i32");
    default:
      return invalid_type(path, value, "i32");
  }
}

namespace {

std::string one_of(std::span<const std::string_view> names) {
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(names[i]);
  }
  return out;
}

// Compares exactly, including case, and returns the position of the first match. On failure the
// message lists all the accepted names.
Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names, const Path& path) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail(path, "unknown variant " + quote(name) + ", " + one_of(names));
}

}  // namespace

// Accepts a variant either as its bare name or as an object with that name as its single key and
// null as the value: "x" and {"x":null} give the same index. The index refers to names, so the
// caller's list must be in the order it expects back.
Result<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names, const Path& path) {
  if (value.is_string()) return variant_index(value.as_string(), names, path);
  if (value.is_object()) {
    const Object& members = value.as_object();
    // An empty object names no variant and one with several members is ambiguous, so both are
    // refused before members[0] is read.
    if (members.size() != 1) {
      return fail(path, "invalid length " + std::to_string(members.size()) +
                            ", expected an object with exactly one member naming a variant");
    }
    std::size_t index = VL_TRY(variant_index(members[0].key, names, path));
    // The name has already matched, so this error is located one level deeper, at the member,
    // while an unknown name is reported at the object itself.
    if (!members[0].value.is_null()) return invalid_type(path.key(names[index]), members[0].value, "null");
    return index;
  }
  return invalid_type(path, value, "a variant name");
}

namespace detail {

// Gives a range only when the bounds differ: 2 and 3 read "with 2 to 3 elements", while 1 and 1
// read "with 1 element".
std::string record_expectation(const RecordShape& shape, std::size_t min, std::size_t max) {
  std::string out = "struct ";
  out += shape.name;
  out += " with ";
  if (min != max) {
    out += std::to_string(min);
    out += " to ";
  }
  out += std::to_string(max);
  out += max == 1 ? " element" : " elements";
  return out;
}

error::Error duplicate_field(const Path& path, std::string_view key) {
  return fail(path, "duplicate field " + quote(key));
}

error::Error missing_field(const Path& path, std::string_view key) {
  return fail(path, "missing field " + quote(key));
}

error::Error bad_length(const Path& path, const RecordShape& shape, std::size_t got, std::size_t min,
                        std::size_t max) {
  std::string expectation = record_expectation(shape, min, max);
  // Only an array that is too long can count as trailing data. For a record of exactly 3 elements
  // with the flag set, 4 elements take this branch and 2 fall through to the invalid length below.
  if (got > max && shape.long_array_is_trailing) {
    return fail(path, "trailing data: array of " + std::to_string(got) + " elements, expected " + expectation);
  }
  return fail(path, "invalid length " + std::to_string(got) + ", expected " + expectation);
}

}  // namespace detail

}  // namespace json
