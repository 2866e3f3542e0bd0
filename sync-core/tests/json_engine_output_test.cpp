/*
 * Fixes the exact JSON text of the engine's results: item lists, sync reports and change lists.
 * Each test fills plain structs, lets the writer produce a string and compares it whole, so member
 * order, names and the use of null are all part of the contract. Nothing is parsed back.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/engine_output.hpp"

using namespace json;

namespace {

TEST(ItemJsonWrite, MembersInOrderWithNulls) {
  // Members not named keep their defaults: the third item sets no kind and is written as "file",
  // with version 0 and materialized false.
  std::vector<ItemJson> items = {
      {.path = "a\nb\x1f", .kind = wire::Kind::Dir},
      {.path = "f",
       .file_id = "id",
       .kind = wire::Kind::Symlink,
       .size = 0,
       .mtime = seconds_from_nanos(1500000000),
       .hash = "",
       .version = 18446744073709551615u,
       .materialized = true,
       .inode = 42},
      {.path = "g", .mtime = seconds_from_nanos(-1)},
  };
  std::string out;
  write_item_array(out, items);
  // Absent values become null, but a size of 0 and an empty hash are written as they are. Times
  // turn from nanoseconds into seconds: 1500000000 gives 1.5 and -1 gives -1e-9. isDir follows
  // from the kind and is false for a symlink.
  EXPECT_EQ(out,
            R"([{"path":"a\nb\u001f","fileId":null,"kind":"dir","isDir":true,"size":null,"mtime":null,"hash":null,)"
            R"("version":0,"materialized":false,"inode":null},{"path":"f","fileId":"id","kind":"symlink","isDir":false,)"
            R"("size":0,"mtime":1.5,"hash":"","version":18446744073709551615,"materialized":true,"inode":42},)"
            R"({"path":"g","fileId":null,"kind":"file","isDir":false,"size":null,"mtime":-1e-9,"hash":null,"version":0,)"
            R"("materialized":false,"inode":null}])");
  out.clear();
  write_item_array(out, {});
  EXPECT_EQ(out, "[]");
}

TEST(ReportJsonWrite, WholeReport) {
  ReportJson r;
  r.uploaded = {"u"};
  r.moved_remote = {{"a", "b"}};
  // The four strings are namespace and path of the source, then of the target, as the keys fromNs,
  // from, toNs, to show.
  r.moved_across = {{"n1", "x", "n2", "y"}};
  r.errors = {{"p", "m\"q"}};
  r.conflicts = {"c"};
  r.full_resync = true;
  r.cursor = 12;
  r.duration_ms = 1500;
  // Lists left empty are still written as [], and a report without an error says null, so a
  // consumer finds the same members in each report.
  EXPECT_EQ(r.to_json(),
            R"({"error":null,"uploaded":["u"],"deletedRemote":[],"movedRemote":[{"from":"a","to":"b"}],)"
            R"("downloaded":[],"placeholders":[],"deletedLocal":[],"movedLocal":[],)"
            R"("movedAcross":[{"fromNs":"n1","from":"x","toNs":"n2","to":"y"}],"conflicts":["c"],)"
            R"("errors":[{"path":"p","message":"m\"q"}],"fullResync":true,"cursor":12,"durationMs":1500})");
  // The failure form has the same members in the same order as a normal report, with only the
  // error filled in.
  EXPECT_EQ(error_report_json("sync stopped: x"),
            R"({"error":"sync stopped: x","uploaded":[],"deletedRemote":[],"movedRemote":[],"downloaded":[],)"
            R"("placeholders":[],"deletedLocal":[],"movedLocal":[],"movedAcross":[],"conflicts":[],"errors":[],)"
            R"("fullResync":false,"cursor":0,"durationMs":0})");
}

TEST(ChangeJsonWrite, OldPathNullUnlessMove) {
  std::string out;
  ObjectWriter o(out);
  // Adds one member to an object that the caller opens and ends, so the text is compared only
  // after end().
  write_entry_changes(o, "changes",
                      {{.seq = 1, .file_id = "f", .kind = "create", .path = "a"},
                       {.seq = 2, .file_id = "f", .kind = "move", .path = "b", .old_path = "a"}});
  o.end();
  EXPECT_EQ(out,
            R"({"changes":[{"seq":1,"fileId":"f","kind":"create","path":"a","oldPath":null},)"
            R"({"seq":2,"fileId":"f","kind":"move","path":"b","oldPath":"a"}]})");
}

}  // namespace
