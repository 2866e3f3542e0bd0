/*
 * Pins how a remote file entry and a file version are read from JSON and written back. The tests
 * give text or parsed values to the readers and compare the struct or the exact error text; the
 * writers' output is compared byte for byte and parsed again. The two types treat unset members
 * differently: a remote file leaves out several of them, a file version writes null. The expected
 * texts hold that difference fixed.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"
#include "wire/remote_file.hpp"

using wire::FileVersion;
using wire::Kind;
using wire::RemoteFile;

namespace {

const char* const kMinimal = R"({"fileId":"f1","path":"a","kind":"file","version":3})";

std::string read_error(std::string_view text) {
  auto r = RemoteFile::from_json(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().to_string();
}

// Sets each member, with values that are easily damaged: the largest u64, a size of 0 that must
// not pass for unset, and a path with a quote, a backslash, a tab, the byte 01 and a two-byte
// UTF-8 letter.
RemoteFile full_entry() {
  RemoteFile f;
  f.file_id = "id-1";
  f.path = "dir/q\"b\\t\t\x01\xc3\xa9";
  f.kind = Kind::Symlink;
  f.version = 18446744073709551615u;
  f.hash = std::string(64, 'a');
  f.chunks = std::vector<std::string>{"c1", "c2"};
  f.size = 0;
  f.mtime = "2024-01-02T03:04:05.123456Z";
  f.deleted = true;
  f.seq = 42;
  f.scope_id = "s";
  f.actor_sub = "sub";
  f.actor_device = "dev";
  f.inline_content = "aGk=";
  f.read_only = true;
  return f;
}

TEST(RemoteFileRead, MinimalEntryTakesDefaultsAndWritesTenMembers) {
  auto f = RemoteFile::from_json(kMinimal);
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(f->file_id, "f1");
  EXPECT_EQ(f->path, "a");
  EXPECT_EQ(f->kind, Kind::File);
  EXPECT_EQ(f->version, 3u);
  EXPECT_EQ(*f, (RemoteFile{.file_id = "f1", .path = "a", .kind = Kind::File, .version = 3}));
  // Unset hash, chunks, size and inline are left out, as is a false readOnly. The two actor
  // members are written as null instead, so they count among the ten.
  EXPECT_EQ(f->to_json(),
            R"({"fileId":"f1","path":"a","kind":"file","version":3,"mtime":"","deleted":false,"seq":0,)"
            R"("scopeId":"","actorSub":null,"actorDevice":null})");
}

TEST(RemoteFileRead, KeysInAnyOrderUnknownKeysSkipped) {
  // The unknown key "extra" appears twice and passes, while a repeated known key is refused. The
  // kind may also be an object whose one member names the variant and holds null.
  auto f = RemoteFile::from_json(
      R"({"extra":{"a":[1,2]},"version":3,"kind":{"dir":null},"junk":null,"path":"a","fileId":"f1",)"
      R"("extra":7,"readOnly":false,"chunks":[],"hash":null,"actorSub":null})");
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(f->kind, Kind::Dir);
  EXPECT_FALSE(f->hash);
  EXPECT_FALSE(f->actor_sub);
  // An empty chunks array is a value of its own and is written back as []; the null hash reads as
  // unset and vanishes from the output.
  ASSERT_TRUE(f->chunks);
  EXPECT_TRUE(f->chunks->empty());
  EXPECT_EQ(f->to_json(),
            R"({"fileId":"f1","path":"a","kind":"dir","version":3,"chunks":[],"mtime":"","deleted":false,)"
            R"("seq":0,"scopeId":"","actorSub":null,"actorDevice":null})");
}

TEST(RemoteFileRead, RefusedDocuments) {
  // The first case lacks both path and kind, and the error names path. The number 1e2 is refused
  // for its exponent although its value is the whole number 100, and 18446744073709551616 is 2^64,
  // one past the largest u64. Both mtime and deleted may be absent but not null. In the trailing
  // data case the object fills bytes 0 to 51 and a space follows, so the stray x is at byte 53.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"fileId":"f1","version":3})", R"(missing field "path")"},
      {R"({"fileId":"f1","path":"a","version":3})", R"(missing field "kind")"},
      {R"({"fileId":"f1","path":"a","path":"b","kind":"file","version":3})", R"(duplicate field "path")"},
      {R"({"fileId":"f1","path":"a","kind":"File","version":3})",
       R"(kind: unknown variant "File", expected one of "file", "dir", "symlink")"},
      {R"({"fileId":"f1","path":"a","kind":{"dir":1},"version":3})",
       "kind.dir: invalid type: integer, expected null"},
      {R"({"fileId":"f1","path":"a","kind":{},"version":3})",
       "kind: invalid length 0, expected an object with exactly one member naming a variant"},
      {R"({"fileId":"f1","path":"a","kind":{"dir":null,"file":null},"version":3})",
       "kind: invalid length 2, expected an object with exactly one member naming a variant"},
      {R"({"fileId":"f1","path":"a","kind":{"x":null},"version":3})",
       R"(kind: unknown variant "x", expected one of "file", "dir", "symlink")"},
      {R"({"fileId":"f1","path":"a","kind":3,"version":3})", "kind: invalid type: integer, expected a variant name"},
      {R"({"fileId":"f1","path":"a","kind":"file","version":-1})", "version: invalid value: integer -1, expected u64"},
      {R"({"fileId":"f1","path":"a","kind":"file","version":1.5})",
       "version: invalid type: number with a fraction or an exponent, expected u64"},
      {R"({"fileId":"f1","path":"a","kind":"file","version":1e2})",
       "version: invalid type: number with a fraction or an exponent, expected u64"},
      {R"({"fileId":"f1","path":"a","kind":"file","version":18446744073709551616})",
       "version: invalid value: integer out of range, expected u64"},
      {R"({"fileId":"f1","path":"a","kind":"file","version":"3"})", "version: invalid type: string, expected u64"},
      {R"({"fileId":"f1","path":"a","kind":"file","version":null})", "version: invalid type: null, expected u64"},
      {R"({"fileId":"f1","path":"a","kind":"file","version":3,"mtime":null})",
       "mtime: invalid type: null, expected a string"},
      {R"({"fileId":"f1","path":"a","kind":"file","version":3,"deleted":null})",
       "deleted: invalid type: null, expected a boolean"},
      {R"({"fileId":"f1","path":"a","kind":"file","version":3,"chunks":["a",1]})",
       "chunks[1]: invalid type: integer, expected a string"},
      {R"({"fileId":"f1","path":"a","kind":"file","version":3,"chunks":"a"})",
       "chunks: invalid type: string, expected an array"},
      {R"({"fileId":7,"path":"a","kind":"file","version":3})", "fileId: invalid type: integer, expected a string"},
      {R"({"fileId":"f1","path":"a","kind":"file","version":3} x)", "trailing data after the JSON value at byte 53"},
      {R"(["f1","a","file"])", "invalid length 3, expected struct RemoteFile with 4 to 15 elements"},
      {R"(["f1","a","file",3,null,null,null,"",false,0,"",null,null,null,false,1])",
       "invalid length 16, expected struct RemoteFile with 4 to 15 elements"},
      {R"("f1")", "invalid type: string, expected struct RemoteFile"},
      {"null", "invalid type: null, expected struct RemoteFile"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(RemoteFileRead, VersionBoundsAndArrayForm) {
  auto max = RemoteFile::from_json(R"({"fileId":"f1","path":"a","kind":"file","version":18446744073709551615})");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->version, 18446744073709551615u);

  auto four = RemoteFile::from_json(R"(["f1", "a", "file", 3])");
  ASSERT_TRUE(four.ok()) << four.error().to_string();
  EXPECT_EQ(*four, *RemoteFile::from_json(kMinimal));

  // The array form follows the order of the written members: hash is fifth, size seventh,
  // actorDevice thirteenth and readOnly fifteenth.
  auto all = RemoteFile::from_json(
      R"(["f1","a","dir",3,"h",["c"],9,"t",true,5,"s","u","d","aGk=",true])");
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(all->size, 9u);
  EXPECT_EQ(all->actor_device, "d");
  EXPECT_TRUE(all->read_only);
  // The first three nulls stand for hash, chunks and size, which may be unset; the fourth falls on
  // mtime, which must be a string.
  EXPECT_EQ(RemoteFile::from_json(R"(["f1","a","file",3,null,null,null,null])").error().to_string(),
            "mtime: invalid type: null, expected a string");
}

TEST(RemoteFileRead, FromValueAndFieldReaders) {
  auto doc = json::parse(R"([{"fileId":"f","path":"p","kind":"symlink","version":1}, "x", ["a","b"], null])");
  ASSERT_TRUE(doc.ok());
  const auto& items = doc->as_array();
  EXPECT_EQ(RemoteFile::from_value(items[0])->kind, Kind::Symlink);
  EXPECT_FALSE(RemoteFile::from_value(items[1]).ok());
  EXPECT_EQ(wire::kind_from_value(json::Value::string("dir")).value(), Kind::Dir);
  EXPECT_EQ(*wire::opt_string_from_value(items[1]), "x");
  // One * opens the result and leaves the optional, so this checks that null was read without an
  // error and gave no string. The plain list reader below refuses the same null.
  EXPECT_FALSE(*wire::opt_string_from_value(items[3]));
  EXPECT_EQ(**wire::opt_string_list_from_value(items[2]), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(*wire::opt_string_list_from_value(items[3]));
  EXPECT_FALSE(wire::string_list_from_value(items[3]).ok());
  EXPECT_EQ(*wire::string_list_from_value(items[2]), (std::vector<std::string>{"a", "b"}));
}

TEST(RemoteFileWrite, FullEntryWithEscapesAndRoundTrip) {
  RemoteFile f = full_entry();
  EXPECT_EQ(f.to_json(),
            "{\"fileId\":\"id-1\",\"path\":\"dir/q\\\"b\\\\t\\t\\u0001\xc3\xa9\",\"kind\":\"symlink\","
            "\"version\":18446744073709551615,\"hash\":\"" + std::string(64, 'a') + "\",\"chunks\":[\"c1\",\"c2\"],"
            "\"size\":0,\"mtime\":\"2024-01-02T03:04:05.123456Z\",\"deleted\":true,\"seq\":42,\"scopeId\":\"s\","
            "\"actorSub\":\"sub\",\"actorDevice\":\"dev\",\"inline\":\"aGk=\",\"readOnly\":true}");
  // A default entry has an empty fileId and path. It still reads back, since an empty string
  // counts as present.
  for (const RemoteFile& entry : {f, RemoteFile{}, RemoteFile{.file_id = "x", .kind = Kind::Dir}}) {
    auto back = RemoteFile::from_json(entry.to_json());
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, entry);
  }
}

TEST(FileVersionTest, ReadsWritesAndRoundTrips) {
  auto v = FileVersion::from_json(R"({"pinned":true,"path":"a","op":"put","version":2,"x":[]})");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_TRUE(v->pinned);
  EXPECT_EQ(FileVersion::from_json(R"({"version":2,"path":"a"})").error().to_string(), R"(missing field "op")");
  EXPECT_EQ(FileVersion::from_json(R"({"version":2,"op":"put","path":"a","op":"x"})").error().to_string(),
            R"(duplicate field "op")");
  // The array form needs version, op and path in that order; the eight others may be cut off at
  // the end, which gives the range 3 to 11.
  EXPECT_EQ(FileVersion::from_json(R"([2,"put"])").error().to_string(),
            "invalid length 2, expected struct FileVersion with 3 to 11 elements");
  EXPECT_TRUE(FileVersion::from_json(R"([2,"put","a"])").ok());

  FileVersion bare{.version = 1, .op = "put", .path = "p"};
  // All eleven members are written, with null for an unset hash, chunks or size, where RemoteFile
  // would drop them.
  EXPECT_EQ(FileVersion::to_json({bare}),
            R"([{"version":1,"op":"put","path":"p","hash":null,"chunks":null,"size":null,"mtime":"",)"
            R"("actorSub":null,"actorDevice":null,"committedAt":"","pinned":false}])");
  EXPECT_EQ(FileVersion::to_json({}), "[]");

  FileVersion full{.version = 7, .op = "delete", .path = "p\n", .hash = "h", .chunks = std::vector<std::string>{},
                   .size = 5, .mtime = "m", .actor_sub = "s", .actor_device = "d", .committed_at = "c",
                   .pinned = true};
  // The first has unset chunks and the second an empty array, so the round trip fails if reader or
  // writer mixes the two up.
  std::vector<FileVersion> list = {bare, full};
  auto back = FileVersion::list_from_json(FileVersion::to_json(list));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, list);
}

TEST(HashList, WritesArrays) {
  std::string out;
  wire::write_hash_list(out, {});
  // The writer appends to out without clearing it, so the second array directly follows the first;
  // a list can thus be written in the middle of a larger text.
  wire::write_hash_list(out, {"a", "b"});
  EXPECT_EQ(out, R"([]["a","b"])");
}

}  // namespace
