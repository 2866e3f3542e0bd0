// The order of the full and targeted passes, with the local and remote steps stood in for.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/engine.hpp"
#include "engine/passes/pass.hpp"
#include "engine_fakes.hpp"
#include "engine_temp_dir.hpp"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

// Every test starts at this instant. Trash names and tombstone times are built from it, so an
// entry's age is exact.
constexpr std::int64_t kNow = 1'700'000'000;

// Records each step; `rescans` says how many detections in a row set local-rescan.
class RecordingSteps final : public passes::Steps {
 public:
  explicit RecordingSteps(Engine& engine) : engine_(engine) {}
  Result<void> update_ignore_rules() override { return step("rules"); }
  // The recorded name carries the scope: no targets gives "detect", while targets x and ab give
  // "detect:x,ab,". Expected call lists compare this text, so they check which paths were passed
  // and in what order.
  Result<void> detect_changes(Report& report, const std::optional<std::vector<std::string>>& targets) override {
    std::string name = "detect";
    if (targets) {
      name += ":";
      for (const auto& t : *targets) name += t + ",";
    }
    report.uploaded.push_back(name);
    // Counts down once per detection, so a value above the number of detections in a pass leaves
    // local_rescan set at its end.
    if (rescans > 0) {
      --rescans;
      engine_.local_rescan = true;
    }
    return step(name);
  }
  Result<void> pull(Report&) override {
    engine_.pulled = true;
    if (rescan_after_pull) engine_.local_rescan = true;
    return step("pull");
  }
  Result<void> resolve_conflicts() override { return step("resolve"); }
  // Does not go through step(), so fail_at cannot make it fail; fail_log does. The call is
  // recorded before the failure is returned.
  Result<std::uint64_t> update_change_log() override {
    calls.push_back("log");
    if (fail_log) return error::Error::state(1, "log failed");
    return std::uint64_t{0};
  }
  // Not recorded in calls, so the expected sequences do not show when a pass asks about a path.
  bool is_ignored(std::string_view path) override { return path.ends_with(".o"); }

  // Records before failing, so the step that failed is the last one it adds to calls.
  Result<void> step(const std::string& name) {
    calls.push_back(name);
    if (name == fail_at) return error::Error::invalid(name + " failed");
    return {};
  }

  std::vector<std::string> calls;
  int rescans = 0;
  bool rescan_after_pull = false;
  bool fail_log = false;
  // Compared with the whole recorded name; a targeted detection would need "detect:a,", not
  // "detect".
  std::string fail_at;

 private:
  Engine& engine_;
};

class PassesTest : public ::testing::Test {
 protected:
  // The engine must be in place before the steps, which keep a reference to it.
  void SetUp() override {
    Options options;
    options.clock = clock;
    auto created = Engine::create(dir.path() / "root", dir.path() / "state", "me", nullptr, options);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    engine.emplace(std::move(created).value());
    steps.emplace(*engine);
  }
  using Calls = std::vector<std::string>;

  // Members are destroyed in reverse order: the steps go before the engine they refer to, and the
  // engine before the directory holding its root and state.
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNow);
  std::optional<Engine> engine;
  std::optional<RecordingSteps> steps;
};

TEST_F(PassesTest, FullPassOrderDetectsAtMostThreeTimesBeforePulling) {
  engine->pending_report.downloaded.push_back("pending.txt");
  // More rescans than the pass allows: three detections bring 5 down to 2, then the pull goes
  // ahead. The pull sets the flag again, which earns one more detection and leaves 1.
  steps->rescans = 5;
  steps->rescan_after_pull = true;
  auto report = passes::full_pass(*engine, *steps);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(steps->calls, (Calls{"rules", "detect", "detect", "detect", "pull", "detect", "resolve", "log"}));
  EXPECT_EQ(report->downloaded, Calls{"pending.txt"});
  EXPECT_TRUE(engine->pending_report.downloaded.empty());
  // What the last detection set stays set for the sync thread.
  EXPECT_TRUE(engine->local_rescan);
  EXPECT_TRUE(engine->pulled);
}

TEST_F(PassesTest, FailuresEndThePassButTheChangeLogStillRuns) {
  // A failed pull skips conflict resolution, and the caller gets the pull's error although the log
  // step succeeds after it.
  steps->fail_at = "pull";
  auto failed = passes::full_pass(*engine, *steps);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "pull failed");
  EXPECT_EQ(steps->calls, (Calls{"rules", "detect", "pull", "log"}));

  steps->calls.clear();
  steps->fail_at.clear();
  steps->fail_log = true;
  auto logged = passes::full_pass(*engine, *steps);
  ASSERT_FALSE(logged.ok());
  EXPECT_EQ(logged.error().to_string(), "state database: log failed");
}

