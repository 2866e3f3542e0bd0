/*
 * Turns JSON text into a tree of Values and offers simple lookups on that tree. parse() deals with
 * an embedded NUL first, then runs FastParser, and hands the text to nlohmann's SAX parser with
 * Builder as its event sink when FastParser returns false. FastParser reports no reason for giving
 * up, so error texts for bad syntax and excess nesting come from the Builder path. Both paths
 * apply the same depth limit, array limits and choice of number type, so a change to one of these
 * rules has to be made in both.
 */
#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/bytes8.hpp"
#include "paths/utf8.hpp"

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

// Linear search, so with a repeated key the earliest member wins. The pointer leads into this
// object's own storage and is valid only until its members are changed or destroyed.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// The three integer types share one name, so an error text doesn't show which storage a literal
// ended up in.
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

  // In every event handler, true tells nlohmann to go on and false aborts the parse; a dropped
  // value therefore still returns true.
  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(number_integer_t i) { return add(Value::integer(i)); }
  bool number_unsigned(number_unsigned_t u) { return add(Value::unsigned_integer(u)); }
  bool number_float(number_float_t d, const string_t& text) {
    // nlohmann falls back to a double for integers that overflow 64 bits; keep those as integers.
    if (text.find_first_of(".eE") == string_t::npos) return add(Value::big_integer(text));
    // The literal's text decides, not its size: "1e3" is a Float, while "18446744073709551616" has
    // no '.', 'e' or 'E' and is kept as BigInt text.
    return add(Value::number(d));
  }
  // Skipping is tested first, so a dropped string is neither moved nor wrapped in a Value.
  bool string(string_t& s) { return skipping() || add(Value::string(std::move(s))); }
  bool binary(binary_t&) { return false; }  // never produced by the JSON lexer

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(string_t& k) {
    if (dropped_ > 0) return true;
    // The member goes in with a null value as a placeholder; the next value event fills it through
    // place(). Repeated keys each get a member of their own.
    stack_.back()->as_object().push_back(Member{std::move(k), Value()});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // Once the root is complete, any syntax error must concern what follows it. The position
    // counts bytes read, so one is taken off to get a zero-based offset: for "1 x" it is 3 and the
    // text says byte 2.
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
  // Stores the value as the root, the next array element or the value of the latest member, and
  // returns where it now lives, so that open() can push that address.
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
    // stack_.size() is the depth of the innermost kept container, the root being 1. With
    // array_depth 1 and array_items 2, the 3 in [[1,2,3]] is dropped, while the outer array may
    // grow freely. Passing this test also means that the stack isn't empty, which back() below
    // needs.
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
    // Dropped containers count too, so nesting is refused at the same depth whether or not the
    // content is kept.
    if (stack_.size() + dropped_ >= kMaxDepth) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    if (skipping()) {
      // From here until the matching close() everything is ignored; a counter is enough because
      // nothing inside needs an address.
      ++dropped_;
      return true;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    // Dropped containers sit inside the kept ones, so they close first; the stack is popped only
    // when none is left open.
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
  // The kept containers still open, outermost first, as pointers into root_. They stay valid
  // because an open container is the last element of its parent, and the parent can't grow and
  // reallocate until that child is closed.
  std::vector<Value*> stack_;
  // Set when the root scalar or the outermost container is finished; parse_error() uses it to tell
  // trailing data from bad syntax.
  bool done_ = false;
  std::string error_;
};

// The parser every document goes through first: one pass over the text, strings copied in runs. It
// accepts exactly what the reference parser below accepts and builds the same value; on anything it
// does not handle itself (every error, integers beyond 64 bits, numbers beyond a double's range) it
// gives up, and the reference parser reads the text again and says what is wrong.
class FastParser {
 public:
  FastParser(std::string_view text, const Limits& limits)
      : p_(text.data()), end_(text.data() + text.size()), limits_(limits) {}

  // Meant for one call per object, since p_ and depth_ aren't reset. On false the root must be
  // ignored: with trailing data it has already been filled.
  bool parse(Value& root) {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    if (!value(&root, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  // Bytes that stand for themselves inside a string: printable ASCII other than '"' and '\\'.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    // Entries from 0x80 up stay false, which sends those bytes to the UTF-8 check in string().
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `out` is null inside a dropped value: it is read and checked, and not kept. `kept` counts the open
  // containers that are kept.
  bool value(Value* out, std::size_t kept) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, kept);
      case '[': return array(out, kept);
      case '"': {
        if (!out) return string(nullptr);
        std::string text;
        if (!string(&text)) return false;
        *out = Value::string(std::move(text));
        return true;
      }
      case 't': return literal("true", out, Value::boolean(true));
      case 'f': return literal("false", out, Value::boolean(false));
      case 'n': return literal("null", out, Value());
      // Anything that can't start a value ends up here too and is refused by number(), including
      // the ']' in "[1,]".
      default: return number(out);
    }
  }

  // Compares a prefix only. "truex" passes here and fails in the caller, which finds 'x' where it
  // wants a separator, a closing bracket or the end.
  bool literal(std::string_view word, Value* out, Value made) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    if (out) *out = std::move(made);
    return true;
  }

  // Bounds the recursion of value(), array() and object(). The count is lowered only when a
  // container closes properly; a failure ends the whole parse, so it needs no unwinding.
  bool open() {
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    ++p_;
    return true;
  }

  bool array(Value* out, std::size_t kept) {
    if (!open()) return false;
    Array items;
    // kept counts the kept containers around this one, so kept + 1 is its own depth, the number
    // Builder::skipping() reads from its stack size.
    const bool limited = out && kept + 1 > limits_.array_depth;
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        Value* slot = nullptr;
        // Past the limit the slot stays null and the element is still checked in full. The pointer
        // is safe to pass down because items doesn't grow again until value() has returned.
        if (out && !(limited && items.size() >= limits_.array_items)) slot = &items.emplace_back();
        if (!value(slot, kept + 1)) return false;
        skip_space();
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ']') break;
        if (c != ',') return false;
      }
    }
    --depth_;
    if (out) *out = Value::array(std::move(items));
    return true;
  }

  bool object(Value* out, std::size_t kept) {
    if (!open()) return false;
    Object members;
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        skip_space();
        // Also reached after a comma, so a trailing comma as in {"a":1,} is refused here.
        if (p_ == end_ || *p_ != '"') return false;
        Value* slot = nullptr;
        if (out) {
          Member& member = members.emplace_back();
          if (!string(&member.key)) return false;
          slot = &member.value;
        } else if (!string(nullptr)) {
          return false;
        }
        skip_space();
        if (p_ == end_ || *p_++ != ':') return false;
        if (!value(slot, kept + 1)) return false;
        skip_space();
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == '}') break;
        if (c != ',') return false;
      }
    }
    --depth_;
    if (out) *out = Value::object(std::move(members));
    return true;
  }

  // Reads four hex digits and moves past them, "00e9" giving 233. Returns -1 when fewer than four
  // bytes are left or one isn't a hex digit.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return -1;
      unit = unit * 16 + d;
    }
    return unit;
  }

  // Encodes a code point in one to four bytes, the lead byte first: 0xE9 becomes C3 A9. Surrogates
  // are the caller's concern; escape() refuses lone ones and joins pairs before calling.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One escape after its backslash; its character is appended to `out` when there is one.
  bool escape(std::string* out) {
    if (p_ == end_) return false;
    char plain = 0;
    switch (*p_++) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        const int unit = hex4();
        // A low surrogate is valid only as the second half of a pair, so one that comes first is
        // refused.
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          const int low = hex4();
          // The lower bound also catches the -1 of a failed hex4().
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return true;
      }
      default: return false;
    }
    if (out) *out += plain;
    return true;
  }

  bool string(std::string* out) {
    ++p_;  // the opening quote
    for (;;) {
      // Bytes that need no decoding are gathered into a run and appended in one go; the run ends
      // at a quote, a backslash, a control character or the end of the text.
      const char* run = p_;
      while (p_ < end_) {
        while (end_ - p_ >= 8 && !bytes8::not_plain(bytes8::load(p_))) p_ += 8;
        if (p_ == end_) break;
        const auto c = static_cast<unsigned char>(*p_);
        if (kPlain[c]) {
          ++p_;
        } else if (c >= 0x80) {
          const std::size_t len = paths::utf8_sequence_length({p_, static_cast<std::size_t>(end_ - p_)});
          // A length of 0 means no valid UTF-8 sequence starts here.
          if (len == 0) return false;
          p_ += len;
        } else {
          break;
        }
      }
      if (out) out->append(run, static_cast<std::size_t>(p_ - run));
      // The text ended before a closing quote.
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || !escape(out)) return false;  // a control character, or a bad escape
    }
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number(Value* out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      // A leading zero stands alone: for "01" the number ends here and the caller trips over the
      // '1'.
      ++p_;
    } else if (*p_ < '1' || *p_ > '9' || !digits()) {
      return false;
    }
    const char* integer_end = p_;
    bool fraction = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      fraction = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      fraction = true;
    }
    if (fraction) {
      double d = 0;
      const auto [end, ec] = std::from_chars(start, p_, d);
      // An out-of-range result is left to the reference parser instead of being rounded or clamped
      // here.
      if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
      if (out) *out = Value::number(d);
      return true;
    }
    std::uint64_t magnitude = 0;
    const char* from = negative ? start + 1 : start;
    const auto [end, ec] = std::from_chars(from, integer_end, magnitude);
    if (ec != std::errc() || end != integer_end) return false;  // beyond 64 bits
    if (!negative) {
      if (out) *out = Value::unsigned_integer(magnitude);
      return true;
    }
    // The magnitude of the smallest signed 64-bit integer is one more than the largest positive
    // one, so it can't be converted and then negated; that case is picked out below. Anything
    // larger, such as -9223372036854775809, goes to the reference parser, which keeps it as text.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude > kMinMagnitude) return false;
    if (out) {
      *out = Value::integer(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(magnitude));
    }
    return true;
  }

  const char* p_;
  const char* end_;
  Limits limits_;
  // Unlike `kept`, which serves the array limits, this enforces kMaxDepth.
  std::size_t depth_ = 0;  // open containers, dropped ones included
};

}  // namespace


// The default limits drop nothing: no accepted array lies deeper than kMaxDepth.
Result<Value> parse(std::string_view text) { return parse(text, Limits{}); }

Result<Value> parse(std::string_view text, const Limits& limits) {
  // nlohmann's lexer takes a NUL byte for the end of the input. A NUL can never be part of a JSON text, so
  // parse what comes before it and call the NUL trailing data when that much is a whole value.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    // The part before the NUL holds no other NUL, so this recurses once. If that part is itself
    // invalid, its error is returned instead of the trailing-data one; its value is discarded
    // either way.
    VL_CHECK(parse(text.substr(0, nul), limits));
    return error::Error::invalid("trailing data after the JSON value at byte " + std::to_string(nul));
  }
  {
    Value fast;
    // On failure `fast` is thrown away and the text is read again from its first byte.
    if (FastParser(text, limits).parse(fast)) return fast;
  }
  Builder builder(limits);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {  // allocation failure; the SAX parser reports syntax itself
    return error::Error::invalid(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) {
    // The general text covers a handler that stopped the parse without setting an error.
    return error::Error::invalid(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take_root();
}

}  // namespace json
