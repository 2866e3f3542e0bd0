// Placeholders: materializing, installing, evicting (with its race guard), deleting, and fetching content.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "unprivileged.hpp"
#include "engine/on_demand/placeholders.hpp"
#include "fsutil/meta.hpp"
#include "hash/blake3.hpp"
#include "state_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using engine::on_demand::Placeholders;
using state_test::must;

// Checks Placeholders and fetch_record against real files and a real State. The fixture's
// committed stores an up-to-date record, either with its file on disk or as a placeholder; a test
// then materializes, installs, evicts or deletes it and compares the row, the bytes and the number
// of directory entries. Refusals are checked by their message and, in most tests, by row and file
// being as before. Fetching takes its blobs and versions from lambdas that play the server.
std::string read(const fs::path& path) {
  // A missing file also reads as an empty string, so absence has to be checked with fs::exists.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
// Counts hidden names too but does not look into subfolders, which makes a temporary file left
// beside the real one show up.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class PlaceholdersTest : public state_test::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    root_ = dir_ / "root";
    fs::create_directories(root_);
    state_.emplace(open());
  }

  // A committed, up-to-date file record; `on_disk` writes its content and takes the local metadata.
  state::FileRecord committed(const std::string& path, const std::string& content, bool on_disk) {
    state::FileRecord record;
    record.path = path;
    record.file_id = "id-" + path;
    record.base_hash = hash::hash_bytes(content);
    // Base and remote agree in hash and version, so nothing newer is waiting. Tests break this on
    // purpose by raising remote_version to 4.
    record.remote_hash = record.base_hash;
    record.base_version = record.remote_version = 3;
    record.base_size = content.size();
    // In nanoseconds. A placeholder has no file to take a time from, so a fixed one stands in the
    // record.
    record.base_mtime = 1'600'000'000'123'456'789;
    record.materialized = on_disk;
    if (on_disk) {
      fs::create_directories((root_ / path).parent_path());
      write(root_ / path, content);
      // Taken after the content is written, so the record matches the file's inode and time and
      // evict sees an unchanged file.
      const auto meta = must(fsutil::stat(root_ / path));
      record.inode = meta->inode;
      record.base_mtime = meta->mtime;
    }
    must(state_->put_file(record));
    return record;
  }

  std::string message(const Result<void>& result) { return result.ok() ? "ok" : result.error().to_string(); }

  fs::path root_;
  std::optional<state::State> state_;
};

TEST_F(PlaceholdersTest, FetchableRefusesWhatHasNoCommittedContent) {
  Placeholders view(root_, *state_);
  state::FileRecord dir;
  dir.path = "d";
  dir.kind = wire::Kind::Dir;
  must(state_->put_file(dir));
  // Copies the folder's record, so just path and kind differ.
  state::FileRecord link = dir;
  link.path = "l";
  link.kind = wire::Kind::Symlink;
  must(state_->put_file(link));
  // A row without a base hash: the file is known, but no content of it has been committed, so
  // there is nothing to fetch.
  state::FileRecord fresh;
  fresh.path = "new.txt";
  must(state_->put_file(fresh));
  const std::pair<const char*, const char*> cases[] = {
      {"nothing", "nothing is not synced"},
      {"d", "d is a directory"},
      {"l", "l is a symbolic link"},
      {"new.txt", "pending: new.txt has not been committed yet"},
  };
  for (const auto& [path, text] : cases) {
    const auto result = view.fetchable(path);
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error().to_string(), text);
  }
}

