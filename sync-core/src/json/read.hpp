#pragma once
// Strict record reading over a parsed Value. Every reader returns Result; a failure is an Invalid error
// whose text names the problem and, for nested values, where it sits ("files[2].kind: ...").
//
// Error texts (the reader's own wording):
//   missing field "kind"                     duplicate field "path"
//   invalid type: string, expected u64       invalid value: integer 70000, expected u16
//   invalid length 3, expected struct RemoteFile with 4 to 15 elements
//   unknown variant "File", expected one of "file", "dir", "symlink"
//   trailing data: array of 4 elements, expected struct ChunkRef with 3 elements
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "json/value.hpp"

namespace json {

// Where a value sits inside the document being read; a chain of stack frames, so that building it costs
// nothing unless an error text is made.
class Path {
 public:
  Path() = default;
  Path key(std::string_view key) const { return Path(this, key, 0); }
  Path index(std::size_t index) const { return Path(this, {}, index + 1); }
  std::string to_string() const;

 private:
  Path(const Path* parent, std::string_view key, std::size_t index) : parent_(parent), key_(key), index_(index) {}
  const Path* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;  // element index + 1; 0 for a key or the root
};

// An Invalid error: "<path>: <message>", or the message alone at the root.
error::Error fail(const Path& path, std::string_view message);
error::Error invalid_type(const Path& path, const Value& value, std::string_view expected);
// A text quoted as a JSON string, for error texts (control characters come out escaped); a long one is
// cut as error::excerpt cuts it.
std::string quote(std::string_view text);

// Scalar and container readers. null is accepted only by the optional form.
Result<void> read_value(const Value& value, std::string& out, const Path& path);
Result<void> read_value(const Value& value, bool& out, const Path& path);
Result<void> read_value(const Value& value, std::uint64_t& out, const Path& path);
Result<void> read_value(const Value& value, std::uint32_t& out, const Path& path);
Result<void> read_value(const Value& value, std::uint16_t& out, const Path& path);
Result<void> read_value(const Value& value, std::uint8_t& out, const Path& path);
Result<void> read_value(const Value& value, std::int32_t& out, const Path& path);

template <class T>
Result<void> read_value(const Value& value, std::optional<T>& out, const Path& path) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  VL_CHECK(read_value(value, inner, path));
  out = std::move(inner);
  return {};
}

template <class T>
Result<void> read_value(const Value& value, std::vector<T>& out, const Path& path) {
  if (!value.is_array()) return invalid_type(path, value, "an array");
  const Array& items = value.as_array();
  out.clear();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    T element{};
    VL_CHECK(read_value(items[i], element, path.index(i)));
    out.push_back(std::move(element));
  }
  return {};
}

// Reads a unit variant: a string naming it, or an object with exactly one member whose key names it and
// whose value is null. Returns the index of the name in `names`.
Result<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names, const Path& path);

// One field of a record: its key, whether it is required, and how its value is read into the record.
template <class T>
struct Field {
  std::string_view key;
  bool required;
  Result<void> (*read)(const Value&, T&, const Path&);
};

template <class>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Owner = C;
};

template <auto Member>
Result<void> read_member(const Value& value, typename MemberOf<decltype(Member)>::Owner& record, const Path& path) {
  return read_value(value, record.*Member, path);
}

template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Owner> required(std::string_view key) {
  return {key, true, &read_member<Member>};
}

// A field that may be absent: it keeps the record's default (an optional member's none included).
template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Owner> field(std::string_view key) {
  return {key, false, &read_member<Member>};
}

struct RecordShape {
  std::string_view name;             // as in "struct ChunkRef with 3 elements"
  bool array_form = true;            // whether a positional array is accepted
  bool long_array_is_trailing = false;  // an array with too many elements: trailing-data, not length, error
};

namespace detail {
std::string record_expectation(const RecordShape& shape, std::size_t min, std::size_t max);
error::Error duplicate_field(const Path& path, std::string_view key);
error::Error missing_field(const Path& path, std::string_view key);
error::Error bad_length(const Path& path, const RecordShape& shape, std::size_t got, std::size_t min,
                        std::size_t max);
}  // namespace detail

// An object read as a map from its keys to their values; a key given twice is refused.
template <class T>
Result<void> read_value(const Value& value, std::map<std::string, T>& out, const Path& path) {
  if (!value.is_object()) return invalid_type(path, value, "a map");
  out.clear();
  for (const Member& member : value.as_object()) {
    T element{};
    VL_CHECK(read_value(member.value, element, path.key(member.key)));
    if (!out.emplace(member.key, std::move(element)).second) return detail::duplicate_field(path, member.key);
  }
  return {};
}

// Reads a record from an object (keys in any order, unknown keys skipped, a known key twice refused,
// required fields checked after the object in table order) or, when the shape allows, from an array of the
// field values in table order (trailing optional fields may be left out).
template <class T, std::size_t N>
Result<void> read_record(const Value& value, T& out, const Path& path, const RecordShape& shape,
                         const Field<T> (&fields)[N]) {
  static_assert(N <= 64);
  if (value.is_object()) {
    std::uint64_t seen = 0;
    for (const Member& member : value.as_object()) {
      std::size_t i = 0;
      while (i < N && fields[i].key != member.key) ++i;
      if (i == N) continue;
      if (seen & (std::uint64_t{1} << i)) return detail::duplicate_field(path, fields[i].key);
      seen |= std::uint64_t{1} << i;
      VL_CHECK(fields[i].read(member.value, out, path.key(fields[i].key)));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !(seen & (std::uint64_t{1} << i))) return detail::missing_field(path, fields[i].key);
    }
    return {};
  }
  if (value.is_array() && shape.array_form) {
    std::size_t min = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required) min = i + 1;
    }
    const Array& items = value.as_array();
    if (items.size() < min || items.size() > N) return detail::bad_length(path, shape, items.size(), min, N);
    for (std::size_t i = 0; i < items.size(); ++i) {
      VL_CHECK(fields[i].read(items[i], out, path.key(fields[i].key)));
    }
    return {};
  }
  return invalid_type(path, value, "struct " + std::string(shape.name));
}

// Parses `text` and reads it with read_value(value, T&, path); the whole text must be one JSON value.
template <class T>
Result<T> read_json(std::string_view text) {
  Value value = VL_TRY(parse(text));
  T out{};
  VL_CHECK(read_value(value, out, Path()));
  return out;
}

// Reads a whole value as T.
template <class T>
Result<T> read_from(const Value& value) {
  T out{};
  VL_CHECK(read_value(value, out, Path()));
  return out;
}

}  // namespace json
