/*
 * Pins the JSON form of the commit, pack confirm and blob locate messages in both directions. The
 * write tests fill a struct, compare the text byte for byte and parse it back into an equal
 * struct. The read tests start from text and check which members may be absent, null or given in
 * array form. Refused input must yield the exact error text, which for a nested fault starts with
 * the path to it, such as files[0].status.
 */
#include <gtest/gtest.h>

#include <string>

#include "wire/commit.hpp"

using namespace wire;

namespace {

template <class T>
std::string error_of(std::string_view body) {
  // A body that parses by mistake is recorded as a failure and gives an empty string, so error()
  // is not called on a success and the caller's comparison fails as well.
  auto r = T::from_json(body);
  EXPECT_FALSE(r.ok()) << body;
  return r.ok() ? std::string() : r.error().to_string();
}

TEST(CommitRequestWrite, MembersInOrderOptionalsOmitted) {
  // The files member has no omitted form: an empty list is written as [].
  CommitRequest request;
  std::string out;
  write_commit_request(request, out);
  EXPECT_EQ(out, R"({"files":[]})");

  request.files.push_back({.op = CommitOp::Delete, .path = "a\tb\"c", .kind = Kind::Dir, .base_version = 4});
  // Unset optionals are dropped, but set ones are kept even when empty or zero: chunks gives []
  // and size gives 0 here, while the delete entry above writes neither. The base version is
  // 2^64-1, which would be rounded on a path through a double.
  request.files.push_back({.op = CommitOp::Put,
                           .path = "\xc3\xa9/x",
                           .file_id = "f",
                           .kind = Kind::File,
                           .hash = "h",
                           .chunks = std::vector<std::string>{},
                           .size = 0,
                           .mtime = "2024-01-01T00:00:00.000000Z",
                           .base_version = 18446744073709551615u,
                           .inline_content = "aGk="});
  out.clear();
  write_commit_request(request, out);
  EXPECT_EQ(out,
            "{\"files\":[{\"op\":\"delete\",\"path\":\"a\\tb\\\"c\",\"kind\":\"dir\",\"baseVersion\":4},"
            "{\"op\":\"put\",\"path\":\"\xc3\xa9/x\",\"fileId\":\"f\",\"kind\":\"file\",\"hash\":\"h\",\"chunks\":[],"
            "\"size\":0,\"mtime\":\"2024-01-01T00:00:00.000000Z\",\"baseVersion\":18446744073709551615,"
            "\"inline\":\"aGk=\"}]}");
  auto back = CommitRequest::from_json(out);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, request);
}

TEST(ConfirmAndLocateRequests, Write) {
  // The blobs lie end to end: h1 covers bytes 0 to 9 and h2 bytes 10 to 29, which gives p1 its
  // size of 30. A pack without blobs, like p2, keeps its empty array.
  ConfirmRequest confirm{.packs = {{.pack_key = "p1", .size = 30, .blobs = {{"h1", 0, 10}, {"h2", 10, 20}}},
                                   {.pack_key = "p2", .size = 0, .blobs = {}}}};
  std::string out;
  write_pack_manifest(confirm, out);
  EXPECT_EQ(out,
            R"({"packs":[{"packKey":"p1","size":30,"blobs":[{"hash":"h1","offset":0,"length":10},)"
            R"({"hash":"h2","offset":10,"length":20}]},{"packKey":"p2","size":0,"blobs":[]}]})");
  EXPECT_EQ(*ConfirmRequest::from_json(out), confirm);

  out.clear();
  write_locate_request({"a", "b"}, out);
  EXPECT_EQ(out, R"({"hashes":["a","b"]})");
  EXPECT_EQ(LocateRequest::from_json(out)->hashes, (std::vector<std::string>{"a", "b"}));
  out.clear();
  write_locate_request({}, out);
  EXPECT_EQ(out, R"({"hashes":[]})");
}

TEST(CommitResponseRead, DefaultsAndNesting) {
  auto empty = CommitResponse::from_json("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, CommitResponse{});

  // The body mixes the accepted forms: a status as a plain name or as an object with one null
  // member, current as null, and a missing blob as an object or as an array in the order hash,
  // key, nonce, length. The unknown member "other" is skipped with everything nested in it.
  auto r = CommitResponse::from_json(R"({
    "files":[{"path":"a","status":"ok"},
             {"status":{"stale":null},"path":"b","version":4,"fileId":"f","current":
                {"fileId":"f","path":"b","kind":"file","version":5}},
             {"path":"c","status":"pending","current":null}],
    "missing":[{"hash":"h","key":"k","nonce":"n"},["h2","k2","n2",7]],
    "upload":{"commitId":"c","packKey":"p","url":"u","maxBytes":100},
    "seq":9,"protocol":4294967295,"other":{"x":[1,{"y":null}]}})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // 4294967295 is the largest u32; one more is refused in the next test.
  EXPECT_EQ(r->protocol, 4294967295u);
  EXPECT_EQ(r->seq, 9u);
  ASSERT_EQ(r->files.size(), 3u);
  EXPECT_EQ(r->files[0], (FileResult{.path = "a", .status = CommitStatus::Ok}));
  EXPECT_EQ(r->files[1].status, CommitStatus::Stale);
  ASSERT_TRUE(r->files[1].current);
  EXPECT_EQ(r->files[1].current->version, 5u);
  EXPECT_FALSE(r->files[2].current);
  EXPECT_EQ(r->files[2].status, CommitStatus::Pending);
  EXPECT_EQ(r->missing[0].length, 0u);
  EXPECT_EQ(r->missing[1], (MissingBlob{"h2", "k2", "n2", 7}));
  ASSERT_TRUE(r->upload);
  EXPECT_EQ(r->upload->expires_at, "");
  EXPECT_EQ(r->upload->max_bytes, 100u);
}