TEST_F(PlaceholdersTest, MaterializeTargetAndInstall) {
  Placeholders view(root_, *state_);
  committed("here.txt", "present", true);
  // No target means the file is already on disk and nothing needs fetching.
  EXPECT_FALSE(must(view.materialize_target("here.txt")).has_value());

  // The row still says materialized while the file is gone, which is a delete by the user that is
  // not committed yet. Fetching the file would undo that delete, so it is refused.
  fs::remove(root_ / "here.txt");
  const auto gone = view.materialize_target("here.txt");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), "pending: here.txt has local changes that are not committed yet");

  // The folders "a/b" do not exist yet; materialize_target has to create them for the temporary
  // file.
  const auto record = committed("a/b/p.txt", "content", false);
  auto target = must(view.materialize_target("a/b/p.txt"));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->record, record);
  // In the same folder as the final path, so install can rename within one file system and readers
  // see the old state or the whole file.
  EXPECT_EQ(target->temp_path.parent_path(), root_ / "a/b");
  EXPECT_TRUE(fs::is_directory(root_ / "a/b"));
  write(target->temp_path, "content");
  const auto installed = must(view.install(target->record, target->temp_path));
  EXPECT_EQ(read(root_ / "a/b/p.txt"), "content");
  const auto meta = must(fsutil::stat(root_ / "a/b/p.txt"));
  EXPECT_TRUE(installed.materialized);
  EXPECT_EQ(installed.inode, meta->inode);
  EXPECT_EQ(installed.base_size, 7u);
  // The record takes inode and time from the installed file. Other values would make the next
  // check treat it as edited.
  EXPECT_EQ(installed.base_mtime, meta->mtime);
  EXPECT_EQ(must(state_->file("a/b/p.txt")), installed);
  // The temporary name is gone: it became the file.
  EXPECT_EQ(entries(root_ / "a/b"), 1u);
}

TEST_F(PlaceholdersTest, InstallRefusesWhenRowOrPathChangedMeanwhile) {
  Placeholders view(root_, *state_);
  for (const bool row_changed : {true, false}) {
    SCOPED_TRACE(row_changed);
    // The second turn starts from nothing again, without the newer row and the file of the first.
    must(state_->delete_file("p.txt"));
    fs::remove(root_ / "p.txt");
    const auto record = committed("p.txt", "content", false);
    auto target = must(view.materialize_target("p.txt"));
    write(target->temp_path, "content");
    if (row_changed) {
      auto newer = record;
      // The bytes were fetched for version 3 while the row now knows of version 4, so installing
      // them would record outdated content as current.
      newer.remote_version = 4;
      must(state_->put_file(newer));
    } else {
      // A file appeared at the path during the fetch. It must not be replaced by the fetched
      // content.
      write(root_ / "p.txt", "the user's own");
    }
    const auto result = view.install(target->record, target->temp_path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "pending: p.txt changed while it was fetched");
    // install removes the temporary file even when it refuses.
    EXPECT_FALSE(fs::exists(target->temp_path));
    if (!row_changed) {
      EXPECT_EQ(read(root_ / "p.txt"), "the user's own");
    }
  }
}

TEST_F(PlaceholdersTest, EvictTurnsAnUnchangedFileIntoAPlaceholder) {
  Placeholders view(root_, *state_);
  const auto record = committed("e.txt", "evict me", true);
  must(view.evict("e.txt"));
  EXPECT_FALSE(fs::exists(root_ / "e.txt"));
  auto row = *must(state_->file("e.txt"));
  EXPECT_FALSE(row.materialized);
  // No file is left for an inode to refer to. The base hash stays, since a later fetch needs it to
  // ask for the content.
  EXPECT_FALSE(row.inode.has_value());
  EXPECT_EQ(row.base_hash, record.base_hash);
  // Evicting leaves no temporary name behind either.
  EXPECT_EQ(entries(root_), 0u);
  must(view.evict("e.txt"));  // a placeholder already
  EXPECT_EQ(must(state_->file("e.txt")), row);

  // Same bytes, new modification time: hashed and evicted.
  committed("same.txt", "same bytes", true);
  // The access time is left alone and the modification time becomes 1000 seconds after the epoch,
  // far from the recorded one. The metadata alone can then no longer show that the file is
  // unchanged.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "same.txt").c_str(), times, 0), 0);
  must(view.evict("same.txt"));
  EXPECT_FALSE(fs::exists(root_ / "same.txt"));
}

