/*
 * Puts one actions/runner release into a folder: download, SHA-256 check, unpacking, then moving
 * the entries into place. ensureInstalled drives these steps, handing the blocking work to a queue
 * and waiting for each step before the next. A marker beside run.sh records the release;
 * isInstalled reads it, so a call for a release already there ends without a download. A lock file
 * next to the folder keeps two installs apart. Failures leave as exceptions, and the downloaded
 * and unpacked files are removed on the way out.
 */
#include "VellumarKit/Runners/GitHubRunnerInstaller.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "Platform/Files/SharedFile.hpp"
#include "Platform/Net/NetException.hpp"
#include "Platform/Net/Url.hpp"
#include "Platform/Tarball/Tarball.hpp"
#include "VellumarKit/Runners/CodeHost.hpp"
#include "VellumarKit/Runners/RunnerText.hpp"

#ifndef VL_RUNNER_SHA256_X64
#define VL_RUNNER_SHA256_X64 "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef VL_RUNNER_SHA256_ARM64
#define VL_RUNNER_SHA256_ARM64 "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace vellumar::kit {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace net = platform::net;
using platform::dispatch::offload;
using platform::dispatch::Task;

PinnedRunnerArtifact PinnedRunnerArtifact::macOS(RunnerArch arch) {
    PinnedRunnerArtifact artifact;
    artifact.version = std::string(pinnedVersion);
    artifact.arch = arch;
    artifact.url = std::string(CodeHost::baseURL) + "/actions/runner/releases/download/v" + artifact.version +
                   "/actions-runner-linux-" + std::string(actionsRunnerArch(arch)) + "-" + artifact.version + ".tar.gz";
    artifact.sha256 = arch == RunnerArch::arm64 ? VL_RUNNER_SHA256_ARM64 : VL_RUNNER_SHA256_X64;
    return artifact;
}

GitHubRunnerDownloadError::GitHubRunnerDownloadError(Case c, std::string description, int status, std::string first,
                                                     std::string second)
    : std::runtime_error(description), case_(c), status_(status), first_(std::move(first)), second_(std::move(second)) {}

GitHubRunnerDownloadError GitHubRunnerDownloadError::httpStatus(int status) {
    return {Case::httpStatus, "Could not download actions/runner (HTTP " + std::to_string(status) + ").", status, "", ""};
}

GitHubRunnerDownloadError GitHubRunnerDownloadError::checksumMismatch(std::string expected, std::string actual) {
    std::string description = "actions/runner SHA-256 mismatch (expected " + expected.substr(0, 12) + "…, got " +
                              actual.substr(0, 12) + "…).";
    return {Case::checksumMismatch, description, 0, std::move(expected), std::move(actual)};
}

GitHubRunnerDownloadError GitHubRunnerDownloadError::extractionFailed(std::string text) {
    // The braces matter: a braced list is evaluated left to right, so the message is built from
    // the text before the text is moved away.
    return {Case::extractionFailed, "Could not extract actions/runner: " + text, 0, std::move(text), ""};
}

