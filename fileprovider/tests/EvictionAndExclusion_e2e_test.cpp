// vellumar-fileprovider mounted for real at the domain's folder, against vellumar-devserver: explicit eviction
// requests appended as the `vl` tool appends them, the cold-file sweep on a clock moved a week on (a file read
// since its fetch is not cold), and extended attributes of the mounted folder, the do-not-sync marker read back
// by getfattr.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <tuple>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"
#include "VellumarKit/Mirror/Recency.hpp"
#include "VellumarKit/Push/PushHints.hpp"
#include "devserver/testing/dev_server.hpp"
#include "fileprovider/tests/MountFixture.hpp"

using namespace mounttest;

namespace {

class EvictionAndExclusionE2E : public MountFixture {
protected:
    // Whether the second device, after a pass, has the file.
    bool otherHas(SyncEngine& engine, const std::string& name) {
        auto report = engine.runOnce();
        return !report.error && fs::exists(fs::symlink_status(other("me") / name));
    }
    // The system's downloaded copy of a file of the domain.
    fs::path stored(const std::string& path) const { return manager->systemFolder(domainId) / "contents" / path; }
    // The marker as getfattr reads it from the mounted folder, or none.
    static constexpr const char* marker_ = "user.com.apple.fileprovider.ignore#P";
    std::optional<std::string> marker(const fs::path& item) {
        auto read = run("getfattr", {"--only-values", "-n", marker_, item.string()});
        if (!read.succeeded()) return std::nullopt;
        return read.standardOutput;
    }
};

// Appends the lines to the namespace's request file under a lock on the file itself, as the `vl` tool does.
void request(const fs::path& file, const std::vector<std::string>& paths) {
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    for (const auto& path : paths) {
        const std::string line = R"({"path":")" + path + R"(","requestedAt":"2026-12-01T10:00:00Z"})" + "\n";
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

}  // namespace

TEST_F(EvictionAndExclusionE2E, ExplicitRequestsAreDrainedAndEvictOnlyBelowTheNamespace) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto served = start();
    auto me = device("me");
    shared(*me, "docs/a.txt", "evict me\n");
    shared(*me, "docs/b.txt", "keep me\n");
    for (const char* name : {"docs/a.txt", "docs/b.txt"}) EXPECT_FALSE(run("cat", {(folder / name).string()}).standardOutput.empty());
    ASSERT_TRUE(fs::exists(stored("docs/a.txt")));
    ASSERT_TRUE(fs::exists(stored("docs/b.txt")));
    // Files beside and above the mirror that requests climbing out of it would reach.
    writeBytes(layout.fileProvider() / "victim.txt", "outside\n");
    writeBytes(data / "victim.txt", "outside\n");

    const fs::path requests = layout.evictionRequests("me");
    request(requests, {"../../..", "../victim.txt", "../../victim.txt", "docs/../docs/b.txt", "/docs/b.txt",
                       "./docs/b.txt", "docs/a.txt", "docs/missing.txt"});
    manager->signalEnumerator(domainId, "@workingset");

    ASSERT_TRUE(eventually([&] { return !fs::exists(stored("docs/a.txt")); }))
        << "the requested file stays downloaded: " << readAll(layout.status("me"));
    EXPECT_TRUE(eventually([&] { return fs::file_size(requests) == 0; })) << readAll(requests);
    EXPECT_TRUE(fs::exists(stored("docs/b.txt"))) << "a request that is no plain path below the root evicted";
    EXPECT_EQ(readAll(layout.fileProvider() / "victim.txt"), "outside\n");
    EXPECT_EQ(readAll(data / "victim.txt"), "outside\n");
    const auto status = StatusFile::load(layout.status("me"));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->evictionErrors.empty());
    // The placeholder is listed still and downloaded again when read.
    EXPECT_EQ(run("cat", {(folder / "docs" / "a.txt").string()}).standardOutput, "evict me\n");
    EXPECT_TRUE(fs::exists(stored("docs/a.txt")));