TEST(CommitResponseRead, RefusedReplies) {
  // A member that may be absent need not accept null: version, expiresAt and files refuse it,
  // while seq takes it as unset. The byte in the trailing data message counts from 0: {} fills
  // bytes 0 and 1 and the space is byte 2, so the second value starts at 3.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"files":[{"path":"a"}]})", R"(files[0]: missing field "status")"},
      {R"({"files":[{"path":"a","status":"conflict"}]})",
       R"(files[0].status: unknown variant "conflict", expected one of "ok", "stale", "denied", "pending")"},
      {R"({"files":[{"path":"a","status":"ok","version":null}]})",
       "files[0].version: invalid type: null, expected u64"},
      {R"({"files":[{"path":"a","status":"ok","current":{"fileId":"f","path":"a","version":1}}]})",
       R"(files[0].current: missing field "kind")"},
      {R"({"upload":{"commitId":"c","packKey":"p","url":"u","maxBytes":1,"expiresAt":null}})",
       "upload.expiresAt: invalid type: null, expected a string"},
      {R"({"upload":{"commitId":"c","packKey":"p","url":"u"}})", R"(upload: missing field "maxBytes")"},
      {R"({"missing":[{"hash":"h","key":"k","nonce":"n","length":-1}]})",
       "missing[0].length: invalid value: integer -1, expected u64"},
      {R"({"missing":[{"hash":"h","key":"k","nonce":"n","length":1.5}]})",
       "missing[0].length: invalid type: number with a fraction or an exponent, expected u64"},
      {R"({"missing":[["h","k"]]})", "missing[0]: invalid length 2, expected struct MissingBlob with 3 to 4 elements"},
      {R"({"missing":[["h","k","n",1,2]]})",
       "missing[0]: invalid length 5, expected struct MissingBlob with 3 to 4 elements"},
      {R"({"files":[],"files":[]})", R"(duplicate field "files")"},
      {R"({"protocol":4294967296})", "protocol: invalid value: integer 4294967296, expected u32"},
      {R"({"seq":null,"files":null})", "files: invalid type: null, expected an array"},
      {R"({} {})", "trailing data after the JSON value at byte 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<CommitResponse>(c.body), c.error) << c.body;
  EXPECT_FALSE(CommitResponse::from_json(R"({"seq":null})")->seq);
}

TEST(CommitResponseWrite, RoundTrip) {
  CommitResponse r{.protocol = 1,
                   .seq = 3,
                   .files = {{.path = "a", .status = CommitStatus::Denied},
                             {.path = "b",
                              .file_id = "f",
                              .version = 2,
                              .status = CommitStatus::Stale,
                              .current = RemoteFile{.file_id = "f", .path = "b", .version = 2}}},
                   .missing = {{"h", "k", "n", 4}},
                   .upload = Upload{"c", "p", "u", "e", 5}};
  std::string out;
  write_commit_response(r, out);
  // The first 57 bytes end just inside the status key of the first file. They show the member
  // order and that a version of 0 is written, not left out.
  EXPECT_EQ(out.substr(0, 57), R"({"protocol":1,"seq":3,"files":[{"path":"a","version":0,"s)");
  auto back = CommitResponse::from_json(out);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, r);
  out.clear();
  // With nothing set, protocol, files and missing are still written, while seq and upload
  // disappear.
  write_commit_response(CommitResponse{}, out);
  EXPECT_EQ(out, R"({"protocol":0,"files":[],"missing":[]})");
}

TEST(LocateResponseRead, DefaultsLocationsAndRoundTrip) {
  auto empty = LocateResponse::from_json("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, LocateResponse{});

  auto r = LocateResponse::from_json(
      R"({"blobs":[{"hash":"h"},{"hash":"i","packKey":"p","offset":1,"length":2,"key":"k","nonce":"n"}],)"
      R"("packs":[{"packKey":"p","url":"u"}],"missing":["m"],"x":1})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // A hash alone makes a valid blob entry; the other members keep their defaults.
  EXPECT_EQ(r->blobs[0], BlobLocation{.hash = "h"});
  EXPECT_EQ(r->blobs[1].length, 2u);
  EXPECT_EQ(r->packs[0].expires_at, "");
  EXPECT_EQ(error_of<LocateResponse>(R"({"packs":[{"packKey":"p"}]})"), R"(packs[0]: missing field "url")");
  EXPECT_EQ(error_of<LocateResponse>(R"({"missing":[1]})"), "missing[0]: invalid type: integer, expected a string");

  // Blob h carries its content inline and has no pack position, so its offset and length are left
  // out instead of written as 0. Blob i has the position and no inline content. Packs come before
  // blobs in the text, although the reader above took them the other way round.
  LocateResponse full{.protocol = 2,
                      .packs = {{"p", "u", "e"}},
                      .blobs = {{.hash = "h", .inline_content = "aGk="}, {"i", "p", 1, 2, "k", "n", std::nullopt}},
                      .missing = {"m"}};
  std::string out;
  write_locate_response(full, out);
  EXPECT_EQ(out,
            R"({"protocol":2,"packs":[{"packKey":"p","url":"u","expiresAt":"e"}],"blobs":[{"hash":"h",)"
            R"("inline":"aGk="},{"hash":"i","packKey":"p","offset":1,"length":2,"key":"k","nonce":"n"}],)"
            R"("missing":["m"]})");
  EXPECT_EQ(*LocateResponse::from_json(out), full);
}

}  // namespace