TEST_F(PlaceholdersTest, EvictRefusals) {
  Placeholders view(root_, *state_);
  committed(".syncignore", "*.o\n", true);
  state::FileRecord dir;
  dir.path = "dir";
  dir.kind = wire::Kind::Dir;
  dir.file_id = "d";
  must(state_->put_file(dir));
  fs::create_directory(root_ / "dir");
  // Base version 3 with remote version 4: the server has newer content that has not been brought
  // here yet.
  auto newer = committed("newer.txt", "old", true);
  newer.remote_version = 4;
  must(state_->put_file(newer));
  // The versions in this row agree. What stands against evicting is the separate pending entry for
  // the same file id.
  auto deferred = committed("deferred.txt", "old", true);
  wire::RemoteFile pending;
  pending.file_id = *deferred.file_id;
  pending.path = "deferred.txt";
  pending.seq = 9;
  must(state_->put_pending(pending));
  committed("edited.txt", "old", true);
  write(root_ / "edited.txt", "new!");
  // On disk but without a row, so it counts as a local change. "nothing.txt" below has neither
  // file nor row and gets the other message.
  write(root_ / "unsynced.txt", "x");

  const std::pair<const char*, const char*> cases[] = {
      {".syncignore", ".syncignore holds the ignore rules and stays on disk"},
      {"dir", "dir is not a file"},
      {"newer.txt", "pending: newer.txt has local changes that are not committed yet"},
      {"deferred.txt", "pending: deferred.txt has local changes that are not committed yet"},
      {"edited.txt", "pending: edited.txt has local changes that are not committed yet"},
      {"unsynced.txt", "pending: unsynced.txt has local changes that are not committed yet"},
      {"nothing.txt", "nothing.txt is not synced"},
  };
  for (const auto& [path, text] : cases) {
    EXPECT_EQ(message(view.evict(path)), text);
    if (fs::exists(root_ / path) && fs::is_regular_file(root_ / path)) {
      // A refused file must not be marked as a placeholder while it is still on disk.
      // "unsynced.txt" has no row and passes.
      EXPECT_TRUE(must(state_->file(path)) ? must(state_->file(path))->materialized : true) << path;
    }
  }
  EXPECT_EQ(read(root_ / "edited.txt"), "new!");
}

// A write that lands between evict's checks and the removal is never lost.
TEST_F(PlaceholdersTest, EvictRaceGuardKeepsLateWrites) {
  using Stage = Placeholders::EvictStage;
  // `stage` says at which point of evict the late write lands: after its checks, or just before
  // the file is moved.
  struct Case {
    const char* name;
    Stage stage;
    std::function<void(const fs::path&)> write_late;
    std::string expected;
  };
  const Case cases[] = {
      {"append after the checks", Stage::Checked,
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << " and more"; }, "committed and more"},
      {"same size, time put back", Stage::Checked,
       [](const fs::path& p) {
         struct stat st {};
         ::stat(p.c_str(), &st);
         // Both texts have 9 bytes, the file is rewritten in place and its modification time is
         // put back. Size, inode and modification time all match the record, so the content or the
         // change time has to give the write away.
         write(p, "COMMITTED");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       "COMMITTED"},
      {"replaced by a new file", Stage::Checked,
       [](const fs::path& p) {
         write(p.string() + ".new", "replacement");
         // The rename puts another inode at the path, so a check on a file opened earlier would
         // still see the old one.
         fs::rename(p.string() + ".new", p);
       },
       "replacement"},
      {"append just before the move", Stage::Moving,
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << "!"; }, "committed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "r.txt");
    const auto record = committed("r.txt", "committed", true);
    Placeholders view(root_, *state_);
    // evict calls the hook at each stage, so the write is let through at the one this case is
    // about.
    view.evict_hook = [&](Stage stage) {
      if (stage == c.stage) c.write_late(root_ / "r.txt");
    };
    EXPECT_EQ(message(view.evict("r.txt")), "pending: r.txt has local changes that are not committed yet");
    EXPECT_EQ(read(root_ / "r.txt"), c.expected);
    // The row is as it was before evict, still materialized, so the late write can be detected and
    // sent as an ordinary edit.
    EXPECT_EQ(must(state_->file("r.txt")), record);
    // Neither a name used by evict nor the ".new" file is left beside it.
    EXPECT_EQ(entries(root_), 1u);
  }
}

