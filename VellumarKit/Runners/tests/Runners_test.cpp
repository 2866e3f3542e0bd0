#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"
#include "VellumarKit/Runners/GitHubRunnerGate.hpp"
#include "VellumarKit/Runners/GitHubRunnersState.hpp"
#include "VellumarKit/Runners/RunnerCoordinating.hpp"

using namespace vellumar::kit;

TEST(HostResources, RaisesTooSmallValuesAndReadsMemoryInWholeGiB) {
    HostResources tiny(0, 1, RunnerArch::x64);
    EXPECT_EQ(tiny.cpuCores, 1);
    EXPECT_EQ(tiny.memoryGB, 2);
    EXPECT_EQ(HostResources::wholeGiB(std::uint64_t(1.5 * (1ull << 30))), 2);
    EXPECT_EQ(HostResources::wholeGiB(std::uint64_t(31.9 * (1ull << 30))), 31);
    HostResources here = HostResources::current();
    EXPECT_GE(here.cpuCores, 1);
    EXPECT_GE(here.memoryGB, 2);
}

TEST(GitHubRunnerConfig, DefaultsShareTheHost) {
    struct Case {
        std::int64_t cores, memory, linuxCPUs, macOSCPUs, linuxMemory, macOSMemory;
    } cases[] = {
        {2, 4, 1, 1, 2, 2},
        {8, 8, 2, 4, 4, 4},
        {10, 16, 3, 5, 4, 5},
        {16, 64, 5, 8, 16, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cores) + " cores, " + std::to_string(c.memory) + " GiB");
        GitHubRunnerConfig config = GitHubRunnerConfig::defaults(HostResources(c.cores, c.memory, RunnerArch::x64), "Box");
        EXPECT_EQ(config.linuxCPUs, c.linuxCPUs);
        EXPECT_EQ(config.macOSCPUs, c.macOSCPUs);
        EXPECT_EQ(config.linuxMemoryGB, c.linuxMemory);
        EXPECT_EQ(config.macOSMemorySoftLimitGB, c.macOSMemory);
        EXPECT_EQ(config.linuxDiskLimitGB, 40);
        EXPECT_FALSE(config.enabled);
        EXPECT_EQ(config.extraLabels, std::vector<std::string>{"vellumar"});
    }
}

TEST(GitHubRunnerConfig, NamePrefixFromTheComputerName) {
    struct Case {
        const char* name;
        const char* prefix;
    } cases[] = {
        {"Jane's MacBook Pro", "jane-s-macbook-pro"},
        {"", "vellumar-mac"},
        {"---", "vellumar-mac"},
        {"A  B", "a-b"},
        {"Jos\u00e9's Mac", "jos-s-mac"},
    };
    for (const Case& c : cases) EXPECT_EQ(GitHubRunnerConfig::sanitizeName(c.name), c.prefix) << c.name;
    EXPECT_EQ(GitHubRunnerConfig::sanitizeName(std::string(60, 'x')), std::string(48, 'x'));
}

TEST(GitHubRunnerConfigStore, LoadsTheFileAndFallsBackToTheDefaults) {
    TempFolder folder;
    HostResources host(8, 8, RunnerArch::x64);
    GitHubRunnerConfigStore store(folder.path());
    GitHubRunnerConfig defaults = GitHubRunnerConfig::defaults(host, "Box");
    EXPECT_EQ(store.load(host, "Box"), defaults);  // no file

    GitHubRunnerConfig stored = defaults;
    stored.enabled = true;
    stored.repo = "acme/widget";
    stored.macOSPriority = RunnerPriority::utility;
    nlohmann::json json = stored;
    std::ofstream(store.url) << json.dump(2);
    EXPECT_EQ(store.load(host, "Box"), stored);

    for (const char* broken : {"pauseOnBattery", "macOSPriority"}) {
        nlohmann::json damaged = json;
        if (std::string(broken) == "pauseOnBattery")
            damaged.erase(broken);
        else
            damaged[broken] = "fastest";
        std::ofstream(store.url, std::ios::trunc) << damaged.dump();
        EXPECT_EQ(store.load(host, "Box"), defaults) << broken;
    }
    std::ofstream(store.url, std::ios::trunc) << "{not json";
    EXPECT_EQ(store.load(host, "Box"), defaults);
}

