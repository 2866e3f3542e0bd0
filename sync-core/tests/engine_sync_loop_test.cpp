/*
 * Runs run_sync_loop against a scripted host and a virtual clock, and checks when each pass starts
 * and of what kind it is. A test schedules events, requests or hints on the clock, then calls
 * run_for, which also schedules the stop flag and returns the loop's result. The host notes the
 * virtual time of each pass, takes its outcome from the script and keeps what the loop delivers.
 * Passes take no virtual time, so expected times are plain sums of delays. The last test repeats
 * the basic wake and stop on the real clock with a second thread.
 */
#include "engine/sync_loop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "engine_fakes.hpp"

namespace engine {
namespace {

using testing::FakeMonotonic;

// For a full pass paths is empty and pull is false, because full_pass has no such arguments to
// record.
struct Pass {
  double at;  // virtual seconds
  bool full;
  std::vector<std::filesystem::path> paths;
  bool pull;
};

// A host whose passes are recorded and whose outcomes come from a script.
class ScriptedHost final : public LoopHost {
 public:
  explicit ScriptedHost(FakeMonotonic& clock) : clock_(clock) {}

  Result<std::uint64_t> cursor() override {
    if (cursor_error) return *cursor_error;
    return cursor_value;
  }
  // Hands out the lock that the loop must hold around each pass; the passes here do not take it
  // themselves.
  std::mutex& pass_lock() override { return lock_; }
  Result<Report> full_pass() override { return run({clock_.elapsed(), true, {}, false}); }
  Result<Report> targeted_pass(const std::vector<std::filesystem::path>& changed, bool pull) override {
    return run({clock_.elapsed(), false, changed, pull});
  }
  Result<void> update_change_log() override {
    ++change_log_updates;
    if (change_log_error) return *change_log_error;
    return {};
  }
  bool local_rescan() const override { return rescan_after; }
  // Success becomes "ok" and failure its text, so a test can compare the whole sequence of
  // deliveries at once.
  void deliver(const Result<Report>& result) override {
    delivered.push_back(result.ok() ? "ok" : result.error().to_string());
  }

  // Answers cursor() and also fills the report of a successful pass, so a pass does not move the
  // cursor unless a test changes this.
  std::uint64_t cursor_value = 0;
  std::optional<error::Error> cursor_error;
  std::optional<error::Error> change_log_error;
  bool rescan_after = false;
  // An entry without an error is a scripted success, which lets a test place a failure after a
  // good pass.
  std::deque<std::optional<error::Error>> outcomes;  // front first; empty means success
  std::function<void()> during_pass;
  std::vector<Pass> passes;
  std::vector<std::string> delivered;
  int change_log_updates = 0;

 private:
  Result<Report> run(Pass pass) {
    EXPECT_TRUE(lock_.try_lock() == false) << "pass ran without the pass lock";
    // Recorded before the hook runs, so during_pass already counts the current pass in
    // passes.size().
    passes.push_back(std::move(pass));
    if (during_pass) during_pass();
    std::optional<error::Error> outcome;
    if (!outcomes.empty()) {
      outcome = outcomes.front();
      outcomes.pop_front();
    }
    if (outcome) return *outcome;
    Report report;
    report.cursor = cursor_value;
    return report;
  }

  FakeMonotonic& clock_;
  std::mutex lock_;
};

class SyncLoopTest : public ::testing::Test {
 protected:
  // The Waker wants shared ownership, but wake is a member of the fixture, so the deleter does
  // nothing. The clock is declared first because wake and host are built from it.
  SyncLoopTest() : clock(std::make_shared<FakeMonotonic>()), wake(clock), waker(std::shared_ptr<Wake>(&wake, [](Wake*) {})), host(*clock) {}

  // Runs the loop until `seconds` of virtual time have passed.
  Result<void> run_for(double seconds) {
    // The stop is an event on the clock like the others, so a test must schedule its own events
    // before calling this.
    clock->at(seconds, [this] { stop.store(true, std::memory_order_release); });
    return run_sync_loop(host, wake, stop, LoopTiming{});
  }