TEST_F(PlaceholdersTest, EvictPutsTheRowBackWhenRemovalFails) {
  const auto record = committed("locked/f.txt", "stay", true);
  // Without write permission on the folder its file can still be read and checked, but not renamed
  // or removed. This makes evict fail after its checks have passed.
  fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // Runs without privileges because the root user is not bound by these permissions.
  const auto answer = unprivileged::run(dir_, [&] {
    state::State own = open();  // a connection of the child's own
    const auto result = Placeholders(root_, own).evict("locked/f.txt");
    if (result.ok()) return std::string("ok");
    // Reduced to the kind of error, so the test does not depend on which call failed or on its
    // text.
    return std::string(result.error().kind() == error::Error::Kind::Io ? "io" : result.error().to_string());
  });
  // Restored before any check that could end the test, so the temporary folder can be removed
  // afterwards.
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  EXPECT_EQ(answer, std::optional<std::string>("io"));
  EXPECT_EQ(must(state_->file("locked/f.txt")), record);
  EXPECT_EQ(read(root_ / "locked/f.txt"), "stay");
}

TEST_F(PlaceholdersTest, DeletePlaceholder) {
  Placeholders view(root_, *state_);
  auto placeholder = committed("p.txt", "c", false);
  must(view.delete_placeholder("p.txt"));
  // Deleting a placeholder marks the row as materialized although no file is there. That is the
  // state a file removed by the user leaves, so the delete can be found and sent in the same way.
  placeholder.materialized = true;
  EXPECT_EQ(must(state_->file("p.txt")), placeholder);

  committed("m.txt", "c", true);
  committed("occupied.txt", "c", false);
  // The row says placeholder but the user has put a file there, so treating it as deleted would be
  // wrong.
  write(root_ / "occupied.txt", "mine");
  state::FileRecord dir;
  dir.path = "dir";
  dir.kind = wire::Kind::Dir;
  must(state_->put_file(dir));
  for (const char* path : {"m.txt", "occupied.txt", "dir"}) {
    EXPECT_EQ(message(view.delete_placeholder(path)), "" + std::string(path) + " is not a placeholder");
  }
  EXPECT_FALSE(must(state_->file("occupied.txt"))->materialized);
  EXPECT_EQ(message(view.delete_placeholder("none")), "none is not synced");
}

