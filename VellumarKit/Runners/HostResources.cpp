/*
 * Measures the host and turns the figures into limits for the runners, and converts the
 * architecture to and from its text. Every figure passes through a lower bound, so a failed system
 * query ends as a small usable value and not as zero or a negative number.
 */
#include "VellumarKit/Runners/HostResources.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vellumar::kit {

std::string_view rawValue(RunnerArch arch) { return arch == RunnerArch::arm64 ? "arm64" : "x64"; }

std::string_view dockerPlatform(RunnerArch arch) { return arch == RunnerArch::arm64 ? "linux/arm64" : "linux/amd64"; }

std::string_view actionsRunnerArch(RunnerArch arch) { return rawValue(arch); }

RunnerArch currentRunnerArch() {
#if defined(__aarch64__)
    return RunnerArch::arm64;
#else
    return RunnerArch::x64;
#endif
}

void to_json(nlohmann::json& json, RunnerArch arch) { json = rawValue(arch); }

void from_json(const nlohmann::json& json, RunnerArch& arch) {
    const auto& raw = json.get_ref<const std::string&>();
    // Compares with rawValue() itself, so reading accepts exactly the texts that writing produces;
    // `arch` is left unchanged when none matches.
    for (RunnerArch a : {RunnerArch::arm64, RunnerArch::x64}) {
        if (rawValue(a) == raw) {
            arch = a;
            return;
        }
    }
    throw std::invalid_argument("unknown runner architecture: " + raw);
}

HostResources::HostResources(std::int64_t cores, std::int64_t memory, RunnerArch arch, std::string os)
    : cpuCores(std::max<std::int64_t>(cores, 1)),
      memoryGB(std::max<std::int64_t>(memory, 2)),
      architecture(arch),
      hostOS(std::move(os)) {}

std::int64_t HostResources::wholeGiB(std::uint64_t bytes) {
    // The bound is applied in bytes before the shift: 2^31 >> 30 is 2. The shift rounds down, so
    // 15.6 GiB reads as 15.
    return static_cast<std::int64_t>(std::max<std::uint64_t>(bytes, std::uint64_t{1} << 31) >> 30);
}

HostResources HostResources::current() {
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf() gives -1 on failure; the product is then taken as 0, which wholeGiB() raises to 2.
    // A failed core count is raised to 1 by the constructor.
    std::uint64_t bytes = pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
    return HostResources(cores, wholeGiB(bytes), currentRunnerArch());
}

// Leaves two cores to the host where it can: 8 cores give 6, while 1, 2 or 3 give 1.
std::int64_t HostResources::maxRunnerCPUs() const { return std::max<std::int64_t>(cpuCores - 2, 1); }

std::int64_t HostResources::maxRunnerMemoryGB() const {
    // Small hosts share half, larger ones keep 4 GiB back: 6 gives 3, 7 gives 3, 16 gives 12. A
    // host with 2 gives 1, raised to 2.
    return std::max<std::int64_t>(memoryGB < 7 ? memoryGB / 2 : memoryGB - 4, 2);
}

}  // namespace vellumar::kit
