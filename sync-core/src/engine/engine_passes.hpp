#pragma once
// The engine's own passes behind the pass seam, and the sync thread entry points that run them.
#include "engine/passes.hpp"

namespace engine {

class EnginePasses final : public Passes {
 public:
  Result<Report> run_once(Engine& engine) override { return engine.run_once(); }
  Result<Report> targeted_pass(Engine& engine, const std::vector<std::filesystem::path>& changed,
                               bool pull) override {
    return engine.targeted_pass(changed, pull);
  }
};

inline Result<void> Engine::run(const std::atomic<bool>& stop, const ReportSink& sink) {
  EnginePasses passes;
  return run(stop, sink, passes);
}

inline Engine run_sync_thread(Engine engine, const std::atomic<bool>& stop, const ReportSink& sink) {
  EnginePasses passes;
  return run_sync_thread(std::move(engine), stop, sink, passes);
}

}  // namespace engine
