/*
 * Builds engines through Engine::create and Engine::open and checks what construction accepts,
 * makes on disk and loads. The fixture keeps the root and the state folder as siblings in one
 * temporary folder, so a test can build several engines in turn over the same state. That is how
 * the account binding and the placeholder record are seen to outlive the engine that stored them.
 * Failures are compared by error kind and, where the wording matters, by exact text.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/engine.hpp"
#include "engine/user_agent.hpp"
#include "engine_temp_dir.hpp"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ConstructionTest : public ::testing::Test {
 protected:
  // The path is only computed here and the folder does not exist yet. Tests that need files in
  // place before construction create it themselves.
  fs::path root() const { return dir.path() / "root"; }
  fs::path state_dir() const { return dir.path() / "state"; }
  Result<Engine> create(std::string_view name = "me", Options options = Options::defaults()) {
    return Engine::create(root(), state_dir(), name, nullptr, std::move(options));
  }
  // Starts from a plain Options value and sets only the account. Passing nullopt means the engine
  // is given no account to compare with the stored one.
  Result<Engine> create_with_account(std::optional<std::string> account) {
    Options options;
    options.account = std::move(account);
    return create("me", std::move(options));
  }
  TempDir dir;
};

TEST(OptionsTest, Defaults) {
  const Options o = Options::defaults();
  EXPECT_EQ(o.user_label, "");
  EXPECT_FALSE(o.account);
  EXPECT_EQ(o.follow_up_delay, std::chrono::seconds(2));
  EXPECT_EQ(o.full_pass_interval, std::chrono::seconds(300));
  EXPECT_EQ(o.debounce, std::chrono::milliseconds(500));
  // 604800 seconds is 7 * 86400, so seven days.
  EXPECT_EQ(o.trash_retention, std::chrono::seconds(604800));
  EXPECT_FALSE(o.moves);
  ASSERT_TRUE(o.clock);
  EXPECT_EQ(o.download_workers, 4u);
  EXPECT_EQ(o.batch_max_changes, 250u);
  // 33554432 is 32 * 1024 * 1024, so 32 MiB.
  EXPECT_EQ(o.batch_max_bytes, 33554432u);
  EXPECT_EQ(o.feed_page_limit, 1000u);
  EXPECT_FALSE(o.on_demand);
  EXPECT_FALSE(o.case_insensitive);
  EXPECT_EQ(http::user_agent(), "sync-core/0.1.0");
}

TEST_F(ConstructionTest, NamespaceRules) {
  // 64 characters is the longest name accepted. The table below adds one more letter to reach 65,
  // which must fail.
  const std::string max(64, 'a');
  for (const std::string name : {"me", "0123456789", "team-a_b", "z"}) EXPECT_TRUE(create(name).ok()) << name;
  EXPECT_TRUE(create(max).ok());

  struct Case {
    std::string name;
    std::string text;
  };
  // The error quotes the name with escapes: quotes, backslashes and control characters are
  // escaped, and so is the invisible U+200B, while a printable letter such as é stays as it is.
  // The name with an embedded NUL needs its explicit length of 6, or the string would end before
  // the NUL. "\x1b" is kept apart from "e" because e is a hex digit and would join the escape.
  const std::vector<Case> bad = {
      {"Me", "bad namespace \"Me\""},
      {"", "bad namespace \"\""},
      {max + "a", "bad namespace \"" + max + "a\""},
      {"a.b", "bad namespace \"a.b\""},
      {"a/b", "bad namespace \"a/b\""},
      {"q\"\\", "bad namespace \"q\\\"\\\\\""},
      {std::string("t\t\n\r\0x", 6), "bad namespace \"t\\t\\n\\r\\0x\""},
      {"\x1b" "e", "bad namespace \"\\u{1b}e\""},
      {"caf\xc3\xa9", "bad namespace \"caf\xc3\xa9\""},
      {"z\xe2\x80\x8b", "bad namespace \"z\\u{200b}\""},
  };
  // A separate folder is needed because the good names above have already created the fixture's
  // root and state folders, which would hide a folder made too early.
  TempDir fresh;
  for (const auto& c : bad) {
    auto engine = Engine::create(fresh.path() / "r", fresh.path() / "s", c.name, nullptr, Options::defaults());
    ASSERT_FALSE(engine.ok()) << c.name;
    EXPECT_EQ(engine.error().kind(), error::Error::Kind::Invalid);
    EXPECT_EQ(engine.error().to_string(), c.text);
  }
  EXPECT_FALSE(fs::exists(fresh.path() / "r")) << "a bad namespace fails before any folder is made";
  EXPECT_FALSE(fs::exists(fresh.path() / "s"));
}

TEST_F(ConstructionTest, CreatesFoldersAndDatabase) {
  auto engine = create();
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  EXPECT_EQ(engine->root, fs::canonical(root()));
  EXPECT_EQ(engine->state_dir, fs::canonical(state_dir()));
  EXPECT_TRUE(fs::exists(state_dir() / "device"));
  EXPECT_TRUE(fs::exists(state_dir() / "sync" / "me.sqlite"));
  EXPECT_EQ(engine->device_id.size(), 36u);
  EXPECT_FALSE(engine->local_rescan || engine->resync_pending || engine->pulled || engine->uploaded_since_pull);
  EXPECT_EQ(engine->pending_report, Report{});
  // Both are pointers that must be set from the start, since the engine shares them with the
  // handles that open returns.
  EXPECT_TRUE(engine->wake && engine->pass_lock);
}

TEST_F(ConstructionTest, StateFolderMustBeOutsideRoot) {
  fs::create_directories(root() / "inner");
  fs::create_directories(dir.path() / "elsewhere");
  // The link's own path lies outside the root but its target lies inside, so comparing the paths
  // as written would let it through. The second link points at the root itself.
  fs::create_directory_symlink(root() / "inner", dir.path() / "elsewhere" / "link");
  fs::create_directory_symlink(root(), dir.path() / "root-link");
  for (const fs::path& state : {root(), root() / "inner", dir.path() / "elsewhere" / "link", dir.path() / "root-link"}) {
    auto engine = Engine::create(root(), state, "me", nullptr, Options::defaults());
    ASSERT_FALSE(engine.ok()) << state;
    EXPECT_EQ(engine.error().to_string(), "the state directory must be outside the synced root") << state;
    EXPECT_FALSE(fs::exists(state / "device")) << "the check comes before the device id";
  }
  // A sibling whose name merely starts with the root's name is outside.
  EXPECT_TRUE(Engine::create(root(), dir.path() / "rootx", "me", nullptr, Options::defaults()).ok());
}

TEST_F(ConstructionTest, UnusableFoldersAreOsErrors) {
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where a parent folder is needed, so the root cannot be created. The
  // second call below uses the same file as the state folder itself.
  auto engine = Engine::create(dir.path() / "file" / "root", state_dir(), "me", nullptr, Options::defaults());
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().kind(), error::Error::Kind::Io);
  engine = Engine::create(root(), dir.path() / "file", "me", nullptr, Options::defaults());
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().kind(), error::Error::Kind::Io);
}

TEST_F(ConstructionTest, AccountBinding) {
  // The first call binds the state to acct-1 and the second matches it. The call without an
  // account must also leave the binding in place, because acct-2 is still refused after it.
  ASSERT_TRUE(create_with_account("acct-1").ok());
  ASSERT_TRUE(create_with_account("acct-1").ok());
  ASSERT_TRUE(create_with_account(std::nullopt).ok()) << "no account: no comparison";
  auto other = create_with_account("acct-2");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind(), error::Error::Kind::Invalid);
  EXPECT_EQ(other.error().to_string(),
            "the sync state in " + fs::canonical(state_dir()).string() + " belongs to another account");
}

TEST_F(ConstructionTest, FeedPageLimitIsClamped) {
  // Each pair is the given limit and the kept one. The range is 1 to 1000, so 0 rises to 1 and
  // 5000 drops to 1000.
  for (auto [given, kept] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {1, 1}, {999, 999}, {1000, 1000}, {5000, 1000}}) {
    Options options;
    options.feed_page_limit = given;
    auto engine = create("me", options);
    ASSERT_TRUE(engine.ok());
    EXPECT_EQ(engine->options.feed_page_limit, kept) << given;
  }
}

TEST_F(ConstructionTest, CaseOptionSkipsTheProbe) {
  Options options;
  options.case_insensitive = true;
  auto engine = create("me", options);
  ASSERT_TRUE(engine.ok());
  EXPECT_TRUE(engine->case_insensitive);
  // An explicit false is not the same as leaving the option unset: both true and false are taken
  // as given, and only the unset option below makes the engine find out from the volume.
  options.case_insensitive = false;
  engine = create("me", options);
  ASSERT_TRUE(engine.ok());
  EXPECT_FALSE(engine->case_insensitive);
  engine = create("me");
  ASSERT_TRUE(engine.ok());
  // This expectation depends on where the temporary folder lives and holds only on a
  // case-sensitive file system.
  EXPECT_FALSE(engine->case_insensitive) << "this volume tells letter case apart";
}

TEST_F(ConstructionTest, PlaceholdersAskForResyncUnlessOnDemand) {
  {
    // The inner scope destroys this engine before the next one is built, so the later engines can
    // learn of the record only from the database.
    auto engine = create();
    ASSERT_TRUE(engine.ok());
    state::FileRecord record;
    record.path = "lazy.txt";
    record.file_id = "f1";
    record.base_hash = "h";
    record.base_version = 1;
    // The record is known to the state but its content is not on disk. Without on-demand mode such
    // a file has to be fetched, hence the pending resync; with it, the placeholder may stay.
    record.materialized = false;
    ASSERT_TRUE(engine->state.put_file(record).ok());
  }
  auto off = create();
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->resync_pending);
  Options options;
  options.on_demand = true;
  auto on = create("me", options);
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(on->resync_pending);
}

TEST_F(ConstructionTest, LoadsTheIgnoreRules) {
  // The folders are made by hand because both rule files must exist before create, which reads
  // them. One sits in the synced root and the other beside the database.
  fs::create_directories(root());
  std::ofstream(root() / ".syncignore") << "*.log\n";
  fs::create_directories(state_dir() / "sync");
  std::ofstream(state_dir() / "sync" / "me.ignore") << "cache-dir/\n";
  auto engine = create();
  ASSERT_TRUE(engine.ok());
  EXPECT_TRUE(engine->filter.is_ignored("x.log", false));
  EXPECT_TRUE(engine->filter.is_ignored("cache-dir", true));
  // The engine holds its own filter and a shared one, and construction has to fill both.
  EXPECT_TRUE(engine->shared_filter->filter.is_ignored("x.log", false));
  EXPECT_FALSE(engine->filter.is_ignored("x.txt", false));
}

TEST_F(ConstructionTest, OpenGivesEngineAndQueryConnection) {
  auto opened = Engine::open(root(), state_dir(), "me", nullptr, Options::defaults());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  ASSERT_TRUE(opened->engine);
  EXPECT_EQ(opened->root, opened->engine->root);
  EXPECT_EQ(opened->device_id, opened->engine->device_id);
  EXPECT_EQ(opened->name, "me");
  // Comparing the pointers proves that a signal or lock taken through the handle reaches the
  // engine too. Equal contents in two objects would not be enough.
  EXPECT_EQ(opened->wake, opened->engine->wake) << "shared, not copied";
  EXPECT_EQ(opened->pass_lock, opened->engine->pass_lock);
  EXPECT_EQ(opened->download_workers, 4u);
  // The query connection sees what the engine's connection writes.
  ASSERT_TRUE(opened->engine->state.set_meta("pack_origin", "https://packs.example").ok());
  auto origin = opened->query.meta("pack_origin");
  ASSERT_TRUE(origin.ok());
  EXPECT_EQ(*origin, std::optional<std::string>("https://packs.example"));
}

}  // namespace
}  // namespace engine
