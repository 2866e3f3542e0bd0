/*
 * Checks the sync thread's loop and the watch handler that feeds it. File events pass through
 * WatchHandler, which drops irrelevant paths and records the rest in the shared Wake; the loop
 * then turns them into targeted passes. RecordingPasses replaces the real passes, so the tests see
 * which pass was asked for without any syncing. The engine is moved into run_sync_thread and
 * handed back when it returns, so a test must not touch it in between.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "engine/engine.hpp"
#include "engine/passes.hpp"
#include "engine/watch_handler.hpp"
#include "engine_fakes.hpp"
#include "engine_temp_dir.hpp"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::FakeMonotonic;
using testing::TempDir;

// Passes that record what they were asked for; the first full pass can be told to fail.
class RecordingPasses final : public Passes {
 public:
  // Counts the call before deciding the result, so a failing pass is counted too. While fail_full
  // is set, each call returns that error.
  Result<Report> run_once(Engine&) override {
    std::lock_guard lock(mutex);
    ++full;
    cv.notify_all();
    if (fail_full) return *fail_full;
    return Report{};
  }
  Result<Report> targeted_pass(Engine&, const std::vector<fs::path>& changed, bool) override {
    std::lock_guard lock(mutex);
    targeted.push_back(changed);
    cv.notify_all();
    return Report{};
  }
  template <class Pred>
  bool wait(Pred pred) {
    // The predicate runs with the mutex held, so it may read the recorded fields directly. It
    // returns false if the condition is still unmet after 10 seconds, which keeps a lost event
    // from hanging the test.
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }

  std::mutex mutex;
  std::condition_variable cv;
  int full = 0;
  std::vector<std::vector<fs::path>> targeted;
  std::optional<error::Error> fail_full;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    // Shorter than the default 500 ms, so file events turn into a pass sooner.
    options.debounce = std::chrono::milliseconds(50);
    auto created = Engine::create(dir.path() / "root", dir.path() / "state", "me", nullptr, options);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    // The optional lets a test move the engine out to the thread and emplace the returned one
    // later.
    engine.emplace(std::move(created).value());
    // The callbacks may run on the sync thread, so they append under the mutex. The "error-only: "
    // prefix used below tells the two callbacks apart in the single list, which also preserves
    // their order.
    sink.pass_result = [this](const Result<Report>& r) {
      std::lock_guard lock(mutex);
      reports.push_back(r.ok() ? "ok" : r.error().to_string());
    };
    sink.error_text = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      reports.push_back("error-only: " + text);
    };
  }

  TempDir dir;
  std::optional<Engine> engine;
  ReportSink sink;
  std::mutex mutex;
  std::vector<std::string> reports;
  RecordingPasses passes;
  std::atomic<bool> stop{false};
};

TEST_F(RunTest, StateErrorEndsTheThreadWithOneStoppedReport) {
  // Replaced before the engine is moved, so any wait in the loop advances virtual time instead of
  // sleeping.
  engine->wake = std::make_shared<Wake>(std::make_shared<FakeMonotonic>());
  passes.fail_full = error::Error::state(11, "database disk image is malformed");
  // Runs on the test's own thread with stop never set, so the call can return only because the
  // state error ended the loop.
  Engine back = run_sync_thread(std::move(*engine), stop, sink, passes);
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "state database: database disk image is malformed",
                         "error-only: sync stopped: state database: database disk image is malformed",
                     }));
  EXPECT_EQ(passes.full, 1);
  EXPECT_EQ(back.name, "me") << "the engine is handed back";
}

TEST_F(RunTest, StopSetBeforeStartRunsNothing) {
  stop.store(true);
  Engine back = run_sync_thread(std::move(*engine), stop, sink, passes);
  EXPECT_EQ(passes.full, 0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(RunTest, FileEventsBecomeOneTargetedPass) {
  // Copied first, because the engine is moved away as soon as the thread starts.
  const fs::path root = engine->root;
  std::thread thread([&] { engine.emplace(run_sync_thread(std::move(*engine), stop, sink, passes)); });
  // The files are made only once the initial full pass has been counted, so the changes below have
  // to arrive as events.
  ASSERT_TRUE(passes.wait([&] { return passes.full == 1; }));
  std::ofstream(root / ".DS_Store") << "junk";
  fs::create_directory(root / "new");
  std::ofstream(root / "new" / "file") << "x";
  // Searches all recorded passes instead of the first, because the events may arrive in more than
  // one batch.
  ASSERT_TRUE(passes.wait([&] {
    for (const auto& t : passes.targeted)
      for (const auto& p : t)
        if (p == root / "new") return true;
    return false;
  }));
  stop.store(true, std::memory_order_release);
  // After the join no other thread writes the engine, the passes or the reports, so the checks
  // below read them without locking.
  thread.join();
  EXPECT_EQ(passes.full, 1);
  for (const auto& t : passes.targeted)
    for (const auto& p : t) EXPECT_NE(p.filename(), ".DS_Store") << "ignored names never wake the thread";
  ASSERT_TRUE(engine);
  for (const auto& r : reports) EXPECT_EQ(r, "ok");
}

TEST(WatchHandlerTest, RelevantPaths) {
  const fs::path root = "/sync/root";
  std::vector<std::pair<std::string, bool>> asked;
  // Records each question, so the test can check which paths were never asked about as well as
  // which were kept. It would reject .syncignore if asked, so that path survives only by skipping
  // the test.
  auto ignored = [&](std::string_view path, bool is_dir) {
    asked.emplace_back(std::string(path), is_dir);
    return path == "junk.tmp" || path == ".syncignore";
  };
  // "/sync/rootx/c" shares the root's text but not its path component, so it must be dropped. The
  // \xff byte is not valid UTF-8, and that path is kept without being tested.
  const std::vector<fs::path> in = {
      "/sync/root/a.txt", "/elsewhere/b", "/sync/rootx/c", "/sync/root", "/sync/root/junk.tmp",
      "/sync/root/.syncignore", "/sync/root/bad\xff" "name", "/sync/root/d/e",
  };
  const auto kept = WatchHandler::relevant_paths(root, in, ignored);
  EXPECT_EQ(kept, (std::vector<fs::path>{"/sync/root/a.txt", "/sync/root", "/sync/root/.syncignore",
                                         "/sync/root/bad\xff" "name", "/sync/root/d/e"}));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"a.txt", false}, {"junk.tmp", false}, {"d/e", false}}))
      << "the root, the shared rules file and unconvertible paths are not tested";
}

TEST(WatchHandlerTest, FolderFlagComesFromTheDisk) {
  TempDir dir;
  fs::create_directory(dir.path() / "build");
  std::ofstream(dir.path() / "file") << "x";
  // The link points to a folder but must be reported as not a folder, so the flag has to describe
  // the link itself and not its target.
  fs::create_directory_symlink(dir.path() / "build", dir.path() / "link");
  std::vector<std::pair<std::string, bool>> asked;
  WatchHandler::relevant_paths(dir.path(), {dir.path() / "build", dir.path() / "file", dir.path() / "link"},
                               [&](std::string_view p, bool d) {
                                 asked.emplace_back(std::string(p), d);
                                 return false;
                               });
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"build", true}, {"file", false}, {"link", false}}));
}

TEST(WatchHandlerTest, EventsReachTheWaker) {
  auto wake = std::make_shared<Wake>();
  WatchHandler handler("/r", Waker(wake), [] { return WatchHandler::IgnoreTest([](std::string_view p, bool) { return p == "skip"; }); });
  // The ignore test would let /r/read pass, so it is the Access kind alone that keeps this event
  // from waking the thread.
  handler(WatchEvent{WatchEvent::Kind::Access, {"/r/read"}});
  handler(WatchEvent{WatchEvent::Kind::Change, {"/r/skip"}});
  {
    std::lock_guard lock(wake->mutex);
    EXPECT_FALSE(wake->last_event) << "nothing relevant: no wake-up";
    EXPECT_FALSE(wake->requested);
  }
  // One ignored path does not spoil the event: the other two are kept, and the set holds them
  // sorted and without duplicates.
  handler(WatchEvent{WatchEvent::Kind::Change, {"/r/b", "/r/skip", "/r/a"}});
  {
    std::lock_guard lock(wake->mutex);
    EXPECT_TRUE(wake->last_event);
    EXPECT_EQ(wake->changed_paths, (std::set<fs::path>{"/r/a", "/r/b"}));
  }
  for (auto kind : {WatchEvent::Kind::Rescan, WatchEvent::Kind::Error}) {
    {
      std::lock_guard lock(wake->mutex);
      // Cleared before each kind, so the Error event has to set the flag again. The lock ends with
      // this block, leaving the mutex free for the handler.
      wake->requested = false;
    }
    handler(WatchEvent{kind, {}});
    std::lock_guard lock(wake->mutex);
    EXPECT_TRUE(wake->requested);
    EXPECT_EQ(wake->generation, 0u) << "a rescan is not a counted request";
  }
}

}  // namespace
}  // namespace engine
