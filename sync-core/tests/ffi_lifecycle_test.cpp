// The sync thread through the C interface: start, stop, reap, the single-thread path, restore with its
// restart, a lost engine, calls from the thread itself, and queries while a pass is held mid-way.
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "ffi_fixture.hpp"

namespace ffi::testing {
namespace {

// Tests compare whole report texts with this one, so the key order and the lack of spaces are part
// of what they hold fixed. It is the text of a pass that changed nothing: a default-built
// engine::Report gives exactly this.
const std::string kEmptyReport =
    R"({"error":null,"uploaded":[],"deletedRemote":[],"movedRemote":[],"downloaded":[],"placeholders":[],)"
    R"("deletedLocal":[],"movedLocal":[],"movedAcross":[],"conflicts":[],"errors":[],"fullResync":false,)"
    R"("cursor":0,"durationMs":0})";

// The message is pasted in without any JSON escaping, so it suits only plain texts such as "nope".
// A quote or a control character in it would make the expected text differ from the escaped one
// the engine writes.
std::string error_report(const std::string& message) {
  return R"({"error":")" + message +
         R"(","uploaded":[],"deletedRemote":[],"movedRemote":[],"downloaded":[],"placeholders":[],)"
         R"("deletedLocal":[],"movedLocal":[],"movedAcross":[],"conflicts":[],"errors":[],"fullResync":false,)"
         R"("cursor":0,"durationMs":0})";
}

// A restore that goes through on the server: the record of the path at that version.
Result<wire::RemoteFile> restored_record(std::string_view path, std::uint64_t version) {
  // The kind is not set here; the restore test relies on its default being written as "file".
  wire::RemoteFile file;
  file.file_id = "f1";
  file.path = std::string(path);
  file.version = version;
  file.mtime = "2024-01-02T03:04:05Z";
  return file;
}

// Reads the flag out of the JSON text. False covers a thread that was never started, one that was
// stopped and one that ended by itself, so callers also use it to poll for a loop that dies.
bool status_running(VlEngine* engine) {
  const std::string status = take(vl_engine_status(engine, nullptr));
  return status.find(R"("running":true)") != std::string::npos;
}

TEST_F(FfiTest, StartTwiceIsRefusedAndRunOnceWaitsForAStop) {
  char* error = nullptr;
  ASSERT_TRUE(vl_engine_run_start(engine, &Reports::callback, &reports, &error));
  ASSERT_TRUE(reports.wait_for(1));
  EXPECT_EQ(reports.at(0), kEmptyReport);
  // The refused start must leave the first thread alone: the status still says running, and the
  // requests below are still served by it.
  EXPECT_FALSE(vl_engine_run_start(engine, &Reports::callback, &reports, &error));
  EXPECT_EQ(take(error), "the engine is already running");
  EXPECT_TRUE(status_running(engine));
  EXPECT_EQ(vl_engine_run_once(engine, &error), nullptr);
  EXPECT_EQ(take(error), "the engine is running; use vl_engine_request_pass, or stop it first");

  // The first thread still serves requests.
  const std::uint64_t generation = vl_engine_request_pass(engine);
  // Each request gets the next generation number even when no pass has run in between. Three quick
  // requests may share a pass, so the test waits for a second report only, not for a fourth.
  EXPECT_EQ(vl_engine_request_pass(engine), generation + 1);
  EXPECT_EQ(vl_engine_request_pass(engine), generation + 2);
  ASSERT_TRUE(reports.wait_for(2));

  vl_engine_run_stop(engine);
  // The second stop finds no thread and has to return without harm.
  vl_engine_run_stop(engine);
  EXPECT_FALSE(status_running(engine));
  // The count isn't known in advance, because the requests above may or may not have been merged.
  // It is taken after the stop, when no thread is left to add a report, and compared again after
  // run_once.
  std::size_t delivered = 0;
  {
    std::lock_guard lock(reports.mutex);
    delivered = reports.texts.size();
  }
  EXPECT_EQ(take(vl_engine_run_once(engine, &error)), kEmptyReport);
  EXPECT_EQ(error, nullptr);
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.texts.size(), delivered);  // run_once reports to its caller only
}

