/*
 * Checks the values behind the GitHub runner settings and status display without starting a
 * runner. A host description feeds the default settings and their clamping, the store writes the
 * clamped result and reads it back, and the state object combines settings with runner phases into
 * one summary line. Many tests are tables whose rows use EXPECT, so one bad row does not hide the
 * others, while ASSERT guards lines that could not run sensibly after a failure. Tests that touch
 * the disk work in their own TempFolder. The log test sets HOME for the whole process and restores
 * it at its end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>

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
    // The real machine's sizes are unknown here, so only the lower bounds that the constructor
    // enforces can be checked.
    HostResources here = HostResources::current();
    EXPECT_GE(here.cpuCores, 1);
    EXPECT_GE(here.memoryGB, 2);
}

// Pins the words used in JSON, runner labels and Docker platform names. They are stored or passed
// to other tools, so a changed spelling would break existing settings files or calls and not just
// this test.
TEST(HostResources, ArchitectureAndPlatformWords) {
    struct Case {
        RunnerArch arch;
        const char* raw;
        // Docker says amd64 where the runner says x64, so the two spellings need separate columns;
        // arm64 is the same in both.
        const char* docker;
    } cases[] = {{RunnerArch::arm64, "arm64", "linux/arm64"}, {RunnerArch::x64, "x64", "linux/amd64"}};
    for (const Case& c : cases) {
        EXPECT_EQ(rawValue(c.arch), c.raw);
        EXPECT_EQ(actionsRunnerArch(c.arch), c.raw);
        EXPECT_EQ(dockerPlatform(c.arch), c.docker);
        EXPECT_EQ(nlohmann::json(c.arch), c.raw);
        EXPECT_EQ(nlohmann::json(c.raw).get<RunnerArch>(), c.arch);
    }
    // The Docker spelling is not accepted as an alias: parsing throws instead of falling back to
    // some architecture.
    EXPECT_ANY_THROW(nlohmann::json("amd64").get<RunnerArch>());
    EXPECT_EQ(HostResources::current().architecture, currentRunnerArch());
    // Ties this test to a Linux build; on another host system the expected word would differ.
    EXPECT_EQ(HostResources::current().hostOS, "linux");

    struct PlatformCase {
        RunnerPlatform platform;
        const char* raw;
        const char* name;
        // Linux runners are offered on both kinds of host, macOS runners only on a macOS host.
        bool onLinux, onMac;
    } platforms[] = {{RunnerPlatform::linux, "linux", "Linux", true, true},
                     {RunnerPlatform::macos, "macos", "macOS", false, true}};
    // Stops the test here if the list has another length, because the loop below indexes it by
    // fixed positions.
    ASSERT_EQ(allRunnerPlatforms.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const PlatformCase& c = platforms[i];
        // The table is in the same order as the list, so this also fixes the order of the
        // platforms, not only which ones are present.
        EXPECT_EQ(allRunnerPlatforms[i], c.platform);
        EXPECT_EQ(rawValue(c.platform), c.raw);
        EXPECT_EQ(displayName(c.platform), c.name);
        EXPECT_EQ(nlohmann::json(c.platform), c.raw);
        EXPECT_EQ(nlohmann::json(c.raw).get<RunnerPlatform>(), c.platform);
        EXPECT_EQ(isAvailable(c.platform, HostResources(8, 8, RunnerArch::x64, "linux")), c.onLinux) << c.raw;
        EXPECT_EQ(isAvailable(c.platform, HostResources(8, 8, RunnerArch::arm64, "macos")), c.onMac) << c.raw;
    }
    EXPECT_ANY_THROW(nlohmann::json("windows").get<RunnerPlatform>());
    // A JSON number must be refused too; 1 is not read as the position of an enumerator.
    EXPECT_ANY_THROW(nlohmann::json(1).get<RunnerPlatform>());
}

// The rows fit a third of the cores for Linux and half for macOS, rounded down but at least 1: 10
// cores give 3 and 5, and 2 cores give 1 and 1. Memory fits a quarter and a third of the total,
// raised to 4 and then held to half the host: 64 GiB gives 16 and 21, 8 GiB gives 4 and 4, and 4
// GiB gives 2 and 2.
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
        // The disk limit and the three checks after it do not depend on the host, so the same
        // values are expected for each row. Runners start switched off until someone enables them.
        EXPECT_EQ(config.linuxDiskLimitGB, 40);
        EXPECT_FALSE(config.enabled);
        EXPECT_EQ(config.extraLabels, std::vector<std::string>{"vellumar"});
    }
}

// Letters are lower-cased first, then each run of other characters becomes a single dash and
// dashes at the ends go. In the accented row the letter and the apostrophe after it therefore
// share one dash. A name with nothing left gets the fixed fallback, so the prefix is not empty.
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
        {"\u212Aelvin's Mac", "kelvin-s-mac"},  // the Kelvin sign lower-cases to "k"
    };
    for (const Case& c : cases) EXPECT_EQ(GitHubRunnerConfig::sanitizeName(c.name), c.prefix) << c.name;
    // Long names are cut to 48 characters, which leaves room for the platform suffix that the
    // runner names add.
    EXPECT_EQ(GitHubRunnerConfig::sanitizeName(std::string(60, 'x')), std::string(48, 'x'));
}

// Slugs and validity follow different rules on purpose of use: targetSlug accepts any text and
// still returns something usable, while isValidTarget is strict. "ORG:Acme" gets the slug
// "org-acme", yet "ORG:acme" is not a valid target.
TEST(GitHubRunnerConfig, TargetSlugsAndValidity) {
    // The slash becomes two underscores and other unsuitable characters one each, so "acme/my
    // widget" turns into "repo-acme__my_widget". White space and dots at the ends are removed, and
    // an empty remainder becomes "default" behind the "repo-" or "org-" prefix. Non-ASCII letters
    // stay.
    struct Slug {
        const char* target;
        const char* slug;
    } slugs[] = {
        {"Acme/Widget", "repo-acme__widget"},
        {"org:Acme", "org-acme"},
        {"", "repo-default"},
        {"org:", "org-default"},
        {"org:Caf\u00e9", "org-caf\u00e9"},
        {"acme/my widget", "repo-acme__my_widget"},
        {" \tAcme/Widget\n", "repo-acme__widget"},
        {"..acme/widget..", "repo-acme__widget"},
        {"org:...", "org-default"},
        {"ORG:Acme", "org-acme"},  // lower-cased before the prefix is looked at
        {"acme/w\u00ffx+y", "repo-acme__w\u00ffx_y"},
    };
    for (const Slug& c : slugs) EXPECT_EQ(GitHubRunnerConfig::targetSlug(c.target), c.slug) << c.target;

    // The length limit is 100 characters for a name part, with 101 as the first refusal. Dots
    // inside a name are fine, but a leading dot, a leading dash or two dots in a row are not, and
    // a repository needs exactly two non-empty parts.
    struct Target {
        std::string text;
        bool valid;
    } targets[] = {
        {"acme/widget", true},
        {"org:acme", true},
        {"org:Caf\u00e9", true},
        {"org:" + std::string(100, 'a'), true},
        {"org:" + std::string(101, 'a'), false},
        {"org:", false},
        {"ORG:acme", false},
        {"org:-acme", false},
        {"org:a..b", false},
        {"org:acme/widget", false},
        {"acme", false},
        {"acme//widget", false},
        {"acme/widget/", false},
        {"/widget", false},
        {" acme/widget", false},  // no trimming
        {"acme/.hidden", false},
        {"acme/widget.js", true},
    };
    for (const Target& c : targets) EXPECT_EQ(GitHubRunnerConfig::isValidTarget(c.text), c.valid) << c.text;
}

// The prefix is cleaned when the name is built, so a raw value set directly on the config still
// gives a usable name, and an empty one gives the fallback name.
TEST(GitHubRunnerConfig, RunnerNamesAndLabels) {
    GitHubRunnerConfig config;
    config.runnerNamePrefix = "Jane's Mac";
    config.extraLabels = {"gpu"};
    EXPECT_EQ(config.linuxRunnerName(), "jane-s-mac-linux");
    EXPECT_EQ(config.macOSRunnerName(), "jane-s-mac-macos");
    config.runnerNamePrefix = "";
    EXPECT_EQ(config.linuxRunnerName(), "vellumar-mac-linux");

    using Labels = std::vector<std::string>;
    // Order matters in these comparisons: the general label, the system, the architecture, the two
    // product labels, then the user's extra ones.
    struct Case {
        RunnerPlatform platform;
        RunnerArch arch;
        Labels labels;
    } cases[] = {
        {RunnerPlatform::linux, RunnerArch::arm64, {"self-hosted", "linux", "arm64", "vellumar", "vellumar-linux", "gpu"}},
        {RunnerPlatform::linux, RunnerArch::x64, {"self-hosted", "linux", "x64", "vellumar", "vellumar-linux", "gpu"}},
        {RunnerPlatform::macos, RunnerArch::arm64, {"self-hosted", "macos", "arm64", "vellumar", "vellumar-macos", "gpu"}},
        {RunnerPlatform::macos, RunnerArch::x64, {"self-hosted", "macos", "x64", "vellumar", "vellumar-macos", "gpu"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config.effectiveLabels(c.platform, c.arch), c.labels) << rawValue(c.platform) << rawValue(c.arch);

    config.extraLabels = {"Vellumar", " GPU ", "Linux", "two words"};  // repeats and bad labels drop out
    EXPECT_EQ(config.linuxLabels(), (Labels{"vellumar", "vellumar-linux", "gpu", "linux"}));
    EXPECT_EQ(config.macOSLabels(), (Labels{"vellumar", "vellumar-macos", "gpu", "linux"}));
    // The extra "Linux" label now repeats the system label near the front. The first occurrence
    // keeps its place and the later one is dropped, so the list has no second "linux" after "gpu".
    EXPECT_EQ(config.effectiveLabels(RunnerPlatform::linux, RunnerArch::x64),
              (Labels{"self-hosted", "linux", "x64", "vellumar", "vellumar-linux", "gpu"}));
    EXPECT_EQ(GitHubRunnerConfig::defaultLabels, Labels{"vellumar"});
}

// Checks the order as well as the words, since the list drives the order of choices. The short
// title is the same text as the stored word; only the long title marks the recommended choice.
TEST(RunnerPriority, TitlesInPickerOrder) {
    struct Case {
        RunnerPriority priority;
        const char* raw;
        const char* title;
    } cases[] = {{RunnerPriority::background, "background", "Background (Recommended)"},
                 {RunnerPriority::utility, "utility", "Utility"},
                 {RunnerPriority::normal, "normal", "Normal"}};
    ASSERT_EQ(allRunnerPriorities.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(allRunnerPriorities[i], cases[i].priority);
        EXPECT_EQ(rawValue(cases[i].priority), cases[i].raw);
        EXPECT_EQ(shortTitle(cases[i].priority), cases[i].raw);
        EXPECT_EQ(title(cases[i].priority), cases[i].title);
    }
}

// The store reads a file whole or not at all: a missing key, an unknown word, broken JSON or an
// out-of-range size gives the complete defaults for the host, without an error to the caller.
TEST(GitHubRunnerConfigStore, LoadsTheFileAndFallsBackToTheDefaults) {
    TempFolder folder;
    HostResources host(8, 8, RunnerArch::x64);
    GitHubRunnerConfigStore store(folder.path());
    GitHubRunnerConfig defaults = GitHubRunnerConfig::defaults(host, "Box");
    EXPECT_EQ(store.load(host, "Box"), defaults);  // no file

    // Enabled is set to true because the defaults have false. A result that kept the readable
    // fields of a damaged file would then differ from the defaults and be noticed below.
    GitHubRunnerConfig stored = defaults;
    stored.enabled = true;
    stored.repo = "acme/widget";
    stored.macOSPriority = RunnerPriority::utility;
    nlohmann::json json = stored;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load reads it. A named stream would need closing first.
    std::ofstream(store.url) << json.dump(2);
    EXPECT_EQ(store.load(host, "Box"), stored);

    // One key is removed and the other is given a word that is no priority, so both a missing
    // field and an unreadable one are covered.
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

    // Sizes outside the signed 64-bit range are not read as some other number.
    for (const char* size : {"linuxCPUs", "linuxDiskLimitGB", "macOSMemorySoftLimitGB"}) {
        // The second value is 2 to the power 63, the first that does not fit in a signed 64-bit
        // integer. A plain conversion would turn it into the lowest negative number and the first
        // value into -1, and clamping could then hide the damage.
        for (std::uint64_t huge : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63}) {
            nlohmann::json damaged = json;
            damaged[size] = huge;
            std::ofstream(store.url, std::ios::trunc) << damaged.dump();
            EXPECT_EQ(store.load(host, "Box"), defaults) << size << " = " << huge;
        }
    }
}

// Each row changes a copy of good settings, clamps it for a host and tests only the fields it is
// about. The limits fit two cores being left to the host, with at least 1 given out: 8 cores allow
// 6 and 2 cores allow 1. Memory is held between 2 and half of the total, so 64 on an 8 GiB host
// becomes 4.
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
        // Clamping must be stable, because settings may pass through it more than once, for
        // instance when saved and then clamped again. A second pass that moved a value would make
        // settings drift.
        EXPECT_EQ(clamped.clamped(c.host), clamped) << c.what << ": clamping again changed it";
    }
    // Targets that stay invalid after trimming are replaced by the default repository, not
    // repaired. The surrounding spaces in the table above are the kind of slip that is corrected.
    for (const char* invalid : {"acme//widget", "acme/widget/", "/widget", "acme", "acme/.hidden..", "org:",
                                "ORG:acme", "-acme/widget", "a..b/widget"}) {
        GitHubRunnerConfig config = base;
        config.repo = invalid;
        EXPECT_EQ(config.clamped(eight).repo, GitHubRunnerConfig::defaultRepo) << invalid;
    }
    // One letter more than the 100 accepted in the table, so this pins the exact edge of the
    // limit.
    GitHubRunnerConfig longPart = base;
    longPart.repo = "acme/" + std::string(101, 'w');
    EXPECT_EQ(longPart.clamped(eight).repo, GitHubRunnerConfig::defaultRepo);
}

// Saving is checked through the raw file as well as through load, since permissions, key order and
// leftover files cannot be seen from the loaded settings.
TEST(GitHubRunnerConfigStore, SavesTheClampedSettingsPrivately) {
    TempFolder folder;
    HostResources host(8, 8, RunnerArch::x64);
    GitHubRunnerConfigStore store(folder / "runners");
    GitHubRunnerConfig config = GitHubRunnerConfig::defaults(host, "Box");
    // More than eight cores allow, so the 6 found in the file text shows that save clamps before
    // it writes.
    config.linuxCPUs = 64;
    store.save(config, host);  // the folder is created
    struct stat st{};
    ASSERT_EQ(::stat(store.url.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also holds. What remains must be read and
    // write for the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(store.url);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_LT(text.find("\"enabled\""), text.find("\"extraLabels\"")) << text;  // sorted keys
    EXPECT_NE(text.find("\n  \"linuxCPUs\": 6"), std::string::npos) << text;    // pretty and clamped

    config.enabled = true;
    store.save(config, host);  // replaces the old file
    EXPECT_EQ(store.load(host, "Box"), config.clamped(host));
    // After two saves the folder must hold the settings file alone, so writing and replacing may
    // not leave a helper file behind.
    std::size_t files = 0;
    for (auto it = std::filesystem::directory_iterator(folder / "runners"); it != std::filesystem::directory_iterator(); ++it)
        ++files;
    EXPECT_EQ(files, 1u) << "a temporary file was left";

    // A plain file stands where the store needs its folder, so the folder cannot be created.
    // Unlike load, which falls back quietly, save must report this by throwing.
    std::ofstream(folder / "blocked") << "a file";
    EXPECT_THROW(GitHubRunnerConfigStore(folder / "blocked").save(config, host), platform::files::FileError);
}

// The address from the credentials is trimmed and lower-cased before it is looked up, so the
// entries of the set must already be in that form. Missing credentials or an empty list mean no
// access.
TEST(GitHubRunnerGate, MatchesTheTrimmedLowerCasedAddress) {
    std::set<std::string> allowed{"dev@example.com"};
    Credentials dev{"t", "http://x", "u", " Dev@Example.COM\n"};
    Credentials other{"t", "http://x", "u", "other@example.com"};
    EXPECT_TRUE(GitHubRunnerGate::isEnabled(dev, allowed));
    EXPECT_FALSE(GitHubRunnerGate::isEnabled(other, allowed));
    EXPECT_FALSE(GitHubRunnerGate::isEnabled(std::nullopt, allowed));
    EXPECT_FALSE(GitHubRunnerGate::isEnabled(dev));  // no allow-list in this build

    // Unicode letter case and white space, not only ASCII.
    std::set<std::string> accented{"\u00e9lodie@exemple.fr"};
    // The address is wrapped in an ideographic space and a line separator and starts with an
    // accented capital, all of which byte-wise ASCII trimming and lower-casing would leave alone.
    Credentials elodie{"t", "http://x", "u", "\u3000\u00c9LODIE@Exemple.FR\u2028"};
    EXPECT_TRUE(GitHubRunnerGate::isEnabled(elodie, accented));
}

// Entries are normalised and blank ones dropped, so they match what isEnabled looks up. Any wrong
// shape gives an empty list: a single number among the addresses discards the valid ones as well,
// which closes the gate instead of opening it in part.
TEST(GitHubRunnerGate, AllowListFromTheBundleInformation) {
    using Set = std::set<std::string>;
    struct Case {
        const char* name;
        const char* info;
        Set allowed;
    } cases[] = {
        {"valid", R"({"VLRunnerAllowedEmails": [" Dev@Example.COM\n", "\u00c9lodie@exemple.fr", "  "]})",
         {"dev@example.com", "\u00e9lodie@exemple.fr"}},
        {"empty", R"({"VLRunnerAllowedEmails": []})", {}},
        {"absent", R"({"CFBundleName": "Vellumar"})", {}},
        {"a text, not a list", R"({"VLRunnerAllowedEmails": "dev@example.com"})", {}},
        {"a number in the list", R"({"VLRunnerAllowedEmails": ["dev@example.com", 7]})", {}},
        {"not an object", R"(["dev@example.com"])", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GitHubRunnerGate::allowedEmails(nlohmann::json::parse(c.info)), c.allowed) << c.name;
    // Comparing addresses shows that both calls return a reference to the same object, so callers
    // may keep it.
    EXPECT_EQ(&GitHubRunnerGate::allowedEmails(), &GitHubRunnerGate::allowedEmails());  // built once
}

TEST(RunnerPhase, LabelsAndSymbols) {
    using P = RunnerPhase;
    struct Case {
        RunnerPhase phase;
        const char* label;
        const char* symbol;
        // Active covers preparing, idle and running a job; busy means running a job only. Stopping
        // counts as neither, although it shares its symbol with preparing.
        bool active, busy;
    } cases[] = {
        {{P::Preparing{"Pulling image"}}, "Pulling image", "arrow.triangle.2.circlepath", true, false},
        {{P::Preparing{""}}, "", "arrow.triangle.2.circlepath", true, false},
        {{P::RunningJob{"build", {}}}, "Running build", "bolt.circle.fill", true, true},
        {{P::Failed{"no docker"}}, "Error: no docker", "exclamationmark.triangle.fill", false, false},
        {{P::Stopped{}}, "Stopped", "pause.circle", false, false},
        {{P::Idle{}}, "Idle", "checkmark.circle.fill", true, false},
        {{P::PausedBattery{}}, "Paused (battery)", "battery.25", false, false},
        {{P::Stopping{}}, "Stopping\u2026", "arrow.triangle.2.circlepath", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.phase.shortLabel(), c.label);
        EXPECT_EQ(c.phase.symbolName(), c.symbol);
        EXPECT_EQ(c.phase.isActive(), c.active) << c.label;
        EXPECT_EQ(c.phase.isBusy(), c.busy) << c.label;
    }
    // The ready-made stopped state must still label each snapshot with its platform and assume
    // mains power, so a new state is not taken for one paused on battery.
    GitHubRunnersState state = GitHubRunnersState::stopped();
    EXPECT_EQ(state.linux.phase, RunnerPhase::stopped());
    EXPECT_EQ(state.macos.platform, RunnerPlatform::macos);
    EXPECT_TRUE(state.onACPower);
}

// The rows fix the order of the rules: disabled first, then battery, then no selection, then the
// phases of the selected runners. A phase of a deselected runner has no influence. "Ready" needs
// the selected runners to be idle; one idle and one stopped gives only "Idle".
TEST(GitHubRunnersState, SummaryTakesTheFirstRuleThatApplies) {
    using P = RunnerPhase;
    struct Case {
        const char* name;
        // Rows name only the fields that differ from these defaults. Designated initialisers must
        // follow the declaration order, so moving a field here means reordering the rows too.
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

TEST(RunnerSnapshot, AppendLogTrimsScrubsAndKeepsTheLastLines) {
    const char* savedHome = std::getenv("HOME");
    // Copied before HOME is changed, because setenv may invalidate the text getenv returned.
    // Afterwards the pointer serves only to tell whether HOME was set at all.
    const std::string restore = savedHome ? savedHome : "";
    ::setenv("HOME", "/home/tester", 1);
    // The home folder is replaced only as a whole path component: "/home/tester/work" becomes
    // "~/work", but "/home/testerx" stays. A token is replaced up to the next space, so the words
    // around it remain readable.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> kept;
    } cases[] = {
        {"blank lines add nothing", {"", "  \t", "\n"}, {}},
        {"trimmed", {"  Listening for Jobs\r\n"}, {"Listening for Jobs"}},
        {"a token keeps its place", {"before", "token ghs_abcDEF123_x-y in the middle", "after"},
         {"before", "token <redacted> in the middle", "after"}},
        {"the home folder", {"cd /home/tester/work && ls /home/testerx", "/home/tester"},
         {"cd ~/work && ls /home/testerx", "~"}},
    };
    for (const Case& c : cases) {
        RunnerSnapshot snapshot{RunnerPlatform::linux, RunnerPhase::stopped(), std::nullopt, {}};
        for (const auto& line : c.lines) snapshot.appendLog(line);
        EXPECT_EQ(snapshot.recentLogs, c.kept) << c.name;
    }

    RunnerSnapshot full{RunnerPlatform::macos, RunnerPhase::stopped(), std::nullopt, {}};
    for (int i = 1; i <= 61; ++i) full.appendLog("line " + std::to_string(i));
    ASSERT_EQ(full.recentLogs.size(), RunnerSnapshot::maxLogLines);
    EXPECT_EQ(full.recentLogs.front(), "line 2");
    EXPECT_EQ(full.recentLogs.back(), "line 61");
    // An unset HOME is removed again and not left as an empty string, since programs can treat the
    // two differently.
    if (savedHome)
        ::setenv("HOME", restore.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// Covers how remote runners are filed under a target and in what order they are listed again. A
// flat list has no target of its own, so one is chosen: the first active target, else the broker's
// default repository, else a fixed fallback. An empty flat list adds no entry.
TEST(GitHubRunnersState, RemoteRunnersByTarget) {
    auto runner = [](std::int64_t id) { return RemoteGitHubRunner{id, "r" + std::to_string(id), "Linux", "online", false, {}}; };
    using Runners = std::vector<RemoteGitHubRunner>;
    using Map = std::map<std::string, Runners>;
    const RunnerSnapshot linux{RunnerPlatform::linux, RunnerPhase::stopped(), std::nullopt, {}};
    const RunnerSnapshot macos{RunnerPlatform::macos, RunnerPhase::stopped(), std::nullopt, {}};
    GitHubRunnerBrokerConfig broker;
    broker.defaultRepo = "acme/default";

    struct Case {
        const char* name;
        std::optional<GitHubRunnerBrokerConfig> broker;
        std::vector<GitHubRunnerTarget> active;
        Runners flat;
        Map map;
        Map stored;
    } cases[] = {
        {"a map wins over the flat list", broker, {GitHubRunnerTarget("acme/a")}, {runner(1)}, {{"acme/b", {runner(2)}}},
         {{"acme/b", {runner(2)}}}},
        {"flat, no targets, no broker", std::nullopt, {}, {runner(1)}, {}, {{"vellumar/runners", {runner(1)}}}},
        {"flat with active targets", broker, {GitHubRunnerTarget("acme/a"), GitHubRunnerTarget("acme/b")}, {runner(1)},
         {}, {{"acme/a", {runner(1)}}}},
        {"flat with the broker's status", broker, {}, {runner(1)}, {}, {{"acme/default", {runner(1)}}}},
        {"nothing", broker, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        auto state = GitHubRunnersState::make(linux, macos, false, c.broker, "down", c.active, c.flat, c.map);
        EXPECT_EQ(state.remoteRunnersByTarget, c.stored) << c.name;
        EXPECT_EQ(state.activeTargets, c.active) << c.name;
        EXPECT_EQ(state.brokerConfig, c.broker) << c.name;
        // The error text is passed even with a broker config present, so the two are stored
        // independently.
        EXPECT_EQ(state.brokerError, "down");
        EXPECT_FALSE(state.onACPower);
        EXPECT_EQ(state.macos, macos);
    }

    GitHubRunnersState state;
    state.remoteRunnersByTarget = {{"A", {runner(1), runner(2)}}, {"B", {runner(3)}}, {"C", {runner(4)}}};
    // The active order is the reverse of the map's key order, so the result shows which one leads:
    // B gives 3, A gives 1 and 2, and C, which is not active, follows with 4.
    state.activeTargets = {GitHubRunnerTarget("B"), GitHubRunnerTarget("A")};
    EXPECT_EQ(state.remoteRunners(), (Runners{runner(3), runner(1), runner(2), runner(4)}));
    // A target without an entry is skipped. C comes first, then the remaining entries in key
    // order, each runner listed once.
    state.activeTargets = {GitHubRunnerTarget("D"), GitHubRunnerTarget("C")};  // D has none listed
    EXPECT_EQ(state.remoteRunners(), (Runners{runner(4), runner(1), runner(2), runner(3)}));
    state.activeTargets.clear();
    EXPECT_EQ(state.remoteRunners(), (Runners{runner(1), runner(2), runner(3), runner(4)}));

    state.activeTargets = {GitHubRunnerTarget("acme/a")};
    // Replaces the whole map: the entries for A, B and C are gone and the new list stands under
    // the first active target.
    state.setRemoteRunners({runner(9)});
    EXPECT_EQ(state.remoteRunnersByTarget, (Map{{"acme/a", {runner(9)}}}));
    // An empty list leaves no key with an empty value behind, so an empty map is the one form of
    // having no remote runners here.
    state.setRemoteRunners({});
    EXPECT_TRUE(state.remoteRunnersByTarget.empty());
    EXPECT_TRUE(state.remoteRunners().empty());
}