    // A file written here and not yet on the server is not evicted: the request fails with unsynced edits.
    server.control("POST", "faults", {{"path", "/v1/sync/me/commits"}, {"status", 503}, {"times", 100000}});
    writeBytes(temp / "draft.txt", "draft\n");
    ASSERT_TRUE(run("cp", {(temp / "draft.txt").string(), (folder / "draft.txt").string()}).succeeded());
    request(requests, {"draft.txt"});
    manager->signalEnumerator(domainId, "@workingset");
    EXPECT_TRUE(eventually([&] {
        auto now = StatusFile::load(layout.status("me"));
        return now && !now->evictionErrors.empty() && now->evictionErrors.back().path == "draft.txt";
    }));
    EXPECT_EQ(StatusFile::load(layout.status("me"))->evictionErrors.back().code, "unsyncedEdits");
    EXPECT_EQ(readAll(folder / "draft.txt"), "draft\n");
}

TEST_F(EvictionAndExclusionE2E, ColdSweepEvictsALargeFileUntouchedForAWeek) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    const std::string big(Recency::threshold + 1, 'v');
    {
        auto served = start();
        auto me = device("me");
        shared(*me, "big.bin", big);
        shared(*me, "small.txt", "small\n");
        EXPECT_EQ(run("cat", {(folder / "small.txt").string()}).standardOutput, "small\n");
        EXPECT_TRUE(run("cmp", {(folder / "big.bin").string(), (other("me") / "big.bin").string()}).succeeded());
        // The fetch is recorded, and the sweep it is due for keeps the file, used a moment ago.
        EXPECT_TRUE(eventually([&] {
            auto table = Recency::load(layout.recency());
            return table.lastTouched.size() == 1 && table.lastSweep;
        }));
        EXPECT_TRUE(fs::exists(stored("big.bin")));
        // The mirror's copy of the fetch goes after the next pass; the system's stays.
        EXPECT_TRUE(eventually([&] { return !fs::exists(layout.mirror("me") / "big.bin"); }));
        EXPECT_EQ(served->stop().exitCode, 0);
    }
    // Eight days later, nobody having touched it, the sweep at the first wake evicts it; the small file stays.
    environment["VL_COLD_CLOCK_OFFSET"] = std::to_string(8 * 86400);
    auto served = start();
    EXPECT_TRUE(eventually([&] { return !fs::exists(stored("big.bin")); })) << "the cold file stays downloaded";
    EXPECT_TRUE(fs::exists(stored("small.txt")));
    EXPECT_TRUE(eventually([&] {
        auto status = StatusFile::load(layout.status("me"));
        return status && status->cold && status->cold->evicted == 1;
    }));
    // Read again, it is downloaded again.
    EXPECT_TRUE(run("cmp", {(folder / "big.bin").string(), (other("me") / "big.bin").string()}).succeeded());
    EXPECT_TRUE(fs::exists(stored("big.bin")));
}

TEST_F(EvictionAndExclusionE2E, AFileReadSinceItsFetchIsNotCold) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    const std::string big(Recency::threshold + 1, 'r');
    std::string id;
    Recency::Date fetchedAt;
    {
        auto served = start();
        auto me = device("me");
        shared(*me, "read.bin", big);
        ASSERT_TRUE(eventually([&] { return Recency::load(layout.recency()).lastTouched.size() == 1; }))
            << readAll(layout.recency());
        std::tie(id, fetchedAt) = *Recency::load(layout.recency()).lastTouched.begin();
        EXPECT_EQ(served->stop().exitCode, 0);
    }
    // Six days on the file, downloaded still, is read again: that use is what the sweeps go by.
    environment["VL_COLD_CLOCK_OFFSET"] = std::to_string(6 * 86400);
    {
        auto served = start();
        EXPECT_TRUE(run("cmp", {(folder / "read.bin").string(), (other("me") / "read.bin").string()}).succeeded());
        EXPECT_TRUE(eventually([&] {
            auto table = Recency::load(layout.recency());
            return table.lastTouched.contains(id) && table.lastTouched.at(id) > fetchedAt + std::chrono::hours(5 * 24);
        })) << "the read of a downloaded file is not recorded as its last use: " << readAll(layout.recency());
        EXPECT_EQ(served->stop().exitCode, 0);
    }
    // Eight days after the fetch and two after the read, the sweep keeps it.
    environment["VL_COLD_CLOCK_OFFSET"] = std::to_string(8 * 86400);
    auto served = start();
    ASSERT_TRUE(eventually([&] {
        auto swept = Recency::load(layout.recency()).lastSweep;
        return swept && *swept > fetchedAt + std::chrono::hours(7 * 24);
    })) << "no sweep ran";
    EXPECT_TRUE(fs::exists(stored("read.bin"))) << "a file read two days ago was evicted as cold";
}

