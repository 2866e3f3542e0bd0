/*
 * Checks how a page of feed entries is parsed when parts of it are bad. A fault in the frame, the
 * top-level object or array, fails the whole page; a fault in one entry drops that entry, records
 * its id if it has a readable one and writes a line to stderr. The parse helper therefore returns
 * the page together with the captured stderr, and the tests compare both. The last test writes a
 * page and parses it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "wire/feed.hpp"

using wire::FeedResponse;

namespace {

struct Parsed {
  Result<FeedResponse> page;
  std::string stderr_text;
};

Parsed parse(std::string_view body) {
  // The capture surrounds this one call and is closed before the return, because googletest allows
  // one stderr capture at a time and the tests call parse repeatedly.
  testing::internal::CaptureStderr();
  auto page = FeedResponse::parse_for_namespace(body, "ns1");
  return {std::move(page), testing::internal::GetCapturedStderr()};
}

const char* const kEntry = R"({"fileId":"%","path":"p%","kind":"file","version":1,"seq":%})";

std::string entry(int n) {
  std::string e = kEntry;
  // Each % becomes n, so entry(3) has fileId "3", path "p3" and seq 3. The loop ends because the
  // digits put in hold no %.
  for (std::size_t at; (at = e.find('%')) != std::string::npos;) e.replace(at, 1, std::to_string(n));
  return e;
}

TEST(FeedPage, EmptyPageTakesDefaults) {
  auto p = parse(R"({"files":[],"nextCursor":5})");
  ASSERT_TRUE(p.page.ok()) << p.page.error().to_string();
  EXPECT_EQ(p.page->raw_count, 0u);
  EXPECT_TRUE(p.page->files.empty());
  EXPECT_EQ(p.page->next_cursor, 5u);
  EXPECT_EQ(p.page->protocol, 0u);
  EXPECT_EQ(p.page->min_retained_seq, 0u);
  EXPECT_EQ(p.page->acl_seq, 0u);
  EXPECT_EQ(p.stderr_text, "");
}

TEST(FeedPage, FrameFieldsAnyOrderAndArrayForm) {
  auto p = parse(R"({"aclSeq":4,"extra":[1],"protocol":99,"minRetainedSeq":3,"nextCursor":18446744073709551615,"files":[]})");
  ASSERT_TRUE(p.page.ok()) << p.page.error().to_string();
  EXPECT_EQ(p.page->protocol, 99u);
  EXPECT_EQ(p.page->next_cursor, 18446744073709551615u);
  EXPECT_EQ(p.page->min_retained_seq, 3u);
  EXPECT_EQ(p.page->acl_seq, 4u);

  // In array form files is the second element and nextCursor the third, so three elements are the
  // shortest page; up to two more may follow.
  auto a = parse(R"([1,[],7])");
  ASSERT_TRUE(a.page.ok()) << a.page.error().to_string();
  EXPECT_EQ(a.page->next_cursor, 7u);
  EXPECT_TRUE(parse(R"([1,[],7,2,3])").page.ok());
}

TEST(FeedPage, BadFrameFailsWholeAndWritesNothing) {
  // The case with {"bad":1} holds a bad entry as well as trailing data. The entry alone would be
  // skipped with a report, but stderr must stay empty, so reports have to wait until the whole
  // body has proved sound. The frame fills bytes 0 to 35, which puts the x at byte 36.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"files":[]})", R"(missing field "nextCursor")"},
      {R"({"nextCursor":1})", R"(missing field "files")"},
      {R"({"files":[],"nextCursor":"5"})", "nextCursor: invalid type: string, expected u64"},
      {R"({"files":{},"nextCursor":5})", "files: invalid type: object, expected an array"},
      {R"({"files":[],"nextCursor":5,"protocol":4294967296})",
       "protocol: invalid value: integer 4294967296, expected u32"},
      {R"({"files":[],"files":[],"nextCursor":5})", R"(duplicate field "files")"},
      {R"({"files":[],"nextCursor":5,"aclSeq":null})", "aclSeq: invalid type: null, expected u64"},
      {R"({"files":[{"bad":1}],"nextCursor":5}x)", "trailing data after the JSON value at byte 36"},
      {R"([1,[]])", "invalid length 2, expected struct Envelope with 3 to 5 elements"},
      {R"([1,[],7,2,3,4])", "invalid length 6, expected struct Envelope with 3 to 5 elements"},
      {R"(5)", "invalid type: integer, expected struct Envelope"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.body);
    ASSERT_FALSE(p.page.ok()) << c.body;
    EXPECT_EQ(p.page.error().to_string(), c.error) << c.body;
    EXPECT_EQ(p.stderr_text, "") << c.body;
  }
}

TEST(FeedPage, BadEntriesAreSkippedAndReported) {
  std::string body = "{\"nextCursor\":9,\"files\":[" + entry(1) +
                     R"(,{"fileId":"abc","path":"x","version":1,"seq":12},)" + entry(3) +
                     R"(,42,)" + entry(5) +
                     R"(,{"fileId":7,"path":"x","kind":"file","version":1},{"fileId":"s","seq":-3},)"
                     R"({"fileId":"t","seq":"12"},{"fileId":"u","path":"p","kind":"\u001b[31mX\u009b","version":1,"seq":2}]})";
  auto p = parse(body);
  ASSERT_TRUE(p.page.ok()) << p.page.error().to_string();
  // Skipped entries count too: three good and six bad make 9.
  EXPECT_EQ(p.page->raw_count, 9u);
  ASSERT_EQ(p.page->files.size(), 3u);
  EXPECT_EQ(p.page->files[0].path, "p1");
  EXPECT_EQ(p.page->files[1].path, "p3");
  EXPECT_EQ(p.page->files[2].path, "p5");
  // The bare 42 has no members and another entry has the number 7 as its fileId, so neither gives
  // an id; the flag below records that instead.
  EXPECT_EQ(p.page->skipped_ids, (std::vector<std::string>{"abc", "s", "t", "u"}));
  EXPECT_TRUE(p.page->skipped_without_id);
  // A seq that is absent, negative or a string is reported as 0. Entry s also lacks path, kind and
  // version, yet its report names the bad seq: a wrong value takes precedence over missing
  // members.
  EXPECT_EQ(p.stderr_text,
            "sync: skipped feed entry seq 12 in ns1: missing field \"kind\"\n"
            "sync: skipped feed entry seq 0 in ns1: invalid type: integer, expected struct RemoteFile\n"
            "sync: skipped feed entry seq 0 in ns1: fileId: invalid type: integer, expected a string\n"
            "sync: skipped feed entry seq 0 in ns1: seq: invalid value: integer -3, expected u64\n"
            "sync: skipped feed entry seq 0 in ns1: seq: invalid type: string, expected u64\n"
            "sync: skipped feed entry seq 2 in ns1: kind: unknown variant \"\\u001b[31mX\\u009b\", expected one "
            "of \"file\", \"dir\", \"symlink\"\n");
}

TEST(FeedPage, ALoneSurrogateSkipsOnlyItsEntry) {
  // A lone low and a lone high surrogate; a sound pair and an escaped backslash before "u" stay readable.
  std::string body = "{\"nextCursor\":9,\"files\":[" + entry(1) +
                     R"(,{"fileId":"a","path":"bad\udc80","kind":"file","version":1,"seq":2})"
                     R"(,{"fileId":"b","path":"p","kind":"file","version":1,"seq":3,"mtime":"\ud83dx"})"
                     R"(,{"fileId":"c","path":"smile\ud83d\ude00 \\udc80","kind":"file","version":1,"seq":4}]})";
  auto p = parse(body);
  ASSERT_TRUE(p.page.ok()) << p.page.error().to_string();
  EXPECT_EQ(p.page->raw_count, 4u);
  ASSERT_EQ(p.page->files.size(), 2u);
  // The sound pair becomes the four UTF-8 bytes of U+1F600. The escaped backslash yields a literal
  // backslash followed by udc80, so a plain text search for a surrogate escape would wrongly skip
  // this entry.
  EXPECT_EQ(p.page->files[1].path, "smile\xf0\x9f\x98\x80 \\udc80");
  EXPECT_EQ(p.page->skipped_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.stderr_text,
            "sync: skipped feed entry seq 2 in ns1: invalid escape: lone surrogate\n"
            "sync: skipped feed entry seq 3 in ns1: invalid escape: lone surrogate\n");
}

TEST(FeedPage, EntriesBeyondTheBoundsAreSkippedAndQuotedShort) {
  const std::string huge(100000, 'x');
  std::string chunks = "[";
  // The <= makes the list one hash longer than the limit: 65537.
  for (std::size_t i = 0; i <= wire::kMaxChunks; ++i) chunks += std::string(i ? "," : "") + "\"h\"";
  chunks += "]";
  std::string body = "{\"nextCursor\":9,\"files\":[" + entry(1) +
                     R"(,{"fileId":")" + huge + R"(","path":"p","kind":"file","version":1,"seq":2})" +
                     R"(,{"fileId":"b","path":")" + huge + R"(","kind":"file","version":1,"seq":3})" +
                     R"(,{"fileId":"c","path":"p","kind":"file","version":1,"seq":4,"chunks":)" + chunks + "}" +
                     R"(,{"fileId":"d","path":"p","kind":")" + huge + R"(","version":1,"seq":5})" + "]}";
  auto p = parse(body);
  ASSERT_TRUE(p.page.ok()) << p.page.error().to_string();
  ASSERT_EQ(p.page->files.size(), 1u);
  // The entry whose fileId is itself too long counts here too.
  EXPECT_EQ(p.page->skipped_ids.size(), 4u);
  EXPECT_EQ(p.stderr_text,
            "sync: skipped feed entry seq 2 in ns1: fileId longer than 256 bytes\n"
            "sync: skipped feed entry seq 3 in ns1: path longer than 4096 bytes\n"
            "sync: skipped feed entry seq 4 in ns1: chunks holds more than 65536 hashes\n"
            "sync: skipped feed entry seq 5 in ns1: kind: unknown variant \"" + std::string(200, 'x') +
                "\"... (100000 bytes), expected one of \"file\", \"dir\", \"symlink\"\n");
}

TEST(FeedPage, ReportLineEscapesControlCharacters) {
  // The bytes c2 9b are U+009B, a control character, and are escaped; c3 a9 is a printable letter
  // and stays. The newline inside the message becomes an escape as well, so a report remains one
  // line.
  EXPECT_EQ(wire::skipped_entry_line(1, "n", "a\x1b[2Jb\x7f\xc2\x9b\xc3\xa9\n"),
            "sync: skipped feed entry seq 1 in n: a\\u001b[2Jb\\u007f\\u009b\xc3\xa9\\u000a\n");
}

TEST(FeedPage, WrittenPageReadsBack) {
  std::vector<wire::RemoteFile> files = {
      {.file_id = "a", .path = "x", .kind = wire::Kind::Dir, .version = 2, .seq = 7},
      {.file_id = "b", .path = "y", .version = 3, .hash = "h", .size = 10, .read_only = true},
  };
  std::string out;
  // The four numbers differ from one another, so swapped arguments would show up in the checks
  // below.
  wire::write_feed_page(out, 1, files, 8, 2, 3);
  EXPECT_EQ(out.substr(0, 22), R"({"protocol":1,"files":)");
  auto p = parse(out);
  ASSERT_TRUE(p.page.ok()) << p.page.error().to_string();
  EXPECT_EQ(p.page->files, files);
  EXPECT_EQ(p.page->next_cursor, 8u);
  EXPECT_EQ(p.page->min_retained_seq, 2u);
  EXPECT_EQ(p.page->acl_seq, 3u);
  EXPECT_EQ(p.page->protocol, 1u);
}

}  // namespace
