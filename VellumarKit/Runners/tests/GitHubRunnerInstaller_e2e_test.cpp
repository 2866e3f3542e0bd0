// The installer against vellumar-devserver on loopback, with real tar and real files in a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Account/tests/AccountTasks.hpp"
#include "VellumarKit/Runners/GitHubRunnerInstaller.hpp"
#include "VellumarKit/Runners/MacOSRunnerSpec.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using devserver::testing::DevServer;
using devserver::testing::json;
namespace fs = std::filesystem;
using platform::dispatch::QoS;
using platform::dispatch::SystemDispatcher;

namespace {

// The tests use this one path to publish the package, to build the artifact's address and to count
// downloads, so a change here keeps all three in step.
const std::string releasePath = "/actions/runner/releases/download/v2.339.1/actions-runner-linux-x64-2.339.1.tar.gz";

// A file that can't be opened gives an empty string instead of an error, so a missing marker shows
// up as a failed text comparison.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ASSERT_EQ needs a void function and leaves only this one: after a failed command the test is
// marked failed, but the caller carries on.
void run(const std::string& executable, const std::vector<std::string>& arguments) {
    platform::process::Options o;
    o.executable = executable;
    o.arguments = arguments;
    auto r = platform::process::run(o);
    ASSERT_EQ(r.exitCode, 0) << executable << ": " << r.standardError;
}

// The mask keeps the setuid, setgid and sticky bits along with the permissions, so comparing with
// 0700 also fails when one of those is set. If stat fails, the zeroed struct gives 0.
unsigned mode(const fs::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A home with the runners folder, the server with the stand-in release published, and the artifact for it.
struct Installation {
    // Members are initialised in the order they are declared, so home has to stay above runners
    // and folder, which are computed from it.
    TempFolder home;
    DevServer server;
    std::string package = readAll(VL_RUNNER_PACKAGE);
    PinnedRunnerArtifact artifact;
    fs::path runners = home.path() / ".vl" / "runners";
    fs::path folder = MacOSRunnerSpec::binDirectory(runners);
    std::mutex mutex;
    std::vector<std::string> statuses;

    // Only the address and the digest of the pinned artifact are replaced. Its version and
    // architecture stay, which is why the marker is expected to read 2.339.1-x64. A test that
    // publishes other bytes must also set artifact.sha256, or the install stops at the checksum.
    Installation() {
        server.publish_file(releasePath, package);
        artifact = PinnedRunnerArtifact::macOS(RunnerArch::x64);
        artifact.url = server.url() + releasePath;
        artifact.sha256 = GitHubRunnerInstaller::sha256Hex(VL_RUNNER_PACKAGE);
    }

    // Returns once the install has ended and lets its exception through, which failure() relies
    // on. Each call gets a new agent unless the caller passes one.
    void install(std::shared_ptr<platform::net::Agent> agent = std::make_shared<platform::net::Agent>()) {
        await(GitHubRunnerInstaller::ensureInstalled(
            folder, artifact, std::move(agent),
            [this](const std::string& text) {
                // The lock covers callbacks arriving from the queue's threads. The tests read
                // statuses without it, but only after the install has finished.
                std::lock_guard lock(mutex);
                statuses.push_back(text);
            },
            SystemDispatcher::shared().global(QoS::utility)));
    }
    // The failure's text; a test failure when the install succeeds.
    std::string failure() {
        try {
            install();
        } catch (const std::exception& e) {
            // Only exceptions derived from std::exception are turned into text; another type would
            // escape and fail the test by itself.
            return e.what();
        }
        ADD_FAILURE() << "installed";
        return {};
    }

    // Everything in the runners folder's macos/ but the lock file and the installation folder.
    std::vector<std::string> leftovers() const {
        // The iterator throws if the parent folder doesn't exist, so this presumes that the
        // installer got as far as creating it, even in a run that failed.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.parent_path())) {
            std::string name = entry.path().filename().string();
            if (name != "bin" && name != ".bin.lock") names.push_back(name);
        }
        return names;
    }
    // The bin folder itself may exist after a failure. What must be absent is run.sh and the
    // marker, the pair that makes an installation count as complete, and any stray entry beside
    // bin.
    bool installedNothing() const {
        return !fs::exists(folder / "run.sh") && !fs::exists(folder / GitHubRunnerInstaller::markerName) &&
               leftovers().empty();
    }
};

// A gzip tarball made by real tar from `commands` run in `work` (each a tar argument list).
std::string makeTarball(const fs::path& work, const std::vector<std::vector<std::string>>& appends) {
    // Members end up in the archive in the order of the argument lists. That lets a test store the
    // same name first as a link or a file and then as a folder's path, which a single tree on disk
    // could not hold.
    fs::path tarFile = work / "package.tar";
    for (const auto& arguments : appends) {
        // With -r tar appends, creating the archive on the first round. It can't append to a
        // compressed archive, so gzip has to wait until the loop is done.
        std::vector<std::string> args{"-r", "-f", tarFile.string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        run("/usr/bin/tar", args);
    }
    // gzip replaces package.tar with package.tar.gz, and -n leaves the name and time out of its
    // header. The file stays on disk because callers hash it for the artifact's digest.
    run("/usr/bin/gzip", {"-n", "-f", tarFile.string()});
    return readAll(work / "package.tar.gz");
}

}  // namespace

TEST(GitHubRunnerInstaller, InstallsTheStandInOnceWithItsProgressTexts) {
    Installation in;
    in.install();
    EXPECT_EQ(in.statuses, (std::vector<std::string>{"Downloading actions/runner v2.339.1…",
                                                     "Verifying actions/runner checksum…", "Extracting actions/runner…"}));
    EXPECT_EQ(readAll(in.folder / ".vl-runner-version"), "2.339.1-x64\n");
    EXPECT_TRUE(fs::exists(in.folder / "run.sh"));
    EXPECT_TRUE(fs::exists(in.folder / "config.sh"));
    EXPECT_EQ(mode(in.folder), 0700u);
    EXPECT_EQ(mode(in.folder.parent_path()), 0700u);
    EXPECT_TRUE(in.leftovers().empty());
    EXPECT_EQ(in.server.get_count(releasePath), 1);

    // Cleared so that a text from the second install would be seen. That install should find
    // run.sh and a matching marker and return without a status or a request, leaving the count at
    // 1.
    in.statuses.clear();
    in.install();
    EXPECT_TRUE(in.statuses.empty());
    EXPECT_EQ(in.server.get_count(releasePath), 1);
}

TEST(GitHubRunnerInstaller, AnUpperCaseDigestMatchesAndAReinstallKeepsTheRegistration) {
    Installation in;
    // An older installation is set up by hand: its marker names 2.338.0, so the installer can't
    // take it as current and has to unpack into a folder that already holds a registration.
    fs::create_directories(in.folder);
    std::ofstream(in.folder / ".runner") << "registered\n";
    std::ofstream(in.folder / ".vl-runner-version") << "2.338.0-x64\n";
    // sha256Hex gives lower-case digits, so the install passes only if the digests are compared
    // without regard to case.
    std::transform(in.artifact.sha256.begin(), in.artifact.sha256.end(), in.artifact.sha256.begin(), ::toupper);
    in.install();
    EXPECT_EQ(readAll(in.folder / ".vl-runner-version"), "2.339.1-x64\n");
    EXPECT_EQ(readAll(in.folder / ".runner"), "registered\n");
    EXPECT_TRUE(fs::exists(in.folder / "run.sh"));
}

TEST(GitHubRunnerInstaller, DownloadFailuresLeaveNothingBehind) {
    {
        Installation in;
        in.artifact.url = in.server.url() + "/actions/runner/missing.tar.gz";
        EXPECT_EQ(in.failure(), "Could not download actions/runner (HTTP 404).");
        EXPECT_TRUE(in.installedNothing());
    }
    {
        Installation in;
        std::string tampered = in.package;
        // Flipping one bit in the middle keeps the size the same, so only the digest can reveal
        // the change.
        tampered[tampered.size() / 2] ^= 1;
        in.server.publish_file(releasePath, tampered);
        TempFolder tmp;
        std::ofstream(tmp / "tampered", std::ios::binary) << tampered;
        // The message quotes the first 12 digits of both digests, so the test hashes the altered
        // bytes itself to know what the second one must be.
        std::string actual = GitHubRunnerInstaller::sha256Hex(tmp / "tampered");
        EXPECT_EQ(in.failure(), "actions/runner SHA-256 mismatch (expected " + in.artifact.sha256.substr(0, 12) + "…, got " +
                                    actual.substr(0, 12) + "…).");
        EXPECT_TRUE(in.installedNothing());
    }
}

TEST(GitHubRunnerInstaller, RedirectsAreFollowedButNotForever) {
    Installation in;
    const std::string start = "/releases/latest/runner.tar.gz";
    // A fault without a status answers 302, as the loop below shows. The chain covers both forms
    // of location: a 302 with a full address to /hop, then a 301 with just a path to the release.
    in.server.control("POST", "faults", {{"method", "GET"}, {"path", start}, {"location", in.server.url() + "/hop"}, {"times", 1}});
    in.server.control("POST", "faults", {{"method", "GET"}, {"path", "/hop"}, {"status", 301}, {"location", releasePath}, {"times", 1}});
    in.artifact.url = in.server.url() + start;
    in.install();
    EXPECT_EQ(readAll(in.folder / ".vl-runner-version"), "2.339.1-x64\n");
    EXPECT_EQ(in.server.get_count(releasePath), 1);

    Installation looping;
    // 100 answers are far more than the installer should ask for, so it is the installer's own
    // limit that ends the loop and not the server running out of faults.
    looping.server.control("POST", "faults", {{"method", "GET"}, {"path", "/loop"}, {"location", "/loop"}, {"times", 100}});
    looping.artifact.url = looping.server.url() + "/loop";
    EXPECT_EQ(looping.failure(), "Could not download actions/runner (HTTP 302).");
    EXPECT_EQ(looping.server.get_count("/loop"), 6);  // the first answer and five redirects followed
    EXPECT_TRUE(looping.installedNothing());

    Installation elsewhere;
    // A redirect to a scheme other than HTTP is not followed; the 302 itself becomes the error.
    elsewhere.server.control("POST", "faults", {{"method", "GET"}, {"path", "/away"}, {"location", "ftp://example.test/x"}});
    elsewhere.artifact.url = elsewhere.server.url() + "/away";
    EXPECT_EQ(elsewhere.failure(), "Could not download actions/runner (HTTP 302).");
}

TEST(GitHubRunnerInstaller, PackagesThatReachOutsideAreRefusedBeforeAnythingIsWritten) {
    TempFolder work;
    fs::path outside = work / "outside";
    fs::create_directories(outside);
    // The package's bytes; its file is <name>/package.tar.gz.
    auto tarballOf = [&](const std::string& name, const std::function<std::vector<std::vector<std::string>>(const fs::path&)>& build) {
        fs::path dir = work / name;
        fs::create_directories(dir / "src");
        return makeTarball(dir, build(dir));
    };
    struct Case {
        std::string name;  // also the folder of its package
        std::string package;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({"parent", tarballOf("parent", [&](const fs::path& dir) {
                         std::ofstream(dir / "x") << "x";
                         // -P stops tar from stripping the leading "../" when it stores the name.
                         // From src that name leads to the x just written in the package's own
                         // folder.
                         return std::vector<std::vector<std::string>>{{"-C", (dir / "src").string(), "-P", "../x"}};
                     }),
                     "Could not extract actions/runner: the package has a member outside its folder: ../x"});
    cases.push_back({"absolute", tarballOf("absolute", [&](const fs::path& dir) {
                         std::ofstream(dir / "x") << "x";
                         // Here -P keeps the leading slash, so the member is stored under its full
                         // path and the expected message has to contain that path.
                         return std::vector<std::vector<std::string>>{{"-P", (dir / "x").string()}};
                     }),
                     "Could not extract actions/runner: the package has a member outside its folder: " +
                         (work / "absolute" / "x").string()});
    // The archive holds evil as a link to the outside folder, followed by a regular file
    // evil/pwned. Unpacked in that order without a check, the file would be written through the
    // link into outside.
    cases.push_back({"link", tarballOf("link", [&](const fs::path& dir) {
                         fs::create_symlink(outside, dir / "src" / "evil");
                         fs::create_directories(dir / "real" / "evil");
                         std::ofstream(dir / "real" / "evil" / "pwned") << "x";
                         return std::vector<std::vector<std::string>>{{"-C", (dir / "src").string(), "evil"},
                                                                      {"-C", (dir / "real").string(), "evil/pwned"}};
                     }),
                     "Could not extract actions/runner: the package has a link leading out of its folder: evil"});
    cases.push_back({"relative", tarballOf("relative", [&](const fs::path& dir) {
                         // Relative to src, the first ".." is the package's folder and the second
                         // is work, so the link ends at work/outside without an absolute target.
                         fs::create_symlink("../../outside", dir / "src" / "up");
                         return std::vector<std::vector<std::string>>{{"-C", (dir / "src").string(), "up"}};
                     }),
                     "Could not extract actions/runner: the package has a link leading out of its folder: up"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation in;
        in.server.publish_file(releasePath, c.package);
        // The digest is that of the crafted package, so the download passes the checksum and the
        // refusal has to come from the check of the members.
        in.artifact.sha256 = GitHubRunnerInstaller::sha256Hex(work / c.name / "package.tar.gz");
        EXPECT_EQ(in.failure(), c.text);
        EXPECT_TRUE(in.installedNothing());
        EXPECT_TRUE(fs::is_empty(outside));
        // installedNothing() looks inside macos/; this looks one level higher, where a "../"
        // member could also land.
        EXPECT_FALSE(fs::exists(in.home.path() / ".vl" / "runners" / "x"));
    }
}

TEST(GitHubRunnerInstaller, TarFailuresAreReportedWithTarsOwnWordsWithoutHanging) {
    {
        Installation in;
        std::string garbage = "this is not a tarball\n";
        in.server.publish_file(releasePath, garbage);
        TempFolder tmp;
        std::ofstream(tmp / "garbage") << garbage;
        // With a matching digest the garbage gets past the checksum and reaches tar, whose own
        // message is what this case is about.
        in.artifact.sha256 = GitHubRunnerInstaller::sha256Hex(tmp / "garbage");
        std::string failure = in.failure();
        EXPECT_EQ(failure.rfind("Could not extract actions/runner: ", 0), 0u) << failure;
        EXPECT_NE(failure.find("not in gzip format"), std::string::npos) << failure;
        // tar ends its message with a newline, which must be trimmed from the error text.
        EXPECT_NE(failure.back(), '\n');
        EXPECT_TRUE(in.installedNothing());
    }
    {
        // A file "f", then 20,000 members below it: each fails, and tar says so far beyond a pipe's size.
        TempFolder work;
        fs::create_directories(work / "a");
        std::ofstream(work / "a" / "f") << "file";
        fs::create_directories(work / "b" / "f");
        std::ofstream list(work / "list");
        for (int i = 0; i < 20000; ++i) {
            std::ofstream(work / "b" / "f" / std::to_string(i));
            list << "f/" << i << "\n";
        }
        // Closing flushes the names to disk; tar would otherwise read a list cut short.
        list.close();
        // The first append stores f as a file, the second stores f/0 to f/19999. Since f is
        // already a file when they are unpacked, none of them can be created.
        std::string package = makeTarball(work.path(), {{"-C", (work / "a").string(), "f"},
                                                 {"-C", (work / "b").string(), "--no-recursion", "-T", (work / "list").string()}});
        Installation in;
        in.server.publish_file(releasePath, package);
        in.artifact.sha256 = GitHubRunnerInstaller::sha256Hex(work / "package.tar.gz");
        std::string failure = in.failure();
        EXPECT_EQ(failure.rfind("Could not extract actions/runner: ", 0), 0u) << failure.substr(0, 200);
        // 65536 bytes is the usual capacity of a Linux pipe. Text beyond that shows that tar's
        // errors were read while it ran; otherwise tar would block on the full pipe and the
        // install would hang.
        EXPECT_GT(failure.size(), 65536u);
        EXPECT_TRUE(in.installedNothing());
    }
}

TEST(GitHubRunnerInstaller, TwoInstallsAtOnceDownloadAndUnpackOnce) {
    Installation in;
    auto queue = SystemDispatcher::shared().global(QoS::utility);
    auto report = [&](const std::string& text) {
        std::lock_guard lock(in.mutex);
        in.statuses.push_back(text);
    };
    // Both installs share the folder, the queue and the status list, but each has its own agent,
    // so the single download can't come from a shared connection or cache. The later one has to
    // wait and then find the finished installation.
    auto first = platform::dispatch::spawn(queue, GitHubRunnerInstaller::ensureInstalled(
                                                      in.folder, in.artifact, std::make_shared<platform::net::Agent>(), report, queue));
    auto second = platform::dispatch::spawn(queue, GitHubRunnerInstaller::ensureInstalled(
                                                       in.folder, in.artifact, std::make_shared<platform::net::Agent>(), report, queue));
    // Both results are collected before statuses is read, since either install may still be adding
    // to it until then.
    EXPECT_NO_THROW(first.get());
    EXPECT_NO_THROW(second.get());
    EXPECT_EQ(in.server.get_count(releasePath), 1);
    EXPECT_EQ(std::count(in.statuses.begin(), in.statuses.end(), "Extracting actions/runner…"), 1);
    EXPECT_EQ(readAll(in.folder / ".vl-runner-version"), "2.339.1-x64\n");
}