TEST_F(PlaceholdersTest, FetchRecordChoosesBlobsAndVerifies) {
  const std::string small = "small content";
  // Together 5,000,000 bytes, above the 4 MiB limit of 4,194,304 for a single blob, while each
  // part is below it.
  const std::string part1(3'000'000, 'a'), part2(2'000'000, 'b');
  engine::remote::Blobs server = {{hash::hash_bytes(small), {small.begin(), small.end()}},
                                       {hash::hash_bytes(part1), {part1.begin(), part1.end()}},
                                       {hash::hash_bytes(part2), {part2.begin(), part2.end()}}};
  int version_calls = 0;
  std::vector<wire::FileVersion> history;
  // Leaves out hashes it does not have instead of failing, so noticing a missing blob is up to
  // fetch_record.
  engine::on_demand::FetchBlobs blobs = [&](const std::vector<std::string>& hashes) -> Result<engine::remote::Blobs> {
    engine::remote::Blobs out;
    for (const auto& h : hashes)
      if (server.count(h)) out[h] = server[h];
    return out;
  };
  engine::on_demand::FetchVersions versions = [&](std::string_view) -> Result<std::vector<wire::FileVersion>> {
    // Counted to show when the chunk list was asked for and when that request was spared.
    ++version_calls;
    return history;
  };

  // At most 4 MiB with a known size: one blob, no versions request; the modification time is set.
  state::FileRecord record;
  record.path = "s.txt";
  record.file_id = "f1";
  record.base_hash = hash::hash_bytes(small);
  record.base_version = 2;
  record.base_size = small.size();
  // The last digit is a single nanosecond step, so the check below fails if the time is rounded on
  // its way to the file.
  record.base_mtime = 1'500'000'000'000'000'007;
  const fs::path out = root_ / "out/s.txt";
  EXPECT_EQ(must(engine::on_demand::fetch_record(blobs, versions, record, std::nullopt, out)),
            std::vector<std::string>{*record.base_hash});
  EXPECT_EQ(read(out), small);
  EXPECT_EQ(must(fsutil::stat(out))->mtime, 1'500'000'000'000'000'007);
  EXPECT_EQ(version_calls, 0);

  // Large: the chunk list comes from the matching version.
  state::FileRecord large = record;
  large.path = "big.bin";
  large.base_hash = hash::hash_bytes(part1 + part2);
  large.base_size = part1.size() + part2.size();
  large.base_version = 5;
  // A version with another number and hash comes first in the history, so taking the first entry
  // would fail.
  wire::FileVersion other;
  other.version = 4;
  other.hash = "x";
  wire::FileVersion match;
  match.version = 5;
  match.hash = large.base_hash;
  match.chunks = std::vector<std::string>{hash::hash_bytes(part1), hash::hash_bytes(part2)};
  history = {other, match};
  // The hashes that were fetched are returned in file order: one for a small file, the chunk list
  // for a large one.
  EXPECT_EQ(must(engine::on_demand::fetch_record(blobs, versions, large, std::nullopt, root_ / "big.bin")),
            *match.chunks);
  EXPECT_EQ(read(root_ / "big.bin"), part1 + part2);
  EXPECT_EQ(version_calls, 1);

  // The record needs version 5 and the history holds just version 4. The fetch has to fail instead
  // of taking an older version.
  history = {other};
  auto gone = engine::on_demand::fetch_record(blobs, versions, large, std::nullopt, root_ / "big2.bin");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), "integrity check failed: version 5 of big.bin is no longer on the server");

  // Bytes that do not add up to the hash, and a missing blob: nothing left behind.
  state::FileRecord wrong = record;
  // The record expects the hash of `part1` while the given chunk list leads to the small content.
  // That blob is correct in itself, so the mismatch shows only in the check of the whole file.
  wrong.base_hash = hash::hash_bytes(part1);
  const auto known = std::vector<std::string>{hash::hash_bytes(small)};
  auto bad = engine::on_demand::fetch_record(blobs, versions, wrong, known, root_ / "bad/w.txt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "integrity check failed: s.txt does not match its hash");
  // The folder was created for the fetch and stays, but the temporary file in it is removed.
  EXPECT_EQ(entries(root_ / "bad"), 0u);
  auto missing = engine::on_demand::fetch_record(blobs, versions, wrong, std::vector<std::string>{"00"},
                                                 root_ / "bad/w.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "integrity check failed: blob 00 missing");
  EXPECT_EQ(entries(root_ / "bad"), 0u);
}

// A fetch tells its progress group by group, each told only once written; the last group only with the whole,
// once the file's hash matched. A file that does not match is never told whole; a progress that says stop ends
// the fetch with nothing left.
TEST_F(PlaceholdersTest, FetchRecordTellsWhatItHasWrittenAndCheckedAsItGoes) {
  std::vector<std::string> chunks;
  engine::remote::Blobs server;
  std::string content;
  for (int i = 0; i < 40; ++i) {  // three groups of at most 16
    // The letters repeat after 26 chunks, but the lengths run from 1000 to 1039, so each chunk has
    // its own hash and place in `server`.
    const std::string chunk(1000 + i, static_cast<char>('a' + i % 26));
    chunks.push_back(hash::hash_bytes(chunk));
    server[chunks.back()] = {chunk.begin(), chunk.end()};
    content += chunk;
  }
  const engine::on_demand::FetchBlobs blobs = [&](const std::vector<std::string>& hashes) -> Result<engine::remote::Blobs> {
    engine::remote::Blobs out;
    for (const auto& h : hashes) out[h] = server.at(h);
    return out;
  };
  // The chunk list is passed in, so no versions request is needed; this empty history could not
  // supply one.
  const engine::on_demand::FetchVersions versions = [](std::string_view) -> Result<std::vector<wire::FileVersion>> {
    return std::vector<wire::FileVersion>{};
  };
  state::FileRecord record;
  record.path = "big.bin";
  record.file_id = "f";
  record.base_version = 1;
  record.base_hash = hash::hash_bytes(content);
  record.base_size = content.size();

  struct Told {
    std::uint64_t bytes;
    bool whole;
    std::string seen;  // the file's bytes at that moment
  };
  std::vector<Told> told;
  fs::path file;
  // Reads the file during the call, which shows what had been written by the time the progress was
  // told.
  const engine::on_demand::FetchProgress progress = [&](const fs::path& at, std::uint64_t bytes, bool whole) {
    file = at;
    told.push_back({bytes, whole, read(at)});
    return true;
  };
  const fs::path out = root_ / "s/streamed.bin";
  must(engine::on_demand::fetch_record(blobs, versions, record, chunks, out, progress));
  // The first 16 chunks are 16,000 + 120 = 16,120 bytes and the next 16 are 16,376, so the second
  // call tells the running total of 32,496. With the last 8 chunks the whole file has 40,780.
  std::uint64_t sixteen = 0, thirtytwo = 0;
  for (int i = 0; i < 16; ++i) sixteen += 1000 + i;
  for (int i = 16; i < 32; ++i) thirtytwo += 1000 + i;
  thirtytwo += sixteen;
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].bytes, sixteen);
  EXPECT_EQ(told[1].bytes, thirtytwo);
  EXPECT_EQ(told[2].bytes, content.size());
  EXPECT_FALSE(told[0].whole || told[1].whole);
  EXPECT_TRUE(told[2].whole);
  // Compares just the bytes told as written; whatever the file holds beyond them is not promised.
  for (const auto& each : told) EXPECT_EQ(each.seen.substr(0, each.bytes), content.substr(0, each.bytes));
  EXPECT_EQ(read(out), content);
  EXPECT_NE(file, out);  // the temporary file, renamed into place
  EXPECT_FALSE(fs::exists(file));

  // Chunks that each match but do not add up to the file: never whole, nothing kept.
  told.clear();
  std::vector<std::string> swapped = chunks;
  // Swapping the first two chunks leaves each blob's hash and the total size correct. The order is
  // wrong, which only the hash over the whole file can show.
  std::swap(swapped[0], swapped[1]);
  auto bad = engine::on_demand::fetch_record(blobs, versions, record, swapped, root_ / "s/bad.bin", progress);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "integrity check failed: big.bin does not match its hash");
  // The earlier groups may still be told, since each of their chunks is correct. The last one,
  // which would say whole, must not be.
  for (const auto& each : told) EXPECT_FALSE(each.whole);
  EXPECT_FALSE(fs::exists(root_ / "s/bad.bin"));

  // Told to stop after its first group.
  int calls = 0;
  // The first call makes `calls` 1, and 1 < 1 is false, so the fetch is told to stop at once. A
  // count of 1 afterwards shows that it did not go on.
  const engine::on_demand::FetchProgress stop = [&](const fs::path&, std::uint64_t, bool) { return ++calls < 1; };
  auto stopped = engine::on_demand::fetch_record(blobs, versions, record, chunks, root_ / "s/stopped.bin", stop);
  ASSERT_FALSE(stopped.ok());
  // A stop by the caller comes back as ECANCELED, which sets it apart from a failed integrity
  // check.
  EXPECT_TRUE(stopped.error().is_io_errno(ECANCELED));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(root_ / "s/stopped.bin"));
  EXPECT_EQ(entries(root_ / "s"), 1u);  // streamed.bin alone: no temporary left
}

