/*
 * Pins down the pure functions behind the Linux engine: where docker is looked for, how the image
 * tag is derived, the exact argument lists, and the JSON handed to the container. No docker
 * process runs; the functions get plain values, a probe callback or two small files in a temporary
 * folder. Expected argument lists are put together from shared pieces in a fixed order, so a
 * change to one shared option is made in one place here. The comparisons are whole and exact, so a
 * new, missing or moved argument fails a test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Runners/LinuxDockerSpec.hpp"

using namespace vellumar::kit;
using Spec = LinuxDockerSpec;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Only the three limits vary. The prefix becomes the runner name "studio-linux", and "gpu" is
// expected after the two built-in labels.
GitHubRunnerConfig config(std::int64_t cpus, std::int64_t memory, std::int64_t disk) {
    GitHubRunnerConfig c;
    c.runnerNamePrefix = "studio";
    c.linuxCPUs = cpus;
    c.linuxMemoryGB = memory;
    c.linuxDiskLimitGB = disk;
    c.extraLabels = {"gpu"};
    return c;
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before a
// hash reads them. Binary mode keeps each newline as written, which matters as the hash covers
// every byte.
void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The run list's shared part for 2 CPUs, 4 GiB and 40 GB on x64, up to the state mount.
Args runHead(const std::string& platform) {
    // Docker counts --memory-swap as memory and swap together, so giving both 4g leaves the
    // container no swap. Everything here stands before the image, because docker run passes what
    // follows the image to the container.
    return {"run", "-d", "--rm", "--name", "vellumar-gha-linux", "--platform", platform, "--privileged",
            "--cpus", "2", "--memory", "4g", "--memory-swap", "4g", "--shm-size", "2g", "--pids-limit", "8192",
            "--restart", "no", "-v", "/d/runners/linux-secrets:/run/vl-secrets"};
}
// Named volumes, not folders of the host: --rm removes the container but keeps them, so these
// caches survive from one container to the next.
const Args volumes{"-v", "vellumar-gha-linux-cache:/home/runner/.cache",
                   "-v", "vellumar-gha-linux-cargo:/home/runner/.cargo-cache/registry",
                   "-v", "vellumar-gha-linux-go:/home/runner/go/pkg/mod",
                   "-v", "vellumar-gha-linux-docker:/var/lib/docker"};
// Derived from config(2, 4, 40): 2 CPUs give the job counts of Cargo, Go and make, 4 GiB less 1
// gives GOMEMLIMIT=3GiB, and the disk limit of 40 is passed on as it is.
const Args environment{"-e", "RUNNER_NAME=studio-linux",      "-e", "RUNNER_LABELS=vellumar,vellumar-linux,gpu",
                       "-e", "LINUX_DISK_LIMIT_GB=40",        "-e", "CARGO_BUILD_JOBS=2",
                       "-e", "GOMAXPROCS=2",                  "-e", "GOMEMLIMIT=3GiB",
                       "-e", "MAKEFLAGS=-j2"};

// Joins the parts in the order given; an empty part adds nothing.
Args concat(std::initializer_list<Args> parts) {
    Args out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace

// Checks the order of the candidates as well as the result, because the first one the probe
// accepts is taken.
TEST(LinuxDockerSpec, LocateDockerTriesTheFixedPathsThenEachNewSearchPathEntry) {
    struct Case {
        std::string path;
        Args extra;  // candidates after the four fixed ones
    };
    // Empty entries in "/a::/b:" are skipped instead of meaning the current folder. In the last
    // case /usr/local/bin is already a fixed candidate and /usr/bin comes twice, so just one new
    // candidate remains.
    for (const Case& c : std::vector<Case>{
             {"", {}},
             {"/usr/local/bin", {}},
             {"/a::/b:", {"/a/docker", "/b/docker"}},
             {"/usr/bin:/usr/local/bin:/usr/bin", {"/usr/bin/docker"}},
         }) {
        SCOPED_TRACE(c.path);
        Args asked;
        // Refusing every path forces the search through its whole list, which `asked` records in
        // order.
        auto found = Spec::locateDocker("/home/u", c.path, [&](const std::string& p) {
            asked.push_back(p);
            return false;
        });
        EXPECT_FALSE(found);
        EXPECT_EQ(asked, concat({{"/usr/local/bin/docker", "/opt/homebrew/bin/docker", "/home/u/.docker/bin/docker",
                                  "/Applications/Docker.app/Contents/Resources/bin/docker"},
                                 c.extra}));
    }
    // When everything is accepted, the first fixed path wins over the search path.
    auto found = Spec::locateDocker("/home/u", "/a:/b", [](const std::string& p) { return p.starts_with("/"); });
    EXPECT_EQ(found, "/usr/local/bin/docker");
    // Here the fixed paths and /a/docker are refused, so the search goes on to the second entry.
    found = Spec::locateDocker("/home/u", "/a:/b", [](const std::string& p) { return p.starts_with("/b"); });
    EXPECT_EQ(found, "/b/docker");
}

// The tag has to change whenever either file changes, since it decides whether an existing image
// can be used again.
TEST(LinuxDockerSpec, ImageTagHashesBothFilesWithASeparator) {
    TempFolder a, b;
    EXPECT_FALSE(Spec::imageTag(a.path()));
    write(a / "Dockerfile", "FROM base\n");
    EXPECT_FALSE(Spec::imageTag(a.path()));  // no entrypoint.sh
    write(a / "entrypoint.sh", "#!/bin/sh\n");
    auto tag = Spec::imageTag(a.path());
    ASSERT_TRUE(tag);
    // Twelve hex digits follow the fixed name. The size is checked fatally because the search
    // below starts at offset 19, the length of "vellumar-gha-linux:".
    ASSERT_EQ(tag->size(), std::string("vellumar-gha-linux:").size() + 12);
    EXPECT_TRUE(tag->starts_with("vellumar-gha-linux:"));
    EXPECT_EQ(tag->find_first_not_of("0123456789abcdef", 19), std::string::npos);
    EXPECT_EQ(Spec::imageTag(a.path()), tag);

    // One byte moved from the end of the Dockerfile to the start of entrypoint.sh.
    write(b / "Dockerfile", "FROM base");
    // Both folders give the same bytes when the files are simply joined, "FROM base\n#!/bin/sh\n".
    // Only a separator between the two files can make these tags differ.
    write(b / "entrypoint.sh", "\n#!/bin/sh\n");
    ASSERT_TRUE(Spec::imageTag(b.path()));
    EXPECT_NE(Spec::imageTag(b.path()), tag);
}

// Compares complete lists, so the order counts too: the image or context stands last, and an
// option placed after it would no longer be read as an option.
TEST(LinuxDockerSpec, ArgumentListsWhole) {
    const fs::path secrets = "/d/runners/linux-secrets", state = "/d/runners/linux-state";
    const std::string tag = "vellumar-gha-linux:0123456789ab";
    const auto c = config(2, 4, 40);
    struct Case {
        std::string name;
        Args actual, expected;
    };
    // An empty URL counts as no URL, so no "RUNNER_URL=" with an empty value appears, and a
    // missing state folder drops its mount altogether. Standby adds its mode after the shared
    // environment; remove mounts the two folders but takes neither limits nor a container name.
    for (const Case& k : std::vector<Case>{
             {"build", Spec::buildArguments(tag, "/app/RunnerLinux", RunnerArch::x64),
              {"build", "--platform", "linux/amd64", "-t", tag, "/app/RunnerLinux"}},
             {"build arm64", Spec::buildArguments(tag, "/app/RunnerLinux", RunnerArch::arm64),
              {"build", "--platform", "linux/arm64", "-t", tag, "/app/RunnerLinux"}},
             {"run with a URL and state",
              Spec::runArguments(tag, c, "https://github.com/acme/widget", secrets, state, RunnerArch::x64),
              concat({runHead("linux/amd64"), {"-v", "/d/runners/linux-state:/run/vl-state"}, volumes,
                      {"-e", "RUNNER_URL=https://github.com/acme/widget"}, environment, {tag}})},
             {"run, empty URL, no state", Spec::runArguments(tag, c, "", secrets, std::nullopt, RunnerArch::x64),
              concat({runHead("linux/amd64"), volumes, environment, {tag}})},
             {"run arm64 without URL", Spec::runArguments(tag, c, std::nullopt, secrets, state, RunnerArch::arm64),
              concat({runHead("linux/arm64"), {"-v", "/d/runners/linux-state:/run/vl-state"}, volumes, environment,
                      {tag}})},
             {"standby", Spec::standbyArguments(tag, c, secrets, state, RunnerArch::x64),
              concat({runHead("linux/amd64"), {"-v", "/d/runners/linux-state:/run/vl-state"}, volumes, environment,
                      {"-e", "RUNNER_MODE=standby", tag}})},
             {"exec", Spec::execEphemeralArguments("job-7-0A1B2C3D.json"),
              {"exec", "-i", "vellumar-gha-linux", "/usr/local/bin/entrypoint.sh", "run-ephemeral",
               "/run/vl-secrets/job-7-0A1B2C3D.json"}},
             {"remove", Spec::removeArguments(tag, secrets, state, RunnerArch::x64),
              {"run", "--rm", "--platform", "linux/amd64", "-e", "RUNNER_MODE=remove", "-v",
               "/d/runners/linux-secrets:/run/vl-secrets", "-v", "/d/runners/linux-state:/run/vl-state", tag}},
             {"stop", Spec::stopArguments(5), {"stop", "-t", "5", "vellumar-gha-linux"}},
             {"info", Spec::infoArguments(), {"info", "--format", "{{.ServerVersion}}"}},
             {"running check", Spec::runningCheckArguments(),
              {"inspect", "-f", "{{.State.Running}}", "vellumar-gha-linux"}},
         }) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.actual, k.expected);
    }
}

TEST(LinuxDockerSpec, MemoryLimitOfGoNeverBelowOneGiB) {
    // One GiB is kept back from Go, but the result never falls below one: 4 gives 3, 2 gives 1,
    // and 1 would give 0 and is raised to 1.
    for (auto [memory, expected] : std::vector<std::pair<std::int64_t, std::string>>{
             {4, "GOMEMLIMIT=3GiB"}, {2, "GOMEMLIMIT=1GiB"}, {1, "GOMEMLIMIT=1GiB"}}) {
        auto args = Spec::runArguments("t", config(1, memory, 40), std::nullopt, "/s", std::nullopt, RunnerArch::x64);
        EXPECT_NE(std::find(args.begin(), args.end(), expected), args.end()) << memory;
        // The container's own limit stays as configured, so only Go's share is rounded up.
        EXPECT_NE(std::find(args.begin(), args.end(), std::to_string(memory) + "g"), args.end()) << memory;
    }
}

// The output may end in a newline, as docker prints it. A failed command counts as not running
// whatever it printed.
TEST(LinuxDockerSpec, RunningCheckWantsTrueAndStatusZero) {
    EXPECT_TRUE(Spec::isRunning(0, "true"));
    EXPECT_TRUE(Spec::isRunning(0, "true\n"));
    EXPECT_FALSE(Spec::isRunning(0, "false\n"));
    EXPECT_FALSE(Spec::isRunning(1, "true"));
}

TEST(LinuxDockerSpec, ManifestsAreCompactWithKeysInFieldOrder) {
    // No targets still give a valid JSON array, not an empty text.
    EXPECT_EQ(Spec::encodeTargetsManifest({}), "[]");
    EXPECT_EQ(Spec::encodeRemoveManifest({}), "[]");
    // The slug is the lower-cased target with "/" turned into "__": "Acme/Widget" gives
    // "repo-acme__widget". For "org:Acme" it is "org-acme", while the URL built for want of a
    // given one keeps the capital letter.
    GitHubRunnerToken repo{"Acme/Widget", "https://github.com/acme/widget", "tok-1", std::nullopt};
    GitHubRunnerToken org{"org:Acme", std::nullopt, "tok-2", std::nullopt};
    EXPECT_EQ(Spec::encodeTargetsManifest({repo, org}),
              R"([{"slug":"repo-acme__widget","target":"Acme/Widget","url":"https://github.com/acme/widget",)"
              R"("token":"tok-1"},{"slug":"org-acme","target":"org:Acme","url":"https://github.com/Acme",)"
              R"("token":"tok-2"}])");
    // The remove manifest carries just the slug and the token; target and URL are left out.
    EXPECT_EQ(Spec::encodeRemoveManifest({repo, org}),
              R"([{"slug":"repo-acme__widget","token":"tok-1"},{"slug":"org-acme","token":"tok-2"}])");

    // A job's URL is taken as it is, even empty.
    ClaimedRunnerJob job(42, 7, "acme/widget", std::nullopt, std::string(), RunnerPlatform::linux, "build", {},
                         std::nullopt, "reg-tok", std::nullopt);
    // One object rather than an array, with the name and labels included. The labels are a single
    // comma-separated string, the configured extras last.
    EXPECT_EQ(Spec::encodeEphemeralJob(job, config(2, 4, 40)),
              R"({"slug":"repo-acme__widget","target":"acme/widget","url":"","token":"reg-tok",)"
              R"("runnerName":"studio-linux","labels":"vellumar,vellumar-linux,gpu"})");
}
