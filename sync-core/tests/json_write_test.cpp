/*
 * Compares the exact text that the JSON writers append to a std::string. Strings and doubles are
 * tested on their own first, then the object and array writers that build on them. The writers add
 * to the end of the caller's buffer and do not clear it, so a test that reuses one must clear it
 * or expect the joined text. An object is complete only after end().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/write.hpp"

namespace {

std::string f64(double d) {
  std::string out;
  json::write_f64(out, d);
  return out;
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  json::write_string(out, std::string_view("q\"b\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9 \0", 17));
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9 \\u0000\"");
  out.clear();
  json::write_string(out, "");
  EXPECT_EQ(out, "\"\"");
}

// Integral values keep ".0". Plain digits run up to 9999999999999998.0 and down to 0.00001; 1e16
// and 9.99e-6 already take an exponent. NaN and the infinities become null.
TEST(JsonWrite, DoubleLayout) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {100.0, "100.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {9.99e-6, "9.99e-6"},
      {-1e-9, "-1e-9"},
      {1e-6, "1e-6"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1766000000.1234567, "1766000000.1234567"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64(c.value), c.text) << c.text;
}

TEST(JsonWrite, SecondsFromNanos) {
  // Whole seconds plus the remainder: the text is the shortest that reads back as the nearest double of the
  // exact value (converting the whole count first gave 1700000000.2499998).
  const std::pair<std::int64_t, std::string> cases[] = {
      {1'700'000'000'250'000'000, "1700000000.25"},
      {1'700'000'000'000'000'000, "1700000000.0"},
      {1'766'000'000'123'456'789, "1766000000.1234567"},
      {-1'700'000'000'250'000'000, "-1700000000.25"},
      {1'500'000'000, "1.5"},
      {0, "0.0"},
      {-1, "-1e-9"},
  };
  // Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so the fraction .123456789 comes back
  // as .1234567.
  for (const auto& [nanos, text] : cases) EXPECT_EQ(f64(json::seconds_from_nanos(nanos)), text) << nanos;
}

TEST(JsonWrite, MemberWritersAndSeparators) {
  std::string out;
  json::ObjectWriter o(out);
  json::write_entry_string(o, "a", "x");
  json::write_entry_str(o, "b", "y\n");
  json::write_entry_opt_string(o, "c", std::nullopt);
  json::write_entry_opt_string(o, "d", std::string());
  json::write_entry_bool(o, "e", true);
  // The largest 64-bit value must appear digit for digit, which a detour through a double would
  // lose.
  json::write_entry_u64(o, "f", 18446744073709551615u);
  json::write_entry_opt_u64(o, "g", std::nullopt);
  json::write_entry_opt_u64(o, "h", 0);
  json::write_entry_opt_f64(o, "i", std::nullopt);
  // A present NaN gives null just as an absent value does, so a reader cannot tell the two apart.
  json::write_entry_opt_f64(o, "j", std::nan(""));
  json::write_entry_opt_f64(o, "k", 2.0);
  json::write_entry_string_list(o, "l", {});
  json::write_entry_string_list(o, "m", {"p", "q"});
  std::vector<std::pair<std::string, std::string>> moves = {{"a", "b"}, {"c", "d"}};
  // The callback writes one element into the shared buffer and must close its own object; the
  // brackets and commas between elements come from write_entry_list.
  json::write_entry_list(o, "n", moves, [](std::string& buf, const auto& mv) {
    json::ObjectWriter mo(buf);
    json::write_entry_string(mo, "from", mv.first);
    json::write_entry_string(mo, "to", mv.second);
    mo.end();
  });
  json::write_entry_i64(o, "o", -3);
  o.end();
  EXPECT_EQ(out,
            R"({"a":"x","b":"y\n","c":null,"d":"","e":true,"f":18446744073709551615,"g":null,"h":0,"i":null,)"
            R"("j":null,"k":2.0,"l":[],"m":["p","q"],"n":[{"from":"a","to":"b"},{"from":"c","to":"d"}],"o":-3})");
}

TEST(JsonWrite, EmptyObjectAndArray) {
  std::string out;
  json::ObjectWriter o(out);
  o.end();
  // The array lands directly behind the object, with no separator, and the callback has no element
  // to run for.
  json::write_array(out, std::vector<int>{}, [](std::string&, int) {});
  EXPECT_EQ(out, "{}[]");
}

}  // namespace
