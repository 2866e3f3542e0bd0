// vellumar-fileprovider mounted for real at the domain's folder, against vellumar-devserver: explicit eviction
// requests appended as the `vl` tool appends them, the cold-file sweep on a clock moved a week on, and the
// recovery move-back of items left in a removed location's folder into the mounted folder, with the
// do-not-sync marker read back by getfattr.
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

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"
#include "VellumarKit/Mirror/Recency.hpp"
#include "VellumarKit/Mirror/RecoveryMoveBack.hpp"
#include "VellumarKit/Push/PushHints.hpp"
#include "devserver/testing/dev_server.hpp"

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
namespace process = platform::process;
using namespace vellumar::kit;

namespace {

const std::string domainId = "VL-Vellumar";

bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool isMountPoint(const fs::path& folder) {
    struct stat self {}, parent {};
    if (::stat(folder.c_str(), &self) != 0 || ::stat(folder.parent_path().c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev;
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

void unmount(const fs::path& folder) {
    process::Options options;
    options.executable = "fusermount3";
    options.arguments = {"-u", "-z", folder.string()};
    process::run(options);
}

// A server process of the domain, stopped at destruction; its output is shown when the test failed.
class Server {
public:
    Server(const process::Environment& environment, fs::path folder) : folder_(std::move(folder)) {
        process::Options options;
        options.executable = VL_FILEPROVIDER;
        options.arguments = {"--domain", domainId};
        options.environment = environment;
        options.timeLimit = process::Seconds(300);
        child_.emplace(process::Child::spawn(options));
        pid_ = child_->pid();
        thread_ = std::thread([this, options] { result_ = child_->communicate(std::nullopt, options); });
    }
    ~Server() { stop(); }
    process::Result stop() {
        if (thread_.joinable()) {
            ::kill(pid_, SIGTERM);
            thread_.join();
            if (::testing::Test::HasFailure()) std::fprintf(stderr, "server output:\n%s\n", result_.standardError.c_str());
        }
        if (isMountPoint(folder_)) unmount(folder_);
        return result_;
    }

private:
    fs::path folder_;
    std::optional<process::Child> child_;
    pid_t pid_ = -1;
    std::thread thread_;
    process::Result result_;
};

class EvictionAndExclusionE2E : public ::testing::Test {
protected:
    EvictionAndExclusionE2E() {
        fs::create_directories(home);
        CredentialsStore(layout.credentials()).save({account.credential, server.url(), account.sub, account.email});
        fs::create_directories(layout.fileProvider());
        std::ofstream(layout.orgs()) << R"({"orgs":[]})";
        fp::DomainManager::Options options;
        options.data = data;
        options.home = home;
        manager.emplace(std::move(options));
        manager->add({domainId, "Vellumar", true});
        environment = process::currentEnvironment();
        environment["HOME"] = home.string();
        environment["XDG_DATA_HOME"] = (temp / "xdg").string();
    }
    ~EvictionAndExclusionE2E() override {
        if (fs::exists("/dev/fuse")) unmount(folder);
    }

    std::unique_ptr<Server> start() {
        auto started = std::make_unique<Server>(environment, folder);
        EXPECT_TRUE(eventually([&] { return isMountPoint(folder); })) << "the domain was never mounted";
        return started;
    }
    process::Result run(const std::string& program, std::vector<std::string> arguments) {
        process::Options options;
        options.executable = program;
        options.arguments = std::move(arguments);
        options.environment = environment;
        options.timeLimit = process::Seconds(120);
        return process::run(options);
    }
    // A second device of the account in "me".
    SyncEngine::Ptr device() {
        return SyncEngine::open(server.url(), account.credential, other, temp / "other-state", "me", "Tester", "other",
                                false, std::nullopt);
    }
    // The second device commits the file; the mount shows it once the server's change is hinted.
    void shared(SyncEngine& engine, const std::string& name, const std::string& bytes) {
        writeBytes(other / name, bytes);
        auto report = engine.runOnce();
        ASSERT_FALSE(report.error) << *report.error;
        hint();
        EXPECT_TRUE(eventually([&] {
            std::error_code error;
            return fs::file_size(folder / name, error) == bytes.size();
        })) << name;
    }
    void hint() {
        auto reply = server.get("/v1/sync/me/status", server.access_token(account.credential));
        PushHints(layout).write("me", reply.json_body()["lastSeq"].get<std::uint64_t>(), std::chrono::system_clock::now());
        manager->signalEnumerator(domainId, "@workingset");
    }
    // Whether the second device, after a pass, has the file.
    bool otherHas(SyncEngine& engine, const std::string& name) {
        auto report = engine.runOnce();
        return !report.error && fs::exists(fs::symlink_status(other / name));
    }
    // The system's downloaded copy of a file of the domain.
    fs::path stored(const std::string& path) const { return manager->systemFolder(domainId) / "contents" / path; }
    // The marker as getfattr reads it from the mounted folder, or none.
    std::optional<std::string> marker(const fs::path& item) {
        auto read = run("getfattr", {"--only-values", "-n", RecoveryMoveBack::marker, item.string()});
        if (!read.succeeded()) return std::nullopt;
        return read.standardOutput;
    }

    devserver::testing::DevServer server;
    devserver::testing::Account account = server.create_account();
    TempFolder temp;
    fs::path home = temp / "home";
    fs::path data = temp / "xdg" / "Vellumar";
    AppGroupLayout layout{data};
    std::optional<fp::DomainManager> manager;
    fs::path folder = home / "CloudStorage" / "Vellumar-Vellumar";
    fs::path other = temp / "other";
    process::Environment environment;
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
    auto me = device();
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
        auto me = device();
        shared(*me, "big.bin", big);
        shared(*me, "small.txt", "small\n");
        EXPECT_EQ(run("cat", {(folder / "small.txt").string()}).standardOutput, "small\n");
        EXPECT_TRUE(run("cmp", {(folder / "big.bin").string(), (other / "big.bin").string()}).succeeded());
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
    EXPECT_TRUE(run("cmp", {(folder / "big.bin").string(), (other / "big.bin").string()}).succeeded());
    EXPECT_TRUE(fs::exists(stored("big.bin")));
}

TEST_F(EvictionAndExclusionE2E, RecoveredItemsStayOnThisMachineWithTheMarker) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    const fs::path left = home / "CloudStorage" / "Vellumar-Vellumar (1)";
    writeBytes(left / "credentials" / "key", "secret\n");
    writeBytes(left / ".vl" / "session", "session\n");
    writeBytes(left / "docs" / "note.txt", "note\n");
    auto me = device();
    {
        auto served = start();
        const auto done = RecoveryMoveBack::run(left, "", folder, layout);
        ASSERT_EQ(done.moves.size(), 2u);
        EXPECT_EQ(done.moves[0].nsPath, ".vl/session");
        EXPECT_EQ(done.moves[1].nsPath, "credentials");
        EXPECT_EQ(done.leftovers, std::vector<std::string>{"docs"});
        EXPECT_FALSE(fs::exists(left / "credentials"));
        EXPECT_FALSE(fs::exists(left / ".vl" / "session"));
        for (const char* name : {"credentials", ".vl/session"}) EXPECT_EQ(marker(folder / name), "1") << name;
        EXPECT_EQ(readAll(folder / "credentials" / "key"), "secret\n");
        EXPECT_EQ(readAll(folder / ".vl" / "session"), "session\n");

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
        EXPECT_TRUE(fs::exists(other / ".vl")) << "the parent folder the move-back made is synced as any folder";
        EXPECT_TRUE(served->stop().exitCode == 0);
    }
    for (const char* name : {"credentials", ".vl/session", "code/.git"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(layout.mirror("me") / name))) << name << " reached the mirror";
        EXPECT_FALSE(fs::exists(fs::symlink_status(other / name))) << name << " reached the server";
    }
    Exclusion exclusions(layout.exclusions("me"));
    EXPECT_EQ(exclusions.covering("credentials")->reason, Exclusion::Reason::stamped);
    EXPECT_EQ(exclusions.covering(".vl/session")->reason, Exclusion::Reason::stamped);
    EXPECT_EQ(exclusions.covering("code/.git")->reason, Exclusion::Reason::gitDir);

    // After a restart the items are still shown here with their marker, and still only here.
    auto served = start();
    EXPECT_EQ(readAll(folder / "credentials" / "key"), "secret\n");
    EXPECT_EQ(marker(folder / "credentials"), "1");
    EXPECT_EQ(readAll(folder / "code" / ".git" / "config"), "[core]\n");
    hint();
    EXPECT_TRUE(otherHas(*me, "plain.txt"));
    EXPECT_FALSE(fs::exists(other / "credentials"));
    EXPECT_FALSE(fs::exists(other / ".vl" / "session"));
    EXPECT_TRUE(Exclusion(layout.exclusions("me")).covers("credentials"));
}
