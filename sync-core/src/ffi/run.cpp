// The sync thread: start, stop, reap; the single-thread operations run_once and restore; close.
#include <pthread.h>

#include <cstdio>
#include <system_error>

#include "ffi/handle.hpp"
#include "json/engine_output.hpp"
#include "wire/remote_file.hpp"

namespace ffi {
namespace {

constexpr std::string_view kOwnThread = "the engine can't be stopped, restored or closed from its own sync thread";

// Reads handle.run, so the caller must hold run_mutex. Without a recorded start there is no thread
// to compare.
bool on_own_thread(const VlEngine& handle) {
  return handle.run.stop && handle.run.thread.get_id() == std::this_thread::get_id();
}

// Joins the recorded thread and puts its engine back (or loses it).
void collect(VlEngine& handle, RunState run) {
  // The join must come first: the thread writes end->engine, and only after it has ended may that
  // be moved out. If the thread lost its engine, the slot stays empty and later operations answer
  // with kGone.
  if (run.thread.joinable()) run.thread.join();
  if (run.end && run.end->engine) {
    std::lock_guard slot(handle.slot_mutex);
    handle.slot = std::move(run.end->engine);
  }
}

}  // namespace

void reap(VlEngine& handle) {
  // The acquire load pairs with the release store at the thread's end. Once it reads true, the
  // thread has nothing left to do but return, so the join in collect is short.
  if (!handle.run.stop || !handle.run.end->finished.load(std::memory_order_acquire)) return;
  // The exchange empties handle.run, which marks the handle as stopped before the join.
  collect(handle, std::exchange(handle.run, RunState{}));
}

bool running(VlEngine& handle) {
  std::lock_guard run(handle.run_mutex);
  // A thread that ended by itself counts as not running even before it is reaped.
  return handle.run.stop && !handle.run.end->finished.load(std::memory_order_acquire);
}

Result<void> start(VlEngine& handle, VlReportCallback on_report, void* ctx) {
  std::lock_guard run(handle.run_mutex);
  // Brings back the engine of a thread that ended by itself; without this the leftover stop flag
  // would make the start below fail as already running.
  reap(handle);
  if (handle.run.stop) return error::Error::invalid("the engine is already running");
  std::optional<engine::Engine> taken;
  {
    std::lock_guard slot(handle.slot_mutex);
    // The engine leaves the slot for as long as the thread runs and comes back through ThreadEnd,
    // so it has one owner at a time.
    taken = std::exchange(handle.slot, std::nullopt);
  }
  if (!taken) return error::Error::invalid(std::string(kGone));

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<ThreadEnd>();
  auto ops = handle.ops;
  try {
    ops->thread_starting();
    // Everything is captured by value, so the thread doesn't refer to the handle. The lambda is
    // mutable because the captured engine is moved on into run_sync_thread.
    handle.run.thread = std::thread([engine = std::move(*taken), stop_flag, end, ops, on_report, ctx]() mutable {
      pthread_setname_np(pthread_self(), "vl-sync");
      try {
        engine::ReportSink sink{
            .pass_result = [&](const Result<engine::Report>& result) {
              send_report(on_report, ctx, pass_result_json(result));
            },
            .error_text = [&](const std::string& message) {
              send_report(on_report, ctx, json::error_report_json(message));
            },
        };
        end->engine.emplace(engine::run_sync_thread(std::move(engine), *stop_flag, sink, ops->passes()));
      } catch (...) {
        // An internal failure on the thread loses the engine; no report is delivered.
      }
      // Stored last, also after an exception, so whoever sees it set finds end->engine in its
      // final form.
      end->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& failure) {
    return error::Error::invalid(std::string("can't start the sync thread: ") + failure.what());
  }
  // Set only once the thread exists: a failed creation returned above and leaves the handle marked
  // as not running. run_mutex is still held, so nobody can see the fields half filled.
  handle.run.stop = std::move(stop_flag);
  handle.run.end = std::move(end);
  handle.run.on_report = on_report;
  handle.run.ctx = ctx;
  return {};
}

// Success with started == false means there was nothing to stop. A thread that ended by itself but
// wasn't reaped still counts as started. The callback and ctx are returned so that restore can
// start again with the same ones.
Result<Stopped> stop(VlEngine& handle) {
  RunState taken;
  {
    std::lock_guard run(handle.run_mutex);
    if (!handle.run.stop) return Stopped{};
    if (on_own_thread(handle)) return error::Error::invalid(std::string(kOwnThread));
    // Taken out under the lock, joined outside it. A report callback may call vl_engine_status,
    // which needs run_mutex; joining with the mutex held would leave both threads waiting for each
    // other.
    taken = std::exchange(handle.run, RunState{});
  }
  taken.stop->store(true, std::memory_order_release);
  handle.wake->cv.notify_all();
  Stopped stopped{true, taken.on_report, taken.ctx};
  collect(handle, std::move(taken));
  return stopped;
}

}  // namespace ffi

using namespace ffi;

extern "C" {

bool vl_engine_run_start(VlEngine* engine, VlReportCallback on_report, void* ctx, char** out_error) {
  return guarded(out_error, false, [&]() -> Result<bool> {
    VL_CHECK(need_handle(engine));
    if (on_report == nullptr) return error::Error::invalid("on_report is NULL");
    VL_CHECK(start(*engine, on_report, ctx));
    return true;
  });
}

void vl_engine_run_stop(VlEngine* engine) {
  if (engine == nullptr) return;
  try {
    auto stopped = stop(*engine);
    // This entry point has no out_error, so a refusal, such as a call from the sync thread, goes
    // to stderr.
    if (!stopped.ok()) std::fprintf(stderr, "sync-core: %s\n", stopped.error().to_string().c_str());
  } catch (...) {
  }
}

// Returns 0 for a NULL handle and after an internal failure.
uint64_t vl_engine_request_pass(VlEngine* engine) {
  if (engine == nullptr) return 0;
  try {
    return engine::Waker(engine->wake).request_pass();
  } catch (...) {
    return 0;
  }
}

void vl_engine_notify_changes(VlEngine* engine, uint64_t seq) {
  if (engine == nullptr) return;
  try {
    engine::Waker(engine->wake).notify_changes(seq);
  } catch (...) {
  }
}

char* vl_engine_run_once(VlEngine* engine, char** out_error) {
  return guarded(out_error, static_cast<char*>(nullptr), [&]() -> Result<char*> {
    VL_CHECK(need_handle(engine));
    // Refused while the sync thread runs, since single_thread then finds a stop flag. The pass
    // runs on the caller's thread, and its report is the return value, not a callback.
    const engine::Report report =
        VL_TRY(single_thread(*engine, [&](engine::Engine& e) { return engine->ops->passes().run_once(e); }));
    return to_c_string(report_json(report));
  });
}

// Stops the sync thread, restores on the caller's thread and starts the sync thread again if it
// had been started. The path is read before the stop, so a bad argument leaves a running thread
// alone.
char* vl_engine_restore(VlEngine* engine, const char* path, uint64_t version, char** out_error) {
  return guarded(out_error, static_cast<char*>(nullptr), [&]() -> Result<char*> {
    VL_CHECK(need_handle(engine));
    const std::string sync_path = VL_TRY(read_arg(path, "path"));
    const Stopped stopped = VL_TRY(stop(*engine));
    // An internal failure of the restore is its result too: the thread is restarted all the same.
    auto restored = [&]() -> Result<wire::RemoteFile> {
      try {
        return single_thread(*engine, [&](engine::Engine& e) { return engine->ops->restore(e, sync_path, version); });
      } catch (const std::exception& failure) {
        return error::Error::invalid(internal_error_text(failure.what()));
      } catch (...) {
        return error::Error::invalid(internal_error_text(nullptr));
      }
    }();
    if (stopped.started) {
      // The restart's failure ends the call, also after a restore that went through: the caller must not
      // believe that the thread runs.
      auto restarted = start(*engine, stopped.on_report, stopped.ctx);
      if (!restarted.ok()) {
        // When both steps failed, the restart's error is the one reported and the restore's is
        // dropped.
        if (!restored.ok()) return std::move(restarted).error();
        return error::Error::invalid("the restore went through, but the sync thread did not restart: " +
                                     restarted.error().to_string());
      }
    }
    if (!restored.ok()) return std::move(restored).error();
    return to_c_string(restored.value().to_json());
  });
}

void vl_engine_close(VlEngine* engine) {
  if (engine == nullptr) return;
  try {
    // Joins the sync thread before the delete, because destroying a std::thread that is still
    // joinable ends the process. The pointer is invalid after the delete, but stays usable after
    // the refusal below.
    auto stopped = stop(*engine);
    if (!stopped.ok()) {
      // Joining the thread from itself would never return: refuse, and keep the handle alive.
      std::fprintf(stderr, "sync-core: %s\n", stopped.error().to_string().c_str());
      return;
    }
  } catch (...) {
  }
  delete engine;
}

}  // extern "C"
