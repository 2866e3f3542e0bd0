/*
 * Pins the exact JSON wire format of the status, versions, restore and problem bodies, including
 * the text of parse errors. The tests feed literal JSON to a reader and compare the resulting
 * struct or error string, then write a struct out and read it back to check that nothing is lost.
 * Each test builds its own values, so none depends on another having run. Since error strings and
 * key order are compared literally, rewording a message or reordering written fields breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "wire/problem_json.hpp"
#include "wire/replies.hpp"

using namespace wire;

namespace {

TEST(StatusReply, ReadsAndRefuses) {
  // The keys come in reverse of the struct's field order and the values differ, so a reader that
  // relied on position would fail. "protocol" is left out and must read as 0.
  auto s = StatusResponse::from_json(R"({"packs":5,"bytes":4,"files":3,"minRetainedSeq":2,"lastSeq":1})");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(*s, (StatusResponse{0, 1, 2, 3, 4, 5, std::nullopt}));
  // An explicit null for the optional counter reads the same as leaving the key out.
  EXPECT_FALSE(StatusResponse::from_json(R"({"packs":5,"bytes":4,"files":3,"minRetainedSeq":2,"lastSeq":1,)"
                                         R"("scopeMismatches":null})")
                   ->scope_mismatches);
  // Both "protocol" and "packs" are absent here, but only "packs" is reported, because "protocol"
  // has a default.
  EXPECT_EQ(StatusResponse::from_json(R"({"bytes":4,"files":3,"minRetainedSeq":2,"lastSeq":1})").error().to_string(),
            R"(missing field "packs")");
  // A status may also arrive as an array in field order. Only the last element, the optional
  // counter, may be dropped, so lengths 6 and 7 pass while 5 and 8 are refused.
  auto a = StatusResponse::from_json("[7,1,2,3,4,5,6]");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (StatusResponse{7, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(StatusResponse::from_json("[7,1,2,3,4,5,6,8]").error().to_string(),
            "invalid length 8, expected struct StatusResponse with 6 to 7 elements");
  EXPECT_EQ(StatusResponse::from_json("[7,1,2,3,4]").error().to_string(),
            "invalid length 5, expected struct StatusResponse with 6 to 7 elements");

  StatusResponse full{1, 2, 3, 4, 5, 6, 7};
  std::string out;
  write_status_response(full, out);
  EXPECT_EQ(out, R"({"protocol":1,"lastSeq":2,"minRetainedSeq":3,"files":4,"bytes":5,"packs":6,"scopeMismatches":7})");
  EXPECT_EQ(*StatusResponse::from_json(out), full);
}

TEST(VersionsReply, ReadsAndRoundTrips) {
  auto empty = VersionsResponse::from_json(R"({"versions":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, VersionsResponse{});
  EXPECT_EQ(VersionsResponse::from_json("{}").error().to_string(), R"(missing field "versions")");
  // Errors inside a list carry a zero-based index: the second entry fails, so the prefix is
  // versions[1]. That entry lacks both "op" and "path", and "op" is the one named.
  EXPECT_EQ(VersionsResponse::from_json(R"({"versions":[{"version":1,"op":"put","path":"a"},{"version":1}]})")
                .error()
                .to_string(),
            R"(versions[1]: missing field "op")");

  // One entry leaves hash and pinned at their defaults and the other sets them, so the round trip
  // covers both forms.
  VersionsResponse r{.protocol = 3,
                     .versions = {{.version = 1, .op = "put", .path = "a"},
                                  {.version = 2, .op = "move", .path = "b", .hash = "h", .pinned = true}}};
  std::string out;
  write_versions_response(r, out);
  auto back = VersionsResponse::from_json(out);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, r);
}

TEST(RestoreExchange, RequestAndReply) {
  std::string out;
  write_restore_request({3}, out);
  EXPECT_EQ(out, R"({"version":3})");
  out.clear();
  // This is 2^64 - 1, the largest 64-bit unsigned value. A path through a double or a signed
  // integer would alter it, as doubles hold whole numbers exactly only up to 2^53.
  write_restore_request({18446744073709551615u}, out);
  EXPECT_EQ(out, R"({"version":18446744073709551615})");
  EXPECT_EQ(RestoreRequest::from_json(out)->version, 18446744073709551615u);

  EXPECT_EQ(RestoreResponse::from_json(R"({"seq":4})").error().to_string(), R"(missing field "file")");
  // A failure in the nested object is prefixed with the key that holds it, here "file: ".
  EXPECT_EQ(RestoreResponse::from_json(R"({"seq":4,"file":{"fileId":"f","path":"p","kind":"file"}})")
                .error()
                .to_string(),
            R"(file: missing field "version")");
  RestoreResponse r{.protocol = 1, .seq = 4, .file = {.file_id = "f", .path = "p", .version = 9, .seq = 4}};
  out.clear();
  write_restore_response(r, out);
  auto back = RestoreResponse::from_json(out);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, r);
}

TEST(ProblemBody, ReadsWhatTheTransportExpects) {
  auto empty = problem_from_json("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Problem{});

  // The unknown key "x" is skipped even though it holds an array. The title and status do not
  // match each other, and both must be kept as sent.
  auto p = problem_from_json(
      R"({"type":"t","title":"Forbidden","status":404,"detail":"d","code":"cursor_expired","minRetainedSeq":9,"x":[]})");
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(*p, (Problem{"t", "Forbidden", 404, "d", "cursor_expired", 9}));
  EXPECT_FALSE(problem_from_json(R"({"code":null,"minRetainedSeq":null})")->code);
  // 65535 is the top of the u16 range; the 70000 case below must be refused rather than wrapped to
  // 4464.
  EXPECT_EQ(problem_from_json(R"({"status":65535})")->status, 65535);

  // Null is refused for "title", though it means absent for "code". Unlike a status, a problem has
  // no array form. The "Bad Gateway" case includes the JSON parser's own message, so a change in
  // that wording shows up here.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"status":70000})", "status: invalid value: integer 70000, expected u16"},
      {R"({"status":"404"})", "status: invalid type: string, expected u16"},
      {R"({"title":null})", "title: invalid type: null, expected a string"},
      {R"({"detail":1})", "detail: invalid type: integer, expected a string"},
      {R"({"code":"a","code":"b"})", R"(duplicate field "code")"},
      {R"(["t","x",1,"d"])", "invalid type: array, expected struct Problem"},
      {"Bad Gateway", "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid "
                      "literal; last read: 'B'"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem_from_json(c.body).error().to_string(), c.error) << c.body;

  std::string out;
  write_problem(*p, out);
  EXPECT_EQ(out,
            R"({"type":"t","title":"Forbidden","status":404,"detail":"d","code":"cursor_expired","minRetainedSeq":9})");
  EXPECT_EQ(*problem_from_json(out), *p);
  out.clear();
  // Required fields are written even when empty or zero, while the two optional ones are left out
  // instead of being written as null.
  write_problem(Problem{}, out);
  EXPECT_EQ(out, R"({"type":"","title":"","status":0,"detail":""})");
}

}  // namespace