TEST(GitHubRunnerConfig, ClampsToWhatTheHostCanGive) {
    const HostResources eight(8, 8, RunnerArch::x64), two(2, 4, RunnerArch::x64);
    GitHubRunnerConfig base = GitHubRunnerConfig::defaults(eight, "Box");
    struct Case {
        const char* what;
        std::function<void(GitHubRunnerConfig&)> set;
        HostResources host;
        std::function<bool(const GitHubRunnerConfig&)> holds;
    } cases[] = {
        {"disk below 10", [](auto& c) { c.linuxDiskLimitGB = 0; }, eight, [](auto& c) { return c.linuxDiskLimitGB == 10; }},
        {"disk above 500", [](auto& c) { c.linuxDiskLimitGB = 900; }, eight, [](auto& c) { return c.linuxDiskLimitGB == 500; }},
        {"no CPU", [](auto& c) { c.linuxCPUs = 0; }, eight, [](auto& c) { return c.linuxCPUs == 1; }},
        {"more CPUs than the host", [](auto& c) { c.linuxCPUs = c.macOSCPUs = 64; }, eight,
         [](auto& c) { return c.linuxCPUs == 6 && c.macOSCPUs == 6; }},
        {"any CPUs on two cores", [](auto& c) { c.linuxCPUs = c.macOSCPUs = 5; }, two,
         [](auto& c) { return c.linuxCPUs == 1 && c.macOSCPUs == 1; }},
        {"memory outside 2..share", [](auto& c) { c.linuxMemoryGB = 1; c.macOSMemorySoftLimitGB = 64; }, eight,
         [](auto& c) { return c.linuxMemoryGB == 2 && c.macOSMemorySoftLimitGB == 4; }},
        {"a repository in spaces", [](auto& c) { c.repo = "  acme/widget\n"; }, eight, [](auto& c) { return c.repo == "acme/widget"; }},
        {"an organisation target", [](auto& c) { c.repo = "org:acme"; }, eight, [](auto& c) { return c.repo == "org:acme"; }},
        {"a 100-letter name part", [](auto& c) { c.repo = "acme/" + std::string(100, 'w'); }, eight,
         [](auto& c) { return c.repo == "acme/" + std::string(100, 'w'); }},
        {"the prefix", [](auto& c) { c.runnerNamePrefix = "Jane's Mac"; }, eight, [](auto& c) { return c.runnerNamePrefix == "jane-s-mac"; }},
        {"the labels", [](auto& c) { c.extraLabels = {" GPU ", "gpu", "two words", "", "Caf\u00e9"}; }, eight,
         [](auto& c) { return c.extraLabels == std::vector<std::string>{"gpu", "caf\u00e9"}; }},
    };
    for (const Case& c : cases) {
        GitHubRunnerConfig config = base;
        c.set(config);
        GitHubRunnerConfig clamped = config.clamped(c.host);
        EXPECT_TRUE(c.holds(clamped)) << c.what;
        EXPECT_EQ(clamped.clamped(c.host), clamped) << c.what << ": clamping again changed it";
    }
    for (const char* invalid : {"acme//widget", "acme/widget/", "/widget", "acme", "acme/.hidden..", "org:",
                                "ORG:acme", "-acme/widget", "a..b/widget"}) {
        GitHubRunnerConfig config = base;
        config.repo = invalid;
        EXPECT_EQ(config.clamped(eight).repo, GitHubRunnerConfig::defaultRepo) << invalid;
    }
    GitHubRunnerConfig longPart = base;
    longPart.repo = "acme/" + std::string(101, 'w');
    EXPECT_EQ(longPart.clamped(eight).repo, GitHubRunnerConfig::defaultRepo);
}

