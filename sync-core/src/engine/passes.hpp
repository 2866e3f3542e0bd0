#pragma once
// The seam through which the sync thread runs passes: the engine's own full and targeted passes
// (engine/engine_passes.hpp), or a test's stand-in.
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

}  // namespace engine
