#pragma once
// Everything the Linux engine hands to the docker command-line tool: the container, image and volume names,
// the search for the docker executable, the image tag, every argument list (what follows the executable) and
// the JSON manifests through which the container learns its targets and tokens. Pure functions apart from
// reading the two image files and the caller's executable test.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VellumarKit/Runners/GitHubRunnerBrokerRecords.hpp"
#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"
#include "VellumarKit/Runners/HostResources.hpp"

namespace vellumar::kit {

struct LinuxDockerSpec {
    static constexpr std::string_view containerName = "vellumar-gha-linux";
    static constexpr std::string_view imageRepository = "vellumar-gha-linux";
    static constexpr std::string_view cacheVolume = "vellumar-gha-linux-cache";
    static constexpr std::string_view cargoVolume = "vellumar-gha-linux-cargo";
    static constexpr std::string_view goVolume = "vellumar-gha-linux-go";
    static constexpr std::string_view dockerVolume = "vellumar-gha-linux-docker";
    // The volumes cache pruning removes, in this order.
    static constexpr std::array<std::string_view, 4> cacheVolumes{cacheVolume, cargoVolume, goVolume, dockerVolume};

    // Where the two host folders are mounted in the container.
    static constexpr std::string_view secretsMount = "/run/vl-secrets";
    static constexpr std::string_view stateMount = "/run/vl-state";

    // The daemon check: status 0 means the daemon answers.
    static std::vector<std::string> infoArguments();
    // The running check: the container runs when the status is 0 and the trimmed output is "true".
    static std::vector<std::string> runningCheckArguments();
    static bool isRunning(int status, std::string_view output);

    // One entry of "targets.json".
    struct TargetManifestEntry {
        std::string slug, target, url, token;
    };
    // One entry of the removal manifest.
    struct RemoveManifestEntry {
        std::string slug, token;
    };
    // The manifest of one on-demand job.
    struct EphemeralJobEntry {
        std::string slug, target, url, token, runnerName, labels;
    };

    // The docker executable: /usr/local/bin/docker, /opt/homebrew/bin/docker, <home>/.docker/bin/docker,
    // Docker.app's, then each non-empty entry of the search path + "/docker" not listed already; the first for
    // which isExecutable holds, or none.
    static std::optional<std::string> locateDocker(const std::string& home, std::string_view pathEnv,
                                                   const std::function<bool(const std::string&)>& isExecutable);
    // "vellumar-gha-linux:" and the first 12 hexadecimal digits of SHA-256(Dockerfile, 0x00, entrypoint.sh);
    // none when either file cannot be read.
    static std::optional<std::string> imageTag(const std::filesystem::path& contextDirectory);

    static std::vector<std::string> buildArguments(const std::string& imageTag,
                                                   const std::filesystem::path& contextDirectory, RunnerArch arch);
    static std::vector<std::string> runArguments(const std::string& imageTag, const GitHubRunnerConfig& config,
                                                 const std::optional<std::string>& repositoryURL,
                                                 const std::filesystem::path& secretsDirectory,
                                                 const std::optional<std::filesystem::path>& stateDirectory,
                                                 RunnerArch arch);
    // runArguments without a repository address, with "-e" "RUNNER_MODE=standby" before the image.
    static std::vector<std::string> standbyArguments(const std::string& imageTag, const GitHubRunnerConfig& config,
                                                     const std::filesystem::path& secretsDirectory,
                                                     const std::optional<std::filesystem::path>& stateDirectory,
                                                     RunnerArch arch);
    // "exec" "-i" into the container: with "-i" the job's runner sees end of file on its standard input when
    // the docker client ends, and the entry point then ends it (killing the client alone would leave it).
    static std::vector<std::string> execEphemeralArguments(const std::string& secretFileName);
    static std::vector<std::string> removeArguments(const std::string& imageTag,
                                                    const std::filesystem::path& secretsDirectory,
                                                    const std::filesystem::path& stateDirectory, RunnerArch arch);
    static std::vector<std::string> stopArguments(int timeoutSeconds);
    // "rm" "-f" the container.
    static std::vector<std::string> removeContainerArguments();
    // "image" "inspect" the tag.
    static std::vector<std::string> imageInspectArguments(const std::string& imageTag);
    // "volume" "rm" "-f" the volume.
    static std::vector<std::string> volumeRemoveArguments(std::string_view volume);
    // "exec" "-i" into the container, "bash" "-c" and the script (its data arrives on standard input).
    static std::vector<std::string> execScriptArguments(const std::string& script);

    // Compact JSON, keys in field order. Throw nlohmann::json::exception when encoding fails.
    static std::string encodeTargetsManifest(const std::vector<GitHubRunnerToken>& tokens);
    static std::string encodeRemoveManifest(const std::vector<GitHubRunnerToken>& tokens);
    static std::string encodeEphemeralJob(const ClaimedRunnerJob& job, const GitHubRunnerConfig& config);
};

}  // namespace vellumar::kit
