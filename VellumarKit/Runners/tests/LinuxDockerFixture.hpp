#pragma once
// The Linux engine against the private daemon: a temporary runners folder, the recorder as its docker tool,
// the test base image, and the events it reports. Tests skip when the daemon cannot run here.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Dispatch/Task.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Account/tests/AccountTasks.hpp"
#include "VellumarKit/Runners/LinuxDockerRunner.hpp"
#include "VellumarKit/Runners/LinuxDockerRunnerError.hpp"
#include "VellumarKit/Runners/LinuxDockerSpec.hpp"
#include "VellumarKit/Runners/tests/PrivateDockerDaemon.hpp"

namespace vellumar::kit::testing {

namespace dispatch = platform::dispatch;

// The events an operation reported, safe from any thread. Its handler keeps what it records alive, so a
// follower that reports after the test has moved on writes into a record nobody reads.
class EventLog {
public:
    RunnerEventHandler handler() {
        return [state = state_](const RunnerEngineEvent& event) {
            std::lock_guard lock(state->mutex);
            state->events.push_back(event);
            state->changed.notify_all();
        };
    }
    std::vector<RunnerEngineEvent> all() const {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }
    // Waits until the predicate holds for the events so far (60 s at most).
    template <class F>
    bool waitUntil(F&& predicate) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return predicate(state_->events); });
    }
    bool waitFor(const RunnerEngineEvent& event) {
        return waitUntil([&](const auto& events) { return std::count(events.begin(), events.end(), event) > 0; });
    }
    std::size_t count(const RunnerEngineEvent& event) const {
        auto events = all();
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }
    template <class Case>
    std::vector<Case> of() const {
        std::vector<Case> out;
        for (const auto& event : all())
            if (auto c = std::get_if<Case>(&event.value)) out.push_back(*c);
        return out;
    }
    std::vector<std::string> descriptions() const {
        std::vector<std::string> out;
        for (const auto& event : all()) out.push_back(event.description());
        return out;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<RunnerEngineEvent> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline RunnerEngineEvent preparingEvent(std::string text) {
    return RunnerEngineEvent::phase({RunnerPhase::Preparing{std::move(text)}});
}
inline RunnerEngineEvent idleEvent() { return RunnerEngineEvent::phase({RunnerPhase::Idle{}}); }

// Starts the task on a global queue.
template <class T>
dispatch::TaskHandle<T> begin(dispatch::Task<T> task) {
    return dispatch::spawn(dispatch::SystemDispatcher::shared().global(), std::move(task));
}

inline unsigned modeOf(const fs::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}
inline uid_t ownerOf(const fs::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_uid;
}

// The runner user's uid in the test image: linux-state belongs to it, so the stand-in inside can read its
// scenario there, and it is an unprivileged owner on the host as well.
inline constexpr uid_t stateOwner = 1001;

// Stops the daemon once every test has run.
class PrivateDockerDaemonEnvironment : public ::testing::Environment {
public:
    void TearDown() override { PrivateDockerDaemon::finish(); }
};
inline ::testing::Environment* const privateDockerDaemonEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateDockerDaemonEnvironment);

class LinuxDockerTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon = PrivateDockerDaemon::shared();
        if (!daemon) GTEST_SKIP() << "no private Docker daemon: " << PrivateDockerDaemon::why();
        recorder.emplace(home.path() / "record");
        fs::create_directories(stateDirectory());
        ASSERT_EQ(::chown(stateDirectory().c_str(), stateOwner, stateOwner), 0);
        engine = makeEngine();
    }

    void TearDown() override {
        if (!daemon) return;
        if (engine) await(engine->stop());
        docker({"rm", "-f", std::string(LinuxDockerSpec::containerName)});
    }

    std::shared_ptr<LinuxDockerRunner> makeEngine(LinuxDockerRunner::Options options = {},
                                                 std::optional<fs::path> context = runnerImageContext,
                                                 dispatch::Dispatcher* dispatcher = nullptr) {
        if (!options.dockerPath) options.dockerPath = recorder->tool();
        if (!options.baseImage) options.baseImage = baseImage;
        return LinuxDockerRunner::make(
            runners(), [context] { return context; }, currentRunnerArch(),
            dispatcher ? *dispatcher : dispatch::SystemDispatcher::shared(), std::move(options));
    }
    // The runner image exists (built by a start that is stopped again); the recorder starts afresh.
    void ensureImage() {
        if (docker(LinuxDockerSpec::imageInspectArguments(imageTag())).status != 0) {
            scenario("[*]\nconnect\nlisten\nstep while :; do sleep 1; done\n");
            EventLog ignored;
            await(engine->startStandby(config(), ignored.handler()));
            await(engine->stop());
        }
        recorder->clear();
    }
    // The files in linux-secrets.
    std::vector<std::string> secretFiles() const {
        std::vector<std::string> out;
        std::error_code ignored;
        for (fs::directory_iterator it(secretsDirectory(), ignored), end; it != end; it.increment(ignored))
            out.push_back(it->path().filename().string());
        return out;
    }
    // Whether any process on this host has the text in its arguments.
    static bool anyHostProcessArguments(const std::string& text) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (args.find(text) != std::string::npos) return true;
        }
        return false;
    }
    static ClaimedRunnerJob job(std::int64_t id, const std::string& name, const std::string& secret) {
        return ClaimedRunnerJob(id, 1, "acme/widget", std::nullopt, "https://github.com/acme/widget",
                                RunnerPlatform::linux, name, {"self-hosted"}, std::nullopt, secret, std::nullopt);
    }

    fs::path runners() const { return home.path() / "runners"; }
    fs::path secretsDirectory() const { return runners() / "linux-secrets"; }
    fs::path stateDirectory() const { return runners() / "linux-state"; }

    // The stand-in's scenario (see runner-package/scenario.sh) for the container's runners.
    void scenario(const std::string& text) {
        const fs::path file = stateDirectory() / "test-scenario";
        std::ofstream(file) << text;
        ASSERT_EQ(::chown(file.c_str(), stateOwner, stateOwner), 0);
    }
    // Creates a file the scenario waits for (its "step" polls /run/vl-state/<name>).
    void signal(const std::string& name) { std::ofstream(stateDirectory() / name); }
    static std::string waitForFile(const std::string& name) {
        return "step while [ ! -e /run/vl-state/" + name + " ]; do sleep 0.05; done";
    }

    static GitHubRunnerConfig config() {
        GitHubRunnerConfig c;
        c.runnerNamePrefix = "studio";
        c.linuxCPUs = 1;
        c.linuxMemoryGB = 2;
        return c;
    }
    static GitHubRunnerToken token(const std::string& repo, const std::string& secret) {
        return {repo, "https://github.com/" + repo, secret, std::nullopt};
    }

    std::string imageTag() const { return *LinuxDockerSpec::imageTag(runnerImageContext); }
    bool containerExists() const {
        return docker({"inspect", std::string(LinuxDockerSpec::containerName)}).status == 0;
    }
    bool containerRunning() const {
        auto r = docker(LinuxDockerSpec::runningCheckArguments());
        return LinuxDockerSpec::isRunning(r.status, r.output);
    }
    // The argument lists of every process in the container.
    std::string containerProcesses() const {
        return docker({"exec", std::string(LinuxDockerSpec::containerName), "ps", "-o", "args"}).output;
    }
    static bool recordedAnywhere(const std::vector<Args>& calls, const std::string& text) {
        for (const auto& call : calls)
            for (const auto& arg : call)
                if (arg.find(text) != std::string::npos) return true;
        return false;
    }

    PrivateDockerDaemon* daemon = nullptr;
    TempFolder home;
    std::optional<DockerRecorder> recorder;
    std::shared_ptr<LinuxDockerRunner> engine;
    EventLog events;
};

}  // namespace vellumar::kit::testing
