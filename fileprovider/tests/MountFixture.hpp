#pragma once
// vellumar-fileprovider mounted for real at the domain's folder, against vellumar-devserver: an account with
// the organisation "acme", a second device of the account committing, and the user's file commands run as
// separate processes in the mounted folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Push/PushHints.hpp"
#include "devserver/testing/dev_server.hpp"

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
namespace process = platform::process;
using namespace vellumar::kit;

namespace mounttest {

inline const std::string domainId = "VL-Vellumar";

inline bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline bool isMountPoint(const fs::path& folder) {
    struct stat self {}, parent {};
    if (::stat(folder.c_str(), &self) != 0 || ::stat(folder.parent_path().c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev;
}

inline std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// A server process of the domain; at destruction it is stopped (killed when it does not stop) and anything
// it left mounted is unmounted lazily.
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
    ~Server() {
        if (thread_.joinable()) {
            ::kill(pid_, SIGTERM);
            thread_.join();
        }
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "server (exit %d, signal %d) output:\n%s\n", result_.exitCode, result_.signal, result_.standardError.c_str());
        if (isMountPoint(folder_)) {
            process::Options unmount;
            unmount.executable = "fusermount3";
            unmount.arguments = {"-u", "-z", folder_.string()};
            process::run(unmount);
        }
    }
    // Sends the signal and waits for the exit.
    process::Result stop(int sig = SIGTERM) {
        ::kill(pid_, sig);
        thread_.join();
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "server (exit %d, signal %d) output:\n%s\n", result_.exitCode, result_.signal, result_.standardError.c_str());
        return result_;
    }
    bool running() const { return ::kill(pid_, 0) == 0 && !child_->exited(); }

private:
    fs::path folder_;
    std::optional<process::Child> child_;
    pid_t pid_ = -1;
    std::thread thread_;
    process::Result result_;
};

class MountFixture : public ::testing::Test {
protected:
    MountFixture() {
        server.create_org("acme");
        server.set_access("acme", account.sub, "write");
        fs::create_directories(home);
        CredentialsStore(layout.credentials()).save({account.credential, server.url(), account.sub, account.email});
        fs::create_directories(layout.fileProvider());
        std::ofstream(layout.orgs()) << R"({"orgs":[{"slug":"acme"}]})";
        fp::DomainManager::Options options;
        options.data = data;
        options.home = home;
        manager.emplace(std::move(options));
        manager->add({domainId, "Vellumar", true});  // no host recorded: the tests start the server
        environment = process::currentEnvironment();
        environment["HOME"] = home.string();
        environment["XDG_DATA_HOME"] = (temp / "xdg").string();
    }
    // Whatever a failing test left mounted (a killed server's mount included) is unmounted.
    ~MountFixture() override {
        if (!fs::exists("/dev/fuse")) return;
        process::Options unmount;
        unmount.executable = "fusermount3";
        unmount.arguments = {"-u", "-z", folder.string()};
        process::run(unmount);
    }

    std::unique_ptr<Server> start() {
        auto started = std::make_unique<Server>(environment, folder);
        EXPECT_TRUE(eventually([&] { return isMountPoint(folder); })) << "the domain was never mounted";
        return started;
    }
    // A second device of the account, committing in the namespace.
    SyncEngine::Ptr device(const std::string& ns) {
        return SyncEngine::open(server.url(), account.credential, other(ns), temp / ("other-state-" + ns), ns,
                                "Tester", "other", false, std::nullopt);
    }
    fs::path other(const std::string& ns) const { return temp / ("other-" + ns); }
    void commit(SyncEngine& engine) {
        auto report = engine.runOnce();
        ASSERT_FALSE(report.error) << *report.error;
    }
    // Writes the hint files of both namespaces and signals the server.
    void hint() {
        PushHints hints(layout);
        for (const std::string ns : {"me", "acme"}) {
            auto reply = server.get("/v1/sync/" + ns + "/status", server.access_token(account.credential));
            hints.write(ns, reply.json_body()["lastSeq"].get<std::uint64_t>(), std::chrono::system_clock::now());
        }
        manager->signalEnumerator(domainId, "@workingset");
    }
    process::Result run(const std::string& program, std::vector<std::string> arguments) {
        process::Options options;
        options.executable = program;
        options.arguments = std::move(arguments);
        options.environment = environment;
        options.timeLimit = process::Seconds(120);
        return process::run(options);
    }
    // A file the second device commits, once the mount shows it with its bytes.
    void shared(SyncEngine& engine, const std::string& name, const std::string& bytes) {
        writeBytes(other("me") / name, bytes);
        commit(engine);
        hint();
        EXPECT_TRUE(eventually([&] { return run("cat", {(folder / name).string()}).standardOutput == bytes; }));
    }
    // The second device's file id of the file at the path.
    static std::optional<std::string> fileIdOf(SyncEngine& engine, const std::string& path) {
        for (const auto& item : engine.listAll()) {
            if (item.path == path) return item.fileId;
        }
        return std::nullopt;
    }
    // Where the system shows the item, or none while it does not know it.
    std::optional<fs::path> shown(const fp::ItemIdentifier& identifier) {
        try {
            return manager->userVisibleURL(domainId, identifier);
        } catch (const fp::ProviderError&) {
            return std::nullopt;
        }
    }
    // The second device's view after a pass: whether the file is there with these bytes.
    bool otherSees(SyncEngine& engine, const std::string& ns, const std::string& name,
                   const std::optional<std::string>& bytes) {
        auto report = engine.runOnce();
        if (report.error) return false;
        const fs::path file = other(ns) / name;
        if (!bytes) return !fs::exists(file);
        return fs::exists(file) && readAll(file) == *bytes;
    }

    devserver::testing::DevServer server;
    devserver::testing::Account account = server.create_account();
    TempFolder temp;
    fs::path home = temp / "home";
    fs::path data = temp / "xdg" / "Vellumar";
    AppGroupLayout layout{data};
    std::optional<fp::DomainManager> manager;
    fs::path folder = home / "CloudStorage" / "Vellumar-Vellumar";
    process::Environment environment;
};

}  // namespace mounttest
