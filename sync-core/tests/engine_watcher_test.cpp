#include "engine/watcher.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "engine_temp_dir.hpp"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Collects what the watcher reports; `wait_for` gives up after a generous timeout so that a missing event
// fails the test instead of hanging it.
class Recorder {
 public:
  void operator()(const WatchEvent& event) {
    std::unique_lock lock(mutex_);
    if (event.kind == WatchEvent::Kind::Rescan) ++rescans_;
    if (event.kind == WatchEvent::Kind::Change)
      for (const auto& p : event.paths) paths_.push_back(p);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
  }

  bool wait_for_path(const fs::path& path) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
  }
  bool wait_for_rescan() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return rescans_ > 0; });
  }
  bool seen(const fs::path& path) {
    std::lock_guard lock(mutex_);
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
  }
  // While held, the watcher thread blocks inside the handler and the kernel queue fills up.
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    paths_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<fs::path> paths_;
  int rescans_ = 0;
  bool hold_ = false;
};

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Watcher::start(root(), [this](const WatchEvent& e) { recorder(e); });
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    watcher = std::move(started).value();
  }
  void TearDown() override {
    recorder.hold(false);
    watcher.reset();
  }
  const fs::path& root() const { return dir.path(); }

  TempDir dir;
  Recorder recorder;
  std::unique_ptr<Watcher> watcher;
};

TEST_F(WatcherTest, SeesChangesInNewSubfolders) {
  const fs::path sub = root() / "sub";
  fs::create_directory(sub);
  ASSERT_TRUE(recorder.wait_for_path(sub));

  write_file(sub / "f", "one");
  ASSERT_TRUE(recorder.wait_for_path(sub / "f"));
  recorder.clear();
  fs::rename(sub / "f", sub / "g");
  ASSERT_TRUE(recorder.wait_for_path(sub / "g"));
  EXPECT_TRUE(recorder.seen(sub / "f")) << "the old name of a rename is reported too";
  recorder.clear();
  fs::remove(sub / "g");
  ASSERT_TRUE(recorder.wait_for_path(sub / "g"));
}

TEST_F(WatcherTest, FoldersCreatedTogetherAreAllWatched) {
  fs::create_directories(root() / "a/b/c");
  ASSERT_TRUE(recorder.wait_for_path(root() / "a"));
  // The innermost folder may have been watched by the walk or by its own create event; either way a
  // write inside it must be seen.
  write_file(root() / "a/b/c/deep", "x");
  EXPECT_TRUE(recorder.wait_for_path(root() / "a/b/c/deep"));
}

TEST_F(WatcherTest, MovedFolderReportsUnderItsNewName) {
  fs::create_directories(root() / "old/inner");
  ASSERT_TRUE(recorder.wait_for_path(root() / "old"));
  write_file(root() / "old/inner/probe", "x");
  ASSERT_TRUE(recorder.wait_for_path(root() / "old/inner/probe"));
  fs::rename(root() / "old", root() / "new");
  ASSERT_TRUE(recorder.wait_for_path(root() / "new"));
  write_file(root() / "new/inner/after", "x");
  EXPECT_TRUE(recorder.wait_for_path(root() / "new/inner/after"));
  EXPECT_FALSE(recorder.seen(root() / "old/inner/after"));
}

TEST_F(WatcherTest, ReadingIsNotAChange) {
  write_file(root() / "read-me", "content");
  // Events come in order: once "written" is seen, every event of the write above has been too.
  write_file(root() / "written", "x");
  ASSERT_TRUE(recorder.wait_for_path(root() / "written"));
  recorder.clear();
  { std::string s; std::ifstream(root() / "read-me") >> s; }
  write_file(root() / "marker", "x");
  ASSERT_TRUE(recorder.wait_for_path(root() / "marker"));
  EXPECT_FALSE(recorder.seen(root() / "read-me"));
}

TEST_F(WatcherTest, QueueOverflowBecomesRescan) {
  write_file(root() / "p", "x");
  write_file(root() / "q", "x");
  ASSERT_TRUE(recorder.wait_for_path(root() / "q"));
  recorder.hold(true);
  write_file(root() / "r", "x");  // the watcher thread now blocks in the handler
  // Alternate two files so the kernel cannot merge consecutive identical events; more than the
  // default queue length of 16384.
  for (int i = 0; i < 40000; ++i) chmod((root() / (i % 2 ? "p" : "q")).c_str(), i % 4 < 2 ? 0644 : 0600);
  recorder.hold(false);
  EXPECT_TRUE(recorder.wait_for_rescan());
}

// The kernel's watch limit (fs.inotify.max_user_watches) is one setting for the whole machine, so the
// limit is stood in for: every folder named "full" and below it is refused with ENOSPC.
int limited_add_watch(int fd, const char* path, std::uint32_t mask) {
  if (std::string_view(path).find("/full") != std::string_view::npos) {
    errno = ENOSPC;
    return -1;
  }
  return inotify_add_watch(fd, path, mask);
}

TEST(WatcherLimit, RunningOutOfWatchesBecomesRescan) {
  TempDir dir;
  Recorder recorder;
  auto started = Watcher::start(dir.path(), [&](const WatchEvent& e) { recorder(e); }, limited_add_watch);
  ASSERT_TRUE(started.ok());
  fs::create_directory(dir.path() / "full");
  ASSERT_TRUE(recorder.wait_for_path(dir.path() / "full")) << "the folder itself is still reported";
  EXPECT_TRUE(recorder.wait_for_rescan());
}

TEST(WatcherLimit, LimitHitWhileStartingBecomesRescan) {
  TempDir dir;
  fs::create_directories(dir.path() / "a/full");
  Recorder recorder;
  auto started = Watcher::start(dir.path(), [&](const WatchEvent& e) { recorder(e); }, limited_add_watch);
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(recorder.wait_for_rescan());
}

TEST(WatcherStart, MissingRootFails) {
  TempDir dir;
  auto started = Watcher::start(dir.path() / "missing", [](const WatchEvent&) {});
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().is_io_errno(ENOENT));
}

}  // namespace
}  // namespace engine
