/*
 * Turns runner settings into values this host can carry, and keeps them in a JSON file. Text
 * passes through small filters (name parts, slugs, labels, runner names) and numbers through host
 * limits; clamped applies them together, and defaults, load and save each end in it, so settings
 * leave these three within range. Reading is strict: from_json throws on the first bad key, and
 * load answers such a throw with the host's defaults. The label methods put fixed words in front
 * of the user's own and normalise the result.
 */
#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unicode/utf8.h>

#include "Platform/Files/Json.hpp"
#include "VellumarKit/Account/JsonSupport.hpp"
#include "VellumarKit/Runners/RunnerText.hpp"

namespace vellumar::kit {

using detail::isLetterMarkOrDigit;
using detail::isNameScalar;
using detail::lowercased;
using detail::scalars;
using detail::trimmed;

std::string_view rawValue(RunnerPriority priority) {
    switch (priority) {
        case RunnerPriority::background: return "background";
        case RunnerPriority::utility: return "utility";
        case RunnerPriority::normal: return "normal";
    }
    return "background";
}

std::string_view title(RunnerPriority priority) {
    switch (priority) {
        case RunnerPriority::background: return "Background (Recommended)";
        case RunnerPriority::utility: return "Utility";
        case RunnerPriority::normal: return "Normal";
    }
    return "Background (Recommended)";
}

std::string_view shortTitle(RunnerPriority priority) { return rawValue(priority); }

namespace {

constexpr std::string_view orgPrefix = "org:";

// Searches the listed priorities for one whose raw text matches exactly, so "Normal" with a
// capital is unknown. A priority left out of allRunnerPriorities could be written but not read
// back.
RunnerPriority priorityFrom(const std::string& raw) {
    for (RunnerPriority p : allRunnerPriorities)
        if (rawValue(p) == raw) return p;
    throw std::invalid_argument("unknown runner priority");
}

// The empty check comes first because all.front() needs a scalar to look at. Length is counted in
// scalars, not bytes, so 100 accented letters still pass.
bool validNamePart(std::string_view text) {
    if (text.empty() || text == "." || text == ".." || text.find("..") != std::string_view::npos) return false;
    std::vector<UChar32> all = scalars(text);
    if (all.size() > 100 || !isLetterMarkOrDigit(all.front())) return false;
    return std::all_of(all.begin(), all.end(), isNameScalar);
}

// Leaves two cores to the host: with 8 cores a wish for 10 becomes 6. Below 3 cores the
// subtraction would give 0 or less, so the answer is a flat 1.
std::int64_t cpus(std::int64_t value, const HostResources& host) {
    value = std::max<std::int64_t>(value, 1);
    return host.cpuCores < 3 ? 1 : std::min(host.cpuCores - 2, value);
}

// The floor of 2 is applied before the host's maximum, so the maximum wins if it is the smaller
// one.
std::int64_t memory(std::int64_t value, const HostResources& host) {
    return std::min(std::max<std::int64_t>(value, 2), host.maxRunnerMemoryGB());
}

}  // namespace

bool GitHubRunnerConfig::isValidRepo(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
    return validNamePart(text.substr(0, slash)) && validNamePart(text.substr(slash + 1));
}

bool GitHubRunnerConfig::isValidTarget(std::string_view text) {
    return text.starts_with(orgPrefix) ? validNamePart(text.substr(orgPrefix.size())) : isValidRepo(text);
}

std::string GitHubRunnerConfig::targetSlug(std::string_view target) {
    const std::string t = lowercased(trimmed(target));
    const bool org = std::string_view(t).starts_with(orgPrefix);
    std::string body;
    if (org) {
        body = t.substr(orgPrefix.size());
    } else {
        // The slash becomes two underscores before the scalar check below, which would otherwise
        // turn it into a single "_".
        for (char c : t) body += c == '/' ? std::string("__") : std::string(1, c);
    }
    std::string safe;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    const auto length = static_cast<std::int32_t>(body.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t at = i;
        UChar32 c;
        // U8_NEXT moves i past one whole scalar, so the bytes from at up to i are copied unchanged
        // for a kept scalar and replaced by one "_" for another.
        U8_NEXT(bytes, i, length, c);
        if (isNameScalar(c))
            safe.append(body, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
        else
            safe += '_';
    }
    // Dots are cut from both ends only; "acme/.github" keeps its inner dot and gives
    // "repo-acme__.github". A body of dots alone becomes empty and ends as "default".
    const auto first = safe.find_first_not_of('.');
    safe = first == std::string::npos ? std::string() : safe.substr(first, safe.find_last_not_of('.') - first + 1);
    return (org ? "org-" : "repo-") + (safe.empty() ? std::string("default") : safe);
}

std::vector<std::string> GitHubRunnerConfig::normalizeLabels(const std::vector<std::string>& labels) {
    std::vector<std::string> out;
    for (const auto& label : labels) {
        std::string lower = lowercased(trimmed(label));
        std::vector<UChar32> all = scalars(lower);
        if (all.empty() || all.size() > 64 || !std::all_of(all.begin(), all.end(), isNameScalar)) continue;
        // The first occurrence keeps its place, so the order of the input survives; a label that
        // fails the checks is dropped without an error.
        if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
    }
    return out;
}

// Works on a copy and leaves the switches, the priority and the battery choice as they are. Each
// correction accepts its own output, which is why clamping twice is harmless.
GitHubRunnerConfig GitHubRunnerConfig::clamped(const HostResources& host) const {
    GitHubRunnerConfig c = *this;
    const std::string_view target = trimmed(repo);
    c.repo = isValidTarget(target) ? std::string(target) : std::string(defaultRepo);
    c.runnerNamePrefix = sanitizeName(runnerNamePrefix);
    c.linuxCPUs = cpus(linuxCPUs, host);
    c.macOSCPUs = cpus(macOSCPUs, host);
    c.linuxMemoryGB = memory(linuxMemoryGB, host);
    c.macOSMemorySoftLimitGB = memory(macOSMemorySoftLimitGB, host);
    c.linuxDiskLimitGB = std::clamp<std::int64_t>(linuxDiskLimitGB, 10, 500);
    c.extraLabels = normalizeLabels(extraLabels);
    return c;
}

// Builds the name scalar by scalar, with separated marking that the current run of other
// characters is dealt with: "Ann's Mac" gives "ann-s-mac".
std::string GitHubRunnerConfig::sanitizeName(std::string_view text) {
    std::string out;
    bool separated = false;
    for (UChar32 c : scalars(lowercased(text))) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
            separated = false;
        } else if (!separated) {
            // A run at the very start writes no dash, so the name begins with a letter or digit.
            if (!out.empty()) out += '-';
            separated = true;
        }
        // One byte is added per turn, so the length stops at exactly 48; cutting a dash at the end
        // may then leave 47.
        if (out.size() >= 48) break;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? std::string(defaultNamePrefix) : out;
}

// Sanitises again because the configuration may not have been clamped; a clean prefix comes out
// the same. The name must stay stable, since unregistering looks for it in the broker's list.
std::string GitHubRunnerConfig::linuxRunnerName() const { return sanitizeName(runnerNamePrefix) + "-linux"; }

std::string GitHubRunnerConfig::macOSRunnerName() const { return sanitizeName(runnerNamePrefix) + "-macos"; }

namespace {
// The fixed words go first, so an extra label that repeats one, such as the default "vellumar", is
// the copy that is dropped.
std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return GitHubRunnerConfig::normalizeLabels(head);
}
}  // namespace

