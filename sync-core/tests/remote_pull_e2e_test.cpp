// The remote half of a pass against vellumar-devserver, with another device committing through the API.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "remote_fixture.hpp"

namespace engine::testing {
namespace {

namespace fs = std::filesystem;

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Takes one set of items through three pulls: the first creates them, the second applies four
// later commits together, and the third must find nothing left to do.
TEST_F(RemoteE2E, CreatesUpdatesMovesAndDeletes) {
  open();
  // Filled by put_chunks while the arguments of commit are evaluated. commit takes it by reference
  // and reads it only in its body, so the order of the arguments does not matter.
  std::map<std::string, std::string> blobs;
  // Different sizes and seeds, so that chunks joined in the wrong order or cut at the wrong place
  // would not compare equal.
  const std::vector<std::string> chunks = {pattern(300000, 1), pattern(200000, 2)};
  auto made = other.commit("me", json::array({OtherDevice::put_dir("docs"), OtherDevice::put_inline("docs/a.txt", "alpha"),
                                              OtherDevice::put_chunks("docs/big.bin", chunks, blobs),
                                              OtherDevice::put_inline("gone.txt", "bye")}),
                           blobs);
  Report first = pull();
  EXPECT_TRUE(first.errors.empty());
  EXPECT_EQ(read_text(root() / "docs/a.txt"), "alpha");
  EXPECT_EQ(read_text(root() / "docs/big.bin"), chunks[0] + chunks[1]);
  struct ::stat st {};
  ASSERT_EQ(::stat((root() / "docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1767323045);  // 2026-01-02T03:04:05.5Z
  // The fraction .500000 in put_inline's mtime is half a second, 500000000 ns; a time kept only to
  // the second would fail here.
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  EXPECT_TRUE(has(first.downloaded, "docs/big.bin"));
  auto row = engine->state.file("docs/a.txt");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->file_id, made["docs/a.txt"]["fileId"].get<std::string>());
  // A new file is version 1 on the server, and the row keeps that number as the base for later
  // changes.
  EXPECT_EQ((*row)->base_version, 1u);
  // Nothing left behind but the files.
  for (const auto& item : fs::recursive_directory_iterator(root())) {
    // rfind with position 0 matches only at the start of the name, so npos means that the name
    // does not begin with ".vl-".
    EXPECT_EQ(item.path().filename().string().rfind(".vl-", 0), std::string::npos) << item.path();
  }

  // An update, a file move, a folder move and a delete.
  other.commit("me", json::array({OtherDevice::put_inline("docs/a.txt", "alpha 2", 1, made["docs/a.txt"]["fileId"].get<std::string>())}));
  // The same file id under a new path is a move. The base is 2 because the update just above
  // produced version 2; the content is unchanged.
  other.commit("me", json::array({OtherDevice::put_inline("docs/b.txt", "alpha 2", 2, made["docs/a.txt"]["fileId"].get<std::string>())}));
  // Only the folder is committed. The files inside get no entry of their own, yet must follow it
  // to papers.
  other.commit("me", json::array({OtherDevice::put_dir("papers", 1, made["docs"]["fileId"].get<std::string>())}));
  other.commit("me", json::array({OtherDevice::remove(made["gone.txt"])}));
  Report second = pull();
  // front() is reached only when the check fails, and then the list has an element.
  EXPECT_TRUE(second.errors.empty()) << second.errors.front().message;
  EXPECT_FALSE(fs::exists(root() / "docs"));
  EXPECT_EQ(read_text(root() / "papers/b.txt"), "alpha 2");
  EXPECT_EQ(read_text(root() / "papers/big.bin"), chunks[0] + chunks[1]);
  EXPECT_FALSE(fs::exists(root() / "gone.txt"));
  EXPECT_TRUE(has(second.deletedLocal, "gone.txt"));
  EXPECT_EQ(trash_items(), 1u);  // the deleted file went to the trash, not away
  // The rows must follow the folder as well: the file is found under its new path and no longer
  // under the old one.
  EXPECT_TRUE(engine->state.file("papers/big.bin")->has_value());
  EXPECT_FALSE(engine->state.file("docs/big.bin")->has_value());
  EXPECT_FALSE(engine->state.file("gone.txt")->has_value());

  // Pulling again changes nothing.
  Report third = pull();
  EXPECT_TRUE(third.downloaded.empty());
  EXPECT_TRUE(third.movedLocal.empty());
}

// When both sides changed a file, the server's version takes the path and the local bytes move to
// a copy named after the file and the user label. When the server deleted it instead, the edited
// file stays where it is.
TEST_F(RemoteE2E, LocalEditsSurviveAsConflictCopies) {
  Options options;
  options.user_label = "Laptop";
  open("me", options);
  auto made = other.commit("me", json::array({OtherDevice::put_inline("notes.txt", "server 1")}));
  pull();
  // Written straight to disk with no local scan in between, so the pull itself has to notice that
  // the file differs from what it last fetched.
  write_text(root() / "notes.txt", "my local edit!");
  other.commit("me", json::array({OtherDevice::put_inline("notes.txt", "server 2", 1, made["notes.txt"]["fileId"].get<std::string>())}));
  Report report = pull();
  ASSERT_EQ(report.conflicts.size(), 1u);
  const std::string copy = report.conflicts[0];
  // Only the fixed parts of the name are checked, before and after a middle part that the test
  // does not predict.
  EXPECT_NE(copy.find("notes (conflicted copy "), std::string::npos) << copy;
  EXPECT_NE(copy.find(", Laptop).txt"), std::string::npos) << copy;
  EXPECT_EQ(read_text(root() / copy), "my local edit!");
  EXPECT_EQ(read_text(root() / "notes.txt"), "server 2");
  EXPECT_TRUE(engine->local_rescan);  // the copy is uploaded as a new file

  // A file deleted on the server but edited here stays, and its row goes.
  write_text(root() / "notes.txt", "edited again");
  // Built by hand because OtherDevice::remove would copy version 1 from made, while the update
  // above has already made version 2.
  other.commit("me", json::array({{{"op", "delete"}, {"path", "notes.txt"}, {"fileId", made["notes.txt"]["fileId"]},
                                   {"kind", "file"}, {"baseVersion", 2}}}));
  pull();
  EXPECT_EQ(read_text(root() / "notes.txt"), "edited again");
  // Without a row, the kept file is no longer tied to the id that was deleted on the server.
  EXPECT_FALSE(engine->state.file("notes.txt")->has_value());
}

// A rename over an existing item on another device reaches the feed as the delete of the replaced item
// and the move of the renamed one onto its path. The moved item lands there and leaves nothing at its old
// path to come back as new; local edits of the replaced file are kept aside as a conflict copy. The same
// for a folder renamed over an empty one.
TEST_F(RemoteE2E, AMoveOntoAnItemDeletedJustBeforeReplacesIt) {
  open();
  // Three pairs, each with an item to move and one to be replaced: untouched files, files whose
  // target is edited locally, and folders.
  auto made = other.commit("me", json::array({OtherDevice::put_inline("plain-a.txt", "plain a"),
                                              OtherDevice::put_inline("plain-b.txt", "plain b, replaced"),
                                              OtherDevice::put_inline("edited-a.txt", "edited a"),
                                              OtherDevice::put_inline("edited-b.txt", "edited b, replaced"),
                                              OtherDevice::put_dir("from"), OtherDevice::put_dir("to"),
                                              OtherDevice::put_inline("from/inside.txt", "inside")}));
  pull();
  ASSERT_EQ(read_text(root() / "from/inside.txt"), "inside");
  write_text(root() / "edited-b.txt", "a local edit of the replaced file");

  // One commit each: the delete of the replaced item, then the move onto its path.
  auto replace = [&](const std::string& replaced, const json& moved) {
    // The delete is listed first, so the path is given up before the moved item claims it. Its
    // kind comes from the moved entry, which works because both items of a pair are of the same
    // kind.
    other.commit("me", json::array({OtherDevice::remove(made[replaced], moved["kind"].get<std::string>()), moved}));
  };
  replace("plain-b.txt", OtherDevice::put_inline("plain-b.txt", "plain a", 1, made["plain-a.txt"]["fileId"].get<std::string>()));
  replace("edited-b.txt", OtherDevice::put_inline("edited-b.txt", "edited a", 1, made["edited-a.txt"]["fileId"].get<std::string>()));
  // The target folder is empty, and from/inside.txt is not committed again: it has to arrive in
  // "to" along with its parent.
  replace("to", OtherDevice::put_dir("to", 1, made["from"]["fileId"].get<std::string>()));
  Report report = pull();
  EXPECT_TRUE(report.errors.empty()) << report.errors.front().path << ": " << report.errors.front().message;

  std::map<std::string, std::string> files;
  std::string copy;
  for (const auto& item : fs::recursive_directory_iterator(root())) {
    if (!item.is_regular_file()) continue;
    const std::string path = fs::relative(item.path(), root()).string();
    // The copy's name is not known in advance, so it is picked out by its marker and kept out of
    // the map. The map can then be compared whole, and a stray file at an old path fails the test.
    if (path.find("conflicted copy") != std::string::npos) {
      copy = path;
    } else {
      files[path] = read_text(item.path());
    }
  }
  const std::map<std::string, std::string> expected = {
      {"plain-b.txt", "plain a"}, {"edited-b.txt", "edited a"}, {"to/inside.txt", "inside"}};
  EXPECT_EQ(files, expected);
  EXPECT_FALSE(fs::exists(root() / "from"));
  // Also stops the test when no copy was found, since copy is then empty.
  ASSERT_NE(copy.rfind("edited-b (conflicted copy ", 0), std::string::npos) << copy;
  EXPECT_EQ(read_text(root() / copy), "a local edit of the replaced file");
  for (const std::string path : {"plain-b.txt", "edited-b.txt", "to"}) {
    const auto row = engine->state.file(path);
    ASSERT_TRUE(row.ok() && *row) << path;
    // Works out where the item came from: "plain-b.txt" loses its last 5 characters, leaving
    // "plain-", and gains "a.txt"; "to" came from "from".
    const std::string moved = path == "to" ? "from" : path.substr(0, path.size() - 5) + "a.txt";
    // The row must carry the id of the item that moved in, not that of the one it replaced.
    EXPECT_EQ((*row)->file_id, made[moved]["fileId"].get<std::string>()) << path;
  }

  // A full pass uploads the conflict copy and nothing else: no old path comes back on the server.
  auto passed = engine->run_once();
  ASSERT_TRUE(passed.ok()) << passed.error().to_string();
  // Cursor 0 reads the feed from its start, and 1000 is far more than the entries made here, so
  // one page is enough. Deleted entries can still be listed and are filtered out below.
  const auto listing = counting->feed("me", 0, 1000);
  ASSERT_TRUE(listing.ok());
  std::set<std::string> live;
  for (const auto& entry : listing->files)
    if (!entry.deleted) live.insert(entry.path);
  EXPECT_EQ(live, (std::set<std::string>{"plain-b.txt", "edited-b.txt", "to", "to/inside.txt", copy}));
}

// The option is set by hand, so the engine treats the two spellings as one name even where the
// test's file system could hold both.
TEST_F(RemoteE2E, CaseClashIsDivertedOnCaseInsensitiveVolumes) {
  Options options;
  options.case_insensitive = true;
  open("me", options);
  // Exists only on disk: the test calls pull() alone, so this file is never uploaded and has no
  // row.
  write_text(root() / "readme.md", "mine");
  auto made = other.commit("me", json::array({OtherDevice::put_inline("Readme.md", "theirs")}));
  Report report = pull();
  EXPECT_EQ(read_text(root() / "readme.md"), "mine");
  const std::string copy = "Readme (case clash from readme.md).md";
  EXPECT_EQ(read_text(root() / copy), "theirs");
  EXPECT_EQ(report.conflicts, std::vector<std::string>{copy});
  // The server's file gets no row under its own path, because its content was diverted to the
  // copy.
  EXPECT_FALSE(engine->state.file("Readme.md")->has_value());

  // While the clash stays, a new version rewrites the copy only after the user removed it.
  other.commit("me", json::array({OtherDevice::put_inline("Readme.md", "theirs 2", 1, made["Readme.md"]["fileId"].get<std::string>())}));
  Report again = pull();
  // Version 2 has arrived, but the existing copy is left as it is.
  EXPECT_EQ(read_text(root() / copy), "theirs");
  EXPECT_TRUE(again.conflicts.empty());  // recorded once
  fs::remove(root() / copy);
  other.commit("me", json::array({OtherDevice::put_inline("Readme.md", "theirs 3", 2, made["Readme.md"]["fileId"].get<std::string>())}));
  pull();
  // With the copy gone, the next version is written there. "theirs 2" never reaches the disk.
  EXPECT_EQ(read_text(root() / copy), "theirs 3");
  EXPECT_EQ(read_text(root() / "readme.md"), "mine");
}

// The engine runs as bob, whose access to the namespace changes, while alice's device does the
// committing.
TEST_F(RemoteE2E, ReadOnlyScopeRemovesWriteBitsAndGivesThemBack) {
  devserver::testing::Account bob = server.create_account("bob");
  server.create_org("acme");
  server.set_access("acme", "alice", "write");
  server.set_access("acme", "bob", "read");
  other.commit("acme", json::array({OtherDevice::put_inline("plan.txt", "plan")}));
  open("acme", Options::defaults(), server.access_token(bob.credential));
  pull();
  struct ::stat st {};
  ASSERT_EQ(::stat((root() / "plan.txt").c_str(), &st), 0);
  // 0222 covers the write bits of owner, group and others, and all three must be clear.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(read_text(root() / "plan.txt"), "plan");

  // Write access comes back: the access rules changed, so the feed is read again and the bits return.
  server.set_access("acme", "bob", "write");
  other.commit("acme", json::array({OtherDevice::put_inline("more.txt", "more")}));
  Report report = pull();
  EXPECT_TRUE(report.fullResync);
  ASSERT_EQ(::stat((root() / "plan.txt").c_str(), &st), 0);
  // Only the owner's write bit is required to return; the other two are not checked.
  EXPECT_NE(st.st_mode & 0200, 0u);
  EXPECT_EQ(read_text(root() / "more.txt"), "more");
}

TEST_F(RemoteE2E, ExpiredCursorResyncsWithoutLosingFiles) {
  open();
  json files = json::array();
  for (int i = 0; i < 7; ++i) files.push_back(OtherDevice::put_inline("f" + std::to_string(i) + ".txt", "v" + std::to_string(i)));
  auto made = other.commit("me", files);
  pull();
  // The server deletes one file, adds one, and forgets the deletion along with every older cursor.
  other.commit("me", json::array({OtherDevice::remove(made["f3.txt"]), OtherDevice::put_inline("new.txt", "new")}));
  // Read after the last commit, so the cursor kept from the first pull lies below it and is
  // refused. The new listing no longer mentions f3.txt, and the engine can only conclude from its
  // absence that it was deleted.
  const std::uint64_t last = other.call("GET", "/v1/sync/me/status").json_body()["lastSeq"];
  server.control("POST", "expire-cursor", {{"namespace", "me"}, {"sub", "alice"}, {"minRetainedSeq", last}});
  Report report = pull();
  EXPECT_TRUE(report.fullResync);
  EXPECT_TRUE(report.errors.empty());
  for (int i = 0; i < 7; ++i) {
    if (i == 3) continue;
    EXPECT_EQ(read_text(root() / ("f" + std::to_string(i) + ".txt")), "v" + std::to_string(i)) << i;
  }
  EXPECT_EQ(read_text(root() / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(root() / "f3.txt"));
  // Compared as a whole list: a file that is still on the server but was taken for deleted would
  // show up here.
  EXPECT_EQ(report.deletedLocal, std::vector<std::string>{"f3.txt"});
  EXPECT_EQ(trash_items(), 1u);
  // The resync must be complete within the one pull, with nothing left over for the next.
  EXPECT_FALSE(engine->resync_pending);
}

TEST_F(RemoteE2E, AnOnDemandFileWithoutAFolderEntryIsNeverDeleted) {
  // Another client committed a file whose folder has no entry of its own.
  other.commit("me", json::array({OtherDevice::put_inline("nodir/f.txt", "kept")}));
  Options options;
  options.on_demand = true;
  open("me", options);
  // The first pass records the file without fetching its content. The second starts with that row
  // in place and must not take the absent content for a deletion by the user.
  for (int pass = 0; pass < 2; ++pass) {
    auto report = engine->run_once();
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_TRUE(report->deletedRemote.empty()) << report->deletedRemote[0];
  }
  const auto row = engine->state.file("nodir/f.txt").value();
  ASSERT_TRUE(row);
  // The row exists while the content is not on disk, which is the state that could be mistaken for
  // a deleted file.
  EXPECT_FALSE(row->materialized);
  // The parent folder is created locally although the feed has no entry for it.
  EXPECT_TRUE(fs::is_directory(root() / "nodir"));
  const json feed = other.call("GET", "/v1/sync/me/feed?cursor=0&limit=1000").json_body();
  bool live = false;
  for (const auto& entry : feed["files"]) {
    // A missing "deleted" field counts as false. If the path is not listed at all, live keeps its
    // initial false and the check below fails.
    if (entry["path"] == "nodir/f.txt") live = !entry.value("deleted", false);
  }
  EXPECT_TRUE(live);
}

TEST_F(RemoteE2E, AResyncOverCappedPagesLosesNothing) {
  devserver::testing::Account bob = server.create_account("bob");
  server.create_org("acme");
  server.set_access("acme", "alice", "write");
  json files = json::array();
  for (int i = 0; i < 7; ++i) files.push_back(OtherDevice::put_inline("f" + std::to_string(i) + ".txt", "v" + std::to_string(i)));
  other.commit("acme", files);
  open("acme");
  pull();
  // The access rules change, so the whole feed is read again, and the server now hands out two entries a page.
  server.control("POST", "feed-limit", {{"namespace", "acme"}, {"limit", 2}});
  // Changing another user's access is enough to make alice's engine read everything again. Seven
  // files at two a page take at least four pages, so files not yet listed must not be treated as
  // deleted before the last page.
  server.set_access("acme", "bob", "read");
  Report report = pull();
  EXPECT_TRUE(report.fullResync);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_TRUE(report.deletedLocal.empty());
  for (int i = 0; i < 7; ++i) EXPECT_EQ(read_text(root() / ("f" + std::to_string(i) + ".txt")), "v" + std::to_string(i)) << i;
  EXPECT_EQ(trash_items(), 0u);
  // Nothing may be left waiting for a retry either.
  EXPECT_EQ(engine->state.pending()->size(), 0u);
}

TEST_F(RemoteE2E, ALinkFromTheServerNeverCarriesWritesOutOfTheRoot) {
  open();
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  // The content of a symlink entry is the text of its target, so hash, size and inline data are
  // all computed from this string.
  const std::string target = outside.string();
  json link = {{"op", "put"}, {"path", "a"}, {"kind", "symlink"}, {"hash", devserver::testing::blake3_hex(target)},
               {"size", target.size()}, {"baseVersion", 0}, {"inline", devserver::testing::base64_encode(target)}};
  other.commit("me", json::array({link}));
  // By path, a/x lies inside the link. Following the link would put the file at outside/x.
  other.commit("me", json::array({OtherDevice::put_inline("a/x", "escaped"), OtherDevice::put_inline("ok.txt", "fine")}));
  Report report = pull();
  // The link itself is created as sent, even though it points out of the root; only writing
  // through it is refused.
  EXPECT_TRUE(fs::is_symlink(root() / "a"));
  EXPECT_TRUE(fs::is_empty(outside));
  // The refused item does not stop the others in the same pull.
  EXPECT_EQ(read_text(root() / "ok.txt"), "fine");
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0].path, "a/x");
}

TEST_F(RemoteE2E, TamperedPackKeepsTheOldContent) {
  open();
  std::map<std::string, std::string> blobs;
  other.commit("me", json::array({OtherDevice::put_chunks("data.bin", {pattern(100000, 7)}, blobs)}), blobs);
  pull();
  // Two dereferences reach the row through the result and its optional, and the outermost one
  // takes the id, which is optional too.
  const std::string id = *(*engine->state.file("data.bin"))->file_id;
  ASSERT_EQ(read_text(root() / "data.bin"), pattern(100000, 7));
  blobs.clear();
  other.commit("me", json::array({OtherDevice::put_chunks("data.bin", {pattern(120000, 8)}, blobs, 1, id)}), blobs);
  for (const auto& pack : fs::recursive_directory_iterator(server.data() / "packs")) {
    if (!pack.is_regular_file()) continue;
    std::string bytes = read_text(pack.path());
    // Flips one bit in the middle of each pack. Sizes and offsets still fit, so the damage shows
    // only when the blob is decrypted. The first version's pack is changed too, but its content is
    // already on disk.
    bytes[bytes.size() / 2] ^= 0x40;
    write_text(pack.path(), bytes);
  }
  Report report = pull();
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0].path, "data.bin");
  EXPECT_NE(report.errors[0].message.find("blob failed to decrypt"), std::string::npos) << report.errors[0].message;
  EXPECT_EQ(read_text(root() / "data.bin"), pattern(100000, 7));
  // The row stays at version 1 and so still describes the bytes on disk, though the server has
  // version 2.
  EXPECT_EQ((*engine->state.file("data.bin"))->base_version, 1u);
  EXPECT_EQ(engine->state.pending()->size(), 1u);  // retried after its delay
  // The failed download must not leave a temporary file in the root.
  for (const auto& item : fs::directory_iterator(root())) {
    EXPECT_EQ(item.path().filename().string().rfind(".vl-", 0), std::string::npos) << item.path();
  }
}

// Checks through the counters that a large file is fetched piece by piece, since its content alone
// would look the same if everything had been requested at once.
TEST_F(RemoteE2E, FilesAbove64MiBAreStreamedInChunkGroups) {
  // OtherDevice::commit uploads the blobs as a single pack, so the limit is raised to 100 MiB to
  // hold the whole file.
  server.control("POST", "settings", {{"maxPackBytes", 100 << 20}});
  open();
  std::vector<std::string> chunks;
  const std::size_t chunk = 256 * 1024;
  const std::size_t size = (std::size_t{64} << 20) + 4096;
  // Gives 256 full chunks and a last one of 4096 bytes, 257 in all. Using the index as seed makes
  // the chunks differ, so that each is a blob of its own.
  for (std::size_t done = 0; done < size; done += chunk) chunks.push_back(pattern(std::min(chunk, size - done), unsigned(done / chunk)));
  std::map<std::string, std::string> blobs;
  json entry = OtherDevice::put_chunks("huge.bin", chunks, blobs);
  other.commit("me", json::array({entry}), blobs);
  blobs.clear();
  Report report = pull();
  ASSERT_TRUE(report.errors.empty()) << report.errors.front().message;
  EXPECT_EQ(fs::file_size(root() / "huge.bin"), size);
  EXPECT_EQ(remote::local_content_hash(*engine, "huge.bin").value(), entry["hash"].get<std::string>());
  // Never more than one group of 16 chunks asked for at once.
  EXPECT_LE(counting->largest_locate.load(), remote::kStreamGroup);
  // Each sealed chunk is 16 bytes longer than its plain bytes, so one group is at most 16 *
  // (262144 + 16) = 4194560 bytes between two locate calls.
  EXPECT_LE(counting->most_between_locates.load(), 16 * (chunk + 16));
  // Integer division gives a lower bound: 257 / 16 = 16 calls, leaving out the last, partly filled
  // group.
  EXPECT_GE(counting->locates.load(), int(chunks.size() / remote::kStreamGroup));
}

}  // namespace
}  // namespace engine::testing
