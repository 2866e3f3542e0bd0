/*
 * Checks json::parse by what it keeps and what it refuses. Accepted texts are read back through
 * the typed accessors of Value, to show that integers, member order and decoded strings survive
 * exactly. Refused texts are matched by message, either in full or by the prefix that separates
 * malformed JSON from extra data after a finished value. Nesting depth and optional item limits
 * are tested at their edges, and strings from json::write_string make the round trip.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "json/value.hpp"
#include "json/write.hpp"

using json::Value;

namespace {

// A text that parses by mistake is recorded as a failure and gives an empty string, so error() is
// not called on a success.
std::string error_of(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().to_string();
}

// A non-negative integer up to 2^64 - 1 is UInt, a negative one down to -2^63 is Int, and one step
// past either end is BigInt. A fraction or an exponent makes a Float even when the value is whole,
// as in 1e2.
TEST(JsonParse, IntegersStayExactOverBothRanges) {
  struct Case {
    const char* text;
    Value::Type type;
  } cases[] = {
      {"0", Value::Type::UInt},
      {"18446744073709551615", Value::Type::UInt},
      {"18446744073709551616", Value::Type::BigInt},
      {"-1", Value::Type::Int},
      {"-9223372036854775808", Value::Type::Int},
      {"-9223372036854775809", Value::Type::BigInt},
      {"1.0", Value::Type::Float},
      {"1e2", Value::Type::Float},
      {"1E2", Value::Type::Float},
      {"-0.5", Value::Type::Float},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(json::parse("18446744073709551615")->as_uint(), 18446744073709551615u);
  EXPECT_EQ(json::parse("-9223372036854775808")->as_int(), INT64_MIN);
  // A BigInt is handed out as its digits, so nothing is rounded.
  EXPECT_EQ(json::parse("18446744073709551616")->as_big_int(), "18446744073709551616");
}

TEST(JsonParse, KeepsMemberOrderAndRepeatedKeys) {
  auto v = json::parse(R"({"b":1,"a":[true,null,"x"],"b":{}})");
  ASSERT_TRUE(v.ok());
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(v->find("b")->as_uint(), 1u);  // the first one
  const auto& items = members[1].value.as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].as_bool());
  EXPECT_TRUE(items[1].is_null());
  EXPECT_EQ(items[2].as_string(), "x");
  EXPECT_EQ(v->find("zz"), nullptr);
}

TEST(JsonParse, StringsAreDecoded) {
  auto v = json::parse(R"("a\"\\\/\b\f\n\r\t\u0001\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\x01\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonParse, WhiteSpaceMayFollowButNothingElse) {
  EXPECT_TRUE(json::parse(" {} \t\r\n").ok());
  EXPECT_EQ(error_of("{} x"), "trailing data after the JSON value at byte 3");
  EXPECT_EQ(error_of("{}{}"), "trailing data after the JSON value at byte 2");
  EXPECT_EQ(error_of("1 2"), "trailing data after the JSON value at byte 2");
  // A number that starts with 0 ends there, so the 1 counts as data after a complete value and not
  // as a bad number.
  EXPECT_EQ(error_of("01"), "trailing data after the JSON value at byte 1");
  // The length is given because the text holds a zero byte, at which a view made from the bare
  // literal would stop.
  EXPECT_EQ(error_of(std::string_view("\"a\0\"", 4)).substr(0, 12), "invalid JSON");
  EXPECT_EQ(error_of(std::string_view("{}\0", 3)), "trailing data after the JSON value at byte 2");
}

TEST(JsonParse, RefusesMalformedInput) {
  // Besides broken syntax, the list has a raw control character, bytes that are not UTF-8, an
  // overlong encoding of a slash, a lone surrogate and a number too large for a double.
  for (std::string_view text : {"", " ", "{", "[1,]", "{\"a\":1,}", "+1", "1.", ".5", "NaN", "'a'",
                                "{a:1}", "\"\x01\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\\ud800\"", "tru", "[1 2]",
                                "// c\n1", "1e400"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().to_string().starts_with("invalid JSON")) << r.error().to_string();
  }
}

TEST(JsonParse, CapsNestingDepth) {
  // Exactly kMaxDepth levels pass and one more fails, so the limit itself is allowed.
  std::string ok(json::kMaxDepth, '[');
  ok += std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(ok).ok());
  std::string deep(json::kMaxDepth + 1, '[');
  deep += std::string(json::kMaxDepth + 1, ']');
  EXPECT_EQ(error_of(deep), "JSON nested deeper than 128 levels");
  // None of these brackets is closed, yet the depth is reported: the cap takes effect on the way
  // down, before the end of the text is reached.
  std::string very_deep(1000000, '[');
  EXPECT_EQ(error_of(very_deep), "JSON nested deeper than 128 levels");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(objects), "JSON nested deeper than 128 levels");
}

TEST(JsonParse, LimitsKeepTheFirstItemsOfDeepArrays) {
  // With array_depth 1 the outermost array is unlimited, and arrays below it keep their first two
  // items.
  const json::Limits limits{.array_depth = 1, .array_items = 2};
  // Top-level items are all kept; deeper arrays keep two, and dropped items take their contents along.
  auto v = json::parse(R"([1,2,3,[4,5,6,7],[[8,{"k":[9]}],[10],[11]],{"a":[12,13,14]}])", limits);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  const auto& items = v->as_array();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[3].as_array().size(), 2u);
  EXPECT_EQ(items[3].as_array()[1].as_uint(), 5u);
  EXPECT_EQ(items[4].as_array().size(), 2u);
  // Of the three inner arrays [11] is dropped, so index 1 is [10].
  EXPECT_EQ(items[4].as_array()[1].as_array()[0].as_uint(), 10u);
  // The array sits in an object, but it is still below the top level and loses its 14.
  EXPECT_EQ(items[5].find("a")->as_array().size(), 2u);
  // Depth counts dropped containers too, and syntax is checked inside them.
  std::string deep = "[[0,0," + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "]]";
  // The third item of the inner array would be dropped, but its 128 brackets inside the two outer
  // ones make 130 levels.
  EXPECT_EQ(json::parse(deep, limits).error().to_string(), "JSON nested deeper than 128 levels");
  EXPECT_FALSE(json::parse("[[0,0,[1,}]]]", limits).ok());
}

}  // namespace

namespace {

TEST(JsonParse, NegativeZeroAndByteOrderMark) {
  auto z = json::parse("-0");
  ASSERT_TRUE(z.ok());
  // The minus sign decides the type, so -0 is Int and not UInt, and its value is plain 0.
  EXPECT_EQ(z->type(), Value::Type::Int);
  EXPECT_EQ(z->as_int(), 0);
  // RFC 8259 lets a reader ignore a leading byte order mark; only at the start.
  EXPECT_TRUE(json::parse("\xef\xbb\xbf{}").ok());
  EXPECT_FALSE(json::parse("{}\xef\xbb\xbf").ok());
  EXPECT_FALSE(json::parse(" \xef\xbb\xbf{}").ok());
}

}  // namespace

namespace {

// Strings of every kind of character, at every length and offset the reader copies in runs, read back
// as written.
TEST(JsonParse, WrittenStringsReadBackEqual) {
  // The last sample is built by count because a literal holding only a zero byte would give an
  // empty string.
  const std::string samples[] = {"a", "\"", "\\", "/", "\x01", "\x1f", "\x7f", "\n", "\xc3\xa9", "\xe2\x82\xac",
                                "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", std::string(1, '\0')};
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const std::size_t count = rng() % 40;
    for (std::size_t i = 0; i < count; ++i) {
      // About one piece in three is a special character and the others are runs of 0 to 19 plain
      // ones, so the special characters land at many different offsets.
      text += rng() % 3 == 0 ? samples[rng() % std::size(samples)] : std::string(rng() % 20, 'x');
    }
    std::string written;
    json::write_string(written, text);
    auto back = json::parse(written);
    ASSERT_TRUE(back.ok()) << written << ": " << back.error().to_string();
    ASSERT_EQ(back->as_string(), text) << written;
  }
  auto escaped = json::parse(R"(["\u00e9\u20ac\ud83d\ude00\u0000\/", "\uD83D\uDE00"])");
  ASSERT_TRUE(escaped.ok());
  // The explicit length of 11 counts 2 + 3 + 4 bytes for the characters, one for the zero byte and
  // one for the slash.
  EXPECT_EQ(escaped->as_array()[0].as_string(), std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0/", 11));
  EXPECT_EQ(escaped->as_array()[1].as_string(), "\xf0\x9f\x98\x80");
}

// A fault anywhere in a long string, a number or a container fails the whole text.
TEST(JsonParse, RefusesFaultsInsideLongValues) {
  const std::string plain(100, 'x');
  // The raw bytes cover overlong forms, an encoded surrogate, a code point above U+10FFFF and
  // sequences cut short. The others are faulty escapes. The final lone backslash makes a bad
  // escape before an x, while at offset 100 it escapes the closing quote and leaves the string
  // open.
  for (std::string_view bad : {"\x01", "\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "\xc3", "\xe2\x82", "\\udc00", "\\ud800\\u0041", "\\ud800", "\\ud800x", "\\x",
                               "\\u12", "\\u12g4", "\\"}) {
    // Puts the fault at the start, around byte 8, at byte 64 and right before the closing quote.
    for (std::size_t at : {0, 7, 8, 9, 64, 100}) {
      const std::string text = "[\"" + plain.substr(0, at) + std::string(bad) + plain.substr(at) + "\"]";
      auto r = json::parse(text);
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_TRUE(r.error().to_string().starts_with("invalid JSON")) << r.error().to_string();
    }
  }
  for (std::string_view text : {"-", "-a", "-01", "1.e5", "1e", "1e+", "[1,2", "[1;2]", "{\"a\" 1}",
                                "{\"a\":1 \"b\":2}", "{\"a\":}", "{1:2}", "nul", "fals", "[true false]",
                                "\"abc", "[\"a\",]"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    // Both prefixes are allowed because a text such as -01 may be seen as a complete -0 with data
    // after it.
    EXPECT_TRUE(r.error().to_string().starts_with("invalid JSON") ||
                r.error().to_string().starts_with("trailing data"))
        << r.error().to_string();
  }
}

}  // namespace