std::vector<std::string> GitHubRunnerConfig::linuxLabels() const {
    return joined({"vellumar", "vellumar-linux"}, extraLabels);
}

std::vector<std::string> GitHubRunnerConfig::macOSLabels() const {
    return joined({"vellumar", "vellumar-macos"}, extraLabels);
}

std::vector<std::string> GitHubRunnerConfig::effectiveLabels(RunnerPlatform platform, RunnerArch arch) const {
    return joined({"self-hosted", std::string(rawValue(platform)), std::string(actionsRunnerArch(arch))},
                  platform == RunnerPlatform::linux ? linuxLabels() : macOSLabels());
}

// With 10 cores and 32 GB, Linux gets min(8, 3) = 3 CPUs and 8 GB, macOS min(8, 5) = 5 CPUs and 10
// GB, each memory figure also held to the host's maximum.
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
    config.extraLabels = defaultLabels;
    // Raises a memory share below 2 GB where the host allows it, and puts the fixed values through
    // the same rules as the user's.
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

// Fields are filled in turn, so a throw leaves c half read. A new key read with at() makes files
// without it fail as a whole, and load then drops the user's other settings too.
void from_json(const nlohmann::json& json, GitHubRunnerConfig& c) {
    // The library's own conversion would wrap a number beyond the signed range without an error,
    // so the value is checked first and the key named in the exception.
    auto number = [&](const char* key) {
        auto value = detail::int64Of(json.at(key));
        if (!value) throw std::invalid_argument(std::string(key) + " is not a 64-bit integer");
        return *value;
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

// Clamps on reading as well, because the file may have been edited or the host's resources changed
// since it was saved. A file that fails to decode is left on disk untouched.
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

// Only the written copy is clamped; the caller's configuration keeps its values. The folder has to
// exist before the temporary file can be placed.
void GitHubRunnerConfigStore::save(const GitHubRunnerConfig& config, const HostResources& host) const {
    platform::files::createDirectories(url.parent_path());
    nlohmann::json json = config.clamped(host);
    platform::files::writeJsonAtomically(url, json, 0600, true);
}

}  // namespace vellumar::kit
