/*
 * Exercises single engine steps directly, without the sync loop: failure back-off, trash, conflict
 * clean-up, rule signatures and reloads, and the pending report. Each fixture test works on a real
 * engine with a temporary root and database, and a FakeClock shared with the engine decides what
 * time it sees. The steps leave their results in the state database, on disk or in engine fields
 * such as resync_pending, and the tests read them back there. Several tests repeat one step after
 * a small change to show which condition it depends on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "engine/engine.hpp"
#include "engine_fakes.hpp"
#include "engine_temp_dir.hpp"
#include "hash/blake3.hpp"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

// Start time of the fake clock in Unix seconds. It has ten digits, which the trash name length
// check builds on.
constexpr std::int64_t kNow = 1'700'000'000;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ostringstream out;
  // A file that cannot be opened gives an empty string, the same as an empty file, so a mismatch
  // here can also mean that the file is missing.
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

class StepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    // The fixture keeps its own pointer to this clock, so a later clock->set changes the time the
    // running engine sees.
    options.clock = clock;
    auto created = Engine::create(dir.path() / "root", dir.path() / "state", "me", nullptr, options);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    engine.emplace(std::move(created).value());
  }
  const fs::path& root() const { return engine->root; }

  // Returns a copy of the current rows, which does not follow later changes. A read error is
  // reported with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::vector<state::BlacklistEntry> blacklist() {
    auto entries = engine->state.blacklist();
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? *entries : std::vector<state::BlacklistEntry>{};
  }

  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNow);
  std::optional<Engine> engine;
};

TEST_F(StepsTest, FailureDelaysGrowByClass) {
  struct Case {
    state::ErrorClass error_class;
    std::vector<std::int64_t> delays;
  };
  // Transient delays grow five times per failure from 10 seconds: the sixth is 31250, and the
  // seventh would be 156250 but is capped at 86400, one day. Permission errors follow the same
  // steps with a cap of 3600, so the fifth is 3600 and not 6250. Fatal errors wait a full day from
  // the first failure.
  const std::vector<Case> cases = {
      {state::ErrorClass::Transient, {10, 50, 250, 1250, 6250, 31250, 86400, 86400}},
      {state::ErrorClass::Permission, {10, 50, 250, 1250, 3600, 3600, 3600}},
      {state::ErrorClass::Fatal, {86400, 86400, 86400}},
  };
  for (const auto& c : cases) {
    // Each class gets its own path, so its retry count starts at 1 and does not mix with the
    // others in the shared table.
    const std::string path = "p-" + std::string(state::error_class_name(c.error_class));
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      // A fresh report for each failure means exactly one error is expected in it, however high
      // the stored count has risen.
      Report report;
      ASSERT_TRUE(engine->record_failure(report, path, c.error_class, "no luck").ok());
      EXPECT_EQ(report.errors, (std::vector<PathError>{{path, "no luck"}}));
      for (const auto& entry : blacklist()) {
        if (entry.path != path) continue;
        EXPECT_EQ(entry.retry_count, i + 1);
        EXPECT_EQ(entry.next_retry_at, kNow + c.delays[i]) << path << " failure " << i + 1;
        EXPECT_EQ(entry.error_class, c.error_class);
      }
    }
  }
}

TEST_F(StepsTest, FailureKeepsLocalFactsAndRetryWaitHonoursThem) {
  Report report;
  // 99 is the size and 123 the modification time of the local file that failed. The next call
  // leaves both out.
  ASSERT_TRUE(engine->record_failure(report, "sized", state::ErrorClass::Transient, "too big", 99, 123).ok());
  ASSERT_TRUE(engine->record_failure(report, "plain", state::ErrorClass::Transient, "refused").ok());
  auto entries = blacklist();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    if (e.path == "sized") {
      EXPECT_EQ(e.size, std::optional<std::uint64_t>(99));
      EXPECT_EQ(e.mtime, std::optional<std::int64_t>(123));
    }
  }
  EXPECT_EQ(report.errors.size(), 2u);

  // The first transient failure set the deadline to kNow + 10, so "plain" is still waiting at
  // kNow. The entries are a snapshot taken once; below, only the clock moves.
  EXPECT_TRUE(engine->waiting_for_retry(entries, "plain"));
  EXPECT_FALSE(engine->waiting_for_retry(entries, "sized")) << "an entry with a size waits for a change instead";
  EXPECT_FALSE(engine->waiting_for_retry(entries, "other"));
  clock->set(kNow + 10);
  EXPECT_FALSE(engine->waiting_for_retry(entries, "plain")) << "due exactly at the deadline";
  // One second before the deadline it waits again, so the answer comes from comparing times on
  // each call and is not remembered.
  clock->set(kNow + 9);
  EXPECT_TRUE(engine->waiting_for_retry(entries, "plain"));
}

TEST_F(StepsTest, TrashKeepsTheItemUnderItsPath) {
  write_file(root() / "docs/a.txt", "keep me");
  write_file(root() / "tree/x/y", "deep");
  ASSERT_TRUE(engine->move_to_trash("docs/a.txt").ok());
  ASSERT_TRUE(engine->move_to_trash("tree").ok());
  EXPECT_FALSE(fs::exists(root() / "docs/a.txt"));
  EXPECT_FALSE(fs::exists(root() / "tree"));
  EXPECT_EQ(engine->trash_dir(), engine->state_dir / "sync" / "trash" / "me");

  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(engine->trash_dir())) entries.push_back(e.path());
  ASSERT_EQ(entries.size(), 2u) << "each item gets its own entry";
  int found = 0;
  for (const auto& entry : entries) {
    const std::string name = entry.filename().string();
    // The name is the time in seconds, a dash and eight hex digits: 10 + 1 + 8 = 19 characters
    // here. Both items were moved in the same second, so the hex part is what keeps their entries
    // apart.
    ASSERT_EQ(name.size(), std::to_string(kNow).size() + 9) << name;
    EXPECT_EQ(name.substr(0, name.find('-')), std::to_string(kNow));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", name.find('-') + 1), std::string::npos) << name;
    // Directory order is unspecified, so each entry is tried for both items. A match counts only
    // if the content survived, and the total must reach 2.
    if (fs::exists(entry / "docs/a.txt")) found += read_file(entry / "docs/a.txt") == "keep me";
    if (fs::exists(entry / "tree/x/y")) found += read_file(entry / "tree/x/y") == "deep";
  }
  EXPECT_EQ(found, 2);
}

TEST_F(StepsTest, TrashNamesBeforeTheEpochAreNegative) {
  clock->set(-5);
  write_file(root() / "old", "x");
  ASSERT_TRUE(engine->move_to_trash("old").ok());
  auto it = fs::directory_iterator(engine->trash_dir());
  ASSERT_NE(it, fs::directory_iterator());
  // The first dash is the minus sign and the second is the separator before the hex digits, so
  // code that splits such a name at the first dash would get no time from it.
  EXPECT_EQ(it->path().filename().string().substr(0, 3), "-5-");
}

TEST_F(StepsTest, TrashRefusesALinkedFolderAndMissingItems) {
  TempDir outside;
  write_file(outside.path() / "precious", "not ours");
  // The path looks as if it were inside the root, but following the link would move a file that
  // lies outside it. The step must fail and leave that file in place.
  fs::create_directory_symlink(outside.path(), root() / "link");
  auto moved = engine->move_to_trash("link/precious");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(read_file(outside.path() / "precious"), "not ours");

  moved = engine->move_to_trash("missing.txt");
  ASSERT_FALSE(moved.ok());
  // The errno is kept in the error, so a caller can tell an item that is already gone from a real
  // failure.
  EXPECT_TRUE(moved.error().is_io_errno(ENOENT));
}

TEST_F(StepsTest, ConflictsResolveOnceTheCopyIsGoneLocallyAndRemotely) {
  auto& st = engine->state;
  const std::string copy = "a (conflicted copy 2026-01-01 000000, me).txt";
  ASSERT_TRUE(st.add_conflict("a.txt", state::ConflictKind::Conflict, copy, kNow).ok());
  // This copy and "gone-denied" exist neither on disk nor as records, yet both rows stay to the
  // end, so a missing copy alone does not resolve rows of these kinds.
  ASSERT_TRUE(st.add_conflict("B.txt", state::ConflictKind::CaseClash, "gone-clash", kNow).ok());
  ASSERT_TRUE(st.add_conflict("c.txt", state::ConflictKind::Conflict, "", kNow).ok());
  ASSERT_TRUE(st.add_conflict("d.txt", state::ConflictKind::Denied, "gone-denied", kNow).ok());
  write_file(root() / copy, "mine");
  state::FileRecord record;
  record.path = copy;
  record.file_id = "f-copy";
  record.base_hash = "h";
  record.base_version = 1;
  // The record marks the copy as known to the server. Removing the file is therefore not enough;
  // delete_file below plays the part of the committed deletion.
  ASSERT_TRUE(st.put_file(record).ok());

  // Reads the rows anew on each call, so the same check can follow each step.
  auto unresolved = [&] {
    std::vector<std::string> out;
    auto rows = st.conflicts();
    EXPECT_TRUE(rows.ok());
    if (rows.ok())
      for (const auto& c : rows.value()) out.push_back(c.path);
    return out;
  };
  const std::vector<std::string> all = {"a.txt", "B.txt", "c.txt", "d.txt"};
  ASSERT_TRUE(engine->resolve_conflicts().ok());
  EXPECT_EQ(unresolved(), all) << "the copy is still there";
  fs::remove(root() / copy);
  ASSERT_TRUE(engine->resolve_conflicts().ok());
  EXPECT_EQ(unresolved(), all) << "the deletion is not committed yet";
  ASSERT_TRUE(st.delete_file(copy).ok());
  ASSERT_TRUE(engine->resolve_conflicts().ok());
  EXPECT_EQ(unresolved(), (std::vector<std::string>{"B.txt", "c.txt", "d.txt"}));
}

TEST_F(StepsTest, ConflictCopyBehindALinkIsNotTakenAsGone) {
  TempDir outside;
  // The copy's path runs through a link, so its absence cannot be established even though the
  // target folder is empty. The row has to stay, while the step itself still succeeds.
  fs::create_directory_symlink(outside.path(), root() / "link");
  ASSERT_TRUE(engine->state.add_conflict("x", state::ConflictKind::Conflict, "link/copy", kNow).ok());
  ASSERT_TRUE(engine->resolve_conflicts().ok());
  auto rows = engine->state.conflicts();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value().size(), 1u) << "a stat failure skips the row";
}

TEST_F(StepsTest, RulesSignatureCoversBothFiles) {
  // The text is 35 characters plus a NUL, and the explicit length of 36 keeps that NUL in the
  // string. The marker is hashed first, so the signature has a value even with no rule files.
  const std::string marker("builtin-rules-2:org-repos,worktrees\0", 36);
  EXPECT_EQ(engine->rules_signature(), hash::hash_bytes(marker));
  write_file(root() / ".syncignore", "*.tmp\n");
  EXPECT_EQ(engine->rules_signature(), hash::hash_bytes(marker + "*.tmp\n"));
  write_file(engine->local_rules_path(), "");
  EXPECT_EQ(engine->local_rules_path(), engine->state_dir / "sync" / "me.ignore");
  // A local file adds a NUL and then its text. The NUL separates the two files, and it is why an
  // empty local file gives a different signature from a missing one.
  EXPECT_EQ(engine->rules_signature(), hash::hash_bytes(marker + "*.tmp\n" + std::string(1, '\0')))
      << "an empty local file still counts";
  write_file(engine->local_rules_path(), "build/\n");
  EXPECT_EQ(engine->rules_signature(), hash::hash_bytes(marker + "*.tmp\n" + std::string(1, '\0') + "build/\n"));
  fs::remove(root() / ".syncignore");
  // A folder in place of the file makes reading fail. Only the shared text drops out of the hash;
  // the local part stays.
  fs::create_directory(root() / ".syncignore");
  EXPECT_EQ(engine->rules_signature(), hash::hash_bytes(marker + std::string(1, '\0') + "build/\n"))
      << "an unreadable file adds nothing";
}

TEST(HashPredicates, CommittedHashAndHashResults) {
  state::FileRecord record;
  record.base_hash = "h1";
  EXPECT_FALSE(carries_committed_hash(record, "h1")) << "version 0 was never committed";
  // The hash is unchanged from the check above, so the version alone turns the answer to true.
  record.base_version = 3;
  EXPECT_TRUE(carries_committed_hash(record, "h1"));
  EXPECT_FALSE(carries_committed_hash(record, "h2"));
  record.base_hash.reset();
  EXPECT_FALSE(carries_committed_hash(record, "h1"));

  EXPECT_TRUE(hash_equals(hash::Digest{"h1", std::nullopt}, "h1"));
  EXPECT_FALSE(hash_equals(hash::Digest{"h1", std::nullopt}, "h2"));
  // A hash that could not be computed counts as not equal, so a read error is never taken for
  // unchanged content.
  EXPECT_FALSE(hash_equals(error::Error::io(EIO), "h1"));
}

TEST_F(StepsTest, RulesReloadStoresThenComparesSignature) {
  auto stored = [&] { return engine->state.meta("syncignore").value(); };
  ASSERT_TRUE(engine->update_ignore_rules().ok());
  const std::string first = engine->rules_signature();
  EXPECT_EQ(stored(), std::optional<std::string>(first));
  EXPECT_FALSE(engine->resync_pending) << "a fresh state only stores the signature";
  // The second reload finds the same signature as the stored one and so must not ask for a resync.
  ASSERT_TRUE(engine->update_ignore_rules().ok());
  EXPECT_FALSE(engine->resync_pending);

  write_file(root() / ".syncignore", "*.bak\n");
  // Editing the file has no effect by itself; the filter keeps the old rules until the next
  // reload.
  EXPECT_FALSE(engine->filter.is_ignored("a.bak", false));
  ASSERT_TRUE(engine->update_ignore_rules().ok());
  EXPECT_TRUE(engine->resync_pending);
  EXPECT_EQ(stored(), std::optional<std::string>(first)) << "the resync writes the new signature, not the reload";
  EXPECT_TRUE(engine->filter.is_ignored("a.bak", false));
  {
    // The shared copy has its own lock, and a shared hold is enough for reading it.
    std::shared_lock lock(engine->shared_filter->lock);
    EXPECT_TRUE(engine->shared_filter->filter.is_ignored("a.bak", false)) << "both copies are replaced";
  }

  // The local rules file alone changes the signature too.
  engine->resync_pending = false;
  // Does by hand what a finished resync would do. Without it the stored signature would still
  // differ because of *.bak, and the next check would pass whatever the local file held.
  ASSERT_TRUE(engine->state.set_meta("syncignore", engine->rules_signature()).ok());
  write_file(engine->local_rules_path(), "secret/\n");
  ASSERT_TRUE(engine->update_ignore_rules().ok());
  EXPECT_TRUE(engine->resync_pending);
  EXPECT_TRUE(engine->filter.is_ignored("secret", true));
  EXPECT_FALSE(engine->filter.leaves_cloud("secret", true)) << "local rules stay on this device";
}

TEST_F(StepsTest, PendingReportIsTakenOnce) {
  // Taking the report returns its contents and leaves an empty one behind, so no entry is reported
  // twice.
  engine->pending_report.downloaded.push_back("fetched.txt");
  Report taken = engine->take_pending_report();
  EXPECT_EQ(taken.downloaded, (std::vector<std::string>{"fetched.txt"}));
  EXPECT_EQ(engine->pending_report, Report{});
}

}  // namespace
}  // namespace engine