TEST_F(EvictionAndExclusionE2E, AttributesAndMarkedFoldersStayOnThisMachine) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto me = device("me");
    {
        auto served = start();
        // A folder recorded as stamped and made in the mount keeps the marker set on it, and its content stays
        // here (the application's recovery of removed locations does this; its own test runs the app).
        Exclusion(layout.exclusions("me")).record("credentials", Exclusion::Reason::stamped, std::chrono::system_clock::now());
        ASSERT_TRUE(run("mkdir", {(folder / "credentials").string()}).succeeded());
        ASSERT_TRUE(run("setfattr", {"-n", marker_, "-v", "1", (folder / "credentials").string()}).succeeded());
        writeBytes(temp / "key", "secret\n");
        ASSERT_TRUE(run("cp", {(temp / "key").string(), (folder / "credentials" / "key").string()}).succeeded());
        EXPECT_EQ(marker(folder / "credentials"), "1");
        EXPECT_EQ(readAll(folder / "credentials" / "key"), "secret\n");

        // The user namespace is kept for any item; other namespaces take nothing.
        writeBytes(temp / "plain.txt", "plain\n");
        ASSERT_TRUE(run("cp", {(temp / "plain.txt").string(), (folder / "plain.txt").string()}).succeeded());
        EXPECT_TRUE(run("setfattr", {"-n", "user.colour", "-v", "blue", (folder / "plain.txt").string()}).succeeded());
        EXPECT_EQ(run("getfattr", {"--only-values", "-n", "user.colour", (folder / "plain.txt").string()}).standardOutput, "blue");
        EXPECT_NE(run("getfattr", {"-d", (folder / "plain.txt").string()}).standardOutput.find("user.colour=\"blue\""),
                  std::string::npos);
        EXPECT_TRUE(run("setfattr", {"-x", "user.colour", (folder / "plain.txt").string()}).succeeded());
        EXPECT_FALSE(run("getfattr", {"-n", "user.colour", (folder / "plain.txt").string()}).succeeded());
        auto trusted = run("setfattr", {"-n", "trusted.colour", "-v", "red", (folder / "plain.txt").string()});
        EXPECT_FALSE(trusted.succeeded());
        EXPECT_NE(trusted.standardError.find("Operation not supported"), std::string::npos) << trusted.standardError;

        // A ".git" folder made in the mount stays here too, recorded for what it is.
        ASSERT_TRUE(run("mkdir", {"-p", (folder / "code" / ".git").string()}).succeeded());
        writeBytes(temp / "config", "[core]\n");
        ASSERT_TRUE(run("cp", {(temp / "config").string(), (folder / "code" / ".git" / "config").string()}).succeeded());

        // Once the plain file reached the other device, the engine has had its pass over everything made here.
        EXPECT_TRUE(eventually([&] { return otherHas(*me, "plain.txt"); }));
        EXPECT_TRUE(served->stop().exitCode == 0);
    }
    for (const char* name : {"credentials", "code/.git"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(layout.mirror("me") / name))) << name << " reached the mirror";
        EXPECT_FALSE(fs::exists(fs::symlink_status(other("me") / name))) << name << " reached the server";
    }
    Exclusion exclusions(layout.exclusions("me"));
    EXPECT_EQ(exclusions.covering("credentials")->reason, Exclusion::Reason::stamped);
    EXPECT_EQ(exclusions.covering("code/.git")->reason, Exclusion::Reason::gitDir);

    // After a restart the items are still shown here with their marker, and still only here.
    auto served = start();
    EXPECT_EQ(readAll(folder / "credentials" / "key"), "secret\n");
    EXPECT_EQ(marker(folder / "credentials"), "1");
    EXPECT_EQ(readAll(folder / "code" / ".git" / "config"), "[core]\n");
    hint();
    EXPECT_TRUE(otherHas(*me, "plain.txt"));
    EXPECT_FALSE(fs::exists(other("me") / "credentials"));
    EXPECT_TRUE(Exclusion(layout.exclusions("me")).covers("credentials"));
}
