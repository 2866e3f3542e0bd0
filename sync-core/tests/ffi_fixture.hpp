/*
 * Gives the C interface tests an open engine whose operations are replaced by functions that each
 * test can set. SetUp opens the handle and then swaps in FakeOperations, so later calls run
 * through the real interface code and end in those functions. A test can hold passes at the Latch,
 * wait until one has entered and look at the handle meanwhile. Reports gathers what the sync
 * thread sends back. TearDown releases the latch before closing, so that a held pass can finish.
 */
#pragma once
// An engine handle opened offline (the API address refuses connections) over a fresh temporary folder, with
// stand-in engine operations whose passes can be held mid-way, failed or made to throw.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine_temp_dir.hpp"
#include "ffi/handle.hpp"
#include "vl_engine.h"

namespace ffi::testing {

// Takes a returned text, frees it, and gives it as a std::string ("<NULL>" for none).
inline std::string take(char* text) {
  if (text == nullptr) return "<NULL>";
  std::string out(text);
  vl_string_free(text);
  return out;
}

// Holds every pass at its start until released.
class Latch {
 public:
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  // The entry is counted before the wait, so wait_entered returns while the pass is still held.
  // With no hold set, the pass goes straight through.
  void pass_point() {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }
  // Counts all entries since the latch was made, not the passes now inside: to wait for a second
  // pass, ask for 2.
  void wait_entered(int count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
};

// Plays both interfaces at once: passes() returns the object itself, so one place scripts passes
// and on-demand operations alike.
class FakeOperations final : public Operations, public engine::Passes {
 public:
  std::function<Result<engine::Report>()> pass = [] { return Result<engine::Report>(engine::Report{}); };
  // The functions without a default must be set before the call that uses them, because calling an
  // empty std::function throws.
  std::function<Result<wire::RemoteFile>(std::string_view, std::uint64_t)> restore_op;
  std::function<Result<state::FileRecord>(std::string_view, const std::filesystem::path&)> fetch_op;
  std::function<Result<state::FileRecord>(std::string_view)> fetchable_op;
  std::function<Result<void>(std::string_view)> evict_op = [](std::string_view) { return Result<void>(); };
  std::function<Result<std::optional<MaterializeTarget>>(std::string_view)> target_op;
  std::function<Result<std::vector<std::string>>(const state::FileRecord&, const std::optional<std::vector<std::string>>&,
                                                 const std::filesystem::path&)>
      fetch_record_op;
  std::function<Result<void>(const MaterializeTarget&)> install_op = [](const MaterializeTarget&) {
    return Result<void>();
  };
  std::function<void()> thread_start_op = [] {};
  // The progress the interface handed to the running fetch (fetch or fetch_record), for the ops to tell.
  engine::on_demand::FetchProgress progress_given;
  Latch latch;
  // Rises only after the latch lets a pass go, so it stays behind the latch's count while one is
  // held. Failing passes are counted too.
  std::atomic<int> passes_run{0};

  engine::Passes& passes() override { return *this; }
  void thread_starting() override { thread_start_op(); }
  Result<engine::Report> run_once(engine::Engine&) override {
    latch.pass_point();
    ++passes_run;
    return pass();
  }
  // Shares the outcome with run_once but neither stops at the latch nor adds to passes_run.
  Result<engine::Report> targeted_pass(engine::Engine&, const std::vector<std::filesystem::path>&, bool) override {
    return pass();
  }
  Result<wire::RemoteFile> restore(engine::Engine&, std::string_view path, std::uint64_t version) override {
    return restore_op(path, version);
  }
  Result<state::FileRecord> fetch(engine::Engine&, std::string_view path, const std::filesystem::path& dest,
                                  const engine::on_demand::FetchProgress& progress) override {
    // Stored before the function runs, so that fetch_op can already report progress through it.
    progress_given = progress;
    return fetch_op(path, dest);
  }
  Result<void> evict(const std::filesystem::path&, state::State&, std::string_view path) override {
    return evict_op(path);
  }
  // Uses evict_op as well, so a test that sets it steers both operations.
  Result<void> delete_placeholder(const std::filesystem::path&, state::State&, std::string_view path) override {
    return evict_op(path);
  }
  Result<std::optional<MaterializeTarget>> materialize_target(const std::filesystem::path&, state::State&,
                                                               std::string_view path) override {
    return target_op(path);
  }
  Result<void> install(const std::filesystem::path&, state::State&, const MaterializeTarget& target) override {
    return install_op(target);
  }
  Result<state::FileRecord> fetchable(const std::filesystem::path&, state::State&, std::string_view path) override {
    return fetchable_op(path);
  }
  Result<std::vector<std::string>> fetch_record(transport::Transport&, std::string_view, std::size_t,
                                                const state::FileRecord& record,
                                                const std::optional<std::vector<std::string>>& chunks,
                                                const std::filesystem::path& dest,
                                                const engine::on_demand::FetchProgress& progress) override {
    progress_given = progress;
    return fetch_record_op(record, chunks, dest);
  }
};

// Collects the reports of the sync thread.
struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> texts;

  // A plain function pointer cannot carry state, so the object comes in through ctx. The text is
  // copied into the vector, and the caller's buffer is not needed afterwards.
  static void callback(void* ctx, const char* json) {
    auto* self = static_cast<Reports*>(ctx);
    std::lock_guard lock(self->mutex);
    self->texts.emplace_back(json);
    self->cv.notify_all();
  }
  // Returns false after 20 s, so a missing report fails the test instead of hanging it.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return texts.size() >= count; });
  }
  // Returns a copy, since the sync thread may still be adding texts. An index past the end throws,
  // so call wait_for first.
  std::string at(std::size_t i) {
    std::lock_guard lock(mutex);
    return texts.at(i);
  }
};

class FfiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (dir.path() / "root").string();
    state_dir = (dir.path() / "state").string();
    char* error = nullptr;
    engine = vl_engine_open3(kOffline, "cli-credential", root.c_str(), state_dir.c_str(), "me", nullptr, nullptr,
                             nullptr, nullptr, 0, &error);
    // If this fails, the rest of SetUp is skipped and ops stays null, which is why TearDown checks
    // it. Closing a NULL handle is allowed.
    ASSERT_NE(engine, nullptr) << take(error);
    ops = std::make_shared<FakeOperations>();
    set_operations(engine, ops);
  }
  void TearDown() override {
    // Must come before the close: a pass still waiting at the latch could not finish while the
    // handle shuts down.
    if (ops) ops->latch.release();
    vl_engine_close(engine);
  }

  static constexpr const char* kOffline = "http://127.0.0.1:1";
  Reports reports;  // outlives the handle's sync thread
  engine::testing::TempDir dir;
  std::string root, state_dir;
  VlEngine* engine = nullptr;
  std::shared_ptr<FakeOperations> ops;
};

}  // namespace ffi::testing
