#pragma once
// A private Docker daemon for the Linux engine's end-to-end tests: its own data root, exec root and socket
// in a temporary folder, no bridge and no iptables, its own containerd namespaces, and a default runtime
// that drops the capabilities the host's bounding set lacks. DOCKER_HOST points at it for the whole test
// program. The daemon gets SIGTERM when the test program ends, however it ends (a parent-death signal),
// and is stopped and waited for when the suite ends.
//
// The base image is imported from a root made of host files (busybox, bash, jq, gosu, the stand-in runner
// package); the engine builds its runner image upon it. A recorder in front of the docker tool keeps every
// argument list the engine runs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Process/Process.hpp"

namespace vellumar::kit::testing {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

inline const fs::path dockerTestFiles = fs::path(VL_SOURCE_DIR) / "VellumarKit/Runners/tests/docker";
inline const fs::path runnerPackageFolder = fs::path(VL_SOURCE_DIR) / "VellumarKit/Runners/tests/runner-package";
inline const fs::path runnerImageContext = fs::path(VL_SOURCE_DIR) / "VellumarKit/Runners/RunnerLinux";
inline const std::string realDocker = "/usr/bin/docker";
inline const std::string baseImage = "vl-test-base:1";

// Waits for the condition, checking every 50 ms, for at most `limit`; says whether it came.
template <class F>
bool waitFor(F&& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct DockerResult {
    int status = -1;
    std::string output;
};

// The real docker tool against the private daemon.
inline DockerResult docker(const Args& args, std::optional<std::string> input = std::nullopt) {
    platform::process::Options options;
    options.executable = realDocker;
    options.arguments = args;
    options.input = std::move(input);
    options.mergeOutput = true;
    auto result = platform::process::run(options);
    return {result.exitCode, result.standardOutput};
}

class PrivateDockerDaemon {
public:
    // The daemon of the test program, started on first use; null when it cannot run here (why() says why).
    static PrivateDockerDaemon* shared() {
        static PrivateDockerDaemon* daemon = [] {
            auto* d = new PrivateDockerDaemon();
            d->begin();
            return d;
        }();
        return daemon->ready_ ? daemon : nullptr;
    }
    static const std::string& why() {
        shared();
        return instance().reason_;
    }
    // Stops the daemon and removes its folder (the suite's teardown; also at exit).
    static void finish() {
        if (auto* d = existing()) d->end();
    }

    const std::string& socket() const { return socket_; }
    const fs::path& folder() const { return folder_; }

private:
    static PrivateDockerDaemon*& existingSlot() {
        static PrivateDockerDaemon* slot = nullptr;
        return slot;
    }
    static PrivateDockerDaemon* existing() { return existingSlot(); }
    static PrivateDockerDaemon& instance() { return *existingSlot(); }

    PrivateDockerDaemon() { existingSlot() = this; }

    void begin() {
        if (::access("/usr/sbin/dockerd", X_OK) != 0 || ::access(realDocker.c_str(), X_OK) != 0) {
            reason_ = "no dockerd or docker at /usr/sbin/dockerd, /usr/bin/docker (Debian's docker.io)";
            return;
        }
        std::string pattern = (fs::temp_directory_path() / "vl-dockerd-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            reason_ = "can't make a temporary folder";
            return;
        }
        folder_ = pattern;
        socket_ = "unix://" + (folder_ / "docker.sock").string();
        ::setenv("DOCKER_HOST", socket_.c_str(), 1);
        const std::string id = folder_.filename().string();
        Args args{"/usr/sbin/dockerd",
                  "--data-root", (folder_ / "data").string(),
                  "--exec-root", (folder_ / "exec").string(),
                  "--pidfile", (folder_ / "dockerd.pid").string(),
                  "--host", socket_,
                  "--bridge=none", "--iptables=false", "--ip6tables=false",
                  "--containerd-namespace", id, "--containerd-plugins-namespace", id + "-plugins",
                  "--add-runtime", "vlrunc=" + (dockerTestFiles / "runc-caps").string(),
                  "--default-runtime", "vlrunc",
                  "--shutdown-timeout", "3"};
        const std::string logPath = (folder_ / "dockerd.log").string();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::setpgid(0, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        std::atexit([] { finish(); });
        const bool answers = waitFor([&] {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            return docker({"info", "--format", "{{.ServerVersion}}"}).status == 0;
        });
        if (pid_ < 0 || !answers) {
            reason_ = "dockerd does not run here (see " + logPath + ")";
            end(false);
            return;
        }
        // A runner container must be able to run privileged.
        if (!importBase()) return;
        auto probe = docker({"run", "--rm", "--privileged", baseImage, "/bin/true"});
        if (probe.status != 0) {
            reason_ = "the private dockerd can't run a privileged container: " + lastLine(probe.output);
            end();
            return;
        }
        ready_ = true;
    }

    bool importBase() {
        const fs::path root = folder_ / "base-root";
        platform::process::Options make;
        make.executable = (dockerTestFiles / "make-base-root.sh").string();
        make.arguments = {root.string(), runnerPackageFolder.string()};
        make.mergeOutput = true;
        auto made = platform::process::run(make);
        if (made.exitCode != 0) {
            reason_ = "can't make the base image's root: " + lastLine(made.standardOutput);
            end();
            return false;
        }
        platform::process::Options pack;
        pack.executable = "/bin/sh";
        pack.arguments = {"-c", "tar -C \"$1\" -c . | \"$2\" import - \"$3\"", "sh", root.string(), realDocker,
                          baseImage};
        pack.mergeOutput = true;
        auto imported = platform::process::run(pack);
        std::error_code ignored;
        fs::remove_all(root, ignored);
        if (imported.exitCode != 0) {
            reason_ = "can't import the base image: " + lastLine(imported.standardOutput);
            end();
            return false;
        }
        return true;
    }

    static std::string lastLine(std::string text) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        auto at = text.rfind('\n');
        return at == std::string::npos ? text : text.substr(at + 1);
    }

    void end(bool removeFolder = true) {
        ready_ = false;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                       std::chrono::seconds(30));
            if (!ended) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (removeFolder && !folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
    }

    bool ready_ = false;
    std::string reason_;
    fs::path folder_;
    std::string socket_;
    pid_t pid_ = -1;
};

// Every docker argument list the engine ran, in order, through the recorder; and holds on subcommands.
class DockerRecorder {
public:
    explicit DockerRecorder(fs::path folder) : folder_(std::move(folder)) {
        fs::create_directories(folder_);
        ::setenv("VL_DOCKER_RECORD", folder_.c_str(), 1);
    }
    std::string tool() const { return (dockerTestFiles / "docker-recorder").string(); }

    std::vector<Args> calls() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder_))
            if (entry.path().filename().string().starts_with("call-")) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::vector<Args> out;
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            Args args;
            std::size_t from = 0;
            for (std::size_t nul = bytes.find('\0'); nul != std::string::npos; nul = bytes.find('\0', from)) {
                args.push_back(bytes.substr(from, nul - from));
                from = nul + 1;
            }
            out.push_back(std::move(args));
        }
        return out;
    }
    // The first argument of each call.
    Args subcommands() const {
        Args out;
        for (const auto& call : calls()) out.push_back(call.empty() ? "" : call.front());
        return out;
    }
    void clear() {
        for (const auto& entry : fs::directory_iterator(folder_))
            if (entry.path().filename().string().starts_with("call-")) fs::remove(entry.path());
    }

    // Calls whose first argument is `first` wait until release(first).
    void hold(const std::string& first) { std::ofstream(folder_ / ("hold-" + first)); }
    void release(const std::string& first) {
        fs::remove(folder_ / ("hold-" + first));
    }
    bool held(const std::string& first) const { return fs::exists(folder_ / ("held-" + first)); }

private:
    fs::path folder_;
};

}  // namespace vellumar::kit::testing
