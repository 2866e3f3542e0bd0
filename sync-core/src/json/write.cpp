/*
 * Appends JSON text to a string owned by the caller, without clearing what is already there. The
 * scalar writers do the formatting; the entry functions call ObjectWriter::key(), which puts down
 * the separator, key and colon, and then write one value into the buffer it returns. None of them
 * reports an error: an empty optional or a non-finite double is written as null.
 */
#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/bytes8.hpp"

namespace json {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time while none of them needs an escape (a control character, '"' or '\\').
    while (i + 8 <= text.size() && !bytes8::needs_escape(bytes8::load(text.data() + i))) i += 8;
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text is neither escaped nor checked here.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the pending run, then starts the next one after the escaped byte: for a"b this writes
    // a, then \", and leaves b for the final append.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

void write_u64(std::string& out, std::uint64_t value) {
  // The longest value has 20 digits, so to_chars can't run out of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void write_i64(std::string& out, std::int64_t value) {
  // At most 19 digits and a sign, so this always fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void write_f64(std::string& out, double value) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  // Taking the sign from the text also keeps that of negative zero, which comes out as -0.0.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  digits += sci[0];
  // Without a fraction, as in "5e+00", 'e' is at index 1 and there is no "." to skip. "1.25e+02"
  // gives digits "125" and exponent 2.
  if (e > 1) digits.append(sci.substr(2, e - 2));  // skip the "."
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Trailing zeros can only come from a value of zero ("0e+00"); the others are already shortest.
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // Exponents from -5 to 15 are written in plain decimal: 1e-5 as 0.00001 and 1e15 as
  // 1000000000000000.0, but 1e16 as 1e+16.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      // The first digit belongs at decimal place -exponent, so one zero fewer goes before it:
      // 1.5e-03 becomes 0.0015.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        // The ".0" makes parse() read the number back as a Float and not as an integer: 1.2e+03
        // becomes 1200.0.
        out += ".0";
      } else {
        // The digits continue past the decimal point: 1.2345e+02 has three integer digits and
        // becomes 123.45.
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len, std::string::npos);
      }
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  // Writing the exponent as an integer drops the zero padding of to_chars, so 1.5e-07 becomes
  // 1.5e-7.
  write_i64(out, exponent < 0 ? -exponent : exponent);
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_null(std::string& out) { out += "null"; }

// Puts a comma before every member but the first. The caller must append exactly one value to the
// returned buffer before the next key; repeated keys aren't detected.
std::string& ObjectWriter::key(std::string_view key) {
  if (has_member_) out_ += ',';
  has_member_ = true;
  write_string(out_, key);
  out_ += ':';
  return out_;
}

void write_string_array(std::string& out, const std::vector<std::string>& texts) {
  write_array(out, texts, [](std::string& o, const std::string& t) { write_string(o, t); });
}

void write_entry_string(ObjectWriter& object, std::string_view key, std::string_view value) {
  write_string(object.key(key), value);
}

void write_entry_str(ObjectWriter& object, std::string_view key, std::string_view value) {
  write_string(object.key(key), value);
}

// An empty optional keeps its key and gets null, which the optional form of read_value turns back
// into none.
void write_entry_opt_string(ObjectWriter& object, std::string_view key, const std::optional<std::string>& value) {
  std::string& out = object.key(key);
  if (value) {
    write_string(out, *value);
  } else {
    write_null(out);
  }
}

void write_entry_bool(ObjectWriter& object, std::string_view key, bool value) { write_bool(object.key(key), value); }

void write_entry_u64(ObjectWriter& object, std::string_view key, std::uint64_t value) {
  write_u64(object.key(key), value);
}

void write_entry_i64(ObjectWriter& object, std::string_view key, std::int64_t value) {
  write_i64(object.key(key), value);
}

void write_entry_opt_u64(ObjectWriter& object, std::string_view key, std::optional<std::uint64_t> value) {
  std::string& out = object.key(key);
  if (value) {
    write_u64(out, *value);
  } else {
    write_null(out);
  }
}

// A NaN or infinity also comes out as null, so a reader can't tell it from an empty optional.
void write_entry_opt_f64(ObjectWriter& object, std::string_view key, std::optional<double> value) {
  std::string& out = object.key(key);
  if (value) {
    write_f64(out, *value);
  } else {
    write_null(out);
  }
}

void write_entry_string_list(ObjectWriter& object, std::string_view key, const std::vector<std::string>& values) {
  write_string_array(object.key(key), values);
}

double seconds_from_nanos(std::int64_t nanos) {
  // The whole seconds are exact in a double; only the fraction is rounded, once, when the two are added.
  // Converting the whole count first would round it to a multiple of 256 ns.
  const std::int64_t whole = nanos / 1'000'000'000;
  // The remainder takes the sign of nanos, so negative counts add up correctly: -1500000000 gives
  // -1 and -0.5, hence -1.5.
  const std::int64_t rest = nanos % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

}  // namespace json
