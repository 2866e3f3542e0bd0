/*
 * Builds the text that passes between the Linux engine and the docker tool: argument lists, an
 * image tag and JSON manifests. Nothing here starts a process; a caller runs a list and can pass
 * the status and output of the running check to isRunning. One container name links the run,
 * inspect, exec, stop and rm lists, so they address the same container. The run list mounts the
 * secrets folder at the path under which execEphemeralArguments later names a job's file. The
 * standby list is derived from the run list and relies on the image tag being its last entry.
 */
#include "VellumarKit/Runners/LinuxDockerSpec.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Account/TokenHandoff.hpp"
#include "VellumarKit/Runners/RunnerText.hpp"

namespace vellumar::kit {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// The whole file; none when it cannot be read.
std::optional<std::string> readWhole(const fs::path& path) {
    try {
        return platform::files::readFile(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}


// The separator is added once out has text, so leading empty parts leave no mark: "", "a", "b"
// gives "a,b", while "a", "", "b" gives "a,,b".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// Docker takes a source without a slash as a named volume and creates it on first use. Such a
// volume outlives a container started with --rm.
std::string volumeMount(std::string_view volume, std::string_view at) {
    return std::string(volume) + ":" + std::string(at);
}

}  // namespace

// The server version comes from the daemon, not from the client, so asking for it takes a round
// trip to the daemon.
std::vector<std::string> LinuxDockerSpec::infoArguments() { return {"info", "--format", "{{.ServerVersion}}"}; }

// Inspecting a container that does not exist gives a non-zero status, and a stopped one prints
// "false"; isRunning reads both as not running.
std::vector<std::string> LinuxDockerSpec::runningCheckArguments() {
    return {"inspect", "-f", "{{.State.Running}}", std::string(containerName)};
}

// Docker ends its output with a line feed, so "true\n" has to be trimmed before the comparison.
bool LinuxDockerSpec::isRunning(int status, std::string_view output) {
    return status == 0 && detail::trimmed(output) == "true";
}

std::optional<std::string> LinuxDockerSpec::locateDocker(const std::string& home, std::string_view pathEnv,
                                                         const std::function<bool(const std::string&)>& isExecutable) {
    std::vector<std::string> candidates{"/usr/local/bin/docker", "/opt/homebrew/bin/docker",
                                        home + "/.docker/bin/docker",
                                        "/Applications/Docker.app/Contents/Resources/bin/docker"};
    std::size_t from = 0;
    // The <= gives the last entry its pass and still ends the loop. For "/a::/b", of size 6, the
    // entries are "/a", "" and "/b"; the last sets from to 7, which stops it.
    while (from <= pathEnv.size()) {
        std::size_t colon = pathEnv.find(':', from);
        if (colon == std::string_view::npos) colon = pathEnv.size();
        std::string_view entry = pathEnv.substr(from, colon - from);
        if (!entry.empty()) {
            std::string candidate = std::string(entry) + "/docker";
            // A folder that is also one of the fixed places keeps its earlier position and is
            // tested once.
            if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
                candidates.push_back(std::move(candidate));
        }
        from = colon + 1;
    }
    for (const auto& candidate : candidates)
        if (isExecutable(candidate)) return candidate;
    return std::nullopt;
}

// The tag follows the content: an edit to either file gives a new tag, so an image built from the
// old text no longer matches. Other files in the folder do not affect it.
std::optional<std::string> LinuxDockerSpec::imageTag(const fs::path& contextDirectory) {
    auto dockerfile = readWhole(contextDirectory / "Dockerfile");
    auto entrypoint = readWhole(contextDirectory / "entrypoint.sh");
    if (!dockerfile || !entrypoint) return std::nullopt;
    std::string bytes = *dockerfile;
    // The zero byte marks where the first file ends. Without it, "ab" with "c" and "a" with "bc"
    // would give the same digest.
    bytes += '\0';
    bytes += *entrypoint;
    // The hand-off's digest is SHA-256 as 64 lower-case hexadecimal digits.
    return std::string(imageRepository) + ":" + TokenHandoff::credentialDigest(bytes).substr(0, 12);
}

std::vector<std::string> LinuxDockerSpec::buildArguments(const std::string& imageTag, const fs::path& contextDirectory,
                                                         RunnerArch arch) {
    return {"build", "--platform", std::string(dockerPlatform(arch)), "-t", imageTag, contextDirectory.string()};
}

std::vector<std::string> LinuxDockerSpec::runArguments(const std::string& imageTag, const GitHubRunnerConfig& config,
                                                       const std::optional<std::string>& repositoryURL,
                                                       const fs::path& secretsDirectory,
                                                       const std::optional<fs::path>& stateDirectory, RunnerArch arch) {
    const std::string cpus = std::to_string(config.linuxCPUs);
    const std::string mem = std::to_string(config.linuxMemoryGB);
    // With --rm the container is deleted when it stops, and Docker accepts that only without a
    // restart policy. Equal --memory and --memory-swap values leave no swap: 8 gives "8g" for
    // both.
    std::vector<std::string> args{"run", "-d", "--rm", "--name", std::string(containerName), "--platform",
                                  std::string(dockerPlatform(arch)), "--privileged",
                                  "--cpus", cpus, "--memory", mem + "g", "--memory-swap", mem + "g",
                                  "--shm-size", "2g", "--pids-limit", "8192", "--restart", "no",
                                  "-v", secretsDirectory.string() + ":" + std::string(secretsMount)};
    if (stateDirectory) {
        args.push_back("-v");
        args.push_back(stateDirectory->string() + ":" + std::string(stateMount));
    }
    for (auto [volume, at] : {std::pair{cacheVolume, "/home/runner/.cache"},
                              std::pair{cargoVolume, "/home/runner/.cargo-cache/registry"},
                              std::pair{goVolume, "/home/runner/go/pkg/mod"},
                              std::pair{dockerVolume, "/var/lib/docker"}}) {
        args.push_back("-v");
        args.push_back(volumeMount(volume, at));
    }
    // An empty address counts as none, so RUNNER_URL is either set to some text or absent.
    if (repositoryURL && !repositoryURL->empty()) {
        args.push_back("-e");
        args.push_back("RUNNER_URL=" + *repositoryURL);
    }
    // Go's soft limit stays 1 GiB under the container's hard one, so its collector works harder
    // before the kernel steps in. 8 gives 7GiB; 1 and 0 both give 1GiB.
    const std::int64_t memoryLimit = std::max<std::int64_t>(config.linuxMemoryGB - 1, 1);
    // --cpus limits processor time but does not hide the host's other cores, so the build tools
    // are told the number: 4 gives GOMAXPROCS=4 and MAKEFLAGS=-j4.
    for (std::string variable : {"RUNNER_NAME=" + config.linuxRunnerName(),
                                 "RUNNER_LABELS=" + joined(config.linuxLabels(), ","),
                                 "LINUX_DISK_LIMIT_GB=" + std::to_string(config.linuxDiskLimitGB),
                                 "CARGO_BUILD_JOBS=" + cpus, "GOMAXPROCS=" + cpus,
                                 "GOMEMLIMIT=" + std::to_string(memoryLimit) + "GiB", "MAKEFLAGS=-j" + cpus}) {
        args.push_back("-e");
        args.push_back(std::move(variable));
    }
    // The image comes last because docker hands whatever follows it to the container as its
    // command.
    args.push_back(imageTag);
    return args;
}

std::vector<std::string> LinuxDockerSpec::standbyArguments(const std::string& imageTag,
                                                           const GitHubRunnerConfig& config,
                                                           const fs::path& secretsDirectory,
                                                           const std::optional<fs::path>& stateDirectory,
                                                           RunnerArch arch) {
    auto args = runArguments(imageTag, config, std::nullopt, secretsDirectory, stateDirectory, arch);
    // end() - 1 is the image's position, so the pair lands among docker's options.
    args.insert(args.end() - 1, {"-e", "RUNNER_MODE=standby"});
    return args;
}

// The secret file is given by its bare name and found under the mount: "job.json" becomes
// "/run/vl-secrets/job.json". The command line thus carries a path, not the token.
std::vector<std::string> LinuxDockerSpec::execEphemeralArguments(const std::string& secretFileName) {
    return {"exec", "-i", std::string(containerName), "/usr/local/bin/entrypoint.sh", "run-ephemeral",
            std::string(secretsMount) + "/" + secretFileName};
}

// Without --name this run cannot clash with the named container, and without -d the docker client
// stays until the removal is over and returns its status.
std::vector<std::string> LinuxDockerSpec::removeArguments(const std::string& imageTag,
                                                          const fs::path& secretsDirectory,
                                                          const fs::path& stateDirectory, RunnerArch arch) {
    return {"run", "--rm", "--platform", std::string(dockerPlatform(arch)), "-e", "RUNNER_MODE=remove",
            "-v", secretsDirectory.string() + ":" + std::string(secretsMount),
            "-v", stateDirectory.string() + ":" + std::string(stateMount), imageTag};
}

// Docker asks the container to stop, waits up to timeoutSeconds and then kills it.
std::vector<std::string> LinuxDockerSpec::stopArguments(int timeoutSeconds) {
    return {"stop", "-t", std::to_string(timeoutSeconds), std::string(containerName)};
}

std::vector<std::string> LinuxDockerSpec::removeContainerArguments() { return {"rm", "-f", std::string(containerName)}; }

std::vector<std::string> LinuxDockerSpec::imageInspectArguments(const std::string& imageTag) {
    return {"image", "inspect", imageTag};
}

// -f lets a volume that does not exist pass without an error; a volume still used by a container
// is refused all the same.
std::vector<std::string> LinuxDockerSpec::volumeRemoveArguments(std::string_view volume) {
    return {"volume", "rm", "-f", std::string(volume)};
}

// The script is a single list entry, so bash gets it whole and its spaces and quotes need no
// escaping here.
std::vector<std::string> LinuxDockerSpec::execScriptArguments(const std::string& script) {
    return {"exec", "-i", std::string(containerName), "bash", "-c", script};
}

namespace {

// ordered_json keeps the keys as written here, where plain json would sort them. A braced list of
// pairs that each start with a string becomes an object.
ordered_json encoded(const LinuxDockerSpec::TargetManifestEntry& e) {
    return {{"slug", e.slug}, {"target", e.target}, {"url", e.url}, {"token", e.token}};
}
ordered_json encoded(const LinuxDockerSpec::RemoveManifestEntry& e) { return {{"slug", e.slug}, {"token", e.token}}; }
ordered_json encoded(const LinuxDockerSpec::EphemeralJobEntry& e) {
    return {{"slug", e.slug},   {"target", e.target},         {"url", e.url},
            {"token", e.token}, {"runnerName", e.runnerName}, {"labels", e.labels}};
}

}  // namespace

std::string LinuxDockerSpec::encodeTargetsManifest(const std::vector<GitHubRunnerToken>& tokens) {
    // Starting from array() makes an empty token list encode as "[]"; a default value would give
    // "null".
    ordered_json entries = ordered_json::array();
    for (const auto& token : tokens)
        entries.push_back(encoded(TargetManifestEntry{token.slug(), token.repo, token.repositoryURL(), token.token}));
    return entries.dump();
}

std::string LinuxDockerSpec::encodeRemoveManifest(const std::vector<GitHubRunnerToken>& tokens) {
    ordered_json entries = ordered_json::array();
    for (const auto& token : tokens) entries.push_back(encoded(RemoveManifestEntry{token.slug(), token.token}));
    return entries.dump();
}

// One object, not an array. Name and labels come from the same config calls as RUNNER_NAME and
// RUNNER_LABELS in runArguments.
std::string LinuxDockerSpec::encodeEphemeralJob(const ClaimedRunnerJob& job, const GitHubRunnerConfig& config) {
    return encoded(EphemeralJobEntry{job.slug(), job.target, job.url, job.registrationToken, config.linuxRunnerName(),
                                     joined(config.linuxLabels(), ",")})
        .dump();
}

}  // namespace vellumar::kit
