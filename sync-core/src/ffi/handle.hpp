#pragma once
// The C interface's handle and the helpers every entry point shares. Lock order inside one handle:
// run_mutex, slot_mutex, *pass_lock, state_mutex.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine.hpp"
#include "engine/wake.hpp"
#include "error/result.hpp"
#include "ffi/operations.hpp"
#include "state/state.hpp"
#include "token/tokens.hpp"
#include "transport/http/transport.hpp"
#include "vl_engine.h"

namespace ffi {

// What the sync thread hands back when it ends.
struct ThreadEnd {
  std::atomic<bool> finished{false};
  std::optional<engine::Engine> engine;  // empty when an internal failure lost it
};

struct RunState {
  std::shared_ptr<std::atomic<bool>> stop;  // present from a start until the join
  std::thread thread;
  std::shared_ptr<ThreadEnd> end;
  VlReportCallback on_report = nullptr;
  void* ctx = nullptr;
};

}  // namespace ffi

struct VlEngine {
  std::filesystem::path root;
  std::string device_id;
  std::string ns;
  std::shared_ptr<transport::Transport> transport;
  std::shared_ptr<engine::Wake> wake;
  std::shared_ptr<std::mutex> pass_lock;

  std::mutex run_mutex;
  ffi::RunState run;

  std::mutex slot_mutex;
  std::optional<engine::Engine> slot;

  std::mutex state_mutex;
  std::optional<state::State> state;

  std::size_t download_workers = 4;
  std::shared_ptr<token::Tokens> tokens;
  std::shared_ptr<ffi::Operations> ops;
};

namespace ffi {

inline constexpr std::string_view kRunning = "the engine is running; use vl_engine_request_pass, or stop it first";
inline constexpr std::string_view kGone = "the engine is gone (an earlier run failed)";

// A heap copy of the text with every NUL byte removed, for vl_string_free.
char* to_c_string(std::string_view text);
void set_error(char** out_error, std::string_view text);

// Reads a required string argument: NULL gives "<name> is NULL", invalid UTF-8 "<name> is not UTF-8".
Result<std::string> read_arg(const char* value, std::string_view name);
Result<std::optional<std::string>> read_optional_arg(const char* value, std::string_view name);
bool is_utf8(std::string_view text);

// The text of an internal failure (an exception that would cross the C boundary) with its message.
inline std::string internal_error_text(const char* what) {
  const std::string message = what != nullptr ? what : "";
  return "internal error in sync-core: " + (message.empty() ? std::string("unknown") : message);
}

// Runs `body` (returning Result<T>) under the guard against internal failures; stores a failure's text
// through out_error and returns `failed`.
template <class T, class Body>
auto guarded(char** out_error, T failed, Body&& body) -> T {
  if (out_error != nullptr) *out_error = nullptr;
  std::string message;
  try {
    auto result = body();
    if (result.ok()) return std::move(result).value();
    message = result.error().to_string();
  } catch (const std::exception& failure) {
    message = internal_error_text(failure.what());
  } catch (...) {
    message = internal_error_text(nullptr);
  }
  set_error(out_error, message);
  return failed;
}

Result<void> need_handle(const VlEngine* engine);

// The report texts of the sync thread and of vl_engine_run_once.
std::string report_json(const engine::Report& report);
std::string pass_result_json(const Result<engine::Report>& result);
// Copies the text, removes NUL bytes and calls the callback with it for the duration of the call.
void send_report(VlReportCallback on_report, void* ctx, std::string_view json);

// Thread control (run.cpp).
Result<void> start(VlEngine& engine, VlReportCallback on_report, void* ctx);
struct Stopped {
  bool started = false;
  VlReportCallback on_report = nullptr;
  void* ctx = nullptr;
};
Result<Stopped> stop(VlEngine& engine);
// Joins a finished thread; the caller holds run_mutex.
void reap(VlEngine& engine);
bool running(VlEngine& engine);
// Runs `operation(Engine&)` on the calling thread with the engine slot and the pass lock held.
template <class Op>
auto single_thread(VlEngine& handle, Op&& operation) -> decltype(operation(std::declval<engine::Engine&>())) {
  {
    std::lock_guard run(handle.run_mutex);
    reap(handle);
    if (handle.run.stop) return error::Error::invalid(std::string(kRunning));
  }
  std::lock_guard slot(handle.slot_mutex);
  if (!handle.slot) return error::Error::invalid(std::string(kGone));
  std::lock_guard pass(*handle.pass_lock);
  return operation(*handle.slot);
}

// Tests replace the engine operations of an open handle before starting it.
void set_operations(VlEngine* engine, std::shared_ptr<Operations> operations);

}  // namespace ffi