TEST(GitHubRunnerConfigStore, SavesTheClampedSettingsPrivately) {
    TempFolder folder;
    HostResources host(8, 8, RunnerArch::x64);
    GitHubRunnerConfigStore store(folder / "runners");
    GitHubRunnerConfig config = GitHubRunnerConfig::defaults(host, "Box");
    config.linuxCPUs = 64;
    store.save(config, host);  // the folder is created
    struct stat st{};
    ASSERT_EQ(::stat(store.url.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(store.url);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_LT(text.find("\"enabled\""), text.find("\"extraLabels\"")) << text;  // sorted keys
    EXPECT_NE(text.find("\n  \"linuxCPUs\": 6"), std::string::npos) << text;    // pretty and clamped

    config.enabled = true;
    store.save(config, host);  // replaces the old file
    EXPECT_EQ(store.load(host, "Box"), config.clamped(host));
    std::size_t files = 0;
    for (auto it = std::filesystem::directory_iterator(folder / "runners"); it != std::filesystem::directory_iterator(); ++it)
        ++files;
    EXPECT_EQ(files, 1u) << "a temporary file was left";

    std::ofstream(folder / "blocked") << "a file";
    EXPECT_THROW(GitHubRunnerConfigStore(folder / "blocked").save(config, host), platform::files::FileError);
}

TEST(GitHubRunnerGate, MatchesTheTrimmedLowerCasedAddress) {
    std::set<std::string> allowed{"dev@example.com"};
    Credentials dev{"t", "http://x", "u", " Dev@Example.COM\n"};
    Credentials other{"t", "http://x", "u", "other@example.com"};
    EXPECT_TRUE(GitHubRunnerGate::isEnabled(dev, allowed));
    EXPECT_FALSE(GitHubRunnerGate::isEnabled(other, allowed));
    EXPECT_FALSE(GitHubRunnerGate::isEnabled(std::nullopt, allowed));
    EXPECT_FALSE(GitHubRunnerGate::isEnabled(dev));  // no allow-list in this build
}

TEST(RunnerPhase, LabelsAndSymbols) {
    using P = RunnerPhase;
    struct Case {
        RunnerPhase phase;
        const char* label;
        const char* symbol;
    } cases[] = {
        {{P::Preparing{"Pulling image"}}, "Pulling image", "arrow.triangle.2.circlepath"},
        {{P::RunningJob{"build", {}}}, "Running build", "bolt.circle.fill"},
        {{P::Failed{"no docker"}}, "Error: no docker", "exclamationmark.triangle.fill"},
        {{P::Stopped{}}, "Stopped", "pause.circle"},
        {{P::Idle{}}, "Idle", "checkmark.circle.fill"},
        {{P::PausedBattery{}}, "Paused (battery)", "battery.25"},
        {{P::Stopping{}}, "Stopping\u2026", "arrow.triangle.2.circlepath"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.phase.shortLabel(), c.label);
        EXPECT_EQ(c.phase.symbolName(), c.symbol);
    }
    GitHubRunnersState state = GitHubRunnersState::stopped();
    EXPECT_EQ(state.linux.phase, RunnerPhase::stopped());
    EXPECT_EQ(state.macos.platform, RunnerPlatform::macos);
    EXPECT_TRUE(state.onACPower);
}

TEST(GitHubRunnersState, SummaryTakesTheFirstRuleThatApplies) {
    using P = RunnerPhase;
    struct Case {
        const char* name;
        bool enabled = true, linuxOn = true, macOn = true, pauseOnBattery = true, onAC = true;
        RunnerPhase linux = RunnerPhase::stopped(), macos = RunnerPhase::stopped();
        const char* summary;
    };
    const Case cases[] = {
        {.name = "disabled, whatever the phases", .enabled = false, .linux = {P::RunningJob{"build", {}}}, .summary = "Off"},
        {.name = "battery with a job", .onAC = false, .linux = {P::RunningJob{"build", {}}}, .summary = "Draining (battery)"},
        {.name = "battery, none selected", .linuxOn = false, .macOn = false, .onAC = false, .summary = "Paused (battery)"},
        {.name = "battery without the pause", .pauseOnBattery = false, .onAC = false, .linux = {P::Idle{}},
         .macos = {P::Idle{}}, .summary = "Ready"},
        {.name = "none selected", .linuxOn = false, .macOn = false, .summary = "No runners selected"},
        {.name = "both running", .linux = {P::RunningJob{"build", {}}}, .macos = {P::RunningJob{"test", {}}},
         .summary = "Running build, test"},
        {.name = "a deselected job is ignored", .macOn = false, .linux = {P::Idle{}}, .macos = {P::RunningJob{"test", {}}},
         .summary = "Ready"},
        {.name = "preparing beats failed", .linux = {P::Preparing{"Pulling"}}, .macos = {P::Failed{"x"}}, .summary = "Starting\u2026"},
        {.name = "idle and stopped", .linux = {P::Idle{}}, .summary = "Idle"},
        {.name = "idle and failed", .linux = {P::Idle{}}, .macos = {P::Failed{"x"}}, .summary = "Needs attention"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitHubRunnerConfig config;
        config.enabled = c.enabled;
        config.linuxEnabled = c.linuxOn;
        config.macOSEnabled = c.macOn;
        config.pauseOnBattery = c.pauseOnBattery;
        GitHubRunnersState state;
        state.onACPower = c.onAC;
        state.linux.phase = c.linux;
        state.macos.phase = c.macos;
        EXPECT_EQ(state.summary(config), c.summary);
    }
}
