// The sync thread: the watcher, the decision loop over this engine's passes, and the thread's end.
#include "engine/engine.hpp"
#include "engine/passes.hpp"
#include "engine/sync_loop.hpp"
#include "engine/watch_handler.hpp"
#include "engine/watcher.hpp"

namespace engine {
namespace {

class EngineHost final : public LoopHost {
 public:
  EngineHost(Engine& engine, Passes& passes, const ReportSink& sink) : engine_(engine), passes_(passes), sink_(sink) {}

  Result<std::uint64_t> cursor() override { return engine_.state.cursor(); }
  std::mutex& pass_lock() override { return *engine_.pass_lock; }
  Result<Report> full_pass() override { return passes_.run_once(engine_); }
  Result<Report> targeted_pass(const std::vector<std::filesystem::path>& changed, bool pull) override {
    return passes_.targeted_pass(engine_, changed, pull);
  }
  Result<void> update_change_log() override {
    VL_CHECK(engine_.state.update_change_log());
    return {};
  }
  bool local_rescan() const override { return engine_.local_rescan; }
  void deliver(const Result<Report>& result) override {
    if (sink_.pass_result) sink_.pass_result(result);
  }

 private:
  Engine& engine_;
  Passes& passes_;
  const ReportSink& sink_;
};

// A copy of the current rules, taken under the read lock and tested without it.
WatchHandler::Rules rules_of(std::shared_ptr<SharedFilter> shared) {
  return [shared = std::move(shared)] {
    std::optional<filter::Filter> copy;
    {
      std::shared_lock lock(shared->lock);
      copy.emplace(shared->filter);
    }
    return WatchHandler::IgnoreTest(
        [copy = std::move(*copy)](std::string_view path, bool is_dir) { return copy.is_ignored(path, is_dir); });
  };
}

}  // namespace

Result<void> Engine::run(const std::atomic<bool>& stop, const ReportSink& sink, Passes& passes) {
  // Without a watcher the thread still runs: passes then come from requests, hints, the period and deadlines.
  auto watcher = Watcher::start(root, WatchHandler(root, Waker(wake), rules_of(shared_filter)));
  if (stop.load(std::memory_order_acquire)) return {};
  EngineHost host(*this, passes, sink);
  const LoopTiming timing{options.full_pass_interval, options.debounce, options.follow_up_delay};
  return run_sync_loop(host, *wake, stop, timing);
}

Engine run_sync_thread(Engine engine, const std::atomic<bool>& stop, const ReportSink& sink, Passes& passes) {
  auto ended = engine.run(stop, sink, passes);
  if (!ended.ok() && sink.error_text) sink.error_text("sync stopped: " + ended.error().to_string());
  return engine;
}

}  // namespace engine