  std::vector<double> full_times() const {
    std::vector<double> out;
    for (const auto& p : host.passes)
      if (p.full) out.push_back(p.at);
    return out;
  }

  std::shared_ptr<FakeMonotonic> clock;
  Wake wake;
  Waker waker;
  ScriptedHost host;
  std::atomic<bool> stop{false};
};

// The size check leaves this helper early, which keeps the index within both vectors. The
// tolerance absorbs rounding in summed delays.
void expect_times(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << "pass " << i;
}

error::Error http(std::uint16_t status) { return error::TransportError::http(status, {}); }

// The period is 300 s: passes at 0, 300 and 600 fit into 650 s, and the next would be due at 900.
TEST_F(SyncLoopTest, FirstCycleRunsFullPassThenPeriodically) {
  ASSERT_TRUE(run_for(650).ok());
  expect_times(full_times(), {0, 300, 600});
  EXPECT_EQ(host.delivered.size(), 3u);
  EXPECT_EQ(host.change_log_updates, 0) << "a full pass updates the change log itself";
}

TEST_F(SyncLoopTest, BurstOfEventsGivesOneTargetedPassAfterDebounce) {
  clock->at(10.0, [&] { waker.paths({"/r/b"}); });
  clock->at(10.2, [&] { waker.paths({"/r/a/x", "/r/b"}); });
  clock->at(10.4, [&] { waker.paths({"/r/a"}); });
  ASSERT_TRUE(run_for(20).ok());
  ASSERT_EQ(host.passes.size(), 2u);
  const Pass& targeted = host.passes[1];
  EXPECT_FALSE(targeted.full);
  EXPECT_NEAR(targeted.at, 10.9, 1e-6);
  EXPECT_EQ(targeted.paths, (std::vector<std::filesystem::path>{"/r/a", "/r/a/x", "/r/b"}));
  EXPECT_FALSE(targeted.pull);
  EXPECT_EQ(host.change_log_updates, 1);
  // The Wake's fields are read under its mutex. Both must be reset once the batch is taken, or the
  // same paths would be due again.
  std::lock_guard lock(wake.mutex);
  EXPECT_TRUE(wake.changed_paths.empty());
  EXPECT_FALSE(wake.last_event);
}

// Hint 40 equals the cursor and starts nothing; hint 41 is ahead and starts a pulling pass at 8,
// without debounce.
TEST_F(SyncLoopTest, PushHintOnlyWhenAheadOfCursor) {
  host.cursor_value = 40;
  clock->at(5, [&] { waker.notify_changes(40); });
  clock->at(8, [&] { waker.notify_changes(41); });
  ASSERT_TRUE(run_for(12).ok());
  ASSERT_EQ(host.passes.size(), 2u);
  EXPECT_FALSE(host.passes[1].full);
  EXPECT_TRUE(host.passes[1].pull);
  EXPECT_TRUE(host.passes[1].paths.empty());
  EXPECT_NEAR(host.passes[1].at, 8, 1e-6);
  std::lock_guard lock(wake.mutex);
  // The host's cursor is still 40 after the pass, so a hint of 41 left in place would go on
  // looking new.
  EXPECT_EQ(wake.hinted_seq, 0u);
}

// request_pass returns a running number, one per request even when requests share a pass: numbers
// 3 and 4 are both served by the pass at 6.
TEST_F(SyncLoopTest, RequestsEachRunOneFullPassAndBurstsCoalesce) {
  EXPECT_EQ(waker.request_pass(), 1u);  // served by the first pass
  clock->at(3, [&] { EXPECT_EQ(waker.request_pass(), 2u); });
  clock->at(6, [&] {
    EXPECT_EQ(waker.request_pass(), 3u);
    EXPECT_EQ(waker.request_pass(), 4u);
  });
  ASSERT_TRUE(run_for(10).ok());
  expect_times(full_times(), {0, 3, 6});
}

TEST_F(SyncLoopTest, RequestDuringPassGivesOneFollowUp) {
  int calls = 0;
  host.during_pass = [&] {
    // Only the first pass makes requests; otherwise each follow-up would ask for another one.
    if (++calls == 1) {
      waker.request_pass();  // the Wake mutex must not be held while a pass runs
      waker.request_pass();
      waker.paths({"/r/new"});
    }
  };
  ASSERT_TRUE(run_for(10).ok());
  ASSERT_GE(host.passes.size(), 2u);
  EXPECT_TRUE(host.passes[1].full);
  EXPECT_NEAR(host.passes[1].at, 0, 1e-6);
  // The event arrived during the first pass; its debounce runs from then.
  ASSERT_EQ(host.passes.size(), 3u);
  EXPECT_FALSE(host.passes[2].full);
  EXPECT_NEAR(host.passes[2].at, 0.5, 1e-6);
}

// The delays 10, 50, 250 and 1250 s add up to passes at 10, 60, 310 and 1560. The 300 s period
// does not cut a block short, as nothing runs at 610.
TEST_F(SyncLoopTest, RejectedRequestsBackOffAndBlock) {
  host.outcomes = {http(422), http(422), http(422), http(422)};
  // Events and hints during the block start nothing; a rescan waits for the block end too.
  clock->at(20, [&] { waker.paths({"/r/x"}); });
  clock->at(21, [&] { waker.notify_changes(99); });
  clock->at(22, [&] { waker.rescan(); });
  ASSERT_TRUE(run_for(1600).ok());
  expect_times(full_times(), {0, 10, 60, 310, 1560});
  EXPECT_EQ(host.passes.size(), 5u) << "nothing but the deadlines ran";
  // The fifth pass succeeded: no more back-off, next is periodic.
}

// The request's failure at 5 replaces the earlier deadline, so no pass runs at 10. After the
// success at 55 the normal period applies: 55 + 300 = 355.
TEST_F(SyncLoopTest, RequestRunsAtOnceDuringBlockAndSuccessResetsDelays) {
  host.outcomes = {http(400), http(413)};
  clock->at(5, [&] { waker.request_pass(); });
  ASSERT_TRUE(run_for(400).ok());
  // 0: 400 -> block 10 s; 5: request runs at once, 413 -> count 2, block 50 s -> 55; 55 succeeds.
  expect_times(full_times(), {0, 5, 55, 355});
}

// The delay is 10 s times 5 for each further rejection, capped at 86400 s: the seventh would be
// 156250. The largest count must reach the cap too, without overflowing on the way.
TEST_F(SyncLoopTest, BackoffSchedule) {
  const std::vector<std::int64_t> want = {10, 50, 250, 1250, 6250, 31250, 86400, 86400};
  for (std::uint32_t n = 1; n <= want.size(); ++n) EXPECT_EQ(backoff_delay(n).count(), want[n - 1]) << n;
  EXPECT_EQ(backoff_delay(std::numeric_limits<std::uint32_t>::max()).count(), 86400);
}

// The failure at 0 sets a retry for 10, but the event at 2 starts a targeted pass at 2.5. Its own
// failure moves the retry to 12.5, so nothing runs at 10.
TEST_F(SyncLoopTest, OtherFailuresRetryInTenSecondsWithoutBlocking) {
  host.outcomes = {http(500), error::TransportError::network("connection refused")};
  clock->at(2, [&] { waker.paths({"/r/x"}); });
  ASSERT_TRUE(run_for(30).ok());
  ASSERT_EQ(host.passes.size(), 3u);
  EXPECT_TRUE(host.passes[0].full);
  EXPECT_FALSE(host.passes[1].full) << "events still start targeted passes";
  EXPECT_NEAR(host.passes[1].at, 2.5, 1e-6);
  // The targeted pass failed with a network error: a full retry 10 s after it.
  EXPECT_TRUE(host.passes[2].full);
  EXPECT_NEAR(host.passes[2].at, 12.5, 1e-6);
  // That one succeeded: no deadline is left, so nothing more runs before the period.
}

TEST_F(SyncLoopTest, LeftoverLocalWorkGivesFollowUpPass) {
  // True during the first pass only. The follow-up comes 2 s later and clears the flag, which ends
  // the chain.
  host.during_pass = [&] { host.rescan_after = host.passes.size() == 1; };
  ASSERT_TRUE(run_for(10).ok());
  expect_times(full_times(), {0, 2});
}

TEST_F(SyncLoopTest, StateErrorEndsLoopAfterDeliveringIt) {
  host.outcomes = {std::nullopt, error::Error::state(11, "database disk image is malformed")};
  clock->at(1, [&] { waker.request_pass(); });
  auto result = run_for(100);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_state());
  EXPECT_EQ(host.passes.size(), 2u);
  EXPECT_EQ(host.delivered, (std::vector<std::string>{"ok", "state database: database disk image is malformed"}));
}

// The targeted pass itself succeeds here. The change log error takes the place of its report in
// the delivery, and as a state error it also ends the loop.
TEST_F(SyncLoopTest, FailingChangeLogUpdateFailsTargetedPass) {
  host.change_log_error = error::Error::state(5, "database is locked");
  clock->at(1, [&] { waker.paths({"/r/x"}); });
  auto result = run_for(10);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(host.delivered.back(), "state database: database is locked");
}

// The cursor is read before the first pass, so this error reaches the caller only through the
// return value.
TEST_F(SyncLoopTest, CursorFailureEndsLoopWithoutReport) {
  host.cursor_error = error::Error::state(1, "no such table: sync_state");
  auto result = run_for(10);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(host.passes.empty());
  EXPECT_TRUE(host.delivered.empty());
}

// Setting the flag does not signal the Wake, so the loop has to look at it at least every 0.1 s
// while waiting.
TEST_F(SyncLoopTest, StopIsSeenWithinOneWaitSlice) {
  clock->at(42.0, [&] { stop.store(true, std::memory_order_release); });
  ASSERT_TRUE(run_sync_loop(host, wake, stop, LoopTiming{}).ok());
  EXPECT_NEAR(clock->elapsed(), 42.0, 0.1 + 1e-6);
  EXPECT_EQ(host.passes.size(), 1u);
}

TEST_F(SyncLoopTest, StopDuringPassEndsRightAfterItsReport) {
  waker.request_pass();
  host.during_pass = [&] { stop.store(true, std::memory_order_release); };
  ASSERT_TRUE(run_sync_loop(host, wake, stop, LoopTiming{}).ok());
  EXPECT_EQ(host.passes.size(), 1u);
  EXPECT_EQ(host.delivered.size(), 1u);
  // Zero waits shows that the flag is checked after the delivery and before the loop goes to
  // sleep.
  EXPECT_EQ(clock->waits(), 0);
}

// No fake clock here: if the request failed to end the wait, the second pass would come only with
// the 300 s period.
TEST(SyncLoopRealTime, WakerEndsTheWaitAndStopEndsTheThread) {
  Wake wake;  // steady clock
  Waker waker(std::shared_ptr<Wake>(&wake, [](Wake*) {}));
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  struct Host final : LoopHost {
    std::atomic<int>& passes;
    std::mutex lock;
    explicit Host(std::atomic<int>& p) : passes(p) {}
    Result<std::uint64_t> cursor() override { return std::uint64_t{0}; }
    std::mutex& pass_lock() override { return lock; }
    Result<Report> full_pass() override { ++passes; return Report{}; }
    Result<Report> targeted_pass(const std::vector<std::filesystem::path>&, bool) override { return Report{}; }
    Result<void> update_change_log() override { return {}; }
    bool local_rescan() const override { return false; }
    void deliver(const Result<Report>&) override {}
  } host(passes);
  std::thread thread([&] { EXPECT_TRUE(run_sync_loop(host, wake, stop, LoopTiming{}).ok()); });
  while (passes.load() < 1) std::this_thread::yield();
  // The first pass may still be running at this point, since the counter rises at its start;
  // either way exactly one more pass must follow.
  waker.request_pass();
  while (passes.load() < 2) std::this_thread::yield();
  stop.store(true, std::memory_order_release);
  // The thread uses locals of this test by reference, so it must end before they go out of scope.
  thread.join();
  EXPECT_EQ(passes.load(), 2);
}

}  // namespace
}  // namespace engine
