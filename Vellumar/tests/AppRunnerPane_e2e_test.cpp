// The "GitHub Actions" pane over the application model with the production runner factory, against the
// devserver's runner broker: what the broker reports reaches the pane, and unregistering turns the runners off
// in the settings file; first without a docker tool, then with the Linux runner on the real Docker engine, on
// the test's private dockerd.

#include <gtest/gtest.h>

#include <unistd.h>

#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/GitHubRunnerSettingsView.hpp"
#include "Vellumar/RunnerFactory.hpp"
#include "Vellumar/tests/AppModelE2E.hpp"
#include "VellumarKit/Pools/PoolProcess.hpp"
#include "VellumarKit/Runners/LinuxDockerSpec.hpp"
#include "VellumarKit/Runners/tests/PrivateDockerDaemon.hpp"

namespace {

using namespace platform;

struct AppRunnerPane : AppModelE2E {
    ui::RecordingApplication application;
    ui::PlatformActions platform{*workspace, application};
    kit::HostResources host{8, 16, kit::RunnerArch::x64, "linux"};

    AppRunnerPane() {
        env.runnerAllowedEmails = {account.email};
        env.hostResources = [this] { return host; };
        // No docker tool: the Linux engine never reaches a Docker engine of this host.
        env.runnerFactory = app::productionRunnerFactory(
            dispatcher, "dev.vellumar.test", env.bundle,
            {.dockerPath = (home / "no-docker").string(), .baseImage = std::nullopt});
        server.set_runner_broker({{"sub", account.sub}, {"targets", {{{"target", "acme/widget"}, {"private", true}}}}});
        server.set_remote_runners(account.sub, "acme/widget",
                                  {{{"id", 7}, {"name", "box-linux"}, {"os", "Linux"}, {"status", "online"},
                                    {"busy", false}, {"labels", {"self-hosted"}}}});
        kit::GitHubRunnerConfig config = kit::GitHubRunnerConfig::defaults(host, "box");
        config.repo = "acme/widget";
        nlohmann::json json = config;
        write(data() / "runners" / "config.json", json.dump());
    }

    // The started model and the pane over it, shown.
    std::unique_ptr<app::AppModel> model;
    app::RunnerPaneState state = app::initialRunnerPaneState();
    std::optional<ui::Host> pane;
    void open() {
        model = std::make_unique<app::AppModel>(env);
        model->start({"vellumar", "--disable-finder"});
        pane.emplace(dispatcher.main(), std::vector<ui::Observable*>{&model->observable}, ui::Environment{},
                     [this](ui::BuildContext& context) {
                         return app::GitHubRunnerSettingsView(*model, state, platform, context);
                     });
        pane->appear();
    }
    bool shows(const std::string& text) const { return ui::findText(pane->tree(), text) != nullptr; }
    // The broker's line, its one target with the runner it lists, and the macOS section's line.
    void expectTheBrokersTarget() {
        ASSERT_TRUE(pumpUntil([&] { return shows("Connected (1 repos/orgs \u00b7 persistent)"); }))
            << ui::dump(pane->tree());
        ASSERT_TRUE(pumpUntil([&] { return shows("box-linux"); })) << ui::dump(pane->tree());
        EXPECT_TRUE(shows("acme/widget"));
        EXPECT_TRUE(shows("(Linux)"));
        EXPECT_TRUE(shows("online"));
        EXPECT_TRUE(shows("macOS runners need a Mac; this computer runs Linux."));
    }
};

}  // namespace

TEST_F(AppRunnerPane, ThePaneShowsTheBrokersTargetsAndRunnersAndUnregisteringTurnsTheRunnersOff) {
    open();
    auto& pane = *this->pane;
    ASSERT_NO_FATAL_FAILURE(expectTheBrokersTarget());
    EXPECT_TRUE(shows("Stopped"));  // both platforms while the runners are off

    ui::setToggle(*ui::find(pane.tree(), ui::Kind::toggle, "Allow this Mac to run GitHub Actions"), true);
    ASSERT_TRUE(pumpUntil([&] { return model->runnerConfig.get().enabled; }));
    EXPECT_TRUE(kit::GitHubRunnerConfigStore(data() / "runners").load(host, "x").enabled);

    ui::click(*ui::find(pane.tree(), ui::Kind::button, "Unregister All from GitHub"));
    EXPECT_TRUE(shows("Unregistering runners from GitHub\u2026") || model->runnerActionInFlight.get());
    ASSERT_TRUE(pumpUntil([&] { return !model->runnerActionInFlight.get(); }, 30s, 1s));
    EXPECT_FALSE(ui::find(pane.tree(), ui::Kind::toggle, "Allow this Mac to run GitHub Actions")->isOn);
    EXPECT_FALSE(kit::GitHubRunnerConfigStore(data() / "runners").load(host, "x").enabled);
    EXPECT_FALSE(model->runnerActionMessage.get().value_or("").empty());
    model->stop(1s);
    settle(10s);  // what the stop left running ends
}

namespace {

namespace dockertest = vellumar::kit::testing;

// The Linux runner on the real Docker engine: the private daemon, the runner image built from the
// repository's RunnerLinux (as the bundle's resource) over the imported test base with the stand-in runner
// package, whose runner connects and listens until it is stopped.
struct AppRunnerPaneOnDocker : AppRunnerPane {
    dockertest::PrivateDockerDaemon* daemon = nullptr;