namespace {

// Both the writer (ensureInstalled) and the check (isInstalled) build the marker here. Changing
// the format makes releases already installed look absent, so they are downloaded again.
std::string markerText(const PinnedRunnerArtifact& artifact) {
    return artifact.version + "-" + std::string(actionsRunnerArch(artifact.arch));
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The address a redirect leads to: absolute, scheme-relative, absolute-path or relative to the current
// one; only https, or http to a loopback host.
std::optional<std::string> redirectTarget(const std::string& current, std::string_view location) {
    auto base = net::Url::parse(current);
    if (!base) return std::nullopt;
    std::string next;
    if (location.find("://") != std::string_view::npos) {
        next = std::string(location);
    } else if (location.starts_with("//")) {
        next = base->scheme + ":" + std::string(location);
    } else if (location.starts_with('/')) {
        next = base->origin() + std::string(location);
    } else {
        // A relative location replaces the last path segment, and the query is cut first so that a
        // slash in it can't be taken for a path separator: from /a/b.tar.gz?x=1/2, the location
        // c.tar.gz gives /a/c.tar.gz.
        std::string path = base->target.substr(0, base->target.find('?'));
        next = base->origin() + path.substr(0, path.rfind('/') + 1) + std::string(location);
    }
    auto url = net::Url::parse(next);
    if (!url || url->isWebSocket()) return std::nullopt;
    if (!url->isTls() && !net::isLoopbackHost(url->host)) return std::nullopt;
    return next;
}

// Fetches the URL's body into the descriptor, following redirects.
void download(net::Agent& agent, std::string url, int fd) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::minutes(30);
    for (int redirects = 0;; ++redirects) {
        // Each hop starts with an empty file and offset 0, so nothing an earlier response wrote
        // can end up in front of the package.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
            throw files::FileError("can't write", "the downloaded runner", errno);
        net::Request request;
        request.url = url;
        request.bodyFd = fd;
        request.bodyLimit = std::numeric_limits<std::size_t>::max();
        // All hops share one 30-minute budget: after a redirect that took 2 minutes, the next
        // request gets 28. The clamp keeps the limit from going negative once the deadline has
        // passed.
        request.timeLimit = std::max(Clock::duration::zero(), deadline - Clock::now());
        auto result = agent.request(std::move(request));
        if (!result) throw net::NetException(result.error());
        const unsigned status = result->status;
        if (status >= 200 && status <= 299) return;
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        auto location = result->header("Location");
        std::optional<std::string> next;
        // The counter is 0 at the first response, so five redirects are followed and at most six
        // requests are sent; a sixth redirect counts as a failure.
        if (redirect && location && redirects < 5) next = redirectTarget(url, *location);
        // A refused, missing or surplus redirect is reported with its own status, such as HTTP
        // 302, just like a 404.
        if (!next) throw GitHubRunnerDownloadError::httpStatus(static_cast<int>(status));
        url = std::move(*next);
    }
}

// The downloaded tarball: removed when the install ends, whatever the outcome.
struct TemporaryFile {
    std::string path;
    int fd = -1;
    ~TemporaryFile() {
        // Both members are set only after the file was created, so a failed creation leaves
        // nothing to close or unlink.
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

std::string unpackFailure(const platform::tarball::UnpackError& error) {
    using Kind = platform::tarball::UnpackError::Kind;
    switch (error.kind()) {
        case Kind::memberOutside: return "the package has a member outside its folder: " + error.detail();
        case Kind::linkOutside: return "the package has a link leading out of its folder: " + error.detail();
        case Kind::unreadable:
        case Kind::unpackFailed:
        case Kind::folder: break;
    }
    return error.detail();
}

}  // namespace

// A missing run.sh, an unreadable marker or one for another version or architecture all answer
// false rather than throw, which leads ensureInstalled to install again.
bool GitHubRunnerInstaller::isInstalled(const fs::path& folder, const PinnedRunnerArtifact& artifact) {
    std::error_code ec;
    if (!fs::exists(folder / "run.sh", ec)) return false;
    std::optional<std::string> marker;
    try {
        marker = files::readFile(folder / markerName);
    } catch (const files::FileError&) {
        return false;
    }
    return marker && detail::trimmed(*marker) == markerText(artifact);
}

// A given reader replaces ::read and must follow its contract: a byte count, 0 at the end, or a
// negative result with errno set.
std::string GitHubRunnerInstaller::sha256Hex(const fs::path& file, const Reader& read) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw files::FileError("can't open", file, errno);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        ssize_t n = read ? read(fd, buffer.data(), buffer.size()) : ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int error = errno;
            ::close(fd);
            throw files::FileError("can't read", file, error);
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first, so the byte 0xA7 becomes "a7"; the digits are lower-case, which the
        // comparison in ensureInstalled relies on.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The lambdas may capture parameters and locals by reference because each offload is awaited while
// they still live in the coroutine frame. The agent must not be null when a download is needed.
Task<void> GitHubRunnerInstaller::ensureInstalled(fs::path folder, PinnedRunnerArtifact artifact,
                                                  std::shared_ptr<net::Agent> agent,
                                                  std::function<void(const std::string&)> onStatus,
                                                  platform::dispatch::QueuePtr blocking) {
    auto report = [&](const std::string& text) {
        if (onStatus) onStatus(text);
    };
    // This first check takes no lock, so the usual case of a release already in place never waits
    // for another install.
    if (co_await offload(blocking, [&] { return isInstalled(folder, artifact); })) co_return;

    const fs::path parent = folder.parent_path();
    const std::string name = folder.filename().string();
    // One install at a time per folder; whoever waited finds the release in place.
    auto lock = co_await offload(blocking, [&] {
        files::createDirectories(parent, 0700);
        return std::make_unique<files::FileLock>(parent / ("." + name + ".lock"));
    });
    if (co_await offload(blocking, [&] { return isInstalled(folder, artifact); })) co_return;

    report("Downloading actions/runner v" + artifact.version + "…");
    TemporaryFile tarball;
    co_await offload(blocking, [&] {
        // The folder holds registrations later: private, whether made now or before.
        files::createDirectories(folder, 0700);
        if (::chmod(folder.c_str(), 0700) != 0) throw files::FileError("can't protect", folder, errno);
        std::string pattern = (parent / ("." + name + ".download-XXXXXX.tar.gz")).string();
        // The 7 is the length of ".tar.gz", which mkstemps keeps while it replaces the six X's in
        // the buffer itself. The file lies beside the folder, so a partial download never mixes
        // with installed files.
        int fd = ::mkstemps(pattern.data(), 7);  // O_EXCL, mode 0600
        if (fd < 0) throw files::FileError("can't create", pattern, errno);
        tarball.path = pattern;
        tarball.fd = fd;
    });
    co_await offload(blocking, [&] { download(*agent, artifact.url, tarball.fd); });

    report("Verifying actions/runner checksum…");
    // Hashing opens the file again by its path and so reads from the start, wherever the download
    // left its own descriptor's offset.
    std::string digest = co_await offload(blocking, [&] { return sha256Hex(tarball.path); });
    // Checked before unpacking: on a mismatch no entry of the package reaches the folder.
    if (digest != lowerAscii(artifact.sha256)) throw GitHubRunnerDownloadError::checksumMismatch(artifact.sha256, digest);

    report("Extracting actions/runner…");
    co_await offload(blocking, [&] {
        fs::path unpacked;
        try {
            unpacked = platform::tarball::unpackChecked(tarball.path, (parent / ("." + name + ".unpack-XXXXXX")).string(),
                                                        std::chrono::minutes(30));
        } catch (const platform::tarball::UnpackError& error) {
            throw GitHubRunnerDownloadError::extractionFailed(unpackFailure(error));
        }
        struct Remove {
            fs::path path;
            // Runs after a failed move too; the error_code form keeps the removal from throwing a
            // filesystem error out of a destructor, which would end the process.
            ~Remove() {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        } remove{unpacked};
        platform::tarball::moveEntriesOver(unpacked, folder);
        // Written last, so a move that fails midway never records the new release as installed.
        files::writeAtomically(folder / markerName, markerText(artifact) + "\n", 0644);
    });
}

}  // namespace vellumar::kit
