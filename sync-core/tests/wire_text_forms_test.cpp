/*
 * Checks the text codecs for bytes and times: standard and URL-safe Base64, and RFC 3339
 * timestamps. Tables of literal inputs drive the encoders and decoders in both directions, with
 * further tables of text that must be refused. Decoding is strict, so that one byte string has one
 * accepted spelling per alphabet. Times are handled as seconds plus nanoseconds or as a single
 * signed 64-bit nanosecond count, and values before 1970 round down, not toward zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "wire/base64.hpp"
#include "wire/rfc3339.hpp"

namespace {

TEST(Base64, EncodesTheRfcVectors) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::base64_encode(c.bytes), c.standard);
    EXPECT_EQ(*wire::base64_decode(c.standard), c.bytes);
    EXPECT_EQ(wire::base64url_encode(c.bytes), c.url);
    EXPECT_EQ(*wire::base64url_decode(c.url), c.bytes);
  }
  // The table's C strings end at the first NUL, so the 256 byte values, zero included, are
  // gathered in a std::string instead.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*wire::base64_decode(wire::base64_encode(all)), all);
  EXPECT_EQ(*wire::base64url_decode(wire::base64url_encode(all)), all);
  // These two bytes split into the six-bit values 62, 63 and 60. The first two are where the
  // alphabets differ: + and / against - and _.
  EXPECT_EQ(wire::base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(wire::base64url_encode("\xfb\xff"), "-_8");
}

// Length is checked before content, so "Zm 9v" with its five characters reports a length error and
// not the space. In "Zh==", h is 33 (binary 100001) and its low four bits belong to no byte; they
// must be zero, as in "Zg==". Padding is accepted only at the very end, so "Zg==Zg==" fails at
// offset 2.
TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg", "invalid Base64 length"},
      {"Zg=", "invalid Base64 length"},
      {"Zg===", "invalid Base64 length"},
      {"Z===", "invalid Base64 padding at offset 1"},
      {"Zh==", "invalid Base64: non-zero trailing bits"},
      {"Zm9=", "invalid Base64: non-zero trailing bits"},
      {"Zm 9v", "invalid Base64 length"},
      {"Zm9v\n", "invalid Base64 length"},
      {"Zm\n9", "invalid Base64 character at offset 2"},
      {"Zm-_", "invalid Base64 character at offset 2"},
      {"=Zm9", "invalid Base64 padding at offset 0"},
      {"Zg==Zg==", "invalid Base64 padding at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = wire::base64_decode(c.text);
    // Stops the test if decoding succeeded, since the next line reads the error.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // The URL-safe form refuses padding, non-zero trailing bits, the standard alphabet's + and /,
  // and a lone character, whose six bits cannot fill a byte.
  for (const char* text : {"Zg==", "Zm8=", "Zh", "a", "+/8", "Zm9vYg="}) {
    EXPECT_FALSE(wire::base64url_decode(text).ok()) << text;
  }
  // A 32-byte key is 44 characters with one pad; without the pad it is refused.
  std::string key = wire::base64_encode(std::string(32, 'k'));
  EXPECT_EQ(key.size(), 44u);
  EXPECT_FALSE(wire::base64_decode(key.substr(0, 43)).ok());
}

// An offset is subtracted to reach UTC: 14:34:56+02:00 is 12:34:56Z. Nanoseconds stay non-negative
// before 1970, so a microsecond before the epoch is second -1 plus 999999000. Digits past the
// ninth are dropped, and second 60 lands on the first second of the next day.
TEST(Rfc3339, Parses) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01t00:00:00z", 0, 0},
      {"2024-02-29T12:34:56Z", 1709210096, 0},
      {"2024-02-29T12:34:56.5Z", 1709210096, 500000000},
      {"2024-02-29T12:34:56.123456Z", 1709210096, 123456000},
      {"2024-02-29T12:34:56.1234567891Z", 1709210096, 123456789},
      {"2024-02-29T14:34:56+02:00", 1709210096, 0},
      {"2024-02-29T07:04:56.25-05:30", 1709210096, 250000000},
      {"1969-12-31T23:59:59.999999Z", -1, 999999000},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"2016-12-31T23:59:60Z", 1483228800, 0},
  };
  for (const auto& c : cases) {
    auto t = wire::parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, (wire::Timestamp{c.seconds, c.nanos})) << c.text;
  }
  // Lower-case t and z are accepted above, but a space as separator, a missing zone, an offset
  // without its colon and trailing text are not.
  for (const char* text : {"", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                           "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:61Z",
                           "2024-01-01T00:00:00", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00.Z",
                           "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00Zx",
                           "24-01-01T00:00:00Z", "2024-1-01T00:00:00Z"}) {
    EXPECT_FALSE(wire::parse_rfc3339(text)) << text;
  }
  EXPECT_EQ(wire::parse_rfc3339_nanos("1970-01-01T00:00:01.5Z"), 1500000000);
  EXPECT_EQ(wire::parse_rfc3339_nanos("1969-12-31T23:59:59.999999999Z"), -1);
  // The date itself parses, but about 2.5e20 nanoseconds exceeds the signed 64-bit limit of about
  // 9.2e18.
  EXPECT_FALSE(wire::parse_rfc3339_nanos("9999-12-31T23:59:59Z"));
}

TEST(Rfc3339, Formats) {
  EXPECT_EQ(wire::format_rfc3339_micros(0), "1970-01-01T00:00:00.000000Z");
  // The argument is in nanoseconds and extra digits are cut, not rounded: .123456789 gives
  // .123456, not .123457.
  EXPECT_EQ(wire::format_rfc3339_micros(1709210096123456789), "2024-02-29T12:34:56.123456Z");
  // One nanosecond before the epoch rounds down to a whole microsecond before it; cutting toward
  // zero would print the epoch itself.
  EXPECT_EQ(wire::format_rfc3339_micros(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(wire::format_rfc3339_micros(-1000000000), "1969-12-31T23:59:59.000000Z");
  EXPECT_EQ(wire::format_rfc3339_micros(INT64_MIN), "1677-09-21T00:12:43.145224Z");
  EXPECT_EQ(wire::format_rfc3339_micros(INT64_MAX), "2262-04-11T23:47:16.854775Z");
  EXPECT_EQ(wire::format_rfc3339_seconds(1709210096), "2024-02-29T12:34:56Z");
  EXPECT_EQ(wire::format_rfc3339({1709210096, 123456789}, 9), "2024-02-29T12:34:56.123456789Z");
  EXPECT_EQ(wire::format_rfc3339({1709210096, 123456789}, 3), "2024-02-29T12:34:56.123Z");
  // Integer division truncates toward zero, so the expected value takes off 1000 when the
  // remainder is negative: -1 becomes -1000. INT64_MIN is first trimmed to a whole microsecond,
  // because rounding it down would leave the 64-bit range.
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1709210096123456000}, INT64_MIN / 1000 * 1000}) {
    EXPECT_EQ(wire::parse_rfc3339_nanos(wire::format_rfc3339_micros(n)), n / 1000 * 1000 - (n % 1000 < 0 ? 1000 : 0))
        << n;
  }
}

}  // namespace
