#pragma once
// What this computer can give the runners: processor cores, physical memory in whole GiB, the architecture
// the program is built for and the operating system it runs on.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumar::kit {

enum class RunnerArch { arm64, x64 };

std::string_view rawValue(RunnerArch arch);
// The platform argument of the Linux container: "linux/arm64" or "linux/amd64".
std::string_view dockerPlatform(RunnerArch arch);
// The architecture word of the runner release and of the runner labels: "arm64" or "x64".
std::string_view actionsRunnerArch(RunnerArch arch);
// The architecture this program is built for.
RunnerArch currentRunnerArch();

// As the raw text; another text throws std::invalid_argument, another kind nlohmann::json::exception.
void to_json(nlohmann::json& json, RunnerArch arch);
void from_json(const nlohmann::json& json, RunnerArch& arch);

struct HostResources {
    std::int64_t cpuCores = 1;  // at least 1
    std::int64_t memoryGB = 2;  // at least 2
    RunnerArch architecture = RunnerArch::x64;
    // The operating system the runners would run on: "linux" or "macos" (RunnerPlatform's texts).
    std::string hostOS{currentHostOS()};

    HostResources() = default;
    // Raises cores below 1 to 1 and memory below 2 GiB to 2.
    HostResources(std::int64_t cpuCores, std::int64_t memoryGB, RunnerArch architecture,
                  std::string hostOS = std::string(currentHostOS()));

    // This computer: the online processor count, the physical memory (shifted down to GiB), the build's
    // architecture and operating system.
    static HostResources current();
    // Memory in bytes as whole GiB, reading anything below 2 GiB as 2.
    static std::int64_t wholeGiB(std::uint64_t bytes);
    // The operating system this program is built for.
    static constexpr std::string_view currentHostOS() {
#if defined(__APPLE__)
        return "macos";
#else
        return "linux";
#endif
    }

    std::int64_t maxRunnerCPUs() const;
    std::int64_t maxRunnerMemoryGB() const;

    bool operator==(const HostResources&) const = default;
};

}  // namespace vellumar::kit
