/*
 * Pins the JSON form of hash::ChunkRef in both directions: the exact text written, and what the
 * readers accept or refuse. The writers append to a string owned by the caller, which is why it is
 * cleared between cases. The single reader is tested directly, and the array reader through a
 * round trip and through one error that carries the index of the faulty element.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/chunk_ref.hpp"

namespace {

TEST(ChunkRefJson, WritesObjectsAndArrays) {
  std::string out;
  // The largest 64-bit length must keep all its digits; passing through a double would round it up
  // to 18446744073709551616.
  json::write_chunk_ref(out, {"ab", 0, 18446744073709551615u});
  EXPECT_EQ(out, R"({"hash":"ab","offset":0,"length":18446744073709551615})");
  out.clear();
  json::write_chunk_array(out, {});
  EXPECT_EQ(out, "[]");
  out.clear();
  std::vector<hash::ChunkRef> list = {{"a", 0, 5}, {"b", 5, 7}};
  json::write_chunk_array(out, list);
  EXPECT_EQ(out, R"([{"hash":"a","offset":0,"length":5},{"hash":"b","offset":5,"length":7}])");
  EXPECT_EQ(*json::chunk_array_from_json(out), list);
}

TEST(ChunkRefJson, Reads) {
  // An object may list its members in any order and carry unknown ones, which are ignored. An
  // array is read by position as hash, offset, length. The hash is taken as any string, hex or
  // not.
  struct Case {
    const char* text;
    hash::ChunkRef chunk;
  } good[] = {
      {R"({"length":3,"hash":"h","offset":2})", {"h", 2, 3}},
      {R"({"hash":"h","offset":2,"length":3,"extra":{"x":[1]}})", {"h", 2, 3}},
      {R"(["not-hex",18446744073709551615,0])", {"not-hex", 18446744073709551615u, 0}},
  };
  for (const auto& c : good) {
    auto r = json::chunk_ref_from_json(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.chunk);
  }
  // Messages are compared in full, so their wording is part of what is fixed here. Byte positions
  // count from 0: the last object is 34 bytes long, so the stray brace after it is at byte 34.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"hash":"h","offset":2})", R"(missing field "length")"},
      {R"({"length":1})", R"(missing field "hash")"},
      {R"({"hash":"h","length":1})", R"(missing field "offset")"},
      {R"({"hash":"h","offset":2,"offset":2,"length":3})", R"(duplicate field "offset")"},
      {R"({"hash":"h","offset":-2,"length":3})", "offset: invalid value: integer -2, expected u64"},
      {R"({"hash":"h","offset":2,"length":18446744073709551616})",
       "length: invalid value: integer out of range, expected u64"},
      {R"({"hash":1,"offset":2,"length":3})", "hash: invalid type: integer, expected a string"},
      {R"(["h",1])", "invalid length 2, expected struct ChunkRef with 3 elements"},
      {R"([])", "invalid length 0, expected struct ChunkRef with 3 elements"},
      {R"(["h",1,2,3])", "trailing data: array of 4 elements, expected struct ChunkRef with 3 elements"},
      {R"("h")", "invalid type: string, expected struct ChunkRef"},
      {R"({"hash":"h","offset":2,"length":3}])", "trailing data after the JSON value at byte 34"},
  };
  for (const auto& c : bad) EXPECT_EQ(json::chunk_ref_from_json(c.text).error().to_string(), c.error) << c.text;
  // The index in the prefix counts from 0, so the fault in the second element is reported under
  // [1].
  EXPECT_EQ(json::chunk_array_from_json(R"([["h",1,2],["h",1]])").error().to_string(),
            "[1]: invalid length 2, expected struct ChunkRef with 3 elements");
}

}  // namespace
