#pragma once
// The seam through which the sync thread runs passes: the engine's own full and targeted passes, or a
// test's stand-in.
#include <filesystem>
#include <vector>

#include "engine/engine.hpp"

namespace engine {

class Passes {
 public:
  virtual ~Passes() = default;
  virtual Result<Report> run_once(Engine& engine) = 0;
  virtual Result<Report> targeted_pass(Engine& engine, const std::vector<std::filesystem::path>& changed,
                                       bool pull) = 0;
};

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