    void SetUp() override {
        daemon = dockertest::PrivateDockerDaemon::shared();
        if (!daemon) GTEST_SKIP() << "no private Docker daemon: " << dockertest::PrivateDockerDaemon::why();
        const auto image = env.bundle.resourcesPath() / "RunnerLinux";
        std::filesystem::create_directories(image);
        std::filesystem::copy(dockertest::runnerImageContext, image, std::filesystem::copy_options::recursive);
        env.runnerFactory = app::productionRunnerFactory(
            dispatcher, "dev.vellumar.test", env.bundle,
            {.dockerPath = dockertest::realDocker, .baseImage = dockertest::baseImage});
        const auto state = data() / "runners" / "linux-state";
        std::filesystem::create_directories(state);
        write(state / "test-scenario", "[*]\nconnect\nlisten\nstep while :; do sleep 1; done\n");
        for (const auto& path : {state, state / "test-scenario"})
            ASSERT_EQ(::chown(path.c_str(), dockertest::stateOwner, dockertest::stateOwner), 0);
    }

    void TearDown() override {
        if (!daemon) return;
        if (model) {
            model->stop(1s);
            settle(10s);
        }
        dockertest::docker({"rm", "-f", std::string(kit::LinuxDockerSpec::containerName)});
    }

    // The lines of the host's mount table under the daemon's folder or this test's home.
    std::vector<std::string> mounts() const {
        std::vector<std::string> out;
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);)
            if (line.find(daemon->folder().string()) != std::string::npos ||
                line.find(home.path().string()) != std::string::npos)
                out.push_back(line);
        return out;
    }
    // Docker tools this test program still runs (the engine's "run" and "logs -f", say).
    static std::vector<std::string> dockerChildren() {
        std::vector<std::string> out;
        for (pid_t child : kit::PoolProcessRunner::childrenOf(::getpid())) {
            std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
            std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (args.starts_with(dockertest::realDocker + std::string(1, '\0'))) out.push_back(args);
        }
        return out;
    }
    // Whether a container shim of the private daemon's containers still runs.
    bool anyShim() const {
        const std::string nul(1, '\0');
        return dockertest::anyHostProcessArguments(nul + "-namespace" + nul +
                                                   daemon->folder().filename().string() + nul);
    }
};

}  // namespace

TEST_F(AppRunnerPaneOnDocker, TheLinuxRunnerGoesIdleInItsContainerAndUnregisteringLeavesNothingRunning) {
    const auto mountsBefore = mounts();
    open();
    auto& pane = *this->pane;
    ASSERT_NO_FATAL_FAILURE(expectTheBrokersTarget());
    const auto* linuxSection = ui::find(pane.tree(), ui::Kind::section, "Linux Runner (Shared Docker Container)");
    ASSERT_NE(linuxSection, nullptr) << ui::dump(pane.tree());
    EXPECT_TRUE(ui::find(*linuxSection, ui::Kind::toggle, "Enable Linux runner")->isOn);

    // On: the engine builds its image and starts the container, whose runner listens.
    ui::setToggle(*ui::find(pane.tree(), ui::Kind::toggle, "Allow this Mac to run GitHub Actions"), true);
    auto linuxShows = [&](const std::string& text) {
        const auto* section = ui::find(pane.tree(), ui::Kind::section, "Linux Runner (Shared Docker Container)");
        return section && ui::findText(*section, text) != nullptr;
    };
    ASSERT_TRUE(pumpUntil([&] { return linuxShows("Idle"); }, 300s, 1s))
        << ui::dump(pane.tree()) << "\n" << dockertest::docker({"ps", "-a"}).output;
    EXPECT_TRUE(dockertest::docker({"inspect", std::string(kit::LinuxDockerSpec::containerName)}).status == 0);
    EXPECT_TRUE(anyShim());
    EXPECT_NE(mounts(), mountsBefore);  // the container's root, say
    EXPECT_TRUE(shows("box-linux"));
    EXPECT_TRUE(shows("Connected (1 repos/orgs \u00b7 persistent)"));

    // Unregistering removes the runner through the engine and turns the runners off for good.
    ui::click(*ui::find(pane.tree(), ui::Kind::button, "Unregister All from GitHub"));
    ASSERT_TRUE(pumpUntil([&] { return !model->runnerActionInFlight.get(); }, 120s, 1s)) << ui::dump(pane.tree());
    EXPECT_TRUE(shows("Runners unregistered.")) << ui::dump(pane.tree());
    const auto stored = nlohmann::json::parse(slurp(data() / "runners" / "config.json"));
    EXPECT_EQ(stored["enabled"], false);
    EXPECT_FALSE(ui::find(pane.tree(), ui::Kind::toggle, "Allow this Mac to run GitHub Actions")->isOn);

    // Nothing is left: no container, no docker tool of the engine, no shim, no mount.
    EXPECT_TRUE(pumpUntil([&] { return dockertest::docker({"ps", "-aq"}).output.empty(); }, 60s, 1s))
        << dockertest::docker({"ps", "-a"}).output;
    EXPECT_TRUE(pumpUntil([&] { return dockerChildren().empty() && !anyShim(); }, 60s, 1s))
        << dockerChildren().size() << " docker tools still run";
    EXPECT_TRUE(pumpUntil([&] { return mounts() == mountsBefore; }, 60s, 1s));
}
