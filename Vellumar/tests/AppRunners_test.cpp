#include <gtest/gtest.h>

#include "Vellumar/AppModel.hpp"
#include "Vellumar/tests/AppFixture.hpp"

namespace {

using platform::dispatch::Task;

// Records every call; stopAll takes an hour of virtual time.
class RecordingCoordinator final : public kit::RunnerCoordinating {
public:
    Task<void> apply(kit::GitHubRunnerConfig config, bool forceRestart) override {
        calls.push_back(std::string("apply ") + (config.enabled ? "enabled" : "disabled") +
                        (forceRestart ? " restart" : ""));
        co_return;
    }
    Task<void> evaluatePowerSource() override {
        calls.push_back("power");
        co_return;
    }
    Task<void> refreshBrokerStatus(std::optional<std::string> repo) override {
        calls.push_back("broker " + repo.value_or("-"));
        co_return;
    }
    Task<void> stopAll(kit::RunnerPhase) override {
        calls.push_back("stop");
        co_await platform::dispatch::sleep(std::chrono::hours(1));
        calls.push_back("stopped");
    }
    Task<void> syncTargetsIfNeeded() override {
        calls.push_back("sync");
        co_return;
    }
    Task<std::optional<std::string>> unregisterAll() override { co_return std::nullopt; }
    std::vector<std::string> calls;
};

struct AppRunnersTest : AppFixture {
    std::shared_ptr<RecordingCoordinator> coordinator = std::make_shared<RecordingCoordinator>();
    int built = 0;

    AppRunnersTest() {
        env.runnerAllowedEmails = {"dev@example.com"};
        env.runnerFactory = [this](const kit::RunnerFactoryInputs&) {
            ++built;
            return kit::RunnerParts{coordinator, nullptr};
        };
        write(data() / "credentials.json",
              R"({"token": "vlc_t", "apiUrl": "http://127.0.0.1:9", "uid": "u1", "email": "Dev@Example.com"})");
    }

    void configure(bool enabled) {
        kit::GitHubRunnerConfig config = kit::GitHubRunnerConfig::defaults(kit::HostResources::current(), "box");
        config.enabled = enabled;
        config.repo = "acme/widget";
        nlohmann::json json = config;
        write(data() / "runners" / "config.json", json.dump());
    }
};

}  // namespace

TEST_F(AppRunnersTest, AnAllowedAccountGetsOneCoordinatorThatAppliesOnlyAnEnabledConfiguration) {
    configure(false);
    app::AppModel model(env);
    model.start({"vellumar", "--disable-finder"});
    settle();
    EXPECT_EQ(built, 1);
    EXPECT_EQ(coordinator->calls, std::vector<std::string>{"broker acme/widget"});

    configure(true);
    model.startRunners();
    settle();
    EXPECT_EQ(built, 1);  // kept, not rebuilt
    EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"broker acme/widget", "broker acme/widget", "apply enabled"}));
    settle(0s);
}

TEST_F(AppRunnersTest, TicksAndWakesReachTheCoordinator) {
    configure(false);
    app::AppModel model(env);
    model.start({"vellumar", "--disable-finder"});
    settle();
    coordinator->calls.clear();
    workspace->wake();
    dispatcher.runUntilIdle();
    EXPECT_EQ(coordinator->calls, std::vector<std::string>{"power"});
    coordinator->calls.clear();
    dispatcher.advance(300s);
    auto called = [&](const char* call) {
        return std::find(coordinator->calls.begin(), coordinator->calls.end(), call) != coordinator->calls.end();
    };
    EXPECT_TRUE(called("power"));  // the 30 s tick
    EXPECT_TRUE(called("sync"));   // the 300 s tick
}

TEST_F(AppRunnersTest, AClosedGateBuildsNothingAndShowsStoppedRunners) {
    env.runnerAllowedEmails = {};
    configure(true);
    app::AppModel model(env);
    model.start({"vellumar", "--disable-finder"});
    settle();
    EXPECT_EQ(built, 0);
    EXPECT_EQ(model.runnerCoordinator(), nullptr);
    EXPECT_EQ(model.runnersState.get(), kit::GitHubRunnersState::stopped());
    EXPECT_EQ(model.runnerActionMessage.get(), std::nullopt);
    dispatcher.advance(300s);
    EXPECT_TRUE(coordinator->calls.empty());
}

TEST_F(AppRunnersTest, StopGivesUpOnACoordinatorThatDoesNotFinishInTime) {
    configure(false);
    app::AppModel model(env);
    model.start({"vellumar", "--disable-finder"});
    settle();
    model.stop(0.2s);
    EXPECT_EQ(model.runnerCoordinator(), nullptr);
    auto stopped = [&] {
        return std::find(coordinator->calls.begin(), coordinator->calls.end(), "stopped") != coordinator->calls.end();
    };
    EXPECT_FALSE(stopped());                    // returned before the runners had stopped
    dispatcher.advance(std::chrono::hours(2));  // the abandoned stop still finishes
    EXPECT_TRUE(stopped());
}
