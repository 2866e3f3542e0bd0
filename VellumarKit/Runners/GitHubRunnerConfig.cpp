#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vellumar::kit {

std::string_view rawValue(RunnerPriority priority) {
    switch (priority) {
        case RunnerPriority::background: return "background";
        case RunnerPriority::utility: return "utility";
        case RunnerPriority::normal: return "normal";
    }
    return "background";
}

namespace {

RunnerPriority priorityFrom(const std::string& raw) {
    for (RunnerPriority p : {RunnerPriority::background, RunnerPriority::utility, RunnerPriority::normal})
        if (rawValue(p) == raw) return p;
    throw std::invalid_argument("unknown runner priority");
}

}  // namespace

std::string GitHubRunnerConfig::sanitizeName(std::string_view text) {
    std::string out;
    bool separated = false;
    for (unsigned char c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // The later bytes of a multi-byte character find the separator already set.
        if (keep) {
            out += static_cast<char>(c);
            separated = false;
        } else if (!separated) {
            if (!out.empty()) out += '-';
            separated = true;
        }
        if (out.size() >= 48) break;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? std::string(defaultNamePrefix) : out;
}

GitHubRunnerConfig GitHubRunnerConfig::defaults(const HostResources& host, std::string_view deviceName) {
    const std::int64_t c = host.cpuCores, m = host.memoryGB, share = host.maxRunnerMemoryGB();
    GitHubRunnerConfig config;
    config.repo = std::string(defaultRepo);
    config.runnerNamePrefix = sanitizeName(deviceName);
    config.linuxCPUs = c < 3 ? 1 : std::min(c - 2, c < 6 ? std::int64_t{2} : c / 3);
    config.linuxMemoryGB = std::min(share, m < 16 ? std::int64_t{4} : m / 4);
    config.linuxDiskLimitGB = 40;
    config.macOSCPUs = c < 3 ? 1 : std::min(c - 2, c < 4 ? std::int64_t{2} : c / 2);
    config.macOSMemorySoftLimitGB = std::min(share, m < 12 ? std::int64_t{4} : m / 3);
    config.extraLabels = {"vellumar"};
    return config;
}

void to_json(nlohmann::json& json, const GitHubRunnerConfig& c) {
    json = {{"enabled", c.enabled},
            {"repo", c.repo},
            {"runnerNamePrefix", c.runnerNamePrefix},
            {"linuxEnabled", c.linuxEnabled},
            {"macOSEnabled", c.macOSEnabled},
            {"linuxCPUs", c.linuxCPUs},
            {"linuxMemoryGB", c.linuxMemoryGB},
            {"linuxDiskLimitGB", c.linuxDiskLimitGB},
            {"macOSCPUs", c.macOSCPUs},
            {"macOSMemorySoftLimitGB", c.macOSMemorySoftLimitGB},
            {"macOSPriority", rawValue(c.macOSPriority)},
            {"pauseOnBattery", c.pauseOnBattery},
            {"extraLabels", c.extraLabels}};
}

void from_json(const nlohmann::json& json, GitHubRunnerConfig& c) {
    auto number = [&](const char* key) {
        const nlohmann::json& v = json.at(key);
        if (!v.is_number_integer()) throw std::invalid_argument(std::string(key) + " is not an integer");
        return v.get<std::int64_t>();
    };
    c.enabled = json.at("enabled").get<bool>();
    c.repo = json.at("repo").get<std::string>();
    c.runnerNamePrefix = json.at("runnerNamePrefix").get<std::string>();
    c.linuxEnabled = json.at("linuxEnabled").get<bool>();
    c.macOSEnabled = json.at("macOSEnabled").get<bool>();
    c.linuxCPUs = number("linuxCPUs");
    c.linuxMemoryGB = number("linuxMemoryGB");
    c.linuxDiskLimitGB = number("linuxDiskLimitGB");
    c.macOSCPUs = number("macOSCPUs");
    c.macOSMemorySoftLimitGB = number("macOSMemorySoftLimitGB");
    c.macOSPriority = priorityFrom(json.at("macOSPriority").get<std::string>());
    c.pauseOnBattery = json.at("pauseOnBattery").get<bool>();
    c.extraLabels = json.at("extraLabels").get<std::vector<std::string>>();
}

GitHubRunnerConfig GitHubRunnerConfigStore::load(const HostResources& host, std::string_view deviceName) const {
    try {
        std::ifstream in(url, std::ios::binary);
        if (!in) return GitHubRunnerConfig::defaults(host, deviceName);
        std::ostringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str()).get<GitHubRunnerConfig>();
    } catch (const std::exception&) {
        return GitHubRunnerConfig::defaults(host, deviceName);
    }
}

}  // namespace vellumar::kit
