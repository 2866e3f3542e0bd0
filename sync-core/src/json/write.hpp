#pragma once
// Compact JSON writing: no white space, members in the order the caller writes them, the standard escapes
// only, integers in plain decimal and doubles in their shortest round-trip form. Nothing here can fail:
// everything appends to an in-memory buffer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

// A JSON string: '"' and '\' behind a backslash; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r;
// the other characters below U+0020 as \u00xx (lower-case hex); every other byte (U+007F, "/" and all
// non-ASCII UTF-8) copied unchanged.
void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
// The shortest digits that read back to the same double; plain notation when the power of ten of the
// first digit lies in [-5, 15] (integral values get ".0"), else d[.ddd]e(+|-)x. NaN and infinities: null.
void write_f64(std::string& out, double value);
void write_bool(std::string& out, bool value);
void write_null(std::string& out);

// An object being written: appends "{" when made and "}" on end(); remembers whether a member was written
// so that members are separated by exactly one comma.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the separator and "key": and returns the buffer for the value.
  std::string& key(std::string_view key);
  void end() { out_ += '}'; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool has_member_ = false;
};

// "[" then the elements, each written by write_element(out, element), separated by ",", then "]".
template <class List, class Writer>
void write_array(std::string& out, const List& list, Writer&& write_element) {
  out += '[';
  bool first = true;
  for (const auto& element : list) {
    if (!first) out += ',';
    first = false;
    write_element(out, element);
  }
  out += ']';
}

void write_string_array(std::string& out, const std::vector<std::string>& texts);

// Member writers.
void write_entry_string(ObjectWriter& object, std::string_view key, std::string_view value);
void write_entry_str(ObjectWriter& object, std::string_view key, std::string_view value);
void write_entry_opt_string(ObjectWriter& object, std::string_view key, const std::optional<std::string>& value);
void write_entry_bool(ObjectWriter& object, std::string_view key, bool value);
void write_entry_u64(ObjectWriter& object, std::string_view key, std::uint64_t value);
void write_entry_i64(ObjectWriter& object, std::string_view key, std::int64_t value);
void write_entry_opt_u64(ObjectWriter& object, std::string_view key, std::optional<std::uint64_t> value);
void write_entry_opt_f64(ObjectWriter& object, std::string_view key, std::optional<double> value);
void write_entry_string_list(ObjectWriter& object, std::string_view key, const std::vector<std::string>& values);

// A list member whose elements are records: write_element(out, element) writes one element. The item,
// change, move, cross-namespace move and path-error lists of the engine interface are written with it.
template <class List, class Writer>
void write_entry_list(ObjectWriter& object, std::string_view key, const List& list, Writer&& write_element) {
  write_array(object.key(key), list, std::forward<Writer>(write_element));
}

// Signed nanoseconds since the epoch as seconds: the whole seconds plus the remaining nanoseconds divided by
// 1e9, so that 1700000000250000000 ns reads 1700000000.25.
double seconds_from_nanos(std::int64_t nanos);

}  // namespace json
