#pragma once
// The two runner platforms: Linux (in the shared container) and macOS (on the host).

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VellumarKit/Runners/HostResources.hpp"

namespace vellumar::kit {

enum class RunnerPlatform { linux, macos };

inline constexpr std::array<RunnerPlatform, 2> allRunnerPlatforms{RunnerPlatform::linux, RunnerPlatform::macos};

// "linux" or "macos".
std::string_view rawValue(RunnerPlatform platform);
std::optional<RunnerPlatform> runnerPlatformFrom(std::string_view raw);
// "Linux" or "macOS".
std::string_view displayName(RunnerPlatform platform);
// Whether the host can run the platform's jobs: Linux everywhere (in the container), macOS only on a Mac,
// since macOS jobs taken on another system would fail.
bool isAvailable(RunnerPlatform platform, const HostResources& host);

// As the raw text; another text throws std::invalid_argument, another kind nlohmann::json::exception.
void to_json(nlohmann::json& json, RunnerPlatform platform);
void from_json(const nlohmann::json& json, RunnerPlatform& platform);

}  // namespace vellumar::kit
