#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Platform/Files/Json.hpp"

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

// The Unicode scalars of UTF-8 text; a malformed sequence gives a negative value.
std::vector<UChar32> scalars(std::string_view text) {
    std::vector<UChar32> out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        out.push_back(c);
    }
    return out;
}

bool letterMarkOrDigit(UChar32 c) {
    return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool nameScalar(UChar32 c) { return letterMarkOrDigit(c) || c == '_' || c == '.' || c == '-'; }

// White space and line breaks off both ends.
std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::size_t begin = text.size(), end = 0;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) continue;
        begin = std::min(begin, static_cast<std::size_t>(at));
        end = static_cast<std::size_t>(i);
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool validNamePart(std::string_view text) {
    if (text.empty() || text == "." || text == ".." || text.find("..") != std::string_view::npos) return false;
    std::vector<UChar32> all = scalars(text);
    if (all.size() > 100 || !letterMarkOrDigit(all.front())) return false;
    return std::all_of(all.begin(), all.end(), nameScalar);
}

std::int64_t cpus(std::int64_t value, const HostResources& host) {
    value = std::max<std::int64_t>(value, 1);
    return host.cpuCores < 3 ? 1 : std::min(host.cpuCores - 2, value);
}

std::int64_t memory(std::int64_t value, const HostResources& host) {
    return std::min(std::max<std::int64_t>(value, 2), host.maxRunnerMemoryGB());
}

}  // namespace

bool GitHubRunnerConfig::isValidRepo(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
    return validNamePart(text.substr(0, slash)) && validNamePart(text.substr(slash + 1));
}

std::vector<std::string> GitHubRunnerConfig::normalizeLabels(const std::vector<std::string>& labels) {
    std::vector<std::string> out;
    for (const auto& label : labels) {
        std::string lower;
        const std::string_view t = trimmed(label);
        icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<std::int32_t>(t.size())))
            .toLower()
            .toUTF8String(lower);
        std::vector<UChar32> all = scalars(lower);
        if (all.empty() || all.size() > 64 || !std::all_of(all.begin(), all.end(), nameScalar)) continue;
        if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
    }
    return out;
}

GitHubRunnerConfig GitHubRunnerConfig::clamped(const HostResources& host) const {
    GitHubRunnerConfig c = *this;
    const std::string_view target = trimmed(repo);
    const bool valid = target.starts_with("org:") ? validNamePart(target.substr(4)) : isValidRepo(target);
    c.repo = valid ? std::string(target) : std::string(defaultRepo);
    c.runnerNamePrefix = sanitizeName(runnerNamePrefix);
    c.linuxCPUs = cpus(linuxCPUs, host);
    c.macOSCPUs = cpus(macOSCPUs, host);
    c.linuxMemoryGB = memory(linuxMemoryGB, host);
    c.macOSMemorySoftLimitGB = memory(macOSMemorySoftLimitGB, host);
    c.linuxDiskLimitGB = std::clamp<std::int64_t>(linuxDiskLimitGB, 10, 500);
    c.extraLabels = normalizeLabels(extraLabels);
    return c;
}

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
    return config.clamped(host);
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
        return nlohmann::json::parse(text.str()).get<GitHubRunnerConfig>().clamped(host);
    } catch (const std::exception&) {
        return GitHubRunnerConfig::defaults(host, deviceName);
    }
}

void GitHubRunnerConfigStore::save(const GitHubRunnerConfig& config, const HostResources& host) const {
    platform::files::createDirectories(url.parent_path());
    nlohmann::json json = config.clamped(host);
    platform::files::writeJsonAtomically(url, json, 0600, true);
}

}  // namespace vellumar::kit