TEST_F(FfiTest, StopGivesBackTheCallbackAndContext) {
  // This is the C++ function that hands back what the start was given. A restart with the same
  // callback and context, as a restore does it, depends on these values coming back unchanged.
  // Without a thread it still succeeds, with started false.
  auto stopped = stop(*engine);
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(stopped->started);
  ASSERT_TRUE(vl_engine_run_start(engine, &Reports::callback, &reports, nullptr));
  stopped = stop(*engine);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->started);
  EXPECT_EQ(stopped->on_report, &Reports::callback);
  EXPECT_EQ(stopped->ctx, &reports);
  char* error = nullptr;
  // The thread has been stopped by now, so the refusal can come only from the missing callback and
  // not from an engine that is already running.
  EXPECT_FALSE(vl_engine_run_start(engine, nullptr, nullptr, &error));
  EXPECT_EQ(take(error), "on_report is NULL");
}

TEST_F(FfiTest, AReportCarriesThePassInOrderAndAFailedPassAnErrorOnlyReport) {
  engine::Report report;
  report.uploaded = {"a \"q\".txt", "b\\c"};
  report.movedRemote = {{"x", "y"}};
  report.downloaded = {"tab\there"};
  report.movedAcross = {{"me", "p", "acme", "q"}};
  report.errors = {{"e", "no \x01 way"}};
  report.conflicts = {"caf\xc3\xa9/x"};
  report.fullResync = true;
  report.cursor = 42;
  // 2,345,999,999 ns is 2345.999999 ms. The report says 2345, so the duration is cut down to whole
  // milliseconds, not rounded.
  report.duration = std::chrono::nanoseconds(2'345'999'999);
  ops->pass = [&] { return Result<engine::Report>(report); };
  char* error = nullptr;
  EXPECT_EQ(take(vl_engine_run_once(engine, &error)),
            R"({"error":null,"uploaded":["a \"q\".txt","b\\c"],"deletedRemote":[],"movedRemote":[{"from":"x","to":"y"}],)"
            R"("downloaded":["tab\there"],"placeholders":[],"deletedLocal":[],"movedLocal":[],)"
            R"("movedAcross":[{"fromNs":"me","from":"p","toNs":"acme","to":"q"}],"conflicts":["café/x"],)"
            R"("errors":[{"path":"e","message":"no \u0001 way"}],"fullResync":true,"cursor":42,"durationMs":2345})");

  // The same failure takes two routes. run_once returns NULL and puts the message in the error
  // slot, while the thread has no caller to tell and delivers a report with only the error filled
  // in.
  ops->pass = [] { return Result<engine::Report>(error::Error::invalid("nope")); };
  EXPECT_EQ(vl_engine_run_once(engine, &error), nullptr);
  EXPECT_EQ(take(error), "nope");
  ASSERT_TRUE(vl_engine_run_start(engine, &Reports::callback, &reports, nullptr));
  ASSERT_TRUE(reports.wait_for(1));
  EXPECT_EQ(reports.at(0), error_report("nope"));
  EXPECT_TRUE(status_running(engine));  // an ordinary pass failure does not end the loop
}

