#pragma once
// The runner release the host-native runner runs: pinned by version and digest, downloaded from the
// code-hosting site, checked and unpacked into a folder with a version marker.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/Net/Agent.hpp"
#include "VellumarKit/Runners/HostResources.hpp"

namespace vellumar::kit {

struct PinnedRunnerArtifact {
    std::string version;
    RunnerArch arch = RunnerArch::x64;
    std::string url;
    std::string sha256;  // 64 hexadecimal digits

    static constexpr std::string_view pinnedVersion = "2.339.1";
    // The pinned release for the architecture: the Linux tarball (the one that runs on this host), at the
    // code-hosting site's release address, with the digest recorded at build time.
    static PinnedRunnerArtifact macOS(RunnerArch arch);

    bool operator==(const PinnedRunnerArtifact&) const = default;
};

class GitHubRunnerDownloadError : public std::runtime_error {
public:
    enum class Case { httpStatus, checksumMismatch, extractionFailed };

    // "Could not download actions/runner (HTTP <status>)."
    static GitHubRunnerDownloadError httpStatus(int status);
    // "actions/runner SHA-256 mismatch (expected <12 digits>…, got <12 digits>…)."
    static GitHubRunnerDownloadError checksumMismatch(std::string expected, std::string actual);
    // "Could not extract actions/runner: <text>"
    static GitHubRunnerDownloadError extractionFailed(std::string text);

    Case kind() const { return case_; }
    int status() const { return status_; }
    const std::string& expected() const { return first_; }
    const std::string& actual() const { return second_; }
    const std::string& text() const { return first_; }
    bool operator==(const GitHubRunnerDownloadError& other) const {
        return case_ == other.case_ && status_ == other.status_ && first_ == other.first_ && second_ == other.second_;
    }

private:
    GitHubRunnerDownloadError(Case c, std::string description, int status, std::string first, std::string second);
    Case case_;
    int status_;
    std::string first_, second_;
};

struct GitHubRunnerInstaller {
    // In the installation folder: version + "-" + architecture word + "\n".
    static constexpr std::string_view markerName = ".vl-runner-version";

    // The folder holds run.sh and the artifact's marker.
    static bool isInstalled(const std::filesystem::path& folder, const PinnedRunnerArtifact& artifact);

    // read(2) or a stand-in for tests.
    using Reader = std::function<ssize_t(int fd, void* buffer, std::size_t size)>;
    // The file's SHA-256 in lower-case hexadecimal, read in 1 MiB chunks until a read gives nothing. Throws
    // platform::files::FileError when it cannot be opened or read.
    static std::string sha256Hex(const std::filesystem::path& file, const Reader& read = {});

    // Installs the artifact into the folder unless it is installed: download (following at most 5
    // redirects, 30 minutes in all) into a private temporary file beside the folder, digest check, unpack
    // through the checked tar unpack, each top-level entry moved over the folder's, then the marker.
    // Reports "Downloading actions/runner v<version>…", "Verifying actions/runner checksum…" and
    // "Extracting actions/runner…" (from any thread). Two installs into one folder take turns through a lock
    // file beside it; the second finds the release installed and returns without a callback. Blocking work
    // runs on `blocking` (a global queue). Throws GitHubRunnerDownloadError, platform::net::NetException,
    // platform::process::LaunchError or platform::files::FileError; the temporary files go in every case.
    static platform::dispatch::Task<void> ensureInstalled(std::filesystem::path folder, PinnedRunnerArtifact artifact,
                                                          std::shared_ptr<platform::net::Agent> agent,
                                                          std::function<void(const std::string&)> onStatus,
                                                          platform::dispatch::QueuePtr blocking);
};

}  // namespace vellumar::kit
