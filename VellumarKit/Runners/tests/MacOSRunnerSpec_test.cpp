/*
 * Pins the exact commands, paths and environment text that MacOSRunnerSpec produces for a runner
 * instance. The calls are static and take the home folder, cache root and root directory as
 * arguments, so made-up paths are enough and no fixture is needed. Results are compared as whole
 * strings, vectors or maps, so a changed order or an extra entry fails just as a wrong value does.
 * The tests share no state, but the environment test reuses one config from its loop onward.
 */
#include <gtest/gtest.h>

#include <set>

#include "VellumarKit/Runners/MacOSRunnerSpec.hpp"

using namespace vellumar::kit;
using Spec = MacOSRunnerSpec;

TEST(MacOSRunnerSpec, LaunchCommandsPerPriorityEndWithTheScript) {
    const std::string script = "/r/instances/repo-a__b/run.sh";
    struct Case {
        RunnerPriority priority;
        Spec::LaunchCommand command;
    };
    // Each wrapper takes the next program as an argument, so the script has to come last:
    // background runs ionice, which runs nice, which runs the script. At normal priority the
    // script is itself the executable and the argument list is empty.
    for (const Case& c : std::vector<Case>{
             {RunnerPriority::background, {"/usr/bin/ionice", {"-c3", "/usr/bin/nice", "-n", "10", script}}},
             {RunnerPriority::utility, {"/usr/bin/nice", {"-n", "5", script}}},
             {RunnerPriority::normal, {script, {}}},
         }) {
        SCOPED_TRACE(std::string(rawValue(c.priority)));
        EXPECT_EQ(Spec::launchCommand("/r/instances/repo-a__b", c.priority), c.command);
    }
}