// A state error ends the loop, unlike the invalid error in the test above. The first report is the
// failed pass itself; the second starts with "sync stopped: " and announces the end of the thread.
TEST_F(FfiTest, ALoopEndingOnAnErrorReportsTwiceAndCountsAsNotRunning) {
  ops->pass = [] { return Result<engine::Report>(error::Error::state(10, "disk I/O error")); };
  ASSERT_TRUE(vl_engine_run_start(engine, &Reports::callback, &reports, nullptr));
  ASSERT_TRUE(reports.wait_for(2));
  const std::string first = reports.at(0);
  // rfind with position 0 can match only at the start of the text, so a result of 0 means "starts
  // with". The rest of the message is left open.
  EXPECT_EQ(reports.at(1).rfind(R"({"error":"sync stopped: )", 0), 0u) << reports.at(1);
  EXPECT_EQ(first.find("sync stopped"), std::string::npos);
  // The last report is delivered before the thread has to count as finished, so the flag may lag
  // behind it. The loop polls for up to 200 times 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && status_running(engine); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(status_running(engine));
  // The finished thread is joined by the next start, without a stop.
  ops->pass = [] { return Result<engine::Report>(engine::Report{}); };
  char* error = nullptr;
  // The engine outlives an error that was returned, so a new start works. An exception, as in the
  // next test, costs the engine instead.
  EXPECT_TRUE(vl_engine_run_start(engine, &Reports::callback, &reports, &error)) << take(error);
  ASSERT_TRUE(reports.wait_for(3));
  EXPECT_EQ(reports.at(2), kEmptyReport);
}

TEST_F(FfiTest, AnInternalFailureOnTheThreadLosesTheEngineForGood) {
  // Thrown, not returned. The thread can't tell what state the engine was left in, and from here
  // on each call that needs the engine is refused with the same message.
  ops->pass = []() -> Result<engine::Report> { throw std::runtime_error("injected"); };
  ASSERT_TRUE(vl_engine_run_start(engine, &Reports::callback, &reports, nullptr));
  // No report announces this end, so there is nothing to wait for on reports. The status is polled
  // instead, for up to 5 seconds.
  for (int i = 0; i < 500 && status_running(engine); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(status_running(engine));
  char* error = nullptr;
  const std::string gone = "the engine is gone (an earlier run failed)";
  EXPECT_FALSE(vl_engine_run_start(engine, &Reports::callback, &reports, &error));
  EXPECT_EQ(take(error), gone);
  EXPECT_EQ(vl_engine_run_once(engine, &error), nullptr);
  EXPECT_EQ(take(error), gone);
  // The destination folder doesn't exist, yet the message is about the lost engine and not about
  // the path.
  EXPECT_EQ(vl_engine_fetch(engine, "a", "/nonexistent/x", &error), nullptr);
  EXPECT_EQ(take(error), gone);
  // Queries and the placeholder operations need no engine.
  EXPECT_NE(take(vl_engine_list_all(engine, &error)), "<NULL>");
  EXPECT_TRUE(vl_engine_evict(engine, "a", &error));
  std::lock_guard lock(reports.mutex);
  EXPECT_TRUE(reports.texts.empty());  // the failure delivers no report
}

TEST_F(FfiTest, RestoreStopsRestoresAndRestartsWithTheSameCallback) {
  ops->restore_op = restored_record;
  char* error = nullptr;
  // With no thread running, the restore works on the engine directly and has nothing to restart.
  const std::string restored = take(vl_engine_restore(engine, "doc.txt", 3, &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(restored.rfind(R"({"fileId":"f1","path":"doc.txt","kind":"file","version":3,"mtime":"2024-01-02T03:04:05Z")", 0), 0u)
      << restored;
  EXPECT_FALSE(status_running(engine));  // no thread before, none after

  ASSERT_TRUE(vl_engine_run_start(engine, &Reports::callback, &reports, nullptr));
  // Waiting for the first report makes the count certain: after the restore, a second one can come
  // only from a further pass, which the restarted thread runs.
  ASSERT_TRUE(reports.wait_for(1));
  EXPECT_EQ(take(vl_engine_restore(engine, "doc.txt", 4, &error)).find(R"("version":4)") != std::string::npos, true);
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(status_running(engine));
  ASSERT_TRUE(reports.wait_for(2));  // the restarted thread reports to the same callback and context

  // A restore refused by the operation must bring the thread back too, or one bad path would
  // silently end syncing.
  ops->restore_op = [](std::string_view path, std::uint64_t) -> Result<wire::RemoteFile> {
    return error::Error::invalid(std::string(path) + " is not synced");
  };
  EXPECT_EQ(vl_engine_restore(engine, "gone.txt", 1, &error), nullptr);
  EXPECT_EQ(take(error), "gone.txt is not synced");
  EXPECT_TRUE(status_running(engine));
}

TEST_F(FfiTest, RestoreAfterALostEngineSaysSoAndThatTheThreadDidNotRestart) {
  ops->pass = []() -> Result<engine::Report> { throw std::runtime_error("injected"); };
  ASSERT_TRUE(vl_engine_run_start(engine, &Reports::callback, &reports, nullptr));
  // The restore must find the engine already lost, so the test first waits for the thread to end.
  for (int i = 0; i < 500 && status_running(engine); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  char* error = nullptr;
  // Both the restore and the restart fail: the restart's error holds.
  EXPECT_EQ(vl_engine_restore(engine, "a", 1, &error), nullptr);
  EXPECT_EQ(take(error), "the engine is gone (an earlier run failed)");
}

TEST_F(FfiTest, ARestoreThatFailsInternallyStillRestartsTheThread) {
  ops->restore_op = [](std::string_view, std::uint64_t) -> Result<wire::RemoteFile> {
    // An exception in the restore operation is caught at the C interface and turned into a message
    // with the "internal error" prefix. Unlike one thrown by a pass on the thread, it leaves the
    // engine usable, which the restarted thread shows.
    throw std::runtime_error("injected");
  };
  ASSERT_TRUE(vl_engine_run_start(engine, &Reports::callback, &reports, nullptr));
  ASSERT_TRUE(reports.wait_for(1));
  char* error = nullptr;
  EXPECT_EQ(vl_engine_restore(engine, "doc.txt", 3, &error), nullptr);
  EXPECT_EQ(take(error), "internal error in sync-core: injected");
  EXPECT_TRUE(status_running(engine));
}

TEST_F(FfiTest, ARestoreWhoseThreadDoesNotRestartFailsAndReturnsNoRecord) {
  ops->restore_op = restored_record;
  ASSERT_TRUE(vl_engine_run_start(engine, &Reports::callback, &reports, nullptr));
  ASSERT_TRUE(reports.wait_for(1));
  // Set after the first thread is up, so only the restart inside the restore meets it.
  // std::system_error puts the text of EAGAIN behind "pthread_create: ", and that wording depends
  // on the platform, so the expected message asks the same category for it.
  ops->thread_start_op = [] { throw std::system_error(EAGAIN, std::generic_category(), "pthread_create"); };
  char* error = nullptr;
  // The server has already restored the file when the restart fails. The caller gets NULL and no
  // record, and learns only from the message that the restore itself went through.
  EXPECT_EQ(vl_engine_restore(engine, "doc.txt", 3, &error), nullptr);
  EXPECT_EQ(take(error), "the restore went through, but the sync thread did not restart: can't start the sync "
                         "thread: pthread_create: " + std::generic_category().message(EAGAIN));
  EXPECT_FALSE(status_running(engine));
  // The failed start lost the engine, as a failed run does.
  ops->thread_start_op = [] {};
  // The hook no longer throws, so this refusal is due to the lost engine and not to another failed
  // thread start.
  EXPECT_FALSE(vl_engine_run_start(engine, &Reports::callback, &reports, &error));
  EXPECT_EQ(take(error), "the engine is gone (an earlier run failed)");
}

// The report callback calls back into its own handle.
struct Reentrant {
  // Must be set before the start, because the first report can arrive at once and the callback
  // uses the handle.
  VlEngine* engine = nullptr;
  // Guards restore_error and done, which the sync thread writes and the test reads.
  std::mutex mutex;
  std::condition_variable cv;
  std::string restore_error;
  bool done = false;

  // Runs on the sync thread. Stop and close have no error slot, so their refusal shows only in the
  // handle still working afterwards; restore reports its refusal, and that text is kept for the
  // test to compare.
  static void callback(void* ctx, const char*) {
    auto* self = static_cast<Reentrant*>(ctx);
    std::lock_guard lock(self->mutex);
    // Later reports return here, so the calls are made once and restore_error isn't written again.
    if (self->done) return;
    vl_engine_run_stop(self->engine);
    vl_engine_close(self->engine);
    char* error = nullptr;
    EXPECT_EQ(vl_engine_restore(self->engine, "a", 1, &error), nullptr);
    self->restore_error = take(error);
    self->done = true;
    self->cv.notify_all();
  }
};

TEST_F(FfiTest, StopCloseAndRestoreFromTheOwnSyncThreadAreRefused) {
  Reentrant reentrant;
  reentrant.engine = engine;
  ASSERT_TRUE(vl_engine_run_start(engine, &Reentrant::callback, &reentrant, nullptr));
  std::unique_lock lock(reentrant.mutex);
  // The predicate covers a callback that finished before the wait began; its notification alone
  // would have been missed.
  ASSERT_TRUE(reentrant.cv.wait_for(lock, std::chrono::seconds(20), [&] { return reentrant.done; }));
  EXPECT_EQ(reentrant.restore_error,
            "the engine can't be stopped, restored or closed from its own sync thread");
  // A later report takes this mutex in the callback. Holding it while the stop waits for the
  // thread could leave both waiting for each other.
  lock.unlock();
  EXPECT_TRUE(status_running(engine));  // the handle survived its callback's close
  // The thread holds the address of a local variable, so it has to be stopped before the test
  // returns.
  vl_engine_run_stop(engine);
}

TEST_F(FfiTest, QueriesAndFetchAnswerWhileAPassIsHeld) {
  // The latch is closed before the start, so the very first pass is caught and stays inside until
  // the release at the end.
  ops->latch.hold();
  ASSERT_TRUE(vl_engine_run_start(engine, &Reports::callback, &reports, nullptr));
  ops->latch.wait_entered(1);  // the thread now holds the pass lock

  char* error = nullptr;
  // None of these calls may need the pass lock. One that did would not give a wrong answer but
  // wait for the latch, which only this same thread opens.
  EXPECT_NE(take(vl_engine_status(engine, &error)), "<NULL>");
  EXPECT_TRUE(status_running(engine));
  EXPECT_EQ(take(vl_engine_list_all(engine, &error)), "[]");
  EXPECT_EQ(take(vl_engine_list(engine, "/", &error)), "[]");
  EXPECT_EQ(take(vl_engine_item(engine, "nope", &error)), "null");
  EXPECT_EQ(take(vl_engine_changes(engine, 0, &error)),
            R"({"items":[],"deletedIds":[],"changes":[],"next":0,"more":false,"expired":false})");
  // The start runs a pass without counting it as a request, so the first request gets number 1.
  EXPECT_EQ(vl_engine_request_pass(engine), 1u);
  vl_engine_notify_changes(engine, 9);

  // With the thread running, a fetch is done in two steps beside the engine: look up the record,
  // then get its content. Without a thread, a single fetch_op does both, as the queries tests
  // show.
  ops->fetchable_op = [](std::string_view path) -> Result<state::FileRecord> {
    state::FileRecord record;
    record.path = std::string(path);
    record.file_id = "f1";
    record.base_hash = std::string(64, 'a');
    record.base_version = 2;
    record.base_size = 5;
    return record;
  };
  ops->fetch_record_op = [](const state::FileRecord&, const std::optional<std::vector<std::string>>& chunks,
                            const std::filesystem::path&) -> Result<std::vector<std::string>> {
    // This small record comes without a chunk list.
    EXPECT_FALSE(chunks.has_value());
    return std::vector<std::string>{};
  };
  const std::string dest = (dir.path() / "out").string();
  EXPECT_EQ(take(vl_engine_fetch(engine, "a.txt", dest.c_str(), &error)),
            R"({"path":"a.txt","fileId":"f1","kind":"file","isDir":false,"size":5,"mtime":null,)"
            R"("hash":")" + std::string(64, 'a') + R"(","version":2,"materialized":true,"inode":null})");
  EXPECT_EQ(error, nullptr);
  // While the thread runs, the content fetch tells the caller's callback too.
  std::uint64_t told = 0;
  ops->fetch_record_op = [&](const state::FileRecord&, const std::optional<std::vector<std::string>>&,
                             const std::filesystem::path& to) -> Result<std::vector<std::string>> {
    // progress_given is filled only when the caller of the fetch passed a callback, so it has to
    // be checked before it is called.
    if (ops->progress_given) (void)ops->progress_given(to, 5, true);
    return std::vector<std::string>{};
  };
  // A lambda without captures converts to a plain C function pointer; what it needs comes in
  // through ctx.
  const VlFetchProgress callback = [](void* ctx, const char*, std::uint64_t bytes, bool) {
    *static_cast<std::uint64_t*>(ctx) = bytes;
    return true;
  };
  EXPECT_NE(take(vl_engine_fetch_streaming(engine, "a.txt", dest.c_str(), callback, &told, &error)), "");
  EXPECT_EQ(told, 5u);
  {
    std::lock_guard lock(reports.mutex);
    EXPECT_TRUE(reports.texts.empty());  // the pass is still held
  }
  ops->latch.release();
  // The first report can arrive only now, which confirms that all the answers above were given
  // during one unfinished pass.
  ASSERT_TRUE(reports.wait_for(1));
}

}  // namespace
}  // namespace ffi::testing
