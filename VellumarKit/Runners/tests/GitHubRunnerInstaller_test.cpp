/*
 * Checks the parts of the installer that need no server: the pinned artifacts, the test for an
 * existing installation, the file digest and the error texts. The installation and digest tests
 * work on real files in a temporary folder, and the digest is compared both with a fixed value and
 * with the sha256sum tool. Whole installs, which join these parts, are left to the end-to-end
 * tests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "Platform/Files/SharedFile.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Runners/GitHubRunnerInstaller.hpp"

using namespace vellumar::kit;
namespace fs = std::filesystem;

namespace {
// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read right away.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
}  // namespace

// macOS() gives Linux archives, and the architecture shows up in the file name as x64 or arm64.
TEST(GitHubRunnerInstaller, PinnedArtifactsNameTheLinuxReleaseOfTheirArchitecture) {
    auto x64 = PinnedRunnerArtifact::macOS(RunnerArch::x64);
    EXPECT_EQ(x64.version, "2.339.1");
    EXPECT_EQ(x64.url, "https://github.com/actions/runner/releases/download/v2.339.1/actions-runner-linux-x64-2.339.1.tar.gz");
    auto arm = PinnedRunnerArtifact::macOS(RunnerArch::arm64);
    EXPECT_EQ(arm.url, "https://github.com/actions/runner/releases/download/v2.339.1/actions-runner-linux-arm64-2.339.1.tar.gz");
    EXPECT_EQ(arm.arch, RunnerArch::arm64);
    EXPECT_EQ(x64.sha256.size(), 64u);
    EXPECT_NE(x64, arm);
}

TEST(GitHubRunnerInstaller, InstalledMeansRunShAndTheArtifactsMarker) {
    TempFolder tmp;
    auto arm = PinnedRunnerArtifact::macOS(RunnerArch::arm64);
    auto x64 = PinnedRunnerArtifact::macOS(RunnerArch::x64);
    struct Case {
        std::string name;
        bool runSh;
        // nullopt means that no marker file is written, which differs from a marker with the wrong
        // text.
        std::optional<std::string> marker;
        bool arm64, x64;
    };
    // An installation counts only for the artifact whose version and architecture the marker
    // names, and only with run.sh present. White space around the marker is ignored, so "
    // 2.339.1-x64 \r\n" still matches x64.
    for (const Case& c : std::vector<Case>{
             {"arm64 marker", true, "2.339.1-arm64\n", true, false},
             {"marker with spaces", true, "  2.339.1-x64 \r\n", false, true},
             {"no run.sh", false, "2.339.1-arm64\n", false, false},
             {"no marker", true, std::nullopt, false, false},
             {"other version", true, "2.338.0-arm64\n", false, false},
         }) {
        SCOPED_TRACE(c.name);
        fs::path folder = tmp / c.name;
        fs::create_directories(folder);
        if (c.runSh) writeFile(folder / "run.sh", "#!/bin/sh\n");
        if (c.marker) writeFile(folder / ".vl-runner-version", *c.marker);
        EXPECT_EQ(GitHubRunnerInstaller::isInstalled(folder, arm), c.arm64);
        EXPECT_EQ(GitHubRunnerInstaller::isInstalled(folder, x64), c.x64);
    }
    // A folder that doesn't exist is simply not installed; it raises no error.
    EXPECT_FALSE(GitHubRunnerInstaller::isInstalled(tmp / "missing", arm));
}

TEST(GitHubRunnerInstaller, Sha256ReadsWholeMebibytesUntilAnEmptyRead) {
    TempFolder tmp;
    std::string mebibyte(1 << 20, 'a');
    writeFile(tmp / "one", mebibyte);
    std::vector<ssize_t> reads;
    // Passes each read on to the system and notes its result, which makes the size and number of
    // reads visible to the test.
    auto reader = [&](int fd, void* buffer, std::size_t size) {
        ssize_t n = ::read(fd, buffer, size);
        reads.push_back(n);
        return n;
    };
    std::string digest = GitHubRunnerInstaller::sha256Hex(tmp / "one", reader);
    // The file fills the first read exactly, and a full read can't tell whether more follows. Only
    // the second read, returning 0, marks the end.
    EXPECT_EQ(reads, (std::vector<ssize_t>{1 << 20, 0}));
    EXPECT_EQ(digest, "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360");

    // 3 MiB of varied bytes against sha256sum.
    std::string bytes(3 << 20, '\0');
    // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random());
    writeFile(tmp / "three", bytes);
    platform::process::Options o;
    o.executable = "sha256sum";
    o.arguments = {(tmp / "three").string()};
    auto sum = platform::process::run(o);
    ASSERT_EQ(sum.exitCode, 0);
    // sha256sum prints the file's name after the digest, so only the first 64 characters are
    // compared.
    EXPECT_EQ(GitHubRunnerInstaller::sha256Hex(tmp / "three"), sum.standardOutput.substr(0, 64));

    EXPECT_THROW(GitHubRunnerInstaller::sha256Hex(tmp / "missing"), platform::files::FileError);
}

TEST(GitHubRunnerInstaller, DownloadErrorsDescribeThemselves) {
    EXPECT_STREQ(GitHubRunnerDownloadError::httpStatus(404).what(), "Could not download actions/runner (HTTP 404).");
    // Both digests are cut to 12 characters: 64 times "a" becomes twelve, and 0123456789abcdef
    // becomes 0123456789ab.
    EXPECT_STREQ(GitHubRunnerDownloadError::checksumMismatch(std::string(64, 'a'), "0123456789abcdef").what(),
                 "actions/runner SHA-256 mismatch (expected aaaaaaaaaaaa…, got 0123456789ab…).");
    EXPECT_STREQ(GitHubRunnerDownloadError::extractionFailed("tar: bad").what(), "Could not extract actions/runner: tar: bad");
    EXPECT_EQ(GitHubRunnerDownloadError::httpStatus(404), GitHubRunnerDownloadError::httpStatus(404));
    // Equality takes in the status as well as the kind of error, so 404 and 500 differ.
    EXPECT_FALSE(GitHubRunnerDownloadError::httpStatus(404) == GitHubRunnerDownloadError::httpStatus(500));
    EXPECT_EQ(GitHubRunnerDownloadError::checksumMismatch("a", "b").kind(), GitHubRunnerDownloadError::Case::checksumMismatch);
}