// A file some process may still write through an open descriptor or a writable mapping stays where it is,
// bytes and row; so does one whose writers can't be told (leases refused).
TEST_F(PlaceholdersTest, EvictKeepsFilesThatMayStillBeWritten) {
  struct Case {
    const char* name;
    std::function<std::function<void()>(const fs::path&)> hold;  // starts holding; returns the release
    std::function<int(int)> lease;                                // none: the real lease
    std::string expected;
  };
  const std::string local = "pending: w.txt has local changes that are not committed yet";
  const Case cases[] = {
      {"open for writing",
       [](const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
         return std::function<void()>([fd] { ::close(fd); });
       },
       nullptr, local},
      {"mapped writable, descriptor closed",
       [](const fs::path& p) {
         const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
         // A shared writable mapping needs a descriptor opened for reading and writing, and it
         // outlives that descriptor. Looking for open descriptors alone would miss this writer.
         void* map = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ::close(fd);
         return std::function<void()>([map] { ::munmap(map, 4); });
       },
       nullptr, local},
      {"leases not supported", [](const fs::path&) { return std::function<void()>([] {}); },
       [](int) { return EINVAL; }, "pending: can't tell whether w.txt is open for writing: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = committed("w.txt", "written", true);
    Placeholders view(root_, *state_);
    // An empty function leaves the real lease in use.
    view.read_lease = c.lease;
    // Held across the whole evict call and released after the checks, so the writer is there from
    // the first check to the last.
    auto release = c.hold(root_ / "w.txt");
    EXPECT_EQ(message(view.evict("w.txt")), c.expected);
    EXPECT_EQ(read(root_ / "w.txt"), "written");
    EXPECT_EQ(must(state_->file("w.txt")), record);
    EXPECT_EQ(entries(root_), 1u);
    release();
  }
  // Once the writer is gone the file is evicted.
  Placeholders view(root_, *state_);
  // The last case left its file and row in place, and this new Placeholders uses the real lease.
  must(view.evict("w.txt"));
  EXPECT_FALSE(fs::exists(root_ / "w.txt"));
}

// A folder of the root swapped for a link to a folder outside: neither evict nor delete_placeholder acts there.
TEST_F(PlaceholdersTest, EvictAndDeleteStayBeneathTheRoot) {
  // Both records are made while "linked" is still a real folder below the root; the link takes its
  // place afterwards.
  const auto evictable = committed("linked/f.txt", "outside bytes", true);
  const auto placeholder = committed("linked/p.txt", "never here", false);
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  write(outside / "f.txt", "outside bytes");
  fs::remove_all(root_ / "linked");
  fs::create_directory_symlink(outside, root_ / "linked");
  // The outside copy looks exactly like the committed file, so only the link check keeps it.
  auto same = evictable;
  same.base_mtime = must(fsutil::stat(outside / "f.txt"))->mtime;
  must(state_->put_file(same));

  Placeholders view(root_, *state_);
  const auto evicted = view.evict("linked/f.txt");
  ASSERT_FALSE(evicted.ok());
  // ELOOP is what the system reports when a path that may not pass through links meets one. It
  // shows that the walk stopped at "linked" and not at a later check.
  EXPECT_TRUE(evicted.error().is_io_errno(ELOOP)) << evicted.error().to_string();
  EXPECT_EQ(read(outside / "f.txt"), "outside bytes");
  EXPECT_EQ(must(state_->file("linked/f.txt")), same);

  const auto deleted = view.delete_placeholder("linked/p.txt");
  ASSERT_FALSE(deleted.ok());
  EXPECT_TRUE(deleted.error().is_io_errno(ELOOP)) << deleted.error().to_string();
  // The row is still a placeholder, so no delete would be sent for it.
  EXPECT_EQ(must(state_->file("linked/p.txt")), placeholder);
}

}  // namespace
