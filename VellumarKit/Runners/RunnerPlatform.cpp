/*
 * Maps each platform to one exact text and back, and the JSON functions and the host check go
 * through that same text, so a spelling changed in rawValue changes all three together.
 */
#include "VellumarKit/Runners/RunnerPlatform.hpp"

#include <stdexcept>
#include <string>

namespace vellumar::kit {

std::string_view rawValue(RunnerPlatform platform) { return platform == RunnerPlatform::linux ? "linux" : "macos"; }

std::optional<RunnerPlatform> runnerPlatformFrom(std::string_view raw) {
    // The match is exact, so "Linux" finds nothing.
    for (RunnerPlatform p : allRunnerPlatforms)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

std::string_view displayName(RunnerPlatform platform) { return platform == RunnerPlatform::linux ? "Linux" : "macOS"; }

bool isAvailable(RunnerPlatform platform, const HostResources& host) {
    return platform == RunnerPlatform::linux || host.hostOS == rawValue(RunnerPlatform::macos);
}

void to_json(nlohmann::json& json, RunnerPlatform platform) { json = rawValue(platform); }

void from_json(const nlohmann::json& json, RunnerPlatform& platform) {
    // Text of another kind throws here and unknown text below, so platform keeps its old value on
    // either failure.
    const auto& raw = json.get_ref<const std::string&>();
    auto found = runnerPlatformFrom(raw);
    if (!found) throw std::invalid_argument("unknown runner platform: " + raw);
    platform = *found;
}

}  // namespace vellumar::kit