TEST(MacOSRunnerSpec, JobPathAsksOnlyForOptionalFoldersAndKeepsFirstOccurrences) {
    std::vector<std::string> asked;
    const std::set<std::string> present{"/h/.cache/vellumar/gha-macos-cargo/bin", "/h/go/bin", "/x/tools"};
    // Recording each path before answering lets the test check which folders are probed, in what
    // order and how often, besides the resulting string.
    auto isDirectory = [&](const std::string& path) {
        asked.push_back(path);
        return present.count(path) > 0;
    };
    // Of the inherited entries, /usr/local/bin is dropped because the fixed folders already
    // supplied it, /x/tools stays because the probe finds it, /usr/lib/thing stays without a
    // probe, and /y/missing is probed and dropped. The survivors land after the tool folders and
    // before /usr/bin.
    std::string path = Spec::buildJobPath("/h", {"", "/usr/local/bin", "/x/tools", "/usr/lib/thing", "/y/missing"},
                                          isDirectory, std::nullopt);
    EXPECT_EQ(path,
              "/h/.cache/vellumar/gha-macos-cargo/bin:/opt/homebrew/bin:/usr/local/bin:/h/go/bin:/usr/local/go/bin:"
              "/x/tools:/usr/lib/thing:/usr/bin:/bin:/usr/sbin:/sbin");
    // Never asked: the empty entry, anything under /usr/, /bin, /sbin, /opt/homebrew/bin, /usr/local/bin.
    EXPECT_EQ(asked, (std::vector<std::string>{"/h/.cache/vellumar/gha-macos-cargo/bin", "/h/.cargo/bin",
                                               "/opt/homebrew/sbin", "/h/.local/bin", "/h/go/bin", "/h/.volta/bin",
                                               "/h/.npm-global/bin", "/x/tools", "/y/missing"}));

    // $XDG_CACHE_HOME moves the cargo cache; nothing optional present leaves the fixed folders.
    EXPECT_EQ(Spec::buildJobPath("/h", {}, [](const std::string&) { return false; }, "/c"),
              "/opt/homebrew/bin:/usr/local/bin:/usr/local/go/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    // With a cache root of /c the folder sits directly below it, with no .cache level as under the
    // home folder.
    EXPECT_EQ(Spec::buildJobPath("/h", {}, [](const std::string& p) { return p == "/c/vellumar/gha-macos-cargo/bin"; }, "/c"),
              "/c/vellumar/gha-macos-cargo/bin:/opt/homebrew/bin:/usr/local/bin:/usr/local/go/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(MacOSRunnerSpec, JobEnvironmentCapsParallelismAndMemory) {
    GitHubRunnerConfig config;
    config.macOSCPUs = 1;
    struct Case {
        std::int64_t g;
        std::string heap;
    };
    // The heap is in MiB and follows the limit in GiB: 8 gives 8 * 1024 * 3/4 = 6144 and 2 gives
    // 1536. For 1 the same share would be 768, but 1024 is expected, so small limits have a floor.
    for (const Case& c : std::vector<Case>{{1, "1024"}, {2, "1536"}, {8, "6144"}}) {
        SCOPED_TRACE(c.g);
        config.macOSMemorySoftLimitGB = c.g;
        auto env = Spec::jobEnvironment(config, "/h", std::nullopt);
        EXPECT_EQ(env, (std::map<std::string, std::string>{
                           {"CARGO_BUILD_JOBS", "1"},
                           {"CARGO_HOME", "/h/.cache/vellumar/gha-macos-cargo"},
                           {"CARGO_TARGET_DIR", "/h/.cache/vellumar/gha-macos-target"},
                           {"GOMAXPROCS", "1"},
                           {"GOMEMLIMIT", std::to_string(c.g) + "GiB"},
                           {"MAKEFLAGS", "-j1"},
                           {"NODE_OPTIONS", "--max-old-space-size=" + c.heap},
                           {"RUSTUP_HOME", "/h/.rustup"},
                           {"SWIFT_BUILD_JOBS", "1"},
                       }));
    }
    // The memory limit is still 8 from the last loop pass, which is where 8GiB and 6144 in the
    // rendered file below come from.
    config.macOSCPUs = 6;
    auto env = Spec::jobEnvironment(config, "/h", "/cache");
    EXPECT_EQ(env["MAKEFLAGS"], "-j6");
    EXPECT_EQ(env["CARGO_HOME"], "/cache/vellumar/gha-macos-cargo");
    EXPECT_EQ(env["CARGO_TARGET_DIR"], "/cache/vellumar/gha-macos-target");

    // An empty map still renders as one newline, not as an empty string.
    EXPECT_EQ(Spec::renderEnvFile({}), "\n");
    // Lines follow the sorted key order of std::map, so the output is deterministic.
    EXPECT_EQ(Spec::renderEnvFile(env),
              "CARGO_BUILD_JOBS=6\nCARGO_HOME=/cache/vellumar/gha-macos-cargo\nCARGO_TARGET_DIR=/cache/vellumar/gha-macos-target\n"
              "GOMAXPROCS=6\nGOMEMLIMIT=8GiB\nMAKEFLAGS=-j6\nNODE_OPTIONS=--max-old-space-size=6144\nRUSTUP_HOME=/h/.rustup\n"
              "SWIFT_BUILD_JOBS=6\n");
}

TEST(MacOSRunnerSpec, FoldersOfTargets) {
    EXPECT_EQ(Spec::instanceDirectory("/r", "org:Acme"), "/r/macos/instances/org-acme");
    EXPECT_EQ(Spec::instanceDirectory("/r", "Acme/Widget"), "/r/macos/instances/repo-acme__widget");
    // GitHub treats owner and repository names as case-insensitive, so different spellings must
    // map to one folder.
    EXPECT_EQ(Spec::instanceDirectory("/r", "ACME/widget"), Spec::instanceDirectory("/r", "acme/Widget"));
    EXPECT_EQ(Spec::binDirectory("/r"), "/r/macos/bin");
    EXPECT_EQ(Spec::instancesDirectory("/r"), "/r/macos/instances");
    // A relative cache root is ignored in favour of .cache under the home folder, as the XDG rules
    // require.
    EXPECT_EQ(Spec::cacheDirectory("/h", "relative/ignored"), "/h/.cache/vellumar");
    // Every registration-state file is also a copy exclusion.
    for (auto name : Spec::registrationStateFiles)
        EXPECT_NE(std::find(Spec::copyExclusions.begin(), Spec::copyExclusions.end(), name), Spec::copyExclusions.end());
}
