#pragma once
// What this computer can give the runners: processor cores, physical memory in whole GiB and the architecture
// the program is built for.

#include <cstdint>
#include <string_view>

namespace vellumar::kit {

enum class RunnerArch { arm64, x64 };

std::string_view rawValue(RunnerArch arch);

struct HostResources {
    std::int64_t cpuCores = 1;  // at least 1
    std::int64_t memoryGB = 2;  // at least 2
    RunnerArch architecture = RunnerArch::x64;

    HostResources() = default;
    // Raises cores below 1 to 1 and memory below 2 GiB to 2.
    HostResources(std::int64_t cpuCores, std::int64_t memoryGB, RunnerArch architecture);

    // This computer: the online processor count and the physical memory (shifted down to GiB).
    static HostResources current();
    // Memory in bytes as whole GiB, reading anything below 2 GiB as 2.
    static std::int64_t wholeGiB(std::uint64_t bytes);

    std::int64_t maxRunnerCPUs() const;
    std::int64_t maxRunnerMemoryGB() const;

    bool operator==(const HostResources&) const = default;
};

}  // namespace vellumar::kit