TEST_F(PassesTest, TrashSweepAndTombstonePurge) {
  const fs::path trash = engine->trash_dir();
  const std::string now = std::to_string(kNow);
  // The flag says whether the entry outlives the first pass. The name must start with a number,
  // ended by a dash or the end of the name: "+100" counts as 100 and goes, while "100x-y" and
  // "+-5" have no such number and stay.
  const std::vector<std::pair<std::string, bool>> entries = {
      {"100-old.txt", false}, {now + "-fresh", true}, {"+100", false}, {"a100-x", true},
      {"-100-x", true},       {"+", true},            {"+-5", true},   {"100x-y", true},
  };
  fs::create_directories(trash);
  // Each entry is a directory with a child, so the sweep has to remove whole trees.
  for (const auto& [name, _] : entries) fs::create_directories(trash / name / "inside");
  // Retention is inclusive: a tombstone exactly at the limit stays, one a single unit older is
  // purged.
  ASSERT_TRUE(engine->state.put_tombstone("old", "f1", kNow - passes::kTombstoneRetention - 1, std::nullopt).ok());
  ASSERT_TRUE(engine->state.put_tombstone("edge", "f2", kNow - passes::kTombstoneRetention, std::nullopt).ok());

  ASSERT_TRUE(passes::full_pass(*engine, *steps).ok());
  for (const auto& [name, stays] : entries) EXPECT_EQ(fs::exists(trash / name), stays) << name;
  EXPECT_FALSE(engine->state.tombstone("old")->has_value());
  EXPECT_TRUE(engine->state.tombstone("edge")->has_value());

  // Trash has the same kind of edge: the entry stays at an age of 604,800 and goes at 604,801.
  clock->set(kNow + 604'800);
  ASSERT_TRUE(passes::full_pass(*engine, *steps).ok());
  EXPECT_TRUE(fs::exists(trash / (now + "-fresh")));
  clock->set(kNow + 604'801);
  ASSERT_TRUE(passes::full_pass(*engine, *steps).ok());
  EXPECT_FALSE(fs::exists(trash / (now + "-fresh")));
}

TEST_F(PassesTest, TargetedPassScope) {
  const fs::path root = engine->root;
  struct Case {
    std::vector<fs::path> changed;
    Calls calls;
  };
  // A path under another changed path is folded into it, whichever comes first. Ignored paths and
  // those outside the root are dropped, and the rest keep their order. With nothing left, neither
  // detection nor pull runs.
  const std::vector<Case> cases = {
      {{root / "a", root / "a/f.txt"}, {"detect:a,", "pull", "resolve"}},
      {{root / "a/f.txt", root / "a"}, {"detect:a,", "pull", "resolve"}},
      {{root / "b.o", dir.path() / "elsewhere", root / "x", root / "ab"}, {"detect:x,ab,", "pull", "resolve"}},
      {{dir.path() / "outside"}, {"resolve"}},
  };
  for (const auto& c : cases) {
    steps->calls.clear();
    auto report = passes::targeted_pass(*engine, *steps, c.changed, false);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_EQ(steps->calls, c.calls);
  }
  steps->calls.clear();
  // The last argument asks for a pull even when no path changed.
  ASSERT_TRUE(passes::targeted_pass(*engine, *steps, {}, true).ok());
  EXPECT_EQ(steps->calls, (Calls{"pull", "resolve"}));

  // A deferred feed entry makes even an empty targeted pass pull.
  wire::RemoteFile pending;
  pending.file_id = "f";
  pending.path = "p";
  pending.seq = 1;
  ASSERT_TRUE(engine->state.put_pending(pending).ok());
  steps->calls.clear();
  ASSERT_TRUE(passes::targeted_pass(*engine, *steps, {}, false).ok());
  EXPECT_EQ(steps->calls, (Calls{"pull", "resolve"}));
}

TEST_F(PassesTest, TargetedPassBecomesFullForRootOrRules) {
  for (const fs::path& changed : {engine->root, engine->root / ".syncignore"}) {
    steps->calls.clear();
    // Filled again each round, because a full pass hands the pending report over to its result.
    engine->pending_report.uploaded = {"pending"};
    auto report = passes::targeted_pass(*engine, *steps, {engine->root / "a", changed}, false);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(steps->calls, (Calls{"rules", "detect", "pull", "resolve", "log"}));
    // Pending entries come before the pass's own, and plain "detect" shows that the target "a" was
    // dropped for a whole scan.
    EXPECT_EQ(report->uploaded, (PathList{"pending", "detect"}));
  }
}

}  // namespace
}  // namespace engine
