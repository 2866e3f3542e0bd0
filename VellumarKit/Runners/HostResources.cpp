#include "VellumarKit/Runners/HostResources.hpp"

#include <unistd.h>

#include <algorithm>

namespace vellumar::kit {

std::string_view rawValue(RunnerArch arch) { return arch == RunnerArch::arm64 ? "arm64" : "x64"; }

HostResources::HostResources(std::int64_t cores, std::int64_t memory, RunnerArch arch)
    : cpuCores(std::max<std::int64_t>(cores, 1)), memoryGB(std::max<std::int64_t>(memory, 2)), architecture(arch) {}

std::int64_t HostResources::wholeGiB(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::max<std::uint64_t>(bytes, std::uint64_t{1} << 31) >> 30);
}

HostResources HostResources::current() {
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    std::uint64_t bytes = pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
#if defined(__aarch64__)
    RunnerArch arch = RunnerArch::arm64;
#else
    RunnerArch arch = RunnerArch::x64;
#endif
    return HostResources(cores, wholeGiB(bytes), arch);
}

std::int64_t HostResources::maxRunnerCPUs() const { return std::max<std::int64_t>(cpuCores - 2, 1); }

std::int64_t HostResources::maxRunnerMemoryGB() const {
    return std::max<std::int64_t>(memoryGB < 7 ? memoryGB / 2 : memoryGB - 4, 2);
}

}  // namespace vellumar::kit
